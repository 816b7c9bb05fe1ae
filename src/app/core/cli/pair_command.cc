/*
 * Pairs this machine with a server found on the local network. It parses the server's name, the
 * six-digit code the server shows and an optional --timeout, then browses until a server with that
 * name appears or the timeout ends. It then runs Pairing::pair with the discovered entry, the code
 * and this host's name. The entry found by browsing carries the server's key, whose short
 * fingerprint is printed on success.
 */
#include <cmath>

#include "app/core/cli/commands.h"
#include "app/core/servers/discovered_servers.h"
#include "app/core/servers/pairing.h"
#include "app/core/text/text.h"
#include "base/key_fingerprint.h"
#include "base/strings.h"

namespace hb::app::cli {

int pairCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  std::vector<std::string> positional;
  // Browsing lasts 5 s unless --timeout is given.
  std::chrono::milliseconds timeout{5000};
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (!startsWith(name, "-")) {
      positional.push_back(name);
      continue;
    }
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name == "--timeout" && i + 1 < args.size()) {
      value = args[++i];
    }
    if (name != "--timeout") return usage(env, "unknown option " + args[i]);
    auto seconds = parseFiniteDouble(value);
    if (!seconds || *seconds <= 0 || *seconds > 600) return usage(env, "--timeout takes a number of seconds up to 600");
    // Seconds round up to whole milliseconds, so 1.0004 becomes 1001 ms and a tiny positive
    // timeout never turns into zero.
    timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
  }
  if (positional.size() != 2) return usage(env, "pair takes a server's name and the code it shows");
  const std::string& serverName = positional[0];
  const std::string& code = positional[1];
  if (!Pairing::normalizeCode(code)) return usage(env, "the code is the six digits `hushbeacon pair` shows");
  if (!env.trust) return fail(env, "pairing is not available in this build");
  if (!env.browser || !env.host || !env.loop || !env.runLoop) {
    return fail(env, "network browsing is not available in this build");
  }

  // The server is looked for on the network: its key comes with it.
  LocalHostName hostName(*env.host);
  auto servers = DiscoveredServers::create(*env.loop, *env.browser, hostName);
  std::optional<MDNSBrowser::Entry> found;
  // Each update of the remote list is scanned; on a name match the entry is kept and, when env
  // provides quitLoop, the loop is asked to stop early.
  servers->observeRemotes([&](const std::vector<MDNSBrowser::Entry>& next) {
    for (const auto& e : next) {
      if (e.name == serverName) {
        found = e;
        if (env.quitLoop) env.quitLoop();
      }
    }
  });
  if (Status st = servers->start(); !st.ok()) return fail(env, st.error().message());
  // The loop runs until the timeout or an early quit, and found is only written by the observer
  // while it runs.
  env.runLoop(timeout);
  servers->stop();
  if (!found) return fail(env, "no server named " + quote(serverName) + " answered on the network");

  // When the host name is unknown, the server sees the client as "HushBeacon".
  const std::string client = hostName.get().value_or("HushBeacon");
  if (Status paired = Pairing::pair(env.http, *env.trust, *found, code, client); !paired.ok()) {
    return fail(env, paired.error().message());
  }
  env.out << "paired with " << found->name << " (key " << shortFingerprint(found->pk.value_or("")) << ")\n";
  return 0;
}

}  // namespace hb::app::cli
