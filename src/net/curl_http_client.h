// HttpClient over libcurl: http and https.
// Only http and https URLs are accepted (also for redirects, when followed).
#pragma once

#include "net/http_client.h"

namespace hb::net {

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  Result<HttpResponse> send(const HttpRequest& req, std::stop_token stop = {}) override;
};

}  // namespace hb::net
