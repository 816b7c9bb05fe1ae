/*
 * Keeps a small JSON record in memory and mirrors it to a file. Every setter re-reads the file
 * first, so keys written by another process survive, then changes one key and rewrites the whole
 * record.
 */
#include "app/core/settings/state_store.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/xdg_folders.h"

namespace hb::app {

StateStore::StateStore(std::string path) : path_(std::move(path)) { reload(); }

void StateStore::reload() {
  if (path_.empty()) return;
  auto text = readFile(path_, 1u << 20);
  // An unreadable file or a non-object parse leaves data_ unchanged, so the memory keeps whatever
  // it last held.
  if (!text.ok()) return;
  auto parsed = nlohmann::json::parse(text.value(), nullptr, false);
  if (parsed.is_object()) data_ = std::move(parsed);
}

std::optional<std::string> StateStore::text(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Re-reading first means this write replaces only `key` in the file's current record. On a failed
// save the change stays in memory.
Status StateStore::setText(const std::string& key, const std::optional<std::string>& value) {
  reload();
  if (value) {
    data_[key] = *value;
  } else {
    data_.erase(key);
  }
  return save();
}

bool StateStore::flag(const std::string& key) const {
  auto it = data_.find(key);
  // A missing key or a non-boolean value reads as false.
  return it != data_.end() && it->is_boolean() && it->get<bool>();
}

Status StateStore::setFlag(const std::string& key, bool value) {
  reload();
  data_[key] = value;
  return save();
}

Status StateStore::save() {
  if (path_.empty()) return Ok();
  const auto slash = path_.rfind('/');
  // slash > 0 skips the folder step for a path such as "/state.json", whose folder is the root.
  if (slash != std::string::npos && slash > 0) {
    // Folders get 0700 and the file 0600, because the record can hold the remote desktop token.
    if (Status made = makeFolders(path_.substr(0, slash), 0700); !made.ok()) return Error::wrap("state", made.error());
  }
  if (Status written = writeFileAtomic(path_, data_.dump(2) + "\n", 0600); !written.ok()) {
    return Error::wrap("state", written.error());
  }
  return Ok();
}

std::optional<std::string> StateStore::defaultPath(const std::function<const char*(const char*)>& getenv) {
  auto base = xdgFolder(getenv, XdgFolder::state);
  if (!base) return std::nullopt;
  return *base + "/HushBeacon/state.json";
}

}  // namespace hb::app
