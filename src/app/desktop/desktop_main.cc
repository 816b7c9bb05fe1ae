// The desktop client: wires the core to the Qt shell and the X11 (or Wayland),
// PulseAudio, libcurl and syslog adapters, then runs Qt's event loop. Decisions live in
// the core (AppState, AppDelegate, Dictation, Paster); this file only builds
// the objects in the right order and connects them.
#include "app/desktop/desktop_main.h"

#include <QApplication>
#include <QDBusConnection>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/cli/command_line.h"
#include "app/core/dictation/paster.h"
#include "app/core/dictation/port_tracing.h"
#include "app/core/hotkeys/shortcut_debounce.h"
#include "app/core/hotkeys/shortcut_fallback.h"
#include "app/core/local_server/model_downloader.h"
#include "app/core/settings/config.h"
#include "app/core/shell/app_delegate.h"
#include "app/core/shell/app_state.h"
#include "app/core/shell/desktop_session.h"
#include "app/core/shell/permissions.h"
#include "app/core/shell/status.h"
#include "app/core/ui/hotkey_display.h"
#include "app/core/ui/onboarding_model.h"
#include "app/core/ui/prefs_model.h"
#include "app/linux/curl_downloader.h"
#include "app/linux/curl_http_client.h"
#include "app/linux/hotkey_socket/hotkey_socket.h"
#include "app/linux/interrupt_watcher.h"
#include "app/linux/linux_permission_checks.h"
#include "app/linux/mdns_service_browser.h"
#include "app/linux/portal/portal_global_shortcuts.h"
#include "app/linux/portal/portal_remote_desktop.h"
#include "app/linux/portal/portal_request.h"
#include "app/linux/pulse/pulse_audio_input.h"
#include "app/linux/soxr_resampler.h"
#include "app/linux/syslog_system_log.h"
#include "app/linux/system_host_facts.h"
#include "app/linux/wayland/wayland_connection.h"
#include "app/linux/wayland/wayland_key_injector.h"
#include "app/linux/wayland/wayland_selections.h"
#include "app/linux/wl_copy/wl_copy_pasteboard.h"
#include "app/linux/x11/x11_key_event_source.h"
#include "app/linux/x11/x11_key_injector.h"
#include "app/linux/x11/x11_selections.h"
#include "app/linux/xdg/runtime_folder.h"
#include "app/local_server_setup.h"
#include "app/qt/local_key_filter.h"
#include "app/qt/onboarding_window.h"
#include "app/qt/permissions_alert_window.h"
#include "app/qt/prefs_window.h"
#include "app/qt/qt_alerts.h"
#include "app/qt/qt_grant_actions.h"
#include "app/qt/qt_main_loop.h"
#include "app/qt/single_instance.h"
#include "app/qt/tray_presence.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/thread_executor.h"

static void initResources() { Q_INIT_RESOURCE(icons); }

