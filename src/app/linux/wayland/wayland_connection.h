// WaylandConnection: a Wayland connection of our own, for the adapters that
// speak privileged wlroots protocols (virtual keyboard, data control).
//
// Another application's paste arrives as a request to write our offered data
// into a pipe, at any moment and while the main loop may be busy, so the
// connection has a thread of its own that reads and dispatches every event
// and drives the writes of served data (non-blocking, bounded by a stall
// timeout). All protocol objects are created, used and destroyed on that
// thread only: the main loop hands work over with run() and waits for it, so
// no proxy is ever touched by two threads and the adapters' protocol state
// needs no lock.
//
// The globals we use are bound once at open(): the first wl_seat, the virtual
// keyboard manager, and the ext and wlr data-control managers (each only when
// advertised). probe() reports which are there without keeping a connection,
// for the choice of backend.
//
// Threading: open(), run(), sync() and the destructor on the main loop (any
// one thread); the accessors of bound objects and queueWrite() on the
// connection's thread only (inside run() or event handlers).
// Ownership: owned by the application's wiring; adapters built on it must be
// destroyed before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

struct wl_display;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct ext_data_control_manager_v1;
struct zwlr_data_control_manager_v1;

namespace hb::app {

class WaylandConnection {
 public:
  // What the compositor offers of what we use.
  struct Globals {
    bool seat = false;
    bool virtualKeyboard = false;
    std::uint32_t extDataControlVersion = 0;  // 0: not offered
    std::uint32_t wlrDataControlVersion = 0;  // 0: not offered
    bool dataControl() const { return extDataControlVersion > 0 || wlrDataControlVersion > 0; }
  };

  struct Options {
    // The longest wait of a run() or sync() for the connection's thread.
    std::chrono::milliseconds callTimeout{1000};
    // A reader that takes none of our served data for this long is dropped.
    std::chrono::milliseconds writeStallTimeout{5000};
    // At most this many readers are served at once; a further one drops the
    // oldest.
    std::size_t maxPendingWrites = 16;
  };

  // Connects to `displayName` (empty: $WAYLAND_DISPLAY, which may be an
  // absolute socket path), binds the globals and starts the thread.
  static Result<std::unique_ptr<WaylandConnection>> open(const std::string& displayName, Options options);
  static Result<std::unique_ptr<WaylandConnection>> open(const std::string& displayName = {}) {
    return open(displayName, Options{});
  }
  // Connects, lists the globals and disconnects.
  static Result<Globals> probe(const std::string& displayName = {});

  // Stops the thread and disconnects; every object of ours is gone with it.
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  const Globals& globals() const;

  // Runs `fn` on the connection's thread, flushes the requests it made and
  // returns once that is done. Fails when the connection is lost or the
  // thread does not take `fn` up within the call timeout; `fn` then never
  // runs, so it may capture the caller's locals by reference.
  Status run(std::function<void()> fn);
  // Waits until every event the compositor sent before this call has been
  // dispatched (a round trip through the connection's thread).
  Status sync();

  // ---- connection's thread only ----
  wl_display* display() const;
  wl_seat* seat() const;
  zwp_virtual_keyboard_manager_v1* virtualKeyboardManager() const;
  ext_data_control_manager_v1* extDataControlManager() const;
  zwlr_data_control_manager_v1* wlrDataControlManager() const;
  // Writes `bytes` into `fd` (taking it over) without blocking the thread,
  // and closes it when all is written, the reader goes away or stalls, or
  // Options::maxPendingWrites newer writes are under way.
  void queueWrite(int fd, std::shared_ptr<const std::vector<std::uint8_t>> bytes);

 private:
  struct Impl;
  explicit WaylandConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hb::app
