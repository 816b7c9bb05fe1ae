#include "app/core/dictation/paster.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"

namespace hb::app {

struct Paster::State {
  State(std::vector<std::reference_wrapper<Pasteboard>> pbs, MainLoop& l) : pasteboards(std::move(pbs)), loop(l) {}

  std::vector<std::reference_wrapper<Pasteboard>> pasteboards;
  MainLoop& loop;
  // The user's content of each pasteboard (absent: it gave no item list and
  // keeps the text), while a restore is due; absent when none is.
  std::optional<std::vector<std::optional<Snapshot>>> pending;
  SteadyTime keystroke{};
  std::optional<TimerId> timer;

  void cancelTimer() {
    if (timer) loop.cancel(*timer);
    timer.reset();
  }

  void schedule(std::chrono::milliseconds delay, const std::shared_ptr<State>& self) {
    timer = loop.postAfter(delay, [weak = std::weak_ptr<State>(self)] {
      if (auto state = weak.lock()) state->check(state);
    });
  }

  // Restores once the target has read the text, or once waiting any longer
  // would leave the dictated text on the clipboard for good.
  void check(const std::shared_ptr<State>& self) {
    timer.reset();
    if (!pending) return;
    const auto elapsed = loop.now() - keystroke;
    const bool fetched =
        std::any_of(pasteboards.begin(), pasteboards.end(), [](Pasteboard& pb) { return pb.contentFetched(); });
    if (!fetched && elapsed < kRestoreDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(kRestoreDeadline - elapsed);
      schedule(std::min(kRestorePoll, left), self);
      return;
    }
    restoreNow();
  }

