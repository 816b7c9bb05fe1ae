#include "app/linux/x11/x11_capability_checks.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <memory>

#include "app/linux/x11/x11_display.h"
#include "base/strings.h"

namespace hb::app {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { closeX11Display(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::string label(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = XDisplayName(nullptr);
  return env && *env ? env : "(no DISPLAY set)";
}

// Opens the display, or says why it could not be used.
CheckResult open(const X11CheckContext& c, DisplayPtr& out) {
  if (c.waylandSession) {
    return {false, "this is a Wayland session: through Xwayland, X11 sees only the keys and windows of X11 programs"};
  }
  out.reset(openX11Display(c.displayName.empty() ? nullptr : c.displayName.c_str()));
  if (!out) return {false, "cannot open the X display " + label(c.displayName)};
  return {true, {}};
}

}  // namespace

CheckResult checkX11KeyEvents(const X11CheckContext& context) {
  DisplayPtr dpy;
  if (CheckResult opened = open(context, dpy); !opened.granted) return opened;
  const std::string where = label(context.displayName);
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy.get(), "XInputExtension", &opcode, &event, &error)) {
    return {false, "the X server on " + where + " has no XInput extension"};
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy.get(), &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return {false, strformat("the X server on %s has XInput %d.%d, not 2.1 or later", where.c_str(), major, minor)};
  }
  // Selecting is what the key source does; reading the selection back shows
  // that the server took it.
  const Window root = DefaultRootWindow(dpy.get());
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(dpy.get(), root, &mask, 1);
  XSync(dpy.get(), False);
  int count = 0;
  XIEventMask* selected = XIGetSelectedEvents(dpy.get(), root, &count);
  bool taken = false;
  for (int i = 0; selected && i < count; ++i) {
    const XIEventMask& m = selected[i];
    if (m.deviceid == XIAllMasterDevices && m.mask_len > XI_RawKeyRelease / 8 && XIMaskIsSet(m.mask, XI_RawKeyPress) &&
        XIMaskIsSet(m.mask, XI_RawKeyRelease)) {
      taken = true;
    }
  }
  if (selected) XFree(selected);
  if (!taken) return {false, "the X server on " + where + " did not take a selection of raw key events"};
  return {true, strformat("raw key events of XInput %d.%d are selected on %s", major, minor, where.c_str())};
}

CheckResult checkX11KeyInjection(const X11CheckContext& context) {
  DisplayPtr dpy;
  if (CheckResult opened = open(context, dpy); !opened.granted) return opened;
  const std::string where = label(context.displayName);
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(dpy.get(), &event, &error, &major, &minor) != True) {
    return {false, "the X server on " + where + " has no XTest extension"};
  }
  return {true, strformat("XTest %d.%d is available on %s", major, minor, where.c_str())};
}

}  // namespace hb::app
