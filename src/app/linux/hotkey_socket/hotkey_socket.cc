#include "app/linux/hotkey_socket/hotkey_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

#include "app/core/hotkeys/hotkey_message.h"
#include "app/linux/xdg/runtime_folder.h"
#include "base/strings.h"

namespace hb::app {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::optional<ucred> peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred;
}

}  // namespace

struct HotkeySocket::Shared {
  // Main loop only.
  Handler handler;
  Handler commands;
};

namespace {

bool isCommand(ShortcutId id) { return id == ShortcutId::pasteLast || id == ShortcutId::undoLast; }

}  // namespace

std::string HotkeySocket::folderPath(const std::function<const char*(const char*)>& getenv) {
  return runtimeFolderPath(getenv);
}

Status HotkeySocket::preparePrivateFolder(const std::string& folder) { return app::preparePrivateFolder(folder); }

Result<std::unique_ptr<HotkeySocket>> HotkeySocket::open(MainLoop& loop, Logger& log, const std::string& folder) {
  if (Status ready = preparePrivateFolder(folder); !ready.ok()) return Error::wrap("hotkey socket", ready.error());
  const std::string path = folder + "/" + kSocketName;
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return Error("hotkey socket: the path " + path + " is too long");
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error("hotkey socket: " + errnoText(errno));
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(strformat("hotkey socket: bind %s: %s", path.c_str(), errnoText(errno).c_str()));
  }
  if (::listen(fd.get(), 16) != 0) return Error("hotkey socket: listen: " + errnoText(errno));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error("hotkey socket: eventfd: " + errnoText(errno));
  return std::unique_ptr<HotkeySocket>(new HotkeySocket(loop, log, path, std::move(fd), std::move(wake)));
}

HotkeySocket::HotkeySocket(MainLoop& loop, Logger& log, std::string path, UniqueFd listener, UniqueFd wake)
    : loop_(loop),
      log_(log),
      path_(std::move(path)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([this] { serve(); });
}

HotkeySocket::~HotkeySocket() {
  shared_->handler = nullptr;
  shared_->commands = nullptr;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  ::unlink(path_.c_str());
}

void HotkeySocket::bind(const std::vector<ShortcutBinding>&, Handler handler) { shared_->handler = std::move(handler); }

void HotkeySocket::unbind() { shared_->handler = nullptr; }

void HotkeySocket::setCommandHandler(Handler handler) { shared_->commands = std::move(handler); }

std::string HotkeySocket::describe() const { return "compositor key binding"; }

