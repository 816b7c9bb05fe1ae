// The client's SystemLog on syslog (journald picks the lines up), under the
// identifier "net.hushbeacon.app". Each line is "[category] message"; info
// lines go out at LOG_INFO, errors at LOG_ERR. Thread-safe.
//
// The identifier is process-wide (openlog), so create one per process.
#pragma once

#include "app/ports/system_log.h"

namespace hb::app {

class SyslogSystemLog final : public SystemLog {
 public:
  static constexpr const char* kIdentifier = "net.hushbeacon.app";

  SyslogSystemLog();
  ~SyslogSystemLog() override;
  SyslogSystemLog(const SyslogSystemLog&) = delete;
  SyslogSystemLog& operator=(const SyslogSystemLog&) = delete;

  void write(LogLevel level, std::string_view category, std::string_view message) override;
};

}  // namespace hb::app
