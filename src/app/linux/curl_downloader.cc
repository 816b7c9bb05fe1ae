/*
 * Fetches an http or https URL with libcurl and streams only the final response to a DownloadSink.
 * fetch() builds one Transfer that the header, body and progress callbacks share through their
 * user pointer. onHeader collects each response's status and fields, and at the blank line ending
 * a final head it passes that head to the sink. onBody forwards bytes only after that. A sink
 * error or a stop request aborts the transfer from a callback, and fetch() maps libcurl's result
 * to the port's errors.
 */
#include "app/linux/curl_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace hb::app {
namespace {

// Large enough that a fast link is drained in few calls; the sink writes
// each piece straight to its file.
constexpr long kReceiveBuffer = 512 * 1024;

struct Transfer {
  CURL* curl = nullptr;
  DownloadSink* sink = nullptr;
  std::stop_token stop;
  bool follow = true;
  DownloadResponse head;  // the response whose header fields are arriving
  // Set once the final head reaches the sink; later heads and the bodies of earlier answers are
  // ignored.
  bool delivered = false;
  std::optional<Error> sinkError;
};

// "HTTP/1.1 206 Partial Content", "HTTP/2 200": the status code.
std::optional<int> statusOf(std::string_view line) {
  // For "HTTP/2 200" the space is at 6 and characters 7 to 9 give 200; a shorter line or a
  // non-digit there gives no status.
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  int code = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

bool isRedirect(const DownloadResponse& r) {
  // Names are stored lowercased, hence "location"; a 3xx without one counts as final.
  return r.status >= 300 && r.status < 400 && r.status != 304 && r.header("location") != nullptr;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (startsWith(line, "HTTP/")) {
    t->head = DownloadResponse{};
    // An unparsable code becomes 0, below 200, so that head is never delivered.
    t->head.status = statusOf(line).value_or(0);
    return n;
  }
  if (trimSpace(line).empty()) {
    // The end of one response's head. Interim (1xx) answers and redirects
    // that libcurl is about to follow are not the final response.
    if (t->delivered || t->head.status < 200 || (t->follow && isRedirect(t->head))) return n;
    // The effective URL is the one reached after the redirects that libcurl followed.
    char* effective = nullptr;
    if (curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      t->head.url = effective;
    }
    t->delivered = true;
    if (Status st = t->sink->onResponse(t->head); !st.ok()) {
      t->sinkError = st.error();
      return 0;  // aborts the transfer
    }
    return n;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers.emplace_back(toLower(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  if (!t->delivered) return n;  // the body of an answer that is not the final one
  Status st = t->sink->onBody({reinterpret_cast<const std::uint8_t*>(data), n});
  if (!st.ok()) {
    t->sinkError = st.error();
    // Returning fewer bytes than given makes libcurl abort; fetch() then reports sinkError.
    return 0;
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK, which means a cancel only when the
  // stop was requested.
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

bool hasScheme(std::string_view url, std::string_view scheme) {
  return toLower(url.substr(0, scheme.size())) == scheme;
}

// The port's code with libcurl's own detail in brackets, when it has one.
Error coded(const ErrorCode& code, const char* detail) {
  if (detail == nullptr || *detail == '\0') return Error(code);
  return Error::wrapAs(std::string(code.text) + " (" + std::string(trimSpace(detail)) + ")", Error(code));
}

}  // namespace

CurlDownloader::CurlDownloader() {
  static std::once_flag once;
  // The static flag runs the global init once for every instance.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status CurlDownloader::fetch(const DownloadRequest& request, DownloadSink& sink, std::stop_token callerStop) {
  // Either the caller's stop or the quit ends the fetch.
  std::stop_source either;
  const auto relay = [&either] { either.request_stop(); };
  // A token that is already stopped runs its callback at once, so the check below sees it.
  std::stop_callback fromCaller(callerStop, relay);
  std::stop_callback fromQuit(closing_.get_token(), relay);
  const std::stop_token stop = either.get_token();
  const std::string where = "GET " + request.url;
  const bool https = hasScheme(request.url, "https://");
  if (!https && !hasScheme(request.url, "http://")) return Error::wrap(where, Error(kHttpUnsupportedURL));
  if (stop.stop_requested()) return Error::wrap(where, Error(kCanceled));

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error(where + ": cannot create transfer");
  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  t.stop = stop;
  // A maxRedirects of 0 or less turns following off, so a 3xx is delivered as the final response.
  t.follow = request.maxRedirects > 0;
  char detail[CURL_ERROR_SIZE] = {};
  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    std::string line = k;
    line += ": ";
    line += v;
    headers = curl_slist_append(headers, line.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https download never continues over plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(std::max(request.maxRedirects, 0)));
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "HushBeacon");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // No byte for the stall time (whole seconds, at least one) ends the transfer.
  const auto stall = std::chrono::duration_cast<std::chrono::seconds>(request.stallTimeout).count();
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // A stallTimeout of 1500 ms truncates to 1 s; 300 ms truncates to 0 and is raised to 1.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(stall, 1)));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Without this, libcurl never calls onProgress and a stop would go unnoticed.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  // A sink failure surfaces from libcurl as an abort or write error, so the sink's own error is
  // returned first.
  if (t.sinkError) return *t.sinkError;
  switch (rc) {
    case CURLE_OK:
      if (!t.delivered) return Error(where + ": no response");
      return Ok();
    case CURLE_ABORTED_BY_CALLBACK:
      // An abort with no stop requested falls through to the message below.
      if (stop.stop_requested()) return Error::wrap(where, Error(kCanceled));
      break;
    case CURLE_OPERATION_TIMEDOUT: return Error::wrap(where, coded(kHttpTimedOut, detail));
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return Error::wrap(where, coded(kHttpCannotConnect, detail));
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return Error::wrap(where, coded(kDownloadConnectionLost, detail));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return Error::wrap(where, coded(kHttpUnsupportedURL, detail));
    default: break;
  }
  return Error::wrap(where, Error(*detail != '\0' ? std::string(trimSpace(detail)) : curl_easy_strerror(rc)));
}

}  // namespace hb::app
