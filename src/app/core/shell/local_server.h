// LocalServer: the client's decisions about the local transcription server,
// on behalf of the application delegate.
//
// - registerDaemon(): registers the server; on failure a warning "Couldn't
//   start the server" with the error's text, and nothing is stored; on
//   success the executable fingerprint is stored and, 0.3 s later, a status
//   refresh (then the server pane, if the registration awaits approval).
// - refreshIfBundleChanged(): when the client's executable changed since the
//   last registration (another fingerprint, or none stored), unregisters the
//   server and registers it again 1.0 s later, storing the new fingerprint,
//   so the service runs the new build's server program.
// - handleServerModeChange(): entering `local` runs the launch actions;
//   leaving it unregisters the server (0.3 s later a status refresh).
// - performLaunchActions(): by the server mode (see the .cc file).
// - managePollTimer(): a status refresh every 1.0 s while the server starts
//   or awaits approval; the timer stops itself on the first tick at which
//   neither holds.
// - The three conditions, all false unless the mode is `local` and the model
//   file exists: starting (registered, no usable endpoint file yet), needs
//   approval (after onboarding), stopped (not registered or not found).
// - onModelReady(): in `local` mode, registers a server that is not
//   registered; restarts a registered one whose endpoint file names another
//   model than the one just installed (the user switched models: it still
//   runs the old one), unregistering it and registering it again 1.0 s
//   later; otherwise refreshes the status.
//
// The executable fingerprint is the executable's modification time as
// seconds since 1970, in the shortest decimal text that reads back as the
// same number.
//
// Threading: main loop only. Ownership: create() hands out the one owner
// (the delegate); every handler it schedules holds it weakly. AppState, the
// loop, the alerts and the state store must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/settings/state_store.h"
#include "app/core/shell/app_state.h"
#include "app/ports/alerts.h"
#include "base/main_loop.h"

namespace hb::app {

class LocalServer : public std::enable_shared_from_this<LocalServer> {
 public:
  struct Env {
    AppState& appState;
    MainLoop& loop;
    Alerts& alerts;
    StateStore& state;
    std::string executablePath;
    // The status refresh: redraws the menu and icon, then manages the timers
    // (which ends in managePollTimer()).
    std::function<void()> statusRefresh;
    // Shows the server's settings to the user (absent: nothing to show).
    std::function<void()> openServerPane;
  };

  static constexpr std::chrono::milliseconds kRefreshDelay{300};
  static constexpr std::chrono::milliseconds kReregisterDelay{1000};
  static constexpr std::chrono::milliseconds kPollPeriod{1000};

  static std::shared_ptr<LocalServer> create(Env env);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void registerDaemon();
  std::optional<std::string> currentExecutableFingerprint() const;
  void refreshIfBundleChanged();
  void handleServerModeChange(const Config& next);
  void performLaunchActions();
  // The three conditions from one reading of the registration's status.
  struct Conditions {
    ServiceStatus status = ServiceStatus::notRegistered;
    bool starting = false;
    bool needsApproval = false;
    bool stopped = false;
  };
  Conditions conditions() const;
  // Polls while `now` says the server starts or awaits approval.
  void managePollTimer(const Conditions& now);
  void onModelReady();
  // True when the endpoint file names a model and the installed model's name
  // record another one.
  bool servesAnotherModel() const;
  // Stops the poll timer (uninstall).
  void stopPolling();

  bool serverIsStarting() const;
  bool serverNeedsApproval() const;
  bool serverIsStopped() const;

  void setLastServerMode(ServerMode mode) { lastServerMode_ = std::move(mode); }
  bool polling() const { return pollTimer_.has_value(); }
  bool modelExists() const;

 private:
  explicit LocalServer(Env env) : env_(std::move(env)) {}
  bool localWithModel() const;
  DaemonController& daemon() const { return env_.appState.daemon(); }
  // A status refresh scheduled on the daemon controller, holding this weakly.
  void refreshLater(std::chrono::milliseconds delay);
  // Unregisters the server and registers it again kReregisterDelay later.
  void reregister();

  Env env_;
  std::optional<TimerId> pollTimer_;
  ServerMode lastServerMode_;
};

// The modification time of the file at `path` as seconds since 1970, as the
// shortest decimal text that reads back as the same number; absent when the
// file's attributes cannot be read.
std::optional<std::string> fileFingerprint(const std::string& path);

}  // namespace hb::app
