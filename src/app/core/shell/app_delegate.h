// AppDelegate: the client's shell logic, independent of any toolkit.
//
// launch() connects the dictation controller's state changes to the status
// refresh (the icon's look and the hotkey hint, animated every 0.12 s while
// transcribing, restarting from the first frame each time), follows every configuration change (on the next main-loop
// turn, when the new configuration is in force) by rebuilding the hotkeys, and installs the hotkeys of the current
// configuration. reloadHotkeys() stops and drops every hotkey, then builds the hold hotkey from `hotkey`, the toggle
// hotkey from `toggleHotkey`, and two more that act at each press, from `pasteLastHotkey` (pasteLast()) and
// `undoHotkey` (undoLast()), when their trimmed texts are not empty; a text that does not parse leaves that hotkey
// uninstalled, silently. The hold hotkey begins and ends a recording; the toggle hotkey begins one from idle, error or
// unreachable, ends one while recording, and does nothing while transcribing.
//
// Where the client cannot watch the keyboard (Wayland), the wiring gives a
// ShortcutSource: reloadHotkeys() then binds the same hotkeys there, under
// the same rules, instead of installing key monitors, and routes the hold
// shortcut's press and release and the other shortcuts' presses the same way.
// A reload or the destructor that finds the hold shortcut pressed ends the
// recording, as stopping a held hotkey monitor does: its release may never
// come once the binding is gone.
//
// With keystrokes and Unicode tables in the Env, launch() has every paste of
// the Paster (dictation, paste last, paste again) remembered by a PasteUndo,
// which undoLast() asks to erase it; the key-downs of the configured hotkeys
// are not counted as typing. undoLast() says why when it erases nothing: a
// passing note ("Undo: the window that received the dictation no longer has
// the focus") and the log.
//
// While a recording falls back from the chosen microphone (MicrophoneChoice),
// the status hint starts with that notice; the status is redrawn when the
// notice comes or goes.
//
// The local server's decisions (registration, re-registration after an
// update, server mode changes, the poll timer, the three conditions) live in
// LocalServer, which the delegate composes: launch() runs its launch actions,
// each configuration change goes through handleServerModeChange, the model's
// arrival through onModelReady, and every status refresh reads the three
// conditions once for the icon and the timers. The icon also animates while
// the server starts. uninstall() asks, then removes everything the client
// set up (see Uninstall) and quits.
//
// With a Permissions object, launch() also starts the permission poll (every
// 3 s): hotkeys are rebuilt when input monitoring comes back, the permissions
// alert opens when a capability that held goes missing, the server pane opens
// when the local server newly needs approval (first-run done, local mode), and
// the status is refreshed. The icon shows the warning triangle while first-run
// setup is done and a capability is missing, once every check has answered;
// an offline local network is not missing (no alert, no triangle). The icon
// reads the last answers (Permissions::known()): an animation frame checks
// nothing, and the poll checks again only what is due (refreshDue()).
// showFirstWindow() opens what the user must see first: the first-run window
// until it is finished; otherwise, once the checks have answered, the
// permissions alert when something is missing, else the server pane when no
// server is chosen or the local server awaits approval.
//
// Threading: main loop only. Ownership: create with AppDelegate::create; every
// callback it hands out holds it weakly. AppState, the key source and the loop
// (or the shortcut source), and the undo's ports must outlive it. The
// destructor stops the hotkeys, unsubscribes and takes its handler off the
// Paster.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/hotkeys/hotkey.h"
#include "app/core/settings/state_store.h"
#include "app/core/shell/app_state.h"
#include "app/core/shell/local_server.h"
#include "app/core/shell/paste_undo.h"
#include "app/core/shell/permissions.h"
#include "app/core/shell/status.h"
#include "app/ports/alerts.h"
#include "app/ports/focused_window.h"
#include "app/ports/key_event_source.h"
#include "app/ports/key_injector.h"
#include "app/ports/login_item.h"
#include "app/ports/shortcut_source.h"
#include "app/ports/unicode_text.h"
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
    // The local server, launch at login and uninstall. Without alerts none
    // are shown; without a state store the record lives in memory only;
    // without a login item uninstall() leaves the session alone.
    Alerts* alerts = nullptr;
    StateStore* state = nullptr;
    std::string executablePath;
    std::function<void()> openServerPane;
    LoginItem* loginItem = nullptr;
    // What uninstall() removes, in order, and how the program ends.
    std::vector<std::string> uninstallFolders;
    std::vector<std::string> uninstallFiles;
    bool fromPackage = false;
    std::function<void()> quit;
    // The permission poll and the first window; without permissions neither
    // polls nor waits, and every capability counts as present.
    Permissions* permissions = nullptr;
    std::function<void()> showOnboarding;
    std::function<void()> showPermissionsAlert;
    // When set, the hotkeys are bound here and `keys` is not watched for them.
    ShortcutSource* shortcuts = nullptr;
    // A passing note to the user (a tray message); absent: only logged.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Undo of the last paste: the keystrokes that erase it (the paster's
    // own), which window has the focus (absent: every undo is refused, saying
    // so) and the tables that count characters. Without keystrokes or tables
    // there is no undo.
    KeyInjector* keystrokes = nullptr;
    FocusedWindow* focusedWindow = nullptr;
    const UnicodeText* unicode = nullptr;
    // Told of every undo's outcome (the BackSpaces pressed, or why none
    // were), after the user was.
    std::function<void(const Result<std::size_t>&)> onUndo;
  };

  // What pasteLast() says when the history holds no text.
  static constexpr const char* kNothingToPaste = "No dictation to paste yet";

  enum class FirstWindow { none, onboarding, permissionsAlert, serverPane };
  static constexpr std::chrono::milliseconds kPermissionPollPeriod{3000};

  static constexpr std::chrono::milliseconds kAnimationPeriod{120};

  static std::shared_ptr<AppDelegate> create(Env env);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void launch();
  void reloadHotkeys();
  // The status refresh: redraws the status, then starts or stops the server
  // poll and the icon animation.
  void refreshStatus();
  // Asks, then removes what the client set up and quits (see Uninstall).
  void uninstall();
  // Pastes the newest dictated text of the history again, through the
  // normal paste path, into the focused window; says so when there is none.
  void pasteLast();
  // Pastes `text` through the normal paste path (the history's "Paste again").
  void pasteText(const std::string& text);
  // Erases what the last paste inserted, or says why it does not (see
  // PasteUndo).
  void undoLast();
  // Opens the first window the user must see (see above); returns at once,
  // the choice may wait for the permission checks' first answers.
  void showFirstWindow();
  // What showFirstWindow() opens, by the configuration and `status`.
  FirstWindow firstWindowFor(const PermissionStatus& status) const;
  void permissionsTick();
  bool pollingPermissions() const { return permTimer_.has_value(); }

  LocalServer& localServer() { return *localServer_; }
  bool animating() const { return animTimer_.has_value(); }

  const std::shared_ptr<HoldHotkey>& holdHotkey() const { return hold_; }
  const std::shared_ptr<ToggleHotkey>& toggleHotkey() const { return toggle_; }

 private:
  struct NoAlerts;
  struct NoLoginItem;
  explicit AppDelegate(Env env);
  void stopHotkeys();
  void stopReactions();
  void onToggle();
  void onShortcut(ShortcutId id, ShortcutEdge edge);
  void bindShortcuts();
  // A hotkey that runs `action` at each press; none for an empty or bad text.
  std::shared_ptr<ToggleHotkey> pressHotkey(const std::string& text, std::function<void(AppDelegate&)> action);
  void tellOwnHotkeys();
  void updateIcon();
  void startPermissionsPolling();
  bool permissionsMissing() const;

  Env env_;
  std::unique_ptr<NoAlerts> noAlerts_;
  std::unique_ptr<NoLoginItem> noLoginItem_;
  std::unique_ptr<StateStore> memoryState_;
  std::shared_ptr<LocalServer> localServer_;
  LocalServer::Conditions conditions_;  // as read by the last status refresh
  std::shared_ptr<HoldHotkey> hold_;
  std::shared_ptr<ToggleHotkey> toggle_;
  std::shared_ptr<ToggleHotkey> pasteLastHotkey_;
  std::shared_ptr<ToggleHotkey> undoHotkey_;
  std::unique_ptr<PasteUndo> pasteUndo_;
  bool shortcutsBound_ = false;
  bool holdShortcutDown_ = false;
  std::optional<AppState::ObserverId> configObserver_;
  std::optional<ModelDownloader::ObserverId> downloadObserver_;
  std::optional<ModelDownloader::ObserverId> modelReadyObserver_;
  std::optional<MicrophoneChoice::ObserverId> micObserver_;
  std::optional<TimerId> animTimer_;
  std::optional<TimerId> permTimer_;
  bool lastInputMonitoring_ = false;
  bool lastAllPerms_ = false;
  ServiceStatus lastDaemonStatus_ = ServiceStatus::notRegistered;
  std::int64_t animIdx_ = 0;
};

}  // namespace hb::app
