// SelectionBoard: one selection (CLIPBOARD or PRIMARY) of a selections
// adapter as a Pasteboard of its own. X11 and Wayland both keep the two
// selections in one object with one connection; each call is passed on to it
// with the selection's index.
//
// `Owner` offers itemTypes, data, clear, setString, write, contentFetched,
// forgetFetches and contentReplaced, each taking the selection index first.
//
// Threading and ownership: as the owner's; the owner outlives its boards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/ports/pasteboard.h"

namespace hb::app {

template <class Owner>
class SelectionBoard final : public Pasteboard {
 public:
  SelectionBoard(Owner& owner, int selection) : owner_(owner), selection_(selection) {}
  std::optional<std::vector<std::vector<PasteboardType>>> itemTypes() override { return owner_.itemTypes(selection_); }
  std::optional<Bytes> data(std::size_t item, const PasteboardType& type) override {
    return owner_.data(selection_, item, type);
  }
  void clear() override { owner_.clear(selection_); }
  void setString(const std::string& text) override { owner_.setString(selection_, text); }
  void write(const std::vector<PasteboardItem>& items) override { owner_.write(selection_, items); }
  bool contentFetched() override { return owner_.contentFetched(selection_); }
  void forgetFetches() override { owner_.forgetFetches(selection_); }
  bool contentReplaced() override { return owner_.contentReplaced(selection_); }

 private:
  Owner& owner_;
  const int selection_;
};

}  // namespace hb::app
