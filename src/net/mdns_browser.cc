/*
 * Runs an MdnsQuerierEngine on its own thread. start() builds the transport and engine under the
 * mutex and launches run(). run() repeatedly lets the engine do due work, collects its events,
 * delivers them with the lock released, and then waits on the transport for packets or the next
 * deadline. resolve() and stop() reach that thread by waking the transport's poll.
 */
#include "net/mdns_browser.h"

#include "net/mdns_responder.h"
#include "net/mdns_socket.h"

namespace hb::net {
namespace {

SystemClock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace

void deliverMdnsEvents(const std::vector<MdnsBrowseEvent>& events, MdnsBrowserListener& listener) {
  for (const auto& e : events) {
    switch (e.kind) {
      case MdnsBrowseEvent::Kind::found: listener.serviceFound(e.instance); break;
      case MdnsBrowseEvent::Kind::removed: listener.serviceRemoved(e.instance); break;
      case MdnsBrowseEvent::Kind::resolved: listener.serviceResolved(e.service); break;
      case MdnsBrowseEvent::Kind::resolutionFailed: listener.resolutionFailed(e.instance); break;
    }
  }
}

// A null clock falls back to one process-wide SystemClock, and an empty factory falls back to
// MdnsSocket's.
MdnsBrowser::MdnsBrowser(Logger& log, MdnsBrowserListener& listener, Clock* clock, std::vector<std::string> interfaces,
                         MdnsTransportFactory transports)
    : log_(log),
      listener_(listener),
      clock_(clock ? *clock : systemClock()),
      interfaces_(std::move(interfaces)),
      transports_(transports ? std::move(transports) : MdnsSocket::factory(log)) {}

MdnsBrowser::~MdnsBrowser() { stop(); }

Status MdnsBrowser::start(std::string_view serviceType, std::string_view domain) {
  stop();
  auto transport = transports_(interfaces_);
  if (!transport.ok()) return Error::wrap("mDNS browse", transport.error());
  {
    std::lock_guard lock(mu_);
    transport_ = std::move(transport.value());
    engine_ = std::make_unique<MdnsQuerierEngine>(serviceType, domain, transport_->links(), *transport_);
    engine_->start(clock_.now());
  }
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  return Ok();
}

void MdnsBrowser::stop() {
  if (thread_.joinable()) {
    // Requesting stop alone does not end a poll that may wait up to a rescan interval, so the
    // transport is woken too before joining.
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      transport_->wake();
    }
    thread_.join();
  }
  std::lock_guard lock(mu_);
  engine_.reset();
  transport_.reset();
}

void MdnsBrowser::resolve(const std::string& instance, Duration timeout) {
  std::lock_guard lock(mu_);
  if (!engine_) return;
  engine_->resolve(instance, timeout, clock_.now());
  // The wake makes run() leave poll and recompute its wait from the new resolution's query
  // schedule.
  transport_->wake();
}

void MdnsBrowser::run(std::stop_token st) {
  SteadyTime nextRescan = clock_.now() + kMdnsRescanInterval;
  while (!st.stop_requested()) {
    Duration wait = kMdnsRescanInterval;
    std::vector<MdnsBrowseEvent> events;
    {
      std::lock_guard lock(mu_);
      const SteadyTime now = clock_.now();
      if (now >= nextRescan) {
        nextRescan = now + kMdnsRescanInterval;
        if (transport_->rescan()) engine_->setLinks(transport_->links(), now);
      }
      engine_->runDue(now);
      // A rescan that just ran moved nextRescan forward, so the wait never exceeds one rescan
      // interval.
      wait = nextRescan - now;
      if (auto next = engine_->nextDeadline()) wait = std::min(wait, *next - now);
      events = engine_->takeEvents();
    }
    deliverMdnsEvents(events, listener_);
    if (!events.empty()) continue;  // the listener may have asked for more work
    // Packets reach the engine as they arrive, each under the lock, and the events they cause are
    // delivered on the next loop turn.
    transport_->poll(wait, [&](const MdnsDatagram& d) {
      std::lock_guard lock(mu_);
      engine_->handlePacket(d, clock_.now());
    });
  }
}

}  // namespace hb::net
