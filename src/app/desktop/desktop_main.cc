// The desktop client: wires the core to the Qt shell and the X11 (or Wayland),
// PulseAudio, libcurl and syslog adapters, then runs Qt's event loop. Decisions live in
// the core (AppState, AppDelegate, Dictation, Paster); this file only builds
// the objects in the right order and connects them. Objects are destroyed in
// reverse order of declaration, so whatever an object is handed is declared
// before it.
#include "app/desktop/desktop_main.h"

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cli/command_line.h"
#include "app/core/dictation/paster.h"
#include "app/core/dictation/port_tracing.h"
#include "app/core/servers/pairing.h"
#include "app/core/shell/app_delegate.h"
#include "app/core/shell/app_state.h"
#include "app/core/shell/desktop_session.h"
#include "app/core/shell/permissions.h"
#include "app/core/shell/status.h"
#include "app/core/ui/trust_prompts.h"
#include "app/desktop/client_ports.h"
#include "app/desktop/client_windows.h"
#include "app/desktop/complain.h"
#include "app/desktop/wayland_session.h"
#include "app/desktop/x11_session.h"
#include "app/linux/hotkey_socket/hotkey_socket.h"
#include "app/linux/interrupt_watcher.h"
#include "app/linux/linux_permission_checks.h"
#include "app/linux/pulse/pulse_audio_input.h"
#include "app/linux/x11/x11_focused_window.h"
#include "app/linux/xdg/runtime_folder.h"
#include "app/local_server_setup.h"
#include "app/qt/qt_grant_actions.h"
#include "app/qt/qt_main_loop.h"
#include "app/qt/qt_unicode_text.h"
#include "app/qt/single_instance.h"
#include "app/qt/trust_dialogs.h"
#include "base/key_fingerprint.h"
#include "base/log.h"
#include "base/thread_executor.h"

static void initResources() { Q_INIT_RESOURCE(icons); }

