/*
 * Runs the command-line forms of the app: transcribe, resolve, discover and help. runCommandLine
 * dispatches on the first argument, and each command parses the rest itself. Results go to env.out
 * and problems to env.err; each command returns 0 on success, 1 on a failure (through fail) or 2
 * on a usage error (through usage, which also prints the usage text). discover browses the network
 * through DiscoveredServers for a set time, ranks what it found against this machine's hardware
 * profile with ServerRanker, and prints the servers and the recommendation as text or JSON.
 */
#include "app/core/command_line.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "app/core/config.h"
#include "app/core/discovered_servers.h"
#include "app/core/hardware_profile.h"
#include "app/core/server_endpoint.h"
#include "app/core/server_ranker.h"
#include "app/core/text.h"
#include "app/core/transcriber.h"
#include "base/atomic_file.h"
#include "base/strings.h"

namespace hb::app {
namespace {

// A recording of many hours is still far below this.
constexpr std::size_t kMaxWavBytes = 1u << 30;

// Runtime failures put an "error: " prefix on the message in env.err and give exit status 1.
int fail(CommandLineEnv& env, const std::string& message) {
  env.err << "error: " << message << "\n";
  return 1;
}

// Bad command lines print the problem and then the whole usage text to env.err, with exit status
// 2.
int usage(CommandLineEnv& env, const std::string& problem) {
  env.err << "HushBeacon: " << problem << "\n" << commandLineUsage();
  return 2;
}

// Splits "--name value" and "--name=value" options from positional arguments.
struct Parsed {
  std::vector<std::string> positional;
  std::optional<std::string> server;
  std::optional<std::string> endpointFile;
  // Empty when parsing succeeded; otherwise it holds the first problem met, and parsing stopped
  // there, so the other fields may be incomplete.
  std::string problem;
};

// args[0] is the command name, so the scan starts at 1. With allowOptions false, --server and
// --endpoint-file fall through and are reported as unknown options.
Parsed parse(const std::vector<std::string>& args, bool allowOptions) {
  Parsed p;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = nullptr;
    std::string name = a, value;
    bool inlineValue = false;
    if (auto eq = a.find('='); startsWith(a, "--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (name == "--server") slot = &p.server;
    if (name == "--endpoint-file") slot = &p.endpointFile;
    if (slot != nullptr && allowOptions) {
      if (!inlineValue) {
        // An option that needs a separate value but comes last is a problem; it never gets an
        // empty value.
        if (i + 1 >= args.size()) {
          p.problem = name + " needs a value";
          return p;
        }
        value = args[++i];
      }
      *slot = value;
      continue;
    }
    // A lone "-" counts as a positional argument; anything else starting with '-' is refused.
    if (startsWith(a, "-") && a != "-") {
      p.problem = "unknown option " + a;
      return p;
    }
    p.positional.push_back(a);
  }
  return p;
}

// Failures other than a failed request keep only their description; a failed request also gets its
// HTTP status and at most 200 characters of the trimmed body.
std::string failureMessage(const TranscribeFailure& f) {
  std::string msg = f.description();
  if (const auto* te = std::get_if<TranscriberError>(&f.cause)) {
    if (te->kase == TranscriberError::Case::requestFailed) {
      std::string body(trimSpace(te->body));
      if (body.size() > 200) body = body.substr(0, 200) + "...";
      msg += strformat(" (HTTP %d%s%s)", te->status, body.empty() ? "" : ": ", body.c_str());
    }
  }
  return msg;
}

int transcribeCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  Parsed p = parse(args, true);
  if (!p.problem.empty()) return usage(env, p.problem);
  if (p.positional.size() != 1) return usage(env, "transcribe takes one WAV file");
  const std::string& file = p.positional[0];

  // An empty config path means default settings; --server bypasses the configured server mode
  // entirely.
  Config config = env.configPath.empty() ? Config{} : Config::load(env.configPath);
  std::string base;
  if (p.server) {
    base = *p.server;
  } else {
    // --endpoint-file takes the place of env.endpointFilePath as the source of the endpoint.
    auto url = ServerEndpoint::baseURL(config.serverMode, p.endpointFile.value_or(env.endpointFilePath));
    if (!url) return fail(env, "No server configured");
    base = *url;
  }

  // The WAV is read whole, with kMaxWavBytes as the cap.
  auto wav = readFile(file, kMaxWavBytes);
  if (!wav.ok()) return fail(env, wav.error().message());

  auto server = Transcriber::resolveServer(env.http, base, env.resolveTimeout);
  if (!server) return fail(env, "Couldn't reach server at " + base);

  TranscriberEnv tenv{env.http, env.log, env.clock};
  TranscribeOptions options;
  options.timeout = env.transcribeTimeout;
  // The bytes are reinterpreted as unsigned without copying, so wav must outlive the transcribe
  // call.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wav->data()), wav->size());
  auto result = Transcriber::transcribe(tenv, *server, bytes, config.language, options);
  if (!result.ok()) return fail(env, failureMessage(result.failure()));
  env.out << result.text() << "\n";
  return 0;
}

int resolveCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  // resolve takes no options, so --server here is rejected as an unknown option.
  Parsed p = parse(args, false);
  if (!p.problem.empty()) return usage(env, p.problem);
  if (p.positional.size() != 1) return usage(env, "resolve takes one URL");
  auto server = Transcriber::resolveServer(env.http, p.positional[0], env.resolveTimeout);
  if (!server) return fail(env, "Couldn't reach server at " + p.positional[0]);
  env.out << "flavor=" << toString(server->flavor) << "\n"
          << "url=" << server->url << "\n";
  if (server->model) env.out << "model=" << *server->model << "\n";
  return 0;
}

// Longest browse a script may ask for.
constexpr double kMaxDiscoverSeconds = 3600;

struct DiscoverOptions {
  // Browse time, 3 s unless --timeout is given.
  std::chrono::milliseconds timeout{3000};
  bool json = false;
  bool verbose = false;
  // When set, browsing may end early once this many servers report an rtf.
  std::optional<std::size_t> waitFor;
  std::optional<std::string> endpointFile;
  std::string problem;
};

// --json and --verbose are bare flags: given with "=value", they fall into the unknown-option
// check below. Every other argument must be --timeout, --wait-for or --endpoint-file, with the
// value inline or as the next argument. A non-option argument gives "discover takes no arguments".
DiscoverOptions parseDiscover(const std::vector<std::string>& args) {
  DiscoverOptions o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inlineValue = false;
    if (auto eq = name.find('='); startsWith(name, "--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (name == "--json" && !inlineValue) {
      o.json = true;
      continue;
    }
    if (name == "--verbose" && !inlineValue) {
      o.verbose = true;
      continue;
    }
    if (name != "--timeout" && name != "--wait-for" && name != "--endpoint-file") {
      o.problem = startsWith(name, "-") ? "unknown option " + args[i] : "discover takes no arguments";
      return o;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) {
        o.problem = name + " needs a value";
        return o;
      }
      value = args[++i];
    }
    if (name == "--timeout") {
      auto seconds = parseFiniteDouble(value);
      if (!seconds || *seconds <= 0 || *seconds > kMaxDiscoverSeconds) {
        o.problem = "--timeout takes a number of seconds above 0, at most 3600";
        return o;
      }
      // Rounding up turns 0.0001 s into 1 ms and 2.5 s into 2500 ms, so the timeout is never zero.
      o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
    } else if (name == "--wait-for") {
      std::size_t n = 0;
      // from_chars must consume the whole text, so "3x", "-1" and "" are refused, and "0" fails
      // the n < 1 check.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1) {
        o.problem = "--wait-for takes a number of servers, 1 or more";
        return o;
      }
      o.waitFor = n;
    } else {
      o.endpointFile = value;
    }
  }
  return o;
}

