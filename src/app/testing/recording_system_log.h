// A SystemLog that keeps every line for assertions. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/system_log.h"

namespace hb::app::testing {

class RecordingSystemLog final : public SystemLog {
 public:
  struct Line {
    LogLevel level;
    std::string category;
    std::string message;
  };

  // The views are copied into owned strings because they may point at the caller's temporaries;
  // the lock keeps concurrent writers from corrupting lines_.
  void write(LogLevel level, std::string_view category, std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::string(category), std::string(message)});
  }
  // Returns a copy taken under the lock, so a test can inspect it while other threads keep
  // writing.
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace hb::app::testing
