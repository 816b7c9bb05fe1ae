// Browsing and resolving DNS-SD services on multicast DNS, in-process.
//
// MdnsBrowser owns a transport (by default sockets shared with other mDNS
// software on port 5353) and one thread that runs an MdnsQuerierEngine and
// rescans the interfaces every 10 s. It reports through
// MdnsBrowserListener:
//   serviceFound(instance)       a PTR record for the type appeared
//   serviceRemoved(instance)     it left (goodbye plus one second, or expiry)
//   serviceResolved(service)     SRV, TXT and addresses are known; again on
//                                every later change of them, until removal
//   resolutionFailed(instance)   resolve() found nothing within its time-out
//
// Threading: every listener call is made on the browser's own thread, never
// while the browser holds its lock, so a listener may call resolve(). A
// listener that must touch state of another thread hops there itself (the
// client posts to its main loop). start(), stop() and resolve() may be called
// from any thread except that stop() must not be called from a listener
// call. After stop() returns no listener call is in progress or will follow.
// The listener must outlive the browser or its last stop().
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "net/mdns_querier_engine.h"
#include "net/mdns_transport.h"

namespace hb::net {

class MdnsBrowserListener {
 public:
  virtual ~MdnsBrowserListener() = default;
  virtual void serviceFound(const std::string& instance) = 0;
  virtual void serviceRemoved(const std::string& instance) = 0;
  virtual void serviceResolved(const MdnsResolvedService& service) = 0;
  virtual void resolutionFailed(const std::string& instance) = 0;
};

// Hands every queued engine event to the listener, in order.
void deliverMdnsEvents(const std::vector<MdnsBrowseEvent>& events, MdnsBrowserListener& listener);

class MdnsBrowser {
 public:
  // `interfaces`: names to use; empty means every up, multicast-capable one.
  // `transports` defaults to the Linux sockets (MdnsSocket).
  MdnsBrowser(Logger& log, MdnsBrowserListener& listener, Clock* clock = nullptr,
              std::vector<std::string> interfaces = {}, MdnsTransportFactory transports = {});
  ~MdnsBrowser();
  MdnsBrowser(const MdnsBrowser&) = delete;
  MdnsBrowser& operator=(const MdnsBrowser&) = delete;

  // Starts a fresh search for `serviceType` ("_whisper._tcp") in `domain`;
  // a running search is stopped first. Fails when no multicast group could be joined.
  Status start(std::string_view serviceType = "_whisper._tcp", std::string_view domain = "local.");
  void stop();
  // Resolves an instance found earlier; the answer comes as serviceResolved
  // or, after `timeout`, resolutionFailed.
  void resolve(const std::string& instance, Duration timeout);

 private:
  void run(std::stop_token st);

  Logger& log_;
  MdnsBrowserListener& listener_;
  Clock& clock_;
  std::vector<std::string> interfaces_;
  MdnsTransportFactory transports_;
  std::mutex mu_;  // guards engine_ and transport_
  std::unique_ptr<MdnsTransport> transport_;
  std::unique_ptr<MdnsQuerierEngine> engine_;
  std::jthread thread_;
};

}  // namespace hb::net
