#include "app/testing/fake_paste.h"

namespace hb::app::testing {

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::optional<std::vector<std::vector<PasteboardType>>> FakePasteboard::itemTypes() {
  std::lock_guard lock(mu_);
  log_.push_back("itemTypes");
  if (noItemList_) return std::nullopt;
  std::vector<std::vector<PasteboardType>> out;
  for (const auto& item : items_) {
    std::vector<PasteboardType> types;
    types.reserve(item.size());
    for (const auto& rep : item) types.push_back(rep.type);
    out.push_back(std::move(types));
  }
  return out;
}

std::optional<Bytes> FakePasteboard::data(std::size_t item, const PasteboardType& type) {
  std::function<void(const PasteboardType&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = onRead_;
  }
  if (hook) hook(type);
  std::lock_guard lock(mu_);
  log_.push_back("data " + std::to_string(item) + " " + type);
  if (item >= items_.size() || failing_.count(type)) return std::nullopt;
  for (const auto& rep : items_[item]) {
    if (rep.type == type) return rep.data;
  }
  return std::nullopt;
}

void FakePasteboard::clear() {
  std::lock_guard lock(mu_);
  log_.push_back("clear");
  items_.clear();
}

void FakePasteboard::setString(const std::string& text) {
  std::lock_guard lock(mu_);
  log_.push_back("setString " + text);
  fetched_ = manager_;
  replaced_ = false;
  items_.push_back({PasteboardItemData{kPlainText, toBytes(text)}});
}

void FakePasteboard::write(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mu_);
  log_.push_back("write " + std::to_string(items.size()) + " items");
  items_.insert(items_.end(), items.begin(), items.end());
}

bool FakePasteboard::contentFetched() {
  std::lock_guard lock(mu_);
  return fetched_;
}

void FakePasteboard::forgetFetches() {
  std::lock_guard lock(mu_);
  log_.push_back("forgetFetches");
  fetched_ = false;
}

void FakePasteboard::onRead(std::function<void(const PasteboardType&)> hook) {
  std::lock_guard lock(mu_);
  onRead_ = std::move(hook);
}

void FakePasteboard::simulateManager(bool on) {
  std::lock_guard lock(mu_);
  manager_ = on;
}

bool FakePasteboard::contentReplaced() {
  std::lock_guard lock(mu_);
  return replaced_;
}

void FakePasteboard::simulateReplace(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mu_);
  items_ = std::move(items);
  replaced_ = true;
}

void FakePasteboard::simulateFetch() {
  std::lock_guard lock(mu_);
  fetched_ = true;
}

void FakePasteboard::setItems(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mu_);
  items_ = std::move(items);
}

void FakePasteboard::setNoItemList(bool none) {
  std::lock_guard lock(mu_);
  noItemList_ = none;
}

void FakePasteboard::failType(const PasteboardType& type) {
  std::lock_guard lock(mu_);
  failing_.insert(type);
}

std::vector<PasteboardItem> FakePasteboard::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::optional<std::string> FakePasteboard::plainText() const {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  for (const auto& rep : items_.front()) {
    if (rep.type == kPlainText) return std::string(rep.data.begin(), rep.data.end());
  }
  return std::nullopt;
}

std::vector<std::string> FakePasteboard::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void FakeKeyInjector::post(const std::vector<KeyStroke>& strokes) {
  std::optional<std::string> clip = watch_ ? watch_->plainText() : std::nullopt;
  std::lock_guard lock(mu_);
  strokes_.insert(strokes_.end(), strokes.begin(), strokes.end());
  clipboardAtPost_.push_back(std::move(clip));
}

std::vector<KeyStroke> FakeKeyInjector::strokes() const {
  std::lock_guard lock(mu_);
  return strokes_;
}

std::vector<std::optional<std::string>> FakeKeyInjector::clipboardAtPost() const {
  std::lock_guard lock(mu_);
  return clipboardAtPost_;
}

}  // namespace hb::app::testing
