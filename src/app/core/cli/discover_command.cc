/*
 * Implements `discover`: it reads its options, browses the network through a DiscoveredServers
 * list on the caller's main loop for the timeout, then ranks the final remote list against this
 * machine's HardwareProfile and prints the servers and the recommendation, as text or as one JSON
 * object. An observer is installed before the browse starts. It reports every change of the list
 * when verbose, and it can end the loop run early through quitLoop once enough servers carry a
 * speed. The JSON helpers and the text printer show the same fields of each entry.
 */
#include "app/core/cli/commands.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/core/servers/discovered_servers.h"
#include "app/core/servers/hardware_profile.h"
#include "app/core/servers/server_ranker.h"
#include "app/core/text/text.h"
#include "base/key_fingerprint.h"
#include "base/strings.h"

namespace hb::app::cli {
namespace {

// Longest browse a script may ask for.
constexpr double kMaxDiscoverSeconds = 3600;

// The parsed options. An empty `problem` means the arguments were accepted; otherwise parsing
// stopped at the first problem.
struct DiscoverOptions {
  std::chrono::milliseconds timeout{3000};
  bool json = false;
  bool verbose = false;
  // Absent: the browse always runs for the whole timeout.
  std::optional<std::size_t> waitFor;
  std::optional<std::string> endpointFile;
  std::string problem;
};

DiscoverOptions parseDiscover(const std::vector<std::string>& args) {
  DiscoverOptions o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    // Only "--" arguments are split at '='. "--timeout=5" gives the name "--timeout" and the value
    // "5"; "-t=5" keeps its whole text as the name and is reported as unknown.
    if (auto eq = name.find('='); startsWith(name, "--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    // A flag with an inline value, such as "--json=1", falls through to the check below and is
    // reported as an unknown option with its full text.
    if (name == "--json" && !inlineValue) {
      o.json = true;
      continue;
    }
    if (name == "--verbose" && !inlineValue) {
      o.verbose = true;
      continue;
    }
    if (name != "--timeout" && name != "--wait-for" && name != "--endpoint-file") {
      // Any plain word, such as "foo", gives "discover takes no arguments".
      o.problem = startsWith(name, "-") ? "unknown option " + args[i] : "discover takes no arguments";
      return o;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        o.problem = name + " needs a value";
        return o;
      }
      // The next argument is taken as the value, whatever it looks like.
      value = args[++i];
    }
    if (name == "--timeout") {
      auto seconds = parseFiniteDouble(value);
      if (!seconds || *seconds <= 0 || *seconds > kMaxDiscoverSeconds) {
        o.problem = "--timeout takes a number of seconds above 0, at most 3600";
        return o;
      }
      // Rounds up to whole milliseconds, so a tiny positive value never becomes 0. 2.5 gives 2500
      // ms, and 0.0004 gives ceil(0.4), which is 1 ms.
      o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
    } else if (name == "--wait-for") {
      std::size_t n = 0;
      // The end check rejects trailing text such as "3x", and an unsigned parse takes no sign. 0
      // is refused below.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1) {
        o.problem = "--wait-for takes a number of servers, 1 or more";
        return o;
      }
      // When an option is repeated, the last value wins.
      o.waitFor = n;
    } else {
      o.endpointFile = value;
    }
  }
  return o;
}

// Absent values become JSON null, so every entry carries the same keys.
nlohmann::json optionalJSON(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json optionalJSON(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

// "auth" is "pair" only for servers that ask for pairing. "queue" is null when the server
// published none.
nlohmann::json entryJSON(const MDNSBrowser::Entry& e) {
  return {{"name", e.name},
          {"host", e.host},
          {"port", e.port},
          {"model", optionalJSON(e.model)},
          {"rtf", optionalJSON(e.rtf)},
          {"cpu", optionalJSON(e.cpu)},
          {"gpu", optionalJSON(e.gpu)},
          {"tls", e.tls},
          {"pk", optionalJSON(e.pk)},
          {"auth", e.pairing ? nlohmann::json("pair") : nlohmann::json(nullptr)},
          {"queue", e.queue ? nlohmann::json(*e.queue) : nlohmann::json(nullptr)},
          {"id", e.id()}};
}

// "case" is always present. The other keys depend on which alternative the recommendation holds,
// and any other alternative carries "case" alone.
nlohmann::json recommendationJSON(const ServerRecommendation& rec) {
  nlohmann::json j = {{"case", rec.caseName()}};
  if (const auto* l = std::get_if<ServerRecommendation::RecommendLocal>(&rec.value)) {
    j["cpu"] = optionalJSON(l->cpu);
    j["estimatedRTF"] = optionalJSON(l->estimatedRTF);
  } else if (const auto* r = std::get_if<ServerRecommendation::RecommendRemote>(&rec.value)) {
    j["server"] = entryJSON(r->server);
  } else if (const auto* s = std::get_if<ServerRecommendation::ShowList>(&rec.value)) {
    j["local"] = {{"cpu", optionalJSON(s->local.cpu)}, {"estimatedRTF", optionalJSON(s->local.estimatedRTF)}};
    nlohmann::json remotes = nlohmann::json::array();
    for (const auto& e : s->remotes) remotes.push_back(entryJSON(e));
    j["remotes"] = std::move(remotes);
  }
  return j;
}

// A CPU "X" with rtf 0.25 gives "this machine (X, rtf 0.25)". With neither value it gives just
// "this machine".
std::string describeLocal(const std::optional<std::string>& cpu, const std::optional<double>& rtf) {
  std::string s = "this machine";
  if (cpu || rtf) {
    s += " (";
    if (cpu) s += *cpu;
    if (cpu && rtf) s += ", ";
    if (rtf) s += "rtf " + number(*rtf);
    s += ")";
  }
  return s;
}

void printDiscoverText(std::ostream& out, const std::vector<MDNSBrowser::Entry>& servers,
                       const ServerRecommendation& rec) {
  // The recommendation line is printed even when nothing was found.
  if (servers.empty()) out << "no servers found\n";
  for (const auto& e : servers) {
    out << e.name << "  " << e.host << ":" << e.port << "  model=" << e.model.value_or("-")
        << "  rtf=" << (e.rtf ? number(*e.rtf) : "-") << "  cpu=" << e.cpu.value_or("-");
    if (e.gpu) out << "  gpu=" << *e.gpu;
    // The key column shows a short fingerprint when the server published a key, "?" for TLS
    // without a published key, and "not encrypted" otherwise.
    out << "  key="
        << (e.pk    ? shortFingerprint(*e.pk)
            : e.tls ? "?"
                    : "not encrypted")
        << (e.pairing ? "  auth=pair" : "") << "  queue=" << (e.queue ? std::to_string(*e.queue) : "-")
        << "  id=" << e.id() << "\n";
  }
  out << "recommendation: ";
  if (const auto* l = std::get_if<ServerRecommendation::RecommendLocal>(&rec.value)) {
    out << describeLocal(l->cpu, l->estimatedRTF) << "\n";
  } else if (const auto* r = std::get_if<ServerRecommendation::RecommendRemote>(&rec.value)) {
    out << r->server.name << " (" << r->server.host << ":" << r->server.port << ", rtf " << number(*r->server.rtf)
        << (r->server.queue && *r->server.queue > 0 ? ", queue " + std::to_string(*r->server.queue) : "") << ")\n";
  } else if (const auto* s = std::get_if<ServerRecommendation::ShowList>(&rec.value)) {
    out << "no clear choice between " << describeLocal(s->local.cpu, s->local.estimatedRTF) << " and "
        << s->remotes.size() << " server(s)\n";
  }
}

}  // namespace

int discoverCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  DiscoverOptions o = parseDiscover(args);
  if (!o.problem.empty()) return usage(env, o.problem);
  // quitLoop is optional here. Without it, --wait-for simply waits out the timeout.
  if (!env.browser || !env.host || !env.loop || !env.runLoop) {
    return fail(env, "network browsing is not available in this build");
  }
  LocalHostName hostName(*env.host);
  auto servers = DiscoveredServers::create(*env.loop, *env.browser, hostName);
  const auto started = env.loop->now();
  // The lambda captures `o` and `env` by reference; this holds because the browse is stopped
  // before the function returns. A verbose line reads like "discover: 812 ms: 2 server(s): a
  // rtf=0.3, b".
  servers->observeRemotes([&env, &o, started](const std::vector<MDNSBrowser::Entry>& next) {
    if (o.verbose) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.loop->now() - started);
      std::vector<std::string> shown;
      shown.reserve(next.size());
      for (const auto& e : next) shown.push_back(e.id() + (e.rtf ? " rtf=" + number(*e.rtf) : ""));
      env.err << "discover: " << ms.count() << " ms: " << next.size() << " server(s)"
              << (shown.empty() ? "" : ": " + join(shown, ", ")) << "\n";
    }
    std::size_t rated = 0;
    for (const auto& e : next) rated += e.rtf.has_value();
    // The count of rated servers is taken afresh on every update, so the loop run ends as soon as
    // the current list reaches N rated servers.
    if (o.waitFor && env.quitLoop && rated >= *o.waitFor) env.quitLoop();
  });
  if (Status st = servers->start(); !st.ok()) return fail(env, st.error().message());
  // Blocks for the timeout, unless the observer's quitLoop ends the run earlier.
  env.runLoop(o.timeout);
  // Browsing stops before the final list is read and ranked.
  servers->stop();

  // --endpoint-file, when given, replaces the environment's file for the local side of the
  // ranking.
  HardwareProfile hardware(*env.host, o.endpointFile ? EndpointFile::Source(*o.endpointFile) : env.endpointFilePath);
  const auto& remotes = servers->remotes();
  const ServerRecommendation rec = ServerRanker::rank(remotes, hardware);
  if (o.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : remotes) list.push_back(entryJSON(e));
    nlohmann::json doc = {{"servers", std::move(list)}, {"recommendation", recommendationJSON(rec)}};
    // dump() without indentation keeps the object on one line for scripts.
    env.out << doc.dump() << "\n";
  } else {
    printDiscoverText(env.out, remotes, rec);
  }
  // Status 0 even when no server was found.
  return 0;
}

}  // namespace hb::app::cli
