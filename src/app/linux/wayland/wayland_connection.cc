/*
 * Keeps a Wayland connection served by a thread of its own. open() lists and binds the globals in
 * one registry round trip, marks them settled, makes a non-blocking wake pipe and starts loop().
 * Each round of loop() prepares a read, flushes, and polls the display socket, the wake pipe and
 * every served write. It then reads and dispatches events, advances the writes and runs queued
 * commands. run() queues a Command under mu, wakes the thread through the pipe and waits on cv.
 * markLost() ends every waiter once the socket fails. queueWrite() appends transfers that
 * pumpWrites() matches to poll entries by position.
 */
#include "app/linux/wayland/wayland_connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "wayland/ext-data-control-v1-client.h"
#include "wayland/virtual-keyboard-unstable-v1-client.h"
#include "wayland/wlr-data-control-unstable-v1-client.h"

namespace hb::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The highest versions whose messages our protocol descriptions carry.
constexpr std::uint32_t kSeatVersion = 1;
// Bound with std::min against what the compositor offers, so a compositor at wlr version 3 gets
// version 2 and one at version 1 gets version 1.
constexpr std::uint32_t kExtDataControlVersion = 1;
constexpr std::uint32_t kWlrDataControlVersion = 2;

// The registry listener's user data: probe() fills it with bind false, open() with bind true and
// keeps it in Impl.
struct Bound {
  WaylandConnection::Globals globals;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* virtualKeyboard = nullptr;
  ext_data_control_manager_v1* extDataControl = nullptr;
  zwlr_data_control_manager_v1* wlrDataControl = nullptr;
  bool bind = false;  // false: only list what is there
  // Set once open() has listed the globals, before the connection's thread
  // starts: globals announced later are not taken up, so what globals()
  // reports and the bound objects never change under the threads reading them.
  bool settled = false;
};

// Records each global we use as it is announced and binds it only when bind is set; every other
// interface is ignored.
void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* b = static_cast<Bound*>(data);
  if (b->settled) return;
  const std::string iface = interface;
  if (iface == wl_seat_interface.name) {
    if (b->globals.seat) return;  // the first seat is the user's
    b->globals.seat = true;
    if (b->bind) b->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, kSeatVersion));
  } else if (iface == zwp_virtual_keyboard_manager_v1_interface.name) {
    b->globals.virtualKeyboard = true;
    if (b->bind) {
      b->virtualKeyboard = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    }
  } else if (iface == ext_data_control_manager_v1_interface.name) {
    // The clamped version is both what Globals reports and the version the proxy is bound at, so
    // the two always agree.
    b->globals.extDataControlVersion = std::min(version, kExtDataControlVersion);
    if (b->bind) {
      b->extDataControl = static_cast<ext_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &ext_data_control_manager_v1_interface, b->globals.extDataControlVersion));
    }
  } else if (iface == zwlr_data_control_manager_v1_interface.name) {
    b->globals.wlrDataControlVersion = std::min(version, kWlrDataControlVersion);
    if (b->bind) {
      b->wlrDataControl = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, b->globals.wlrDataControlVersion));
    }
  }
}

// Removals are ignored: once settled, the bound set stays as open() left it.
void onGlobalRemove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

// An empty name passes nullptr, which lets libwayland take $WAYLAND_DISPLAY.
wl_display* connect(const std::string& name) { return wl_display_connect(name.empty() ? nullptr : name.c_str()); }

// Must run right after a failed connect, since it reports the errno that connect left behind.
Error connectError(const std::string& name) {
  const char* env = std::getenv("WAYLAND_DISPLAY");
  // Shows the given name, else a non-empty $WAYLAND_DISPLAY, else "wayland-0".
  const std::string shown = !name.empty() ? name : (env && *env ? env : "wayland-0");
  return Error("wayland: cannot connect to \"" + shown + "\": " + std::strerror(errno));
}

// Shared by run() and the thread, with its flags read and written under Impl::mu. The thread sets
// started before calling fn and done after fn and its flush. abandoned tells the thread to skip a
// command that no caller waits for any more.
struct Command {
  std::function<void()> fn;
  bool started = false;
  bool done = false;
  bool abandoned = false;
};

// A served transfer in progress.
struct PendingWrite {
  int fd;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t offset = 0;
  SteadyClock::time_point lastProgress;
};

}  // namespace

