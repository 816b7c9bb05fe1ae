/*
 * Lists the sound server's capture devices for the microphones command, keeping monitor sources
 * (what an output plays) apart from real microphones. The JSON form puts them under "microphones"
 * and "monitorsLeftOut"; the text form aligns the names in a column and names the monitors at the
 * end. Any argument other than --json is a usage error, with exit code 2.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/core/cli/commands.h"

namespace hb::app::cli {

int microphonesCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  bool json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else {
      return usage(env, "microphones: unknown argument \"" + args[i] + "\"");
    }
  }
  if (!env.microphones) return fail(env, "the sound server cannot be asked in this build");
  auto all = env.microphones->list();
  if (!all.ok()) return fail(env, "microphones: " + all.error().message());
  std::vector<Microphone> mics, monitors;
  for (const Microphone& m : *all) (m.monitor ? monitors : mics).push_back(m);

  if (json) {
    nlohmann::json out = {{"microphones", nlohmann::json::array()}, {"monitorsLeftOut", nlohmann::json::array()}};
    for (const Microphone& m : mics) {
      out["microphones"].push_back({{"name", m.name}, {"description", m.description}, {"default", m.isDefault}});
    }
    for (const Microphone& m : monitors) {
      out["monitorsLeftOut"].push_back({{"name", m.name}, {"description", m.description}, {"default", m.isDefault}});
    }
    // Names and descriptions come from the sound server: never fail on bytes
    // that are not UTF-8.
    env.out << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  }

  // The monitor note further down is still printed when no microphone is found.
  if (mics.empty()) env.out << "No microphones found.\n";
  std::size_t width = 0;
  // Descriptions start two spaces past the longest name: with names "a" and "abc", width is 3, so
  // "a" gets 4 spaces of padding and "abc" gets 2.
  for (const Microphone& m : mics) width = std::max(width, m.name.size());
  for (const Microphone& m : mics) {
    env.out << (m.isDefault ? "* " : "  ") << m.name << std::string(width - m.name.size() + 2, ' ') << m.description
            << (m.isDefault ? " (default)" : "") << "\n";
  }
  if (!monitors.empty()) {
    env.out << "Left out " << monitors.size() << (monitors.size() == 1 ? " monitor" : " monitors")
            << " (what an output plays, not a microphone):";
    for (const Microphone& m : monitors) env.out << "\n  " << m.name;
    env.out << "\n";
  }
  return 0;
}

}  // namespace hb::app::cli
