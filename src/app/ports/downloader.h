// Downloader: one streaming HTTP GET of a large file.
//
// fetch() sends a GET for `url` with the request's header fields, follows
// redirects (at most `maxRedirects`; only to http and https, and never from
// https down to http) sending the same header fields to every address on the
// way, and hands the final response to the sink: its head first (status and
// header fields, before any body byte), then its body piece by piece as it
// arrives, without decoding or buffering it whole. The heads of redirect
// responses are not handed on. Content codings are not asked for.
//
// A transfer ends with an error when the connection cannot be made within
// `connectTimeout`, when no byte arrives for `stallTimeout`, when the whole
// exchange exceeds `timeout`, when the connection ends before the body the
// server announced is complete (kDownloadConnectionLost), when a stop is
// requested (kCanceled), or when the sink refuses a head or a piece: fetch()
// then returns the sink's own error unchanged. Any HTTP status is a response.
//
// Threading: fetch() blocks the calling thread, which must not be the main
// loop; the sink is called on that same thread. Several fetches may run at
// once on different threads. Ownership: whoever wires the program owns the
// downloader; users hold a reference that must not outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>

#include "app/ports/http_client.h"
#include "base/error.h"

namespace hb::app {

struct DownloadRequest {
  std::string url;
  HttpHeaderList headers;  // e.g. Range and If-Range; repeated after every redirect
  std::chrono::milliseconds connectTimeout{60000};
  std::chrono::milliseconds stallTimeout{60000};
  std::chrono::milliseconds timeout{std::chrono::hours(2)};
  int maxRedirects = 10;
};

// The head of the final response.
struct DownloadResponse {
  int status = 0;
  std::string url;         // the address that answered, after redirects
  HttpHeaderList headers;  // names in lower case, values trimmed, in order of arrival
  // The value of the first field named `name` (lower case), or nullptr.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  // The final response's head. An error ends the transfer with that error.
  virtual Status onResponse(const DownloadResponse& head) = 0;
  // The next piece of the body. An error ends the transfer with that error.
  virtual Status onBody(std::span<const std::uint8_t> bytes) = 0;
};

// The connection ended before the announced body was complete.
inline constexpr ErrorCode kDownloadConnectionLost{"the network connection was lost"};

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Transport failures carry kHttpUnsupportedURL, kHttpCannotConnect,
  // kHttpTimedOut, kDownloadConnectionLost or kCanceled innermost, or no code.
  virtual Status fetch(const DownloadRequest& request, DownloadSink& sink, std::stop_token stop) = 0;
};

}  // namespace hb::app
