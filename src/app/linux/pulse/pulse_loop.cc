#include "app/linux/pulse/pulse_loop.h"

#include <pulse/proplist.h>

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

pa_context* newPulseContext(pa_threaded_mainloop* loop) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "HushBeacon");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "net.hushbeacon.app");
  pa_context* c = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "HushBeacon", props);
  pa_proplist_free(props);
  return c;
}

}  // namespace hb::app
