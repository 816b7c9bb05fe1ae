/*
 * Recognises and dispatches the command-line commands. isCommandLineCommand names every command
 * that runCommandLine dispatches, and the --help shortcut relies on it. A command added to one
 * list must therefore be added to the other, or its --help would be passed to the command. Hotkey
 * and similar messages to the running client are recognised by isClientMessageCommand and
 * forwarded through env.sendHotkey, while every other command runs in this process with env's
 * streams.
 */
#include "app/core/cli/command_line.h"

#include <algorithm>

#include "app/core/cli/commands.h"
#include "base/strings.h"

namespace hb::app {

// args[0] is the command name, not the program path. An empty list is never a command.
bool isCommandLineCommand(const std::vector<std::string>& args) {
  return !args.empty() &&
         (args[0] == "transcribe" || args[0] == "resolve" || args[0] == "discover" || args[0] == "download-model" ||
          args[0] == "models" || args[0] == "permissions" || args[0] == "uninstall" || args[0] == "microphones" ||
          args[0] == "history" || args[0] == "pair" || isClientMessageCommand(args[0]) || args[0] == "help" ||
          args[0] == "--help" || args[0] == "-h");
}

// This text is printed both for help and after every usage error. Its list of commands should
// describe what runCommandLine dispatches.
std::string commandLineUsage() {
  return "usage:\n"
         "  HushBeacon transcribe FILE.wav [--server URL] [--endpoint-file PATH]\n"
         "      print the text of a WAV recording, sent to the configured server\n"
         "      (or to URL) the way a dictation is\n"
         "  HushBeacon resolve URL\n"
         "      print the kind of transcription server at URL, its URL and model\n"
         "  HushBeacon discover [--timeout SECONDS] [--json] [--wait-for N] [--verbose]\n"
         "                      [--endpoint-file PATH]\n"
         "      list the transcription servers on the network (browsing SECONDS, 3 by\n"
         "      default, or until N of them report a speed) and the recommended one\n"
         "  HushBeacon pair SERVER CODE [--timeout SECONDS]\n"
         "      pair with the network's server SERVER (its instance name) that requires\n"
         "      pairing, with the CODE that `hushbeacon pair` shows on it; trusts the\n"
         "      key it advertises if none is trusted yet\n"
         "  HushBeacon download-model [--model NAME] [--url URL]\n"
         "      download and install the local server's model, or the model NAME in place\n"
         "      of the installed one (from URL instead of the usual address); run it again\n"
         "      after an interruption to resume\n"
         "  HushBeacon models [--json]\n"
         "      list the models the local server can run: size, languages, the expected\n"
         "      time of a 5 s dictation here, the recommended, installed and serving one\n"
         "  HushBeacon permissions\n"
         "      check the microphone, the global hotkey's key events, the paste keystroke\n"
         "      and the local network (sends one multicast DNS query), and say why\n"
         "  HushBeacon microphones [--json]\n"
         "      list the sound server's sources to dictate from, the default one marked\n"
         "      with *, and the monitor sources left out\n"
         "  HushBeacon history [--json] [--last N]\n"
         "      list the finished dictations, newest first: time, outcome, server, the\n"
         "      text and how long each stage took\n"
         "  HushBeacon hotkey press|release|toggle\n"
         "      hand a hotkey event to the running HushBeacon, from a key binding of the\n"
         "      desktop (press and release: the hold hotkey; toggle: the toggle hotkey);\n"
         "      hushbeacon-hotkey press|release|toggle does the same and starts faster\n"
         "      (it takes paste-last and undo-last too)\n"
         "  HushBeacon paste-last\n"
         "      have the running HushBeacon paste its newest dictation again\n"
         "  HushBeacon undo-last\n"
         "      have the running HushBeacon erase what its last paste inserted, if the\n"
         "      window that received it still has the focus and nothing was typed since\n"
         "  HushBeacon uninstall [--yes]\n"
         "      stop the local server and remove what HushBeacon set up (settings, state,\n"
         "      models, start at login), after asking (--yes: without asking)\n";
}

int runCommandLine(const std::vector<std::string>& args, CommandLineEnv& env) {
  // An empty argument list is a usage error with exit code 2.
  if (args.empty()) return cli::usage(env, "no command");
  // "HushBeacon discover --help" asks for the usage, not a discovery.
  if (isCommandLineCommand(args) &&
      std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    env.out << commandLineUsage();
    return 0;
  }
  // Names are compared exactly and the first match wins. Each command receives the whole argument
  // list, including its own name at args[0].
  if (args[0] == "transcribe") return cli::transcribeCommand(args, env);
  if (args[0] == "resolve") return cli::resolveCommand(args, env);
  if (args[0] == "discover") return cli::discoverCommand(args, env);
  if (args[0] == "download-model") return cli::downloadModelCommand(args, env);
  if (args[0] == "models") return cli::modelsCommand(args, env);
  if (args[0] == "permissions") return cli::permissionsCommand(args, env);
  if (args[0] == "microphones") return cli::microphonesCommand(args, env);
  if (args[0] == "uninstall") return cli::uninstallCommand(args, env);
  if (args[0] == "history") return cli::historyCommand(args, env);
  if (args[0] == "pair") return cli::pairCommand(args, env);
  // Client message commands go to the running client rather than being executed here. The exit
  // code comes from runHotkeyCommand.
  if (isClientMessageCommand(args[0])) return runHotkeyCommand(args, env.sendHotkey, env.out, env.err);
  // These help spellings are reached only when no argument follows them, because the check above
  // has already handled any other case.
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    env.out << commandLineUsage();
    return 0;
  }
  // The name is quoted so that an empty or blank command still shows in the error, which exits
  // with code 2.
  return cli::usage(env, "unknown command " + quote(args[0]));
}

}  // namespace hb::app
