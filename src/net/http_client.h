// A small blocking HTTP client interface, and a multipart/form-data builder.
//
// Implementations: CurlHttpClient (curl_http_client.h; http and https, used by
// the desktop client) and PlainHttpClient (plain_http_client.h; http only, no
// TLS stack, used by the server program for its loopback benchmark).
//
// Every server we talk to is untrusted: implementations cap the response body
// (the transfer is aborted past the cap, never truncated), always apply connect
// and total time-outs, and follow redirects only when the request asks for it.
//
// Threading: send() blocks the calling thread; one client may be used from
// several threads at once (each call has its own transfer). A stop request on
// the token aborts the transfer within about 100 ms with kCanceled.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hb::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{30000};  // whole exchange
  std::size_t maxResponseBytes = 8u << 20;
  bool followRedirects = false;
  // When set (https only): the server's public key must hash to this
  // fingerprint (base64 of the SHA-256 of its DER SubjectPublicKeyInfo) and
  // no certificate authority is asked; any other key ends the exchange with
  // kPinnedKeyMismatch before a byte of the request is sent.
  std::string pinnedKey;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names in lower case, in arrival order
  std::string body;
};

// Raised (as the innermost code) when the reply exceeded maxResponseBytes.
inline constexpr ErrorCode kResponseTooLarge{"response body too large"};
// Raised when the time-out elapsed.
inline constexpr ErrorCode kHttpTimeout{"request timed out"};
// Raised when the connection could not be made at all (refused, no route,
// unknown host), so nothing reached the server.
inline constexpr ErrorCode kConnectFailed{"could not connect"};
// Raised when a pinned server presented another key. The error that wraps
// this code directly reads "<presented fingerprint>: ..." when the key could
// be read (contextOf in base/error.h gives it).
inline constexpr ErrorCode kPinnedKeyMismatch{"the server's key does not match its pin"};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure is an Error; any HTTP status is a response.
  virtual Result<HttpResponse> send(const HttpRequest& req, std::stop_token stop = {}) = 0;
};

// A multipart/form-data body under construction.
class MultipartForm {
 public:
  // A random boundary.
  MultipartForm();
  explicit MultipartForm(std::string boundary);
  void addFile(std::string_view name, std::string_view filename, std::string_view contentType, std::string_view data);
  void addField(std::string_view name, std::string_view value);
  // Closes the form and returns the body; call once.
  std::string finish();
  // "multipart/form-data; boundary=..."
  std::string contentType() const;
  const std::string& boundary() const { return boundary_; }

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace hb::net
