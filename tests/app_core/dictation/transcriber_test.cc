/*
 * Exercises the transcriber's pure helpers and its network exchange against a scripted fake HTTP
 * client, a recording log and a fake clock. Text cleaning, form fields, multipart bodies,
 * boundaries and JSON parsing are checked as static functions. Probing, model picking and server
 * resolution are checked by the exact sequence of GETs they send, read back from the fake client's
 * per-request log. Transcription runs through a fixture whose routes can advance the fake clock,
 * which fixes the elapsed time printed in the log lines.
 */
#include "app/core/dictation/transcriber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "app/testing/fake_http_client.h"
#include "app/testing/recording_system_log.h"
#include "base/strings.h"
#include "testing/fake_clock.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeHttpClient;
using testing::RecordingSystemLog;

// Time-out handed to every probe; the probe tests check that it reaches each request unchanged.
constexpr std::chrono::seconds kTimeout{3};

// Only brackets holding upper-case letters, spaces and underscores are dropped: "[Music]", "[A1]"
// and an empty "[]" stay, and in "[[NOISE]]" only the inner tag goes, leaving "[]". Runs of any
// white space, Unicode spaces and line separators included, fold to one space and the ends are
// trimmed.
TEST(TranscriberClean, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[BLANK_AUDIO]", ""},
      {" Hello world. [BLANK_AUDIO]\n", "Hello world."},
      {"[Music] hello", "[Music] hello"},
      {"one\n\ntwo", "one two"},
      {"  a \t b  ", "a b"},
      {"[ ]x[_]y[A B_C]z", "xyz"},
      {"[]keep", "[]keep"},
      {"[[NOISE]]", "[]"},
      {"[A1]", "[A1]"},
      {"[ABC", "[ABC"},
      {"tag[INAUDIBLE]glued", "tagglued"},
      {"a [X] b", "a b"},
      {"\u00a0non\u2003breaking\u3000space\u2028end\u0085", "non breaking space end"},
      {"\v\fvertical\r\n", "vertical"},
      {"Grüße, 世界", "Grüße, 世界"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Transcriber::clean(c.in), c.out) << c.in;
}

// For whispercpp the model argument is ignored and response_format=json is sent; for openai an
// absent model becomes "whisper-1" while a present empty one is sent empty. A language field
// follows only when the language is non-empty.
TEST(TranscriberForm, FieldsByFlavorModelAndLanguage) {
  using F = FormFields;
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::whispercpp, std::nullopt, ""), (F{{"response_format", "json"}}));
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::whispercpp, std::string("ignored"), "de"),
            (F{{"response_format", "json"}, {"language", "de"}}));
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::openai, std::nullopt, ""), (F{{"model", "whisper-1"}}));
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::openai, std::string(""), "en"),
            (F{{"model", ""}, {"language", "en"}}));
  EXPECT_EQ(Transcriber::formFields(ServerFlavor::openai, std::string("whisper-large-v3"), ""),
            (F{{"model", "whisper-large-v3"}}));
}

TEST(TranscriberForm, MultipartBodyBytes) {
  // NUL, 0xFF and CR LF must pass through unescaped, so the expected text is built with an
  // explicit length of 4 for those bytes.
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0x00, 0xFF, '\r', '\n'};
  std::string body = Transcriber::multipartBody("B", wav, {{"response_format", "json"}, {"language", "de"}});
  // Each form field is its own part in the order given, the file part comes last, the data is
  // followed by CR LF, and the closing delimiter is the boundary with a trailing "--".
  const std::string want = std::string(
                               "--B\r\n"
                               "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n"
                               "json\r\n"
                               "--B\r\n"
                               "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
                               "de\r\n"
                               "--B\r\n"
                               "Content-Disposition: form-data; name=\"file\"; "
                               "filename=\"audio.wav\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n"
                               "RIFF") +
                           std::string("\x00\xFF\r\n", 4) + "\r\n--B--\r\n";
  EXPECT_EQ(body, want);
  // With no fields and no data only the file part remains, its blank header line directly followed
  // by the CR LF that ends the part.
  EXPECT_EQ(Transcriber::multipartBody("x", {}, {}),
            "--x\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\n\r\n--x--\r\n");
}

