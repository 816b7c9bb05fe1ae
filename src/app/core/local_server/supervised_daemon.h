// SupervisedDaemon: the local server as a child process of the client, for
// sessions without a service manager (containers, CI, minimal sessions).
//
// Registered means "supervision on": the flag is kept in the state file, so a
// later client start resumes it (resume()). While registered, the child runs
// `argv` and is started again whenever it ends, after a delay that starts at
// kFirstDelay, doubles after each restart up to kMaxDelay, and falls back to
// kFirstDelay once a child has stayed up for kStableUptime. Unregistering
// asks the child to end (SIGTERM) and kills it after `stopGrace`; shutdown()
// (client exit) does the same but waits for it, and keeps the registration.
//
// Statuses: enabled while registered; notFound when the server program is
// missing; notRegistered otherwise. requiresApproval never arises.
//
// Threading: main loop only. Ownership: create() hands out the one owner;
// the ports must outlive it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/settings/state_store.h"
#include "app/ports/daemon_service.h"
#include "app/ports/processes.h"
#include "app/ports/system_log.h"
#include "base/main_loop.h"

namespace hb::app {

class SupervisedDaemon final : public DaemonService, public std::enable_shared_from_this<SupervisedDaemon> {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};
  static constexpr std::chrono::milliseconds kStableUptime{60000};

  struct Env {
    MainLoop& loop;
    ProcessLauncher& launcher;
    StateStore& state;
    SystemLog& log;
    std::vector<std::string> argv;  // argv[0]: the server program's absolute path
    std::chrono::milliseconds stopGrace{5000};
  };

  static std::shared_ptr<SupervisedDaemon> create(Env env);
  ~SupervisedDaemon() override;
  SupervisedDaemon(const SupervisedDaemon&) = delete;
  SupervisedDaemon& operator=(const SupervisedDaemon&) = delete;

  ServiceStatus status() override;
  Status registerService() override;
  Status unregisterService() override;

  // Starts supervising when the state file says so (at client start).
  void resume();
  // Stops the child and waits for it (bounded by stopGrace, then SIGKILL);
  // the registration stays for the next client start.
  void shutdown();

  bool childRunning() const { return child_ != nullptr; }
  std::optional<int> childPid() const;
  // The delay before the next restart.
  std::chrono::milliseconds nextDelay() const { return delay_; }

 private:
  explicit SupervisedDaemon(Env env) : env_(std::move(env)) {}
  bool registered() const { return env_.state.flag(StateStore::kSupervisedKey); }
  void startChild();
  void onChildExit(std::uint64_t generation, const std::string& how);
  void cancelTimer(std::optional<TimerId>& timer);

  Env env_;
  std::unique_ptr<ChildProcess> child_;
  std::uint64_t generation_ = 0;  // of child_; exits of older children are stale
  bool stopping_ = false;         // child_ was asked to end
  std::chrono::steady_clock::time_point startedAt_;
  std::chrono::milliseconds delay_ = kFirstDelay;
  std::optional<TimerId> restartTimer_;
  std::optional<TimerId> killTimer_;
};

}  // namespace hb::app
