// SecretStore: where the client keeps small secrets (a paired server's
// token), by key.
//
// Implementations: the desktop's Secret Service (a keyring; it may not
// answer on a machine without one) and a 0600 file in the client's state
// folder. A store that cannot answer returns an Error; a key it does not
// hold is an absent value, not an error.
//
// Threading: any thread; calls may block briefly (a keyring round trip).
// Ownership: owned by whoever wires the program; users hold a reference.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace hb::app {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>> load(const std::string& key) = 0;
  // Replaces the secret under `key`.
  virtual Status save(const std::string& key, const std::string& secret) = 0;
  // Forgets `key`; forgetting a key that is not held succeeds.
  virtual Status erase(const std::string& key) = 0;
};

}  // namespace hb::app
