#include "app/linux/canberra/canberra_sound_cues.h"

#include <canberra.h>

#include <memory>

namespace hb::app {

struct CanberraSoundCues::Context {
  ca_context* ca = nullptr;
};

namespace {

// What a finished (or stopped) sound's callback gets.
struct Playing {
  SoundCues::Done done;
};

void finished(ca_context*, std::uint32_t, int, void* userdata) {
  std::unique_ptr<Playing> playing(static_cast<Playing*>(userdata));
  if (playing->done) playing->done();
}

const char* describe(Cue cue) {
  switch (cue) {
    case Cue::start: return "Dictation started";
    case Cue::stop: return "Dictation stopped";
    case Cue::error: return "Dictation failed";
  }
  return "";
}

}  // namespace

const char* CanberraSoundCues::eventId(Cue cue) {
  switch (cue) {
    case Cue::start: return "device-added";
    case Cue::stop: return "device-removed";
    case Cue::error: return "dialog-error";
  }
  return "";
}

CanberraSoundCues::CanberraSoundCues(SystemLog& log)
    : log_(log),
      context_(std::make_unique<Context>()),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

CanberraSoundCues::~CanberraSoundCues() {
  thread_.request_stop();
  thread_.join();
  // Sounds still playing are stopped; libcanberra calls their callbacks.
  if (context_->ca != nullptr) ca_context_destroy(context_->ca);
}

void CanberraSoundCues::play(Cue cue, Done done) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(cue, std::move(done));
  }
  cv_.notify_one();
}

void CanberraSoundCues::run(std::stop_token stop) {
  // Connected and with the cues in the server's sample cache before the
  // first key press, the start cue costs the press no more than a request.
  if (connect()) {
    for (Cue cue : {Cue::start, Cue::stop, Cue::error}) {
      (void)ca_context_cache(context_->ca, CA_PROP_EVENT_ID, eventId(cue), nullptr);
    }
  }
  for (;;) {
    std::pair<Cue, Done> next;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) break;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    start(next.first, std::move(next.second));
  }
  // Cues never started are skipped.
  std::lock_guard lock(mu_);
  for (auto& [cue, done] : queue_)
    if (done) done();
  queue_.clear();
}

void CanberraSoundCues::complain(const std::string& why) {
  if (complained_) return;
  complained_ = true;
  log_.write(LogLevel::info, "cues", "sound cues are not played: " + why);
}

bool CanberraSoundCues::connect() {
  if (context_->ca != nullptr) return true;
  ca_context* ca = nullptr;
  int r = ca_context_create(&ca);
  if (r == CA_SUCCESS) {
    r = ca_context_change_props(ca, CA_PROP_APPLICATION_NAME, "HushBeacon", CA_PROP_APPLICATION_ID,
                                "net.hushbeacon.app", nullptr);
  }
  // Only through the sound server: played straight to the sound card, a
  // cue would hold the device the sound server needs.
  if (r == CA_SUCCESS) r = ca_context_set_driver(ca, "pulse");
  if (r == CA_SUCCESS) r = ca_context_open(ca);
  if (r != CA_SUCCESS) {
    // Tried again with the next cue: the sound server may come later.
    if (ca != nullptr) ca_context_destroy(ca);
    complain(std::string("no sound server: ") + ca_strerror(r));
    return false;
  }
  context_->ca = ca;
  return true;
}

void CanberraSoundCues::start(Cue cue, Done done) {
  if (!connect()) {
    if (done) done();
    return;
  }
  ca_proplist* props = nullptr;
  if (ca_proplist_create(&props) != CA_SUCCESS) {
    if (done) done();
    return;
  }
  ca_proplist_sets(props, CA_PROP_EVENT_ID, eventId(cue));
  ca_proplist_sets(props, CA_PROP_EVENT_DESCRIPTION, describe(cue));
  ca_proplist_sets(props, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent");
  auto playing = std::make_unique<Playing>(Playing{std::move(done)});
  const int r = ca_context_play_full(context_->ca, 0, props, finished, playing.get());
  ca_proplist_destroy(props);
  if (r == CA_SUCCESS) {
    (void)playing.release();  // the callback owns it now
    return;
  }
  complain(std::string(eventId(cue)) + ": " + ca_strerror(r));
  if (playing->done) playing->done();
}

}  // namespace hb::app
