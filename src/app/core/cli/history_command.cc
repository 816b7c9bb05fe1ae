/*
 * Implements the history command: it parses --json and --last N, loads the retention setting from
 * the config, reads the history entries kept under that retention as of now, and prints them as a
 * JSON array or as a three-line text block per dictation. The two helpers only format a record's
 * wall time and its optional stage durations for the text form. The clock comes from
 * env.wallClockMs when it is set, so a caller can fix "now"; otherwise the system clock is used.
 */
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/core/cli/commands.h"
#include "app/core/history/history_file.h"
#include "app/core/settings/config.h"
#include "base/strings.h"

namespace hb::app::cli {
namespace {

// "2026-12-17 10:44:57" in the local time zone.
std::string localTime(std::int64_t timeMs) {
  // Milliseconds are truncated to whole seconds, so 1500 becomes 1 and the sub-second part is
  // never shown.
  const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
  std::tm local{};
  // localtime_r fills the caller's tm rather than a shared buffer; if the conversion fails, the
  // time shows as "?".
  if (localtime_r(&seconds, &local) == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Stage durations are in microseconds and are shown as milliseconds with one decimal, so 12345
// becomes "12.3 ms"; a stage that was not measured shows "-".
std::string ms(const std::optional<std::chrono::microseconds>& d) {
  return d ? strformat("%.1f ms", static_cast<double>(d->count()) / 1000.0) : std::string("-");
}

}  // namespace

int historyCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  bool json = false;
  std::optional<std::size_t> last;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string value;
    if (args[i] == "--json") {
      json = true;
      continue;
    }
    // A trailing "--last" with no value after it matches neither branch and is reported as an
    // unknown argument.
    if (args[i] == "--last" && i + 1 < args.size()) {
      value = args[++i];
    } else if (args[i].rfind("--last=", 0) == 0) {
      value = args[i].substr(7);
    } else {
      return usage(env, "history: unknown argument \"" + args[i] + "\"");
    }
    // Six digits at most, so stoul can neither overflow nor throw; "0", "-3", "" and "1234567" all
    // end in the usage message.
    const bool digits =
        !value.empty() && value.size() < 7 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(value) == 0) return usage(env, "history: --last wants a count of at least 1");
    last = std::stoul(value);
  }
  if (env.historyPath.empty()) return fail(env, "history: no folder for the history (set HOME or XDG_STATE_HOME)");
  const Config config = Config::load(env.configPath);
  const std::int64_t now =
      env.wallClockMs
          ? env.wallClockMs()
          : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  auto entries = HistoryFile(env.historyPath).entries(config.historyRetention, now);
  if (!entries.ok()) return fail(env, "history: " + entries.error().message());
  // The list is cut after reading, so --last keeps the first N entries in the order entries()
  // returns them.
  if (last && entries->size() > *last) entries->resize(*last);

  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const HistoryEntry& e : *entries) out.push_back(nlohmann::json::parse(HistoryFile::toJson(e)));
    env.out << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }
  // An empty result separates history turned off (retention none) from history that simply has no
  // dictations yet.
  if (entries->empty()) {
    env.out << (config.historyRetention == HistoryRetention::none
                    ? "No history: it is turned off in the preferences (Text).\n"
                    : "No dictations yet.\n");
    return 0;
  }
  for (const HistoryEntry& e : *entries) {
    const DictationRecord& r = e.record;
    const auto& s = r.stages;
    // The total is in microseconds divided by 1e6, so 2,350,000 prints as "2.35 s"; the server's
    // name is used when known, else its address.
    env.out << localTime(r.timeMs) << "  " << outcomeName(r.outcome) << "  "
            << (r.serverName.empty() ? r.serverAddress : r.serverName)
            << strformat("  %.2f s\n", static_cast<double>(s.total.count()) / 1e6);
    env.out << "  " << (r.error.empty() ? r.text : r.error) << "\n";
    env.out << "  capture " << ms(s.capture) << ", encode " << ms(s.encode) << ", resolve " << ms(s.resolve)
            << ", exchange " << ms(s.exchange) << ", paste " << ms(s.paste)
            << strformat(", audio %.2f s\n", r.audioSeconds);
  }
  return 0;
}

}  // namespace hb::app::cli
