#include "app/linux/pulse/pulse_microphones.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <mutex>
#include <utility>

#include "app/linux/pulse/pulse_loop.h"
#include "base/strings.h"

namespace hb::app {
namespace {

using std::chrono::steady_clock;

void release(pa_context* c) {
  pa_context_set_state_callback(c, nullptr, nullptr);
  pa_context_set_subscribe_callback(c, nullptr, nullptr);
  pa_context_disconnect(c);
  pa_context_unref(c);
}

// The two answers a list is made of: the default source's name and every source.
struct Answers {
  std::string defaultName;
  std::vector<Microphone> all;
  int outstanding = 2;
  bool failed = false;

  void serverInfo(const pa_server_info* info) {
    if (info && info->default_source_name) defaultName = info->default_source_name;
    if (!info) failed = true;
    --outstanding;
  }
  // Returns true at the end of the list.
  bool sourceInfo(const pa_source_info* info, int eol) {
    if (eol == 0 && info) {
      Microphone m;
      m.name = info->name ? info->name : "";
      m.description = info->description ? info->description : m.name;
      m.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
      all.push_back(std::move(m));
      return false;
    }
    if (eol < 0) failed = true;
    --outstanding;
    return true;
  }
  std::vector<Microphone> result() {
    for (Microphone& m : all) m.isDefault = m.name == defaultName;
    return std::move(all);
  }
};

}  // namespace

// What the main loop's deliveries share with the adapter: the handler, under
// a lock, with a generation that every watch() and the destructor move on.
struct PulseMicrophones::Shared {
  std::mutex mu;
  Handler handler;
  std::uint64_t generation = 0;
};

struct PulseMicrophones::Refresh {
  PulseMicrophones* self;
  pa_context* context;
  Answers answers;
};

PulseMicrophones::PulseMicrophones(MainLoop& loop) : PulseMicrophones(loop, Options{}) {}

PulseMicrophones::PulseMicrophones(MainLoop& loop, Options options)
    : mainLoop_(loop), options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

PulseMicrophones::~PulseMicrophones() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->handler = nullptr;
    ++shared_->generation;
  }
  if (!loop_) return;
  {
    PulseLoopLock lock(loop_);
    watching_ = false;
    dropWatch();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

Status PulseMicrophones::ensureLoop() { return ensurePulseLoop(&loop_, "hb-pulse-mics"); }

Result<std::vector<Microphone>> PulseMicrophones::list() {
  if (Status s = ensureLoop(); !s.ok()) return s.error();
  const auto deadline = steady_clock::now() + options_.timeout;
  PulseLoopLock lock(loop_);
  pa_context* c = newPulseContext(loop_);
  if (!c) return Error("pulse: cannot create a client context");
  // Waits with the lock released; every callback below signals.
  struct Wait {
    pa_threaded_mainloop* loop;
    bool timedOut = false;
  } wait{loop_};
  pa_context_set_state_callback(
      c, [](pa_context*, void* w) { pa_threaded_mainloop_signal(static_cast<Wait*>(w)->loop, 0); }, &wait);
  const char* server = options_.server && !options_.server->empty() ? options_.server->c_str() : nullptr;
  // Never start a sound server of our own: the user's session owns that.
  if (pa_context_connect(c, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const std::string why = pa_strerror(pa_context_errno(c));
    release(c);
    return Error("pulse: connect: " + why);
  }
  const auto noAnswer = [&] {
    return strformat("no answer from the server within %lld ms", static_cast<long long>(options_.timeout.count()));
  };
  // libpulse's wait has no time limit: a timer on the loop wakes it at the deadline.
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval tv{};
  pa_timeval_add(pa_gettimeofday(&tv),
                 static_cast<pa_usec_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now()).count()));
  pa_time_event* timer = api->time_new(
      api, &tv,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* w) {
        static_cast<Wait*>(w)->timedOut = true;
        pa_threaded_mainloop_signal(static_cast<Wait*>(w)->loop, 0);
      },
      &wait);
  const auto finish = [&](Result<std::vector<Microphone>> r) {
    if (timer) api->time_free(timer);
    release(c);
    return r;
  };
  for (;;) {
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(s))
      return finish(Error(std::string("pulse: connect: ") + pa_strerror(pa_context_errno(c))));
    if (wait.timedOut) return finish(Error("pulse: connect: " + noAnswer()));
    pa_threaded_mainloop_wait(loop_);
  }
  struct Query {
    Answers answers;
    pa_threaded_mainloop* loop;
  } query{{}, loop_};
  pa_operation* info = pa_context_get_server_info(
      c,
      [](pa_context*, const pa_server_info* i, void* q) {
        static_cast<Query*>(q)->answers.serverInfo(i);
        pa_threaded_mainloop_signal(static_cast<Query*>(q)->loop, 0);
      },
      &query);
  pa_operation* sources = pa_context_get_source_info_list(
      c,
      [](pa_context*, const pa_source_info* i, int eol, void* q) {
        if (static_cast<Query*>(q)->answers.sourceInfo(i, eol)) {
          pa_threaded_mainloop_signal(static_cast<Query*>(q)->loop, 0);
        }
      },
      &query);
  while (info && sources && query.answers.outstanding > 0 && !wait.timedOut &&
         pa_context_get_state(c) == PA_CONTEXT_READY) {
    pa_threaded_mainloop_wait(loop_);
  }
  // A cancelled operation never calls back, so `query` may go out of scope.
  for (pa_operation* op : {info, sources}) {
    if (!op) continue;
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!info || !sources || query.answers.failed || pa_context_get_state(c) != PA_CONTEXT_READY) {
    return finish(Error(std::string("pulse: source list: ") + pa_strerror(pa_context_errno(c))));
  }
  if (query.answers.outstanding > 0) return finish(Error("pulse: source list: " + noAnswer()));
  return finish(query.answers.result());
}

