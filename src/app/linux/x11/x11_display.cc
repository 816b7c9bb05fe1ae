#include "app/linux/x11/x11_display.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <map>
#include <mutex>

namespace hb::app {
namespace {

struct DisplayState {
  bool quiet = false;
  bool lost = false;
  // Tells this opening from a later one that Xlib gave the same address.
  unsigned long serial = 0;
};

// The connections opened here, by address. Handlers are process-wide in
// Xlib, so what they need to know per connection is kept process-wide too.
std::mutex gMu;
std::map<Display*, DisplayState> gDisplays;
unsigned long gNextSerial = 0;
std::once_flag gInstallOnce;

int onProtocolError(Display* display, XErrorEvent* error) {
  {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = gDisplays.find(display);
    if (it != gDisplays.end() && it->second.quiet) return 0;
  }
  char text[128] = {};
  XGetErrorText(display, error->error_code, text, sizeof text);
  std::fprintf(stderr, "HushBeacon: X11 error ignored: %s (request %u.%u, resource 0x%lx)\n", text,
               static_cast<unsigned>(error->request_code), static_cast<unsigned>(error->minor_code),
               static_cast<unsigned long>(error->resourceid));
  return 0;
}

void markLost(Display* display) {
  bool first = true;
  {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = gDisplays.find(display);
    if (it != gDisplays.end()) {
      first = !it->second.lost;
      it->second.lost = true;
    }
  }
  if (first) std::fprintf(stderr, "HushBeacon: the connection to the X server was lost\n");
}

// Called first when a connection breaks; Xlib's default here exits.
int onConnectionLost(Display* display) {
  markLost(display);
  return 0;
}

// Called next; Xlib's default exits as well. Returning leaves the connection
// marked broken, so Xlib answers every later call on it at once. Xlib took
// the display's user lock for this thread before calling us, expecting the
// process to end while holding it; it is given back, or any other thread's
// next call on this display (closing it, at the latest) would wait for ever.
void onConnectionLostExit(Display* display, void*) {
  markLost(display);
  XUnlockDisplay(display);
}

}  // namespace

Display* openX11Display(const char* name, bool quiet) {
  std::call_once(gInstallOnce, [] {
    XSetErrorHandler(onProtocolError);
    XSetIOErrorHandler(onConnectionLost);
  });
  Display* display = XOpenDisplay(name);
  if (!display) return nullptr;
  XSetIOErrorExitHandler(display, onConnectionLostExit, nullptr);
  std::lock_guard<std::mutex> lock(gMu);
  gDisplays[display] = DisplayState{quiet, false, ++gNextSerial};
  return display;
}

bool x11DisplayLost(Display* display) {
  std::lock_guard<std::mutex> lock(gMu);
  auto it = gDisplays.find(display);
  return it != gDisplays.end() && it->second.lost;
}

void closeX11Display(Display* display) {
  if (!display) return;
  unsigned long serial = 0;
  {
    std::lock_guard<std::mutex> lock(gMu);
    auto it = gDisplays.find(display);
    if (it != gDisplays.end()) serial = it->second.serial;
  }
  // Errors that the close flushes out are still handled as this connection's.
  XCloseDisplay(display);
  std::lock_guard<std::mutex> lock(gMu);
  auto it = gDisplays.find(display);
  if (it != gDisplays.end() && it->second.serial == serial) gDisplays.erase(it);
}

}  // namespace hb::app