// A fixed prefix plus an upper-case version-4 UUID: the third group starts with 4 and the fourth
// with 8, 9, A or B.
TEST(TranscriberForm, BoundaryIsPrefixedUpperCaseUUID) {
  std::regex shape("hushbeacon-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::string a = Transcriber::newBoundary(), b = Transcriber::newBoundary();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_NE(a, b);
}

// Only a top-level object whose "text" member is a string yields a value, returned as sent with
// its spaces; numbers, arrays, bare strings, non-JSON and empty input give nullopt.
TEST(TranscriberParse, TextField) {
  EXPECT_EQ(Transcriber::parseTextField(R"({"text": " hi "})"), " hi ");
  EXPECT_EQ(Transcriber::parseTextField(R"({"text": 5})"), std::nullopt);
  EXPECT_EQ(Transcriber::parseTextField(R"([{"text": "x"}])"), std::nullopt);
  EXPECT_EQ(Transcriber::parseTextField(R"("text")"), std::nullopt);
  EXPECT_EQ(Transcriber::parseTextField("not json"), std::nullopt);
  EXPECT_EQ(Transcriber::parseTextField(""), std::nullopt);
  // Deep nesting from a hostile server is parsed (or refused) without a crash.
  std::string deep(200000, '[');
  // 200000 unmatched brackets are not valid JSON; after the next line they balance, but the result
  // is an array, so both give nullopt.
  EXPECT_EQ(Transcriber::parseTextField(deep), std::nullopt);
  deep += std::string(200000, ']');
  EXPECT_EQ(Transcriber::parseTextField(deep), std::nullopt);
}

// Weights traced from the rows: a whisper id scores 5, an audio or transcription label adds 10
// once, suggested adds 2. So "x" with both labels gets 10 and "y" with audio plus suggested gets
// 12; the highest wins, the earlier on a tie, and zero never wins.
TEST(TranscriberPickModel, Scoring) {
  struct Case {
    const char* list;
    std::optional<std::string> want;
  } cases[] = {
      // whisper id + audio label (15) beats suggested + transcription (12), wherever it stands.
      {R"({"data": [{"id": "m-sugg", "labels": ["Transcription"], "suggested": true},
                    {"id": "Whisper-Large", "labels": ["AUDIO"]}]})",
       "Whisper-Large"},
      {R"({"data": [{"id": "Whisper-Large", "labels": ["audio"]},
                    {"id": "m-sugg", "labels": ["transcription"], "suggested": true}]})",
       "Whisper-Large"},
      // Ties: the first wins.
      {R"({"data": [{"id": "whisper-a"}, {"id": "whisper-b"}]})", "whisper-a"},
      // Both labels add 10 once.
      {R"({"data": [{"id": "x", "labels": ["audio", "transcription"]}, {"id": "y", "labels": ["audio"], "suggested": true}]})",
       "y"},
      // Non-objects are skipped; zero scores never win.
      {R"({"data": [7, "whisper", {"id": "gpt-4o"}, {"id": "tts", "suggested": true}]})", "tts"},
      {R"({"data": [{"id": "gpt-4o"}, {"id": "llama"}]})", std::nullopt},
      {R"({"data": []})", std::nullopt},
      // A scoring entry without a text id gives an empty name.
      {R"({"data": [{"labels": ["audio"]}]})", ""},
      {R"({"data": [{"id": 42, "suggested": true}]})", ""},
      // "suggested" must be the boolean true; labels must be an array of texts.
      {R"({"data": [{"id": "a", "suggested": "true"}, {"id": "b", "labels": "audio"}]})", std::nullopt},
      {R"({"data": {"id": "whisper"}})", std::nullopt},
      {R"([{"id": "whisper"}])", std::nullopt},
      {R"({"models": [{"id": "whisper"}]})", std::nullopt},
  };
  // A fresh client per row, so no route from an earlier row can answer.
  for (const auto& c : cases) {
    FakeHttpClient http;
    http.route("GET", "http://h/v1/models", 200, c.list);
    EXPECT_EQ(Transcriber::pickModel(http, "http://h/v1/models", kTimeout), c.want) << c.list;
  }
  FakeHttpClient http;
  // Only status 200 counts: the same list served with 201 yields no model.
  http.route("GET", "http://h/v1/models", 201, R"({"data": [{"id": "whisper"}]})");
  EXPECT_EQ(Transcriber::pickModel(http, "http://h/v1/models", kTimeout), std::nullopt);
}

