// A SecretStore in memory that records what it was asked, and can play a
// keyring that does not answer.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/ports/secret_store.h"

namespace hb::app::testing {

class FakeSecretStore final : public SecretStore {
 public:
  // While set, every call fails as a keyring that is not running.
  bool unavailable = false;

  Result<std::optional<std::string>> load(const std::string& key) override {
    std::lock_guard lock(mu_);
    calls_.push_back("load " + key);
    if (unavailable) return Error("no keyring");
    auto it = secrets_.find(key);
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status save(const std::string& key, const std::string& secret) override {
    std::lock_guard lock(mu_);
    calls_.push_back("save " + key);
    if (unavailable) return Error("no keyring");
    secrets_[key] = secret;
    return Ok();
  }
  Status erase(const std::string& key) override {
    std::lock_guard lock(mu_);
    calls_.push_back("erase " + key);
    if (unavailable) return Error("no keyring");
    secrets_.erase(key);
    return Ok();
  }

  std::map<std::string, std::string> secrets() const {
    std::lock_guard lock(mu_);
    return secrets_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> secrets_;
  std::vector<std::string> calls_;
};

}  // namespace hb::app::testing
