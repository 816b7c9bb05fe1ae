// Resolution and the transcription exchange through the libcurl adapter
// against fake servers on loopback, and the HushBeacon program end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "app/core/dictation/transcriber.h"
#include "app/core/settings/config.h"
#include "app/linux/curl_http_client.h"
#include "app/testing/recording_system_log.h"
#include "app/testing/temp_dir.h"
#include "base/clock.h"
#include "loopback_servers.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeOpenAIServer;
using testing::FakeWhisperServer;
using testing::RecordingSystemLog;
using testing::SilentListener;
using testing::TempDir;

// Each probe request of a resolution may take up to this long. The fake servers answer at once, so
// it only limits how long a broken test can hang.
constexpr std::chrono::seconds kResolveTimeout{3};

// One second of 16 kHz mono silence as a WAV file.
std::vector<std::uint8_t> silentWav() {
  // The header that follows is 44 bytes: four tags of 4 bytes, five 4-byte fields and four 2-byte
  // fields. With these 32000 data bytes the file is 32044 bytes long, the size the upload check
  // below compares with.
  const std::uint32_t dataSize = 32000;
  std::vector<std::uint8_t> out;
  // Writes `v` little-endian in `bytes` bytes. For example, 16000 (0x3E80) becomes 0x80 0x3E 0x00
  // 0x00.
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  // The comma operator runs these calls left to right. The RIFF size is 36 + 32000, the file
  // length minus the 8 bytes of "RIFF" and the size field. The fmt fields are PCM (1) and one
  // channel.
  tag("RIFF"), put(36 + dataSize, 4), tag("WAVE"), tag("fmt "), put(16, 4), put(1, 2), put(1, 2);
  // The byte rate is 16000 samples × 1 channel × 2 bytes = 32000 per second, so the 32000 data
  // bytes are exactly one second. The block align is 2 and the sample width 16 bits.
  put(16000, 4), put(32000, 4), put(2, 2), put(16, 2), tag("data"), put(dataSize, 4);
  // Zero-valued 16-bit samples, which is silence.
  out.resize(out.size() + dataSize, 0);
  return out;
}

// `env_` holds references to `http_`, `log_` and `clock_`, so it must be declared after them. That
// order also destroys it before them.
class LoopbackTranscription : public ::testing::Test {
 protected:
  TranscribeResult transcribe(const ResolvedServer& server, std::string_view language = "",
                              const TranscribeOptions& options = {}) {
    return Transcriber::transcribe(env_, server, wav_, language, options);
  }
  CurlHttpClient http_;
  RecordingSystemLog log_;
  SystemClock clock_;
  TranscriberEnv env_{http_, log_, clock_};
  std::vector<std::uint8_t> wav_ = silentWav();
};

TEST_F(LoopbackTranscription, WhisperServerFromItsBareBase) {
  FakeWhisperServer whisper;
  // The base has no path, so resolution has to work out the flavour and URL itself.
  auto server = Transcriber::resolveServer(http_, whisper.base(), kResolveTimeout);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(*server, (ResolvedServer{ServerFlavor::whispercpp, whisper.base() + "/inference", std::nullopt}));
  // Four failed model-list requests, then the root page.
  EXPECT_THAT(whisper.log(),
              ElementsAre("GET /api/v1/models", "GET /api/v1/models", "GET /v1/models", "GET /v1/models", "GET /"));

  auto r = transcribe(*server, "en");
  ASSERT_TRUE(r.ok()) << r.failure().description();
  EXPECT_EQ(r.text(), "hello world");
  // The fake records the multipart fields of the last POST. `fileSize` must equal the whole
  // 32044-byte WAV.
  auto upload = whisper.lastUpload();
  EXPECT_EQ(upload.fileName, "audio.wav");
  EXPECT_EQ(upload.fileType, "audio/wav");
  EXPECT_EQ(upload.fileSize, wav_.size());
  EXPECT_EQ(upload.responseFormat, "json");
  EXPECT_EQ(upload.language, "en");
  // Exactly two log lines: the start line with the resolved URL, then the success line.
  EXPECT_THAT(log_.messages(),
              ElementsAre(HasSubstr("transcribe start: url=" + server->url), HasSubstr("transcribe ok: ")));
}

