// hushbeacon: wires the real collaborators into the command table.
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "net/plain_http_client.h"
#include "server/entry.h"
#include "server/installer/installer.h"
#include "service/benchmark.h"
#include "service/run.h"
#include "sys/process_runner.h"
#include "sys/registrar_choice.h"
#include "sys/signal_watcher.h"
#include "sys/system_host_info.h"
#include "sys/tcp_net.h"

namespace {

hb::Status serve(const hb::service::Config& cfg) {
  std::stop_source stop;
  hb::sys::SignalWatcher signals(stop);  // first, before any thread starts
  hb::StderrLogger log;
  hb::SystemClock clock;
  hb::sys::PosixProcessRunner processes;
  hb::sys::PosixTcpNet tcp;
  hb::sys::SystemHostInfo host;
  hb::sys::LazyRegistrar mdns(log);  // avahi-daemon when it answers, else the built-in responder
  hb::net::PlainHttpClient http;     // loopback only: keeps the daemon free of a TLS stack
  hb::service::Env env{log, clock, processes, tcp, host, mdns, http, cfg.EndpointFile, hb::service::cannedWAV()};
  hb::Status st = hb::service::Run(stop.get_token(), cfg, env);
  stop.request_stop();
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hb::server::Commands commands;
  commands.install = hb::installer::Install;
  commands.installService = hb::installer::InstallService;
  commands.uninstall = hb::installer::Uninstall;
  commands.status = hb::installer::ShowStatus;
  commands.serve = serve;
  int code = hb::server::runEntry(args, std::cout, std::cerr, commands);
  std::cout.flush();
  return code;
}
