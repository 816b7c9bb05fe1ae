// HushBeacon: the desktop client program. main() only wires the core to the
// Linux adapters.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/command_line.h"
#include "app/core/config.h"
#include "app/desktop_main.h"
#include "app/linux/curl_http_client.h"
#include "app/linux/syslog_system_log.h"
#include "base/clock.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return hb::app::runDesktop(argc, argv);
  if (!hb::app::isCommandLineCommand(args)) {
    std::cerr << hb::app::commandLineUsage();
    return 2;
  }
  hb::app::CurlHttpClient http;
  hb::app::SyslogSystemLog log;
  hb::SystemClock clock;
  auto configPath = hb::app::Config::defaultFilePath([](const char* n) { return std::getenv(n); });
  hb::app::CommandLineEnv env{http, log, clock, configPath.value_or(""),
                              hb::app::EndpointFile::kDefaultPath, std::cout, std::cerr};
  return hb::app::runCommandLine(args, env);
}
