// HttpClient over plain sockets: http only, HTTP/1.1 with "Connection: close".
//
// For the server program, whose one request goes to its own child on
// 127.0.0.1: no TLS stack is linked, which keeps the long-running daemon small.
// https URLs are refused; redirects are never followed (the request's
// followRedirects is ignored and the 3xx reply is returned as it is).
// Replies may be length-delimited, chunked or closed by the server; the body
// cap, the time-outs and cancellation apply as the interface says.
#pragma once

#include "net/http_client.h"

namespace hb::net {

class PlainHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& req, std::stop_token stop = {}) override;
};

// The parts of an http:// URL. Exposed for tests.
struct PlainUrl {
  std::string host;        // without brackets
  std::string port;        // "80" when absent
  std::string target;      // path and query, "/" when absent
  std::string hostHeader;  // as written in the URL
};
Result<PlainUrl> parsePlainUrl(std::string_view url);

// Parses a complete HTTP/1.1 response (status line, headers, body) from `raw`,
// which holds everything the server sent before closing. Exposed for tests.
Result<HttpResponse> parseHttpResponse(std::string_view raw, std::size_t maxBody);

}  // namespace hb::net
