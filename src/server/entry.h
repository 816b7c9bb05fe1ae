// The hushbeacon command line: the command table, the serve flags and the
// exit statuses. main() wires the real commands; tests inject their own.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/config.h"

namespace hb::server {

inline constexpr std::string_view kVersionText = "hushbeacon 0.1.0-dev";
// The command listing, without a final newline (printed followed by one).
extern const std::string_view kUsageText;

// What each command does. Every handler returns an error for the single
// failure path of the entry ("error: <message>", status 1).
struct Commands {
  std::function<Status(const std::vector<std::string>& args)> install;
  std::function<Status(const std::vector<std::string>& args)> installService;
  std::function<Status()> uninstall;
  std::function<Status(std::ostream& out)> status;
  // Runs the service until it is stopped; Ok after an orderly stop.
  std::function<Status(const service::Config& cfg)> serve;
  // The server key ("key --show", "key --rotate") and pairing ("pair",
  // "pair --list", "pair --revoke NAME"), reporting to `out`.
  std::function<Status(const std::vector<std::string>& args, std::ostream& out)> key;
  std::function<Status(const std::vector<std::string>& args, std::ostream& out)> pair;
};

enum class FlagResult { kOk, kHelp, kError };

// Parses the serve flags (one or two dashes; "-flag=value" or "-flag value";
// "--" or the first non-flag ends them and the rest is ignored) into `cfg`.
// A complaint and the flag listing go to `err` on kError; the listing alone
// on kHelp (-h, -help).
FlagResult parseServeFlags(const std::vector<std::string>& args, service::Config& cfg, std::ostream& err);

// Runs the command named by args[0] (args exclude the program name) and
// returns the process exit status.
int runEntry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Commands& commands);

}  // namespace hb::server