TEST_F(LoopbackTranscription, OpenAIServerModelScoring) {
  // `model` is the model the resolution should pick, or none. `requests` counts the requests the
  // fake saw while resolving.
  struct Case {
    std::string models;
    std::optional<std::string> model;
    int requests;
  } cases[] = {
      {R"({"data": [{"id": "gpt-4o", "suggested": true},
                    {"id": "faster-Whisper-small", "labels": ["audio"]},
                    {"id": "whisper-tiny", "suggested": true}]})",
       "faster-Whisper-small", 3},
      {R"({"data": [{"id": "tts-1"}, {"id": "llama"}]})", std::nullopt, 4},
      {R"({"data": [{"labels": ["transcription"]}]})", "", 3},
  };
  for (const auto& c : cases) {
    FakeOpenAIServer openai;
    openai.models = c.models;
    // A trailing slash on the base must still resolve to `/v1/audio/transcriptions` under it.
    auto server = Transcriber::resolveServer(http_, openai.base() + "/", kResolveTimeout);
    ASSERT_TRUE(server.has_value()) << c.models;
    EXPECT_EQ(*server, (ResolvedServer{ServerFlavor::openai, openai.base() + "/v1/audio/transcriptions", c.model}))
        << c.models;
    EXPECT_EQ(static_cast<int>(openai.log().size()), c.requests) << c.models;
    auto r = transcribe(*server);
    ASSERT_TRUE(r.ok()) << r.failure().description();
    // The fake answers "model is " with the model it received. An unset model is expected to reach
    // it as "whisper-1", and the expected text goes through the same cleaning as the
    // transcriber's.
    EXPECT_EQ(r.text(), Transcriber::clean("model is " + (c.model ? *c.model : std::string("whisper-1"))));
  }
  // A full transcription URL asks for the model list once.
  FakeOpenAIServer openai;
  openai.models = R"({"data": [{"id": "whisper-1"}]})";
  // When given the full transcription URL, resolution still asks for the model list to choose a
  // model, but probes nothing else.
  auto server = Transcriber::resolveServer(http_, openai.base() + "/v1/audio/transcriptions", kResolveTimeout);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->model, "whisper-1");
  EXPECT_THAT(openai.log(), ElementsAre("GET /v1/models"));
}

TEST_F(LoopbackTranscription, ServerErrorWithABodyThatIsNotUTF8) {
  FakeWhisperServer whisper;
  whisper.status = 500;
  // These leading bytes are not valid UTF-8. The error's text field must come out empty, but the
  // log line must still be written.
  whisper.replyBody = "\xff\xfe\xfd failed";
  auto r = transcribe({ServerFlavor::whispercpp, whisper.base() + "/inference", std::nullopt});
  ASSERT_FALSE(r.ok());
  const auto* te = std::get_if<TranscriberError>(&r.failure().cause);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(*te, (TranscriberError{TranscriberError::Case::requestFailed, 500, ""}));
  EXPECT_THAT(log_.messages().back(), HasSubstr("HTTP 500 body="));
}

TEST_F(LoopbackTranscription, RepliesBeyondTheCapsFail) {
  FakeWhisperServer whisper;
  // A 5 MiB text (5 << 20 = 5,242,880 bytes) wrapped in JSON. It has to be refused as too large
  // rather than parsed.
  whisper.replyBody = "{\"text\": \"" + std::string(5u << 20, 'a') + "\"}";
  auto r = transcribe({ServerFlavor::whispercpp, whisper.base() + "/inference", std::nullopt});
  ASSERT_FALSE(r.ok());
  const auto* err = std::get_if<Error>(&r.failure().cause);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->is(kHttpResponseTooLarge)) << err->message();

  // A root page beyond the probe cap is not taken for whisper.cpp's.
  testing::LoopbackServer big;
  big.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The body has both whisper.cpp markers but is `kMaxProbeBytes` spaces plus its prefix, so it
    // is just over the cap.
    res.set_content("whisper.cpp /inference " + std::string(Transcriber::kMaxProbeBytes, ' '), "text/html");
  });
  big.start();
  EXPECT_FALSE(Transcriber::isWhisperCppIndex(http_, big.base() + "/", kResolveTimeout));
}