// mu guards commands, stop, lost and every Command's flags. writes and the Wayland objects are
// touched only by the thread, or before it starts and after it is joined.
struct WaylandConnection::Impl {
  Options options;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Bound bound;
  int wakeRead = -1;
  int wakeWrite = -1;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Command>> commands;
  bool stop = false;
  bool lost = false;  // guarded by mu
  std::thread thread;

  // Thread only.
  std::vector<PendingWrite> writes;

  ~Impl();
  void loop();
  void runCommands();
  void pumpWrites(const std::vector<pollfd>& fds, std::size_t first);
  void markLost();
};

// Sets stop under the lock, then writes a wake byte so a blocked poll() returns. The thread is
// joined before any proxy is destroyed, because loop() still uses them.
WaylandConnection::Impl::~Impl() {
  if (thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, "x", 1);
    thread.join();
  }
  // Closes transfers still in flight. The bound objects go before the registry and the display,
  // and the flush sends their destroy requests before disconnecting.
  for (auto& w : writes) {
    if (w.fd >= 0) ::close(w.fd);
  }
  if (display) {
    if (bound.extDataControl) ext_data_control_manager_v1_destroy(bound.extDataControl);
    if (bound.wlrDataControl) zwlr_data_control_manager_v1_destroy(bound.wlrDataControl);
    if (bound.virtualKeyboard) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(bound.virtualKeyboard));
    if (bound.seat) wl_seat_destroy(bound.seat);
    if (registry) wl_registry_destroy(registry);
    wl_display_flush(display);
    wl_display_disconnect(display);
  }
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
}

// Under the lock, every queued command is marked abandoned and every waiter woken. After that,
// run() refuses new work and a running command's caller stops waiting.
void WaylandConnection::Impl::markLost() {
  std::lock_guard<std::mutex> lock(mu);
  lost = true;
  // Nothing queued will run now.
  for (auto& c : commands) c->abandoned = true;
  commands.clear();
  cv.notify_all();
}

// Drains the non-blocking wake pipe before taking commands. A byte written after the drain wakes
// the next poll(), so no queued command is left waiting.
void WaylandConnection::Impl::runCommands() {
  char buf[64];
  while (::read(wakeRead, buf, sizeof buf) > 0) {
  }
  for (;;) {
    std::shared_ptr<Command> cmd;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (commands.empty()) return;
      cmd = commands.front();
      commands.pop_front();
      // A command its caller gave up on is dropped without being marked started.
      if (cmd->abandoned) continue;
      cmd->started = true;
    }
    // Runs without the lock, so other callers can queue meanwhile. The flush sends fn's requests
    // before done is reported.
    cmd->fn();
    wl_display_flush(display);
    {
      std::lock_guard<std::mutex> lock(mu);
      cmd->done = true;
    }
    cv.notify_all();
  }
}

// fds[first + i] belongs to writes[i]. If a handler queued a fourth write after three were polled,
// polled is min(4, 3) = 3, and the fourth is kept untouched for the next round.
void WaylandConnection::Impl::pumpWrites(const std::vector<pollfd>& fds, std::size_t first) {
  const auto now = SteadyClock::now();
  std::vector<PendingWrite> kept;
  // Writes queued while dispatching have no poll entry yet: next round.
  const std::size_t polled = std::min(writes.size(), fds.size() - first);
  for (std::size_t i = polled; i < writes.size(); ++i) {
    if (writes[i].fd >= 0) kept.push_back(writes[i]);
  }
  for (std::size_t i = 0; i < polled; ++i) {
    PendingWrite& w = writes[i];
    if (w.fd < 0) continue;  // dropped for a newer reader while dispatching
    const short revents = fds[first + i].revents;
    bool finished = false;
    // Error or hangup on the pipe ends the transfer without another write.
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      finished = true;  // the reader is gone
    } else if (revents & POLLOUT) {
      // Writes until all bytes are out or the pipe is full (EAGAIN). Any other failure ends the
      // transfer.
      while (w.offset < w.bytes->size()) {
        const ssize_t n = ::write(w.fd, w.bytes->data() + w.offset, w.bytes->size() - w.offset);
        if (n > 0) {
          w.offset += static_cast<std::size_t>(n);
          w.lastProgress = now;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        finished = true;  // EPIPE and friends
        break;
      }
      if (w.offset >= w.bytes->size()) finished = true;
    }
    // Checked for every open transfer, even one poll() reported nothing for: with the default 5000
    // ms, a reader idle since lastProgress for more than 5 s is closed.
    if (!finished && now - w.lastProgress > options.writeStallTimeout) finished = true;
    if (finished) {
      ::close(w.fd);
    } else {
      kept.push_back(w);
    }
  }
  writes = std::move(kept);
}