// Absent values become JSON null, so the keys of an entry are present whether or not the server
// reported them.
nlohmann::json optionalJSON(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json optionalJSON(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

nlohmann::json entryJSON(const MDNSBrowser::Entry& e) {
  return {{"name", e.name},
          {"host", e.host},
          {"port", e.port},
          {"model", optionalJSON(e.model)},
          {"rtf", optionalJSON(e.rtf)},
          {"cpu", optionalJSON(e.cpu)},
          {"id", e.id()}};
}

// "case" names the recommendation's variant, and the extra keys depend on it: cpu and estimatedRTF
// for local, the server entry for remote, and the local pair plus every remote for a list.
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

// The shortest text that reads back as the same number ("12.5", "7").
std::string number(double v) {
  // to_chars with no format gives the shortest text that reads back as the same value; %g is the
  // fallback only when to_chars reports an error.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : strformat("%g", v);
}

// With nothing known the result is "this machine"; cpu "8 cores" and rtf 0.1 give "this machine (8
// cores, rtf 0.1)", and rtf alone gives "this machine (rtf 0.1)".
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
  // The recommendation line below is printed even when no server was found.
  if (servers.empty()) out << "no servers found\n";
  for (const auto& e : servers) {
    out << e.name << "  " << e.host << ":" << e.port << "  model=" << e.model.value_or("-")
        << "  rtf=" << (e.rtf ? number(*e.rtf) : "-") << "  cpu=" << e.cpu.value_or("-") << "  id=" << e.id() << "\n";
  }
  out << "recommendation: ";
  if (const auto* l = std::get_if<ServerRecommendation::RecommendLocal>(&rec.value)) {
    out << describeLocal(l->cpu, l->estimatedRTF) << "\n";
  } else if (const auto* r = std::get_if<ServerRecommendation::RecommendRemote>(&rec.value)) {
    out << r->server.name << " (" << r->server.host << ":" << r->server.port << ", rtf " << number(*r->server.rtf)
        << ")\n";
  } else if (const auto* s = std::get_if<ServerRecommendation::ShowList>(&rec.value)) {
    out << "no clear choice between " << describeLocal(s->local.cpu, s->local.estimatedRTF) << " and "
        << s->remotes.size() << " server(s)\n";
  }
}

int discoverCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  DiscoverOptions o = parseDiscover(args);
  if (!o.problem.empty()) return usage(env, o.problem);
  if (!env.browser || !env.host || !env.loop || !env.runLoop) {
    return fail(env, "network browsing is not available in this build");
  }
  LocalHostName hostName(*env.host);
  auto servers = DiscoveredServers::create(*env.loop, *env.browser, hostName);
  const auto started = env.loop->now();
  // The observer runs on each change of the remote list while the loop runs. started is captured
  // by value; env and o are captured by reference and stay alive until runLoop returns and stop is
  // called.
  servers->observeRemotes([&env, &o, started](const std::vector<MDNSBrowser::Entry>& next) {
    if (o.verbose) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env.loop->now() - started);
      std::vector<std::string> shown;
      shown.reserve(next.size());
      // Verbose progress goes to env.err as elapsed ms, the server count and each id with its rtf,
      // so env.out stays free for --json.
      for (const auto& e : next) shown.push_back(e.id() + (e.rtf ? " rtf=" + number(*e.rtf) : ""));
      env.err << "discover: " << ms.count() << " ms: " << next.size() << " server(s)"
              << (shown.empty() ? "" : ": " + join(shown, ", ")) << "\n";
    }
    // Only servers reporting an rtf count toward --wait-for: with --wait-for 2 and three servers
    // of which one has an rtf, browsing goes on.
    std::size_t rated = 0;
    for (const auto& e : next) rated += e.rtf.has_value();
    // Without quitLoop in env, --wait-for has no effect and the full timeout is used.
    if (o.waitFor && env.quitLoop && rated >= *o.waitFor) env.quitLoop();
  });
  if (Status st = servers->start(); !st.ok()) return fail(env, st.error().message());
  env.runLoop(o.timeout);
  servers->stop();

  // The hardware profile is built from env.host and the endpoint file (--endpoint-file if given);
  // ServerRanker then weighs it against the servers found.
  HardwareProfile hardware(*env.host, o.endpointFile.value_or(env.endpointFilePath));
  const auto& remotes = servers->remotes();
  const ServerRecommendation rec = ServerRanker::rank(remotes, hardware);
  if (o.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : remotes) list.push_back(entryJSON(e));
    nlohmann::json doc = {{"servers", std::move(list)}, {"recommendation", recommendationJSON(rec)}};
    // The JSON document is written unindented on a single line.
    env.out << doc.dump() << "\n";
  } else {
    printDiscoverText(env.out, remotes, rec);
  }
  return 0;
}

}  // namespace

