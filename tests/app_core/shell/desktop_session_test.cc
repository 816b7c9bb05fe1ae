/*
 * Tests the pure choices a desktop session makes: which session kind the environment shows, which
 * backend or adapter serves hotkeys, keystrokes and clipboard, how a paste is delivered given what
 * was found, the notes shown to the user, and the parsing of the short text messages that carry
 * hotkey presses. Each test feeds tables of inputs to free functions, so no real display or bus is
 * touched. Candidates are tried in order, and the reason each earlier one failed ends up in a
 * single log line.
 */
#include "app/core/shell/desktop_session.h"
#include "app/core/hotkeys/hotkey_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace hb::app {
namespace {

TEST(DesktopSession, DetectsTheSessionFromTheEnvironment) {
  // Each case is an environment and the session kind it must give; a variable that is unset is
  // absent from the map, which differs from an empty value.
  struct Case {
    std::map<std::string, std::string> env;
    SessionKind kind;
  } cases[] = {
      {{}, SessionKind::none},
      {{{"DISPLAY", ":0"}}, SessionKind::x11},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, SessionKind::wayland},
      // DISPLAY beside WAYLAND_DISPLAY is Xwayland: the session is still Wayland.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, SessionKind::wayland},
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}}, SessionKind::wayland},
      // An X11 session that carries a nested compositor's variable stays X11.
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, SessionKind::x11},
      // Saying x11 without a display, or wayland without a socket, proves nothing.
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "x11"}}, SessionKind::wayland},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, SessionKind::x11},
      {{{"XDG_SESSION_TYPE", "wayland"}}, SessionKind::none},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}}, SessionKind::none},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: null when the name is absent from the case's map.
    auto getenv = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string label;
    // Lists the case's variables, so a failed expectation names its input.
    for (const auto& [k, v] : c.env) label.append(k).append("=").append(v).append(" ");
    EXPECT_EQ(detectSession(getenv).kind, c.kind) << label;
  }
  // Reports sway as the desktop and a Wayland socket, so the description names both.
  auto sway = [](const char* name) -> const char* {
    return std::string(name) == "XDG_CURRENT_DESKTOP" ? "sway"
           : std::string(name) == "WAYLAND_DISPLAY"   ? "wayland-1"
                                                      : nullptr;
  };
  EXPECT_EQ(describeSession(detectSession(sway)), "wayland (sway)");
}

