// Secrets kept in a file, and a store that falls back to it.
//
// FileSecretStore keeps every secret in one JSON object file, mode 0600 in a
// 0700 folder, replaced atomically on every change and read again before
// each use (the command line and the desktop client share it).
//
// FallbackSecretStore asks the preferred store (the keyring) first and uses
// the file when the keyring cannot answer: a secret saved while no keyring
// ran stays readable when one appears later, and a save that reached the
// keyring removes any copy left in the file.
//
// Threading: any thread (one lock each). Ownership: the stores they combine
// must outlive them.
#pragma once

#include <mutex>
#include <string>

#include "app/ports/secret_store.h"

namespace hb::app {

class FileSecretStore final : public SecretStore {
 public:
  // `path` empty: every call fails (no state folder).
  explicit FileSecretStore(std::string path) : path_(std::move(path)) {}
  Result<std::optional<std::string>> load(const std::string& key) override;
  Status save(const std::string& key, const std::string& secret) override;
  Status erase(const std::string& key) override;

 private:
  std::mutex mu_;
  std::string path_;
};

class FallbackSecretStore final : public SecretStore {
 public:
  FallbackSecretStore(SecretStore& preferred, SecretStore& fallback) : preferred_(preferred), fallback_(fallback) {}
  Result<std::optional<std::string>> load(const std::string& key) override;
  Status save(const std::string& key, const std::string& secret) override;
  Status erase(const std::string& key) override;

 private:
  SecretStore& preferred_;
  SecretStore& fallback_;
};

}  // namespace hb::app
