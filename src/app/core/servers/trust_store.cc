/*
 * Keeps trust records for each instance in one JSON object mirrored from a file. Every read and
 * change first reloads the file under mu_, and change() rewrites the whole file atomically.
 * verdict() combines the pinned key and the plain allowance with what the server advertises, while
 * tokens bypass the file and go to the SecretStore under tokenKey(instance).
 */
#include "app/core/servers/trust_store.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/key_fingerprint.h"
#include "base/xdg_folders.h"

namespace hb::app {

const char* toString(TrustVerdict verdict) {
  switch (verdict) {
    case TrustVerdict::pinned: return "pinned";
    case TrustVerdict::newKey: return "new key";
    case TrustVerdict::keyChanged: return "key changed";
    case TrustVerdict::plainAllowed: return "plain allowed";
    case TrustVerdict::plainUnconfirmed: return "not encrypted";
    case TrustVerdict::noKey: return "no key";
  }
  // This is reached only for a value outside the enumerators.
  return "?";
}

TrustStore::TrustStore(std::string path, SecretStore& secrets) : path_(std::move(path)), secrets_(secrets) {
  std::lock_guard lock(mu_);
  reload();
}

void TrustStore::reload() {
  // With no path, or when the file cannot be read or is not an object, data_ keeps what it had, so
  // earlier in-memory changes survive.
  if (path_.empty()) return;
  auto text = readFile(path_, 1u << 20);
  if (!text.ok()) return;
  auto parsed = nlohmann::json::parse(text.value(), nullptr, false);
  if (parsed.is_object()) data_ = std::move(parsed);
}

nlohmann::json TrustStore::record(const std::string& instance) const {
  auto it = data_.find(instance);
  // Returns a copy, and a non-object entry reads as an empty record.
  if (it == data_.end() || !it->is_object()) return nlohmann::json::object();
  return *it;
}

std::optional<std::string> TrustStore::pinnedKey(const std::string& instance) {
  std::lock_guard lock(mu_);
  reload();
  const nlohmann::json r = record(instance);
  auto it = r.find("pk");
  // A stored pk that is not a valid fingerprint counts as no pin.
  if (it == r.end() || !it->is_string() || !isKeyFingerprint(it->get<std::string>())) return std::nullopt;
  return it->get<std::string>();
}

bool TrustStore::plainAllowed(const std::string& instance) {
  std::lock_guard lock(mu_);
  reload();
  const nlohmann::json r = record(instance);
  auto it = r.find("plainAllowed");
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

TrustVerdict TrustStore::verdict(const MDNSBrowser::Entry& server) {
  // pinnedKey and plainAllowed each take the lock and reload on their own, so one verdict may read
  // the file twice.
  const auto pin = pinnedKey(server.name);
  if (server.tls) {
    // For example, TLS with a pin but no advertised key gives keyChanged, and TLS with neither
    // gives noKey.
    if (!server.pk) return pin ? TrustVerdict::keyChanged : TrustVerdict::noKey;
    if (!pin) return TrustVerdict::newKey;
    return *pin == *server.pk ? TrustVerdict::pinned : TrustVerdict::keyChanged;
  }
  // A pinned name that now speaks plain HTTP is another machine, or one
  // that has been reconfigured: either way the user decides again.
  if (pin) return TrustVerdict::keyChanged;
  return plainAllowed(server.name) ? TrustVerdict::plainAllowed : TrustVerdict::plainUnconfirmed;
}

Status TrustStore::change(const std::string& instance, const std::function<void(nlohmann::json&)>& edit) {
  std::lock_guard lock(mu_);
  reload();
  nlohmann::json r = record(instance);
  edit(r);
  // An edit that leaves the record empty removes the instance entirely, which is how forget()
  // clears it.
  if (r.empty()) {
    data_.erase(instance);
  } else {
    data_[instance] = r;
  }
  if (path_.empty()) return Ok();
  const auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status made = makeFolders(path_.substr(0, slash), 0700); !made.ok()) return Error::wrap("trust", made.error());
  }
  if (Status written = writeFileAtomic(path_, data_.dump(2) + "\n", 0600); !written.ok()) {
    return Error::wrap("trust", written.error());
  }
  return Ok();
}

Status TrustStore::pin(const std::string& instance, const std::string& fingerprint) {
  // Pinning drops any plain allowance, so a pinned name is never also allowed in clear.
  if (!isKeyFingerprint(fingerprint)) return Error("trust: not a key fingerprint: " + fingerprint);
  return change(instance, [&](nlohmann::json& r) {
    r["pk"] = fingerprint;
    r.erase("plainAllowed");
  });
}

Status TrustStore::allowPlain(const std::string& instance) {
  return change(instance, [](nlohmann::json& r) { r["plainAllowed"] = true; });
}

Status TrustStore::forget(const std::string& instance) {
  Status dropped = dropToken(instance);
  Status changed = change(instance, [](nlohmann::json& r) { r = nlohmann::json::object(); });
  // Both steps are attempted; the record's write error wins, and otherwise the token's result is
  // returned.
  return changed.ok() ? dropped : changed;
}

Result<std::optional<std::string>> TrustStore::token(const std::string& instance) {
  return secrets_.load(tokenKey(instance));
}

Status TrustStore::saveToken(const std::string& instance, const std::string& token) {
  return secrets_.save(tokenKey(instance), token);
}

Status TrustStore::dropToken(const std::string& instance) { return secrets_.erase(tokenKey(instance)); }

std::optional<std::string> TrustStore::defaultPath(const std::function<const char*(const char*)>& getenv) {
  auto base = xdgFolder(getenv, XdgFolder::state);
  // Without a state folder there is no default path.
  if (!base) return std::nullopt;
  return *base + "/HushBeacon/servers.json";
}

std::optional<std::string> TrustStore::defaultTokenFilePath(const std::function<const char*(const char*)>& getenv) {
  auto base = xdgFolder(getenv, XdgFolder::state);
  if (!base) return std::nullopt;
  return *base + "/HushBeacon/tokens.json";
}

}  // namespace hb::app
