// PortalRemoteDesktop: paste keystrokes and the clipboard through the desktop
// portal's RemoteDesktop and Clipboard interfaces, for Wayland desktops that
// offer no virtual keyboard or clipboard protocol to ordinary clients.
//
// Sessions. One RemoteDesktop session per dictation: keys().prepare() (the
// recording started) or the first post() opens it, with the keyboard as the
// only device, persist mode 2 (until revoked) and the restore token of the
// last start, so the user consents once; every Start answers with a new
// single-use token, which replaces the stored one at once. The session is
// closed `linger` after the last keystroke or clipboard write (time enough
// for the paster to restore the clipboard through it), or `idleClose` after
// it started when nothing was posted, so no sharing indicator stays up.
//
// Keystrokes. post() while the session is still starting keeps the strokes
// and sends them once it runs, unless that took longer than `staleStrokes`:
// by then the paster may already have put the user's clipboard back, and a
// late Shift+Insert would paste the wrong thing. Each stroke becomes evdev key
// notifications with exactly its modifiers pressed around it.
//
// Clipboard. Where `clipboard` is set, each session also asks for the
// clipboard; clipboard() then offers our content to other programs (served on
// SelectionTransfer), reads theirs with SelectionRead, and follows
// SelectionOwnerChanged. Outside a running session it gives no item list and
// writes nothing. Its content ends with the session, which the portal gives
// no way around. A desktop that starts the session without sharing the
// clipboard is reported once per session (the paste would insert the old
// clipboard), so the wiring can fall back to copy-only.
//
// Failures (no portal, refused consent, a broken reply) end the attempt and go
// to the error handler with a message a user can act on; the strokes are
// dropped.
//
// Threading: main loop (the Qt event loop's thread) only. Writing our content
// into readers' pipes happens on one thread of this object's, one reader at a
// time, with Options::maxQueuedWrites waiting at most (more are refused) and
// each write bounded; it posts each end back to the loop, and is joined when
// this object goes.
// Ownership: owned by the application's wiring; `loop` outlives it. The
// KeyInjector and Pasteboard live as long as this object.
#pragma once

#include <QDBusConnection>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/settings/state_store.h"
#include "app/ports/key_injector.h"
#include "app/ports/pasteboard.h"
#include "base/error.h"
#include "base/main_loop.h"

namespace hb::app {

class PortalRemoteDesktop {
 public:
  struct Options {
    bool clipboard = true;
    std::chrono::milliseconds linger{1500};
    std::chrono::milliseconds idleClose{std::chrono::minutes(3)};
    std::chrono::milliseconds staleStrokes{750};
    // The longest wait for another program's clipboard bytes.
    // Also the longest a reader of ours may stall.
    std::chrono::milliseconds readTimeout{800};
    // The longest one read of another program's bytes may take in all.
    std::chrono::milliseconds readTotalTimeout{1000};
    std::size_t maxTransferBytes = std::size_t{64} << 20;
    // Serving our content: how many readers may wait for the one being
    // served, and the longest one reader is served in all.
    std::size_t maxQueuedWrites = 4;
    std::chrono::milliseconds writeTimeout{5000};
  };
  // Where the restore token lives between runs (the state file in the
  // program; memory in tests).
  struct TokenStore {
    std::function<std::optional<std::string>()> load;
    std::function<void(const std::string&)> save;
  };
  // The token kept under StateStore::kRemoteDesktopTokenKey; a failed write
  // is logged through `onError` and the token kept in memory.
  static TokenStore tokensIn(StateStore& store, std::function<void(const Error&)> onError);
  using ErrorHandler = std::function<void(const Error&)>;

  PortalRemoteDesktop(QDBusConnection bus, MainLoop& loop, TokenStore tokens, ErrorHandler onError, Options options);
  PortalRemoteDesktop(QDBusConnection bus, MainLoop& loop, TokenStore tokens, ErrorHandler onError)
      : PortalRemoteDesktop(std::move(bus), loop, std::move(tokens), std::move(onError), Options{}) {}
  ~PortalRemoteDesktop();
  PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
  PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

  KeyInjector& keys();
  Pasteboard& clipboard();

  // A session has started and not yet closed.
  bool sessionRunning() const;
  // The running session shares the clipboard with us.
  bool clipboardShared() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace hb::app
