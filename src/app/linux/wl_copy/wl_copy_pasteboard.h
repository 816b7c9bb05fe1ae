// WlCopyPasteboard: a write-only Pasteboard that hands the text to the
// wl-copy program (wl-clipboard), for a Wayland session where no clipboard
// protocol or portal of ours is offered. A Wayland client may only set the
// selection while it has the keyboard focus, which the client never has when
// a dictation ends; wl-copy gets the selection in its own way and keeps
// serving it after we return. Qt's clipboard cannot stand in: the compositor
// refuses its write while Qt goes on claiming the selection.
//
// It cannot read the selection, so itemTypes() is absent (the paster then
// keeps no snapshot and restores nothing), and it cannot tell whether the
// text was read or replaced: contentFetched() answers true, contentReplaced()
// false. clear() and write() do nothing: only setString() reaches wl-copy.
//
// Threading: main loop only; setString() hands the text over on the calling
// thread (wl-copy reads it all at once) and a short-lived thread reaps the
// program once it has gone to the background.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/ports/pasteboard.h"

namespace hb::app {

class WlCopyPasteboard final : public Pasteboard {
 public:
  enum class Selection { clipboard, primary };

  // The wl-copy program found on PATH (of `getenv`), or absent.
  static std::optional<std::string> find(const std::function<const char*(const char*)>& getenv);

  WlCopyPasteboard(std::string program, Selection selection) : program_(std::move(program)), selection_(selection) {}

  std::optional<std::vector<std::vector<PasteboardType>>> itemTypes() override { return std::nullopt; }
  std::optional<Bytes> data(std::size_t, const PasteboardType&) override { return std::nullopt; }
  void clear() override {}
  void setString(const std::string& text) override;
  void write(const std::vector<PasteboardItem>&) override {}
  bool contentFetched() override { return true; }
  void forgetFetches() override {}
  bool contentReplaced() override { return false; }

 private:
  std::string program_;
  Selection selection_;
};

}  // namespace hb::app
