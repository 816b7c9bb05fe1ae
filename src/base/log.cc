/*
 * Builds log lines and writes them to standard error behind a local date and time prefix. printf
 * formats through vstrformat and hands the finished string to the virtual line(), so every Logger
 * gets formatted text the same way.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <ctime>

#include "base/strings.h"

namespace hb {

void Logger::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrformat(fmt, ap);
  va_end(ap);
  line(s);
}

std::string logTimePrefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // localtime_r fills the caller's tm instead of shared static storage, so loggers on several
  // threads do not clobber each other.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void StderrLogger::line(std::string_view text) {
  std::string out = logTimePrefix(static_cast<long long>(std::time(nullptr)));
  out.append(text);
  out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  // write may take only part of the buffer, so the loop resumes from where it stopped; on an error
  // or a zero-byte write the rest of the line is dropped silently.
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace hb
