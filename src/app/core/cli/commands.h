// The command line's commands, each in a unit of its own, and what they
// share. The dispatcher (command_line.cc) hands a command the whole argument
// list, the command's name first; it returns the exit status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/core/cli/command_line.h"
#include "app/core/local_server/model_catalog.h"

namespace hb::app::cli {

// "error: " and the message on the error stream; exit status 1.
int fail(CommandLineEnv& env, const std::string& message);
// The problem and the usage text on the error stream; exit status 2.
int usage(CommandLineEnv& env, const std::string& problem);

// Splits "--name value" and "--name=value" options from positional arguments.
struct Parsed {
  std::vector<std::string> positional;
  std::optional<std::string> server;
  std::optional<std::string> endpointFile;
  std::string problem;
};

// Options are taken only where `allowOptions`; elsewhere they are unknown.
Parsed parse(const std::vector<std::string>& args, bool allowOptions);

// The shortest text that reads back as the same number ("12.5", "7").
std::string number(double v);

// The known models as `models` lists them: the measurement of the endpoint
// file kept first, then the rows for the configured language, the installed
// and the served model.
std::vector<ModelRow> currentModelRows(CommandLineEnv& env);

int transcribeCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int resolveCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int discoverCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int modelsCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int downloadModelCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int permissionsCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int microphonesCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int historyCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int pairCommand(const std::vector<std::string>& args, CommandLineEnv& env);
int uninstallCommand(const std::vector<std::string>& args, CommandLineEnv& env);

}  // namespace hb::app::cli
