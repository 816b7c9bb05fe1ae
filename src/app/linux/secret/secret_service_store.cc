/*
 * Stores, looks up and clears passwords in the Secret Service through libsecret's synchronous
 * calls. Each item is found by one string attribute, "key", under one static schema. schema()
 * builds that schema once. load, save and erase each pass it with the caller's key as the only
 * attribute, and failure() turns a GError into an Error. A lookup that finds no item gives an
 * empty optional, not an error.
 */
#include "app/linux/secret/secret_service_store.h"

#include <libsecret/secret.h>

namespace hb::app {
namespace {

const SecretSchema* schema() {
  // The attribute list ends at the entry with a null name. As a function-local static, the schema
  // is built on first use and shared by all calls.
  static const SecretSchema s = {"org.hushbeacon.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of `error` and frees it. It may be null, as when a store returns FALSE without
// setting one, and then the message has no detail, e.g. "secret service: store".
Error failure(const char* what, GError* error) {
  std::string message = std::string("secret service: ") + what;
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  return Error(message);
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::load(const std::string& key) {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
  if (error != nullptr) return failure("lookup", error);
  // No error and no string means no item carries this key: absent, not a failure.
  if (secret == nullptr) return std::optional<std::string>();
  std::string out(secret);
  // The string is copied first because secret_password_free releases libsecret's buffer.
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Status SecretServiceStore::save(const std::string& key, const std::string& secret) {
  GError* error = nullptr;
  const std::string label = "HushBeacon: " + key;
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                     nullptr, &error, "key", key.c_str(), nullptr);
  // Either signal counts as a failure: a set error, or a FALSE result.
  if (error != nullptr || stored == FALSE) return failure("store", error);
  return Ok();
}

Status SecretServiceStore::erase(const std::string& key) {
  GError* error = nullptr;
  // The return value, whether anything was removed, is not checked, so erasing a key that has no
  // item gives Ok.
  secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
  if (error != nullptr) return failure("clear", error);
  return Ok();
}

}  // namespace hb::app
