// A Downloader for tests: records every request and answers it through a
// handler, by default like a small file server (FakeDownloader::File) that
// honours Range with If-Range, or ignores it, and can cut the body short.
// Thread-safe as far as the recording goes; the handler runs on the fetching thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/downloader.h"

namespace hb::app::testing {

class FakeDownloader final : public Downloader {
 public:
  using Handler = std::function<Status(const DownloadRequest&, DownloadSink&, std::stop_token)>;

  // What the fake server holds at its one address, and how it behaves.
  struct File {
    std::string content;
    std::string etag = "\"v1\"";  // empty: none sent
    std::string lastModified;     // empty: none sent
    bool honoursRange = true;
    bool checksIfRange = true;            // false: sends the range even for another validator
    bool announceLength = true;           // Content-Length / complete length of Content-Range
    int status = 200;                     // anything but 200: that status, a small body, nothing else
    std::size_t chunk = 16;               // body piece size
    std::optional<std::size_t> cutAfter;  // body bytes sent before the connection is lost
    HttpHeaderList extraHeaders;
    // Called between body pieces with the bytes sent so far (a test can
    // pause, interrupt or look at the figures there).
    std::function<void(std::size_t sent)> betweenPieces;
  };

  void setHandler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // Every later fetch is answered from `file` (a copy taken now).
  void serve(File file) {
    setHandler([file = std::move(file)](const DownloadRequest& r, DownloadSink& sink, std::stop_token stop) {
      return answer(file, r, sink, stop);
    });
  }
  std::vector<DownloadRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  Status fetch(const DownloadRequest& request, DownloadSink& sink, std::stop_token stop) override {
    Handler h;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      h = handler_;
    }
    if (!h) return Error::wrap("GET " + request.url, Error(kHttpCannotConnect));
    return h(request, sink, stop);
  }

  // The value of `name` among the request's header fields, or "".
  static std::string header(const DownloadRequest& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "";
  }

  // One exchange with a server holding `f`, as HTTP would go.
  static Status answer(const File& f, const DownloadRequest& r, DownloadSink& sink, std::stop_token stop) {
    DownloadResponse head;
    head.url = r.url;
    head.headers = f.extraHeaders;
    if (f.status != 200) {
      head.status = f.status;
      head.headers.emplace_back("content-length", "9");
      if (Status s = sink.onResponse(head); !s.ok()) return s;
      return sink.onBody(bytes("not found"));
    }
    const auto size = static_cast<std::int64_t>(f.content.size());
    std::int64_t from = 0;
    const std::string range = header(r, "Range"), ifRange = header(r, "If-Range");
    const bool validatorMatches = !f.checksIfRange || ifRange.empty() || ifRange == f.etag || ifRange == f.lastModified;
    if (f.honoursRange && range.rfind("bytes=", 0) == 0 && validatorMatches) {
      from = std::stoll(range.substr(6));
      if (from >= size) {
        head.status = 416;
        head.headers.emplace_back("content-range", "bytes */" + std::to_string(size));
        return sink.onResponse(head);
      }
      head.status = 206;
      head.headers.emplace_back("content-range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) +
                                                     "/" + (f.announceLength ? std::to_string(size) : "*"));
    } else {
      head.status = 200;
    }
    if (f.announceLength) head.headers.emplace_back("content-length", std::to_string(size - from));
    if (!f.etag.empty()) head.headers.emplace_back("etag", f.etag);
    if (!f.lastModified.empty()) head.headers.emplace_back("last-modified", f.lastModified);
    if (Status s = sink.onResponse(head); !s.ok()) return s;
    std::size_t sent = 0;
    for (auto at = static_cast<std::size_t>(from); at < f.content.size();) {
      if (f.betweenPieces) f.betweenPieces(sent);
      if (stop.stop_requested()) return Error::wrap("GET " + r.url, Error(kCanceled));
      std::size_t n = std::min(f.chunk, f.content.size() - at);
      if (f.cutAfter) {
        if (sent >= *f.cutAfter) return Error::wrap("GET " + r.url, Error(kDownloadConnectionLost));
        n = std::min(n, *f.cutAfter - sent);
      }
      if (Status s = sink.onBody(bytes(std::string_view(f.content).substr(at, n))); !s.ok()) return s;
      at += n;
      sent += n;
    }
    return Ok();
  }

  static std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<DownloadRequest> requests_;
};

}  // namespace hb::app::testing
