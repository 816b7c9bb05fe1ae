// SecretStore over the desktop's Secret Service (libsecret): each secret is
// an item of the default collection with the attribute "key", under the
// schema "org.hushbeacon.Secret".
//
// Without a Secret Service on the session bus (no keyring daemon, no bus at
// all) every call fails quickly, which FallbackSecretStore turns into the
// file. Calls are synchronous D-Bus round trips.
//
// Threading: any thread (libsecret's synchronous calls run their own loop).
#pragma once

#include "app/ports/secret_store.h"

namespace hb::app {

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> load(const std::string& key) override;
  Status save(const std::string& key, const std::string& secret) override;
  Status erase(const std::string& key) override;
};

}  // namespace hb::app
