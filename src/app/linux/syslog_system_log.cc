#include "app/linux/syslog_system_log.h"

#include <syslog.h>

#include <string>

namespace hb::app {

SyslogSystemLog::SyslogSystemLog() { ::openlog(kIdentifier, LOG_PID, LOG_USER); }

SyslogSystemLog::~SyslogSystemLog() { ::closelog(); }

void SyslogSystemLog::write(LogLevel level, std::string_view category, std::string_view message) {
  // syslog stops at the first NUL; show embedded ones instead of losing the rest.
  std::string text;
  text.reserve(category.size() + message.size() + 3);
  text.append("[").append(category).append("] ");
  for (char c : message) text.push_back(c == '\0' ? ' ' : c);
  ::syslog(level == LogLevel::error ? LOG_ERR : LOG_INFO, "%s", text.c_str());
}

}  // namespace hb::app
