// The client's HttpClient port over the shared libcurl client (net/http_client.h).
// Adds the port's failure codes to the transport errors it passes on.
// Thread-safe like the client underneath.
#pragma once

#include "app/ports/http_client.h"
#include "net/curl_http_client.h"

namespace hb::app {

class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) override;

 private:
  net::CurlHttpClient curl_;
};

}  // namespace hb::app
