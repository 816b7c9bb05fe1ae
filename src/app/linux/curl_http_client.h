// The client's HttpClient port over the shared libcurl client (net/http_client.h).
// Adds the port's failure codes to the transport errors it passes on.
// Thread-safe like the client underneath.
#pragma once

#include <stop_token>

#include "app/ports/http_client.h"
#include "net/curl_http_client.h"

namespace hb::app {

class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) override;
  // The program is quitting: aborts every exchange under way (within a
  // moment: libcurl looks at the request between its waits) and fails every
  // later one at once, both with kCanceled. Thread-safe; cannot be undone.
  void cancelAll() { closing_.request_stop(); }

 private:
  net::CurlHttpClient curl_;
  std::stop_source closing_;
};

}  // namespace hb::app
