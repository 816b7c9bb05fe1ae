#include "app/linux/curl_http_client.h"

#include "base/error_context.h"
#include "base/strings.h"

namespace hb::app {
namespace {

bool schemeAllowed(std::string_view url) {
  std::string lower = toLower(url.substr(0, 8));
  return startsWith(lower, "http://") || startsWith(lower, "https://");
}

}  // namespace

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request, std::stop_token stop) {
  const std::string where = request.method + " " + request.url;
  if (!schemeAllowed(request.url)) return Error::wrap(where, Error(kHttpUnsupportedURL));

  net::HttpRequest req;
  req.method = request.method;
  req.url = request.url;
  req.headers = request.headers;
  req.body = request.body;
  req.connectTimeout = request.connectTimeout;
  req.timeout = request.timeout;
  req.maxResponseBytes = request.maxResponseBytes;
  req.followRedirects = request.followRedirects && request.method == "GET";
  req.pinnedKey = request.pinnedKey;

  // Either the caller's stop or the quit ends the exchange.
  std::stop_source either;
  const auto relay = [&either] { either.request_stop(); };
  std::stop_callback fromCaller(stop, relay);
  std::stop_callback fromQuit(closing_.get_token(), relay);
  auto resp = curl_.send(req, either.get_token());
  if (resp.ok()) return HttpResponse{resp->status, std::move(resp->body)};

  const Error& e = resp.error();
  if (e.is(net::kHttpTimeout)) return Error::wrap(where, Error(kHttpTimedOut));
  if (e.is(net::kResponseTooLarge)) {
    return Error::wrap(
        where, Error::wrap(strformat("more than %zu bytes", request.maxResponseBytes), Error(kHttpResponseTooLarge)));
  }
  if (e.is(kCanceled)) return Error::wrap(where, Error(kCanceled));
  if (e.is(net::kConnectFailed)) return Error::wrap(where, Error(kHttpCannotConnect));
  if (e.is(net::kPinnedKeyMismatch)) {
    const auto presented = contextOf(e, net::kPinnedKeyMismatch);
    return Error::wrap(where, Error::wrap(presented.value_or("unreadable key"), Error(kHttpKeyMismatch)));
  }
  return e;
}

}  // namespace hb::app
