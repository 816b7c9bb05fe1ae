// The transcription client: server resolution, request building, the
// exchange of a recording for text, and the cleaning of that text.
//
// Two kinds of server are spoken to: a whisper.cpp server (multipart POST to
// "/inference") and any OpenAI-style server (model list at ".../models",
// multipart POST to ".../audio/transcriptions").
//
// Everything here is stateless. The network operations block their caller and
// go through the HttpClient port, so they run off the main loop (the dictation
// controller hands them to an Executor). Several may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ports/http_client.h"
#include "app/ports/system_log.h"
#include "base/clock.h"
#include "base/error.h"

namespace hb::app {

enum class ServerFlavor { whispercpp, openai };

// "whispercpp" or "openai" (what the log shows).
const char* toString(ServerFlavor flavor);

// A concrete transcription endpoint.
struct ResolvedServer {
  ServerFlavor flavor = ServerFlavor::whispercpp;
  std::string url;                   // where recordings are POSTed
  std::optional<std::string> model;  // openai only; absent when none was chosen
  bool operator==(const ResolvedServer&) const = default;
};

// The server's answer could not be used. Cases keep their numbers: the
// user-visible description names the case by its position.
struct TranscriberError {
  enum class Case { requestFailed = 0, emptyURL = 1, unresolvable = 2, invalidResponse = 3 };
  Case kase = Case::requestFailed;
  int status = 0;    // requestFailed: the HTTP status
  std::string body;  // requestFailed: the body as UTF-8, empty when it is not UTF-8
  bool operator==(const TranscriberError&) const = default;
};

// Why an exchange failed: the server's answer (TranscriberError) or the
// transport (an Error from the HttpClient: no connection, time-out, ...).
struct TranscribeFailure {
  std::variant<TranscriberError, Error> cause;

  // The text the user sees: the transport's message, or a generic text naming
  // the TranscriberError case ("... (TranscriberError error 0.)").
  std::string description() const;
};

// The cleaned text, or why there is none.
class TranscribeResult {
 public:
  static TranscribeResult success(std::string text) { return TranscribeResult(std::move(text)); }
  static TranscribeResult failure(TranscribeFailure f) { return TranscribeResult(std::move(f)); }

  bool ok() const { return v_.index() == 0; }
  const std::string& text() const { return std::get<0>(v_); }
  const TranscribeFailure& failure() const { return std::get<1>(v_); }

 private:
  explicit TranscribeResult(std::string t) : v_(std::in_place_index<0>, std::move(t)) {}
  explicit TranscribeResult(TranscribeFailure f) : v_(std::in_place_index<1>, std::move(f)) {}
  std::variant<std::string, TranscribeFailure> v_;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

// What the exchange needs from outside. References must outlive the call.
struct TranscriberEnv {
  HttpClient& http;
  SystemLog& log;
  const Clock& clock;
};

struct TranscribeOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // The connection's own limit; absent: the smaller of `timeout` and 10 s.
  std::optional<std::chrono::milliseconds> connectTimeout;
  std::size_t maxResponseBytes = 4u << 20;
  // Sent as the "prompt" field when not empty (vocabularyPrompt()).
  std::string prompt;
};

struct Transcriber {
  Transcriber() = delete;

  using Timeout = std::chrono::milliseconds;

  // The log category of the exchange's lines.
  static constexpr const char* kLogCategory = "dictation";
  // Largest body read from a probe (model lists, root pages).
  static constexpr std::size_t kMaxProbeBytes = 1u << 20;

  // Finds out what answers at `urlString`: a full transcription URL is taken
  // as it is (an OpenAI-style one after asking for its model list), a bare
  // base is probed at most five times, one GET after another.
  static std::optional<ResolvedServer> resolveServer(HttpClient& http, std::string_view urlString, Timeout timeout);
  // The best-scoring model id of an OpenAI-style model list.
  static std::optional<std::string> pickModel(HttpClient& http, std::string_view urlString, Timeout timeout);
  // One GET; the body when the status is exactly 200 and it is a JSON object or array.
  static std::optional<nlohmann::json> fetchJSON(HttpClient& http, std::string_view urlString, Timeout timeout);
  // Whether the page at `urlString` is a whisper.cpp server's root page.
  static bool isWhisperCppIndex(HttpClient& http, std::string_view urlString, Timeout timeout);

  // The request's fields: the format or model, the language when given, and
  // the prompt when given (both server kinds read "prompt").
  static FormFields formFields(ServerFlavor flavor, const std::optional<std::string>& model, std::string_view language,
                               std::string_view prompt = {});
  static std::string multipartBody(std::string_view boundary, std::span<const std::uint8_t> wav,
                                   const FormFields& fields);
  // "hushbeacon-" + a fresh random UUID in upper case.
  static std::string newBoundary();
  // The "text" member of a JSON object reply.
  static std::optional<std::string> parseTextField(std::string_view data);
  // Drops bracketed upper-case tags such as [BLANK_AUDIO], folds white space
  // runs into one space and trims the ends.
  static std::string clean(std::string_view text);

  // The exchange: POSTs the recording, returns the cleaned text without
  // control characters (dropControlCharacters, text.h). Logs its
  // start and its outcome to env.log under kLogCategory.
  static TranscribeResult transcribe(const TranscriberEnv& env, const ResolvedServer& server,
                                     std::span<const std::uint8_t> wav, std::string_view language,
                                     const TranscribeOptions& options = {});
};

}  // namespace hb::app
