// PortalGlobalShortcuts: our two hotkeys as global shortcuts bound through the
// desktop portal's GlobalShortcuts interface, for Wayland desktops where the
// client cannot watch the keyboard.
//
// bind() first registers our app id with the portal's host Registry (newer
// portals refuse sessions from a host program they cannot name; one without
// the Registry goes on without it), then creates a session and binds the
// stable ids "hold" and "toggle", each with its description and, where our
// hotkey text translates, the preferred trigger ("CTRL+ALT+space"). The
// desktop may let the user pick other keys; ours are only a suggestion.
// Activated delivers a press, Deactivated a release. Signals of any other
// session are dropped: some portals relay every session's signals to every
// client, and some broadcast ones with no session at all.
//
// Everything after bind() is asynchronous. A failure at any step ends the
// attempt and goes to the error handler as one message naming the step and
// what the portal said ("GlobalShortcuts portal: CreateSession: An app id is
// required ..."); nothing is delivered then. bind() again starts a new session
// (the old one is closed), since portals bind a session's shortcuts once.
//
// Repeats while a key is held are not filtered here: wrap this source in
// DebouncedShortcuts.
//
// Threading: main loop (the Qt event loop's thread) only; handlers run there.
// Ownership: owned by the application's wiring; the connection is shared.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ports/shortcut_source.h"
#include "base/error.h"

namespace hb::app {

class PortalGlobalShortcuts final : public ShortcutSource {
 public:
  // Our desktop entry's id: the name the desktop lists our shortcuts under.
  static constexpr const char* kAppId = "net.hushbeacon.HushBeacon";
  using ErrorHandler = std::function<void(const Error&)>;

  // `onReady` (optional) runs once the desktop has accepted the bindings.
  PortalGlobalShortcuts(QDBusConnection bus, ErrorHandler onError, std::function<void()> onReady = {});
  ~PortalGlobalShortcuts() override;
  PortalGlobalShortcuts(const PortalGlobalShortcuts&) = delete;
  PortalGlobalShortcuts& operator=(const PortalGlobalShortcuts&) = delete;

  void bind(const std::vector<ShortcutBinding>& bindings, Handler handler) override;
  void unbind() override;
  std::string describe() const override { return "GlobalShortcuts portal"; }

  // The session our signals must carry; empty until CreateSession answered.
  QString sessionHandle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hb::app
