/*
 * Stores secrets by key. FileSecretStore rereads the whole JSON file under its mutex on every call
 * and writes it back whole. FallbackSecretStore sends each call to a preferred SecretStore and
 * turns to the second one when the first fails or holds nothing.
 */
#include "app/core/servers/secret_files.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/files.h"

namespace hb::app {
namespace {

// 1u << 20 is 1048576 bytes, the most that readFile may return.
constexpr std::size_t kMaxFileBytes = 1u << 20;

// The file's object; an empty one when the file is missing. Any other
// failure to read it is an error, so that a save never drops secrets it
// could not read.
Result<nlohmann::json> readSecrets(const std::string& path) {
  // A path that is not a regular file counts as an empty store, so the first save creates it.
  if (!isRegularFile(path)) return nlohmann::json::object();
  auto text = readFile(path, kMaxFileBytes);
  if (!text.ok()) return Error::wrap("secrets", text.error());
  auto parsed = nlohmann::json::parse(text.value(), nullptr, false);
  if (!parsed.is_object()) return Error("secrets: " + path + " is not a JSON object");
  return parsed;
}

Status writeSecrets(const std::string& path, const nlohmann::json& data) {
  const auto slash = path.rfind('/');
  // The slash > 0 test skips creating folders for a bare file name or for one directly under the
  // root.
  if (slash != std::string::npos && slash > 0) {
    if (Status made = makeFolders(path.substr(0, slash), 0700); !made.ok()) return Error::wrap("secrets", made.error());
  }
  if (Status written = writeFileAtomic(path, data.dump(2) + "\n", 0600); !written.ok()) {
    return Error::wrap("secrets", written.error());
  }
  return Ok();
}

}  // namespace

Result<std::optional<std::string>> FileSecretStore::load(const std::string& key) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return Error("secrets: no state folder");
  auto data = readSecrets(path_);
  if (!data.ok()) return data.error();
  auto it = data->find(key);
  // A missing key or a non-string value reads as absent, not as an error.
  if (it == data->end() || !it->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(it->get<std::string>());
}

Status FileSecretStore::save(const std::string& key, const std::string& secret) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return Error("secrets: no state folder");
  // The read-modify-write runs under the lock and keeps every other key, so saves from threads of
  // this process cannot drop each other's entries.
  auto data = readSecrets(path_);
  if (!data.ok()) return data.error();
  (*data)[key] = secret;
  return writeSecrets(path_, *data);
}

Status FileSecretStore::erase(const std::string& key) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return Error("secrets: no state folder");
  auto data = readSecrets(path_);
  if (!data.ok()) return data.error();
  // erase() returns 0 when the key was absent, and then nothing is written.
  if (data->erase(key) == 0) return Ok();
  return writeSecrets(path_, *data);
}

Result<std::optional<std::string>> FallbackSecretStore::load(const std::string& key) {
  auto preferred = preferred_.load(key);
  // An error and an empty answer from the preferred store both fall through to the fallback.
  if (preferred.ok() && preferred->has_value()) return preferred;
  return fallback_.load(key);
}

Status FallbackSecretStore::save(const std::string& key, const std::string& secret) {
  if (preferred_.save(key, secret).ok()) {
    // The keyring holds it now: no copy stays in the file.
    (void)fallback_.erase(key);
    return Ok();
  }
  return fallback_.save(key, secret);
}

Status FallbackSecretStore::erase(const std::string& key) {
  const bool preferredErased = preferred_.erase(key).ok();
  Status fallbackErased = fallback_.erase(key);
  // Erase fails only when both stores fail, and then it reports the fallback's error.
  if (!preferredErased && !fallbackErased.ok()) return fallbackErased;
  return Ok();
}

}  // namespace hb::app
