// hushbeacon: wires the real collaborators into the command table.
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/mdns_registrar.h"
#include "server/entry.h"
#include "service/benchmark.h"
#include "service/run.h"
#include "sys/process_runner.h"
#include "sys/signal_watcher.h"
#include "sys/system_host_info.h"
#include "sys/tcp_net.h"

namespace {

// TEMPORARY until the installer and the responder are merged in.
hb::Status notAvailable() { return hb::Error("not available in this build"); }

class NoResponder final : public hb::net::MdnsRegistrar {
 public:
  hb::Result<std::unique_ptr<hb::net::MdnsHandle>> registerService(const hb::net::ServiceRegistration&) override {
    return hb::Error("mDNS responder not available in this build");
  }
};

hb::Status serve(const hb::service::Config& cfg) {
  std::stop_source stop;
  hb::sys::SignalWatcher signals(stop);  // first, before any thread starts
  hb::StderrLogger log;
  hb::SystemClock clock;
  hb::sys::PosixProcessRunner processes;
  hb::sys::PosixTcpNet tcp;
  hb::sys::SystemHostInfo host;
  NoResponder mdns;
  hb::net::CurlHttpClient http;
  hb::service::Env env{log, clock, processes, tcp, host, mdns, http, hb::service::kEndpointPath,
                       hb::service::cannedWAV()};
  hb::Status st = hb::service::Run(stop.get_token(), cfg, env);
  stop.request_stop();
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hb::server::Commands commands;
  commands.install = [](const std::vector<std::string>&) { return notAvailable(); };
  commands.installService = [](const std::vector<std::string>&) { return notAvailable(); };
  commands.uninstall = [] { return notAvailable(); };
  commands.status = [](std::ostream&) { return notAvailable(); };
  commands.serve = serve;
  int code = hb::server::runEntry(args, std::cout, std::cerr, commands);
  std::cout.flush();
  return code;
}
