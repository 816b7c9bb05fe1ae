// Shows the tray icon in one of the client's states, with the real tray menu,
// until it is closed: the pictures for docs/screenshots/tray-menu.png. The
// state is named on the command line; its icon comes from the same rules the
// client uses. Nothing else runs (no hotkeys, no server). A second argument,
// "about", also opens the About HushBeacon window (docs/screenshots/about.png).
#include <QApplication>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstring>

#include "app/core/shell/status.h"
#include "app/qt/tray_presence.h"

int main(int argc, char** argv) {
  using hb::app::DictationState;
  using hb::app::StatusInputs;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  Q_INIT_RESOURCE(icons);
  const char* state = argc > 1 ? argv[1] : "idle";
  StatusInputs inputs;
  DictationState dictation = DictationState::idle();
  if (std::strcmp(state, "recording") == 0) {
    dictation = DictationState::recording();
  } else if (std::strcmp(state, "transcribing") == 0) {
    dictation = DictationState::transcribing();
  } else if (std::strcmp(state, "error") == 0) {
    dictation = DictationState::unreachable("The server did not answer");
  } else if (std::strcmp(state, "downloading") == 0) {
    inputs.awaitingModel = true;
  } else if (std::strcmp(state, "starting") == 0) {
    inputs.serverStarting = true;
  } else if (std::strcmp(state, "server-stopped") == 0) {
    inputs.serverAttention = true;
  } else if (std::strcmp(state, "permissions") == 0) {
    inputs.permissionsMissing = true;
  } else if (std::strcmp(state, "idle") != 0) {
    std::fprintf(stderr, "hb_tray_preview: unknown state %s\n", state);
    return 2;
  }
  const hb::app::StatusLook look = hb::app::statusLook(inputs, dictation, 0);
  hb::app::qt::TrayPresence presence([] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                                     [] { QApplication::quit(); }, 500,
                                     {.preferences = [] {}, .history = [] {}, .undoLast = [] {}});
  presence.show(QString::fromStdString(look.symbol), QString::fromStdString(look.description),
                QStringLiteral("Hold ctrl+alt+space to dictate."));
  if (argc > 2 && std::strcmp(argv[2], "about") == 0) presence.showAbout();
  std::printf("%s %s\n", state, look.symbol.c_str());
  std::fflush(stdout);
  return QApplication::exec();
}
