// Doubles of the local server's ports: a daemon service and a login item
// whose status the test sets and whose calls are recorded, alerts that record
// what was shown and answer confirmations as told, and a process launcher
// whose children end when the test says so.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/alerts.h"
#include "app/ports/daemon_service.h"
#include "app/ports/login_item.h"
#include "app/ports/processes.h"

namespace hb::app::testing {

// Registering makes the status enabled, unregistering notRegistered, unless
// a failure is set. `calls` lists "register" and "unregister" in order.
class FakeDaemonService final : public DaemonService {
 public:
  ServiceStatus status() override {
    ++statusReads;
    return current;
  }
  Status registerService() override {
    calls.push_back("register");
    if (registerFailure) return Error(*registerFailure);
    current = ServiceStatus::enabled;
    return Ok();
  }
  Status unregisterService() override {
    calls.push_back("unregister");
    if (unregisterFailure) return Error(*unregisterFailure);
    current = ServiceStatus::notRegistered;
    return Ok();
  }

  ServiceStatus current = ServiceStatus::notRegistered;
  std::optional<std::string> registerFailure;
  std::optional<std::string> unregisterFailure;
  std::vector<std::string> calls;
  int statusReads = 0;
};

class FakeLoginItem final : public LoginItem {
 public:
  ServiceStatus status() override { return current; }
  Status registerItem() override {
    calls.push_back("register");
    if (fail) return Error("refused");
    current = ServiceStatus::enabled;
    return Ok();
  }
  Status unregisterItem() override {
    calls.push_back("unregister");
    if (fail) return Error("refused");
    current = ServiceStatus::notRegistered;
    return Ok();
  }

  ServiceStatus current = ServiceStatus::notRegistered;
  bool fail = false;
  std::vector<std::string> calls;
};

// Every alert as "kind|message|informative" (confirmations also list their
// buttons: "confirm|message|informative|destructive|cancel").
class RecordingAlerts final : public Alerts {
 public:
  void warning(const std::string& m, const std::string& i) override { shown.push_back("warning|" + m + "|" + i); }
  void information(const std::string& m, const std::string& i) override { shown.push_back("info|" + m + "|" + i); }
  bool confirm(const std::string& m, const std::string& i, const std::string& d, const std::string& c) override {
    shown.push_back("confirm|" + m + "|" + i + "|" + d + "|" + c);
    if (onConfirm) onConfirm();
    return answer;
  }
  void notify(const std::string& t, const std::string& b) override { shown.push_back("notify|" + t + "|" + b); }

  bool answer = true;
  std::function<void()> onConfirm;
  std::vector<std::string> shown;
};

// Children never run; the test ends them with exit(). Each started child is
// recorded with its argv; signals sent to it are recorded too.
class FakeProcessLauncher final : public ProcessLauncher {
 public:
  struct Record {
    std::vector<std::string> argv;
    std::function<void(const std::string&)> onExit;
    std::vector<std::string> signals;  // "term", "kill"
    bool alive = true;
  };

  class Child final : public ChildProcess {
   public:
    Child(std::shared_ptr<Record> r, int pid) : r_(std::move(r)), pid_(pid) {}
    ~Child() override {
      if (r_->alive) r_->signals.push_back("kill-on-release");
    }
    int pid() const override { return pid_; }
    void terminate() override { r_->signals.push_back("term"); }
    void kill() override { r_->signals.push_back("kill"); }
    bool waitFor(std::chrono::milliseconds) override { return !r_->alive; }

   private:
    std::shared_ptr<Record> r_;
    int pid_;
  };

  Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv,
                                              std::function<void(const std::string&)> onExit) override {
    if (failStart) return Error("cannot start");
    auto r = std::make_shared<Record>(Record{argv, std::move(onExit), {}, true});
    children.push_back(r);
    return std::unique_ptr<ChildProcess>(new Child(r, 1000 + static_cast<int>(children.size())));
  }

  // Ends child `i` (as if the process exited) and tells its owner, as the
  // real launcher does through the main loop.
  void exit(std::size_t i, const std::string& how = "exit status 1") {
    children.at(i)->alive = false;
    children.at(i)->onExit(how);
  }
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& c : children) n += c->alive ? 1 : 0;
    return n;
  }

  bool failStart = false;
  std::vector<std::shared_ptr<Record>> children;
};

}  // namespace hb::app::testing
