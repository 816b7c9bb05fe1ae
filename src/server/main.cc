// hushbeacon: wires the real collaborators into the command table.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "net/plain_http_client.h"
#include "server/entry.h"
#include "server/front/commands.h"
#include "server/front/front.h"
#include "server/front/pairing.h"
#include "server/front/server_key.h"
#include "server/installer/installer.h"
#include "service/benchmark.h"
#include "service/run.h"
#include "sys/process_runner.h"
#include "sys/registrar_choice.h"
#include "sys/signal_watcher.h"
#include "sys/system_host_info.h"
#include "sys/tcp_net.h"

namespace {

// The effective user decides whether the default state folder is the system one or the user's own.
bool runsAsRoot() { return ::geteuid() == 0; }

// A folder named in the configuration wins; otherwise the default is derived from the environment
// and may fail, which the caller turns into an error.
hb::Result<std::string> stateDirFor(const std::string& named) {
  if (!named.empty()) return named;
  return hb::front::defaultStateDir(::getenv, runsAsRoot());
}

hb::front::CommandEnv commandEnv() {
  // Unlike stateDirFor, a failed default here becomes an empty string, and the key and pair
  // commands receive that.
  hb::Result<std::string> dir = hb::front::defaultStateDir(::getenv, runsAsRoot());
  return {dir.ok() ? *dir : std::string(), hb::front::systemWallClock, hb::front::secureRandom,
          hb::front::actAsOwnerOf};
}

// All collaborators live on this frame and are destroyed only after Run returns. Pairing is
// declared before front, so it is destroyed after the Front that points to it.
hb::Status serve(const hb::service::Config& cfg) {
  // One malloc arena: the front's request threads would each grow their own
  // and keep it resident, for a service that handles one transcription at a time.
  (void)mallopt(M_ARENA_MAX, 1);
  std::stop_source stop;
  hb::sys::SignalWatcher signals(stop);  // first, before any thread starts
  hb::StderrLogger log;
  hb::SystemClock clock;
  hb::sys::PosixProcessRunner processes;
  hb::sys::PosixTcpNet tcp;
  hb::sys::SystemHostInfo host;
  hb::sys::LazyRegistrar mdns(log);  // avahi-daemon when it answers, else the built-in responder
  hb::net::PlainHttpClient http;     // loopback only: the benchmark goes to whisper-server itself

  hb::front::FrontOptions options;
  std::unique_ptr<hb::front::Pairing> pairing;
  // The state folder is needed only for the TLS key (not Plain) or for pairing; a plain server
  // without pairing never looks one up.
  if (!cfg.Plain || cfg.RequirePairing) {
    hb::Result<std::string> dir = stateDirFor(cfg.StateDir);
    if (!dir.ok()) return dir.error();
    // The lambda captures its own copy of the folder, and the key is loaded or made only when the
    // front calls it.
    if (!cfg.Plain) options.key = [d = *dir] { return hb::front::loadOrMakeKey(d); };
    if (cfg.RequirePairing) {
      if (cfg.Plain) log.line("hushbeacon: warn: pairing over plain HTTP: tokens cross the network in clear");
      pairing = std::make_unique<hb::front::Pairing>(*dir, hb::front::systemWallClock, hb::front::secureRandom);
      options.pairing = pairing.get();
    }
  }
  hb::front::Front front(log, std::move(options));
  hb::service::Env env{log, clock, processes, tcp, host, mdns, http, front, cfg.EndpointFile, hb::service::cannedWAV()};
  hb::Status st = hb::service::Run(stop.get_token(), cfg, env);
  // Stop is requested whatever Run returned, so anything still holding the token ends before the
  // locals go away.
  stop.request_stop();
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is dropped; the command table sees only the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  hb::server::Commands commands;
  commands.install = hb::installer::Install;
  commands.installService = hb::installer::InstallService;
  commands.uninstall = hb::installer::Uninstall;
  commands.status = hb::installer::ShowStatus;
  commands.serve = serve;
  // The key and pair commands build a fresh environment on each call.
  commands.key = [](const std::vector<std::string>& a, std::ostream& out) {
    return hb::front::keyCommand(a, out, commandEnv());
  };
  commands.pair = [](const std::vector<std::string>& a, std::ostream& out) {
    return hb::front::pairCommand(a, out, commandEnv());
  };
  int code = hb::server::runEntry(args, std::cout, std::cerr, commands);
  // Flushed explicitly so all output is written before main returns the exit code.
  std::cout.flush();
  return code;
}
