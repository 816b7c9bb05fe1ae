#include "app/core/shell/permissions.h"

#include <optional>
#include <utility>

namespace hb::app {
namespace {

constexpr const char* kNotChecked = "not checked yet";

std::size_t indexOf(Permission p) { return static_cast<std::size_t>(p); }

bool isSlow(Permission p) { return p == Permission::microphone || p == Permission::localNetwork; }

// What to do about each missing capability, after its reason. A Wayland
// session has its own backends for key events and keystrokes.
std::string_view fixHint(Permission p, bool wayland) {
  switch (p) {
    case Permission::microphone:
      return "Check that a sound server (PulseAudio or PipeWire) runs in your session and that an input device is "
             "connected and not muted. Where sound devices belong to the \"audio\" group, add your user to it "
             "(sudo usermod -aG audio $USER) and log in again.";
    case Permission::inputMonitoring:
      if (wayland) {
        return "In a Wayland session the desktop delivers the hotkeys. Use a desktop portal that offers "
               "GlobalShortcuts (xdg-desktop-portal with the KDE Plasma 5.27+, GNOME 48+ or Hyprland backend), "
               "or bind keys in your compositor to run \"hushbeacon-hotkey press\" (key down), \"hushbeacon-hotkey "
               "release\" (key up) and \"hushbeacon-hotkey toggle\", which reach HushBeacon through its socket in "
               "$XDG_RUNTIME_DIR/hushbeacon/. Then start HushBeacon again.";
      }
      return "HushBeacon hears its global hotkey through the X server's XInput 2 extension (2.1 or later). "
             "Check that the X server offers it (xdpyinfo lists XInputExtension).";
    case Permission::accessibility:
      if (wayland) {
        return "In a Wayland session the paste keystroke goes through the compositor's virtual keyboard "
               "(wlroots compositors such as sway, Hyprland or river offer it) or the desktop's RemoteDesktop "
               "portal (xdg-desktop-portal with the GNOME or KDE backend; you consent once). Enable one of them "
               "and start HushBeacon again; until then the text is copied for you to paste.";
      }
      return "HushBeacon pastes by sending the paste keystroke through the X server's XTest extension. "
             "Check that the X server offers it (xdpyinfo lists XTEST).";
    case Permission::localNetwork:
      return "HushBeacon finds transcription servers with multicast DNS (224.0.0.251, port 5353/udp). Bring up a "
             "network interface that supports multicast (Ethernet or Wi-Fi) and make sure no firewall drops "
             "5353/udp.";
  }
  return {};
}

}  // namespace

std::string_view permissionLabel(Permission p) {
  switch (p) {
    case Permission::microphone: return "Microphone";
    case Permission::inputMonitoring: return "Input Monitoring";
    case Permission::accessibility: return "Accessibility";
    case Permission::localNetwork: return "Local Network";
  }
  return {};
}

bool PermissionStatus::granted(Permission p) const {
  switch (p) {
    case Permission::microphone: return microphone;
    case Permission::inputMonitoring: return inputMonitoring;
    case Permission::accessibility: return accessibility;
    case Permission::localNetwork: return localNetwork;
  }
  return false;
}

bool PermissionStatus::noneMissing() const {
  for (Permission p : kAllPermissions) {
    if (missing(p)) return false;
  }
  return true;
}

std::string describePermissions(const PermissionStatus& status) {
  std::string missing;
  std::string offline;
  for (Permission p : kAllPermissions) {
    if (status.granted(p)) continue;
    std::string& list = status.offline(p) ? offline : missing;
    list += (list.empty() ? "" : ",") + std::string(permissionLabel(p));
  }
  std::string out;
  if (!missing.empty()) out = "missing " + missing;
  if (!offline.empty()) out += (out.empty() ? "offline " : "; offline ") + offline;
  return out.empty() ? "all" : out;
}

void PermissionStatus::set(Permission p, bool value) {
  switch (p) {
    case Permission::microphone: microphone = value; break;
    case Permission::inputMonitoring: inputMonitoring = value; break;
    case Permission::accessibility: accessibility = value; break;
    case Permission::localNetwork: localNetwork = value; break;
  }
}

struct Permissions::State {
  State(MainLoop& l, Options o) : loop(l), options(o) {}

  MainLoop& loop;
  const Options options;
  std::array<std::optional<CheckResult>, 4> answers;
  std::array<bool, 4> inFlight{};
  std::array<std::optional<std::chrono::steady_clock::time_point>, 4> startedAt;
  std::vector<std::function<void()>> settledWaiters;

  bool settled() const {
    for (const auto& a : answers) {
      if (!a) return false;
    }
    return true;
  }

  void answered(Permission p, CheckResult result) {
    answers[indexOf(p)] = std::move(result);
    inFlight[indexOf(p)] = false;
    if (!settled()) return;
    auto waiters = std::move(settledWaiters);
    settledWaiters.clear();
    // Posted, so a waiter never runs inside current() or an answer's task.
    for (auto& w : waiters) loop.post(std::move(w));
  }
};

const std::vector<std::vector<std::string>>& Permissions::soundSettingsPrograms() {
  static const std::vector<std::vector<std::string>> programs{
      {"pavucontrol"},
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"systemsettings5", "kcm_pulseaudio"},
  };
  return programs;
}

