// PulseMicrophones: the sound server's sources through libpulse (PulseAudio,
// or PipeWire through its pulse server).
//
// list() connects, asks for the server's default source and every source,
// and disconnects, all within `timeout`. watch() keeps a connection of its
// own, subscribed to the server's source and server events (sources added,
// removed or changed, a new default): after each burst of them it asks for
// the list again and hands it to the handler on the given main loop. The
// connection is made without blocking the caller; a connection that fails,
// or a server that goes away, is tried again every `reconnect` until it
// answers, and the list is delivered afresh once it does.
//
// Threading. list() and watch() are called from the main loop (list() may be
// called from any one thread); libpulse's own loop thread runs the
// subscription. Handlers run on the main loop only, and never after watch()
// replaced them or the adapter was destroyed.
//
// Ownership: the adapter owns its loop thread and connections; the main loop
// must outlive it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/microphones.h"
#include "base/main_loop.h"

struct pa_context;
struct pa_threaded_mainloop;
struct pa_time_event;

namespace hb::app {

class PulseMicrophones final : public Microphones {
 public:
  struct Options {
    // The server to connect to; absent for libpulse's own choice.
    std::optional<std::string> server;
    // Bound of list(): connecting plus the two questions.
    std::chrono::milliseconds timeout{2000};
    // Pause before the watch connection is tried again.
    std::chrono::milliseconds reconnect{2000};
  };

  explicit PulseMicrophones(MainLoop& loop);
  PulseMicrophones(MainLoop& loop, Options options);
  ~PulseMicrophones() override;
  PulseMicrophones(const PulseMicrophones&) = delete;
  PulseMicrophones& operator=(const PulseMicrophones&) = delete;

  Result<std::vector<Microphone>> list() override;
  void watch(Handler handler) override;

 private:
  struct Shared;
  struct Refresh;

  Status ensureLoop();
  // These run on libpulse's loop thread, or with its lock held.
  void connectWatch();
  void dropWatch();
  void scheduleReconnect();
  void refresh();
  void finishRefresh();
  static void onWatchState(pa_context* c, void* self);

  MainLoop& mainLoop_;
  const Options options_;
  pa_threaded_mainloop* loop_ = nullptr;
  std::shared_ptr<Shared> shared_;
  // Guarded by the loop's lock.
  pa_context* watchCtx_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  bool watching_ = false;
  std::unique_ptr<Refresh> refresh_;
  bool refreshAgain_ = false;
};

}  // namespace hb::app
