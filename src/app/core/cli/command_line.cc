#include "app/core/cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "app/core/dictation/transcriber.h"
#include "app/core/hotkeys/hotkey_message.h"
#include "app/core/local_server/model_downloader.h"
#include "app/core/local_server/uninstall.h"
#include "app/core/servers/discovered_servers.h"
#include "app/core/servers/hardware_profile.h"
#include "app/core/servers/server_endpoint.h"
#include "app/core/servers/server_ranker.h"
#include "app/core/settings/config.h"
#include "app/core/shell/permissions.h"
#include "app/core/text/text.h"
#include "base/atomic_file.h"
#include "base/strings.h"

namespace hb::app {
namespace {

// A recording of many hours is still far below this.
constexpr std::size_t kMaxWavBytes = 1u << 30;

int fail(CommandLineEnv& env, const std::string& message) {
  env.err << "error: " << message << "\n";
  return 1;
}

int usage(CommandLineEnv& env, const std::string& problem) {
  env.err << "HushBeacon: " << problem << "\n" << commandLineUsage();
  return 2;
}

// Splits "--name value" and "--name=value" options from positional arguments.
struct Parsed {
  std::vector<std::string> positional;
  std::optional<std::string> server;
  std::optional<std::string> endpointFile;
  std::string problem;
};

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
        if (i + 1 >= args.size()) {
          p.problem = name + " needs a value";
          return p;
        }
        value = args[++i];
      }
      *slot = value;
      continue;
    }
    if (startsWith(a, "-") && a != "-") {
      p.problem = "unknown option " + a;
      return p;
    }
    p.positional.push_back(a);
  }
  return p;
}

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

  Config config = env.configPath.empty() ? Config{} : Config::load(env.configPath);
  std::string base;
  if (p.server) {
    base = *p.server;
  } else {
    auto url = ServerEndpoint::baseURL(config.serverMode,
                                       p.endpointFile ? EndpointFile::Source(*p.endpointFile) : env.endpointFilePath);
    if (!url) return fail(env, "No server configured");
    base = *url;
  }

  auto wav = readFile(file, kMaxWavBytes);
  if (!wav.ok()) return fail(env, wav.error().message());

  auto server = Transcriber::resolveServer(env.http, base, env.resolveTimeout);
  if (!server) return fail(env, "Couldn't reach server at " + base);

  TranscriberEnv tenv{env.http, env.log, env.clock};
  TranscribeOptions options;
  options.timeout = env.transcribeTimeout;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wav->data()), wav->size());
  auto result = Transcriber::transcribe(tenv, *server, bytes, config.language, options);
  if (!result.ok()) return fail(env, failureMessage(result.failure()));
  env.out << result.text() << "\n";
  return 0;
}

int resolveCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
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
  std::chrono::milliseconds timeout{3000};
  bool json = false;
  bool verbose = false;
  std::optional<std::size_t> waitFor;
  std::optional<std::string> endpointFile;
  std::string problem;
};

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
      o.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(*seconds * 1000)));
    } else if (name == "--wait-for") {
      std::size_t n = 0;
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
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : strformat("%g", v);
}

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
    if (o.waitFor && env.quitLoop && rated >= *o.waitFor) env.quitLoop();
  });
  if (Status st = servers->start(); !st.ok()) return fail(env, st.error().message());
  env.runLoop(o.timeout);
  servers->stop();

  HardwareProfile hardware(*env.host, o.endpointFile ? EndpointFile::Source(*o.endpointFile) : env.endpointFilePath);
  const auto& remotes = servers->remotes();
  const ServerRecommendation rec = ServerRanker::rank(remotes, hardware);
  if (o.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : remotes) list.push_back(entryJSON(e));
    nlohmann::json doc = {{"servers", std::move(list)}, {"recommendation", recommendationJSON(rec)}};
    env.out << doc.dump() << "\n";
  } else {
    printDiscoverText(env.out, remotes, rec);
  }
  return 0;
}

// Longest a download may take before the command gives up (one transfer is
// bounded by two hours; a restart may follow it).
constexpr std::chrono::hours kLongestDownload{5};
// How often a terminal's progress bar is redrawn, and the window of the rate.
constexpr std::chrono::milliseconds kRedrawPeriod{200};
constexpr std::chrono::seconds kRateWindow{5};

