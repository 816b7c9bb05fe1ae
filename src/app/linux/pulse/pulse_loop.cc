#include "app/linux/pulse/pulse_loop.h"

namespace hb::app {

Status ensurePulseLoop(pa_threaded_mainloop** loop, const char* threadName) {
  if (*loop != nullptr) return Ok();
  pa_threaded_mainloop* made = pa_threaded_mainloop_new();
  if (made == nullptr) return Error("pulse: cannot create the event loop");
  pa_threaded_mainloop_set_name(made, threadName);
  if (pa_threaded_mainloop_start(made) < 0) {
    pa_threaded_mainloop_free(made);
    return Error("pulse: cannot start the event loop");
  }
  *loop = made;
  return Ok();
}

}  // namespace hb::app
