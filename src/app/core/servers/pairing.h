// Pairing with a server that requires it: the code the server's owner reads
// from `hushbeacon pair` goes to POST /pair over the pinned TLS connection
// and buys a token, which the trust store keeps.
//
// The key is pinned first (trust on first use, as for any choice), so the
// code never travels to a machine other than the one whose key was seen.
//
// Blocking (HTTP): off the main loop. Pure otherwise.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/servers/mdns_browser.h"
#include "app/core/servers/trust_store.h"
#include "app/ports/http_client.h"
#include "base/error.h"

namespace hb::app {

// The server refused the code (wrong, expired, used).
inline constexpr ErrorCode kPairingRefused{"the server refused the pairing code"};

struct Pairing {
  Pairing() = delete;

  static constexpr std::chrono::milliseconds kTimeout{10000};

  // True for six decimal digits (spaces and dashes the user typed removed).
  static std::optional<std::string> normalizeCode(std::string_view typed);
  // The request body: {"code":..., "client":...}.
  static std::string requestBody(std::string_view code, std::string_view clientName);
  // The token of a 200 answer: 43 characters of base64url.
  static std::optional<std::string> parseToken(std::string_view body);

  // Pins the server's key when nothing is pinned yet, sends the code and
  // stores the token. Refuses a server without TLS and key, and one whose
  // advertised key is not the pinned one.
  static Status pair(HttpClient& http, TrustStore& trust, const MDNSBrowser::Entry& server, std::string_view code,
                     std::string_view clientName);
};

}  // namespace hb::app
