// PulseSession: a private pulseaudio daemon for the adapters' integration
// tests, in a folder of its own and stopped when the object goes away. It is
// driven by the project's session script (scripts/lib/pulse-session.sh),
// whose path the test passes in; the script ties the daemon to this process
// (HB_PULSE_OWNER_PID), so a test that dies leaves no daemon behind.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/testing/temp_dir.h"

namespace hb::app::testing {

// `s` as one word for bash, in single quotes.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool haveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

class PulseSession {
 public:
  explicit PulseSession(std::string script) : script_(std::move(script)), dir_(tmp_.file("pa")) {}
  ~PulseSession() { run("hb_pulse_stop " + shellQuote(dir_)); }
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  bool start() {
    if (run("hb_pulse_start " + shellQuote(dir_) + " >/dev/null") != 0) return false;
    std::ifstream in(dir_ + "/server");
    std::getline(in, server_);
    return !server_.empty();
  }
  // Runs `cmd` in bash with the session script sourced and this session's
  // folder as HB_PULSE_DIR; returns the exit status.
  int run(const std::string& cmd) const {
    const std::string script = ". " + shellQuote(script_) + " && " + cmd;
    const std::string line = "HB_PULSE_DIR=" + shellQuote(dir_) + " HB_PULSE_OWNER_PID=" + std::to_string(getpid()) +
                             " bash -c " + shellQuote(script);
    const int rc = std::system(line.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  void killDaemon() const { run("kill -KILL $(cat \"$HB_PULSE_DIR/pid\")"); }

  const std::string& server() const { return server_; }
  std::string file(const char* name) const { return tmp_.file(name); }

 private:
  std::string script_;
  TempDir tmp_;
  std::string dir_;
  std::string server_;
};

}  // namespace hb::app::testing
