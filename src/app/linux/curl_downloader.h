// The Downloader port over libcurl: one easy handle per fetch, redirects
// followed by libcurl (which sends the request's header fields again to each
// new address and resolves a relative Location against the one that sent
// it), the body handed to the sink straight from libcurl's receive buffer.
// Thread-safe: fetches share nothing.
#pragma once

#include "app/ports/downloader.h"

namespace hb::app {

class CurlDownloader final : public Downloader {
 public:
  CurlDownloader();
  Status fetch(const DownloadRequest& request, DownloadSink& sink, std::stop_token stop) override;
};

}  // namespace hb::app
