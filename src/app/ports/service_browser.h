// ServiceBrowser: DNS-SD browsing and resolving of one service type.
//
// start() begins a fresh search for a service type in a domain; the browser
// then reports instances as they appear (serviceFound) and leave
// (serviceRemoved). resolve() asks for an instance's host, port and TXT data;
// the answer is serviceResolved, again whenever that data changes until the
// instance leaves, or resolutionFailed once the time-out passes without one.
// Instances are named by their first label ("Studio"); a platform that hands
// out service objects maps them to those names.
//
// A search that cannot start returns its error from start(); nothing is
// reported through the events then.
//
// Threading: main loop only. Implementations that receive on a thread of
// their own post every event to the main loop and deliver it there. After
// stop() (or a new start()) returns, no event of the earlier search is
// delivered, even one that was already posted.
// Ownership: owned by the application's wiring; `events` must stay alive until
// stop() returned or the browser is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hb::app {

// One resolved instance, as the network described it.
struct BrowsedService {
  std::string instance;           // "Studio"
  std::string host;               // SRV target as received, "studio.local."; empty when unknown
  std::int64_t port = 0;          // as received; 0 when unknown
  std::vector<std::uint8_t> txt;  // the TXT record's raw data; empty when there is none
  bool operator==(const BrowsedService&) const = default;
};

class ServiceBrowserEvents {
 public:
  virtual ~ServiceBrowserEvents() = default;
  virtual void serviceFound(const std::string& instance) = 0;
  virtual void serviceRemoved(const std::string& instance) = 0;
  virtual void serviceResolved(const BrowsedService& service) = 0;
  virtual void resolutionFailed(const std::string& instance) = 0;
};

class ServiceBrowser {
 public:
  virtual ~ServiceBrowser() = default;
  // Starts a fresh search for `type` ("_whisper._tcp.") in `domain` ("local."),
  // stopping a running one first; events go to `events`.
  virtual Status start(std::string_view type, std::string_view domain, ServiceBrowserEvents& events) = 0;
  // Ends the search and every resolution in progress.
  virtual void stop() = 0;
  // Resolves an instance of the running search within `timeout`.
  virtual void resolve(const std::string& instance, std::chrono::milliseconds timeout) = 0;
};

}  // namespace hb::app
