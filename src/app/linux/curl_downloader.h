// The Downloader port over libcurl: one easy handle per fetch, redirects
// followed by libcurl (which sends the request's header fields again to each
// new address and resolves a relative Location against the one that sent
// it), the body handed to the sink straight from libcurl's receive buffer.
// Thread-safe: fetches share nothing.
#pragma once

#include <stop_token>

#include "app/ports/downloader.h"

namespace hb::app {

class CurlDownloader final : public Downloader {
 public:
  CurlDownloader();
  Status fetch(const DownloadRequest& request, DownloadSink& sink, std::stop_token stop) override;
  // The program is quitting: aborts every fetch under way and fails every
  // later one at once, both with kCanceled, as a stop request would.
  // Thread-safe; cannot be undone.
  void cancelAll() { closing_.request_stop(); }

 private:
  std::stop_source closing_;
};

}  // namespace hb::app
