// TrustStore: what the user trusts of each transcription server, by its
// instance name.
//
// For a server that speaks TLS, the fingerprint of its key pinned the first
// time it was chosen (trust on first use); for a plain server, whether the
// user allowed sending it audio in clear; for a server that requires
// pairing, the token it gave. Pins and allowances live in a small JSON file
// in the client's state folder (0600, replaced atomically, read again before
// every use so that the command line and the desktop client see each
// other's changes); tokens live in a SecretStore.
//
// verdict() is the rule the picker, the ranking and the failover share:
// only `pinned` and `plainAllowed` servers are ever sent audio without the
// user choosing them again; a server whose advertised key differs from its
// pin (or that stopped advertising TLS under a pinned name) is `keyChanged`
// and is never chosen automatically.
//
// Threading: any thread (one lock). Ownership: the SecretStore must outlive it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/servers/mdns_browser.h"
#include "app/ports/secret_store.h"
#include "base/error.h"

namespace hb::app {

enum class TrustVerdict {
  pinned,            // TLS, advertised key equals the pin
  newKey,            // TLS with a key, nothing pinned yet: pinned when chosen
  keyChanged,        // pinned, and now another key or none at all
  plainAllowed,      // plain HTTP, the user allowed it
  plainUnconfirmed,  // plain HTTP, not allowed yet: needs one confirmation
  noKey,             // TLS without a usable key: cannot be checked, never used
};

// "pinned", "new key", ... for logs and tests.
const char* toString(TrustVerdict verdict);

class TrustStore {
 public:
  // `path` empty: kept in memory only.
  TrustStore(std::string path, SecretStore& secrets);

  std::optional<std::string> pinnedKey(const std::string& instance);
  bool plainAllowed(const std::string& instance);
  TrustVerdict verdict(const MDNSBrowser::Entry& server);
  // pinned or plainAllowed: may receive audio without asking the user.
  bool trusted(const MDNSBrowser::Entry& server) {
    const TrustVerdict v = verdict(server);
    return v == TrustVerdict::pinned || v == TrustVerdict::plainAllowed;
  }

  // Whether a ranking may recommend it: anything but a server whose key
  // changed or cannot be checked (the user still confirms the others).
  bool recommendable(const MDNSBrowser::Entry& server) {
    const TrustVerdict v = verdict(server);
    return v != TrustVerdict::keyChanged && v != TrustVerdict::noKey;
  }

  // Pins `fingerprint` for `instance` (also replacing an older pin, when the
  // user trusts a new key); refuses anything that is not a fingerprint.
  Status pin(const std::string& instance, const std::string& fingerprint);
  Status allowPlain(const std::string& instance);
  // Forgets the pin, the allowance and the token.
  Status forget(const std::string& instance);

  Result<std::optional<std::string>> token(const std::string& instance);
  Status saveToken(const std::string& instance, const std::string& token);
  Status dropToken(const std::string& instance);

  // "$XDG_STATE_HOME/HushBeacon/servers.json" (and "tokens.json" for the
  // file that keeps tokens when no keyring answers).
  static std::optional<std::string> defaultPath(const std::function<const char*(const char*)>& getenv);
  static std::optional<std::string> defaultTokenFilePath(const std::function<const char*(const char*)>& getenv);
  // The key under which the SecretStore holds a server's token.
  static std::string tokenKey(const std::string& instance) { return "server-token:" + instance; }

 private:
  void reload();
  Status change(const std::string& instance, const std::function<void(nlohmann::json&)>& edit);
  nlohmann::json record(const std::string& instance) const;

  std::mutex mu_;
  std::string path_;
  SecretStore& secrets_;
  nlohmann::json data_ = nlohmann::json::object();
};

}  // namespace hb::app
