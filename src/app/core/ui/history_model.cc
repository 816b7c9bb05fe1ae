/*
 * Builds the history window's rows from the app's dictation history and carries out the actions on
 * the selected row. create() makes the one shared owner, and start() then subscribes to history
 * changes. Each notification runs reload(), which rebuilds entries_ and rows_ in step and restores
 * the selection by entry id, then changed() tells the view through onChange. Delete and Clear all
 * act on the history only, and the rows follow when its observer fires. Paste again hides the
 * window and polls on the main loop until the focus leaves our windows or a deadline passes, with
 * focusWait_ holding the pending timer.
 */
#include "app/core/ui/history_model.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace hb::app {

namespace {

// What a dictation without text left to say, when it said nothing itself.
std::string whatWentWrong(const DictationRecord& r) {
  // A record's own error message wins over its outcome; only without one does the outcome pick the
  // text.
  if (!r.error.empty()) return r.error;
  switch (r.outcome) {
    case DictationRecord::Outcome::empty: return HistoryModel::kNoText;
    case DictationRecord::Outcome::silence: return "No speech detected";
    default: return "The dictation failed.";
  }
}

HistoryModel::Row rowOf(const HistoryEntry& e) {
  const DictationRecord& r = e.record;
  // A row counts as failed exactly when its record has no text, whatever the outcome says.
  const bool failed = r.text.empty();
  return {e.id,         failed ? whatWentWrong(r) : r.text,        failed, r.timeMs,
          r.serverName, HistoryModel::durationText(r.stages.total)};
}

}  // namespace

std::shared_ptr<HistoryModel> HistoryModel::create(Env env) {
  // Built with new because the constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<HistoryModel> made(new HistoryModel(std::move(env)));
  // start() needs weak_from_this(), which works only once a shared_ptr owns the object, so it
  // cannot run in the constructor.
  made->start();
  return made;
}

HistoryModel::HistoryModel(Env env) : env_(std::move(env)) {}

void HistoryModel::start() {
  std::weak_ptr<HistoryModel> weak = weak_from_this();
  // The observer holds the model weakly, so a notification that arrives after the last owner has
  // let go does nothing.
  observer_ = env_.app.history().observe([weak] {
    if (auto self = weak.lock()) {
      self->reload();
      self->changed();
    }
  });
  // Fills the rows now; the observer fires only on later changes.
  reload();
}

HistoryModel::~HistoryModel() {
  env_.app.history().removeObserver(observer_);
  // Cancels a pending focus poll, so a paste still waiting never happens.
  if (focusWait_ != 0) env_.loop.cancel(focusWait_);
}

void HistoryModel::changed() {
  if (onChange) onChange();
}

void HistoryModel::reload() {
  // The id and index are read before entries_ is replaced, because selected_ indexes the old list.
  const std::optional<std::string> selectedId =
      selected_ ? std::optional<std::string>(entries_[*selected_].id) : std::nullopt;
  const std::size_t previousIndex = selected_.value_or(0);
  entries_ = env_.app.history().entries();
  rows_.clear();
  rows_.reserve(entries_.size());
  for (const HistoryEntry& e : entries_) rows_.push_back(rowOf(e));
  selected_.reset();
  if (entries_.empty()) return;
  if (selectedId) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].id == *selectedId) {
        selected_ = i;
        return;
      }
    }
  }
  // The selected entry went: the one that took its place (or the last).
  selected_ = std::min(previousIndex, entries_.size() - 1);
}

void HistoryModel::shown() {
  reload();
  // Unlike reload(), opening the window moves the selection to the newest entry, index 0, whatever
  // was selected before.
  if (!rows_.empty()) selected_ = 0;
  changed();
}

std::string HistoryModel::emptyText() const {
  return env_.app.config().historyRetention == HistoryRetention::none ? kHistoryOff : kNoDictations;
}

void HistoryModel::select(std::size_t index) {
  // Out-of-range indexes and a repeat of the current selection are ignored, so onChange fires only
  // for a real change.
  if (index >= rows_.size() || selected_ == index) return;
  selected_ = index;
  changed();
}