  void restoreNow() {
    if (!pending) return;
    for (std::size_t i = 0; i < pasteboards.size(); ++i) {
      // What the user copied while we waited stays.
      if ((*pending)[i] && !pasteboards[i].get().contentReplaced()) {
        restorePasteboard(pasteboards[i], *(*pending)[i]);
      }
    }
    pending.reset();
  }
};

namespace {

// Types a paste target most likely wants, and the cheapest to read: read
// first, so a slow owner's budget goes to them.
bool isPlainTextType(const PasteboardType& type) {
  return type == Pasteboard::kPlainText || type.rfind("text/plain", 0) == 0 || type == "UTF8_STRING" ||
         type == "STRING" || type == "TEXT";
}

}  // namespace

Paster::Paster(std::vector<std::reference_wrapper<Pasteboard>> pasteboards, KeyInjector& keys, MainLoop& loop,
               Clock& clock, Chord chord)
    : keys_(keys),
      loop_(loop),
      clock_(clock),
      chord_(chord),
      state_(std::make_shared<State>(std::move(pasteboards), loop)) {}

Paster::~Paster() {
  state_->cancelTimer();
  state_->restoreNow();
}

std::optional<Paster::Chord> Paster::parseChord(std::string_view text) {
  std::vector<std::string> names;
  for (const std::string& piece : split(text, '+')) names.push_back(toLower(trimChars(piece, " \t")));
  const std::string normalized = join(names, "+");
  if (normalized == "ctrl+v") return kControlV;
  if (normalized == "ctrl+shift+v") return kControlShiftV;
  if (normalized == "shift+insert") return kShiftInsert;
  return std::nullopt;
}

std::string Paster::chordName(Chord chord) {
  std::vector<std::string> parts;
  if (chord.flags & Modifier::kControl) parts.emplace_back("Ctrl");
  if (chord.flags & Modifier::kOption) parts.emplace_back("Alt");
  if (chord.flags & Modifier::kShift) parts.emplace_back("Shift");
  if (chord.flags & Modifier::kCommand) parts.emplace_back("Cmd");
  if (chord.keyCode == Key::kV) {
    parts.emplace_back("V");
  } else if (chord.keyCode == Key::kInsert) {
    parts.emplace_back("Insert");
  } else {
    parts.push_back(strformat("key %u", static_cast<unsigned>(chord.keyCode)));
  }
  return join(parts, "+");
}

std::optional<Paster::Snapshot> Paster::snapshotPasteboard(Pasteboard& pb, SnapshotBudget& budget) {
  auto items = pb.itemTypes();
  if (!items) return std::nullopt;
  Snapshot snapshot;
  std::size_t advertised = 0;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::vector<PasteboardType>& types = (*items)[i];
    advertised += types.size();
    // Read in order of preference, kept in the item's own order.
    std::vector<std::size_t> order(types.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_partition(order.begin(), order.end(), [&](std::size_t k) { return isPlainTextType(types[k]); });
    std::vector<std::optional<Bytes>> read(types.size());
    for (std::size_t k : order) {
      if (budget.clock.now() >= budget.deadline) break;
      auto data = pb.data(i, types[k]);
      if (!data || data->size() > budget.bytesLeft) continue;
      budget.bytesLeft -= data->size();
      read[k] = std::move(data);
    }
    PasteboardItem kept;
    for (std::size_t k = 0; k < types.size(); ++k) {
      if (read[k]) kept.push_back({types[k], std::move(*read[k])});
    }
    if (!kept.empty()) snapshot.push_back(std::move(kept));
  }
  std::size_t keptTypes = 0;
  for (const PasteboardItem& item : snapshot) keptTypes += item.size();
  budget.advertised += advertised;
  budget.unread += advertised - keptTypes;
  // Something was there and none of it could be saved: no snapshot, rather
  // than one that says the clipboard was empty.
  if (advertised > 0 && keptTypes == 0) return std::nullopt;
  return snapshot;
}

std::optional<Paster::Snapshot> Paster::snapshotPasteboard(Pasteboard& pb) {
  SystemClock clock;
  SnapshotBudget unbounded{clock, SteadyTime::max(), std::numeric_limits<std::size_t>::max()};
  return snapshotPasteboard(pb, unbounded);
}

std::optional<Paster::Snapshot> Paster::snapshot(std::size_t index, SnapshotBudget& budget) {
  const std::size_t unreadBefore = budget.unread;
  const std::size_t advertisedBefore = budget.advertised;
  auto snap = snapshotPasteboard(state_->pasteboards[index], budget);
  const std::size_t unread = budget.unread - unreadBefore;
  const std::size_t advertised = budget.advertised - advertisedBefore;
  if (log_ && unread > 0) {
    const std::string which = strformat("clipboard %zu of %zu", index + 1, state_->pasteboards.size());
    if (!snap) {
      log_->write(LogLevel::error, "dictation",
                  strformat("%s: none of its %zu types could be saved in time, so it is not restored and keeps the "
                            "dictated text",
                            which.c_str(), advertised));
    } else {
      log_->write(LogLevel::error, "dictation",
                  strformat("%s: %zu of its %zu types could not be saved in time and are lost", which.c_str(), unread,
                            advertised));
    }
  }
  return snap;
}

void Paster::restorePasteboard(Pasteboard& pb, const Snapshot& snapshot) {
  pb.clear();
  pb.write(snapshot);
}

std::vector<KeyStroke> Paster::postChord() {
  std::vector<KeyStroke> strokes{KeyStroke{chord_.keyCode, true, chord_.flags},
                                 KeyStroke{chord_.keyCode, false, chord_.flags}};
  keys_.post(strokes);
  return strokes;
}

void Paster::setCopyOnly(std::function<void(const std::string& text)> onCopied) { onCopied_ = std::move(onCopied); }

void Paster::paste(const std::string& text) {
  if (text.empty()) return;
  State& s = *state_;
  if (onCopied_) {
    // A restore still due would take the text away before the user pastes.
    s.pending.reset();
    s.cancelTimer();
    for (Pasteboard& pb : s.pasteboards) {
      pb.clear();
      pb.setString(text);
    }
    onCopied_(text);
    return;
  }
  std::vector<std::optional<Snapshot>> snapshots;
  SnapshotBudget budget{clock_, clock_.now() + kSnapshotTime, kSnapshotBytes};
  if (s.pending) {
    // A restore is still due: the pasteboards hold dictated text, and the
    // user's own content is the pending snapshots. Take them over, except
    // where the user has copied something new meanwhile.
    snapshots = std::move(*s.pending);
    s.pending.reset();
    s.cancelTimer();
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
      Pasteboard& pb = s.pasteboards[i];
      if (pb.contentReplaced()) snapshots[i] = snapshot(i, budget);
    }
  } else {
    for (std::size_t i = 0; i < s.pasteboards.size(); ++i) snapshots.push_back(snapshot(i, budget));
  }
  for (Pasteboard& pb : s.pasteboards) {
    pb.clear();
    pb.setString(text);
  }
  clock_.sleepFor(kSettleDelay, {});
  for (Pasteboard& pb : s.pasteboards) pb.forgetFetches();
  const std::vector<KeyStroke> strokes = postChord();
  if (onPasted_) onPasted_(text, strokes);
  const bool anyToRestore = std::any_of(snapshots.begin(), snapshots.end(),
                                        [](const std::optional<Snapshot>& snap) { return snap.has_value(); });
  if (!anyToRestore) return;
  s.pending = std::move(snapshots);
  s.keystroke = loop_.now();
  s.schedule(kRestoreDelay, state_);
}

}  // namespace hb::app