// "0:08", "12:34", "1:02:03"; "--:--" beyond a hundred hours.
std::string clockText(double seconds) {
  if (!(seconds >= 0) || seconds > 100 * 3600.0) return "--:--";
  const long s = std::lround(seconds);
  if (s >= 3600) return strformat("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return strformat("%ld:%02ld", s / 60, s % 60);
}

// Bytes per second over the last few seconds of samples.
class RateMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  void add(TimePoint t, std::int64_t bytes) {
    samples_.emplace_back(t, bytes);
    while (samples_.size() > 2 && t - samples_.front().first > kRateWindow) samples_.pop_front();
  }
  double rate() const {
    if (samples_.size() < 2) return 0;
    const double dt = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    return dt > 0 ? static_cast<double>(samples_.back().second - samples_.front().second) / dt : 0;
  }

 private:
  std::deque<std::pair<TimePoint, std::int64_t>> samples_;
};

// Draws the download's progress on the error stream: in place on a
// terminal, at most every kRedrawPeriod; elsewhere one line per tenth.
class ProgressBar {
 public:
  ProgressBar(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}
  void update(const ModelDownloader::Snapshot& s, RateMeter::TimePoint now) {
    meter_.add(now, s.bytesWritten);
    if (terminal_) {
      if (drawn_ && now - lastDraw_ < kRedrawPeriod) return;
      lastDraw_ = now;
      drawn_ = true;
      err_ << "\r" << downloadProgressLine(s.bytesWritten, s.totalBytes, meter_.rate()) << "\x1b[K" << std::flush;
      return;
    }
    if (!s.progress) return;
    const int tenth = static_cast<int>(*s.progress * 10);
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    err_ << downloadProgressLine(s.bytesWritten, s.totalBytes, meter_.rate()) << "\n";
  }
  // Ends the bar's line before other text follows.
  void end() {
    if (terminal_ && drawn_) err_ << "\n";
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  bool terminal_;
  RateMeter meter_;
  bool drawn_ = false;
  RateMeter::TimePoint lastDraw_{};
  int lastTenth_ = -1;
};

int downloadModelCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  std::optional<std::string> url;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--url" && i + 1 < args.size()) {
      url = args[++i];
    } else if (startsWith(a, "--url=")) {
      url = a.substr(6);
    } else if (a == "--url") {
      return usage(env, "--url needs a value");
    } else {
      return usage(env, startsWith(a, "-") ? "unknown option " + a : "download-model takes no arguments");
    }
  }
  if (url && url->empty()) return usage(env, "--url needs a value");
  if (!env.downloader || !env.background || !env.loop || !env.runLoop || !env.quitLoop) {
    return fail(env, "downloading is not available in this build");
  }
  if (env.modelsFolder.empty()) return fail(env, "no folder for models: neither XDG_DATA_HOME nor HOME is set");

  auto downloader = ModelDownloader::create(
      ModelDownloader::Env{*env.loop, *env.background, *env.downloader, env.modelsFolder, url.value_or(env.modelURL)});
  if (downloader->state().kase == ModelDownloader::State::Case::ready) {
    env.out << "the model is already installed: " << downloader->activePath() << "\n";
    return 0;
  }
  ProgressBar bar(env.err, env.errIsTerminal);
  downloader->observe([&env, &bar](const ModelDownloader::Snapshot& next) {
    if (next.state.kase == ModelDownloader::State::Case::downloading) {
      bar.update(next, env.loop->now());
    } else {
      env.quitLoop();
    }
  });
  if (env.onInterrupt) {
    env.onInterrupt([weak = std::weak_ptr<ModelDownloader>(downloader)] {
      if (auto d = weak.lock()) d->pause();
    });
  }
  env.err << "downloading " << downloader->url() << "\n";
  const auto started = env.loop->now();
  downloader->start();
  if (downloader->state().kase == ModelDownloader::State::Case::downloading) {
    env.runLoop(kLongestDownload);
    if (downloader->state().kase == ModelDownloader::State::Case::downloading) {
      downloader->pause();
      env.runLoop(std::chrono::seconds(30));
    }
  }
  bar.end();
  const ModelDownloader::Snapshot& s = downloader->snapshot();
  switch (s.state.kase) {
    case ModelDownloader::State::Case::ready: {
      const double seconds = std::chrono::duration<double>(env.loop->now() - started).count();
      const std::int64_t fetched = std::max<std::int64_t>(s.totalBytes - s.resumedFrom, 0);
      env.err << strformat(
          "fetched %s in %.1f s (%s/s); resumed at %lld bytes, re-fetched %lld bytes\n", humanBytes(fetched).c_str(),
          seconds,
          humanBytes(seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(fetched) / seconds) : 0).c_str(),
          static_cast<long long>(s.resumedFrom), static_cast<long long>(s.refetchedBytes));
      env.out << "installed " << downloader->activePath() << " (" << humanBytes(s.totalBytes) << ")\n";
      return 0;
    }
    case ModelDownloader::State::Case::paused:
      env.err << "interrupted: " << s.bytesWritten << " of " << s.totalBytes
              << " bytes kept; run the command again to resume\n";
      return 130;
    case ModelDownloader::State::Case::failed: return fail(env, s.state.message);
    default: return fail(env, "the download did not finish in time");
  }
}

int permissionsCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  if (args.size() != 1) return usage(env, "permissions takes no arguments");
  if (!env.permissions) return fail(env, "the capability checks are not available in this build");
  PermissionChecks& checks = *env.permissions;
  bool all = true;
  for (Permission p : kAllPermissions) {
    CheckResult r;
    switch (p) {
      case Permission::microphone: r = checks.microphone(); break;
      case Permission::inputMonitoring: r = checks.inputMonitoring(); break;
      case Permission::accessibility: r = checks.accessibility(); break;
      case Permission::localNetwork: r = checks.localNetwork(); break;
    }
    // Offline is no refusal: it is reported, and fails nothing.
    const bool offline = !r.granted && r.offline;
    all = all && (r.granted || offline);
    env.out << permissionLabel(p) << ": "
            << (r.granted ? "granted"
                : offline ? "offline"
                          : "missing")
            << " (" << r.reason << ")\n";
  }
  return all ? 0 : 1;
}

// The uninstall's dialogs on the terminal: the question is answered by a line
// beginning with "y" (or by --yes), anything else declines.
class TerminalAlerts final : public Alerts {
 public:
  TerminalAlerts(CommandLineEnv& env, bool yes) : env_(env), yes_(yes) {}
  void warning(const std::string& m, const std::string& i) override { env_.err << m << "\n" << i << "\n"; }
  void information(const std::string& m, const std::string& i) override { env_.out << m << "\n" << i << "\n"; }
  bool confirm(const std::string& m, const std::string& i, const std::string& destructive,
               const std::string& cancel) override {
    env_.out << m << "\n" << i << "\n";
    if (yes_) return true;
    if (env_.in == nullptr) return false;
    env_.out << destructive << "? [y/N] (anything else: " << cancel << ") " << std::flush;
    std::string answer;
    if (!std::getline(*env_.in, answer)) {
      env_.out << "\n";  // no answer: end the question's line
      return false;
    }
    answer = toLower(trimSpace(answer));
    return answer == "y" || answer == "yes";
  }
  void notify(const std::string& t, const std::string& b) override { env_.out << t << ": " << b << "\n"; }

 private:
  CommandLineEnv& env_;
  bool yes_;
};

int uninstallCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  bool yes = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--yes" || args[i] == "-y") {
      yes = true;
    } else {
      return usage(env, startsWith(args[i], "-") ? "unknown option " + args[i] : "uninstall takes no arguments");
    }
  }
  if (env.daemon == nullptr || env.loginItem == nullptr)
    return fail(env, "uninstalling is not available in this build");
  // The running client keeps the server it supervises and its record in
  // memory, and would undo part of the removal: it must do the uninstall
  // itself, or be quit first.
  if (env.clientRunning && env.clientRunning()) {
    return fail(env,
                "HushBeacon is running: quit it first (Quit in its tray menu), or use Uninstall in its preferences. "
                "Nothing was changed.");
  }
  TerminalAlerts alerts(env, yes);
  UninstallEnv u{alerts,
                 *env.daemon,
                 *env.loginItem,
                 env.uninstallFolders,
                 env.uninstallFiles,
                 env.executablePath,
                 env.fromPackage,
                 {},
                 {},
                 {},
                 {}};
  if (!Uninstall::run(u)) {
    env.out << "Nothing was changed.\n";
    return 1;
  }
  return 0;
}

}  // namespace

