// The HushBeacon program's command line, for users and scripts:
//
//   HushBeacon transcribe FILE.wav [--server URL] [--endpoint-file PATH]
//       Sends the WAV file through the same server resolution and exchange as
//       a dictation (the configured server unless --server is given) and
//       prints the cleaned text.
//   HushBeacon resolve URL
//       Prints what resolution finds at URL: "flavor=", "url=" and, when one
//       was chosen, "model=" lines.
//   HushBeacon discover [--timeout SECONDS] [--json] [--wait-for N] [--verbose]
//                       [--endpoint-file PATH]
//       Browses the network for transcription servers for SECONDS (3 unless
//       given; with --wait-for, only until N listed servers carry a speed),
//       then prints the servers found, without this machine's own, and the
//       recommendation. --verbose tells every change of the list on the
//       error stream as it happens. --json prints one object {"servers": [...],
//       "recommendation": {...}} for scripts.
//
// Failures print "error: " and a message to the error stream and give exit
// status 1; a usage error gives 2. The caller wires the ports; this code
// touches nothing but them and the two files named by the environment.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/endpoint_file.h"
#include "app/ports/host_facts.h"
#include "app/ports/http_client.h"
#include "app/ports/service_browser.h"
#include "app/ports/system_log.h"
#include "base/clock.h"
#include "base/main_loop.h"

namespace hb::app {

struct CommandLineEnv {
  HttpClient& http;
  SystemLog& log;
  const Clock& clock;
  std::string configPath;  // empty: no configuration file (defaults apply)
  std::string endpointFilePath = EndpointFile::kDefaultPath;
  std::ostream& out;
  std::ostream& err;
  std::chrono::milliseconds resolveTimeout{std::chrono::seconds(3)};
  std::chrono::milliseconds transcribeTimeout{std::chrono::seconds(300)};
  // `discover`: the network browser and host facts, the main loop the browser
  // delivers on, a way to run that loop on this thread for a while and a way
  // for a task of the loop to end that run early. Without them `discover`
  // fails.
  ServiceBrowser* browser = nullptr;
  HostFacts* host = nullptr;
  MainLoop* loop = nullptr;
  std::function<void(std::chrono::milliseconds)> runLoop;
  std::function<void()> quitLoop;
};

// True when `args` (without the program name) name a command of this line.
bool isCommandLineCommand(const std::vector<std::string>& args);

// Runs the command in `args` (without the program name); returns the exit status.
int runCommandLine(const std::vector<std::string>& args, CommandLineEnv& env);

// The usage text.
std::string commandLineUsage();

}  // namespace hb::app
