// hushbeacon-hotkey: `HushBeacon hotkey press|release|toggle|paste-last|undo-last` as a
// program of its own, for compositor key bindings. The client program links Qt, curl,
// PulseAudio and X11, and the dynamic loader alone spends tens of
// milliseconds binding them at every start; this one links none of them, so
// a key binding that runs it costs a couple of milliseconds.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/cli/command_line.h"
#include "app/linux/hotkey_socket/hotkey_socket.h"

int main(int argc, char** argv) {
  std::vector<std::string> args{"hotkey"};
  args.insert(args.end(), argv + 1, argv + argc);
  const std::string folder = hb::app::HotkeySocket::folderPath([](const char* n) { return std::getenv(n); });
  return hb::app::runHotkeyCommand(
      args, [&folder](std::string_view m) { return hb::app::sendHotkeyMessage(folder, m); }, std::cout, std::cerr);
}