namespace hb::app {
namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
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

void complain(const std::string& text) { std::cerr << "HushBeacon: " << text << "\n"; }

// A Wayland session without a keystroke backend presses nothing.
struct NoKeystrokes final : KeyInjector {
  void post(const std::vector<KeyStroke>&) override {}
};

// A Wayland session without Xwayland has no key events to watch: the
// hotkeys come from a ShortcutSource, and the hotkey fields cannot record.
struct NoKeyEvents final : KeyEventSource {
  std::optional<MonitorId> addMonitor(MonitorScope, KeyEventKind, Handler) override { return std::nullopt; }
  void removeMonitor(MonitorId) override {}
};

// A Wayland session's adapters, owned here, and what was chosen of them.
// Every candidate is probed and listed in order of preference, so the log
// shows the whole choice. Members are destroyed in reverse order: the
// adapters before the Wayland connection they use.
struct WaylandAdapters {
  std::unique_ptr<WaylandConnection> connection;
  std::unique_ptr<WaylandKeyInjector> virtualKeyboard;
  std::unique_ptr<WaylandSelections> dataControl;
  SelectionPair dataControlPair;
  std::unique_ptr<PortalGlobalShortcuts> portalShortcuts;
  std::unique_ptr<DebouncedShortcuts> debouncedShortcuts;
  std::unique_ptr<PortalRemoteDesktop> remoteDesktop;
  SelectionPair portalClipboard;
  std::unique_ptr<HotkeySocket> hotkeySocket;
  std::unique_ptr<WlCopyPasteboard> wlCopyClipboard, wlCopyPrimary;
  SelectionPair wlCopy;
  // The portal's shortcuts, and the socket if the portal fails later.
  std::unique_ptr<ShortcutFallback> shortcutFallback;
  DesktopBackends chosen;
  bool copyOnlyAsked = false;
};

// What the preferences' hotkey pane says of a Wayland session's backends.
std::string waylandBackendNote(const WaylandAdapters& a) {
  const std::string hotkeys = a.chosen.hotkeys != nullptr ? a.chosen.hotkeys->describe() : std::string();
  const char* keystroke = a.chosen.keystroke == nullptr                   ? ""
                          : a.chosen.keystroke == a.virtualKeyboard.get() ? kVirtualKeyboard
                                                                          : kRemoteDesktopPortal;
  return backendNote(hotkeys, keystroke);
}

// What the capability checks say of key events and keystrokes in a Wayland
// session: the backend chosen at start, or why there is none.
void describeWaylandChoice(const WaylandAdapters& a, LinuxPermissionChecks::Options& checks) {
  if (a.chosen.hotkeys != nullptr) {
    checks.keyEvents = CheckResult{true, "the hotkeys come from the " + a.chosen.hotkeys->describe()};
  } else {
    checks.keyEvents = CheckResult{false, "neither a GlobalShortcuts portal nor the hotkey socket is available"};
  }
  if (a.chosen.keystroke != nullptr) {
    const bool virtualKeyboard = a.chosen.keystroke == a.virtualKeyboard.get();
    checks.keyInjection =
        CheckResult{true, std::string("paste keystrokes go through the ") +
                              (virtualKeyboard ? "compositor's virtual keyboard" : "RemoteDesktop portal")};
  } else if (a.copyOnlyAsked) {
    checks.keyInjection = CheckResult{true, "the text is only copied, as asked (HUSHBEACON_WAYLAND_PASTE=copy)"};
  } else {
    checks.keyInjection = CheckResult{false,
                                      "this desktop offers no virtual keyboard and no RemoteDesktop portal, so the "
                                      "text is only copied for you to paste"};
  }
}

void chooseWaylandBackends(WaylandAdapters& a, MainLoop& loop, Logger& log,
                           const std::function<const char*(const char*)>& getenv,
                           PortalRemoteDesktop::TokenStore tokens) {
  DesktopCandidates candidates;
  const auto portalError = [](const Error& e) { complain(e.message()); };

  // The compositor's privileged protocols, on a connection of our own.
  std::string noConnection;
  if (auto opened = WaylandConnection::open(); opened.ok()) {
    a.connection = std::move(opened.value());
  } else {
    noConnection = opened.error().message();
  }
  const auto globals = a.connection ? a.connection->globals() : WaylandConnection::Globals{};
  std::string noKeyboard = noConnection.empty() ? "the compositor offers no virtual keyboard" : noConnection;
  // HUSHBEACON_WAYLAND_PASTE=copy: the user wants the text copied only,
  // never a keystroke sent to another application.
  const char* pasteChoice = getenv("HUSHBEACON_WAYLAND_PASTE");
  const bool copyOnlyAsked = pasteChoice != nullptr && std::string_view(pasteChoice) == "copy";
  a.copyOnlyAsked = copyOnlyAsked;
  if (copyOnlyAsked) noKeyboard = "copy only was asked for (HUSHBEACON_WAYLAND_PASTE=copy)";
  if (a.connection && WaylandKeyInjector::available(globals) && !copyOnlyAsked) {
    a.virtualKeyboard = std::make_unique<WaylandKeyInjector>(*a.connection);
    noKeyboard.clear();
  }
  std::string noDataControl = noConnection.empty() ? "the compositor offers no data-control" : noConnection;
  bool ext = false;
  if (a.connection && WaylandSelections::available(globals)) {
    if (auto sel = WaylandSelections::open(*a.connection); sel.ok()) {
      a.dataControl = std::move(sel.value());
      a.dataControlPair = {&a.dataControl->clipboard(),
                           a.dataControl->hasPrimary() ? &a.dataControl->primary() : nullptr};
      ext = std::string_view(a.dataControl->protocolName()).rfind("ext", 0) == 0;
    } else {
      noDataControl = sel.error().message();
    }
  }

  // The desktop portals, where the session bus has them.
  QDBusConnection bus = QDBusConnection::sessionBus();
  const bool busUp = bus.isConnected();
  const auto portalHas = [&](const char* interface) {
    return busUp && portal::interfaceVersion(bus, QString::fromLatin1(interface)).has_value();
  };
  const std::string noBus = "no session bus";
  std::string noShortcuts = busUp ? "the portal has no GlobalShortcuts" : noBus;
  if (portalHas("org.freedesktop.portal.GlobalShortcuts")) {
    // A portal that fails after start (a session refused, an app id not
    // taken) hands the hotkeys over to the compositor key binding's socket.
    a.portalShortcuts = std::make_unique<PortalGlobalShortcuts>(bus, [&a](const Error& e) {
      complain(e.message());
      if (a.shortcutFallback && !a.shortcutFallback->fellBack()) {
        a.shortcutFallback->fallBack();
        complain(std::string("hotkeys: ") + kCompositorKeyBinding + " (the " + kGlobalShortcutsPortal + " failed)");
      }
    });
    a.debouncedShortcuts = std::make_unique<DebouncedShortcuts>(*a.portalShortcuts, loop);
    noShortcuts.clear();
  }
  std::string noRemote = copyOnlyAsked ? noKeyboard : busUp ? "the portal has no RemoteDesktop" : noBus;
  std::string noPortalClipboard = busUp ? "the portal has no Clipboard" : noBus;
  if (!copyOnlyAsked && portalHas("org.freedesktop.portal.RemoteDesktop")) {
    PortalRemoteDesktop::Options options;
    options.clipboard = portalHas("org.freedesktop.portal.Clipboard");
    a.remoteDesktop = std::make_unique<PortalRemoteDesktop>(bus, loop, std::move(tokens), portalError, options);
    noRemote.clear();
    if (options.clipboard) {
      a.portalClipboard = {&a.remoteDesktop->clipboard(), nullptr};
      noPortalClipboard.clear();
    }
  }

  // The compositor key binding's socket: always listening on Wayland, so a
  // binding works whatever else was chosen.
  std::string socketProblem;
  auto socket = HotkeySocket::open(loop, log, HotkeySocket::folderPath(getenv));
  if (socket.ok()) {
    a.hotkeySocket = std::move(socket.value());
  } else {
    socketProblem = socket.error().message();
  }
  if (auto program = WlCopyPasteboard::find(getenv)) {
    a.wlCopyClipboard = std::make_unique<WlCopyPasteboard>(*program, WlCopyPasteboard::Selection::clipboard);
    a.wlCopyPrimary = std::make_unique<WlCopyPasteboard>(*program, WlCopyPasteboard::Selection::primary);
    a.wlCopy = {a.wlCopyClipboard.get(), a.wlCopyPrimary.get()};
  }

  candidates.hotkeys = {{kGlobalShortcutsPortal, a.debouncedShortcuts.get(), noShortcuts},
                        {kCompositorKeyBinding, a.hotkeySocket.get(), socketProblem}};
  candidates.keystroke = {{kVirtualKeyboard, a.virtualKeyboard.get(), noKeyboard},
                          {kRemoteDesktopPortal, a.remoteDesktop ? &a.remoteDesktop->keys() : nullptr, noRemote}};
  const std::string otherVersion = "the compositor offers the other version";
  candidates.clipboard = {
      {kDataControlExt, a.dataControl && ext ? &a.dataControlPair : nullptr,
       a.dataControl ? otherVersion : noDataControl},
      {kDataControlWlr, a.dataControl && !ext ? &a.dataControlPair : nullptr,
       a.dataControl ? otherVersion : noDataControl},
      {kClipboardPortal, a.portalClipboard.clipboard ? &a.portalClipboard : nullptr, noPortalClipboard},
      {"wl-copy", a.wlCopyClipboard ? &a.wlCopy : nullptr, "wl-copy is not installed"}};
  a.chosen = chooseDesktopBackends(candidates, complain);
  if (a.chosen.hotkeys != nullptr && a.chosen.hotkeys == a.debouncedShortcuts.get() && a.hotkeySocket) {
    a.shortcutFallback = std::make_unique<ShortcutFallback>(*a.debouncedShortcuts, *a.hotkeySocket);
    a.chosen.hotkeys = a.shortcutFallback.get();
  }
}

}  // namespace

