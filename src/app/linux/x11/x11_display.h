// X11 connections opened with the process's error handling in place.
//
// Xlib reports trouble through process-wide handlers whose defaults call
// exit(): a protocol error on any connection (a requestor's window that is
// already gone, a key grab refused) and the loss of a connection (the X
// server ended). Either may happen on a worker thread while the GUI thread
// runs, and exit() from there runs static destructors under live threads.
// Every display the client opens goes through openX11Display(), which puts
// handlers in place that log and carry on instead:
// - a protocol error is written to standard error and ignored, except on
//   connections opened `quiet` (the selections expect errors from windows
//   that vanish mid-transfer);
// - a lost connection is logged once and marked, and every later Xlib call
//   on it returns at once; users ask x11DisplayLost() and stop using it.
//
// Threading: the functions are thread-safe; each Display is still used by
// one thread at a time, as Xlib requires of connections opened without
// XInitThreads.
#pragma once

// Xlib's own name for a connection, declared here so that this header does
// not bring in Xlib's macros (Status, Bool, None) wherever it is included.
typedef struct _XDisplay Display;

namespace hb::app {

// XOpenDisplay(`name`, nullptr: $DISPLAY) with the handlers in place; null
// when the display cannot be opened.
Display* openX11Display(const char* name, bool quiet = false);
// Whether the connection of `display` has been lost.
bool x11DisplayLost(Display* display);
// XCloseDisplay and forgets `display`; null does nothing.
void closeX11Display(Display* display);

}  // namespace hb::app
