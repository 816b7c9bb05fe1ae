/*
 * Implements the toolkit-independent client shell. Dictation state changes and configuration
 * changes are turned into a status redraw and a hotkey rebuild. Every callback handed to the
 * dictation controller, the config observer, the main loop and the hotkeys captures a weak
 * pointer, so a call that arrives after the delegate is gone does nothing. refreshStatus owns the
 * animation timer and updateIcon draws from the current state and frame index, so launch must run
 * once before any of this is wired up.
 */
#include "app/core/app_delegate.h"

#include "base/strings.h"

namespace hb::app {

// Uses `new` because the constructor is private. Shared ownership is required: weak_from_this() in
// launch, refreshStatus and reloadHotkeys returns an empty pointer unless a shared_ptr owns the
// object, and then no callback would ever reach it.
std::shared_ptr<AppDelegate> AppDelegate::create(Env env) {
  return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(env)));
}

AppDelegate::~AppDelegate() {
  // Cancelling here stops the timer and the observer from firing into a dead object; the weak
  // pointers would only make such calls return early.
  if (animTimer_) env_.loop.cancel(*animTimer_);
  if (configObserver_) env_.appState.removeConfigObserver(*configObserver_);
  stopHotkeys();
}

void AppDelegate::launch() {
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The status is redrawn before env_.onDictationState runs, so the outer listener sees the icon
  // already matching the new state.
  env_.appState.dictation()->setOnStateChange([weak](const DictationState& state) {
    auto self = weak.lock();
    if (!self) return;
    self->refreshStatus();
    if (self->env_.onDictationState) self->env_.onDictationState(state);
  });
  // Observers hear of a change before it is applied: act on the next turn,
  // when the configuration holds the new value.
  configObserver_ = env_.appState.observeConfig([weak, loop = &env_.loop](const Config&) {
    // Posting defers the work until setConfig has assigned the new value. Calling reloadHotkeys
    // directly here would read the old configuration.
    loop->post([weak] {
      if (auto self = weak.lock()) {
        self->reloadHotkeys();
        self->refreshStatus();
      }
    });
  });
  // Installs the hotkeys of the configuration loaded at startup; later changes arrive through the
  // observer above.
  reloadHotkeys();
  refreshStatus();
}

void AppDelegate::refreshStatus() {
  const bool animate = dictationAnimates(env_.appState.dictation()->state());
  // Starts a timer only if none is running, so repeated state changes while animating do not stack
  // timers.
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
    // Resetting the index makes the next animation start from its first frame.
    animIdx_ = 0;
  }
  updateIcon();
}

void AppDelegate::updateIcon() {
  // Without showStatus nothing is drawn, although the animation timer still runs and advances
  // animIdx_.
  if (!env_.showStatus) return;
  env_.showStatus(dictationLook(env_.appState.dictation()->state(), animIdx_), dictationHint(env_.appState.config()));
}

void AppDelegate::stopHotkeys() {
  // stop() comes before reset because holdHotkey() and toggleHotkey() hand out shared copies.
  // Dropping the pointer alone would leave a hotkey that is still listening.
  if (hold_) hold_->stop();
  hold_.reset();
  if (toggle_) toggle_->stop();
  toggle_.reset();
}

void AppDelegate::reloadHotkeys() {
  // Both hotkeys are rebuilt on every configuration change, even when their texts are unchanged,
  // so old and new bindings never coexist.
  stopHotkeys();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  const Config& config = env_.appState.config();

  const std::string hold(trimSpace(config.hotkey));
  if (!hold.empty()) {
    auto made = HoldHotkey::make(
        hold,
        [weak] {
          if (auto self = weak.lock()) self->env_.appState.dictation()->beginRecord();
        },
        [weak] {
          if (auto self = weak.lock()) self->env_.appState.dictation()->endRecord();
        },
        env_.keys, env_.loop);
    // make returns a variant, and any alternative other than the hotkey is dropped here. A text
    // that does not parse therefore leaves hold_ null.
    if (auto* hk = std::get_if<std::shared_ptr<HoldHotkey>>(&made)) {
      hold_ = *hk;
      hold_->start();
    }
  }

  const std::string toggle(trimSpace(config.toggleHotkey));
  if (!toggle.empty()) {
    auto made = ToggleHotkey::make(
        toggle,
        [weak] {
          if (auto self = weak.lock()) self->onToggle();
        },
        env_.keys, env_.loop);
    if (auto* hk = std::get_if<std::shared_ptr<ToggleHotkey>>(&made)) {
      toggle_ = *hk;
      toggle_->start();
    }
  }
}

void AppDelegate::onToggle() {
  const auto& dictation = env_.appState.dictation();
  switch (dictation->state().kase) {
    case DictationState::Case::idle:
    case DictationState::Case::error:
    case DictationState::Case::unreachable: dictation->beginRecord(); break;
    case DictationState::Case::recording: dictation->endRecord(); break;
    // A press while transcribing is ignored, so a recording cannot start before the previous text
    // arrives.
    case DictationState::Case::transcribing: break;
  }
}

}  // namespace hb::app
