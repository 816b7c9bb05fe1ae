// DesktopSession: which kind of graphical session the client runs in, and
// which backend serves each capability there.
//
// detectSession() reads the environment: a session that names itself x11
// (XDG_SESSION_TYPE) and has a DISPLAY is X11 even when some nested
// compositor left a WAYLAND_DISPLAY behind; otherwise a WAYLAND_DISPLAY makes
// it Wayland (where DISPLAY only reaches Xwayland, which sees neither the
// other windows' keys nor their focus); otherwise a DISPLAY makes it X11.
// XDG_CURRENT_DESKTOP is kept for the log ("GNOME", "sway", ...).
//
// chooseBackend() takes a capability's candidates in order of preference with
// their probe results and picks the first that works; its log line names the
// choice, or says why none works. On Wayland the client asks this once per
// capability at start: hotkeys (GlobalShortcuts portal, then the compositor
// key binding, which always works), keystroke (virtual keyboard, then the
// RemoteDesktop portal) and clipboard (data-control ext, then wlr, then the
// Clipboard portal). pasteDelivery() decides what becomes of dictated text
// from what was found.
//
// Threading: plain functions and values; no state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/key_injector.h"
#include "app/ports/pasteboard.h"
#include "app/ports/shortcut_source.h"

namespace hb::app {

enum class SessionKind { none, x11, wayland };

struct SessionInfo {
  SessionKind kind = SessionKind::none;
  std::string desktop;  // XDG_CURRENT_DESKTOP as given, e.g. "ubuntu:GNOME"
  bool operator==(const SessionInfo&) const = default;
};

SessionInfo detectSession(const std::function<const char*(const char*)>& getenv);
// "x11", "wayland", "none"; with the desktop when known: "wayland (sway)".
std::string describeSession(const SessionInfo& session);

// One candidate backend and whether its probe found it working.
struct BackendProbe {
  std::string name;  // "GlobalShortcuts portal", "compositor key binding", ...
  bool works = false;
  std::string why;  // when it does not work: the reason, for the log
};

struct BackendChoice {
  std::optional<std::size_t> chosen;  // index into the candidates
  std::string name;                   // the chosen candidate's, or "none"
  std::string logLine;                // "hotkeys: compositor key binding"
};

// `capability` is the log's label: "hotkeys", "keystroke", "clipboard".
BackendChoice chooseBackend(std::string_view capability, const std::vector<BackendProbe>& candidates);

// The candidates' names, in order of preference, for the Wayland wiring.
inline constexpr const char* kGlobalShortcutsPortal = "GlobalShortcuts portal";
inline constexpr const char* kCompositorKeyBinding = "compositor key binding";
inline constexpr const char* kVirtualKeyboard = "virtual keyboard";
inline constexpr const char* kRemoteDesktopPortal = "RemoteDesktop portal";
inline constexpr const char* kDataControlExt = "data-control (ext)";
inline constexpr const char* kDataControlWlr = "data-control (wlr)";
inline constexpr const char* kClipboardPortal = "Clipboard portal";

// What becomes of dictated text: pasted into the focused application (the
// clipboard set, the paste keystroke pressed, the clipboard restored), only
// copied (the user is told to paste; nothing is restored, or the text would
// be gone before the user pastes), or shown (no way to set the clipboard).
enum class PasteDelivery { paste, copyOnly, showOnly };
PasteDelivery pasteDelivery(bool haveKeystroke, bool haveClipboard);

// What the preferences' hotkey pane says of a Wayland session: where the
// hotkeys come from (`hotkeys`: kGlobalShortcutsPortal, kCompositorKeyBinding
// or empty for none) and how the paste is pressed (`keystroke`:
// kVirtualKeyboard, kRemoteDesktopPortal or empty for copy only).
std::string backendNote(std::string_view hotkeys, std::string_view keystroke);

// The notification after a copy-only delivery, with the chord the user
// presses, e.g. "Copied — press Ctrl+V to paste".
std::string copyOnlyNotice(std::string_view chordName);

// Ties a capability's candidate adapters to the choice: each candidate is an
// adapter already probed (null when it is not available here, with `why`).
// The first non-null one wins; the log line goes to `log`.
template <class Port>
struct BackendCandidate {
  std::string name;
  Port* adapter = nullptr;
  std::string why;
};

template <class Port>
Port* chooseAdapter(std::string_view capability, const std::vector<BackendCandidate<Port>>& candidates,
                    const std::function<void(const std::string&)>& log) {
  std::vector<BackendProbe> probes;
  probes.reserve(candidates.size());
  for (const auto& c : candidates) probes.push_back({c.name, c.adapter != nullptr, c.why});
  BackendChoice choice = chooseBackend(capability, probes);
  if (log) log(choice.logLine);
  return choice.chosen ? candidates[*choice.chosen].adapter : nullptr;
}

// The selections a clipboard backend serves; `primary` may be absent.
struct SelectionPair {
  Pasteboard* clipboard = nullptr;
  Pasteboard* primary = nullptr;
};

// A Wayland session's candidates per capability, each in order of preference
// (see the top of this file), as the wiring probed them.
struct DesktopCandidates {
  std::vector<BackendCandidate<ShortcutSource>> hotkeys;
  std::vector<BackendCandidate<KeyInjector>> keystroke;
  std::vector<BackendCandidate<SelectionPair>> clipboard;
};

struct DesktopBackends {
  ShortcutSource* hotkeys = nullptr;
  KeyInjector* keystroke = nullptr;
  SelectionPair* clipboard = nullptr;
  PasteDelivery delivery = PasteDelivery::showOnly;
};

// Chooses each capability's backend, logging one line for each.
DesktopBackends chooseDesktopBackends(const DesktopCandidates& candidates,
                                      const std::function<void(const std::string&)>& log);

}  // namespace hb::app
