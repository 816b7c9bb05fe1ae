// The configured server choice turned into a base URL (no path).
#pragma once

#include <optional>
#include <string>

#include "app/core/servers/endpoint_file.h"
#include "app/core/settings/config.h"

namespace hb::app {

struct ServerEndpoint {
  ServerEndpoint() = delete;

  // unconfigured: absent. local: "http://" + the endpoint file's "local"
  // value. discoveredRemote/manualRemote: scheme://host:port from the stored
  // values (host trimmed, inserted without brackets or escaping); absent when
  // the host is blank or the port below 1. Reads `endpointFilePath` for local
  // (whose rules of trust are EndpointFile's).
  static std::optional<std::string> baseURL(const ServerMode& mode,
                                            const EndpointFile::Source& endpointFilePath = EndpointFile::kDefaultPath);
};

}  // namespace hb::app
