// CanberraSoundCues: the SoundCues port over libcanberra.
//
// The cues are the sound theme's event sounds (the freedesktop theme's when
// the desktop names no other): "device-added" for the start, "device-removed"
// for the stop and "dialog-error" for a failure. libcanberra plays them
// through the sound server (PulseAudio, or PipeWire's pulse server) and keeps
// them in its sample cache after the first time.
//
// Connecting to the sound server and starting a sound can block, so every
// call into libcanberra happens on a thread of this adapter; play() only
// queues the cue. The thread connects and loads the cues into the server's
// sample cache as soon as the adapter is made. Without a sound server or a theme the cue is skipped (its
// `done` is called at once) and the reason is logged once.
//
// Threading: play() from any thread. `done` is called on the adapter's thread
// or on libcanberra's. Destruction stops the sounds still playing, calls
// their `done` and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "app/ports/sound_cues.h"
#include "app/ports/system_log.h"

namespace hb::app {

class CanberraSoundCues final : public SoundCues {
 public:
  explicit CanberraSoundCues(SystemLog& log);
  ~CanberraSoundCues() override;
  CanberraSoundCues(const CanberraSoundCues&) = delete;
  CanberraSoundCues& operator=(const CanberraSoundCues&) = delete;

  void play(Cue cue, Done done) override;

  // The theme's event name for `cue`.
  static const char* eventId(Cue cue);

 private:
  void run(std::stop_token stop);
  // On the adapter's thread: connects to the sound server unless connected.
  bool connect();
  // On the adapter's thread: starts one cue, or skips it.
  void start(Cue cue, Done done);
  void complain(const std::string& why);

  SystemLog& log_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<Cue, Done>> queue_;
  struct Context;
  std::unique_ptr<Context> context_;  // the adapter's thread only
  bool complained_ = false;           // the adapter's thread only
  std::jthread thread_;               // last: starts after everything above exists
};

}  // namespace hb::app
