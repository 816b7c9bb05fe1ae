// Line logging.
//
// A Logger receives whole lines without a trailing newline. The standard error
// logger puts the local date and time in front ("2006/01/02 15:04:05 ") and
// writes each line with one write call, so lines from several threads never
// interleave. Tests inject a recording logger (testing/recording_logger.h).
#pragma once

#include <string>
#include <string_view>

namespace hb {

class Logger {
 public:
  virtual ~Logger() = default;
  // Thread-safe.
  virtual void line(std::string_view text) = 0;
  // printf-style convenience.
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Writes "YYYY/MM/DD HH:MM:SS text\n" to file descriptor 2.
class StderrLogger final : public Logger {
 public:
  void line(std::string_view text) override;
};

// The date/time prefix for a given Unix time, in local time, e.g. "2026/12/16 06:44:09 ".
std::string logTimePrefix(long long unixSeconds);

}  // namespace hb