void PulseMicrophones::watch(Handler handler) {
  const bool on = static_cast<bool>(handler);
  {
    std::lock_guard lock(shared_->mu);
    shared_->handler = std::move(handler);
    ++shared_->generation;
  }
  if (!on && !loop_) return;
  if (Status s = ensureLoop(); !s.ok()) return;  // nothing can be followed; nothing is delivered
  PulseLoopLock lock(loop_);
  watching_ = on;
  if (!on) {
    dropWatch();
    return;
  }
  // A new watcher gets the current list even when the connection stands.
  if (watchCtx_ && pa_context_get_state(watchCtx_) == PA_CONTEXT_READY) {
    refresh();
  } else if (!watchCtx_ && !reconnectTimer_) {
    connectWatch();
  }
}

void PulseMicrophones::dropWatch() {
  refresh_.reset();
  refreshAgain_ = false;
  if (reconnectTimer_) {
    pa_threaded_mainloop_get_api(loop_)->time_free(reconnectTimer_);
    reconnectTimer_ = nullptr;
  }
  if (watchCtx_) {
    release(watchCtx_);
    watchCtx_ = nullptr;
  }
}

void PulseMicrophones::connectWatch() {
  watchCtx_ = newPulseContext(loop_);
  if (!watchCtx_) {
    scheduleReconnect();
    return;
  }
  pa_context_set_state_callback(watchCtx_, onWatchState, this);
  const char* server = options_.server && !options_.server->empty() ? options_.server->c_str() : nullptr;
  if (pa_context_connect(watchCtx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) scheduleReconnect();
}

void PulseMicrophones::scheduleReconnect() {
  if (reconnectTimer_ || !watching_) return;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  timeval tv{};
  pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(std::chrono::microseconds(options_.reconnect).count()));
  reconnectTimer_ = api->time_new(
      api, &tv,
      [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* user) {
        auto* self = static_cast<PulseMicrophones*>(user);
        a->time_free(e);
        self->reconnectTimer_ = nullptr;
        // The failed connection is let go here, outside its own callback.
        self->refresh_.reset();
        if (self->watchCtx_) release(self->watchCtx_);
        self->watchCtx_ = nullptr;
        if (self->watching_) self->connectWatch();
      },
      this);
}

void PulseMicrophones::onWatchState(pa_context* c, void* user) {
  auto* self = static_cast<PulseMicrophones*>(user);
  if (c != self->watchCtx_) return;
  const pa_context_state_t s = pa_context_get_state(c);
  if (s == PA_CONTEXT_READY) {
    pa_context_set_subscribe_callback(
        c,
        [](pa_context* ctx, pa_subscription_event_type_t, std::uint32_t, void* me) {
          auto* that = static_cast<PulseMicrophones*>(me);
          if (ctx == that->watchCtx_) that->refresh();
        },
        self);
    pa_operation* op = pa_context_subscribe(
        c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER), nullptr,
        nullptr);
    if (op) pa_operation_unref(op);
    self->refresh();
    return;
  }
  if (!PA_CONTEXT_IS_GOOD(s)) self->scheduleReconnect();
}

// One question at a time: events during a question ask once more after it.
void PulseMicrophones::refresh() {
  if (refresh_) {
    refreshAgain_ = true;
    return;
  }
  refreshAgain_ = false;
  refresh_ = std::make_unique<Refresh>(Refresh{this, watchCtx_, {}});
  pa_operation* info = pa_context_get_server_info(
      watchCtx_,
      [](pa_context* c, const pa_server_info* i, void* user) {
        auto* self = static_cast<PulseMicrophones*>(user);
        if (!self->refresh_ || self->refresh_->context != c) return;
        self->refresh_->answers.serverInfo(i);
        if (self->refresh_->answers.outstanding == 0) self->finishRefresh();
      },
      this);
  pa_operation* sources = pa_context_get_source_info_list(
      watchCtx_,
      [](pa_context* c, const pa_source_info* i, int eol, void* user) {
        auto* self = static_cast<PulseMicrophones*>(user);
        if (!self->refresh_ || self->refresh_->context != c) return;
        if (self->refresh_->answers.sourceInfo(i, eol) && self->refresh_->answers.outstanding == 0) {
          self->finishRefresh();
        }
      },
      this);
  if (info) pa_operation_unref(info);
  if (sources) pa_operation_unref(sources);
  if (!info || !sources) refresh_.reset();  // the connection failed: its state callback reconnects
}

void PulseMicrophones::finishRefresh() {
  std::unique_ptr<Refresh> done = std::move(refresh_);
  if (!done->answers.failed) {
    std::uint64_t generation;
    {
      std::lock_guard lock(shared_->mu);
      generation = shared_->generation;
    }
    mainLoop_.post([shared = shared_, generation, all = done->answers.result()]() mutable {
      Handler handler;
      {
        std::lock_guard lock(shared->mu);
        if (shared->generation != generation) return;
        handler = shared->handler;
      }
      if (handler) handler(std::move(all));
    });
  }
  if (refreshAgain_) refresh();
}

}  // namespace hb::app
