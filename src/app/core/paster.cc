#include "app/core/paster.h"

#include <mutex>

namespace hb::app {

struct Paster::State {
  explicit State(Pasteboard& pb) : pasteboard(pb) {}

  Pasteboard& pasteboard;
  std::mutex mu;  // guards the clipboard and everything below
  // The user's clipboard, waiting to be put back by restore number `generation`.
  std::optional<Snapshot> pending;
  std::uint64_t generation = 0;
  std::optional<TimerId> timer;  // main-loop thread only

  void restoreIfCurrent(std::uint64_t gen) {
    std::lock_guard lock(mu);
    if (!pending || generation != gen) return;  // a newer paste took over
    restorePasteboard(pasteboard, *pending);
    pending.reset();
  }
};

Paster::Paster(Pasteboard& pasteboard, KeyInjector& keys, MainLoop& loop, Executor& background, Clock& clock,
               Chord chord)
    : keys_(keys),
      loop_(loop),
      background_(background),
      clock_(clock),
      chord_(chord),
      state_(std::make_shared<State>(pasteboard)) {}

Paster::~Paster() {
  if (state_->timer) loop_.cancel(*state_->timer);
}

std::optional<Paster::Snapshot> Paster::snapshotPasteboard(Pasteboard& pb) {
  auto items = pb.itemTypes();
  if (!items) return std::nullopt;
  Snapshot snapshot;
  for (std::size_t i = 0; i < items->size(); ++i) {
    PasteboardItem kept;
    for (const PasteboardType& type : (*items)[i]) {
      if (auto data = pb.data(i, type)) kept.push_back({type, std::move(*data)});
    }
    if (!kept.empty()) snapshot.push_back(std::move(kept));
  }
  return snapshot;
}

void Paster::restorePasteboard(Pasteboard& pb, const Snapshot& snapshot) {
  pb.clear();
  pb.write(snapshot);
}

void Paster::postChord() {
  keys_.post({KeyStroke{chord_.keyCode, true, chord_.flags}, KeyStroke{chord_.keyCode, false, chord_.flags}});
}

void Paster::paste(const std::string& text) {
  if (text.empty()) return;
  State& s = *state_;
  std::optional<Snapshot> snapshot;
  {
    std::lock_guard lock(s.mu);
    if (s.pending) {
      // A restore is still due: the clipboard holds dictated text, and the
      // user's own content is the pending snapshot. Take it over.
      snapshot = std::move(s.pending);
      s.pending.reset();
      ++s.generation;
    } else {
      snapshot = snapshotPasteboard(s.pasteboard);
    }
    s.pasteboard.clear();
    s.pasteboard.setString(text);
  }
  if (s.timer) {
    loop_.cancel(*s.timer);
    s.timer.reset();
  }
  clock_.sleepFor(kSettleDelay, {});
  postChord();
  if (!snapshot) return;

  std::uint64_t gen;
  {
    std::lock_guard lock(s.mu);
    s.pending = std::move(snapshot);
    gen = ++s.generation;
  }
  std::weak_ptr<State> weak = state_;
  Executor* background = &background_;
  s.timer = loop_.postAfter(kRestoreDelay, [weak, background, gen] {
    auto state = weak.lock();
    if (!state) return;
    state->timer.reset();
    background->submit([weak, gen] {
      if (auto st = weak.lock()) st->restoreIfCurrent(gen);
    });
  });
}

}  // namespace hb::app
