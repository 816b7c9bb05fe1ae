/*
 * Turns environment variables and backend probes into desktop-session decisions: the session kind
 * and its description, the backend picked for each capability with a log line naming the ones
 * passed over, how pasted text is delivered, and the notes shown to the user. Every function
 * returns a value from its arguments; only chooseDesktopBackends also reports through the given
 * log.
 */
#include "app/core/shell/desktop_session.h"

namespace hb::app {
namespace {

// A missing getenv, an unset variable and an empty one all give an empty view, so they are treated
// alike.
std::string_view value(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* v = getenv ? getenv(name) : nullptr;
  return v != nullptr ? std::string_view(v) : std::string_view();
}

}  // namespace

SessionInfo detectSession(const std::function<const char*(const char*)>& getenv) {
  SessionInfo s;
  s.desktop = std::string(value(getenv, "XDG_CURRENT_DESKTOP"));
  const bool wayland = !value(getenv, "WAYLAND_DISPLAY").empty();
  const bool x11 = !value(getenv, "DISPLAY").empty();
  const std::string_view type = value(getenv, "XDG_SESSION_TYPE");
  // A session that names itself x11 stays there even with a WAYLAND_DISPLAY left behind.
  const bool namedX11 = type == "x11" && x11;
  // Example: WAYLAND_DISPLAY and DISPLAY set with XDG_SESSION_TYPE "x11" gives x11; with no type
  // it gives wayland. With neither display set, kind keeps its default.
  if (wayland && !namedX11) {
    s.kind = SessionKind::wayland;
  } else if (x11) {
    s.kind = SessionKind::x11;
  }
  return s;
}

std::string describeSession(const SessionInfo& session) {
  std::string text = session.kind == SessionKind::wayland ? "wayland"
                     : session.kind == SessionKind::x11   ? "x11"
                                                          : "none";
  if (!session.desktop.empty()) text += " (" + session.desktop + ")";
  return text;
}

// The first working candidate in list order wins; only those before it are listed as refused.
// Example: [a fails "no portal", b works, c] gives chosen 1 and "hotkeys: b (a: no portal)".
BackendChoice chooseBackend(std::string_view capability, const std::vector<BackendProbe>& candidates) {
  BackendChoice choice;
  std::string refused;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const BackendProbe& c = candidates[i];
    if (c.works) {
      choice.chosen = i;
      choice.name = c.name;
      break;
    }
    if (!refused.empty()) refused += "; ";
    refused += c.name + ": " + (c.why.empty() ? "unavailable" : c.why);
  }
  // No candidate worked: the name is "none" and every candidate appears among the refused.
  if (!choice.chosen) choice.name = "none";
  choice.logLine = std::string(capability) + ": " + choice.name;
  if (!refused.empty()) choice.logLine += " (" + refused + ")";
  return choice;
}

PasteDelivery pasteDelivery(bool haveKeystroke, bool haveClipboard) {
  // Without a clipboard the text is only shown, whatever the keystroke; with one, a keystroke
  // allows pasting, else it is copied.
  if (!haveClipboard) return PasteDelivery::showOnly;
  return haveKeystroke ? PasteDelivery::paste : PasteDelivery::copyOnly;
}

std::string backendNote(std::string_view hotkeys, std::string_view keystroke) {
  std::string note;
  // An empty name means no hotkey backend was chosen.
  if (hotkeys == kGlobalShortcutsPortal) {
    note =
        "In this Wayland session the hotkeys are bound through the desktop's GlobalShortcuts portal: the keys "
        "above are offered to it, and the desktop may let you choose others.";
  } else if (!hotkeys.empty()) {
    note =
        "In this Wayland session the hotkeys come from your compositor's key bindings (hushbeacon-hotkey press, "
        "release and toggle): they decide the keys, not the fields above.";
  } else {
    note = "In this Wayland session no hotkey can reach HushBeacon.";
  }
  if (keystroke == kVirtualKeyboard) {
    note += " The text is pasted through the compositor's virtual keyboard.";
  } else if (keystroke == kRemoteDesktopPortal) {
    note += " The text is pasted through the desktop's RemoteDesktop portal.";
  } else {
    note += " The text is copied for you to paste with Ctrl+V.";
  }
  return note;
}

std::string copyOnlyNotice(std::string_view chordName) {
  return "Copied — press " + std::string(chordName) + " to paste";
}

DesktopBackends chooseDesktopBackends(const DesktopCandidates& candidates,
                                      const std::function<void(const std::string&)>& log) {
  DesktopBackends chosen;
  chosen.hotkeys = chooseAdapter("hotkeys", candidates.hotkeys, log);
  chosen.keystroke = chooseAdapter("keystroke", candidates.keystroke, log);
  chosen.clipboard = chooseAdapter("clipboard", candidates.clipboard, log);
  chosen.delivery = pasteDelivery(chosen.keystroke != nullptr, chosen.clipboard != nullptr);
  // A keystroke without a clipboard of ours would paste whatever is there.
  if (chosen.delivery != PasteDelivery::paste) chosen.keystroke = nullptr;
  return chosen;
}

}  // namespace hb::app