// fetchJSON succeeds only for a 200 reply whose body is a JSON object. The index check needs both
// markers, matched regardless of case; the "h3" page differs from a passing one by a byte that is
// not valid UTF-8.
TEST(TranscriberProbe, FetchJSONAndIndexRules) {
  FakeHttpClient http;
  http.route("GET", "http://h/obj", 200, R"({"a": 1})");
  http.route("GET", "http://h/num", 200, "42");
  http.route("GET", "http://h/null", 200, "null");
  http.route("GET", "http://h/404", 404, R"({"a": 1})");
  http.route("GET", "http://h/", 200, "<title>Whisper.CPP Server</title> POST /INFERENCE");
  http.route("GET", "http://h2/", 200, "whisper.cpp only");
  http.route("GET", "http://h3/", 200, "whisper.cpp /inference \xff");
  EXPECT_TRUE(Transcriber::fetchJSON(http, "http://h/obj", kTimeout).has_value());
  EXPECT_FALSE(Transcriber::fetchJSON(http, "http://h/num", kTimeout).has_value());
  EXPECT_FALSE(Transcriber::fetchJSON(http, "http://h/null", kTimeout).has_value());
  EXPECT_FALSE(Transcriber::fetchJSON(http, "http://h/404", kTimeout).has_value());
  EXPECT_FALSE(Transcriber::fetchJSON(http, "http://h/refused", kTimeout).has_value());
  EXPECT_TRUE(Transcriber::isWhisperCppIndex(http, "http://h/", kTimeout));
  EXPECT_FALSE(Transcriber::isWhisperCppIndex(http, "http://h2/", kTimeout));
  EXPECT_FALSE(Transcriber::isWhisperCppIndex(http, "http://h3/", kTimeout));
  // Counted before the malformed URLs so the next check can show that neither reached the client.
  const auto sent = http.requests().size();
  EXPECT_FALSE(Transcriber::fetchJSON(http, "http://h/a b", kTimeout).has_value());
  EXPECT_FALSE(Transcriber::isWhisperCppIndex(http, "http://h/%zz", kTimeout));
  EXPECT_EQ(http.requests().size(), sent) << "an unparsable URL must not be requested";
  // Probes are bounded GETs that follow redirects (a probe that did not read
  // a server behind a trailing-slash redirect as unreachable).
  const HttpRequest r = http.requests().front();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.timeout, kTimeout);
  EXPECT_LE(r.connectTimeout, kTimeout);
  EXPECT_EQ(r.maxResponseBytes, Transcriber::kMaxProbeBytes);
  EXPECT_TRUE(r.followRedirects);
}

// Request sequences of resolveServer against scripted servers.
TEST(TranscriberResolve, FullURLs) {
  FakeHttpClient http;
  // White space and trailing slashes are stripped; a URL ending in /inference is whispercpp as it
  // stands, with no request sent.
  auto r = Transcriber::resolveServer(http, "  http://h:8080/inference//  \n", kTimeout);
  EXPECT_EQ(r, (ResolvedServer{ServerFlavor::whispercpp, "http://h:8080/inference", std::nullopt}));
  EXPECT_TRUE(http.log().empty());

  // One request to the models list; openai even when it fails.
  r = Transcriber::resolveServer(http, "http://h:8080/v1/audio/transcriptions/", kTimeout);
  EXPECT_EQ(r, (ResolvedServer{ServerFlavor::openai, "http://h:8080/v1/audio/transcriptions", std::nullopt}));
  EXPECT_THAT(http.log(), ElementsAre("GET http://h:8080/v1/models"));

  http.clearRequests();
  // Once the models list names a scoring model, it is carried into the result, still after one
  // request.
  http.route("GET", "http://h:8080/v1/models", 200, R"({"data": [{"id": "whisper-1"}]})");
  r = Transcriber::resolveServer(http, "http://h:8080/v1/audio/transcriptions", kTimeout);
  EXPECT_EQ(r,
            (ResolvedServer{ServerFlavor::openai, "http://h:8080/v1/audio/transcriptions", std::string("whisper-1")}));
  EXPECT_EQ(http.log().size(), 1u);

  // Case-sensitive suffixes: "/Inference" is a bare base.
  http.clearRequests();
  // With no known suffix the text is a bare base and runs the whole probe sequence: each of the
  // two models paths twice, then the root page, none routed here, so five requests and no result.
  EXPECT_EQ(Transcriber::resolveServer(http, "http://x/Inference", kTimeout), std::nullopt);
  EXPECT_EQ(http.log().size(), 5u);

  // Unparsable texts resolve to nothing.
  http.clearRequests();
  // A space in the host makes the URL unparsable, so it resolves to nothing before any request.
  EXPECT_EQ(Transcriber::resolveServer(http, "http://h h/inference", kTimeout), std::nullopt);
  EXPECT_TRUE(http.log().empty());
  // Texts left empty once white space and slashes are stripped also resolve to nothing without a
  // request.
  for (const char* blank : {"", "   ", "\n\t", "///", " / "}) {
    EXPECT_EQ(Transcriber::resolveServer(http, blank, kTimeout), std::nullopt) << blank;
  }
  EXPECT_TRUE(http.log().empty());
}

