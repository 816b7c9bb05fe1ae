/*
 * Probes what a Wayland session offers and picks one backend each for hotkeys, keystrokes and
 * clipboard. chooseWaylandBackends runs three probes in a fixed order: the compositor's own
 * protocols, then the desktop portals, then the hotkey socket and wl-copy. Each probe adds
 * candidates that hold either an adapter or the reason it is missing, and chooseDesktopBackends
 * picks from those lists. Every adapter lives in the heap-allocated WaylandAdapters that the
 * candidates and the chosen backends point into. The remaining functions report the choice to the
 * permission checks and the preferences, keep the portal's restore token, and switch the paster to
 * copy-only when no keystroke can be sent.
 */
#include "app/desktop/wayland_session.h"

#include <QDBusConnection>
#include <string_view>

#include "app/desktop/complain.h"
#include "app/linux/portal/portal_request.h"

namespace hb::app {

void WaylandAdapters::keepRestoreTokenIn(StateStore& state) {
  // The portal's token store reads portalTokens each time it is called, so restore tokens are
  // neither loaded nor saved until this has run.
  portalTokens = PortalRemoteDesktop::tokensIn(state, [](const Error& e) { complain(e.message()); });
}

std::string waylandBackendNote(const WaylandAdapters& a) {
  const std::string hotkeys = a.chosen.hotkeys != nullptr ? a.chosen.hotkeys->describe() : std::string();
  // Only the virtual keyboard and the RemoteDesktop portal are offered as keystroke candidates, so
  // any other non-null choice is the portal.
  const char* keystroke = a.chosen.keystroke == nullptr                   ? ""
                          : a.chosen.keystroke == a.virtualKeyboard.get() ? kVirtualKeyboard
                                                                          : kRemoteDesktopPortal;
  return backendNote(hotkeys, keystroke);
}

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

namespace {

constexpr const char* kCopyOnlyAsked = "copy only was asked for (HUSHBEACON_WAYLAND_PASTE=copy)";

// Each probe below adds its candidates to the lists in order of preference;
// the probes run in that order too, so each list comes out whole.

// The compositor's privileged protocols, on a connection of our own: the
// virtual keyboard and data-control.
void probeCompositor(WaylandAdapters& a, DesktopCandidates& candidates) {
  std::string noConnection;
  // When the connection fails, its error becomes the reason for every candidate below, instead of
  // the protocol-specific reasons.
  if (auto opened = WaylandConnection::open(); opened.ok()) {
    a.connection = std::move(opened.value());
  } else {
    noConnection = opened.error().message();
  }
  const auto globals = a.connection ? a.connection->globals() : WaylandConnection::Globals{};
  std::string noKeyboard = noConnection.empty() ? "the compositor offers no virtual keyboard" : noConnection;
  // Asking for copy-only overrides the reason even when the compositor does offer a virtual
  // keyboard, and the keyboard is then never made.
  if (a.copyOnlyAsked) noKeyboard = kCopyOnlyAsked;
  if (a.connection && WaylandKeyInjector::available(globals) && !a.copyOnlyAsked) {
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
      // A prefix test for "ext". Exactly one of the two data-control candidates below gets the
      // pair, and the other reports that the compositor offers the other version.
      ext = std::string_view(a.dataControl->protocolName()).rfind("ext", 0) == 0;
    } else {
      noDataControl = sel.error().message();
    }
  }
  candidates.keystroke.push_back({kVirtualKeyboard, a.virtualKeyboard.get(), noKeyboard});
  const std::string otherVersion = "the compositor offers the other version";
  candidates.clipboard.push_back({kDataControlExt, a.dataControl && ext ? &a.dataControlPair : nullptr,
                                  a.dataControl ? otherVersion : noDataControl});
  candidates.clipboard.push_back({kDataControlWlr, a.dataControl && !ext ? &a.dataControlPair : nullptr,
                                  a.dataControl ? otherVersion : noDataControl});
}

// The desktop portals, where the session bus has them: GlobalShortcuts,
// and RemoteDesktop with its Clipboard.
void probePortals(WaylandAdapters& a, MainLoop& loop, DesktopCandidates& candidates) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  const bool busUp = bus.isConnected();
  // False whenever the bus is down, without asking the portal.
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
      // The switch to the socket happens at most once. It is skipped when no fallback wrapper
      // exists, which covers errors raised before chooseWaylandBackends creates the wrapper; then
      // the error is only printed.
      if (a.shortcutFallback && !a.shortcutFallback->fellBack()) {
        a.shortcutFallback->fallBack();
        complain(std::string("hotkeys: ") + kCompositorKeyBinding + " (the " + kGlobalShortcutsPortal + " failed)");
      }
    });
    a.debouncedShortcuts = std::make_unique<DebouncedShortcuts>(*a.portalShortcuts, loop);
    noShortcuts.clear();
  }
  // The reason follows this precedence: copy-only first, then a missing bus, then a missing
  // interface.
  std::string noRemote = a.copyOnlyAsked ? kCopyOnlyAsked : busUp ? "the portal has no RemoteDesktop" : noBus;
  std::string noPortalClipboard = busUp ? "the portal has no Clipboard" : noBus;
  if (!a.copyOnlyAsked && portalHas("org.freedesktop.portal.RemoteDesktop")) {
    PortalRemoteDesktop::Options options;
    options.clipboard = portalHas("org.freedesktop.portal.Clipboard");
    PortalRemoteDesktop::TokenStore tokens{
        [&a]() -> std::optional<std::string> { return a.portalTokens ? a.portalTokens->load() : std::nullopt; },
        [&a](const std::string& token) {
          if (a.portalTokens) a.portalTokens->save(token);
        }};
    a.remoteDesktop = std::make_unique<PortalRemoteDesktop>(
        bus, loop, std::move(tokens), [](const Error& e) { complain(e.message()); }, options);
    noRemote.clear();
    if (options.clipboard) {
      // The portal's clipboard has no primary selection, so only one pasteboard comes from it.
      a.portalClipboard = {&a.remoteDesktop->clipboard(), nullptr};
      noPortalClipboard.clear();
    }
  }
  candidates.hotkeys.push_back({kGlobalShortcutsPortal, a.debouncedShortcuts.get(), noShortcuts});
  candidates.keystroke.push_back(
      {kRemoteDesktopPortal, a.remoteDesktop ? &a.remoteDesktop->keys() : nullptr, noRemote});
  candidates.clipboard.push_back(
      {kClipboardPortal, a.portalClipboard.clipboard ? &a.portalClipboard : nullptr, noPortalClipboard});
}

