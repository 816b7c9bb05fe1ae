// HotkeySocket: the ShortcutSource of a compositor key binding. The user binds
// keys in the compositor to `HushBeacon hotkey press|release|toggle`; each run
// of that command hands one message to the running client over this socket.
//
// The socket is a Unix SOCK_SEQPACKET socket, "hotkey.sock", in the user's
// private runtime folder ($XDG_RUNTIME_DIR/hushbeacon, else
// /tmp/hushbeacon-<uid>), which open() creates with mode 0700 when missing and
// refuses when it is a link, not a folder, belongs to another uid or is open
// to other users. Every connection's peer uid (SO_PEERCRED) must be ours. A
// connection from another uid, a message that does not parse (see
// hotkey_message.h) or is longer than a message can be, and a connection that
// stays open without sending are dropped with one log line each; nothing a
// peer sends can block the client or end its listening. At most
// kMaxConnections connections are served at once; a further one pushes out
// the oldest.
//
// bind() ignores the hotkey texts: the keys are the compositor's business.
// Messages arriving while nothing is bound are dropped. The "paste-last" and
// "undo-last" messages are commands rather than hotkeys: they go to the
// handler of setCommandHandler(), bound or not, so `HushBeacon paste-last`
// works whatever serves the hotkeys (key monitors on X11, a portal), and are
// dropped while there is none.
//
// Threading: a thread of the socket's own accepts and reads, and posts each
// message to the main loop, where the handlers run. bind(), unbind(),
// setCommandHandler() and the destructor run on the main loop; once unbind()
// returns the binding's handler no longer runs, once the destructor returns
// neither does the commands' one.
// The destructor stops the thread and removes the socket file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/ports/shortcut_source.h"
#include "base/error.h"
#include "base/log.h"
#include "base/main_loop.h"
#include "base/unique_fd.h"

namespace hb::app {

class HotkeySocket final : public ShortcutSource {
 public:
  static constexpr const char* kSocketName = "hotkey.sock";
  static constexpr int kMaxConnections = 8;
  // A connection that has sent nothing for this long is closed.
  static constexpr std::chrono::milliseconds kIdleLimit{2000};

  // The per-user runtime folder for this environment (runtime_folder.h).
  static std::string folderPath(const std::function<const char*(const char*)>& getenv);
  // Creates `folder` (mode 0700) when missing; refuses one that is a link,
  // not a folder, someone else's, or open to others (runtime_folder.h).
  static Status preparePrivateFolder(const std::string& folder);

  // Listens at `folder`/hotkey.sock, replacing a socket file left there (the
  // caller holds the single-instance lock, so no other client listens).
  static Result<std::unique_ptr<HotkeySocket>> open(MainLoop& loop, Logger& log, const std::string& folder);
  ~HotkeySocket() override;
  HotkeySocket(const HotkeySocket&) = delete;
  HotkeySocket& operator=(const HotkeySocket&) = delete;

  void bind(const std::vector<ShortcutBinding>& bindings, Handler handler) override;
  void unbind() override;
  std::string describe() const override;
  // Where "paste-last" and "undo-last" go (see above); empty: dropped.
  void setCommandHandler(Handler handler);

  const std::string& path() const { return path_; }

 private:
  struct Shared;
  HotkeySocket(MainLoop& loop, Logger& log, std::string path, UniqueFd listener, UniqueFd wake);
  void serve();

  MainLoop& loop_;
  Logger& log_;
  std::string path_;
  UniqueFd listener_;
  UniqueFd wake_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The command's side: sends `message` to the client listening in `folder`.
// Fails with "HushBeacon is not running ..." when nothing listens, and when
// the listener is not of this user's. The whole exchange, connect included,
// ends within about `limit`: a client that is stopped or wedged (its backlog
// full) makes it fail instead of hanging the compositor's key binding.
inline constexpr std::chrono::milliseconds kHotkeySendLimit{1000};
Status sendHotkeyMessage(const std::string& folder, std::string_view message,
                         std::chrono::milliseconds limit = kHotkeySendLimit);

}  // namespace hb::app
