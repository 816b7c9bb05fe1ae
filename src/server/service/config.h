// The serve settings, filled from the `serve` flags of the command line.
#pragma once

#include <chrono>
#include <string>

namespace hb::service {

// The endpoint file of the system service (and of a serve run not told otherwise).
inline constexpr const char* kEndpointPath = "/tmp/hushbeacon.endpoint";

// Which device whisper-server is to run the model on (`serve --device`).
enum class DeviceChoice {
  kAuto,  // a GPU when whisper-server finds a usable one, else the processor
  kCpu,   // the processor, even where a GPU could serve
  kGpu,   // a GPU or nothing: the run fails when none serves
};

struct Config {
  std::string ModelPath;         // model file handed to whisper-server
  std::string WhisperBin;        // the whisper-server executable
  std::string Host = "0.0.0.0";  // the front's bind address; whisper-server keeps to loopback
  int Port = 0;                  // the front's (advertised) port; 0: pick a free one
  std::string InstanceName;      // DNS-SD instance; empty: the short host name
  // Where the endpoint file goes: the shared default serves the system
  // service; a user's own server writes one under the user's runtime folder.
  std::string EndpointFile = kEndpointPath;
  // Where the key and the pairing files live; empty: the default for this user.
  std::string StateDir;
  bool Plain = false;           // the front speaks plain HTTP, for clients without TLS
  bool RequirePairing = false;  // only paired clients may transcribe
  DeviceChoice Device = DeviceChoice::kAuto;
};

// whisper-server's bind address: only the front and this machine reach it.
inline constexpr const char* kWhisperHost = "127.0.0.1";

// Fixed values of a serve run.
inline constexpr const char* kServiceType = "_whisper._tcp";
inline constexpr const char* kServiceDomain = "local.";
inline constexpr std::chrono::seconds kReadyTimeout{60};
inline constexpr std::chrono::milliseconds kDialTimeout{500};
inline constexpr std::chrono::milliseconds kDialPause{250};
// How long a child that ended by itself while serving waits for a stop
// request before its end counts as a failure: a stop signal sent to the
// whole process group (Ctrl-C, a service manager's group kill) reaches the
// child and our own watcher at about the same moment.
inline constexpr std::chrono::milliseconds kChildEndGrace{500};
// The queue length in the advertisement changes at most this often.
inline constexpr std::chrono::seconds kQueueTextInterval{1};
// How long, once whisper-server listens, its log may still take to say which
// device runs the model: it says so before it listens, but the pipe that
// carries the log to us may lag a moment behind.
inline constexpr std::chrono::seconds kDeviceReportWait{5};

}  // namespace hb::service
