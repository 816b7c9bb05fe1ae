// The ServiceBrowser port over our own multicast DNS querier (net's
// MdnsBrowser), which receives and resolves on a thread of its own: every
// event is posted to the main loop and delivered there, and only while the
// search it belongs to is still the current one.
//
// Sends multicast queries on every up, multicast-capable interface (or the
// named ones).
// Threading: main loop only (start, stop, resolve, destruction).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/ports/service_browser.h"
#include "base/log.h"
#include "base/main_loop.h"
#include "net/mdns_browser.h"

namespace hb::app {

class MdnsServiceBrowser final : public ServiceBrowser {
 public:
  // `interfaces`: names to use, empty for all; `transports` defaults to the
  // sockets on port 5353 (tests hand in a fake).
  MdnsServiceBrowser(MainLoop& loop, Logger& log, std::vector<std::string> interfaces = {},
                     net::MdnsTransportFactory transports = {});
  ~MdnsServiceBrowser() override;

  Status start(std::string_view type, std::string_view domain, ServiceBrowserEvents& events) override;
  void stop() override;
  void resolve(const std::string& instance, std::chrono::milliseconds timeout) override;

 private:
  // What the posted events look up on the main loop.
  struct Target {
    ServiceBrowserEvents* events = nullptr;
    std::uint64_t search = 0;
  };
  class Relay;

  MainLoop& loop_;
  std::shared_ptr<Target> target_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<net::MdnsBrowser> browser_;
};

}  // namespace hb::app