bool isCommandLineCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "transcribe" || args[0] == "resolve" || args[0] == "discover" ||
                           args[0] == "download-model" || args[0] == "permissions" || args[0] == "uninstall" ||
                           args[0] == "hotkey" || args[0] == "help" || args[0] == "--help" || args[0] == "-h");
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
         "      default, or until N of them report a speed) and the recommended one\n"
         "  HushBeacon download-model [--url URL]\n"
         "      download and install the local server's model (from URL instead of the\n"
         "      usual address); run it again after an interruption to resume\n"
         "  HushBeacon permissions\n"
         "      check the microphone, the global hotkey's key events, the paste keystroke\n"
         "      and the local network (sends one multicast DNS query), and say why\n"
         "  HushBeacon hotkey press|release|toggle\n"
         "      hand a hotkey event to the running HushBeacon, from a key binding of the\n"
         "      desktop (press and release: the hold hotkey; toggle: the toggle hotkey);\n"
         "      hushbeacon-hotkey press|release|toggle does the same and starts faster\n"
         "  HushBeacon uninstall [--yes]\n"
         "      stop the local server and remove what HushBeacon set up (settings, state,\n"
         "      models, start at login), after asking (--yes: without asking)\n";
}

std::string humanBytes(std::int64_t b) {
  if (b < 1000) return strformat("%lld B", static_cast<long long>(b));
  if (b < 1000 * 1000) return strformat("%.1f kB", static_cast<double>(b) / 1e3);
  if (b < 1000 * 1000 * 1000) return strformat("%.1f MB", static_cast<double>(b) / 1e6);
  return strformat("%.2f GB", static_cast<double>(b) / 1e9);
}

std::string downloadProgressLine(std::int64_t bytes, std::int64_t total, double bytesPerSecond) {
  std::string line;
  if (total > 0) {
    constexpr int kWidth = 20;
    const double f = std::clamp(static_cast<double>(bytes) / static_cast<double>(total), 0.0, 1.0);
    const int filled = static_cast<int>(f * kWidth);
    line = strformat("%5.1f%% [", f * 100) + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]  " +
           humanBytes(bytes) + " of " + humanBytes(total);
  } else {
    line = humanBytes(bytes);
  }
  if (bytesPerSecond > 0) {
    line += "  " + humanBytes(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
    if (total > bytes) line += "  " + clockText(static_cast<double>(total - bytes) / bytesPerSecond) + " left";
  }
  return line;
}

int runHotkeyCommand(const std::vector<std::string>& args, const std::function<Status(std::string_view)>& send,
                     std::ostream& out, std::ostream& err) {
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    out << commandLineUsage();
    return 0;
  }
  std::optional<std::string> message = args.size() == 2 ? hotkeyMessageForVerb(args[1]) : std::nullopt;
  if (!message) {
    err << "HushBeacon: hotkey takes one of press, release, toggle\n" << commandLineUsage();
    return 2;
  }
  if (!send) {
    err << "error: hotkey events cannot be sent from here\n";
    return 1;
  }
  if (Status sent = send(*message); !sent.ok()) {
    err << "error: " << sent.error().message() << "\n";
    return 1;
  }
  return 0;
}

int runCommandLine(const std::vector<std::string>& args, CommandLineEnv& env) {
  if (args.empty()) return usage(env, "no command");
  // "HushBeacon discover --help" asks for the usage, not a discovery.
  if (isCommandLineCommand(args) &&
      std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    env.out << commandLineUsage();
    return 0;
  }
  if (args[0] == "transcribe") return transcribeCommand(args, env);
  if (args[0] == "resolve") return resolveCommand(args, env);
  if (args[0] == "discover") return discoverCommand(args, env);
  if (args[0] == "download-model") return downloadModelCommand(args, env);
  if (args[0] == "permissions") return permissionsCommand(args, env);
  if (args[0] == "uninstall") return uninstallCommand(args, env);
  if (args[0] == "hotkey") return runHotkeyCommand(args, env.sendHotkey, env.out, env.err);
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    env.out << commandLineUsage();
    return 0;
  }
  return usage(env, "unknown command " + quote(args[0]));
}

}  // namespace hb::app
