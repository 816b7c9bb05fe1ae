/*
 * Turns the hotkey, paste-last and undo-last command lines into one message for the running client
 * and hands it to the caller's send function. "hotkey" needs exactly one verb; the other two take
 * no arguments and use their own name as the verb. The exit code is 0 when the message is sent or
 * help is shown, 2 for bad arguments (usage goes to err), and 1 when sending is unavailable or
 * fails.
 */
#include <optional>

#include "app/core/cli/command_line.h"
#include "app/core/hotkeys/hotkey_message.h"

namespace hb::app {

bool isClientMessageCommand(std::string_view command) {
  return command == "hotkey" || command == "paste-last" || command == "undo-last";
}

int runHotkeyCommand(const std::vector<std::string>& args, const std::function<Status(std::string_view)>& send,
                     std::ostream& out, std::ostream& err) {
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    out << commandLineUsage();
    return 0;
  }
  const bool hotkey = !args.empty() && args[0] == "hotkey";
  std::optional<std::string> message;
  if (hotkey && args.size() == 2) {
    message = hotkeyMessageForVerb(args[1]);
  } else if (!hotkey && args.size() == 1) {
    message = hotkeyMessageForVerb(args[0]);
  }
  if (!message) {
    if (hotkey) {
      err << "HushBeacon: hotkey takes one of press, release, toggle, paste-last, undo-last\n";
    } else {
      err << "HushBeacon: " << (args.empty() ? std::string("the command") : args[0]) << " takes no arguments\n";
    }
    err << commandLineUsage();
    return 2;
  }
  if (!send) {
    err << "error: messages to HushBeacon cannot be sent from here\n";
    return 1;
  }
  if (Status sent = send(*message); !sent.ok()) {
    err << "error: " << sent.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace hb::app
