// Pasteboard: the system clipboard, item by item and type by type.
//
// items() returns every item with the types it offers in its own order, or
// nothing at all when the platform gives no item list (unlike an empty list,
// which is an empty clipboard). data() may fail for a type (nothing comes
// back). write() replaces nothing by itself: callers clear() first.
//
// One Pasteboard is one clipboard. Platforms with several (X11 and Wayland
// have CLIPBOARD and PRIMARY) offer one Pasteboard per selection; the paster
// writes to and restores each of them.
//
// contentFetched() tells whether some application has read the content that
// the last setString() put there (a paste target fetching our text), so the
// paster can wait for that before it puts the user's clipboard back. A
// platform that cannot tell answers true. forgetFetches() starts the count
// afresh: the paster calls it just before the paste keystroke, because a
// clipboard manager that copies every new content as soon as it appears reads
// our text before any paste target can, and its read must not pass for the
// target's.
//
// contentReplaced() tells whether another application has taken the
// clipboard over since the last setString() (the user copied something while
// a paste was under way): what is there now is the user's, and putting an
// older snapshot back over it would lose it. A platform that cannot tell
// answers false.
//
// Threading: main loop only. Adapters that serve other applications' reads on
// a thread of their own keep that thread's state to themselves.
// Ownership: owned by the application's wiring; outlives its users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hb::app {

// A pasteboard type identifier, e.g. "text/plain;charset=utf-8" or "text/html".
using PasteboardType = std::string;
using Bytes = std::vector<std::uint8_t>;

struct PasteboardItemData {
  PasteboardType type;
  Bytes data;
  bool operator==(const PasteboardItemData&) const = default;
};
// One item: its representations in order.
using PasteboardItem = std::vector<PasteboardItemData>;

class Pasteboard {
 public:
  // The plain-text type the paster writes dictated text with.
  static constexpr const char* kPlainText = "text/plain;charset=utf-8";

  virtual ~Pasteboard() = default;
  // The types of each item, in the item's order; absent when the platform
  // returns no item list.
  virtual std::optional<std::vector<std::vector<PasteboardType>>> itemTypes() = 0;
  // The bytes of `type` in item number `item`; absent when unreadable.
  virtual std::optional<Bytes> data(std::size_t item, const PasteboardType& type) = 0;
  virtual void clear() = 0;
  // Sets `text` as the plain-text string of a single new item. Where the
  // platform has a way to tell clipboard managers that content is transient
  // and private (not to be kept in a history), the adapter marks it so.
  virtual void setString(const std::string& text) = 0;
  // Writes all `items` in one call, each with its representations in order.
  virtual void write(const std::vector<PasteboardItem>& items) = 0;
  // Whether the content set by the last setString() has been read by another
  // application since. False right after setString().
  virtual bool contentFetched() = 0;
  // From now on contentFetched() tells only of reads after this call.
  virtual void forgetFetches() = 0;
  // Whether another application has taken the clipboard over since the last
  // setString(). False right after setString().
  virtual bool contentReplaced() = 0;
};

}  // namespace hb::app
