// SystemLog: the client's channel to the system log.
//
// Lines go to the system log under the identifier "net.hushbeacon.app" with a
// category naming the concern ("dictation"). They may be shown to anyone who
// reads the log, so callers never pass secrets.
//
// Threading: write() is thread-safe and does not block for long.
#pragma once

#include <string_view>

namespace hb::app {

enum class LogLevel { info, error };

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

}  // namespace hb::app
