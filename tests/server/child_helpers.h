// Helpers for tests that run real child processes.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/atomic_file.h"
#include "base/strings.h"

namespace hb::testing {

// The value after "<key>=" on the first such line of a fake whisper-server
// record file; empty when absent.
inline std::string recorded(const std::string& recordFile, const std::string& key) {
  Result<std::string> text = readFile(recordFile);
  if (!text.ok()) return "";
  for (const std::string& line : split(*text, '\n')) {
    if (startsWith(line, key + "=")) return line.substr(key.size() + 1);
  }
  return "";
}

// True while a process with this PID exists (including an unreaped zombie).
inline bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Sets environment variables for the children of one test and clears them
// again. Only touched while no other test thread runs.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace hb::testing