TEST(TranscriberResolve, BareBaseSequences) {
  const std::string b = "http://10.0.0.2:9000";
  {
    SCOPED_TRACE("all four model requests fail, the root page is whisper.cpp's");
    FakeHttpClient http;
    http.route("GET", b + "/api/v1/models", 404, "{}");
    http.route("GET", b + "/v1/models", 500, "oops");
    // The page's action is "/Inference", but the result below is the base with a lower-case
    // "/inference".
    http.route("GET", b + "/", 200, "<h1>Whisper.cpp server</h1><form action=\"/Inference\">");
    auto r = Transcriber::resolveServer(http, b + "/", kTimeout);
    EXPECT_EQ(r, (ResolvedServer{ServerFlavor::whispercpp, b + "/inference", std::nullopt}));
    // Each models path is asked twice unless its first reply names a scoring model; only then is
    // the root page read.
    EXPECT_THAT(http.log(), ElementsAre("GET " + b + "/api/v1/models", "GET " + b + "/api/v1/models",
                                        "GET " + b + "/v1/models", "GET " + b + "/v1/models", "GET " + b + "/"));
  }
  {
    SCOPED_TRACE("404 on /api/v1, empty data on /v1: openai without a model after four requests");
    FakeHttpClient http;
    http.route("GET", b + "/api/v1/models", 404, "");
    http.route("GET", b + "/v1/models", 200, R"({"object": "list", "data": []})");
    auto r = Transcriber::resolveServer(http, b, kTimeout);
    EXPECT_EQ(r, (ResolvedServer{ServerFlavor::openai, b + "/v1/audio/transcriptions", std::nullopt}));
    // Neither /api/v1 request settles it; the empty list on /v1 counts as JSON, so /v1 settles
    // after its second request.
    EXPECT_EQ(http.log().size(), 4u);
  }
  {
    SCOPED_TRACE("a scoring model on /api/v1 settles after one request");
    FakeHttpClient http;
    http.route("GET", b + "/api/v1/models", 200, R"({"data": [{"id": "m", "labels": ["audio"]}]})");
    auto r = Transcriber::resolveServer(http, b, kTimeout);
    EXPECT_EQ(r, (ResolvedServer{ServerFlavor::openai, b + "/api/v1/audio/transcriptions", std::string("m")}));
    EXPECT_EQ(http.log().size(), 1u);
  }
  {
    SCOPED_TRACE("an array of models is JSON but lists none: openai without a model");
    FakeHttpClient http;
    http.route("GET", b + "/api/v1/models", 200, R"([{"id": "whisper"}])");
    auto r = Transcriber::resolveServer(http, b, kTimeout);
    EXPECT_EQ(r, (ResolvedServer{ServerFlavor::openai, b + "/api/v1/audio/transcriptions", std::nullopt}));
    // The array names no model yet still counts as JSON, so /api/v1 settles after its second
    // request and /v1 is never asked.
    EXPECT_EQ(http.log().size(), 2u);
  }
  {
    SCOPED_TRACE("nothing answers: five requests, each with the caller's time-out");
    FakeHttpClient http;
    // Every request times out, so the sequence runs to its end.
    http.setFallback(
        [](const HttpRequest& r) -> Result<HttpResponse> { return Error::wrap(r.url, Error(kHttpTimedOut)); });
    EXPECT_EQ(Transcriber::resolveServer(http, b, std::chrono::seconds(2)), std::nullopt);
    auto reqs = http.requests();
    ASSERT_EQ(reqs.size(), 5u);
    // The caller's 2 s, not kTimeout, reaches each of the five requests.
    for (const auto& r : reqs) EXPECT_EQ(r.timeout, std::chrono::seconds(2));
  }
  {
    SCOPED_TRACE("a root page that is not whisper.cpp's");
    FakeHttpClient http;
    http.route("GET", b + "/", 200, "<html>nginx</html>");
    EXPECT_EQ(Transcriber::resolveServer(http, b, kTimeout), std::nullopt);
    // The root page lacks the markers, so the five requests end with no result.
    EXPECT_EQ(http.log().size(), 5u);
  }
}

