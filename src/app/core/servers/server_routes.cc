#include "app/core/servers/server_routes.h"

#include "app/core/servers/server_endpoint.h"
#include "app/core/servers/server_ranker.h"
#include "base/strings.h"

namespace hb::app {
namespace {

std::string hostPort(const std::string& scheme, const std::string& host, std::int64_t port) {
  return scheme + "://" + host + ":" + std::to_string(port);
}

// Every listed address of one instance, the latest resolved first. A server
// that restarts on another port, or an impostor that takes its name, is
// listed beside the old address until that one is withdrawn; the latest is
// where the name lives now, the older ones are only worth a try after it.
std::vector<const MDNSBrowser::Entry*> findAll(const std::vector<MDNSBrowser::Entry>& remotes,
                                               const std::string& instance) {
  std::vector<const MDNSBrowser::Entry*> out;
  for (auto it = remotes.rbegin(); it != remotes.rend(); ++it) {
    if (it->name == instance) out.push_back(&*it);
  }
  return out;
}

// A trusted server of the list as a route; absent when it is not trusted.
std::optional<ServerRoute> routeTo(const MDNSBrowser::Entry& e, TrustStore& trust) {
  switch (trust.verdict(e)) {
    case TrustVerdict::pinned: return ServerRoute{e.name, hostPort("https", e.host, e.port), *e.pk, e.name};
    case TrustVerdict::plainAllowed: return ServerRoute{e.name, hostPort("http", e.host, e.port), {}, e.name};
    default: return std::nullopt;
  }
}

}  // namespace

RoutePlan ServerRoutes::plan(const ServerMode& chosen, const std::vector<MDNSBrowser::Entry>& remotes,
                             TrustStore& trust, const std::optional<std::string>& localURL) {
  RoutePlan plan;
  std::string chosenInstance;
  if (const auto* d = chosen.as<ServerMode::DiscoveredRemote>()) {
    chosenInstance = d->instance;
    const std::vector<const MDNSBrowser::Entry*> addresses = findAll(remotes, d->instance);
    const MDNSBrowser::Entry* listed = addresses.empty() ? nullptr : addresses.front();
    // Where it is now; where it was when chosen while it is not listed.
    const std::string host = listed ? listed->host : d->host;
    const std::int64_t port = listed ? listed->port : d->port;
    auto pin = trust.pinnedKey(d->instance);
    if (!pin && listed && trust.verdict(*listed) == TrustVerdict::newKey && trust.pin(d->instance, *listed->pk).ok()) {
      pin = listed->pk;
    }
    if (pin || trust.plainAllowed(d->instance)) {
      const std::string scheme = pin ? "https" : "http";
      const std::string key = pin.value_or("");
      plan.routes.push_back({d->instance, hostPort(scheme, host, port), key, d->instance});
      for (std::size_t i = 1; i < addresses.size(); ++i) {
        plan.routes.push_back(
            {d->instance, hostPort(scheme, addresses[i]->host, addresses[i]->port), key, d->instance});
      }
    } else if (listed && !listed->tls) {
      plan.refusal = d->instance + " is not encrypted: confirm it in the server list first";
    } else {
      plan.refusal = d->instance + " has no trusted key: choose it again in the server list";
    }
  } else if (const auto* m = chosen.as<ServerMode::ManualRemote>()) {
    if (auto url = ServerEndpoint::baseURL(chosen)) {
      plan.routes.push_back({strformat("%s:%lld", m->host.c_str(), static_cast<long long>(m->port)), *url, {}, {}});
    }
  } else if (chosen.as<ServerMode::Local>() != nullptr) {
    if (localURL) plan.routes.push_back({kLocalName, *localURL, {}, {}});
  }
  if (chosen.as<ServerMode::Unconfigured>() != nullptr) return plan;

  const auto others = ServerRanker::order(
      remotes, [&](const MDNSBrowser::Entry& e) { return e.name != chosenInstance && trust.trusted(e); });
  for (const auto& e : others) {
    if (auto r = routeTo(e, trust)) plan.routes.push_back(std::move(*r));
  }
  if (localURL && chosen.as<ServerMode::Local>() == nullptr) plan.routes.push_back({kLocalName, *localURL, {}, {}});
  return plan;
}

}  // namespace hb::app
