/*
 * Holds the transcribe and resolve commands. transcribe picks a server base URL (from --server,
 * else from the configured server mode and the endpoint file), reads the WAV file and resolves
 * what kind of server answers at that URL. It then sends the bytes with the configured language
 * and prints the text. resolve runs only the resolving step, on a URL given as an argument, and
 * prints the server's flavor, its URL and, when known, its model.
 */
#include "app/core/cli/commands.h"

#include <span>

#include "app/core/dictation/transcriber.h"
#include "app/core/servers/server_endpoint.h"
#include "app/core/settings/config.h"
#include "base/atomic_file.h"
#include "base/strings.h"

namespace hb::app::cli {
namespace {

// A recording of many hours is still far below this.
constexpr std::size_t kMaxWavBytes = 1u << 30;

std::string failureMessage(const TranscribeFailure& f) {
  std::string msg = f.description();
  if (const auto* te = std::get_if<TranscriberError>(&f.cause)) {
    if (te->kase == TranscriberError::Case::requestFailed) {
      std::string body(trimSpace(te->body));
      // Only a failed request gets extra detail: its HTTP status and the trimmed response body,
      // cut to 200 characters plus "...", as in " (HTTP 500: model not loaded)".
      if (body.size() > 200) body = body.substr(0, 200) + "...";
      msg += strformat(" (HTTP %d%s%s)", te->status, body.empty() ? "" : ": ", body.c_str());
    }
  }
  return msg;
}

}  // namespace

int transcribeCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  // Options are allowed here, while resolve parses with them refused.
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

  // The base URL is probed first, under its own resolve timeout, to learn the server's flavor, URL
  // and model before the transcription request.
  auto server = Transcriber::resolveServer(env.http, base, env.resolveTimeout);
  if (!server) return fail(env, "Couldn't reach server at " + base);

  TranscriberEnv tenv{env.http, env.log, env.clock};
  TranscribeOptions options;
  options.timeout = env.transcribeTimeout;
  // The file's bytes are viewed as unsigned without copying, so wav must stay alive through the
  // transcribe call.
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

}  // namespace hb::app::cli