// The compositor key binding's socket: always listening on Wayland, so a
// binding works whatever else was chosen. And wl-copy, the clipboard of
// last resort.
void probeFallbacks(WaylandAdapters& a, MainLoop& loop, const std::function<const char*(const char*)>& getenv,
                    DesktopCandidates& candidates) {
  std::string socketProblem;
  // The socket is opened whatever the portal offers. It is both a hotkey candidate and the target
  // of the portal shortcuts' fallback.
  auto socket = HotkeySocket::open(loop, a.log, HotkeySocket::folderPath(getenv));
  if (socket.ok()) {
    a.hotkeySocket = std::move(socket.value());
  } else {
    socketProblem = socket.error().message();
  }
  // Both wl-copy selections come from the same program found on the path.
  if (auto program = WlCopyPasteboard::find(getenv)) {
    a.wlCopyClipboard = std::make_unique<WlCopyPasteboard>(*program, WlCopyPasteboard::Selection::clipboard);
    a.wlCopyPrimary = std::make_unique<WlCopyPasteboard>(*program, WlCopyPasteboard::Selection::primary);
    a.wlCopy = {a.wlCopyClipboard.get(), a.wlCopyPrimary.get()};
  }
  candidates.hotkeys.push_back({kCompositorKeyBinding, a.hotkeySocket.get(), socketProblem});
  candidates.clipboard.push_back({"wl-copy", a.wlCopyClipboard ? &a.wlCopy : nullptr, "wl-copy is not installed"});
}

}  // namespace

std::unique_ptr<WaylandAdapters> chooseWaylandBackends(MainLoop& loop,
                                                       const std::function<const char*(const char*)>& getenv) {
  auto adapters = std::make_unique<WaylandAdapters>();
  WaylandAdapters& a = *adapters;
  // HUSHBEACON_WAYLAND_PASTE=copy: the user wants the text copied only,
  // never a keystroke sent to another application.
  const char* pasteChoice = getenv("HUSHBEACON_WAYLAND_PASTE");
  // Only the exact value "copy" turns copy-only on; any other value is ignored.
  a.copyOnlyAsked = pasteChoice != nullptr && std::string_view(pasteChoice) == "copy";
  DesktopCandidates candidates;
  probeCompositor(a, candidates);
  probePortals(a, loop, candidates);
  probeFallbacks(a, loop, getenv, candidates);
  // Reasons for rejected candidates are printed through complain during the choice.
  a.chosen = chooseDesktopBackends(candidates, complain);
  // When the portal's shortcuts win and the socket opened, they are wrapped so a later portal
  // failure can hand the hotkeys to the socket. The wrapper then becomes the chosen source.
  if (a.chosen.hotkeys != nullptr && a.chosen.hotkeys == a.debouncedShortcuts.get() && a.hotkeySocket) {
    a.shortcutFallback = std::make_unique<ShortcutFallback>(*a.debouncedShortcuts, *a.hotkeySocket);
    a.chosen.hotkeys = a.shortcutFallback.get();
  }
  if (SelectionPair* sel = a.chosen.clipboard) {
    // The clipboard comes first and the primary selection second; either can be absent.
    if (sel->clipboard) a.pasteboards.emplace_back(*sel->clipboard);
    if (sel->primary) a.pasteboards.emplace_back(*sel->primary);
  }
  return adapters;
}

void copyOnlyWithoutKeystrokes(const WaylandAdapters& a, Paster& paster, Alerts& alerts, const TraceSink& trace) {
  // With real paste delivery nothing changes. Otherwise copyOnly means a clipboard holds the text,
  // and any other delivery means the text can only be shown in the notice itself.
  if (a.chosen.delivery == PasteDelivery::paste) return;
  // Nothing here can press keys in other applications: the text stays on
  // the clipboard for the user to paste, or, without a clipboard, is shown.
  const bool haveClipboard = a.chosen.delivery == PasteDelivery::copyOnly;
  paster.setCopyOnly([&alerts, &trace, haveClipboard](const std::string& text) {
    trace("copied", haveClipboard ? "clipboard" : "shown");
    if (haveClipboard) {
      alerts.notify("HushBeacon", copyOnlyNotice("Ctrl+V"));
    } else {
      alerts.notify("HushBeacon: nothing can hold the text in this session", text);
    }
  });
}

}  // namespace hb::app
