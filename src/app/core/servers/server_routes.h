// ServerRoutes: where one recording may go, in the order of trial.
//
// The server the user chose comes first, as long as it may be sent audio:
// a discovered server whose key is pinned goes over TLS with that pin (the
// pin is the check, whatever is advertised now); one the user allowed as
// plain goes over plain HTTP; one that advertises a key and has no pin yet
// is pinned now (trust on first use); anything else is refused, with the
// reason. A typed address and this machine's server are used as they are.
//
// After it, for failover only: the other servers of the network that the
// user already trusts (TrustStore::trusted), best expected speed first
// (ServerRanker::order), then this machine's server when it has one. The
// dictation tries the next route only when the one before failed to answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/servers/mdns_browser.h"
#include "app/core/servers/trust_store.h"
#include "app/core/settings/config.h"

namespace hb::app {

struct ServerRoute {
  std::string name;       // what the history and the status show
  std::string baseURL;    // scheme://host:port
  std::string pinnedKey;  // https to a discovered server: its pinned fingerprint
  std::string instance;   // discovered servers: the trust store's name (token, alerts)
  bool operator==(const ServerRoute&) const = default;
};

struct RoutePlan {
  std::vector<ServerRoute> routes;
  // Why the chosen server is not among the routes; empty when it is first.
  std::string refusal;
  bool operator==(const RoutePlan&) const = default;
};

struct ServerRoutes {
  ServerRoutes() = delete;

  // The name history uses for this machine's server.
  static constexpr const char* kLocalName = "This computer";

  // `localURL`: this machine's server (ServerEndpoint::baseURL of local),
  // absent when there is none. May pin a key (see above).
  static RoutePlan plan(const ServerMode& chosen, const std::vector<MDNSBrowser::Entry>& remotes, TrustStore& trust,
                        const std::optional<std::string>& localURL);
};

}  // namespace hb::app
