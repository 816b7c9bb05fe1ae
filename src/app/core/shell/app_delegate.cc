/*
 * Runs the desktop shell. It wires the application state, the local server, the hotkeys or
 * shortcuts, permission polling and the status icon together. create() builds the delegate inside
 * a shared_ptr, and every callback captures a weak_ptr, so callbacks that fire after destruction
 * do nothing. launch() installs the observers, timers and hotkeys, and stopReactions() with the
 * destructor removes them. Observers post their work to the loop instead of acting at once, so
 * they read the configuration after a change is applied. refreshStatus() is the single point that
 * reads the server conditions and redraws the icon.
 */
#include "app/core/shell/app_delegate.h"

#include "app/core/local_server/uninstall.h"
#include "base/strings.h"

namespace hb::app {

// Used whenever Env gives no Alerts. It drops every message, and confirm() answers no.
struct AppDelegate::NoAlerts final : Alerts {
  void warning(const std::string&, const std::string&) override {}
  void information(const std::string&, const std::string&) override {}
  bool confirm(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  void notify(const std::string&, const std::string&) override {}
};

// A session that never starts programs at login.
struct AppDelegate::NoLoginItem final : LoginItem {
  // notRegistered lets LaunchAtLogin::set(off) succeed without a call, while turning on fails with
  // a readable error.
  ServiceStatus status() override { return ServiceStatus::notRegistered; }
  Status registerItem() override { return Error("starting at login is not available"); }
  Status unregisterItem() override { return Ok(); }
};

// The delegate must be inside a shared_ptr before LocalServer is made, because LocalServer's
// status callback holds a weak_ptr to it. Null alerts or state in Env are replaced by the
// delegate's silent alerts and in-memory store.
std::shared_ptr<AppDelegate> AppDelegate::create(Env env) {
  auto made = std::shared_ptr<AppDelegate>(new AppDelegate(std::move(env)));
  std::weak_ptr<AppDelegate> weak = made;
  made->localServer_ = LocalServer::create(
      LocalServer::Env{made->env_.appState, made->env_.loop, made->env_.alerts ? *made->env_.alerts : *made->noAlerts_,
                       made->env_.state ? *made->env_.state : *made->memoryState_, made->env_.executablePath,
                       [weak] {
                         if (auto self = weak.lock()) self->refreshStatus();
                       },
                       made->env_.openServerPane});
  return made;
}

// The in-memory StateStore has an empty path, so it never touches a file.
AppDelegate::AppDelegate(Env env)
    : env_(std::move(env)),
      noAlerts_(std::make_unique<NoAlerts>()),
      noLoginItem_(std::make_unique<NoLoginItem>()),
      memoryState_(std::make_unique<StateStore>("")) {}

AppDelegate::~AppDelegate() {
  stopReactions();
  stopHotkeys();
  // Clears the paster callback only when launch() installed it, which is when pasteUndo_ exists.
  if (pasteUndo_) env_.appState.services().paster.setOnPasted({});
}

// Cancels and resets each timer and observer, so a second call does nothing more. The destructor
// calls it, and uninstall hands it on.
void AppDelegate::stopReactions() {
  if (animTimer_) env_.loop.cancel(*animTimer_);
  animTimer_.reset();
  if (permTimer_) env_.loop.cancel(*permTimer_);
  permTimer_.reset();
  if (localServer_) localServer_->stopPolling();
  if (configObserver_) env_.appState.removeConfigObserver(*configObserver_);
  configObserver_.reset();
  if (downloadObserver_) env_.appState.modelDownloader().removeObserver(*downloadObserver_);
  downloadObserver_.reset();
  if (modelReadyObserver_) env_.appState.modelDownloader().removeModelReadyObserver(*modelReadyObserver_);
  modelReadyObserver_.reset();
  // The microphone observer exists only if microphones did at launch, and is removed only while
  // they still exist.
  if (micObserver_ && env_.appState.microphones()) env_.appState.microphones()->removeObserver(*micObserver_);
  micObserver_.reset();
}

void AppDelegate::launch() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  env_.appState.dictation()->setOnStateChange([weak](const DictationState& state) {
    auto self = weak.lock();
    if (!self) return;
    self->refreshStatus();
    if (self->env_.onDictationState) self->env_.onDictationState(state);
  });
  // Observers hear of a change before it is applied: act on the next turn,
  // when the configuration holds the new value.
  localServer_->setLastServerMode(env_.appState.config().serverMode);
  configObserver_ = env_.appState.observeConfig([weak, loop = &env_.loop](const Config&) {
    loop->post([weak] {
      if (auto self = weak.lock()) {
        self->reloadHotkeys();
        self->localServer_->handleServerModeChange(self->env_.appState.config());
        self->refreshStatus();
      }
    });
  });
  // The microphone notice comes and goes with the sources.
  if (MicrophoneChoice* mics = env_.appState.microphones()) {
    micObserver_ = mics->observe([weak, loop = &env_.loop] {
      loop->post([weak] {
        if (auto self = weak.lock()) self->refreshStatus();
      });
    });
  }
  // The download's progress redraws the status only when its state changes.
  ModelDownloader& downloader = env_.appState.modelDownloader();
  downloadObserver_ = downloader.observe(
      [weak, loop = &env_.loop, last = downloader.state()](const ModelDownloader::Snapshot& next) mutable {
        if (next.state == last) return;
        last = next.state;
        loop->post([weak] {
          if (auto self = weak.lock()) self->refreshStatus();
        });
      });
  modelReadyObserver_ = downloader.observeModelReady([weak, loop = &env_.loop] {
    loop->post([weak] {
      if (auto self = weak.lock()) self->localServer_->onModelReady();
    });
  });
  // Undo after paste needs both keystroke and unicode ports. The !pasteUndo_ test keeps a repeated
  // launch() from installing a second callback.
  if (env_.keystrokes != nullptr && env_.unicode != nullptr && !pasteUndo_) {
    pasteUndo_ = std::make_unique<PasteUndo>(
        PasteUndo::Env{env_.keys, *env_.keystrokes, env_.loop, *env_.unicode, env_.focusedWindow});
    env_.appState.services().paster.setOnPasted([weak](const std::string& text, const std::vector<KeyStroke>& strokes) {
      if (auto self = weak.lock(); self && self->pasteUndo_) self->pasteUndo_->pasted(text, strokes);
    });
  }
  refreshStatus();
  localServer_->performLaunchActions();
  reloadHotkeys();
  startPermissionsPolling();
  // Read last, so the first permission tick compares against the status seen at launch.
  lastDaemonStatus_ = env_.appState.daemon().status();
}

void AppDelegate::startPermissionsPolling() {
  if (env_.permissions == nullptr) return;
  // Cancelling first keeps a restart from leaving two timers ticking.
  if (permTimer_) env_.loop.cancel(*permTimer_);
  // Read now, so the first tick compares with the launch's view.
  lastInputMonitoring_ = env_.permissions->current().inputMonitoring;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  permTimer_ = env_.loop.every(kPermissionPollPeriod, [weak] {
    if (auto self = weak.lock()) self->permissionsTick();
  });
}

void AppDelegate::permissionsTick() {
  if (env_.permissions == nullptr) return;
  // Only what is due: this runs every few seconds for as long as the program does.
  const PermissionStatus now = env_.permissions->refreshDue();
  // Hotkeys are rebound only when input monitoring changes from denied to granted, since grabs
  // made without it did not take.
  if (now.inputMonitoring && !lastInputMonitoring_) reloadHotkeys();
  lastInputMonitoring_ = now.inputMonitoring;
  // Until every check has answered, the slow ones read as missing: that is
  // not a capability lost.
  if (env_.permissions->settled()) {
    const bool all = now.noneMissing();
    // The alert shows once per loss, on the change from all granted to something missing, not on
    // every tick while missing.
    if (!all && lastAllPerms_ && env_.showPermissionsAlert) env_.showPermissionsAlert();
    lastAllPerms_ = all;
  }
  const ServiceStatus status = env_.appState.daemon().status();
  const Config& config = env_.appState.config();
  // The server pane opens only on the tick where the daemon newly needs approval, and only in
  // local mode after onboarding.
  if (status == ServiceStatus::requiresApproval && lastDaemonStatus_ != ServiceStatus::requiresApproval &&
      config.onboardingComplete && config.serverMode.as<ServerMode::Local>() != nullptr && env_.openServerPane) {
    env_.openServerPane();
  }
  lastDaemonStatus_ = status;
  refreshStatus();
}

// Checks in priority order. For example, an unfinished onboarding with missing permissions still
// yields onboarding.
AppDelegate::FirstWindow AppDelegate::firstWindowFor(const PermissionStatus& status) const {
  const Config& config = env_.appState.config();
  if (!config.onboardingComplete) return FirstWindow::onboarding;
  if (!status.noneMissing()) return FirstWindow::permissionsAlert;
  if (config.serverMode == ServerMode::unconfigured()) return FirstWindow::serverPane;
  if (config.serverMode.as<ServerMode::Local>() != nullptr &&
      env_.appState.daemon().status() == ServiceStatus::requiresApproval) {
    return FirstWindow::serverPane;
  }
  return FirstWindow::none;
}

void AppDelegate::showFirstWindow() {
  const auto open = [](AppDelegate& self, FirstWindow which) {
    switch (which) {
      case FirstWindow::onboarding:
        if (self.env_.showOnboarding) self.env_.showOnboarding();
        break;
      case FirstWindow::permissionsAlert:
        if (self.env_.showPermissionsAlert) self.env_.showPermissionsAlert();
        break;
      case FirstWindow::serverPane:
        if (self.env_.openServerPane) self.env_.openServerPane();
        break;
      case FirstWindow::none: break;
    }
  };
  // Without a permissions port, or before onboarding, every permission is treated as granted, so
  // only the configuration decides.
  if (env_.permissions == nullptr || !env_.appState.config().onboardingComplete) {
    PermissionStatus all{true, true, true, true};
    open(*this, firstWindowFor(all));
    return;
  }
  // The decision needs every check's first answer; the configuration is
  // read afresh when they are in.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // `open` captures nothing and is copied into the callback. lastAllPerms_ is seeded here so the
  // poll's loss alert compares against this first answer.
  env_.permissions->whenSettled([weak, open] {
    auto self = weak.lock();
    if (!self) return;
    const PermissionStatus now = self->env_.permissions->current();
    self->lastAllPerms_ = now.noneMissing();
    open(*self, self->firstWindowFor(now));
    self->refreshStatus();
  });
}

// The last answers: the icon is drawn at every animation frame, and a check
// there would open X connections sixteen times a second. The permission poll
// refreshes them.
bool AppDelegate::permissionsMissing() const {
  // Reports nothing missing until every check has answered and onboarding is done.
  if (env_.permissions == nullptr || !env_.permissions->settled()) return false;
  if (!env_.appState.config().onboardingComplete) return false;
  return !env_.permissions->known().noneMissing();
}

void AppDelegate::uninstall() {
  UninstallEnv u{env_.alerts ? *env_.alerts : *noAlerts_,
                 env_.appState.daemonService(),
                 env_.loginItem ? *env_.loginItem : *noLoginItem_,
                 env_.uninstallFolders,
                 env_.uninstallFiles,
                 env_.executablePath,
                 env_.fromPackage,
                 [this] { stopReactions(); },
                 env_.quit,
                 {},
                 {}};
  Uninstall::run(u);
}

void AppDelegate::refreshStatus() {
  conditions_ = localServer_->conditions();
  updateIcon();
  localServer_->managePollTimer(conditions_);
  // Animation runs while dictation animates or the server is starting. When it stops, the frame
  // index returns to 0 so the next animation begins at its first frame.
  const bool animate = dictationAnimates(env_.appState.dictation()->state()) || conditions_.starting;
  if (animate && !animTimer_) {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    animTimer_ = env_.loop.every(kAnimationPeriod, [weak] {
      if (auto self = weak.lock()) {
        ++self->animIdx_;
        self->updateIcon();
      }
    });
  } else if (!animate && animTimer_) {
    env_.loop.cancel(*animTimer_);
    animTimer_.reset();
    animIdx_ = 0;
  }
}

// Animation ticks redraw from the conditions of the last status refresh: the
// registration is read once per refresh, not at every frame.
void AppDelegate::updateIcon() {
  // Without a status display nothing is drawn, so animation ticks cost only the counter.
  if (!env_.showStatus) return;
  const Config& config = env_.appState.config();
  StatusInputs inputs;
  inputs.permissionsMissing = permissionsMissing();
  inputs.awaitingModel = config.serverMode.as<ServerMode::Local>() != nullptr && !localServer_->modelExists();
  inputs.serverStarting = conditions_.starting;
  inputs.serverAttention = conditions_.needsApproval || conditions_.stopped;
  std::string hint = dictationHint(config);
  // A recording that fell back from the chosen microphone says so above the hint.
  if (MicrophoneChoice* mics = env_.appState.microphones()) {
    if (auto notice = mics->notice()) hint = *notice + "\n" + hint;
  }
  // So does one that another server transcribed because the chosen one did not answer.
  if (const auto& failover = env_.appState.dictation()->failoverNotice()) hint = *failover + "\n" + hint;
  env_.showStatus(statusLook(inputs, env_.appState.dictation()->state(), animIdx_), hint);
}

void AppDelegate::stopHotkeys() {
  if (shortcutsBound_) {
    env_.shortcuts->unbind();
    shortcutsBound_ = false;
  }
  // A hold shortcut still down when unbinding would never see its release, so recording is ended
  // here.
  if (holdShortcutDown_) {
    holdShortcutDown_ = false;
    env_.appState.dictation()->endRecord();
  }
  if (hold_) hold_->stop();
  hold_.reset();
  if (toggle_) toggle_->stop();
  toggle_.reset();
  if (pasteLastHotkey_) pasteLastHotkey_->stop();
  pasteLastHotkey_.reset();
  if (undoHotkey_) undoHotkey_->stop();
  undoHotkey_.reset();
}

void AppDelegate::pasteLast() {
  auto newest = env_.appState.history().newestText();
  // An empty history is logged and notified, and nothing is pasted.
  if (!newest) {
    env_.appState.services().log.write(LogLevel::info, "history", kNothingToPaste);
    if (env_.notify) env_.notify("HushBeacon", kNothingToPaste);
    return;
  }
  pasteText(newest->record.text);
}

void AppDelegate::pasteText(const std::string& text) { env_.appState.services().paster.paste(text); }

void AppDelegate::undoLast() {
  // Without PasteUndo the outcome is an error, which takes the same log-and-notify path as a
  // failed undo. onUndo hears every outcome.
  Result<std::size_t> outcome =
      pasteUndo_ ? pasteUndo_->undo() : Result<std::size_t>(Error("undo is not available in this session"));
  SystemLog& log = env_.appState.services().log;
  if (outcome.ok()) {
    log.write(LogLevel::info, "undo", strformat("erased the last dictation with %zu BackSpaces", outcome.value()));
  } else {
    const std::string note = "Undo: " + outcome.error().message();
    log.write(LogLevel::info, "undo", note);
    if (env_.notify) env_.notify("HushBeacon", note);
  }
  if (env_.onUndo) env_.onUndo(outcome);
}

// Every configured hotkey, bound or not: the key-downs of one are never the
// user's typing, whichever way it reaches us.
void AppDelegate::tellOwnHotkeys() {
  // Specs that do not parse are skipped, and the rest are handed over even when none of them is
  // bound.
  if (!pasteUndo_) return;
  const Config& config = env_.appState.config();
  std::vector<HotkeyParse::Parsed> own;
  for (const std::string* text : {&config.hotkey, &config.toggleHotkey, &config.pasteLastHotkey, &config.undoHotkey}) {
    const std::string spec(trimSpace(*text));
    if (spec.empty()) continue;
    if (auto parsed = HotkeyParse::parse(spec); parsed.ok()) own.push_back(parsed.value());
  }
  pasteUndo_->setOwnHotkeys(std::move(own));
}

std::shared_ptr<ToggleHotkey> AppDelegate::pressHotkey(const std::string& text,
                                                       std::function<void(AppDelegate&)> action) {
  const std::string spec(trimSpace(text));
  // An empty spec or a failed ToggleHotkey::make gives nullptr, meaning no hotkey. A made hotkey
  // is started before being returned.
  if (spec.empty()) return nullptr;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto made = ToggleHotkey::make(
      spec,
      [weak, action = std::move(action)] {
        if (auto self = weak.lock()) action(*self);
      },
      env_.keys, env_.loop);
  auto* hk = std::get_if<std::shared_ptr<ToggleHotkey>>(&made);
  if (hk == nullptr) return nullptr;
  (*hk)->start();
  return *hk;
}

void AppDelegate::reloadHotkeys() {
  // Everything is stopped before rebinding, so a removed or changed hotkey stops firing. When a
  // shortcuts port exists, it is used instead of key grabs.
  stopHotkeys();
  tellOwnHotkeys();
  if (env_.shortcuts) {
    bindShortcuts();
    return;
  }
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  const Config& config = env_.appState.config();

  const std::string hold(trimSpace(config.hotkey));
  if (!hold.empty()) {
    // The hold hotkey begins recording on key-down and ends it on key-up. A spec that fails to
    // parse leaves hold_ empty.
    auto made = HoldHotkey::make(
        hold,
        [weak] {
          if (auto self = weak.lock()) self->env_.appState.dictation()->beginRecord();
        },
        [weak] {
          if (auto self = weak.lock()) self->env_.appState.dictation()->endRecord();
        },
        env_.keys, env_.loop);
    if (auto* hk = std::get_if<std::shared_ptr<HoldHotkey>>(&made)) {
      hold_ = *hk;
      hold_->start();
    }
  }

  toggle_ = pressHotkey(config.toggleHotkey, [](AppDelegate& self) { self.onToggle(); });
  pasteLastHotkey_ = pressHotkey(config.pasteLastHotkey, [](AppDelegate& self) { self.pasteLast(); });
  undoHotkey_ = pressHotkey(config.undoHotkey, [](AppDelegate& self) { self.undoLast(); });
}

void AppDelegate::bindShortcuts() {
  const Config& config = env_.appState.config();
  std::vector<ShortcutBinding> bindings;
  const auto add = [&bindings](ShortcutId id, const std::string& text, const char* description) {
    const std::string spec(trimSpace(text));
    // Only non-empty specs that parse are bound. With none, bind is not called and shortcutsBound_
    // stays false.
    if (!spec.empty() && HotkeyParse::parse(spec).ok()) bindings.push_back({id, spec, description});
  };
  add(ShortcutId::hold, config.hotkey, "Hold to dictate");
  add(ShortcutId::toggle, config.toggleHotkey, "Start or stop dictating");
  add(ShortcutId::pasteLast, config.pasteLastHotkey, "Paste the last dictation again");
  add(ShortcutId::undoLast, config.undoHotkey, "Undo the last dictation");
  if (bindings.empty()) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  env_.shortcuts->bind(bindings, [weak](ShortcutId id, ShortcutEdge edge) {
    if (auto self = weak.lock()) self->onShortcut(id, edge);
  });
  shortcutsBound_ = true;
}

void AppDelegate::onShortcut(ShortcutId id, ShortcutEdge edge) {
  // Edges arriving after stopHotkeys unbound the shortcuts are ignored.
  if (!shortcutsBound_) return;
  switch (id) {
    // Hold falls out of the switch to the press and release handling below. holdShortcutDown_ lets
    // stopHotkeys end a recording whose release never came.
    case ShortcutId::hold: break;
    case ShortcutId::toggle:
      if (edge == ShortcutEdge::press) onToggle();
      return;
    case ShortcutId::pasteLast:
      if (edge == ShortcutEdge::press) pasteLast();
      return;
    case ShortcutId::undoLast:
      if (edge == ShortcutEdge::press) undoLast();
      return;
  }
  holdShortcutDown_ = edge == ShortcutEdge::press;
  if (edge == ShortcutEdge::press) {
    env_.appState.dictation()->beginRecord();
  } else {
    env_.appState.dictation()->endRecord();
  }
}

void AppDelegate::onToggle() {
  const auto& dictation = env_.appState.dictation();
  // Idle, error and unreachable start a recording, and recording stops it. A press during
  // transcribing is ignored, so it cannot start an overlapping recording.
  switch (dictation->state().kase) {
    case DictationState::Case::idle:
    case DictationState::Case::error:
    case DictationState::Case::unreachable: dictation->beginRecord(); break;
    case DictationState::Case::recording: dictation->endRecord(); break;
    case DictationState::Case::transcribing: break;
  }
}

}  // namespace hb::app
