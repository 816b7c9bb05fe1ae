// Doubles of the clipboard and key injection ports.
//
// FakePasteboard holds items in memory, can pretend to have no item list or
// to fail reading a type, and records every operation in `log()` ("clear",
// "setString <text>", "write <n> items", "forgetFetches", ...). Reports
// contentFetched() false after each setString() until the test calls
// simulateFetch(), or at once when a clipboard manager is simulated. Each
// data() call runs the test's read hook first (a slow owner advances a fake
// clock there). Thread-safe, so tests may inspect it from any thread.
//
// FakeKeyInjector records every stroke posted, and the clipboard's plain text
// at the moment of posting when given a pasteboard to watch.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ports/key_injector.h"
#include "app/ports/pasteboard.h"

namespace hb::app::testing {

class FakePasteboard final : public Pasteboard {
 public:
  std::optional<std::vector<std::vector<PasteboardType>>> itemTypes() override;
  std::optional<Bytes> data(std::size_t item, const PasteboardType& type) override;
  void clear() override;
  void setString(const std::string& text) override;
  void write(const std::vector<PasteboardItem>& items) override;
  bool contentFetched() override;
  void forgetFetches() override;
  bool contentReplaced() override;

  // Test setup: replaces the content without logging.
  void setItems(std::vector<PasteboardItem> items);
  // itemTypes() returns nothing at all while set.
  void setNoItemList(bool none);
  // data() fails for this type.
  void failType(const PasteboardType& type);
  // Runs before every data() call with the type asked for; the answer is
  // given after it returns. Called without the fake's lock held.
  void onRead(std::function<void(const PasteboardType&)> hook);
  // A clipboard manager that reads every text set by setString() at once.
  void simulateManager(bool on);
  // Another application reads the text set by the last setString().
  void simulateFetch();
  // Another application takes the clipboard over with `items`.
  void simulateReplace(std::vector<PasteboardItem> items);

  std::vector<PasteboardItem> items() const;
  // The plain text of the first item, if any.
  std::optional<std::string> plainText() const;
  std::vector<std::string> log() const;

 private:
  mutable std::mutex mu_;
  std::vector<PasteboardItem> items_;
  bool noItemList_ = false;
  std::set<PasteboardType> failing_;
  bool fetched_ = true;  // nothing of ours is on it yet
  bool replaced_ = false;
  bool manager_ = false;
  std::function<void(const PasteboardType&)> onRead_;
  std::vector<std::string> log_;
};

class FakeKeyInjector final : public KeyInjector {
 public:
  explicit FakeKeyInjector(const FakePasteboard* watch = nullptr) : watch_(watch) {}
  void post(const std::vector<KeyStroke>& strokes) override;
  void prepare() override { ++prepares_; }

  std::vector<KeyStroke> strokes() const;
  int prepares() const { return prepares_; }
  // The clipboard's plain text at each post() call.
  std::vector<std::optional<std::string>> clipboardAtPost() const;

 private:
  const FakePasteboard* watch_;
  mutable std::mutex mu_;
  std::vector<KeyStroke> strokes_;
  std::vector<std::optional<std::string>> clipboardAtPost_;
  int prepares_ = 0;
};

Bytes toBytes(const std::string& s);

}  // namespace hb::app::testing