TEST_F(LoopbackTranscription, ServerThatNeverAnswersTimesOut) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok()) << "no listening loopback socket: the timeouts below would not be tested";
  // Resolution is expected to make at least five requests, each waiting the full 300 ms, so it
  // must take at least 1.5 s. The 10 s bound catches a probe that ignores its timeout.
  const auto probeTimeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Transcriber::resolveServer(http_, silent.base(), probeTimeout), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 5 * probeTimeout);
  EXPECT_LT(took, std::chrono::seconds(10));

  TranscribeOptions options;
  // A short timeout for the upload, so the test does not wait for the default.
  options.timeout = std::chrono::milliseconds(500);
  auto r = transcribe({ServerFlavor::whispercpp, silent.base() + "/inference", std::nullopt}, "", options);
  ASSERT_FALSE(r.ok());
  const auto* err = std::get_if<Error>(&r.failure().cause);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(err->is(kHttpTimedOut)) << err->message();
  EXPECT_THAT(log_.messages().back(), HasSubstr("HttpClient#3"));
}

// Probes followed no redirect, so a server behind a trailing-slash or index
// redirect read as unreachable.
TEST_F(LoopbackTranscription, ProbesFollowRedirectsToTheServer) {
  const std::string page = "<h1>Whisper.cpp Server</h1><form action=\"/inference\"></form>";
  // Each redirect code is tried once with a relative Location and once with an absolute one.
  for (int status : {301, 302, 307, 308}) {
    SCOPED_TRACE(status);
    // The root page behind an index redirect.
    testing::LoopbackServer index;
    index.server().Get("/", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "/index.html");
    });
    index.server().Get("/index.html",
                       [&](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
    index.start();
    EXPECT_EQ(Transcriber::resolveServer(http_, index.base(), kResolveTimeout),
              (ResolvedServer{ServerFlavor::whispercpp, index.base() + "/inference", std::nullopt}));
    // A superset, because resolution also makes its model-list requests to this server.
    EXPECT_THAT(index.log(), ::testing::IsSupersetOf({"GET /", "GET /index.html"}));

    // A model list behind a trailing-slash redirect, given as an absolute URL.
    testing::LoopbackServer slash;
    slash.server().Get("/v1/models", [&, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", slash.base() + "/v1/models/");
    });
    slash.server().Get("/v1/models/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": [{"id": "whisper-1"}]})", "application/json");
    });
    slash.start();
    EXPECT_EQ(Transcriber::resolveServer(http_, slash.base(), kResolveTimeout),
              (ResolvedServer{ServerFlavor::openai, slash.base() + "/v1/audio/transcriptions", "whisper-1"}));
  }
}

TEST_F(LoopbackTranscription, ProbesFollowAtMostFiveRedirectsAndOnlyToHTTP) {
  // "/" leads through `hops` redirects to the root page.
  // Set between requests; the lock orders it with the server's thread.
  std::mutex mu;
  int hops = 0;
  std::string elsewhere;
  testing::LoopbackServer chain;
  // The pattern matches "/" and "/hopN". Group 2 holds the digits, and "/" counts as hop 0.
  chain.server().Get(R"(/(hop(\d+))?)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    const int at = req.matches[2].length() ? std::stoi(req.matches[2].str()) : 0;
    // When set, every request is sent to a URL of another scheme, so no hop count matters.
    if (!elsewhere.empty()) {
      res.status = 302;
      res.set_header("Location", elsewhere);
    } else if (at < hops) {
      res.status = 302;
      res.set_header("Location", "/hop" + std::to_string(at + 1));
    } else {
      res.set_content("whisper.cpp /inference", "text/plain");
    }
  });
  chain.start();
  // The state is set under the lock before any request, so the server thread never sees it
  // half-written.
  const auto resolvesWith = [&](int n, std::string to) {
    {
      std::lock_guard lock(mu);
      hops = n;
      elsewhere = std::move(to);
    }
    return Transcriber::resolveServer(http_, chain.base(), kResolveTimeout).has_value();
  };
  EXPECT_TRUE(resolvesWith(0, ""));
  EXPECT_TRUE(resolvesWith(5, ""));
  EXPECT_FALSE(resolvesWith(6, ""));
  const std::string port = std::to_string(chain.port());
  // Redirects to file, ftp and dict must all fail, even though the ftp and dict ones point at this
  // same listener.
  for (const std::string& target :
       {std::string("file:///etc/passwd"), "ftp://127.0.0.1:" + port + "/", "dict://127.0.0.1:" + port + "/"}) {
    EXPECT_FALSE(resolvesWith(0, target)) << target;
  }
}

