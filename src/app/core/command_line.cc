#include "app/core/command_line.h"

#include <optional>
#include <span>

#include "app/core/config.h"
#include "app/core/server_endpoint.h"
#include "app/core/transcriber.h"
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
                                       p.endpointFile.value_or(env.endpointFilePath));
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
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wav->data()),
                                      wav->size());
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
  env.out << "flavor=" << toString(server->flavor) << "\n" << "url=" << server->url << "\n";
  if (server->model) env.out << "model=" << *server->model << "\n";
  return 0;
}

}  // namespace

bool isCommandLineCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "transcribe" || args[0] == "resolve" ||
                           args[0] == "help" || args[0] == "--help" || args[0] == "-h");
}

std::string commandLineUsage() {
  return "usage:\n"
         "  HushBeacon transcribe FILE.wav [--server URL] [--endpoint-file PATH]\n"
         "      print the text of a WAV recording, sent to the configured server\n"
         "      (or to URL) the way a dictation is\n"
         "  HushBeacon resolve URL\n"
         "      print the kind of transcription server at URL, its URL and model\n";
}

int runCommandLine(const std::vector<std::string>& args, CommandLineEnv& env) {
  if (args.empty()) return usage(env, "no command");
  if (args[0] == "transcribe") return transcribeCommand(args, env);
  if (args[0] == "resolve") return resolveCommand(args, env);
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    env.out << commandLineUsage();
    return 0;
  }
  return usage(env, "unknown command " + quote(args[0]));
}

}  // namespace hb::app
