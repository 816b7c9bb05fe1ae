// A ServiceBrowser and HostFacts for tests: they record what they were asked,
// and the test plays the network's events through the listener of the
// running search, as the platform would deliver them on the main loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ports/host_facts.h"
#include "app/ports/service_browser.h"

namespace hb::app::testing {

class FakeServiceBrowser final : public ServiceBrowser {
 public:
  struct Resolve {
    std::string instance;
    std::chrono::milliseconds timeout;
    bool operator==(const Resolve&) const = default;
  };

  Status start(std::string_view type, std::string_view domain, ServiceBrowserEvents& events) override {
    starts.emplace_back(std::string(type), std::string(domain));
    if (refuse) return Error(*refuse);
    events_ = &events;
    return Ok();
  }
  void stop() override {
    ++stops;
    events_ = nullptr;
  }
  void resolve(const std::string& instance, std::chrono::milliseconds timeout) override {
    resolves.push_back({instance, timeout});
  }

  bool searching() const { return events_ != nullptr; }
  // The network's side; ignored while no search runs, as a stopped platform
  // browser delivers nothing.
  void found(const std::string& instance) {
    if (events_) events_->serviceFound(instance);
  }
  void removed(const std::string& instance) {
    if (events_) events_->serviceRemoved(instance);
  }
  void resolved(const BrowsedService& s) {
    if (events_) events_->serviceResolved(s);
  }
  void failed(const std::string& instance) {
    if (events_) events_->resolutionFailed(instance);
  }

  std::vector<std::pair<std::string, std::string>> starts;  // (type, domain)
  int stops = 0;
  std::vector<Resolve> resolves;
  std::optional<std::string> refuse;  // start() fails with this message

 private:
  ServiceBrowserEvents* events_ = nullptr;
};

class FakeHostFacts final : public HostFacts {
 public:
  std::optional<std::string> localHostName() override {
    ++hostNameReads;
    return hostName;
  }
  std::string cpuBrandString() override {
    ++brandReads;
    return brand;
  }
  std::optional<std::string> hostName;
  std::string brand;
  int hostNameReads = 0;
  int brandReads = 0;
};

// TXT record data from key=value strings.
inline std::vector<std::uint8_t> txtRecord(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

}  // namespace hb::app::testing
