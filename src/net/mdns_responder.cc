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
  ResponderHandle(std::unique_ptr<MdnsSocket> socket, MdnsService service, Clock& clock, std::uint32_t seed)
      : socket_(std::move(socket)), clock_(clock), engine_(std::move(service), socket_->links(), *socket_, seed) {
    {
      std::lock_guard lock(mu_);
      engine_.start(clock_.now());
      engine_.runDue(clock_.now());
    }
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  ~ResponderHandle() override { shutdown(); }

  void setText(std::vector<std::string> txt) override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      engine_.setText(std::move(txt), clock_.now());
      engine_.runDue(clock_.now());
    }
    socket_->wake();
  }

  void shutdown() override {
    std::lock_guard once(shutdownMu_);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    thread_.request_stop();
    socket_->wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    engine_.sendGoodbyes();
  }

 private:
  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      Duration wait = std::chrono::seconds(1);
      {
        std::lock_guard lock(mu_);
        const SteadyTime now = clock_.now();
        engine_.runDue(now);
        if (auto next = engine_.nextDeadline()) wait = std::min(wait, *next - now);
      }
      socket_->poll(wait, [&](const MdnsDatagram& d) {
        std::lock_guard lock(mu_);
        engine_.handlePacket(d, clock_.now());
      });
    }
  }

  std::unique_ptr<MdnsSocket> socket_;
  Clock& clock_;
  std::mutex mu_;  // guards engine_ and stopped_
  MdnsResponderEngine engine_;
  bool stopped_ = false;
  std::mutex shutdownMu_;
  std::jthread thread_;
};

}  // namespace

MdnsResponder::MdnsResponder(Logger& log, Clock* clock) : log_(log), clock_(clock ? *clock : systemClock()) {}

Result<std::unique_ptr<MdnsHandle>> MdnsResponder::registerService(const ServiceRegistration& reg) {
  auto service = MdnsService::fromRegistration(reg);
  if (!service.ok()) return service.error();
  auto socket = MdnsSocket::open(reg.interfaces, log_);
  if (!socket.ok()) return socket.error();
  const auto seed = static_cast<std::uint32_t>(clock_.now().time_since_epoch().count());
  return std::unique_ptr<MdnsHandle>(
      new ResponderHandle(std::move(socket.value()), std::move(service.value()), clock_, seed));
}

}  // namespace hb::net
