/*
 * Decides when the local transcription server is registered, unregistered or re-registered with
 * the daemon controller, reading the server mode and model path from AppState and the status from
 * the controller. Delayed follow-ups (status refreshes, the second half of a re-registration,
 * opening the server pane) are scheduled on the controller or the loop and hold the object only
 * weakly, so they do nothing once it is gone. The executable's fingerprint, stored after a
 * successful registration, lets a later launch tell whether the client changed since. conditions()
 * folds one status reading into the flags that the menu and managePollTimer() use.
 */
#include "app/core/shell/local_server.h"

#include <array>
#include <charconv>
#include <filesystem>

#include "app/core/servers/endpoint_file.h"
#include "base/files.h"

namespace hb::app {

namespace {
bool isLocal(const ServerMode& mode) { return mode.as<ServerMode::Local>() != nullptr; }
// Both statuses mean no registration is in effect; callers register in either case.
bool stoppedStatus(ServiceStatus s) { return s == ServiceStatus::notRegistered || s == ServiceStatus::notFound; }
}  // namespace

std::optional<std::string> fileFingerprint(const std::string& path) {
  std::error_code ec;
  // A missing or unreadable file yields no fingerprint, and refreshIfBundleChanged() then compares
  // nothing.
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // Whole seconds and the fraction apart: a double cannot hold the
  // nanosecond count exactly, and rounding it would change the text.
  const auto since1970 = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since1970);
  // Example: for a time 1700000000.25 s after 1970, whole is 1700000000 and the fraction 0.25, and
  // their sum is 1700000000.25.
  const double seconds = static_cast<double>(whole.count()) + std::chrono::duration<double>(since1970 - whole).count();
  std::array<char, 64> text{};
  // to_chars without a format gives the shortest text that parses back to the same double. A
  // failure still yields no fingerprint.
  auto [end, err] = std::to_chars(text.data(), text.data() + text.size(), seconds);
  if (err != std::errc()) return std::nullopt;
  return std::string(text.data(), end);
}

std::shared_ptr<LocalServer> LocalServer::create(Env env) {
  // The constructor is private, which rules out make_shared, hence the plain new. The object must
  // live in a shared_ptr for weak_from_this() in the scheduled handlers to work.
  auto made = std::shared_ptr<LocalServer>(new LocalServer(std::move(env)));
  // Seeds the comparison in handleServerModeChange(), so the first configuration change is judged
  // against the mode at creation.
  made->lastServerMode_ = made->env_.appState.config().serverMode;
  return made;
}

LocalServer::~LocalServer() { stopPolling(); }

void LocalServer::stopPolling() {
  if (pollTimer_) env_.loop.cancel(*pollTimer_);
  pollTimer_.reset();
}

bool LocalServer::modelExists() const { return isRegularFile(env_.appState.modelDownloader().activePath()); }

bool LocalServer::localWithModel() const { return isLocal(env_.appState.config().serverMode) && modelExists(); }

LocalServer::Conditions LocalServer::conditions() const {
  Conditions c;
  c.status = daemon().status();
  // Outside local mode, or without the model file, only status is filled in and the three flags
  // stay false.
  if (!localWithModel()) return c;
  c.starting =
      c.status == ServiceStatus::enabled && !EndpointFile::read(env_.appState.services().endpointFilePath).has_value();
  // Before onboarding completes, a registration awaiting approval is not reported as needing it.
  c.needsApproval = env_.appState.config().onboardingComplete && c.status == ServiceStatus::requiresApproval;
  c.stopped = stoppedStatus(c.status);
  return c;
}

bool LocalServer::serverIsStarting() const { return conditions().starting; }
bool LocalServer::serverNeedsApproval() const { return conditions().needsApproval; }
bool LocalServer::serverIsStopped() const { return conditions().stopped; }

std::optional<std::string> LocalServer::currentExecutableFingerprint() const {
  if (env_.executablePath.empty()) return std::nullopt;
  return fileFingerprint(env_.executablePath);
}

void LocalServer::refreshLater(std::chrono::milliseconds delay) {
  std::weak_ptr<LocalServer> weak = weak_from_this();
  daemon().refreshAfterDelay(delay, [weak] {
    if (auto self = weak.lock(); self && self->env_.statusRefresh) self->env_.statusRefresh();
  });
}

void LocalServer::registerDaemon() {
  // No folder check here: where the client lives does not matter to the
  // service manager on this platform.
  if (Status registered = daemon().registerService(); !registered.ok()) {
    env_.alerts.warning("Couldn't start the server", registered.error().message());
    return;
  }
  (void)env_.state.setText(StateStore::kFingerprintKey, currentExecutableFingerprint());
  // After kRefreshDelay the status is read again, and if the service manager awaits the user's
  // approval, the server pane is opened.
  std::weak_ptr<LocalServer> weak = weak_from_this();
  daemon().refreshAfterDelay(kRefreshDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->env_.statusRefresh) self->env_.statusRefresh();
    if (self->daemon().status() == ServiceStatus::requiresApproval && self->env_.openServerPane) {
      self->env_.openServerPane();
    }
  });
}

