// The operating-system services a serve run needs, as small interfaces so the
// run loop is exercised in tests with doubles. The Linux implementations live
// in server/sys.
//
// Threading: every method may be called from any thread; implementations keep
// no state between calls beyond what their own comments say.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace hb::service {

// Runs programs as child processes.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `path` with `args` (not counting the program name), its standard
  // output and standard error those of this process, and blocks until it ends.
  // A stop request on `stop` kills the child at once with SIGKILL.
  // Ok when it exited with status 0; otherwise an error describing how it
  // ended ("exit status 3", "signal: killed") or why it could not start.
  // When the stop ended it (or came before the start), the error carries
  // kCanceled, so a child that ended by itself just before a stop is still
  // told apart from one that the stop killed.
  // When `errors` is set, it also sees everything the child writes to its
  // standard error, in pieces of any size as they arrive, on the calling
  // thread; the pieces still reach this process's standard error first.
  virtual Status run(const std::string& path, const std::vector<std::string>& args, std::stop_token stop,
                     const std::function<void(std::string_view)>& errors) = 0;
};

// TCP plumbing for the readiness wait and the port choice.
class TcpNet {
 public:
  virtual ~TcpNet() = default;
  // Opens a listener on 127.0.0.1:0, reads the port the system assigned,
  // closes the listener and returns that port.
  virtual Result<int> freeLoopbackPort() = 0;
  // Opens a TCP connection to "host:port" or "[v6]:port" within `timeout`,
  // then closes it. Ok when the connection was accepted.
  virtual Status dial(const std::string& address, Duration timeout) = 0;
};

// The listener on the advertised address that passes requests on to
// whisper-server on loopback (server/front).
class FrontDoor {
 public:
  virtual ~FrontDoor() = default;
  // Starts listening on host:port (port 0: one the system picks) and passing
  // requests on to 127.0.0.1:upstreamPort. Returns the port it listens on.
  virtual Result<int> open(const std::string& host, int port, int upstreamPort) = 0;
  // The fingerprint of the key it speaks TLS with; empty for plain HTTP.
  virtual std::string fingerprint() const = 0;
  // Transcription requests it holds now, running and waiting.
  virtual int held() = 0;
  // Blocks until held() differs from `seen` or `stop` is requested, and
  // returns held() as it then is.
  virtual int waitForChange(int seen, std::stop_token stop) = 0;
  // Stops listening and waits for the requests in progress. Idempotent.
  virtual void close() = 0;
};

// Facts about this machine that the advertisement carries.
class HostInfo {
 public:
  virtual ~HostInfo() = default;
  // The short host name; never empty.
  virtual std::string shortHostname() = 0;
  // The processor's brand text; empty when it cannot be read.
  virtual std::string cpuLabel() = 0;
  // The addresses to advertise, in the system's order.
  virtual std::vector<std::string> localIPs() = 0;
};

}  // namespace hb::service
