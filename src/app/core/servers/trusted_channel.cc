#include "app/core/servers/trusted_channel.h"

namespace hb::app {

Result<HttpResponse> TrustedChannel::send(const HttpRequest& request, std::stop_token stop) {
  HttpRequest r = request;
  r.pinnedKey = pinnedKey_;
  if (token_) r.headers.emplace_back("Authorization", "Bearer " + *token_);
  // A redirect could lead away from the pinned server.
  if (!pinnedKey_.empty()) r.followRedirects = false;
  auto resp = inner_.send(r, stop);
  if (!resp.ok() && resp.error().is(kHttpKeyMismatch)) mismatch_ = presentedKey(resp.error()).value_or("");
  return resp;
}

}  // namespace hb::app
