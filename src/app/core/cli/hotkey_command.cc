#include <optional>

#include "app/core/cli/command_line.h"
#include "app/core/hotkeys/hotkey_message.h"

namespace hb::app {

int runHotkeyCommand(const std::vector<std::string>& args, const std::function<Status(std::string_view)>& send,
                     std::ostream& out, std::ostream& err) {
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    out << commandLineUsage();
    return 0;
  }
  std::optional<std::string> message = args.size() == 2 ? hotkeyMessageForVerb(args[1]) : std::nullopt;
  if (!message) {
    err << "HushBeacon: hotkey takes one of press, release, toggle\n" << commandLineUsage();
    return 2;
  }
  if (!send) {
    err << "error: hotkey events cannot be sent from here\n";
    return 1;
  }
  if (Status sent = send(*message); !sent.ok()) {
    err << "error: " << sent.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace hb::app
