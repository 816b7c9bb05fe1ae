#include "net/curl_http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "base/strings.h"

namespace hb::net {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse* resp;
  std::size_t cap;
  bool overflow = false;
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (t->resp->body.size() + n > t->cap) {
    t->overflow = true;
    return 0;  // aborts the transfer
  }
  t->resp->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  std::string_view line(data, n);
  if (startsWith(line, "HTTP/")) {
    t->resp->headers.clear();  // a new response (after 100-continue or a redirect)
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(toLower(trimSpace(line.substr(0, colon))),
                                  std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

bool schemeAllowed(std::string_view url) {
  std::string lower = toLower(url.substr(0, 8));
  return startsWith(lower, "http://") || startsWith(lower, "https://");
}

}  // namespace

CurlHttpClient::CurlHttpClient() { globalInit(); }

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& req, std::stop_token stop) {
  std::string where = req.method + " " + req.url;
  if (!schemeAllowed(req.url)) return Error(where + ": only http and https URLs are allowed");
  if (stop.stop_requested()) return Error::wrap(where, Error(kCanceled));

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error(where + ": cannot create transfer");
  HttpResponse resp;
  Transfer t{&resp, req.maxResponseBytes, false, stop};
  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, std::string(k).append(": ").append(v).c_str());
  // No "Expect: 100-continue" round trip for uploads.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (req.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (rc != CURLE_OK) {
    if (t.overflow) {
      return Error::wrap(where,
                         Error::wrap(strformat("more than %zu bytes", req.maxResponseBytes), Error(kResponseTooLarge)));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return Error::wrap(where, Error(kCanceled));
    if (rc == CURLE_OPERATION_TIMEDOUT) return Error::wrap(where, Error(kHttpTimeout));
    return Error::wrap(where, Error(curl_easy_strerror(rc)));
  }
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace hb::net