namespace hb::app {
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

int fail(const std::string& text) {
  complain(text);
  return 1;
}

// "trace <CLOCK_REALTIME ns> <event> <detail>" on standard error, for the
// desktop benchmark and tests (HUSHBEACON_TRACE=1).
TraceSink makeTrace(bool enabled) {
  if (!enabled) return [](std::string_view, std::string_view) {};
  auto mu = std::make_shared<std::mutex>();
  return [mu](std::string_view event, std::string_view detail) {
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::lock_guard lock(*mu);
    std::fprintf(stderr, "trace %lld %.*s %.*s\n", ns, static_cast<int>(event.size()), event.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
  };
}

int noGraphicalSession() {
  complain(
      "no graphical session was found (neither WAYLAND_DISPLAY nor DISPLAY is set); "
      "the commands below work without one");
  std::cerr << commandLineUsage();
  return 2;
}

// Which of Qt's platforms draws our windows; set before QApplication exists.
void choosePlatform(bool wayland) {
  if (!wayland) {
    // Our hotkeys, keystrokes and selections speak X11: the windows must too.
    qputenv("QT_QPA_PLATFORM", "xcb");
  } else if (env("QT_QPA_PLATFORM") == nullptr) {
    // Our windows on Wayland itself; through Xwayland only when Qt lacks
    // its Wayland platform. Nothing of the paste path goes through Qt.
    qputenv("QT_QPA_PLATFORM", "wayland;xcb");
  }
}

void setUpApplication(QApplication& qapp, const TraceSink& trace) {
  QApplication::setApplicationName(QStringLiteral("HushBeacon"));
  QApplication::setDesktopFileName(QStringLiteral("net.hushbeacon.HushBeacon"));
  QApplication::setQuitOnLastWindowClosed(false);
  initResources();
  // Where the keyboard focus is, by the name a screen reader says: the
  // system tests walk the windows with Tab as a user would.
  QObject::connect(&qapp, &QApplication::focusChanged, &qapp, [&trace](QWidget*, QWidget* now) {
    if (now != nullptr) trace("focus", now->accessibleName().toStdString());
  });
}

// The exit status when this process is not the session's one client.
std::optional<int> claimInstance(qt::SingleInstance& instance) {
  auto claimed = instance.claim();
  if (!claimed.ok()) return fail(claimed.error().message());
  if (claimed.value() == qt::SingleInstance::Outcome::alreadyRunning) {
    complain("HushBeacon is already running; it was asked to show itself");
    return 0;
  }
  return std::nullopt;
}

// A server's key changed or it asks for pairing: the user answers, one
// question at a time (a dictation after the first would ask again).
void wireTrust(AppState& appState, ClientPorts& ports, MainLoop& loop, Alerts& alerts) {
  auto asking = std::make_shared<bool>(false);
  appState.setTrustProblemHandler([&appState, &ports, &loop, &alerts, asking](const TrustProblem& problem) {
    if (*asking || !ports.trust) return;
    *asking = true;
    TrustStore& trust = *ports.trust;
    if (problem.kind == TrustProblem::Kind::keyChanged) {
      const bool trustNew =
          qt::askTrust(nullptr, TrustPrompts::keyChanged(problem.instance, problem.pinnedKey, problem.presentedKey));
      if (trustNew && isKeyFingerprint(problem.presentedKey)) {
        // A new key is a new server: the old key's token is not handed to it.
        (void)trust.forget(problem.instance);
        (void)trust.pin(problem.instance, problem.presentedKey);
        appState.dictation()->invalidateCache();
      }
      *asking = false;
      return;
    }
    std::optional<MDNSBrowser::Entry> server;
    for (const auto& e : appState.discoveredServers().remotes()) {
      if (e.name == problem.instance) server = e;
    }
    if (!server) {
      alerts.warning("\u201c" + problem.instance + "\u201d asks for pairing",
                     "It is not on the network right now. Try again once it is, or run "
                     "`HushBeacon pair " +
                         problem.instance + " CODE`.");
      *asking = false;
      return;
    }
    auto code = qt::askPairingCode(nullptr, TrustPrompts::pairingCode(server->name, server->pk.value_or(""), ""));
    if (!code) {
      *asking = false;
      return;
    }
    const std::string client = ports.hostFacts.localHostName().value_or("HushBeacon");
    ports.background.submit([&ports, &loop, &alerts, &trust, asking, server = *server, code = *code, client] {
      Status paired = Pairing::pair(ports.http, trust, server, code, client);
      loop.post([&alerts, asking, paired, name = server.name] {
        *asking = false;
        if (paired.ok()) {
          alerts.notify("HushBeacon", "Paired with " + name);
        } else {
          alerts.warning("Pairing with \u201c" + name + "\u201d failed", paired.error().message());
        }
      });
    });
  });
}

Paster::Chord pasteChord() {
  const char* keys = env(Paster::kPasteKeysVariable);
  if (keys == nullptr) return Paster::kShiftInsert;
  if (auto parsed = Paster::parseChord(keys)) return *parsed;
  complain(std::string("ignoring ") + Paster::kPasteKeysVariable + "=" + keys +
           " (use ctrl+v, ctrl+shift+v or shift+insert); pasting with shift+insert");
  return Paster::kShiftInsert;
}

// The session's adapters: X11's, or Wayland's chosen per capability.
struct SessionAdapters {
  KeyInjector& keystrokes() { return wayland ? wayland->keystrokes() : *x11->keystrokes; }
  std::vector<std::reference_wrapper<Pasteboard>> pasteboards() const {
    return wayland ? wayland->pasteboards : x11->pasteboards;
  }

  std::unique_ptr<X11Adapters> x11;
  std::unique_ptr<WaylandAdapters> wayland;
};

Result<SessionAdapters> openSession(bool wayland, MainLoop& loop,
                                    const std::function<const char*(const char*)>& getenv) {
  SessionAdapters adapters;
  if (wayland) {
    adapters.wayland = chooseWaylandBackends(loop, getenv);
    return adapters;
  }
  auto x11 = openX11Adapters();
  if (!x11.ok()) return x11.error();
  adapters.x11 = std::move(x11.value());
  return adapters;
}

// The capability checks behind the first-run window's permissions step; the
// slow ones run on workers of their own, joined before the checks they run
// are destroyed.
struct CapabilityChecks {
  CapabilityChecks(MainLoop& loop, LinuxPermissionChecks::Options options, bool wayland)
      : checks(std::move(options)),
        permissions(checks, grantActions, loop, workers, Permissions::Options{.wayland = wayland}) {}

  LinuxPermissionChecks checks;
  qt::QtGrantActions grantActions;
  ThreadExecutor workers{2};
  Permissions permissions;
};

LinuxPermissionChecks::Options checkOptions(const char* (*getenv)(const char*), const WaylandAdapters* wl) {
  LinuxPermissionChecks::Options options = LinuxPermissionChecks::fromEnvironment(getenv);
  if (wl != nullptr) describeWaylandChoice(*wl, options);
  return options;
}

// What the delegate says of the dictation in the trace.
std::function<void(const DictationState&)> traceDictation(const TraceSink& trace, PulseAudioInput& pulse) {
  return [&trace, &pulse](const DictationState& state) {
    trace("state", describe(state));
    if (state.kase == DictationState::Case::transcribing) {
      if (auto latency = pulse.lastFirstFrameLatency()) trace("capture-latency-us", std::to_string(latency->count()));
    }
    if (state.kase == DictationState::Case::error) {
      if (auto why = pulse.lastError()) trace("capture-error", *why);
    }
  };
}

// The undo of the last paste: the paster's keystrokes, the window with the
// focus where the session can tell it (X11), and the outcome in the trace.
void wireUndo(AppDelegate::Env& shell, KeyInjector& keystrokes, FocusedWindow* focus, const UnicodeText& unicode,
              const TraceSink& trace) {
  shell.keystrokes = &keystrokes;
  shell.focusedWindow = focus;
  shell.unicode = &unicode;
  shell.onUndo = [&trace](const Result<std::size_t>& outcome) {
    trace("undo", outcome.ok() ? "erased " + std::to_string(outcome.value()) : "refused " + outcome.error().message());
  };
}

// Where the command line's messages arrive: on Wayland the socket the
// hotkey backends listen on, on X11 one of its own. Absent when it could not
// be opened (said on standard error).
struct CommandSocket {
  CommandSocket(WaylandAdapters* wl, MainLoop& loop, const std::function<const char*(const char*)>& getenv) {
    if (wl != nullptr) {
      socket = wl->hotkeySocket.get();
      return;
    }
    if (auto opened = HotkeySocket::open(loop, log, HotkeySocket::folderPath(getenv)); opened.ok()) {
      own = std::move(opened.value());
      socket = own.get();
    } else {
      complain("HushBeacon paste-last and undo-last cannot reach this client: " + opened.error().message());
    }
  }
  StderrLogger log;
  std::unique_ptr<HotkeySocket> own;
  HotkeySocket* socket = nullptr;
};

// `HushBeacon paste-last` and `undo-last` arrive at the hotkey socket, whatever
// serves the hotkeys.
void routeCommands(HotkeySocket& socket, const std::shared_ptr<AppDelegate>& delegate, const TraceSink& trace) {
  socket.setCommandHandler([weak = std::weak_ptr<AppDelegate>(delegate), &trace](ShortcutId id, ShortcutEdge) {
    auto self = weak.lock();
    if (!self) return;
    trace("command", shortcutName(id));
    if (id == ShortcutId::pasteLast) self->pasteLast();
    if (id == ShortcutId::undoLast) self->undoLast();
  });
}

// The local server's part of the delegate: its state, the login item and
// what an uninstall removes.
void wireLocalServer(AppDelegate::Env& shell, LocalServerSetup& localServer) {
  shell.state = &localServer.state();
  shell.executablePath = localServer.executable();
  shell.loginItem = &localServer.loginItem();
  shell.uninstallFolders = localServer.uninstallFolders;
  shell.uninstallFiles = localServer.uninstallFiles;
  shell.fromPackage = localServer.paths().installed();
}

}  // namespace

int runDesktop(int argc, char** argv) {
  const auto getenv = [](const char* n) -> const char* { return std::getenv(n); };
  const SessionInfo session = detectSession(getenv);
  if (session.kind == SessionKind::none) return noGraphicalSession();
  const bool wayland = session.kind == SessionKind::wayland;
  choosePlatform(wayland);
  QApplication qapp(argc, argv);
  const TraceSink trace = makeTrace(env("HUSHBEACON_TRACE") != nullptr);
  setUpApplication(qapp, trace);

  auto runtime = userRuntimeFolder(getenv);
  if (!runtime.ok()) return fail(runtime.error().message());
  qt::SingleInstance instance(QString::fromStdString(runtime.value()));
  if (const auto exitStatus = claimInstance(instance)) return *exitStatus;

  qt::QtMainLoop loop;
  if (wayland) complain("session: " + describeSession(session));
  // SIGTERM (logout, `kill`) and SIGINT end the client the way Quit does,
  // so a supervised server is stopped and the registration kept.
  InterruptWatcher interrupts(loop);
  interrupts.watch([] { QApplication::quit(); });
  // The long-lived ports, in the order the background workers need.
  ClientPorts ports(loop, trace, env("PULSE_SOURCE"));

  // X11's selections and XTest, or Wayland's backends chosen per capability.
  auto opened = openSession(wayland, loop, getenv);
  if (!opened.ok()) return fail(opened.error().message());
  SessionAdapters& adapters = opened.value();
  WaylandAdapters* wl = adapters.wayland.get();
  TracingKeyInjector keystrokes(adapters.keystrokes(), trace);
  const Paster::Chord chord = pasteChord();
  Paster paster(adapters.pasteboards(), keystrokes, loop, ports.clock, chord);
  paster.setLog(&ports.log);

  AppState::Services services = ports.appServices(loop, paster, getenv);
  // The local server's keeper is chosen once, here; the choice is logged.
  LocalServerSetup localServer(loop, ports.log, getenv, services.configPath, services.modelsFolder,
                               services.endpointFilePath);
  complain("local server: " + localServer.choice());
  services.daemonService = &localServer.daemon();
  services.state = &localServer.state();
  AppState appState(std::move(services));

  // On Wayland the hotkeys come from the chosen ShortcutSource.
  X11KeyEvents keyEvents(loop, qapp);
  if (!keyEvents.problem().empty() && !wayland) return fail("global hotkeys are unavailable: " + keyEvents.problem());
  // Which window has the focus: known on X11 only.
  std::unique_ptr<X11FocusedWindow> focusedWindow;
  if (!wayland) focusedWindow = std::make_unique<X11FocusedWindow>();
  const qt::QtUnicodeText unicode{};
  CommandSocket commands(wl, loop, getenv);

  CapabilityChecks checks(loop, checkOptions(getenv, wl), wayland);
  std::shared_ptr<AppDelegate> delegate;
  ClientWindows windows({appState, loop, ports.background, checks.permissions, localServer.loginItem(),
                         keyEvents.keys(), ports.log, trace, delegate, chord, wayland,
                         [wl] { return wl != nullptr ? waylandBackendNote(*wl) : std::string(); }, &ports.meter});
  instance.onPresentRequest([&windows] { windows.presentAgain(); });
  if (wl != nullptr) copyOnlyWithoutKeystrokes(*wl, paster, windows.alerts(), trace);
  wireTrust(appState, ports, loop, windows.alerts());

  AppDelegate::Env shell{appState, keyEvents.keys(), loop, {}, traceDictation(trace, ports.pulse)};
  windows.wire(shell);
  wireLocalServer(shell, localServer);
  wireUndo(shell, keystrokes, focusedWindow.get(), unicode, trace);
  shell.quit = [] { QApplication::quit(); };
  shell.permissions = &checks.permissions;
  if (wl != nullptr) wl->keepRestoreTokenIn(localServer.state());
  std::optional<TracingShortcutSource> tracedShortcuts;
  if (wl != nullptr && wl->chosen.hotkeys != nullptr)
    shell.shortcuts = &tracedShortcuts.emplace(*wl->chosen.hotkeys, trace);
  delegate = AppDelegate::create(std::move(shell));
  if (commands.socket != nullptr) routeCommands(*commands.socket, delegate, trace);
  localServer.resume();
  delegate->launch();
  // The first-run setup until it is finished; then, once the checks have
  // answered, the permissions alert or the server choice when needed.
  delegate->showFirstWindow();
  checks.permissions.whenSettled(
      [&checks, &trace] { trace("permissions", describePermissions(checks.permissions.known())); });
  trace("armed", windows.usingTray() ? "tray" : "window");

  const int status = QApplication::exec();
  // The background tasks also use objects declared after the workers (the
  // dictation, the models of the windows): they end before anything goes.
  ports.stopBackground();
  windows.close();
  delegate.reset();
  return status;
}

}  // namespace hb::app
