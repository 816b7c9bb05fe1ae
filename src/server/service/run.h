// The serve run: supervise whisper-server, advertise it, measure it, and stop
// cleanly when asked.
//
// Run blocks the calling thread for the whole life of the service. Besides it
// there are the child supervisor thread and the benchmark thread, both started
// and joined by Run, and the responder's own threads (behind MdnsRegistrar).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/mdns_registrar.h"
#include "service/config.h"
#include "service/device.h"
#include "service/ports.h"

namespace hb::service {

// Collaborators of a serve run; every reference outlives Run.
struct Env {
  Logger& log;
  Clock& clock;
  ProcessRunner& processes;
  TcpNet& tcp;
  HostInfo& host;
  net::MdnsRegistrar& mdns;
  net::HttpClient& http;
  FrontDoor& front;
  std::string endpointPath = kEndpointPath;
  std::string_view clip;  // the benchmark clip; cannedWAV() in the program
};

// Runs the service until `stop` is requested or the child ends by itself.
// Returns Ok after an orderly stop; "whisper-server exited: <how>" when the
// child ended by itself while serving (the advertisement and the endpoint
// file are withdrawn first, so that nobody is sent to a dead port); or the
// failure that kept the service from starting (see the messages in run.cc).
Status Run(std::stop_token stop, const Config& cfg, Env& env);

// The port to use: an open listener's system-assigned port on 127.0.0.1.
Result<int> pickFreePort(TcpNet& tcp);

// The decoding thresholds passed to whisper-server.
inline constexpr const char* kEntropyThreshold = "2.8";
inline constexpr const char* kLogprobThreshold = "-1.25";

// The whisper-server arguments: thirteen, then those of the device choice;
// it listens on kWhisperHost:port.
std::vector<std::string> whisperArgs(const Config& cfg, int port);

// Runs whisper-server to its end, its standard error also fed to `deviceLog`.
// Ok on exit status 0; the cancellation when `stop` was requested by the
// time it ended, whoever's signal ended it; else "whisper-server exited: <how>".
Status runWhisper(std::stop_token stop, const Config& cfg, int port, ProcessRunner& processes, DeviceLog& deviceLog);

// Waits until `deviceLog` says which device runs the model, for up to
// kDeviceReportWait on `clock` (pauses of kDialPause); nothing when it did
// not say by then or `stop` was requested.
std::optional<ServingDevice> awaitServingDevice(std::stop_token stop, const DeviceLog& deviceLog, Clock& clock);

// The address the readiness wait probes: 127.0.0.1 for the wildcard hosts,
// brackets around IPv6 literals.
std::string probeAddress(const std::string& host, int port);

// Waits until host:port accepts a TCP connection: attempts of kDialTimeout
// with kDialPause between them until `timeout` has passed on `clock`.
// The cancellation when `stop` is requested; "timeout waiting for <addr>".
Status waitReady(std::stop_token stop, const std::string& host, int port, Duration timeout, Clock& clock, TcpNet& tcp);

}  // namespace hb::service