// Follows libwayland's read protocol: prepare_read() succeeds only once the queue is empty, so
// pending events are dispatched first. Each path after it either reads or cancels.
void WaylandConnection::Impl::loop() {
  // A reader that closes its end early must not kill the process: the write
  // fails with EPIPE instead. SIGPIPE from a write is sent to the writing
  // thread, so blocking it here is enough.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  const int displayFd = wl_display_get_fd(display);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop) return;
    }
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) break;
    }
    // A full socket buffer (EAGAIN) leaves requests queued: wait until the
    // compositor takes more, then flush again.
    bool unsent = false;
    if (wl_display_flush(display) < 0) {
      if (errno != EAGAIN) {
        wl_display_cancel_read(display);
        markLost();
        return;
      }
      unsent = true;
    }
    std::vector<pollfd> fds;
    // POLLOUT is asked for on the display only when a flush left requests unsent.
    fds.push_back({displayFd, static_cast<short>(unsent ? POLLIN | POLLOUT : POLLIN), 0});
    fds.push_back({wakeRead, POLLIN, 0});
    for (const auto& w : writes) fds.push_back({w.fd, POLLOUT, 0});
    // Stalled writes are noticed within a second.
    const int timeout = writes.empty() ? -1 : 1000;
    const int n = ::poll(fds.data(), fds.size(), timeout);
    // Reading needs POLLIN. Without it the prepared read is cancelled, which releases libwayland's
    // read lock.
    if (n > 0 && (fds[0].revents & POLLIN)) {
      if (wl_display_read_events(display) < 0) {
        markLost();
        return;
      }
    } else {
      wl_display_cancel_read(display);
    }
    // Checked after the read, so events that arrived together with a hangup are read first.
    if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP))) {
      markLost();
      return;
    }
    if (wl_display_dispatch_pending(display) < 0) {
      markLost();
      return;
    }
    // Swallow a SIGPIPE a failed write left pending.
    timespec zero{0, 0};
    // A zero timeout takes a pending SIGPIPE, which stays pending because it is blocked, and never
    // waits.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    // Entry 0 is the display and entry 1 the wake pipe, so the writes' entries begin at 2.
    if (!writes.empty()) pumpWrites(fds, 2);
    if (n > 0 && (fds[1].revents & POLLIN)) runCommands();
  }
}

WaylandConnection::WaylandConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandConnection::~WaylandConnection() = default;

// Binds nothing (bind stays false). The registry is destroyed and the display disconnected whether
// or not the round trip failed.
Result<WaylandConnection::Globals> WaylandConnection::probe(const std::string& displayName) {
  wl_display* display = connect(displayName);
  if (!display) return connectError(displayName);
  Bound b;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &b);
  const int rc = wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (rc < 0) return Error("wayland: listing the globals failed");
  return b.globals;
}

// The early error returns drop impl with no thread started, and its destructor then disconnects
// the display.
Result<std::unique_ptr<WaylandConnection>> WaylandConnection::open(const std::string& displayName, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->display = connect(displayName);
  if (!impl->display) return connectError(displayName);
  impl->bound.bind = true;
  impl->registry = wl_display_get_registry(impl->display);
  wl_registry_add_listener(impl->registry, &kRegistryListener, &impl->bound);
  if (wl_display_roundtrip(impl->display) < 0) return Error("wayland: listing the globals failed");
  // Set before the thread starts, so later announcements never change globals() or the bound
  // objects.
  impl->bound.settled = true;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error(std::string("wayland: wake pipe: ") + std::strerror(errno));
  }
  impl->wakeRead = pipeFds[0];
  impl->wakeWrite = pipeFds[1];
  Impl* raw = impl.get();
  // The raw pointer stays valid for the thread's whole life, because ~Impl joins it before members
  // go.
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<WaylandConnection>(new WaylandConnection(std::move(impl)));
}