std::vector<HistoryModel::Stage> HistoryModel::stages() const {
  if (!selected_) return {};
  const DictationRecord::Stages& s = entries_[*selected_].record.stages;
  // Stages come in pipeline order, and only those with a recorded value are listed; Total is
  // appended last in every case.
  const std::pair<const char*, const std::optional<std::chrono::microseconds>*> ran[] = {
      {"Capture", &s.capture}, {"Encode", &s.encode},
      {"Resolve", &s.resolve}, {"Exchange (upload + server)", &s.exchange},
      {"Paste", &s.paste},
  };
  std::vector<Stage> out;
  for (const auto& [name, d] : ran) {
    if (d->has_value()) out.push_back({name, durationText(**d)});
  }
  out.push_back({"Total", durationText(s.total)});
  return out;
}

std::string HistoryModel::selectedText() const { return selected_ ? rows_[*selected_].text : std::string(); }

// False while a paste is pending, which also keeps a second Paste again from starting a second
// focus wait.
bool HistoryModel::canCopy() const { return selected_ && !rows_[*selected_].failed && !pasting(); }

void HistoryModel::copy() {
  if (!canCopy() || !env_.copy) return;
  env_.copy(rows_[*selected_].text);
}

void HistoryModel::pasteAgain() {
  if (!canCopy()) return;
  const std::string text = rows_[*selected_].text;
  if (env_.hide) env_.hide();
  // The deadline is fixed once here, so every later poll shares the same limit of kFocusWait from
  // this call.
  waitForFocusAway(text, env_.loop.now() + kFocusWait);
  changed();
}

void HistoryModel::waitForFocusAway(const std::string& text, std::chrono::steady_clock::time_point deadline) {
  std::weak_ptr<HistoryModel> weak = weak_from_this();
  // The desktop moves the focus after our window is gone, never at once:
  // the first look is a poll later.
  focusWait_ = env_.loop.postAfter(kFocusPoll, [weak, text, deadline] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared first, because this timer has fired; pasting() must read false before the paste and
    // changed() run.
    self->focusWait_ = 0;
    const bool ours = self->env_.ourWindowFocused && self->env_.ourWindowFocused();
    // Polls again only while our window has the focus and time is left; with no focus check given,
    // or once the deadline passes, the text is pasted at once.
    if (ours && self->env_.loop.now() < deadline) {
      self->waitForFocusAway(text, deadline);
      return;
    }
    if (self->env_.paste) self->env_.paste(text);
    self->changed();
  });
}

void HistoryModel::deleteSelected() {
  if (!selected_) return;
  const std::string id = entries_[*selected_].id;
  // The history tells us of the change (observe): the rows follow from there.
  if (Status removed = env_.app.history().remove(id); !removed.ok()) {
    env_.alerts.warning("The dictation could not be deleted", removed.error().message());
  }
}

void HistoryModel::clearAll() {
  if (rows_.empty()) return;
  const std::string what = rows_.size() == 1
                               ? std::string("The dictation is deleted from this computer.")
                               : "All " + std::to_string(rows_.size()) + " dictations are deleted from this computer.";
  if (!env_.alerts.confirm(kClearQuestion, what, "Clear all", "Cancel")) return;
  if (Status cleared = env_.app.history().clear(); !cleared.ok()) {
    env_.alerts.warning("The history could not be cleared", cleared.error().message());
  }
}

std::string HistoryModel::durationText(std::chrono::microseconds d) {
  // Each threshold is where the next format would round up, so no value prints as the following
  // range: 9.96 ms goes to "10 ms", not "10.0 ms"; 999.6 ms to "1.00 s", not "1000 ms". Example:
  // 1240 microseconds gives "1.2 ms"; 1240000 gives "1.24 s".
  const double ms = static_cast<double>(d.count()) / 1000.0;
  char buf[32];
  if (ms < 9.95) {
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
  } else if (ms < 999.5) {
    std::snprintf(buf, sizeof buf, "%.0f ms", ms);
  } else if (ms < 9995) {
    std::snprintf(buf, sizeof buf, "%.2f s", ms / 1000.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
  }
  return buf;
}

}  // namespace hb::app
