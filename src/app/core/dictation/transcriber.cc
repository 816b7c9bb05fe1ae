/*
 * Finds a speech-to-text server from the URL the user typed and sends it recordings.
 * resolveServer() probes with GET requests: it tries an explicit endpoint first, then OpenAI-style
 * model lists under two prefixes, then a whisper.cpp index page, and yields the flavor, the
 * endpoint and an optional model. transcribe() builds a multipart POST from that result and the
 * WAV bytes. It sorts the reply into transport failure, invalid status, HTTP error or text, then
 * cleans the text of bracketed tags, extra white space and control characters. All HTTP goes
 * through the injected HttpClient, and each outcome is logged with elapsed seconds.
 */
#include "app/core/dictation/transcriber.h"

#include <array>
#include <random>

#include "app/core/text/text.h"
#include "base/strings.h"

namespace hb::app {
namespace {

using nlohmann::json;

constexpr std::string_view kTranscriptionsSuffix = "/audio/transcriptions";
constexpr std::string_view kInferenceSuffix = "/inference";
constexpr std::chrono::milliseconds kMaxConnectTimeout{10000};

// The connect phase is capped at 10 s and never exceeds the whole timeout: a 30 s total gives 10
// s, and a 4 s total gives 4 s.
std::chrono::milliseconds connectTimeoutFor(std::chrono::milliseconds total) {
  return std::min(total, kMaxConnectTimeout);
}

// One probe GET, following redirects: a server behind a trailing-slash or
// index redirect is still found. Absent on transport failure.
std::optional<HttpResponse> probe(HttpClient& http, std::string_view url, std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.timeout = timeout;
  req.connectTimeout = connectTimeoutFor(timeout);
  req.maxResponseBytes = Transcriber::kMaxProbeBytes;
  req.followRedirects = true;
  auto resp = http.send(req);
  if (!resp.ok()) return std::nullopt;
  return std::move(resp).value();
}

// JSON whose top level is an object or an array; anything else is absent.
std::optional<json> parseContainer(std::string_view data) {
  // Parsing without exceptions yields a discarded value on bad input; that value is neither object
  // nor array and so becomes absent.
  json j = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() && !j.is_array()) return std::nullopt;
  return j;
}

// A body that is not valid UTF-8 is replaced by an empty string rather than passed on.
std::string utf8OrEmpty(std::string body) {
  if (!isValidUTF8(body)) return {};
  return body;
}

// transcribe() reports statuses outside 100..599 as invalidResponse.
bool isRealHTTPStatus(int status) { return status >= 100 && status <= 599; }

// A small numeric code for each transport failure kind, for the log.
long transportCode(const Error& e) {
  // Any other error kind maps to 0.
  if (e.is(kHttpUnsupportedURL)) return 1;
  if (e.is(kHttpCannotConnect)) return 2;
  if (e.is(kHttpTimedOut)) return 3;
  if (e.is(kHttpResponseTooLarge)) return 4;
  if (e.is(kCanceled)) return 5;
  return 0;
}

// Tag bodies are upper-case letters, space and underscore only, so "[BLANK_AUDIO]" is a tag and
// "[laughs]" is not.
bool isTagChar(char c) { return (c >= 'A' && c <= 'Z') || c == ' ' || c == '_'; }

// White space as the text's own notion of it (Unicode White_Space), for the
// ASCII range and the few multi-byte cases; returns the sequence length or 0.
std::size_t whiteSpaceAt(std::string_view s, std::size_t i) {
  // Expects i inside s. Returns 0 for any byte that does not begin one of the listed sequences,
  // including a lead byte with too few bytes after it; clean() then copies that byte as it stands.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  std::string_view rest = s.substr(i);
  if (c == 0xC2) {  // U+0085, U+00A0
    return rest.size() >= 2 && (rest[1] == '\x85' || rest[1] == '\xA0') ? 2 : 0;
  }
  if (rest.size() < 3) return 0;
  auto b1 = static_cast<unsigned char>(rest[1]);
  auto b2 = static_cast<unsigned char>(rest[2]);
  if (c == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (c == 0xE2) {
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (c == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

}  // namespace

const char* toString(ServerFlavor flavor) { return flavor == ServerFlavor::openai ? "openai" : "whispercpp"; }

std::string TranscribeFailure::description() const {
  // A transport error keeps its own message; a TranscriberError is shown by the number of its
  // case.
  if (const auto* e = std::get_if<Error>(&cause)) return e->message();
  const auto& te = std::get<TranscriberError>(cause);
  return strformat("The operation couldn't be completed. (TranscriberError error %d.)", static_cast<int>(te.kase));
}

std::optional<json> Transcriber::fetchJSON(HttpClient& http, std::string_view urlString, Timeout timeout) {
  if (!parsesAsURL(urlString)) return std::nullopt;
  auto resp = probe(http, urlString, timeout);
  // Only status 200 counts; redirects were already followed by probe().
  if (!resp || resp->status != 200) return std::nullopt;
  return parseContainer(resp->body);
}

std::optional<std::string> Transcriber::pickModel(HttpClient& http, std::string_view urlString, Timeout timeout) {
  auto list = fetchJSON(http, urlString, timeout);
  // Expects an object with a "data" array, the shape of an OpenAI-style model list.
  if (!list || !list->is_object()) return std::nullopt;
  auto data = list->find("data");
  if (data == list->end() || !data->is_array()) return std::nullopt;

  const json* best = nullptr;
  int bestScore = 0;
  for (const json& m : *data) {
    if (!m.is_object()) continue;
    // Labels "audio" or "transcription" (any case) add 10, an id containing "whisper" adds 5, and
    // suggested: true adds 2. So {"id":"whisper-1","suggested":true} scores 7 and loses to an
    // entry labelled "Audio", which scores 10.
    int score = 0;
    if (auto labels = m.find("labels"); labels != m.end() && labels->is_array()) {
      bool audio = false;
      for (const json& l : *labels) {
        if (!l.is_string()) continue;
        std::string lower = toLower(l.get_ref<const std::string&>());
        if (lower == "audio" || lower == "transcription") audio = true;
      }
      if (audio) score += 10;
    }
    if (auto id = m.find("id"); id != m.end() && id->is_string()) {
      if (toLower(id->get_ref<const std::string&>()).find("whisper") != std::string::npos) {
        score += 5;
      }
    }
    if (auto s = m.find("suggested"); s != m.end() && s->is_boolean() && s->get<bool>()) {
      score += 2;
    }
    // The strict comparison keeps the first of equal scores. An entry scoring 0 is never picked,
    // so a list with no matching entry gives absence.
    if (score > bestScore) {
      bestScore = score;
      best = &m;
    }
  }
  if (best == nullptr) return std::nullopt;
  auto id = best->find("id");
  // The winner may have scored through its labels alone; without a string id it yields an empty
  // name, not absence.
  if (id == best->end() || !id->is_string()) return std::string();
  return id->get<std::string>();
}

bool Transcriber::isWhisperCppIndex(HttpClient& http, std::string_view urlString, Timeout timeout) {
  if (!parsesAsURL(urlString)) return false;
  auto resp = probe(http, urlString, timeout);
  if (!resp || resp->status != 200 || !isValidUTF8(resp->body)) return false;
  std::string lower = toLower(resp->body);
  // Both markers must appear, compared case-insensitively.
  return lower.find("whisper.cpp") != std::string::npos && lower.find("/inference") != std::string::npos;
}

std::optional<ResolvedServer> Transcriber::resolveServer(HttpClient& http, std::string_view urlString,
                                                         Timeout timeout) {
  // Surrounding white space and any trailing slashes are removed, so ".../v1/ " becomes ".../v1".
  std::string_view text = trimWhitespaceAndNewlines(urlString);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  // A URL already naming the transcription endpoint is kept as it is. The model is taken from the
  // sibling /models list and may be absent.
  if (endsWith(text, kTranscriptionsSuffix)) {
    std::string base(text.substr(0, text.size() - kTranscriptionsSuffix.size()));
    auto model = pickModel(http, base + "/models", timeout);
    if (!parsesAsURL(text)) return std::nullopt;
    return ResolvedServer{ServerFlavor::openai, std::string(text), model};
  }
  if (endsWith(text, kInferenceSuffix)) {
    if (!parsesAsURL(text)) return std::nullopt;
    return ResolvedServer{ServerFlavor::whispercpp, std::string(text), std::nullopt};
  }

  const std::string base(text);
  // "/api/v1" is tried before "/v1". For each, a models list with a scoring entry wins; otherwise
  // any JSON models reply still marks the prefix as OpenAI-style with no model, which fetches the
  // list a second time.
  for (const char* prefix : {"/api/v1", "/v1"}) {
    const std::string models = base + prefix + "/models";
    const std::string target = base + prefix + std::string(kTranscriptionsSuffix);
    if (auto model = pickModel(http, models, timeout); model && parsesAsURL(target)) {
      return ResolvedServer{ServerFlavor::openai, target, model};
    }
    if (fetchJSON(http, models, timeout) && parsesAsURL(target)) {
      return ResolvedServer{ServerFlavor::openai, target, std::nullopt};
    }
  }
  const std::string inference = base + std::string(kInferenceSuffix);
  // Last, the root page is checked for a whisper.cpp index, and its /inference endpoint is used.
  if (isWhisperCppIndex(http, base + "/", timeout) && parsesAsURL(inference)) {
    return ResolvedServer{ServerFlavor::whispercpp, inference, std::nullopt};
  }
  return std::nullopt;
}

FormFields Transcriber::formFields(ServerFlavor flavor, const std::optional<std::string>& model,
                                   std::string_view language, std::string_view prompt) {
  FormFields fields;
  // whisper.cpp is asked for a JSON reply. An OpenAI-style server gets a model, "whisper-1" when
  // the model is absent. An empty language or prompt is left out.
  if (flavor == ServerFlavor::whispercpp) {
    fields.emplace_back("response_format", "json");
  } else {
    fields.emplace_back("model", model.value_or("whisper-1"));
  }
  if (!language.empty()) fields.emplace_back("language", std::string(language));
  if (!prompt.empty()) fields.emplace_back("prompt", std::string(prompt));
  return fields;
}

std::string Transcriber::multipartBody(std::string_view boundary, std::span<const std::uint8_t> wav,
                                       const FormFields& fields) {
  static constexpr std::string_view kFileHeader =
      "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n";
  // This is only a reserve estimate: three boundary lines with dashes and CRLFs for the file part,
  // and 64 bytes per field for its fixed header text. Undercounting only costs a reallocation.
  std::size_t size = wav.size() + kFileHeader.size() + 3 * (boundary.size() + 8);
  for (const auto& [name, value] : fields) size += boundary.size() + name.size() + value.size() + 64;

  std::string body;
  body.reserve(size);
  // Fields go first and the file part last, followed by the closing delimiter with its two
  // trailing dashes.
  for (const auto& [name, value] : fields) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    body.append(value).append("\r\n");
  }
  body.append("--").append(boundary).append("\r\n");
  body.append(kFileHeader);
  body.append(reinterpret_cast<const char*>(wav.data()), wav.size());
  body.append("\r\n");
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

std::string Transcriber::newBoundary() {
  // 16 random bytes, taken from four 32-bit draws, low byte first.
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    std::uint32_t r = rd();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "hushbeacon-";
  // Upper-case hex in 8-4-4-4-12 groups after the fixed prefix, so the boundary is always 47
  // characters long.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Absent unless the reply is a JSON object with a string "text" member; transcribe() then falls
// back to the raw body.
std::optional<std::string> Transcriber::parseTextField(std::string_view data) {
  auto j = parseContainer(data);
  if (!j || !j->is_object()) return std::nullopt;
  auto it = j->find("text");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string Transcriber::clean(std::string_view text) {
  // One pass does all three steps: a tag ("[" + one or more of A-Z, space,
  // "_" + "]", matched in the original text) is skipped, a run of white space
  // (tags inside it vanish) becomes one space, and none is written at either end.
  enum : std::uint8_t { kPlain, kBracket, kSpace, kMaybeSpace };
  // The byte classes are built at compile time: '[' may open a tag, ASCII white space is certain,
  // and the four lead bytes may begin multi-byte white space that whiteSpaceAt() confirms.
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> c{};
    c['['] = kBracket;
    for (unsigned char ws : {' ', '\t', '\n', '\v', '\f', '\r'}) c[ws] = kSpace;
    for (unsigned char lead : {0xC2, 0xE1, 0xE2, 0xE3}) c[lead] = kMaybeSpace;
    return c;
  }();

  std::string out;
  out.reserve(text.size());
  bool pendingSpace = false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Trace: "  [MUSIC] hello  [BLANK_AUDIO]  world " drops the leading spaces and the first tag,
  // copies "hello", keeps one pending space across the second tag, writes " world", and leaves the
  // final pending space unwritten. The result is "hello world".
  while (i < n) {
    // A run of ordinary bytes is copied in one go.
    std::size_t j = i;
    while (j < n && kClass[static_cast<unsigned char>(text[j])] == kPlain) ++j;
    if (j > i) {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    const std::uint8_t cls = kClass[static_cast<unsigned char>(text[i])];
    if (cls == kBracket) {
      std::size_t k = i + 1;
      while (k < n && isTagChar(text[k])) ++k;
      // A '[' with no tag characters, or with no closing ']', is not a tag. It falls through and
      // is copied as one byte, as in "[]" or "[laughs]".
      if (k > i + 1 && k < n && text[k] == ']') {
        i = k + 1;
        continue;
      }
    } else if (std::size_t w = whiteSpaceAt(text, i)) {
      // A space becomes pending only once text has been written, so leading white space is
      // dropped; trailing white space leaves it pending, and it is never written.
      pendingSpace = !out.empty();
      i += w;
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    // A lead byte that is not white space is copied alone; its continuation bytes are plain and
    // follow in the next run.
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

TranscribeResult Transcriber::transcribe(const TranscriberEnv& env, const ResolvedServer& server,
                                         std::span<const std::uint8_t> wav, std::string_view language,
                                         const TranscribeOptions& options) {
  const SteadyTime start = env.clock.now();
  // Seconds since the start with two decimals, so 1.234 s gives "1.23".
  const auto elapsed = [&] {
    std::chrono::duration<double> d = env.clock.now() - start;
    return strformat("%.2f", d.count());
  };
  // The language is printed with an explicit length because a string_view need not end in NUL.
  env.log.write(LogLevel::info, kLogCategory,
                strformat("transcribe start: url=%s flavor=%s wavBytes=%ld lang=%.*s", server.url.c_str(),
                          toString(server.flavor), static_cast<long>(wav.size()), static_cast<int>(language.size()),
                          language.data()));

  const std::string boundary = newBoundary();
  HttpRequest req;
  req.method = "POST";
  req.url = server.url;
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.timeout = options.timeout;
  // An explicit connect timeout wins; otherwise it is derived from the total, as for probes.
  req.connectTimeout = options.connectTimeout.value_or(connectTimeoutFor(options.timeout));
  req.maxResponseBytes = options.maxResponseBytes;
  // Redirects are not followed, so a 3xx reply ends in the requestFailed branch below.
  req.followRedirects = false;
  req.body = multipartBody(boundary, wav, formFields(server.flavor, server.model, language, options.prompt));

  auto resp = env.http.send(req);
  if (!resp.ok()) {
    const Error& e = resp.error();
    env.log.write(LogLevel::error, kLogCategory,
                  strformat("transcribe failed after %ss: HttpClient#%ld %s userInfo=[\"url\": %s]", elapsed().c_str(),
                            transportCode(e), e.message().c_str(), quote(server.url).c_str()));
    return TranscribeResult::failure({e});
  }
  if (!isRealHTTPStatus(resp->status)) {
    env.log.write(LogLevel::error, kLogCategory,
                  strformat("transcribe failed after %ss: invalidResponse", elapsed().c_str()));
    return TranscribeResult::failure({TranscriberError{TranscriberError::Case::invalidResponse}});
  }
  if (resp->status < 200 || resp->status > 299) {
    // A non-UTF-8 error body appears neither in the log nor in the error.
    std::string body = utf8OrEmpty(std::move(resp->body));
    // The body is logged whole (it may hold NUL bytes, so no printf here).
    env.log.write(
        LogLevel::error, kLogCategory,
        strformat("transcribe failed after %ss: HTTP %ld body=", elapsed().c_str(), static_cast<long>(resp->status)) +
            body);
    return TranscribeResult::failure(
        {TranscriberError{TranscriberError::Case::requestFailed, resp->status, std::move(body)}});
  }
  std::string text;
  if (auto field = parseTextField(resp->body)) {
    text = std::move(*field);
  } else {
    // A reply that is not such JSON, such as a plain-text body, is taken whole if it is valid
    // UTF-8 and as empty text otherwise.
    text = utf8OrEmpty(std::move(resp->body));
  }
  std::string result = clean(text);
  // The text is pasted where the user types, often a terminal: control
  // characters from a hostile server (escape sequences, the end marker of a
  // bracketed paste) would act there instead of being typed.
  if (std::string safe = dropControlCharacters(result); safe.size() != result.size()) {
    result = clean(safe);  // no doubled or edge space where one stood alone
  }
  env.log.write(
      LogLevel::info, kLogCategory,
      strformat("transcribe ok: %ss chars=%ld", elapsed().c_str(), static_cast<long>(codePointCount(result))));
  return TranscribeResult::success(std::move(result));
}

}  // namespace hb::app
