/*
 * Runs one protocol engine per registration behind a handle. The constructor starts the engine and
 * sends what is due before any thread exists. After that, a single thread alternates between timed
 * work under mu_ (rescans, runDue) and waiting in the transport's poll, where it feeds each
 * datagram to the engine under the same lock. setText and shutdown reach the engine through mu_
 * and wake the poll so the thread recomputes its wait.
 */
#include "net/mdns_responder.h"

#include <mutex>
#include <thread>

#include "net/mdns_responder_engine.h"
#include "net/mdns_socket.h"

namespace hb::net {
namespace {

SystemClock& systemClock() {
  static SystemClock clock;
  return clock;
}

class ResponderHandle final : public MdnsHandle {
 public:
  // engine_ is built from transport_->links(), so transport_ must stay declared before engine_.
  ResponderHandle(std::unique_ptr<MdnsTransport> transport, MdnsService service, Clock& clock, std::uint32_t seed)
      : transport_(std::move(transport)),
        clock_(clock),
        engine_(std::move(service), transport_->links(), *transport_, seed) {
    {
      std::lock_guard lock(mu_);
      const SteadyTime now = clock_.now();
      engine_.start(now);
      engine_.runDue(now);
      nextRescan_ = now + kMdnsRescanInterval;
    }
    // Started last, so run never sees an unstarted engine.
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  ~ResponderHandle() override { shutdown(); }

  void setText(std::vector<std::string> txt) override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    const SteadyTime now = clock_.now();
    engine_.setText(std::move(txt), now);
    engine_.runDue(now);
    transport_->wake();
  }

  // shutdownMu_ is held throughout, so a concurrent second caller waits until the goodbyes are out
  // and then returns on stopped_. mu_ is released before the join because run needs it to finish
  // its iteration.
  void shutdown() override {
    std::lock_guard once(shutdownMu_);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    thread_.request_stop();
    transport_->wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    engine_.sendGoodbyes();
  }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      Duration wait = kMdnsRescanInterval;
      {
        std::lock_guard lock(mu_);
        const SteadyTime now = clock_.now();
        if (now >= nextRescan_) {
          nextRescan_ = now + kMdnsRescanInterval;
          if (transport_->rescan()) engine_.setLinks(transport_->links(), now);
        }
        engine_.runDue(now);
        wait = nextRescan_ - now;
        if (auto next = engine_.nextDeadline()) wait = std::min(wait, *next - now);
      }
      // Polls outside mu_, so setText and shutdown are not blocked for the length of the wait.
      transport_->poll(wait, [&](const MdnsDatagram& d) {
        std::lock_guard lock(mu_);
        engine_.handlePacket(d, clock_.now());
      });
    }
  }

  std::unique_ptr<MdnsTransport> transport_;
  Clock& clock_;
  std::mutex mu_;  // guards engine_, stopped_ and nextRescan_
  MdnsResponderEngine engine_;
  bool stopped_ = false;
  SteadyTime nextRescan_{};
  std::mutex shutdownMu_;
  std::jthread thread_;
};

}  // namespace

MdnsResponder::MdnsResponder(Logger& log, Clock* clock, MdnsTransportFactory transports)
    : log_(log),
      clock_(clock ? *clock : systemClock()),
      transports_(transports ? std::move(transports) : MdnsSocket::factory(log)) {}

Result<std::unique_ptr<MdnsHandle>> MdnsResponder::registerService(const ServiceRegistration& reg) {
  auto service = MdnsService::fromRegistration(reg);
  // Validation comes before the transport, so a refused registration opens no sockets.
  if (!service.ok()) return service.error();
  auto transport = transports_(reg.interfaces);
  if (!transport.ok()) return transport.error();
  // Clock ticks truncated to 32 bits seed the engine's jitter.
  const auto seed = static_cast<std::uint32_t>(clock_.now().time_since_epoch().count());
  return std::unique_ptr<MdnsHandle>(
      new ResponderHandle(std::move(transport.value()), std::move(service.value()), clock_, seed));
}

}  // namespace hb::net
