// The desktop client's windows: the preferences, the history, the first-run
// setup and the permissions alert, each made on first use and kept; and its
// permanent face on the desktop, the tray icon or, without a tray, the status
// window. The delegate reaches them through the callbacks wire() puts in its
// Env; the history's "Paste again" pastes through the delegate.
//
// Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/dictation/paster.h"
#include "app/core/dictation/port_tracing.h"
#include "app/core/shell/app_delegate.h"
#include "app/core/shell/app_state.h"
#include "app/core/shell/permissions.h"
#include "app/core/ui/hotkey_display.h"
#include "app/core/ui/permissions_alert_model.h"
#include "app/core/ui/prefs_model.h"
#include "app/ports/key_event_source.h"
#include "app/ports/login_item.h"
#include "app/ports/system_log.h"
#include "app/qt/history_window.h"
#include "app/qt/onboarding_window.h"
#include "app/qt/permissions_alert_window.h"
#include "app/qt/prefs_window.h"
#include "app/qt/qt_alerts.h"
#include "app/qt/tray_presence.h"
#include "base/main_loop.h"

namespace hb::app {

class ClientWindows {
 public:
  struct Env {
    AppState& appState;
    MainLoop& loop;
    Executor& background;  // the first-run setup's server checks
    Permissions& permissions;
    LoginItem& loginItem;
    KeyEventSource& keys;  // the hotkey fields record through it
    SystemLog& log;        // every notice is logged
    const TraceSink& trace;
    // Made after the windows: the preferences' uninstall, the first-run
    // setup's finish and the tray's undo go to it once it exists.
    const std::shared_ptr<AppDelegate>& delegate;
    Paster::Chord pasteChord;
    // On Wayland notices go to the tray as well.
    bool wayland = false;
    // The note under the preferences' hotkeys: which backends serve on
    // Wayland, empty on X11. Asked when the pane is first made, since a
    // portal that fails after start hands the hotkeys to the socket.
    std::function<std::string()> backendNote;
    // The preferences' level meter's own capture.
    AudioInput* meter = nullptr;
  };

  explicit ClientWindows(Env env);
  ~ClientWindows();
  ClientWindows(const ClientWindows&) = delete;
  ClientWindows& operator=(const ClientWindows&) = delete;

  // The status drawing, the alerts and the windows the delegate opens.
  void wire(AppDelegate::Env& shell);

  void openPrefs(std::optional<PrefsTab> tab);
  // The history window, in front, on the newest dictation.
  void openHistory();
  void showOnboarding();
  // Made when a capability is missing at start or goes missing later; it
  // closes by itself once all four hold again.
  void showPermissionsAlert();
  // Starting HushBeacon again brings it forward: the preferences beside a
  // tray icon, the status window without one.
  void presentAgain();

  Alerts& alerts() { return alerts_; }
  bool usingTray() const { return presence_.usingTray(); }

  // Destroys the windows and their models, once no background task can
  // reach them any more.
  void close();

 private:
  Env env_;
  // The hotkey fields in every window record through the same key source
  // as the hotkeys.
  HotkeyCaptureCoordinator captureCoordinator_;
  std::unique_ptr<qt::PrefsWindow> prefs_;
  std::unique_ptr<qt::HistoryWindow> history_;
  QPointer<qt::OnboardingWindow> onboarding_;
  std::unique_ptr<PermissionsAlertModel> alertModel_;
  std::unique_ptr<qt::PermissionsAlertWindow> alertWindow_;
  qt::TrayPresence presence_;
  qt::QtAlerts alerts_;
  std::string shownHint_;  // the status hint last traced
};

}  // namespace hb::app
