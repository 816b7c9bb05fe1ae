// HttpClient: the client's one way to speak HTTP.
//
// Every server is untrusted. Implementations accept only http and https URLs,
// stop reading a response once it exceeds `maxResponseBytes` (the exchange
// then fails with kHttpResponseTooLarge), bound the connection set-up by
// `connectTimeout` and the whole exchange by `timeout`, and follow redirects
// only when `followRedirects` is set and the method is GET (never for a POST):
// at most five of them, and only to http and https URLs; a longer chain or
// another scheme fails the exchange.
//
// Threading: send() blocks its caller and may be called from several threads
// at once; callers keep it off the main loop (see base/main_loop.h Executor).
// Ownership: the client is owned by whoever wires the program; users hold a
// reference that must not outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/error_context.h"
#include "base/key_fingerprint.h"

namespace hb::app {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaderList headers;
  std::string body;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{30000};
  std::size_t maxResponseBytes = 1u << 20;
  bool followRedirects = false;
  // When set (https only): the fingerprint the server's public key must have
  // (base64 of the SHA-256 of its DER SubjectPublicKeyInfo, the advertised
  // `pk`). It replaces every certificate authority: any other key ends the
  // exchange with kHttpKeyMismatch before anything of the request is sent.
  std::string pinnedKey;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Transport failures carry one of these codes innermost (test with Error::is).
// Anything else that went wrong carries no code.
inline constexpr ErrorCode kHttpUnsupportedURL{"unsupported URL"};
inline constexpr ErrorCode kHttpCannotConnect{"could not connect to the server"};
inline constexpr ErrorCode kHttpTimedOut{"the request timed out"};
inline constexpr ErrorCode kHttpResponseTooLarge{"the response exceeded its size limit"};
// A pinned server presented another key. The error wrapping this code
// directly reads "<presented fingerprint>: ..." when that key could be read:
// presentedKey() gives it.
inline constexpr ErrorCode kHttpKeyMismatch{"the server presented another key than the one trusted"};

// The fingerprint a kHttpKeyMismatch failure names, if any.
inline std::optional<std::string> presentedKey(const Error& error) {
  auto key = contextOf(error, kHttpKeyMismatch);
  if (key && isKeyFingerprint(*key)) return key;
  return std::nullopt;
}

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Any HTTP status is a response; only transport failures are errors.
  // A stop request on `stop` aborts the exchange with kCanceled.
  virtual Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) = 0;
};

}  // namespace hb::app
