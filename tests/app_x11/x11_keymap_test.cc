#include "app/linux/x11/x11_keymap.h"

#include <gtest/gtest.h>

#include "app/core/hotkeys/hotkey.h"
#include "x11_test_support.h"

// Xlib last: it defines Status as a macro.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace hb::app {
namespace {

using x11test::display;

struct DisplayKeymap : ::testing::Test {
  void SetUp() override {
    dpy = XOpenDisplay(display().c_str());
    ASSERT_NE(dpy, nullptr);
    auto read = X11Keymap::read(dpy);
    ASSERT_TRUE(read.ok()) << read.error().message();
    keymap = *read;
  }
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
  }
  Display* dpy = nullptr;
  X11Keymap keymap;
};

// Every key the hotkey texts can name, and the two editing keys the paste
// path presses, exist on the default keyboard and map back to themselves.
TEST_F(DisplayKeymap, EveryNamedKeyRoundTrips) {
  for (const auto& [name, code] : HotkeyParse::keyCodes()) {
    auto x = keymap.xKeycode(code);
    ASSERT_TRUE(x.has_value()) << name;
    EXPECT_EQ(keymap.keyCode(*x), code) << name << " at X keycode " << *x;
  }
  for (KeyCode code : {Key::kInsert, Key::kForwardDelete}) {
    auto x = keymap.xKeycode(code);
    ASSERT_TRUE(x.has_value()) << code;
    EXPECT_EQ(keymap.keyCode(*x), code);
  }
}

// X keycodes of the default (evdev, us) keymap against our codes.
TEST_F(DisplayKeymap, DefaultKeyboardTable) {
  struct Case {
    unsigned x;
    std::optional<KeyCode> code;
  };
  // clang-format off
  const Case cases[] = {
      {38, 0},   {52, 6},    {10, 18},  {19, 29},  {21, 24},  {49, 50},  {36, 36},  {23, 48},
      {65, 49},  {22, 51},   {9, 53},   {67, 122}, {96, 111}, {191, 105}, {198, 90}, {110, 115},
      {112, 116}, {115, 119}, {117, 121}, {113, 123}, {114, 124}, {116, 125}, {111, 126}, {118, 114},
      {119, 117},
      // Keypad Enter, Caps Lock, Shift: no key code.
      {104, std::nullopt}, {66, std::nullopt}, {50, std::nullopt},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(keymap.keyCode(c.x), c.code) << "X keycode " << c.x;

  struct ModCase {
    unsigned x;
    X11ModifierKey key;
  };
  const ModCase mods[] = {
      {50, {Modifier::kShift, 56}},    {62, {Modifier::kShift, 60}},    {37, {Modifier::kControl, 59}},
      {105, {Modifier::kControl, 62}}, {64, {Modifier::kOption, 58}},   {108, {Modifier::kOption, 61}},
      {133, {Modifier::kCommand, 55}}, {134, {Modifier::kCommand, 54}},
  };
  for (const ModCase& m : mods) EXPECT_EQ(keymap.modifier(m.x), m.key) << "X keycode " << m.x;
  EXPECT_FALSE(keymap.modifier(38).has_value());
  EXPECT_FALSE(keymap.modifier(66).has_value());  // Caps Lock takes no part

  EXPECT_EQ(keymap.xKeycodeForModifier(Modifier::kShift), 50u);
  EXPECT_EQ(keymap.xKeycodeForModifier(Modifier::kControl), 37u);
  EXPECT_EQ(keymap.xKeycodeForModifier(Modifier::kOption), 64u);
  EXPECT_EQ(keymap.xKeycodeForModifier(Modifier::kCommand), 133u);
  EXPECT_FALSE(keymap.xKeycodeForModifier(Modifier::kFunction).has_value());
}

// Preferences that the default keymap cannot show: a keysym beats a key
// name for the same code, Alt beats Meta, Super beats Hyper; keycodes outside
// the X range are ignored.
TEST(X11KeymapEntries, PreferencesAndBounds) {
  const X11Keymap::Entry entries[] = {
      {10, XF86XK_Tools, "FK13"}, {20, XK_F13, "FK13"},     {30, XK_Meta_L, "LMTA"},
      {31, XK_Alt_R, "RALT"},     {40, XK_Hyper_L, "HYPR"}, {41, XK_Super_R, "RWIN"},
      {50, XK_KP_Enter, "KPEN"},  {300, XK_a, "AC01"},      {7, XK_b, "AB05"},
  };
  const X11Keymap map = X11Keymap::fromEntries(entries);
  EXPECT_EQ(map.keyCode(10), KeyCode{105});  // a media keysym on the F13 key still is f13
  EXPECT_EQ(map.keyCode(20), KeyCode{105});
  EXPECT_EQ(map.xKeycode(105), 20u);
  EXPECT_EQ(map.xKeycodeForModifier(Modifier::kOption), 31u);
  EXPECT_EQ(map.xKeycodeForModifier(Modifier::kCommand), 41u);
  EXPECT_EQ(map.modifier(30), (X11ModifierKey{Modifier::kOption, 58}));
  EXPECT_EQ(map.modifier(40), (X11ModifierKey{Modifier::kCommand, 55}));
  EXPECT_FALSE(map.keyCode(50).has_value());
  EXPECT_FALSE(map.xKeycode(0).has_value());
  EXPECT_FALSE(map.xKeycode(11).has_value());
  EXPECT_FALSE(map.keyCode(300).has_value());
}

}  // namespace
}  // namespace hb::app