TEST_F(LoopbackTranscription, PostsFollowNoRedirect) {
  FakeWhisperServer target;
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    testing::LoopbackServer mover;
    // `status` is captured by value because each iteration builds a new server while `target`
    // stays the same.
    mover.server().Post("/inference", [&, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", target.base() + "/inference");
    });
    mover.start();
    HttpRequest req;
    req.method = "POST";
    req.url = mover.base() + "/inference";
    req.body = "x";
    req.followRedirects = true;  // asked for, refused for a POST
    auto resp = http_.send(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // The client hands back the redirect itself instead of replaying the POST elsewhere.
    EXPECT_EQ(resp->status, status);
    auto r = transcribe({ServerFlavor::whispercpp, mover.base() + "/inference", std::nullopt});
    ASSERT_FALSE(r.ok());
    // The transcriber reports the unfollowed redirect as a failed request carrying that status.
    EXPECT_EQ(std::get<TranscriberError>(r.failure().cause).status, status);
  }
  // `target` must not have received a single request across all five codes.
  EXPECT_TRUE(target.log().empty());
}

TEST_F(LoopbackTranscription, RefusedConnectionsAndOtherSchemes) {
  int port;
  {
    // The server is destroyed at the end of the block, so the port is most likely free and a
    // connection to it is refused.
    FakeWhisperServer gone;  // take a free port, then let it go
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/inference";
  auto r = transcribe({ServerFlavor::whispercpp, url, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::get<Error>(r.failure().cause).is(kHttpCannotConnect)) << r.failure().description();
  r = transcribe({ServerFlavor::whispercpp, "file:///etc/passwd", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::get<Error>(r.failure().cause).is(kHttpUnsupportedURL));
}

// The program as a user runs it.
struct ProgramRun {
  int status;
  std::string out;
};

ProgramRun runProgram(const std::string& envAndArgs) {
  // Stderr is merged into stdout so that error lines show up in `out`.
  std::string cmd = envAndArgs + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ProgramRun run{-1, ""};
  if (p == nullptr) return run;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  int st = ::pclose(p);
  // -1 when popen fails or when the program did not exit normally, for example after being killed
  // by a signal.
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

TEST(HushBeaconProgram, TranscribesThroughTheLocalServerOfTheEndpointFile) {
  FakeWhisperServer whisper;
  TempDir dir;
  Config config;
  config.serverMode = ServerMode::local();
  ASSERT_TRUE(config.save(dir.file("config/HushBeacon/config.json")).ok());
  // The `local=` entry points at the fake. The `display=` entry uses a different host name and
  // should not be contacted.
  const std::string endpoint =
      dir.write("endpoint", "local=127.0.0.1:" + std::to_string(whisper.port()) +
                                "\ndisplay=box.local:" + std::to_string(whisper.port()) + "\n");
  auto wav = silentWav();
  const std::string clip = dir.write("clip.wav", std::string(reinterpret_cast<const char*>(wav.data()), wav.size()));

  const std::string program = std::string("XDG_CONFIG_HOME='") + dir.file("config") + "' '" + HB_HUSHBEACON_BIN + "'";
  auto run = runProgram(program + " transcribe '" + clip + "' --endpoint-file '" + endpoint + "'");
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "hello world\n");
  // The same five resolution probes as in the fixture test, then the one upload.
  EXPECT_THAT(whisper.log(), ElementsAre("GET /api/v1/models", "GET /api/v1/models", "GET /v1/models", "GET /v1/models",
                                         "GET /", "POST /inference"));

  // `resolve` prints the chosen flavour and URL as key=value lines.
  run = runProgram(program + " resolve " + whisper.base());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "flavor=whispercpp\nurl=" + whisper.base() + "/inference\n");

  // Given a transcription URL with `--server`, the program skips resolution. A 503 reply must exit
  // with status 1 and print the status and body.
  whisper.status = 503;
  whisper.replyBody = "busy";
  run = runProgram(program + " transcribe '" + clip + "' --server " + whisper.base() + "/inference");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, HasSubstr("error: "));
  EXPECT_THAT(run.out, HasSubstr("HTTP 503: busy"));
}

}  // namespace
}  // namespace hb::app