const WaylandConnection::Globals& WaylandConnection::globals() const { return impl_->bound.globals; }

// The command is queued and the wake byte written under mu, so markLost() either sees the command
// and abandons it, or runs first and run() refuses.
Status WaylandConnection::run(std::function<void()> fn) {
  auto cmd = std::make_shared<Command>();
  cmd->fn = std::move(fn);
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (impl_->lost) return Error("wayland: the connection is lost");
  impl_->commands.push_back(cmd);
  [[maybe_unused]] ssize_t n = ::write(impl_->wakeWrite, "x", 1);
  impl_->cv.wait_for(lock, impl_->options.callTimeout, [&] { return cmd->done || cmd->abandoned; });
  if (cmd->done) return {};
  // started is set under this same lock. A command not yet taken is therefore marked abandoned
  // before the thread can pick it up, and fn never runs.
  if (cmd->started) {
    // Already running: it is short and never blocks, so its end is near.
    impl_->cv.wait(lock, [&] { return cmd->done || impl_->lost; });
    if (cmd->done) return {};
  }
  cmd->abandoned = true;
  return Error(impl_->lost ? "wayland: the connection is lost" : "wayland: the connection's thread does not answer");
}

// wl_display_sync's callback arrives only after the compositor has handled everything sent before
// it. Dispatching it therefore means the earlier events were dispatched too.
Status WaylandConnection::sync() {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto waiter = std::make_shared<Waiter>();
  // Held by the callback until it fires or the connection goes.
  auto* keep = new std::shared_ptr<Waiter>(waiter);
  static const wl_callback_listener kListener{[](void* data, wl_callback* cb, std::uint32_t) {
    auto* w = static_cast<std::shared_ptr<Waiter>*>(data);
    {
      std::lock_guard<std::mutex> lock((*w)->mu);
      (*w)->done = true;
    }
    (*w)->cv.notify_all();
    delete w;
    wl_callback_destroy(cb);
  }};
  Impl* impl = impl_.get();
  Status sent = run([impl, keep] {
    wl_callback* cb = wl_display_sync(impl->display);
    wl_callback_add_listener(cb, &kListener, keep);
  });
  if (!sent.ok()) {
    delete keep;
    return sent;
  }
  std::unique_lock<std::mutex> lock(waiter->mu);
  if (!waiter->cv.wait_for(lock, impl_->options.callTimeout, [&] { return waiter->done; })) {
    return Error("wayland: the compositor does not answer");
  }
  return {};
}

wl_display* WaylandConnection::display() const { return impl_->display; }
wl_seat* WaylandConnection::seat() const { return impl_->bound.seat; }
zwp_virtual_keyboard_manager_v1* WaylandConnection::virtualKeyboardManager() const {
  return impl_->bound.virtualKeyboard;
}
ext_data_control_manager_v1* WaylandConnection::extDataControlManager() const { return impl_->bound.extDataControl; }
zwlr_data_control_manager_v1* WaylandConnection::wlrDataControlManager() const { return impl_->bound.wlrDataControl; }

// Sets O_NONBLOCK so a full pipe gives EAGAIN in pumpWrites() instead of stalling the thread.
void WaylandConnection::queueWrite(int fd, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Each reader holds a descriptor until it has read all or stalls; one that
  // asks again and again without reading would otherwise use up ours. The
  // oldest goes: the newest request most likely comes from the paste at
  // hand. It is only marked here, since the writes' poll entries of this
  // round are matched to them by position.
  auto& writes = impl_->writes;
  const auto live = static_cast<std::size_t>(
      std::count_if(writes.begin(), writes.end(), [](const PendingWrite& w) { return w.fd >= 0; }));
  // With the default 16, a seventeenth reader closes the oldest live one. A limit of 0 counts as
  // 1, so the new write always has room.
  if (live >= std::max<std::size_t>(1, impl_->options.maxPendingWrites)) {
    for (auto& w : writes) {
      if (w.fd < 0) continue;
      ::close(w.fd);
      w.fd = -1;
      break;
    }
  }
  writes.push_back({fd, std::move(bytes), 0, SteadyClock::now()});
}

}  // namespace hb::app
