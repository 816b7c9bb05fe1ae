#include "app/linux/x11/x11_key_injector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "x11_test_support.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace hb::app {
namespace {

using x11test::bareDisplay;
using x11test::display;
using x11test::run;

// A small focused window of the test's own that records the key events the
// server delivers to it, as "press Insert state=1".
struct TargetWindow {
  TargetWindow() {
    dpy = XOpenDisplay(display().c_str());
    if (!dpy) return;
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy, win);
    XEvent ev;
    do XNextEvent(dpy, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
  }
  ~TargetWindow() {
    if (dpy) XCloseDisplay(dpy);
  }

  // Collects key events until the release of `lastKeysym` arrives.
  std::vector<XKeyEvent> readUntilRelease(KeySym lastKeysym) {
    std::vector<XKeyEvent> out;
    for (int i = 0; i < 200; ++i) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != KeyPress && ev.type != KeyRelease) continue;
      out.push_back(ev.xkey);
      if (ev.type == KeyRelease && keysymOf(ev.xkey) == lastKeysym) break;
    }
    return out;
  }
  static KeySym keysymOf(XKeyEvent e) { return XLookupKeysym(&e, 0); }

  Display* dpy = nullptr;
  Window win = 0;
};

std::string describe(const XKeyEvent& e) {
  const char* name = XKeysymToString(TargetWindow::keysymOf(e));
  return std::string(e.type == KeyPress ? "press " : "release ") + (name ? name : "?") +
         " state=" + std::to_string(e.state);
}

// Each chord reaches the focused window with exactly its own modifiers, even
// while the user still holds Ctrl+Alt from the hotkey; nothing stays down.
TEST(X11Injector, ChordCarriesExactlyItsModifiers) {
  struct Case {
    ModifierFlags flags;
    KeyCode key;
    std::vector<std::string> presses;  // the KeyPress events, in order
    unsigned keyState;                 // state of the key's own press
  };
  const Case cases[] = {
      {Modifier::kShift, Key::kInsert, {"press Shift_L state=0", "press Insert state=1"}, ShiftMask},
      {Modifier::kControl, Key::kV, {"press Control_L state=0", "press v state=4"}, ControlMask},
      {Modifier::kCommand, Key::kV, {"press Super_L state=0", "press v state=64"}, Mod4Mask},
  };
  TargetWindow target;
  ASSERT_NE(target.dpy, nullptr);
  X11KeyInjector injector(display());
  ASSERT_TRUE(injector.connected());

  for (const Case& c : cases) {
    ASSERT_EQ(run("xdotool keydown ctrl+alt"), 0);
    injector.post({KeyStroke{c.key, true, c.flags}, KeyStroke{c.key, false, c.flags}});
    const KeySym last = c.key == Key::kInsert ? XK_Insert : XK_v;
    std::vector<std::string> presses;
    unsigned keyState = 0;
    bool sawKey = false;
    // xdotool's own Ctrl and Alt presses come first; what follows the
    // injector's releases of them is what the paste produced.
    std::vector<XKeyEvent> events = target.readUntilRelease(last);
    bool afterRelease = false;
    for (const XKeyEvent& e : events) {
      const std::string d = describe(e);
      if (d.rfind("release Alt_L", 0) == 0) afterRelease = true;
      if (!afterRelease || e.type != KeyPress) continue;
      presses.push_back(d);
      if (TargetWindow::keysymOf(e) == last) {
        sawKey = true;
        keyState = e.state;
      }
    }
    EXPECT_TRUE(sawKey) << c.key;
    EXPECT_EQ(presses, c.presses);
    EXPECT_EQ(keyState, c.keyState);

    char keys[32];
    XQueryKeymap(target.dpy, keys);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(keys[i], 0) << "a key stayed down, byte " << i;
    run("xdotool keyup ctrl+alt");
  }
}

TEST(X11Injector, WithoutXTestItDropsSilently) {
  EXPECT_TRUE(X11KeyInjector::available(display()));
  EXPECT_FALSE(X11KeyInjector::available(bareDisplay()));  // started without XTest
  X11KeyInjector injector(bareDisplay());
  EXPECT_FALSE(injector.connected());
  injector.post({KeyStroke{Key::kInsert, true, Modifier::kShift}, KeyStroke{Key::kInsert, false, Modifier::kShift}});
  X11KeyInjector noScreen(":94.7");
  EXPECT_FALSE(noScreen.connected());
}

}  // namespace
}  // namespace hb::app
