/*
 * Wraps the history file so that every call reads the retention and the wall clock afresh through
 * the injected functions. Read and write failures are logged rather than passed on. After each
 * record, remove, clear or retention change, every observer is called.
 */
#include "app/core/shell/dictation_history.h"

namespace hb::app {

namespace {
constexpr const char* kCategory = "history";
}

DictationHistory::DictationHistory(std::string path, std::function<std::int64_t()> wallClockMs,
                                   std::function<HistoryRetention()> retention, SystemLog& log)
    : file_(std::move(path)), wallClockMs_(std::move(wallClockMs)), retention_(std::move(retention)), log_(log) {}

void DictationHistory::record(const DictationRecord& record) {
  // The retention and the clock are read at the moment of the append, so a record follows the
  // configuration current when it finished. A failed append is only logged, and observers are
  // still told.
  auto added = file_.append(record, retention_(), wallClockMs_());
  if (!added.ok()) log_.write(LogLevel::error, kCategory, added.error().message());
  changed();
}

std::vector<HistoryEntry> DictationHistory::entries() const {
  auto all = file_.entries(retention_(), wallClockMs_());
  if (!all.ok()) {
    log_.write(LogLevel::error, kCategory, all.error().message());
    return {};
  }
  return std::move(*all);
}

std::optional<HistoryEntry> DictationHistory::newestText() const {
  return file_.newestText(retention_(), wallClockMs_());
}

Status DictationHistory::remove(const std::string& id) {
  Status s = file_.remove(id);
  changed();
  return s;
}

Status DictationHistory::clear() {
  Status s = file_.clear();
  changed();
  return s;
}

void DictationHistory::retentionChanged(HistoryRetention retention) {
  Status s = file_.applyRetention(retention, wallClockMs_());
  if (!s.ok()) log_.write(LogLevel::error, kCategory, s.error().message());
  changed();
}

DictationHistory::ObserverId DictationHistory::observe(std::function<void()> changed) {
  const ObserverId id = nextObserver_++;
  observers_[id] = std::move(changed);
  return id;
}

void DictationHistory::removeObserver(ObserverId id) { observers_.erase(id); }

void DictationHistory::changed() {
  // Observers are copied first so that a callback adding or removing observers changes only the
  // map, not the list being walked. An observer removed during a round is still called in that
  // round. Ids only grow, so the map's order is the order the observers were added.
  std::vector<std::function<void()>> observers;
  observers.reserve(observers_.size());
  for (const auto& [id, o] : observers_) observers.push_back(o);
  for (const auto& o : observers) o();
}

}  // namespace hb::app