// One thread multiplexes the listener and the open connections with poll(),
// every descriptor non-blocking: no peer can hold it up.
void HotkeySocket::serve() {
  using Clock = std::chrono::steady_clock;
  struct Connection {
    UniqueFd fd;
    Clock::time_point lastHeard;
  };
  std::deque<Connection> conns;
  const uid_t self = ::getuid();
  std::weak_ptr<Shared> weak = shared_;

  const auto deliver = [this, weak](HotkeyMessage msg) {
    loop_.post([weak, msg] {
      auto shared = weak.lock();
      if (!shared) return;
      // A copy: the handler may replace itself while it runs.
      const Handler to = isCommand(msg.id) ? shared->commands : shared->handler;
      if (to) to(msg.id, msg.edge);
    });
  };

  // Reads every message waiting on `fd`; false when the connection is done.
  const auto drain = [&](int fd) {
    // One byte more than the longest message, so a longer one is seen as such;
    // MSG_TRUNC makes recv report the datagram's real length all the same.
    std::uint8_t buf[kMaxHotkeyMessage + 1];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (static_cast<std::size_t>(n) > kMaxHotkeyMessage) {
        log_.printf("hotkey socket: dropped a message of %zd bytes (too long)", n);
        continue;
      }
      if (auto msg = parseHotkeyMessage(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) {
        deliver(*msg);
      } else {
        log_.printf("hotkey socket: dropped a malformed message of %zd bytes", n);
      }
    }
  };

  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    fds.push_back({listener_.get(), POLLIN, 0});
    for (const Connection& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
    int timeout = -1;
    const auto now = Clock::now();
    for (const Connection& c : conns) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.lastHeard + kIdleLimit - now).count();
      timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                            : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log_.printf("hotkey socket: poll: %s; no longer listening", errnoText(errno).c_str());
      // Let senders see at once that nobody listens, instead of filling a
      // backlog nobody accepts from.
      ::unlink(path_.c_str());
      listener_.reset();
      return;
    }
    if (fds[0].revents != 0) return;

    // Connections first: the listener may add to (and push out of) the list.
    const auto after = Clock::now();
    std::deque<Connection> kept;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      Connection& c = conns[i];
      const short ev = fds[i + 2].revents;
      bool open = true;
      if (ev & POLLIN) {
        open = drain(c.fd.get());
        c.lastHeard = after;
      } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
        open = false;
      } else if (after - c.lastHeard >= kIdleLimit) {
        log_.line("hotkey socket: closed a connection that sent nothing");
        open = false;
      }
      if (open) kept.push_back(std::move(c));
    }
    conns = std::move(kept);

    if (fds[1].revents & POLLIN) {
      for (;;) {
        UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!peer) {
          // Out of descriptors or memory, the pending connection stays and
          // poll() would report it again at once: make room, and breathe.
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            log_.printf("hotkey socket: accept: %s", errnoText(errno).c_str());
            if (!conns.empty()) conns.pop_front();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          break;  // EAGAIN: none left (other failures: that peer gave up)
        }
        auto cred = peerCredentials(peer.get());
        if (!cred || cred->uid != self) {
          log_.printf("hotkey socket: refused a connection from uid %d (not this user's)",
                      cred ? static_cast<int>(cred->uid) : -1);
          continue;
        }
        if (conns.size() >= static_cast<std::size_t>(kMaxConnections)) {
          log_.line("hotkey socket: too many open connections; closed the oldest");
          conns.pop_front();
        }
        conns.push_back({std::move(peer), after});
      }
    }
  }
}

namespace {

// SO_SNDTIMEO for the time left until `deadline`, never zero (which means
// "no limit").
void limitSending(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  const long long us = std::max<long long>(left.count(), 1000);
  timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

Status sendHotkeyMessage(const std::string& folder, std::string_view message, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string path = folder + "/" + HotkeySocket::kSocketName;
  sockaddr_un addr{};
  if (!fillAddress(path, addr)) return Error("the path " + path + " is too long");
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return Error("socket: " + errnoText(errno));
  // A Unix socket's connect() waits for room in the listener's backlog as
  // long as SO_SNDTIMEO allows, for ever by default: bound it before the
  // connect, and the send after it with what is left.
  limitSending(fd.get(), deadline);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) {
      return Error("HushBeacon is not running (nothing listens at " + path + ")");
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) {
      return Error(strformat("HushBeacon does not answer at %s (its queue stayed full for %lld ms)", path.c_str(),
                             static_cast<long long>(limit.count())));
    }
    return Error(strformat("cannot reach HushBeacon at %s: %s", path.c_str(), errnoText(err).c_str()));
  }
  auto cred = peerCredentials(fd.get());
  if (!cred || cred->uid != ::getuid()) {
    return Error("HushBeacon is not running for this user (" + path + " is another user's)");
  }
  // The client reads without blocking, so a send never waits for long; the
  // rest of the bound keeps a wedged client from hanging the key binding.
  limitSending(fd.get(), deadline);
  const ssize_t sent = ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(message.size())) {
    return Error(
        strformat("sending to HushBeacon at %s: %s", path.c_str(), sent < 0 ? errnoText(errno).c_str() : "cut short"));
  }
  return Ok();
}

}  // namespace hb::app
