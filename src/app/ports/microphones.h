// Microphones: the sound server's sources a user can dictate from, and news of
// their coming and going.
//
// list() asks the server now and waits for the answer, within a bound of the
// adapter's; it is for the command line and for tests, never for the main
// loop. watch() follows the server without polling: the handler receives the
// current list once, soon after the call, and again after every source added,
// removed or changed and every change of the default source, always on the
// main loop the adapter was given. Monitors (the sources that echo what an
// output plays) are in the list, marked, so that each user decides what to
// do with them.
//
// Ownership: the adapter is owned by whoever wires the application and must
// outlive every watcher; a watcher's handler is never called after watch()
// replaced it or the adapter was destroyed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hb::app {

struct Microphone {
  std::string name;         // the server's name of the source, what a recording asks for
  std::string description;  // what the desktop shows ("Built-in Audio Analog Stereo")
  bool isDefault = false;   // the server's default source
  bool monitor = false;     // the monitor of an output, not a microphone
  bool operator==(const Microphone&) const = default;
};

class Microphones {
 public:
  using Handler = std::function<void(std::vector<Microphone>)>;

  virtual ~Microphones() = default;
  // Every source of the server now, in the server's order. Fails with the
  // server's text ("pulse: ...") when it cannot be asked.
  virtual Result<std::vector<Microphone>> list() = 0;
  // Starts following the server (see above), replacing any earlier handler;
  // an empty handler stops following. While the server cannot be reached
  // nothing is delivered; the adapter reconnects by itself.
  virtual void watch(Handler handler) = 0;
};

}  // namespace hb::app
