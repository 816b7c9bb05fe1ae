// Hotkeys: the hotkey texts ("ctrl+alt+space") and the two monitors.
//
// HotkeyParse turns a text into a set of required modifiers and at most one
// other key. HoldHotkey reports when its combination becomes held and when it
// stops being held; ToggleHotkey reports each press of its combination (every
// auto-repeat included). Extra modifiers held at the same time never matter.
//
// Threading: monitors are started, stopped and fed (through the
// KeyEventSource's handlers) on the main loop. Callbacks are queued to the
// main loop, so they run after the handler returns and never re-enter it;
// only stop() calls onRelease directly. Monitor handlers hold the hotkey
// weakly. A queued onPress also holds it weakly and drops out when the hotkey
// was stopped or dropped in between, so a press queued just before stop()
// cannot start a recording after the release that stop() delivered. Queued
// onRelease and onToggle calls are delivered even then (they carry only the
// callback, which holds its own owner weakly): a release must never be lost,
// or a recording would go on with no key held.
//
// Create hotkeys with make(); they are owned through shared_ptr. Dropping one
// removes its monitors without calling onRelease. The KeyEventSource and
// MainLoop outlive them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ports/key_event_source.h"
#include "app/ports/keys.h"
#include "base/error.h"
#include "base/main_loop.h"

namespace hb::app {

class HotkeyParse {
 public:
  HotkeyParse() = delete;

  struct ParseError {
    enum class Kind { multipleNonModifierKeys, unknownToken, empty };
    Kind kind;
    // The whole hotkey text (untrimmed), or for unknownToken the token
    // (trimmed and lower-cased).
    std::string text;

    std::string errorDescription() const;
    Error toError() const { return Error(errorDescription()); }
    bool operator==(const ParseError&) const = default;
  };

  struct Parsed {
    ModifierFlags modifiers = 0;
    std::optional<KeyCode> keyCode;
    bool operator==(const Parsed&) const = default;
  };

  // A parse outcome: the parsed hotkey or the first error met.
  class Outcome {
   public:
    Outcome(Parsed p) : v_(std::move(p)) {}      // NOLINT implicit
    Outcome(ParseError e) : v_(std::move(e)) {}  // NOLINT implicit
    bool ok() const { return v_.index() == 0; }
    const Parsed& value() const { return std::get<0>(v_); }
    const ParseError& error() const { return std::get<1>(v_); }

   private:
    std::variant<Parsed, ParseError> v_;
  };

  static Outcome parse(std::string_view spec);

  // The name tables, built once on first use: 12 modifier names, 83 key names.
  static const std::map<std::string, ModifierFlags, std::less<>>& modifierFlags();
  static const std::map<std::string, KeyCode, std::less<>>& keyCodes();
};

// True when every required modifier is held; other bits do not matter.
inline bool modifiersSatisfied(ModifierFlags required, ModifierFlags eventFlags) {
  return (eventFlags & required & Modifier::kMask) == (required & Modifier::kMask);
}

class HoldHotkey : public std::enable_shared_from_this<HoldHotkey> {
 public:
  using Callback = std::function<void()>;

  // Fails with the parser's error; no hotkey is made then.
  static std::variant<std::shared_ptr<HoldHotkey>, HotkeyParse::ParseError> make(std::string_view spec,
                                                                                 Callback onPress, Callback onRelease,
                                                                                 KeyEventSource& events,
                                                                                 MainLoop& loop);

  HoldHotkey(const HotkeyParse::Parsed& parsed, Callback onPress, Callback onRelease, KeyEventSource& events,
             MainLoop& loop);
  ~HoldHotkey();
  HoldHotkey(const HoldHotkey&) = delete;
  HoldHotkey& operator=(const HoldHotkey&) = delete;

  // Installs a global and a local monitor for key down, key up and modifier
  // changes (stopping first). Monitors the source refuses are not recorded.
  void start();
  // Removes the monitors; if held, clears that and calls onRelease at once.
  void stop();

  ModifierFlags required() const { return required_; }
  std::optional<KeyCode> keyCode() const { return keyCode_; }
  bool active() const { return active_; }
  size_t monitorCount() const { return monitors_.size() + localMonitors_.size(); }

 private:
  void handle(const KeyEvent& e);
  void check();
  void queue(const Callback& cb);

  ModifierFlags required_;
  std::optional<KeyCode> keyCode_;
  Callback onPress_, onRelease_;
  KeyEventSource& events_;
  MainLoop& loop_;
  bool active_ = false;
  bool modsOK_;
  bool keyDown_;
  std::uint64_t epoch_ = 0;  // bumped by stop(); a queued onPress of an older epoch drops out
  std::vector<MonitorId> monitors_, localMonitors_;
};

class ToggleHotkey : public std::enable_shared_from_this<ToggleHotkey> {
 public:
  using Callback = std::function<void()>;

  static std::variant<std::shared_ptr<ToggleHotkey>, HotkeyParse::ParseError> make(std::string_view spec,
                                                                                   Callback onToggle,
                                                                                   KeyEventSource& events,
                                                                                   MainLoop& loop);

  ToggleHotkey(const HotkeyParse::Parsed& parsed, Callback onToggle, KeyEventSource& events, MainLoop& loop);
  ~ToggleHotkey();
  ToggleHotkey(const ToggleHotkey&) = delete;
  ToggleHotkey& operator=(const ToggleHotkey&) = delete;

  // Installs a global and a local key-down monitor (stopping first).
  void start();
  void stop();

  ModifierFlags required() const { return required_; }
  std::optional<KeyCode> keyCode() const { return keyCode_; }
  size_t monitorCount() const { return monitors_.size() + localMonitors_.size(); }

 private:
  void handle(const KeyEvent& e);

  ModifierFlags required_;
  std::optional<KeyCode> keyCode_;
  Callback onToggle_;
  KeyEventSource& events_;
  MainLoop& loop_;
  std::vector<MonitorId> monitors_, localMonitors_;
};

}  // namespace hb::app
