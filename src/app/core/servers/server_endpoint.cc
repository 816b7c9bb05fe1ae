/*
 * Turns the configured ServerMode into a base URL, reading the endpoint file only for a local
 * server.
 */
#include "app/core/servers/server_endpoint.h"

#include "app/core/text/text.h"

namespace hb::app {
namespace {

std::optional<std::string> hostPortURL(std::string_view scheme, std::string_view rawHost, std::int64_t port) {
  std::string_view host = trimWhitespaceAndNewlines(rawHost);
  if (host.empty() || port < 1) return std::nullopt;
  std::string url;
  url.append(scheme.empty() ? std::string_view("http") : scheme);
  url.append("://");
  url.append(host);
  url.push_back(':');
  url.append(std::to_string(port));
  return url;
}

}  // namespace

std::optional<std::string> ServerEndpoint::baseURL(const ServerMode& mode,
                                                   const EndpointFile::Source& endpointFilePath) {
  if (mode.as<ServerMode::Unconfigured>()) return std::nullopt;
  if (mode.as<ServerMode::Local>()) {
    auto map = EndpointFile::dict(endpointFilePath);
    if (!map) return std::nullopt;
    auto it = map->find("local");
    // An absent or empty "local" entry gives no URL.
    if (it == map->end() || it->second.empty()) return std::nullopt;
    return "http://" + it->second;
  }
  if (const auto* d = mode.as<ServerMode::DiscoveredRemote>()) {
    return hostPortURL("http", d->host, d->port);
  }
  // Every other mode has been handled above, so what remains is read as ManualRemote, and an empty
  // scheme there defaults to http.
  const auto& m = *mode.as<ServerMode::ManualRemote>();
  return hostPortURL(m.scheme, m.host, m.port);
}

}  // namespace hb::app
