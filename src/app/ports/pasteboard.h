// Pasteboard: the system clipboard, item by item and type by type.
//
// items() returns every item with the types it offers in its own order, or
// nothing at all when the platform gives no item list (unlike an empty list,
// which is an empty clipboard). data() may fail for a type (nothing comes
// back). write() replaces nothing by itself: callers clear() first.
//
// Threading: the paster calls it from the main loop and from a background
// worker, but never from two threads at once (it serialises its own calls).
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
  // Sets `text` as the plain-text string of a single new item.
  virtual void setString(const std::string& text) = 0;
  // Writes all `items` in one call, each with its representations in order.
  virtual void write(const std::vector<PasteboardItem>& items) = 0;
};

}  // namespace hb::app