// Each test drives transcribe through one fake client, log and clock; wav_ is 32044 bytes of
// filler, the size the start log line reports.
class TranscribeExchange : public ::testing::Test {
 protected:
  // Defaults to an empty language, so no language field is sent.
  TranscribeResult run(const ResolvedServer& server, std::string_view language = "") {
    return Transcriber::transcribe(env_, server, wav_, language);
  }
  FakeHttpClient http_;
  RecordingSystemLog log_;
  hb::testing::FakeClock clock_;
  // env_ holds the three members declared above it; members are built in declaration order, so
  // they must stay above.
  TranscriberEnv env_{http_, log_, clock_};
  std::vector<std::uint8_t> wav_ = std::vector<std::uint8_t>(32044, 0x11);
  const ResolvedServer whisper_{ServerFlavor::whispercpp, "http://127.0.0.1:5000/inference", std::nullopt};
};

TEST_F(TranscribeExchange, PostsTheFormAndCleansTheText) {
  // Advances the fake clock by 1234 ms while the request is in flight, which the ok line shows
  // rounded as 1.23s.
  http_.routeHandler("POST", whisper_.url, [&](const HttpRequest&) -> Result<HttpResponse> {
    clock_.advance(std::chrono::milliseconds(1234));
    return HttpResponse{200, R"({"text": " [BLANK_AUDIO] Hello\n\nworld. "})"};
  });
  auto r = run(whisper_, "en");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.text(), "Hello world.");

  const HttpRequest req = http_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  // 300 s and no redirect following, unlike the probes.
  EXPECT_EQ(req.timeout, std::chrono::seconds(300));
  EXPECT_FALSE(req.followRedirects);
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].first, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_THAT(req.headers[0].second, ::testing::StartsWith(prefix + "hushbeacon-"));
  // The random boundary is read back from the header so the whole body can be compared byte for
  // byte.
  const std::string boundary = req.headers[0].second.substr(prefix.size());
  EXPECT_EQ(req.body, Transcriber::multipartBody(boundary, wav_, {{"response_format", "json"}, {"language", "en"}}));

  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_EQ(lines[0].category, "dictation");
  EXPECT_EQ(lines[0].message,
            "transcribe start: url=http://127.0.0.1:5000/inference flavor=whispercpp "
            "wavBytes=32044 lang=en");
  // chars=12 counts "Hello world." after cleaning, not the raw reply.
  EXPECT_EQ(lines[1].message, "transcribe ok: 1.23s chars=12");
}

TEST_F(TranscribeExchange, ReplyBodiesThatAreNotATextField) {
  // A reply that is not an object with a string text field is used whole as text and then cleaned,
  // so {"text": 5} comes back as it is, while a body that is not valid UTF-8 gives empty text. No
  // handler advances the clock, so times print 0.00s.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"text": 5})", R"({"text": 5})"},  // raw body, then cleaned
      {"  plain\ttext [SOUND] ", "plain text"}, {"\xff\xfe bad utf8", ""}, {R"({"text": ""})", ""}, {"", ""},
      {R"({"text": "Grüße"})", "Grüße"},
  };
  for (const auto& c : cases) {
    http_.route("POST", whisper_.url, 200, c.body);
    auto r = run(whisper_);
    ASSERT_TRUE(r.ok()) << c.body;
    EXPECT_EQ(r.text(), c.want) << c.body;
  }
  EXPECT_EQ(log_.messages().back(), "transcribe ok: 0.00s chars=5");  // code points, not bytes
  // A 204 with an empty body still counts as success.
  http_.route("POST", whisper_.url, 204, "");
  EXPECT_TRUE(run(whisper_).ok());
}

// The cleaned text kept the server's control characters, so a hostile server
// could end a terminal's bracketed paste and run what followed.
TEST_F(TranscribeExchange, ControlCharactersFromTheServerNeverReachTheText) {
  // Controls that are not white space, ESC, BEL, DEL, U+009B and U+000F among them, are removed;
  // U+0085 and vertical tab are white space and fold to one space.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"text": "echo hi\u001b[201~\u0007; rm -rf ~\r\n"})", "echo hi[201~; rm -rf ~"},
      {R"({"text": "one \u001b two\u0085three\u000f"})", "one two three"},
      {R"({"text": " \u009b\u001b "})", ""},
      {"raw \x1b[2J\x7f body", "raw [2J body"},
      {R"({"text": "[BLANK_AUDIO] a\u000bb"})", "a b"},  // white space still folds as before
  };
  for (const auto& c : cases) {
    http_.route("POST", whisper_.url, 200, c.body);
    auto r = run(whisper_);
    ASSERT_TRUE(r.ok()) << quote(c.body);
    EXPECT_EQ(r.text(), c.want) << quote(c.body);
  }
}

