// X11Selections: the X11 CLIPBOARD and PRIMARY selections behind the
// Pasteboard port, one Pasteboard each.
//
// X11 has no clipboard store: a selection is whatever its owning client
// answers when asked. Reading asks the owner for its TARGETS and then for each
// target's bytes; writing makes us the owner and means answering every other
// client's requests for as long as we hold the selection, so the content lives
// in this object and a thread of its own serves it.
//
// Two X connections, one per side, so neither waits on the other:
// - the serving thread owns the selections through a hidden window, answers
//   SelectionRequest (TARGETS, TIMESTAMP, MULTIPLE and every data target,
//   INCR above the chunk size) and notices SelectionClear (another client took
//   over: our data is forgotten). It also performs ownership changes, because
//   the X server sends requests to the connection that took ownership.
// - the main loop's calls use the other connection for reading (ConvertSelection
//   into a fresh window per request, INCR reads, a size cap). Every wait there
//   is bounded by Options::requestTimeout per step and Options::readTimeout in
//   all, so an owner that never answers, or one that trickles, costs one
//   bounded wait and reads as unreadable.
// The stored content is shared by both sides under one mutex. Selections we
// own ourselves are answered from it without asking the X server's owner.
//
// Requests that name our own serving window as requestor are refused: serving
// them would change the event mask our ownership changes depend on.
//
// Quitting: the destructor hands a CLIPBOARD we own to the clipboard manager,
// where one runs (the freedesktop CLIPBOARD_MANAGER convention: a
// SAVE_TARGETS request, after which the manager reads every target from us
// and owns the selection itself), and waits for its answer up to
// Options::saveTimeout. Without a manager the content ends with us, as
// anything an X11 client owns does.
//
// A lost X connection (the server ended) is logged, not fatal: the calls then
// answer at once as if nothing could be read or owned.
//
// Threading: the Pasteboard calls are main loop only (see the port). The
// object starts its thread in open() and stops it in the destructor, which
// closes both connections; ownership ends with the connection.
// Ownership: owned by the application's wiring; the two Pasteboards live as
// long as this object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/ports/pasteboard.h"
#include "base/error.h"

namespace hb::app {

class X11Selections {
 public:
  struct Options {
    // The longest wait for one step of a request: an owner's answer, each
    // INCR chunk, or our own serving thread taking ownership.
    std::chrono::milliseconds requestTimeout{800};
    // The longest one read may take in all, its INCR chunks included.
    std::chrono::milliseconds readTimeout{1000};
    // Larger transfers are refused when reading and never offered when writing.
    std::size_t maxTransferBytes = std::size_t{64} << 20;
    // Largest property written in one piece when serving; larger data goes by
    // INCR. Also capped by the server's maximum request size.
    std::size_t maxChunkBytes = std::size_t{256} << 10;
    // An INCR transfer whose requestor stops taking chunks for this long is dropped.
    std::chrono::milliseconds incrStallTimeout{5000};
    // An owner's TARGETS beyond this many distinct types are not read.
    std::size_t maxTargets = 1024;
    // The longest the destructor waits for the clipboard manager to take our
    // CLIPBOARD over. Managers answer within tens of milliseconds; the bound
    // keeps a stuck one from holding up quitting.
    std::chrono::milliseconds saveTimeout{1000};
  };

  // Connects to `displayName` (nullptr: $DISPLAY) twice and starts the serving
  // thread. Fails when there is no display.
  static Result<std::unique_ptr<X11Selections>> open(const char* displayName, Options options);
  static Result<std::unique_ptr<X11Selections>> open(const char* displayName = nullptr) {
    return open(displayName, Options{});
  }

  // Hands an owned CLIPBOARD to the clipboard manager (see above), then stops
  // the serving thread and closes both connections; selections we still own
  // are released by that.
  ~X11Selections();
  X11Selections(const X11Selections&) = delete;
  X11Selections& operator=(const X11Selections&) = delete;

  Pasteboard& clipboard();
  Pasteboard& primary();

 private:
  struct Impl;
  explicit X11Selections(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hb::app