Permissions::Permissions(PermissionChecks& checks, GrantActions& actions, MainLoop& loop, Executor& worker)
    : Permissions(checks, actions, loop, worker, Options{}) {}

Permissions::Permissions(PermissionChecks& checks, GrantActions& actions, MainLoop& loop, Executor& worker,
                         Options options)
    : checks_(checks), actions_(actions), worker_(worker), state_(std::make_shared<State>(loop, options)) {}

Permissions::~Permissions() = default;

void Permissions::startSlow(Permission p, bool recheck) {
  const std::size_t i = indexOf(p);
  if (state_->inFlight[i]) return;
  state_->inFlight[i] = true;
  state_->startedAt[i] = state_->loop.now();
  MainLoop& loop = state_->loop;
  PermissionChecks& checks = checks_;
  // A microphone that worked is only looked for again: recording would light
  // the microphone indicator every time.
  const auto& last = state_->answers[i];
  const bool sourceOnly = recheck && p == Permission::microphone && last && last->granted;
  worker_.submit([weak = std::weak_ptr<State>(state_), &loop, &checks, p, sourceOnly] {
    if (weak.expired()) return;
    CheckResult result = p == Permission::localNetwork ? checks.localNetwork()
                         : sourceOnly                  ? checks.microphoneSource()
                                                       : checks.microphone();
    loop.post([weak, p, result = std::move(result)]() mutable {
      if (auto state = weak.lock()) state->answered(p, std::move(result));
    });
  });
}

PermissionStatus Permissions::current() { return read(/*quickAlways=*/true); }

PermissionStatus Permissions::refreshDue() { return read(/*quickAlways=*/false); }

PermissionStatus Permissions::read(bool quickAlways) {
  const auto now = state_->loop.now();
  for (Permission p : kAllPermissions) {
    const std::size_t i = indexOf(p);
    if (state_->inFlight[i]) continue;
    const auto& answer = state_->answers[i];
    const auto& started = state_->startedAt[i];
    const bool due = !answer || !answer->granted || !started || now - *started >= state_->options.grantedRecheck;
    if (!due && (isSlow(p) || !quickAlways)) continue;
    if (isSlow(p)) {
      startSlow(p, /*recheck=*/true);
    } else {
      state_->startedAt[i] = now;
      state_->answered(p, p == Permission::inputMonitoring ? checks_.inputMonitoring() : checks_.accessibility());
    }
  }
  return known();
}

PermissionStatus Permissions::known() const {
  PermissionStatus status;
  for (Permission p : kAllPermissions) {
    const auto& answer = state_->answers[indexOf(p)];
    status.set(p, answer && answer->granted);
  }
  const auto& network = state_->answers[indexOf(Permission::localNetwork)];
  status.localNetworkOffline = network && !network->granted && network->offline;
  return status;
}

CheckResult Permissions::last(Permission p) const {
  const auto& answer = state_->answers[indexOf(p)];
  return answer ? *answer : CheckResult{false, kNotChecked};
}

void Permissions::requestMissing(const PermissionStatus& status) {
  for (Permission p : kAllPermissions) {
    if (isSlow(p) && !status.granted(p)) startSlow(p);
  }
}

void Permissions::grant(Permission p) {
  const std::string label(permissionLabel(p));
  if (p == Permission::microphone) {
    std::string failed;
    for (const auto& argv : soundSettingsPrograms()) {
      auto path = actions_.findProgram(argv.front());
      if (!path) continue;
      std::vector<std::string> run = argv;
      run.front() = *path;
      Status opened = actions_.openProgram(run);
      if (opened.ok()) return;
      if (failed.empty()) failed = "\n\n" + argv.front() + " did not start: " + opened.error().message() + ".";
    }
    actions_.explain(label, "HushBeacon cannot record: " + last(p).reason + ".\n\n" +
                                std::string(fixHint(p, state_->options.wayland)) + failed);
    return;
  }
  const CheckResult answer = last(p);
  const std::string_view what = p == Permission::inputMonitoring ? "HushBeacon cannot hear its hotkey: "
                                : p == Permission::accessibility ? "HushBeacon cannot paste: "
                                : answer.offline                 ? "This computer is offline: "
                                                                 : "HushBeacon cannot look for servers: ";
  actions_.explain(label,
                   std::string(what) + answer.reason + ".\n\n" + std::string(fixHint(p, state_->options.wayland)));
}

bool Permissions::settled() const { return state_->settled(); }

void Permissions::whenSettled(std::function<void()> done) {
  if (state_->settled()) {
    state_->loop.post(std::move(done));
    return;
  }
  state_->settledWaiters.push_back(std::move(done));
  current();  // starts whatever has not been checked yet
}

}  // namespace hb::app