TEST_F(TranscribeExchange, FailureKindsAndTheirLogLines) {
  // A status outside 2xx carries the body, or empty text when it is not UTF-8.
  http_.route("POST", whisper_.url, 500, "\xc3\x28 broken");
  auto r = run(whisper_);
  ASSERT_FALSE(r.ok());
  const auto* te = std::get_if<TranscriberError>(&r.failure().cause);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(*te, (TranscriberError{TranscriberError::Case::requestFailed, 500, ""}));
  // The description gives only the error type and its case number, 0 for requestFailed, not the
  // status.
  EXPECT_EQ(r.failure().description(), "The operation couldn't be completed. (TranscriberError error 0.)");
  EXPECT_EQ(log_.lines().back().level, LogLevel::error);
  EXPECT_EQ(log_.messages().back(), "transcribe failed after 0.00s: HTTP 500 body=");

  // A body with an embedded NUL reaches the error and the log line whole; 9 keeps the NUL in the
  // literal, and 54 is the 45-character prefix plus those 9 bytes.
  http_.route("POST", whisper_.url, 413, std::string("too big\0!", 9));
  r = run(whisper_);
  te = std::get_if<TranscriberError>(&r.failure().cause);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->body, std::string("too big\0!", 9));
  EXPECT_EQ(log_.messages().back(), std::string("transcribe failed after 0.00s: HTTP 413 body=too big\0!", 54));

  // A redirect fails too: the POST does not follow it and 302 is outside 2xx.
  http_.route("POST", whisper_.url, 302, "moved");
  r = run(whisper_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<TranscriberError>(r.failure().cause).status, 302);

  // Not an HTTP response.
  http_.route("POST", whisper_.url, 0, "");
  r = run(whisper_);
  ASSERT_FALSE(r.ok());
  // Status 0 yields invalidResponse, case 3, and the log names the case instead of a status.
  EXPECT_EQ(std::get<TranscriberError>(r.failure().cause).kase, TranscriberError::Case::invalidResponse);
  EXPECT_EQ(r.failure().description(), "The operation couldn't be completed. (TranscriberError error 3.)");
  EXPECT_EQ(log_.messages().back(), "transcribe failed after 0.00s: invalidResponse");

  // A transport failure passes the client's error through.
  http_.routeHandler("POST", whisper_.url, [&](const HttpRequest& req) -> Result<HttpResponse> {
    // Advancing by 300 s, the request's time-out, makes the failure line report 300.00s.
    clock_.advance(std::chrono::seconds(300));
    return Error::wrap("POST " + req.url, Error(kHttpTimedOut));
  });
  r = run(whisper_);
  ASSERT_FALSE(r.ok());
  const auto* err = std::get_if<Error>(&r.failure().cause);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->is(kHttpTimedOut));
  // The description is the client's wrapped text; the log line adds more detail from the error.
  EXPECT_EQ(r.failure().description(), "POST http://127.0.0.1:5000/inference: the request timed out");
  EXPECT_EQ(log_.messages().back(),
            "transcribe failed after 300.00s: HttpClient#3 POST http://127.0.0.1:5000/inference: "
            "the request timed out userInfo=[\"url\": \"http://127.0.0.1:5000/inference\"]");
}

TEST_F(TranscribeExchange, OpenAIFormUsesTheModel) {
  // An empty model is present, not absent, so it is sent as an empty field instead of the default;
  // the empty language adds no field.
  ResolvedServer openai{ServerFlavor::openai, "https://api.example/v1/audio/transcriptions", std::string("")};
  http_.route("POST", openai.url, 200, R"({"text": "ok"})");
  ASSERT_TRUE(run(openai).ok());
  const HttpRequest req = http_.requests().at(0);
  // Field name, blank header line, then an empty value and the part's closing CR LF.
  EXPECT_THAT(req.body, HasSubstr("name=\"model\"\r\n\r\n\r\n"));
  EXPECT_THAT(req.body, ::testing::Not(HasSubstr("language")));
  EXPECT_THAT(log_.messages().front(), HasSubstr("flavor=openai"));
}

}  // namespace
}  // namespace hb::app
