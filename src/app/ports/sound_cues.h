// SoundCues: short event sounds that tell the ear what the dictation does.
//
// The start cue sounds when recording begins, the stop cue when it ends, and
// the error cue, distinct from both, when a dictation fails. play() returns at
// once; the sound is played by the desktop's sound server. A cue that cannot
// be played (no sound server, no sound theme) is no error: it is skipped.
//
// `done` (may be empty) is called exactly once, on any thread (possibly before play()
// returns), when the cue has finished sounding or was skipped. The dictation
// uses it to leave the start cue out of the recording.
//
// Threading: play() is called from the main loop and must not block it.
// Ownership: owned by the application's wiring; outlives its users, and calls
// no `done` once destroyed.
#pragma once

#include <functional>

namespace hb::app {

enum class Cue { start, stop, error };

class SoundCues {
 public:
  using Done = std::function<void()>;

  virtual ~SoundCues() = default;
  virtual void play(Cue cue, Done done) = 0;
};

}  // namespace hb::app
