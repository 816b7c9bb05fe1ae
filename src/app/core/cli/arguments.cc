/*
 * Helpers shared by the commands. fail prints an error and returns exit code 1, usage prints the
 * problem with the usage text and returns 2, parse collects the two value options and the
 * positional arguments, and number formats a double.
 */
#include <charconv>

#include "app/core/cli/commands.h"
#include "base/strings.h"

namespace hb::app::cli {

int fail(CommandLineEnv& env, const std::string& message) {
  env.err << "error: " << message << "\n";
  return 1;
}

int usage(CommandLineEnv& env, const std::string& problem) {
  env.err << "HushBeacon: " << problem << "\n" << commandLineUsage();
  return 2;
}

Parsed parse(const std::vector<std::string>& args, bool allowOptions) {
  Parsed p;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = nullptr;
    std::string name = a, value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split at '='. "-s=x" keeps its whole text as the name
    // and is then refused as an unknown option.
    if (auto eq = a.find('='); startsWith(a, "--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (name == "--server") slot = &p.server;
    if (name == "--endpoint-file") slot = &p.endpointFile;
    if (slot != nullptr && allowOptions) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          p.problem = name + " needs a value";
          return p;
        }
        // The next argument is taken as the value even if it starts with '-'.
        value = args[++i];
      }
      *slot = value;
      continue;
    }
    if (startsWith(a, "-") && a != "-") {
      p.problem = "unknown option " + a;
      return p;
    }
    p.positional.push_back(a);
  }
  return p;
}

std::string number(double v) {
  char buf[32];
  // to_chars gives the shortest text that reads back as the same double. %g is used only if that
  // conversion fails.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : strformat("%g", v);
}

}  // namespace hb::app::cli
