// WaylandSelections: the CLIPBOARD and PRIMARY selections of a wlroots
// compositor behind the Pasteboard port, through the data-control protocol
// (ext_data_control_v1 where offered, else the older wlr version), which
// sets and reads both selections without keyboard focus.
//
// Reading: the compositor announces every new selection to our data device
// with its mime types; itemTypes() answers from that after a round trip (so a
// change made just before the call is seen). The first data() for an offer
// asks it for every type at once, each into a pipe of its own, and reads them
// side by side (whoever saves a clipboard reads every type, and one owner
// round trip instead of one per type keeps the save short); later calls
// answer from that until the selection changes or we set it. Each read step
// is bounded by readTimeout, the whole read by readTotalTimeout, each type by
// maxTransferBytes. A selection of
// our own is answered from what we hold, never through the compositor.
//
// Writing: a new source per setString()/write() offering every type; the
// source's send requests are served by the connection's thread (so a paste
// target is answered while the main loop waits). A send of the dictated
// text's types marks the content fetched; our source being cancelled while it
// still held the dictated text (another client set the selection) marks it
// replaced. The text goes out as text/plain;charset=utf-8, text/plain,
// UTF8_STRING, TEXT and (when it is ASCII) STRING, with the
// x-kde-passwordManagerHint "secret" mark so clipboard histories skip it.
// write() offers the first item's types (a Wayland selection has one item).
//
// PRIMARY needs the wlr protocol at version 2 (ext always has it); without it
// the primary Pasteboard gives no item list and writes nothing.
//
// Quitting ends our sources, and with them whatever we offer: Wayland has no
// convention for handing a selection to a clipboard manager, so the user's
// clipboard after a restore survives us only where a manager copied it when
// it appeared (as wl-paste --watch based ones do).
//
// Threading: the Pasteboard calls are main loop only; all protocol state
// lives on the connection's thread (see WaylandConnection).
// Ownership: owned by the application's wiring; the connection outlives it;
// the two Pasteboards live as long as this object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/linux/wayland/wayland_connection.h"
#include "app/ports/pasteboard.h"
#include "base/error.h"

namespace hb::app {

class WaylandSelections {
 public:
  struct Options {
    // The longest wait for each step of reading another client's data.
    std::chrono::milliseconds readTimeout{800};
    // The longest one offer's read may take in all.
    std::chrono::milliseconds readTotalTimeout{1000};
    // Larger transfers are refused when reading.
    std::size_t maxTransferBytes = std::size_t{64} << 20;
  };

  // Whether the compositor offers what the selections need.
  static bool available(const WaylandConnection::Globals& globals) { return globals.seat && globals.dataControl(); }

  // Creates the data device (ext preferred, wlr otherwise) and waits for the
  // current selections. Fails without data-control or a seat.
  static Result<std::unique_ptr<WaylandSelections>> open(WaylandConnection& connection, Options options);
  static Result<std::unique_ptr<WaylandSelections>> open(WaylandConnection& connection) {
    return open(connection, Options{});
  }
  ~WaylandSelections();
  WaylandSelections(const WaylandSelections&) = delete;
  WaylandSelections& operator=(const WaylandSelections&) = delete;

  // "ext-data-control-v1" or "wlr-data-control-unstable-v1", for the log.
  const char* protocolName() const;
  // Whether PRIMARY can be set (see above).
  bool hasPrimary() const;

  Pasteboard& clipboard();
  Pasteboard& primary();

 private:
  struct Impl;
  explicit WaylandSelections(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hb::app
