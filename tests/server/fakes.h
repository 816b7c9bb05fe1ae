// Recording doubles for the serve run's collaborators. Thread-safe: the run
// calls them from its own threads while the test waits on what they saw.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/http_client.h"
#include "net/mdns_registrar.h"
#include "service/ports.h"
#include "testing/fake_clock.h"

namespace hb::testing {

// Something that changes under a lock and can be waited for.
class Watched {
 public:
  // Waits (real time, bounded) until `pred` holds; `pred` may call the
  // double's accessors. True when it held.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(watchMu_);
    for (;;) {
      std::uint64_t seen = version_;
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (!watchCv_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
        lock.unlock();
        return pred();
      }
    }
  }

 protected:
  // Runs `f` under the data lock, then wakes the waiters.
  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    {
      std::lock_guard lock(watchMu_);
      ++version_;
    }
    watchCv_.notify_all();
  }
  std::mutex mu_;  // guards the double's data

 private:
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  std::uint64_t version_ = 0;
};

// Spins (yielding, never sleeping) until `pred` holds or `limit` passed; for
// effects that no double observes, such as a file rewrite.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A logger whose lines can be waited for.
class WatchedLogger final : public Logger, public Watched {
 public:
  void line(std::string_view text) override {
    change([&] { lines_.emplace_back(text); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  bool waitForLine(std::string_view needle) {
    return waitFor([&] { return contains(needle); });
  }

 private:
  std::vector<std::string> lines_;
};

// Records registrations, TXT replacements and shutdowns, as one event list:
// "register", "setText", "shutdown".
class FakeMdns final : public net::MdnsRegistrar, public Watched {
 public:
  std::optional<Error> refuseWith;
  // Runs inside shutdown(), before it is recorded (e.g. to look at the disk).
  std::function<void()> onShutdown;

  Result<std::unique_ptr<net::MdnsHandle>> registerService(const net::ServiceRegistration& reg) override {
    if (refuseWith) return *refuseWith;
    change([&] {
      registrations_.push_back(reg);
      events_.push_back("register");
    });
    return std::unique_ptr<net::MdnsHandle>(new Handle(this));
  }

  std::vector<net::ServiceRegistration> registrations() {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  std::vector<std::vector<std::string>> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int shutdowns() {
    std::lock_guard lock(mu_);
    return shutdowns_;
  }

 private:
  class Handle final : public net::MdnsHandle {
   public:
    explicit Handle(FakeMdns* owner) : owner_(owner) {}
    ~Handle() override { shutdown(); }
    void setText(std::vector<std::string> txt) override {
      owner_->change([&] {
        owner_->texts_.push_back(std::move(txt));
        owner_->events_.push_back("setText");
      });
    }
    void shutdown() override {
      if (down_) return;
      down_ = true;
      if (owner_->onShutdown) owner_->onShutdown();
      owner_->change([&] {
        owner_->shutdowns_++;
        owner_->events_.push_back("shutdown");
      });
    }

   private:
    FakeMdns* owner_;
    bool down_ = false;
  };

  std::vector<net::ServiceRegistration> registrations_;
  std::vector<std::vector<std::string>> texts_;
  std::vector<std::string> events_;
  int shutdowns_ = 0;
};

class FakeHostInfo final : public service::HostInfo {
 public:
  std::string shortName = "Studio-Mac";
  std::string cpu = "Test CPU 9000";
  std::vector<std::string> ips = {"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f"};
  std::string shortHostname() override { return shortName; }
  std::string cpuLabel() override { return cpu; }
  std::vector<std::string> localIPs() override { return ips; }
};

// Answers every request with `status` after moving `clock` by `takes`.
class FakeHttpClient final : public net::HttpClient, public Watched {
 public:
  explicit FakeHttpClient(FakeClock& clock) : clock_(clock) {}
  int status = 200;
  std::optional<Error> transportError;
  Duration takes = std::chrono::milliseconds(2200);

  Result<net::HttpResponse> send(const net::HttpRequest& req, std::stop_token) override {
    change([&] { requests_.push_back(req); });
    clock_.advance(takes);
    if (transportError) return *transportError;
    net::HttpResponse resp;
    resp.status = status;
    resp.body = "{\"text\":\" hello world\\n\"}";
    return resp;
  }
  std::vector<net::HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  FakeClock& clock_;
  std::vector<net::HttpRequest> requests_;
};

// A child that runs until stopped, or ends by itself with the given result
// once `exitNow()` is called (Ok: it exited with status 0). At its start it
// writes `errorLog` to a watched standard error, in two pieces split inside
// a line, as a pipe may deliver it; the default is what a whisper-server
// built without a GPU backend says.
class FakeProcessRunner final : public service::ProcessRunner, public Watched {
 public:
  struct Call {
    std::string path;
    std::vector<std::string> args;
  };
  std::string errorLog = "whisper_init_with_params_no_state: use gpu    = 1\nwhisper_backend_init_gpu: no GPU found\n";

  Status run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop,
             const std::function<void(std::string_view)>& errors) override {
    if (errors) {
      const std::string_view log = errorLog;
      errors(log.substr(0, log.size() / 2));
      errors(log.substr(log.size() / 2));
    }
    change([&] {
      calls_.push_back({path, args});
      running_ = true;
    });
    {
      std::stop_callback wake(stop, [&] {
        std::lock_guard l(mu_);
        endCv_.notify_all();
      });
      std::unique_lock lock(mu_);
      endCv_.wait(lock, [&] { return stop.stop_requested() || exitError_.has_value(); });
    }
    bool killed = false;
    std::optional<Status> how;
    change([&] {
      running_ = false;
      killed_ = killed = !exitError_.has_value();
      how = exitError_;
    });
    if (killed) return Error::wrap("signal: killed", Error(kCanceled));
    return *how;
  }
  // Makes the child end by itself with this result.
  void exitNow(Status how) {
    change([&] { exitError_ = std::move(how); });
    endCv_.notify_all();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

 private:
  std::condition_variable endCv_;
  std::vector<Call> calls_;
  bool running_ = false;
  bool killed_ = false;
  std::optional<Status> exitError_;
};

// Records what the run asks of the front; answers with the given port (or
// `assignedPort` for port 0) and fingerprint. setHeld() plays requests
// arriving and leaving.
class FakeFront final : public service::FrontDoor, public Watched {
 public:
  struct Open {
    std::string host;
    int port = 0;
    int upstreamPort = 0;
  };
  std::optional<Error> refuseWith;
  int assignedPort = 6000;
  std::string key;  // the fingerprint; empty: plain HTTP

  Result<int> open(const std::string& host, int port, int upstreamPort) override {
    if (refuseWith) return *refuseWith;
    change([&] { opens_.push_back({host, port, upstreamPort}); });
    return port == 0 ? assignedPort : port;
  }
  std::string fingerprint() const override { return key; }
  int held() override {
    std::lock_guard lock(mu_);
    return held_;
  }
  int waitForChange(int seen, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    heldCv_.wait(lock, stop, [&] { return held_ != seen; });
    return held_;
  }
  void close() override {
    change([&] { closes_++; });
  }
  void setHeld(int n) {
    change([&] { held_ = n; });
    heldCv_.notify_all();
  }
  std::vector<Open> opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::condition_variable_any heldCv_;
  std::vector<Open> opens_;
  int held_ = 0;
  int closes_ = 0;
};

// Dials fail until `listening` is set; a failed attempt costs the full
// attempt time on the fake clock, as a real time-out would.
class FakeTcpNet final : public service::TcpNet {
 public:
  explicit FakeTcpNet(FakeClock& clock) : clock_(clock) {}
  std::optional<Error> freePortError;
  int freePort = 5123;
  std::atomic<bool> listening{true};
  // When set, a dial also asks this, which may wait (in real time, bounded)
  // for the child to start: a real child listens only after it has started
  // and written its start-up log.
  std::function<bool()> listensWhen;

  Result<int> freeLoopbackPort() override {
    if (freePortError) return *freePortError;
    return freePort;
  }
  Status dial(const std::string& address, Duration timeout) override {
    {
      std::lock_guard lock(mu_);
      dialed_.push_back(address);
    }
    if (listening && (!listensWhen || listensWhen())) return Ok();
    clock_.advance(timeout);
    return Error("dial tcp " + address + ": connection timed out");
  }
  std::vector<std::string> dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

}  // namespace hb::testing
