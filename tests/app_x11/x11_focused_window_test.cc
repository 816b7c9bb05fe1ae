#include "app/linux/x11/x11_focused_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "x11_test_support.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace hb::app {
namespace {

using ::testing::HasSubstr;
using x11test::display;

// Windows of the test's own on the test display, mapped, with the focus and
// the window manager's _NET_ACTIVE_WINDOW set as the test says.
class Desk {
 public:
  Desk() : dpy_(XOpenDisplay(display().c_str())) {}
  ~Desk() {
    if (dpy_ == nullptr) return;
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), activeAtom());
    XSetInputFocus(dpy_, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // A mapped window under `parent` (the root when None), with WM_CLASS when
  // `cls` is given.
  Window window(const char* cls, Window parent = None) {
    const Window w =
        XCreateSimpleWindow(dpy_, parent == None ? DefaultRootWindow(dpy_) : parent, 0, 0, 100, 50, 0, 0, 0);
    if (cls != nullptr) {
      XClassHint hint{const_cast<char*>("instance"), const_cast<char*>(cls)};
      XSetClassHint(dpy_, w, &hint);
    }
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return w;
  }
  void focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToNone, CurrentTime);
    XSync(dpy_, False);
  }
  void active(Window w) {
    const unsigned long value = w;
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), activeAtom(), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(dpy_, False);
  }

 private:
  Atom activeAtom() { return XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False); }
  Display* dpy_;
};

TEST(X11FocusedWindow, NamesTheApplicationWindowWithTheFocusAndItsClass) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  X11FocusedWindow focused(display());

  desk.focus(None);
  auto none = focused.focused();
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), HasSubstr("no window has the keyboard focus"));

  // The focus on a child of the terminal's window: the terminal's window.
  const Window term = desk.window("XTerm");
  const Window inner = desk.window(nullptr, term);
  desk.focus(inner);
  auto got = focused.focused();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), (WindowIdentity{term, "XTerm"}));

  // A window without a class anywhere up the tree: itself, classless.
  const Window bare = desk.window(nullptr);
  desk.focus(bare);
  got = focused.focused();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (WindowIdentity{bare, ""}));

  // A window manager's word, where it gives one, outranks the input focus
  // (which may sit on its frame).
  const Window editor = desk.window("Gedit");
  desk.active(editor);
  got = focused.focused();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), (WindowIdentity{editor, "Gedit"}));
  desk.active(None);
  got = focused.focused();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().id, bare);

  // Without a display every answer says so.
  X11FocusedWindow nowhere(":9999");
  auto gone = nowhere.focused();
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), HasSubstr("cannot be opened"));
}

}  // namespace
}  // namespace hb::app