// Recognizes the same first arguments that runCommandLine dispatches; an empty list is not a
// command.
bool isCommandLineCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "transcribe" || args[0] == "resolve" || args[0] == "discover" ||
                           args[0] == "help" || args[0] == "--help" || args[0] == "-h");
}

std::string commandLineUsage() {
  return "usage:\n"
         "  HushBeacon transcribe FILE.wav [--server URL] [--endpoint-file PATH]\n"
         "      print the text of a WAV recording, sent to the configured server\n"
         "      (or to URL) the way a dictation is\n"
         "  HushBeacon resolve URL\n"
         "      print the kind of transcription server at URL, its URL and model\n"
         "  HushBeacon discover [--timeout SECONDS] [--json] [--wait-for N] [--verbose]\n"
         "                      [--endpoint-file PATH]\n"
         "      list the transcription servers on the network (browsing SECONDS, 3 by\n"
         "      default, or until N of them report a speed) and the recommended one\n";
}

// An empty argument list and an unknown first argument are both usage errors with exit status 2.
int runCommandLine(const std::vector<std::string>& args, CommandLineEnv& env) {
  if (args.empty()) return usage(env, "no command");
  if (args[0] == "transcribe") return transcribeCommand(args, env);
  if (args[0] == "resolve") return resolveCommand(args, env);
  if (args[0] == "discover") return discoverCommand(args, env);
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    env.out << commandLineUsage();
    return 0;
  }
  return usage(env, "unknown command " + quote(args[0]));
}

}  // namespace hb::app
