#include "app/linux/x11/x11_focused_window.h"

// Before Xlib, which defines Status as a macro.
#include "app/linux/x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <optional>

namespace hb::app {
namespace {

// The window _NET_ACTIVE_WINDOW names; absent when the property is missing
// or names none.
std::optional<Window> activeWindow(Display* dpy) {
  const Atom property = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<Window> out;
  if (data != nullptr && type == XA_WINDOW && format == 32 && count == 1) {
    const Window w = *reinterpret_cast<const unsigned long*>(data);
    if (w != None) out = w;
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<std::string> windowClass(Display* dpy, Window w) {
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(dpy, w, &hint) == 0) return std::nullopt;
  std::string out = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

std::optional<Window> parentOf(Display* dpy, Window w) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n) == 0) return std::nullopt;
  if (children != nullptr) XFree(children);
  if (parent == None || parent == root) return std::nullopt;
  return parent;
}

}  // namespace

X11FocusedWindow::X11FocusedWindow(const std::string& displayName)
    // Quiet: a window that goes away between two requests is no error of ours.
    : dpy_(openX11Display(displayName.empty() ? nullptr : displayName.c_str(), true)) {}

X11FocusedWindow::~X11FocusedWindow() {
  if (dpy_ != nullptr) closeX11Display(dpy_);
}

Result<WindowIdentity> X11FocusedWindow::focused() {
  if (dpy_ == nullptr) return Error("the X display cannot be opened");
  if (x11DisplayLost(dpy_)) return Error("the X display is gone");
  std::optional<Window> start = activeWindow(dpy_);
  if (!start) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    if (focus == None || focus == PointerRoot) return Error("no window has the keyboard focus");
    start = focus;
  }
  // A handful of levels at most: a child of the application's window, or the
  // window itself.
  for (std::optional<Window> w = start; w; w = parentOf(dpy_, *w)) {
    if (auto cls = windowClass(dpy_, *w)) return WindowIdentity{static_cast<std::uint64_t>(*w), *cls};
  }
  return WindowIdentity{static_cast<std::uint64_t>(*start), ""};
}

}  // namespace hb::app
