// What the desktop client uses of a Wayland session: for each capability
// (hotkeys, the paste keystroke, the clipboard) every candidate backend is
// probed and listed in order of preference, so the log shows the whole
// choice, and the first that works is taken. Without a keystroke backend
// the text is only copied, or, without a clipboard either, shown.
//
// Threading: made, used and destroyed on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/dictation/paster.h"
#include "app/core/dictation/port_tracing.h"
#include "app/core/hotkeys/shortcut_debounce.h"
#include "app/core/hotkeys/shortcut_fallback.h"
#include "app/core/settings/state_store.h"
#include "app/core/shell/desktop_session.h"
#include "app/linux/hotkey_socket/hotkey_socket.h"
#include "app/linux/linux_permission_checks.h"
#include "app/linux/portal/portal_global_shortcuts.h"
#include "app/linux/portal/portal_remote_desktop.h"
#include "app/linux/wayland/wayland_connection.h"
#include "app/linux/wayland/wayland_key_injector.h"
#include "app/linux/wayland/wayland_selections.h"
#include "app/linux/wl_copy/wl_copy_pasteboard.h"
#include "app/ports/alerts.h"
#include "app/ports/key_injector.h"
#include "app/ports/pasteboard.h"
#include "base/log.h"
#include "base/main_loop.h"

namespace hb::app {

// A Wayland session without a keystroke backend presses nothing.
struct NoKeystrokes final : KeyInjector {
  void post(const std::vector<KeyStroke>&) override {}
};

// A Wayland session's adapters, and what was chosen of them. Members are
// destroyed in reverse order: the adapters before the Wayland connection
// they use, and the log and the restore token's store after everything
// that uses them. The adapters' callbacks hold this object's address, so it
// never moves.
struct WaylandAdapters {
  WaylandAdapters() = default;
  WaylandAdapters(const WaylandAdapters&) = delete;
  WaylandAdapters& operator=(const WaylandAdapters&) = delete;

  // The chosen keystroke backend, or one that presses nothing.
  KeyInjector& keystrokes() { return chosen.keystroke != nullptr ? *chosen.keystroke : noKeystrokes; }
  // From now on the RemoteDesktop portal's restore token is kept in `state`.
  void keepRestoreTokenIn(StateStore& state);

  StderrLogger log;
  // The RemoteDesktop portal's restore token lives in the state file, which
  // is opened later; it is first needed at the first paste.
  std::optional<PortalRemoteDesktop::TokenStore> portalTokens;
  std::unique_ptr<WaylandConnection> connection;
  std::unique_ptr<WaylandKeyInjector> virtualKeyboard;
  std::unique_ptr<WaylandSelections> dataControl;
  SelectionPair dataControlPair;
  std::unique_ptr<PortalGlobalShortcuts> portalShortcuts;
  std::unique_ptr<DebouncedShortcuts> debouncedShortcuts;
  std::unique_ptr<PortalRemoteDesktop> remoteDesktop;
  SelectionPair portalClipboard;
  std::unique_ptr<HotkeySocket> hotkeySocket;
  std::unique_ptr<WlCopyPasteboard> wlCopyClipboard, wlCopyPrimary;
  SelectionPair wlCopy;
  // The portal's shortcuts, and the socket if the portal fails later.
  std::unique_ptr<ShortcutFallback> shortcutFallback;
  DesktopBackends chosen;
  bool copyOnlyAsked = false;
  NoKeystrokes noKeystrokes;
  // The chosen clipboard's selections, set and restored at every paste.
  std::vector<std::reference_wrapper<Pasteboard>> pasteboards;
};

// Probes every candidate on `loop` and logs the choice on standard error.
std::unique_ptr<WaylandAdapters> chooseWaylandBackends(MainLoop& loop,
                                                       const std::function<const char*(const char*)>& getenv);

// What the preferences' hotkey pane says of the backends.
std::string waylandBackendNote(const WaylandAdapters& a);

// What the capability checks say of key events and keystrokes: the backend
// chosen at start, or why there is none.
void describeWaylandChoice(const WaylandAdapters& a, LinuxPermissionChecks::Options& checks);

// Where nothing can press keys in other applications, the paster only
// copies, and `alerts` tells the user to paste (or shows the text).
void copyOnlyWithoutKeystrokes(const WaylandAdapters& a, Paster& paster, Alerts& alerts, const TraceSink& trace);

}  // namespace hb::app
