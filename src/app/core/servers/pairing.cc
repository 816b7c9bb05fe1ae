/*
 * Pairs this client with a server. pair() validates the typed code and settles trust through
 * TrustStore::verdict, pinning a new key before anything is sent. It then posts the code over a
 * TrustedChannel built on that key and keeps the returned token through TrustStore::saveToken,
 * stopping at the first failure with an error that names the server.
 */
#include "app/core/servers/pairing.h"

#include <nlohmann/json.hpp>

#include "app/core/servers/trusted_channel.h"
#include "app/core/text/text.h"

namespace hb::app {

std::optional<std::string> Pairing::normalizeCode(std::string_view typed) {
  std::string code;
  for (char c : typed) {
    // Separators are skipped and any other non-digit rejects the whole input, so "123 456" and
    // "12-34-56" both give "123456", while "12a456" gives nothing.
    if (c == ' ' || c == '-' || c == '\t') continue;
    if (c < '0' || c > '9') return std::nullopt;
    code.push_back(c);
  }
  // The digits are counted after stripping, so "12-345" has five digits and is refused.
  if (code.size() != 6) return std::nullopt;
  return code;
}

std::string Pairing::requestBody(std::string_view code, std::string_view clientName) {
  nlohmann::json body = {{"code", std::string(code)}, {"client", dropControlCharacters(clientName)}};
  // The replace handler substitutes invalid UTF-8 instead of throwing, so a client name with
  // broken bytes still yields a body.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> Pairing::parseToken(std::string_view body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string token = it->get<std::string>();
  if (token.size() != 43) return std::nullopt;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return token;
}

Status Pairing::pair(HttpClient& http, TrustStore& trust, const MDNSBrowser::Entry& server, std::string_view code,
                     std::string_view clientName) {
  const std::string where = "pair with " + server.name;
  auto normalized = normalizeCode(code);
  if (!normalized) return Error(where + ": the code is six digits");
  switch (trust.verdict(server)) {
    case TrustVerdict::pinned: break;
    case TrustVerdict::newKey:
      if (Status pinned = trust.pin(server.name, *server.pk); !pinned.ok()) return Error::wrap(where, pinned.error());
      break;
    case TrustVerdict::keyChanged:
      return Error(where + ": its key is not the one trusted so far; compare it with `hushbeacon key --show`");
    // This covers noKey, plainAllowed and plainUnconfirmed, because the code is sent only over TLS
    // to a pinned key.
    default: return Error(where + ": it does not offer an encrypted connection");
  }
  TrustedChannel channel(http, *server.pk, std::nullopt);
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + server.host + ":" + std::to_string(server.port) + "/pair";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = requestBody(*normalized, clientName);
  req.connectTimeout = kTimeout;
  req.timeout = kTimeout;
  // 64u << 10 is 65536 bytes, the cap on the answer.
  req.maxResponseBytes = 64u << 10;
  auto resp = channel.send(req);
  if (!resp.ok()) return Error::wrap(where, resp.error());
  if (resp->status == 403) {
    auto doc = nlohmann::json::parse(resp->body, nullptr, false);
    std::string reason = doc.is_object() && doc.contains("error") && doc["error"].is_string()
                             ? dropControlCharacters(doc["error"].get<std::string>())
                             : std::string();
    // A 403 always ends in kPairingRefused; when the server sent an "error" string, it is wrapped
    // around that code with its control characters dropped.
    return Error::wrap(where, reason.empty() ? Error(kPairingRefused) : Error::wrap(reason, Error(kPairingRefused)));
  }
  if (resp->status == 404) return Error(where + ": the server does not ask for pairing");
  if (resp->status != 200) return Error(where + ": HTTP " + std::to_string(resp->status));
  auto token = parseToken(resp->body);
  if (!token) return Error(where + ": the answer holds no token");
  // The token is kept only after it passed parseToken, and a storage failure makes the whole
  // pairing fail even though the server accepted the code.
  if (Status saved = trust.saveToken(server.name, *token); !saved.ok()) return Error::wrap(where, saved.error());
  return Ok();
}

}  // namespace hb::app
