// AppDelegate: the client's shell logic, independent of any toolkit.
//
// launch() connects the dictation controller's state changes to the status
// refresh (the icon's look and the hotkey hint, animated every 0.12 s while
// transcribing, restarting from the first frame each time), follows every configuration change (on the next main-loop
// turn, when the new configuration is in force) by rebuilding the hotkeys, and installs the hotkeys of the current
// configuration. reloadHotkeys() stops and drops both hotkeys, then builds the hold hotkey from `hotkey` and the toggle
// hotkey from `toggleHotkey` when their trimmed texts are not empty; a text that does not parse leaves that hotkey
// uninstalled, silently. The hold hotkey begins and ends a recording; the toggle hotkey begins one from idle, error or
// unreachable, ends one while recording, and does nothing while transcribing.
//
// Threading: main loop only. Ownership: create with AppDelegate::create; every
// callback it hands out holds it weakly. AppState, the key source and the loop
// must outlive it. The destructor stops the hotkeys and unsubscribes.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_state.h"
#include "app/core/hotkey.h"
#include "app/core/status.h"
#include "app/ports/key_event_source.h"
#include "base/main_loop.h"

namespace hb::app {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  struct Env {
    AppState& appState;
    KeyEventSource& keys;
    MainLoop& loop;
    // Draws the client's state (the status icon) with the hotkey hint.
    std::function<void(const StatusLook& look, const std::string& hint)> showStatus;
    // Told of every dictation state change, after the status was drawn.
    std::function<void(const DictationState&)> onDictationState;
  };

  static constexpr std::chrono::milliseconds kAnimationPeriod{120};

  static std::shared_ptr<AppDelegate> create(Env env);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void launch();
  void reloadHotkeys();
  // Redraws the status and starts or stops the icon animation.
  void refreshStatus();

  const std::shared_ptr<HoldHotkey>& holdHotkey() const { return hold_; }
  const std::shared_ptr<ToggleHotkey>& toggleHotkey() const { return toggle_; }

 private:
  explicit AppDelegate(Env env) : env_(std::move(env)) {}
  void stopHotkeys();
  void onToggle();
  void updateIcon();

  Env env_;
  std::shared_ptr<HoldHotkey> hold_;
  std::shared_ptr<ToggleHotkey> toggle_;
  std::optional<AppState::ObserverId> configObserver_;
  std::optional<TimerId> animTimer_;
  std::int64_t animIdx_ = 0;
};

}  // namespace hb::app