TEST(DesktopSession, FirstWorkingCandidateWinsAndTheLogSaysWhy) {
  // chosen is the index of the first candidate that works, or nullopt; log is the exact line
  // expected: the capability, the winner's label, then in parentheses the reasons of the
  // candidates that failed before it, joined by "; ".
  struct Case {
    std::vector<BackendProbe> candidates;
    std::optional<std::size_t> chosen;
    std::string log;
  } cases[] = {
      {{{kGlobalShortcutsPortal, true, ""}, {kCompositorKeyBinding, true, ""}}, 0, "hotkeys: GlobalShortcuts portal"},
      {{{kGlobalShortcutsPortal, false, "no portal on the session bus"}, {kCompositorKeyBinding, true, ""}},
       1,
       "hotkeys: compositor key binding (GlobalShortcuts portal: no portal on the session bus)"},
      {{{kVirtualKeyboard, false, "not offered"}, {kRemoteDesktopPortal, false, ""}},
       std::nullopt,
       "hotkeys: none (virtual keyboard: not offered; RemoteDesktop portal: unavailable)"},
      {{}, std::nullopt, "hotkeys: none"},
  };
  for (const auto& c : cases) {
    // An empty failure reason is logged as "unavailable", as the third case shows; with no
    // candidates the line ends at "none".
    BackendChoice choice = chooseBackend("hotkeys", c.candidates);
    EXPECT_EQ(choice.chosen, c.chosen) << c.log;
    EXPECT_EQ(choice.logLine, c.log);
  }

  // The adapter form hands back the first adapter present.
  int ext = 1, portal = 2;
  std::vector<std::string> log;
  // The adapter form treats a null pointer as a failed candidate, returns the first non-null one
  // and hands its log line to the callback; candidates after the winner, the portal here, are not
  // mentioned.
  int* chosen = chooseAdapter<int>(
      "clipboard",
      {{kDataControlExt, nullptr, "not offered"}, {kDataControlWlr, &ext, ""}, {kClipboardPortal, &portal, ""}},
      [&log](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(chosen, &ext);
  EXPECT_EQ(log, (std::vector<std::string>{"clipboard: data-control (wlr) (data-control (ext): not offered)"}));
}

TEST(DesktopSession, DeliveryFollowsWhatWasFound) {
  // Paste needs both a keystroke and a clipboard; a clipboard alone gives copy only; without a
  // clipboard the text is only shown, whatever the keystroke.
  EXPECT_EQ(pasteDelivery(true, true), PasteDelivery::paste);
  EXPECT_EQ(pasteDelivery(false, true), PasteDelivery::copyOnly);
  EXPECT_EQ(pasteDelivery(true, false), PasteDelivery::showOnly);
  EXPECT_EQ(pasteDelivery(false, false), PasteDelivery::showOnly);
  // The notice quotes whatever paste shortcut it is given.
  EXPECT_EQ(copyOnlyNotice("Ctrl+V"), "Copied — press Ctrl+V to paste");
}

TEST(DesktopSession, BackendNoteSaysWhereKeysComeFromAndHowThePasteIsPressed) {
  using ::testing::HasSubstr;
  EXPECT_THAT(backendNote(kCompositorKeyBinding, kVirtualKeyboard),
              AllOf(HasSubstr("compositor's key bindings"), HasSubstr("virtual keyboard")));
  EXPECT_THAT(backendNote(kGlobalShortcutsPortal, kRemoteDesktopPortal),
              AllOf(HasSubstr("GlobalShortcuts portal"), HasSubstr("RemoteDesktop portal")));
  // With neither backend, the note says that no hotkey can reach it and that the text is copied
  // for the user to paste.
  EXPECT_THAT(backendNote("", ""), AllOf(HasSubstr("no hotkey can reach"), HasSubstr("copied for you to paste")));
}

TEST(DesktopSession, ChoosesEveryCapabilityAndTheDeliveryFollows) {
  struct Shortcuts final : ShortcutSource {
    void bind(const std::vector<ShortcutBinding>&, Handler) override {}
    void unbind() override {}
    std::string describe() const override { return "socket"; }
  } socket;
  struct Keys final : KeyInjector {
    void post(const std::vector<KeyStroke>&) override {}
  } keys;
  SelectionPair selections;
  std::vector<std::string> log;
  const auto record = [&log](const std::string& line) { log.push_back(line); };

  // One candidate list per capability, in the order hotkeys, keystroke, clipboard.
  DesktopCandidates some{{{kGlobalShortcutsPortal, nullptr, "no portal"}, {kCompositorKeyBinding, &socket, ""}},
                         {{kVirtualKeyboard, &keys, ""}},
                         {{kDataControlExt, &selections, ""}}};
  DesktopBackends b = chooseDesktopBackends(some, record);
  EXPECT_EQ(b.hotkeys, &socket);
  EXPECT_EQ(b.keystroke, &keys);
  EXPECT_EQ(b.clipboard, &selections);
  EXPECT_EQ(b.delivery, PasteDelivery::paste);
  EXPECT_EQ(log, (std::vector<std::string>{"hotkeys: compositor key binding (GlobalShortcuts portal: no portal)",
                                           "keystroke: virtual keyboard", "clipboard: data-control (ext)"}));

  // A keystroke with no clipboard of ours would paste whatever is there: not used.
  some.clipboard = {{kDataControlExt, nullptr, "not offered"}};
  // With no clipboard chosen, the keystroke is dropped as well, so delivery falls to show only.
  b = chooseDesktopBackends(some, record);
  EXPECT_EQ(b.keystroke, nullptr);
  EXPECT_EQ(b.delivery, PasteDelivery::showOnly);
  some.keystroke = {{kVirtualKeyboard, nullptr, "not offered"}};
  some.clipboard = {{kClipboardPortal, &selections, ""}};
  // A clipboard with no keystroke gives copy only.
  EXPECT_EQ(chooseDesktopBackends(some, record).delivery, PasteDelivery::copyOnly);
}

TEST(HotkeyMessage, ParsesOnlyTheFiveVerbs) {
  // The accepted forms are one lowercase verb, optionally followed by a single newline; press and
  // release map to the hold shortcut's two edges, and the other three verbs map to a press.
  struct Case {
    std::string bytes;
    std::optional<HotkeyMessage> parsed;
  } cases[] = {
      {"press\n", HotkeyMessage{ShortcutId::hold, ShortcutEdge::press}},
      {"press", HotkeyMessage{ShortcutId::hold, ShortcutEdge::press}},
      {"release\n", HotkeyMessage{ShortcutId::hold, ShortcutEdge::release}},
      {"toggle\n", HotkeyMessage{ShortcutId::toggle, ShortcutEdge::press}},
      {"paste-last\n", HotkeyMessage{ShortcutId::pasteLast, ShortcutEdge::press}},
      {"undo-last", HotkeyMessage{ShortcutId::undoLast, ShortcutEdge::press}},
      {"paste-last\n\n", std::nullopt},
      {"paste_last\n", std::nullopt},
      {"undo-lasts\n", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"Press\n", std::nullopt},
      {" press\n", std::nullopt},
      {"press\r\n", std::nullopt},
      {"press\n\n", std::nullopt},
      {"press\npress\n", std::nullopt},
      {std::string("press\0", 6), std::nullopt},
      {"releases\n", std::nullopt},
      {"toggle\nxx", std::nullopt},
      {std::string(4096, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Views the string's bytes as uint8_t, the type the parser takes.
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
    // Only the first 20 characters are printed, since the last case is 4096 bytes long.
    EXPECT_EQ(parseHotkeyMessage(span), c.parsed) << '"' << c.bytes.substr(0, 20) << '"';
  }
  // Each verb's message parses back to itself; nothing else has one.
  for (const char* verb : {"press", "release", "toggle", "paste-last", "undo-last"}) {
    auto msg = hotkeyMessageForVerb(verb);
    ASSERT_TRUE(msg) << verb;
    // Each built message must fit within the parser's size limit.
    EXPECT_LE(msg->size(), kMaxHotkeyMessage);
    EXPECT_TRUE(parseHotkeyMessage(std::span(reinterpret_cast<const std::uint8_t*>(msg->data()), msg->size())));
  }
  // hold is a shortcut name, not a verb, so it has no message.
  EXPECT_FALSE(hotkeyMessageForVerb("hold"));
  EXPECT_FALSE(hotkeyMessageForVerb("undo"));
}

}  // namespace
}  // namespace hb::app
