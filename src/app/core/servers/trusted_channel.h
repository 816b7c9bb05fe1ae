// TrustedChannel: an HttpClient for one server route that adds what trust
// requires to every request: the pinned key (TLS routes) and the pairing
// token as "Authorization: Bearer", and remembers the last key mismatch so
// that callers whose helpers hide transport errors (the resolver) can still
// tell it apart.
//
// Threading: one exchange at a time (it belongs to one dictation task).
// Ownership: the client underneath must outlive it.
#pragma once

#include <optional>
#include <string>

#include "app/ports/http_client.h"

namespace hb::app {

class TrustedChannel final : public HttpClient {
 public:
  TrustedChannel(HttpClient& inner, std::string pinnedKey, std::optional<std::string> token)
      : inner_(inner), pinnedKey_(std::move(pinnedKey)), token_(std::move(token)) {}

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) override;

  // Set once a request met another key than the pin; the presented key when
  // it could be read (empty otherwise).
  const std::optional<std::string>& mismatch() const { return mismatch_; }

 private:
  HttpClient& inner_;
  std::string pinnedKey_;
  std::optional<std::string> token_;
  std::optional<std::string> mismatch_;
};

}  // namespace hb::app