int runDesktop(int argc, char** argv) {
  const auto getenv = [](const char* n) -> const char* { return std::getenv(n); };
  const SessionInfo session = detectSession(getenv);
  if (session.kind == SessionKind::none) {
    complain(
        "no graphical session was found (neither WAYLAND_DISPLAY nor DISPLAY is set); "
        "the commands below work without one");
    std::cerr << commandLineUsage();
    return 2;
  }
  const bool wayland = session.kind == SessionKind::wayland;
  if (!wayland) {
    // Our hotkeys, keystrokes and selections speak X11: the windows must too.
    qputenv("QT_QPA_PLATFORM", "xcb");
  } else if (env("QT_QPA_PLATFORM") == nullptr) {
    // Our windows on Wayland itself; through Xwayland only when Qt lacks
    // its Wayland platform. Nothing of the paste path goes through Qt.
    qputenv("QT_QPA_PLATFORM", "wayland;xcb");
  }
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("HushBeacon"));
  QApplication::setDesktopFileName(QStringLiteral("net.hushbeacon.HushBeacon"));
  QApplication::setQuitOnLastWindowClosed(false);
  initResources();
  const TraceSink trace = makeTrace(env("HUSHBEACON_TRACE") != nullptr);
  // Where the keyboard focus is, by the name a screen reader says: the
  // system tests walk the windows with Tab as a user would.
  QObject::connect(&qapp, &QApplication::focusChanged, &qapp, [&trace](QWidget*, QWidget* now) {
    if (now != nullptr) trace("focus", now->accessibleName().toStdString());
  });

  auto runtime = userRuntimeFolder(getenv);
  if (!runtime.ok()) {
    complain(runtime.error().message());
    return 1;
  }
  qt::SingleInstance instance(QString::fromStdString(runtime.value()));
  auto claimed = instance.claim();
  if (!claimed.ok()) {
    complain(claimed.error().message());
    return 1;
  }
  if (claimed.value() == qt::SingleInstance::Outcome::alreadyRunning) {
    complain("HushBeacon is already running; it was asked to show itself");
    return 0;
  }

  qt::QtMainLoop loop;
  if (wayland) complain("session: " + describeSession(session));
  // SIGTERM (logout, `kill`) and SIGINT end the client the way Quit does,
  // so a supervised server is stopped and the registration kept.
  InterruptWatcher interrupts(loop);
  interrupts.watch([] { QApplication::quit(); });
  // Everything the background tasks use is declared before `background`,
  // so that it outlives the workers on every way out of this function.
  SystemClock clock;
  SyslogSystemLog log;
  CurlDownloader modelTransfer;
  CurlHttpClient curl;
  TracingHttpClient http(curl, trace);
  ThreadExecutor background(2);

  PulseAudioInput::Options audioOptions;
  if (const char* source = env("PULSE_SOURCE")) audioOptions.source = source;
  PulseAudioInput pulse(audioOptions);
  TracingAudioInput audio(pulse, trace);
  SoxrResamplerFactory resamplers;

  // X11: the selections and XTest. Wayland: the backends chosen per
  // capability, or copy only.
  std::unique_ptr<X11Selections> x11Selections;
  std::unique_ptr<X11KeyInjector> x11keys;
  StderrLogger wlLog;
  std::optional<PortalRemoteDesktop::TokenStore> portalTokens;
  WaylandAdapters wl;
  NoKeystrokes noKeystrokes;
  std::vector<std::reference_wrapper<Pasteboard>> pasteboards;
  KeyInjector* injector = &noKeystrokes;
  if (!wayland) {
    auto selections = X11Selections::open();
    if (!selections.ok()) {
      complain(selections.error().message());
      return 1;
    }
    x11Selections = std::move(selections.value());
    pasteboards = {x11Selections->clipboard(), x11Selections->primary()};
    x11keys = std::make_unique<X11KeyInjector>();
    injector = x11keys.get();
  } else {
    // The RemoteDesktop portal's restore token lives in the state file,
    // which is opened further down; it is first needed at the first paste.
    PortalRemoteDesktop::TokenStore tokens{
        [&portalTokens]() -> std::optional<std::string> { return portalTokens ? portalTokens->load() : std::nullopt; },
        [&portalTokens](const std::string& token) {
          if (portalTokens) portalTokens->save(token);
        }};
    chooseWaylandBackends(wl, loop, wlLog, getenv, std::move(tokens));
    if (SelectionPair* sel = wl.chosen.clipboard) {
      if (sel->clipboard) pasteboards.emplace_back(*sel->clipboard);
      if (sel->primary) pasteboards.emplace_back(*sel->primary);
    }
    if (wl.chosen.keystroke) injector = wl.chosen.keystroke;
  }
  TracingKeyInjector keystrokes(*injector, trace);
  Paster::Chord chord = Paster::kShiftInsert;
  if (const char* keys = env(Paster::kPasteKeysVariable)) {
    if (auto parsed = Paster::parseChord(keys)) {
      chord = *parsed;
    } else {
      complain(std::string("ignoring ") + Paster::kPasteKeysVariable + "=" + keys +
               " (use ctrl+v, ctrl+shift+v or shift+insert); pasting with shift+insert");
    }
  }
  Paster paster(pasteboards, keystrokes, loop, clock, chord);
  paster.setLog(&log);
  auto configPath = Config::defaultFilePath(getenv);
  AppState::Services services{loop,
                              background,
                              http,
                              log,
                              clock,
                              audio,
                              resamplers,
                              paster,
                              configPath.value_or(""),
                              localEndpointSource(getenv)};
  // The server picker's search (only while a picker is on screen) and what
  // the ranking knows of this machine.
  StderrLogger netLog;
  MdnsServiceBrowser browser(loop, netLog);
  SystemHostFacts hostFacts;
  services.serviceBrowser = &browser;
  services.hostFacts = &hostFacts;
  services.downloader = &modelTransfer;
  services.modelsFolder = ModelDownloader::defaultModelsFolder(getenv).value_or("");
  services.modelURL = ModelDownloader::downloadURL(getenv);
  // The local server's keeper is chosen once, here; the choice is logged.
  LocalServerSetup localServer(loop, log, getenv, services.configPath, services.modelsFolder,
                               services.endpointFilePath);
  complain("local server: " + localServer.choice());
  services.daemonService = &localServer.daemon();
  AppState appState(std::move(services));

  // On Wayland the hotkeys come from the chosen ShortcutSource; Xwayland's
  // key events, where there is one, still serve the hotkey fields in our own
  // windows (Qt's Wayland key events carry the same keycodes).
  auto keySource = X11KeyEventSource::open(loop, [] { return QApplication::activeWindow() != nullptr; });
  if (!keySource.ok() && !wayland) {
    complain("global hotkeys are unavailable: " + keySource.error().message());
    return 1;
  }
  NoKeyEvents noKeyEvents;
  X11KeyEventSource* x11KeySource = keySource.ok() ? keySource.value().get() : nullptr;
  KeyEventSource& keys = x11KeySource ? static_cast<KeyEventSource&>(*x11KeySource) : noKeyEvents;
  qt::LocalKeyFilter localKeys([x11KeySource](unsigned code, bool press, bool repeat) {
    return x11KeySource != nullptr && x11KeySource->deliverLocal(code, press, repeat);
  });
  qapp.installEventFilter(&localKeys);

  // The preferences window is made on first use and kept; the hotkey fields
  // in it record through the same key source as the hotkeys.
  HotkeyCaptureCoordinator captureCoordinator(keys);
  std::shared_ptr<AppDelegate> delegate;
  std::unique_ptr<qt::PrefsWindow> prefs;
  const auto openPrefs = [&](std::optional<PrefsTab> tab) {
    if (!prefs) {
      PrefsModel::Env prefsEnv{appState,
                               loop,
                               localServer.loginItem(),
                               [&delegate] {
                                 if (delegate) delegate->uninstall();
                               },
                               {},
                               {},
                               wayland ? waylandBackendNote(wl) : std::string()};
      prefs = std::make_unique<qt::PrefsWindow>(prefsEnv, captureCoordinator);
    }
    prefs->show(tab);
  };

  // The capability checks behind the first-run window's permissions step;
  // the slow ones run on workers of their own.
  LinuxPermissionChecks::Options checkOptions = LinuxPermissionChecks::fromEnvironment(getenv);
  if (wayland) describeWaylandChoice(wl, checkOptions);
  LinuxPermissionChecks permissionChecks(std::move(checkOptions));
  qt::QtGrantActions grantActions;
  ThreadExecutor checkWorkers(2);
  Permissions permissions(permissionChecks, grantActions, loop, checkWorkers, Permissions::Options{.wayland = wayland});
  QPointer<qt::OnboardingWindow> onboarding;
  const auto showOnboarding = [&] {
    if (!onboarding) {
      OnboardingModel::Env onboardingEnv{appState,
                                         loop,
                                         background,
                                         permissions,
                                         chord,
                                         [&] {
                                           // Finish was saved; the window is still on the stack here.
                                           if (onboarding) {
                                             onboarding->close();
                                             onboarding->deleteLater();
                                           }
                                           permissions.requestMissing(permissions.current());
                                           if (delegate) delegate->reloadHotkeys();
                                         },
                                         {}};
      onboarding = new qt::OnboardingWindow(std::move(onboardingEnv), captureCoordinator);
      onboarding->setAttribute(Qt::WA_DeleteOnClose, false);
      QObject::connect(onboarding->tryItBox(), &QPlainTextEdit::textChanged, onboarding,
                       [box = onboarding->tryItBox(), &trace] { trace("try-it", box->toPlainText().toStdString()); });
    }
    onboarding->show();
    onboarding->raise();
    onboarding->activateWindow();
  };

  // The permissions alert: made when a capability is missing at start or
  // goes missing later, closed by itself once all four hold again.
  std::unique_ptr<PermissionsAlertModel> alertModel;
  std::unique_ptr<qt::PermissionsAlertWindow> alertWindow;
  const auto showPermissionsAlert = [&] {
    if (!alertWindow) {
      alertModel = std::make_unique<PermissionsAlertModel>(permissions, loop, chord, [&alertWindow] {
        if (alertWindow) alertWindow->hide();
      });
      alertWindow = std::make_unique<qt::PermissionsAlertWindow>(*alertModel);
    }
    alertWindow->show();
    alertWindow->raise();
    alertWindow->activateWindow();
  };

  qt::TrayPresence presence([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, [] { QApplication::quit(); }, 2000,
                            [&openPrefs] { openPrefs(std::nullopt); });
  // Starting HushBeacon again brings it forward: the preferences beside a
  // tray icon, the status window without one.
  instance.onPresentRequest([&presence, &openPrefs] {
    if (presence.usingTray()) {
      openPrefs(std::nullopt);
    } else {
      presence.presentAgain();
    }
  });

  qt::QtAlerts alerts([&log, &presence, wayland](const std::string& title, const std::string& body) {
    log.write(LogLevel::info, "notice", title + ": " + body);
    if (wayland) presence.notify(QString::fromStdString(title), QString::fromStdString(body));
  });
  if (wayland && wl.chosen.delivery != PasteDelivery::paste) {
    // Nothing here can press keys in other applications: the text stays on
    // the clipboard for the user to paste, or, without a clipboard, is shown.
    const bool haveClipboard = wl.chosen.delivery == PasteDelivery::copyOnly;
    paster.setCopyOnly([&alerts, &trace, haveClipboard](const std::string& text) {
      trace("copied", haveClipboard ? "clipboard" : "shown");
      if (haveClipboard) {
        alerts.notify("HushBeacon", copyOnlyNotice("Ctrl+V"));
      } else {
        alerts.notify("HushBeacon: nothing can hold the text in this session", text);
      }
    });
  }
  AppDelegate::Env shell{appState, keys, loop,
                         [&presence, &trace](const StatusLook& look, const std::string& hint) {
                           trace("icon", look.symbol);
                           presence.show(QString::fromStdString(look.symbol), QString::fromStdString(look.description),
                                         QString::fromStdString(hint));
                         },
                         [&trace, &pulse](const DictationState& state) {
                           trace("state", describe(state));
                           if (state.kase == DictationState::Case::transcribing) {
                             if (auto latency = pulse.lastFirstFrameLatency())
                               trace("capture-latency-us", std::to_string(latency->count()));
                           }
                           if (state.kase == DictationState::Case::error) {
                             if (auto why = pulse.lastError()) trace("capture-error", *why);
                           }
                         }};
  shell.alerts = &alerts;
  shell.state = &localServer.state();
  portalTokens = PortalRemoteDesktop::tokensIn(localServer.state(), [](const Error& e) { complain(e.message()); });
  shell.executablePath = localServer.executable();
  shell.loginItem = &localServer.loginItem();
  shell.uninstallFolders = localServer.uninstallFolders;
  shell.uninstallFiles = localServer.uninstallFiles;
  shell.fromPackage = localServer.paths().installed();
  shell.quit = [] { QApplication::quit(); };
  shell.openServerPane = [&openPrefs] { openPrefs(PrefsTab::server); };
  shell.permissions = &permissions;
  shell.showOnboarding = showOnboarding;
  shell.showPermissionsAlert = showPermissionsAlert;
  std::optional<TracingShortcutSource> tracedShortcuts;
  if (wl.chosen.hotkeys != nullptr) shell.shortcuts = &tracedShortcuts.emplace(*wl.chosen.hotkeys, trace);
  delegate = AppDelegate::create(std::move(shell));
  localServer.resume();
  delegate->launch();
  // The first-run setup until it is finished; then, once the checks have
  // answered, the permissions alert or the server choice when needed.
  delegate->showFirstWindow();
  permissions.whenSettled([&permissions, &trace] { trace("permissions", describePermissions(permissions.known())); });
  trace("armed", presence.usingTray() ? "tray" : "window");

  const int status = QApplication::exec();
  // The tasks on `background` also use objects declared after it (the
  // dictation, the models of the windows). Quitting must not wait for a
  // transcription's or a probe's time-out either: every transfer is
  // aborted, and the workers, which then end at once, are joined before
  // anything is destroyed.
  curl.cancelAll();
  modelTransfer.cancelAll();
  background.shutdown();
  alertWindow.reset();
  alertModel.reset();
  delete onboarding.data();
  prefs.reset();
  delegate.reset();
  return status;
}

}  // namespace hb::app