void LocalServer::refreshIfBundleChanged() {
  const auto current = currentExecutableFingerprint();
  if (!current) return;
  const auto stored = env_.state.text(StateStore::kFingerprintKey);
  // A missing stored fingerprint counts as a change, just as a different one does.
  if (stored && *stored == *current) return;
  reregister();
}

void LocalServer::reregister() {
  // If unregistering fails, the old registration stays and nothing is scheduled. The fingerprint
  // is replaced only when the delayed registration succeeds, while the status refresh runs either
  // way.
  if (!daemon().unregisterService().ok()) return;
  std::weak_ptr<LocalServer> weak = weak_from_this();
  daemon().refreshAfterDelay(kReregisterDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->daemon().registerService().ok()) {
      (void)self->env_.state.setText(StateStore::kFingerprintKey, self->currentExecutableFingerprint());
    }
    if (self->env_.statusRefresh) self->env_.statusRefresh();
  });
}

void LocalServer::handleServerModeChange(const Config& next) {
  const bool nowLocal = isLocal(next.serverMode);
  const bool wasLocal = isLocal(lastServerMode_);
  // Updated before acting, so a change that stays on the same side (local to local, or between
  // non-local modes) does nothing.
  lastServerMode_ = next.serverMode;
  if (nowLocal && !wasLocal) {
    performLaunchActions();
  } else if (wasLocal && !nowLocal) {
    (void)daemon().unregisterService();
    refreshLater(kRefreshDelay);
  }
}

// unconfigured: nothing. local with the model: register what is not
// registered, re-register after an update, or show where to approve. local
// without the model: a registered server could only fail, so it is
// unregistered, and the download starts. A remote mode: a registered server
// is unregistered.
void LocalServer::performLaunchActions() {
  const ServerMode& mode = env_.appState.config().serverMode;
  if (mode.as<ServerMode::Unconfigured>() != nullptr) return;
  const ServiceStatus status = daemon().status();
  if (isLocal(mode)) {
    if (modelExists()) {
      // Not registered: register. Enabled: re-register only if the executable changed. Any other
      // status, such as awaiting approval, opens the server pane when one is provided.
      if (stoppedStatus(status)) {
        registerDaemon();
      } else if (status == ServiceStatus::enabled) {
        refreshIfBundleChanged();
      } else if (env_.openServerPane) {
        env_.openServerPane();
      }
      return;
    }
    // Only an enabled registration is unregistered here; the download starts in every case.
    if (status == ServiceStatus::enabled) (void)daemon().unregisterService();
    env_.appState.modelDownloader().start();
    return;
  }
  // For non-local modes, a registration that is enabled or awaiting approval is unregistered,
  // followed by a refresh.
  if (status == ServiceStatus::enabled || status == ServiceStatus::requiresApproval) {
    (void)daemon().unregisterService();
    refreshLater(kRefreshDelay);
  }
}

void LocalServer::managePollTimer(const Conditions& now) {
  // The approval test reads the raw status, whereas starting is true only in local mode with the
  // model.
  const bool poll = now.status == ServiceStatus::requiresApproval || now.starting;
  // Only one timer exists at a time; it is stopped on the first call at which neither condition
  // holds.
  if (poll && !pollTimer_) {
    std::weak_ptr<LocalServer> weak = weak_from_this();
    pollTimer_ = env_.loop.every(kPollPeriod, [weak] {
      if (auto self = weak.lock(); self && self->env_.statusRefresh) self->env_.statusRefresh();
    });
  } else if (!poll && pollTimer_) {
    stopPolling();
  }
}

void LocalServer::onModelReady() {
  if (!isLocal(env_.appState.config().serverMode)) return;
  const ServiceStatus status = daemon().status();
  // An enabled registration whose endpoint file names another model than the installed one is
  // re-registered. Otherwise the status is only refreshed.
  if (stoppedStatus(status)) {
    registerDaemon();
  } else if (status == ServiceStatus::enabled && servesAnotherModel()) {
    reregister();
  } else if (env_.statusRefresh) {
    env_.statusRefresh();
  }
}

bool LocalServer::servesAnotherModel() const {
  auto endpoint = EndpointFile::dict(env_.appState.services().endpointFilePath);
  if (!endpoint) return false;
  auto served = endpoint->find("model");
  // No endpoint file, no model entry, or an empty one leaves nothing to compare, so the answer is
  // false. An unknown installed model is also false.
  if (served == endpoint->end() || served->second.empty()) return false;
  auto installed = env_.appState.modelDownloader().installedModelFile();
  return installed && *installed != served->second;
}

}  // namespace hb::app
