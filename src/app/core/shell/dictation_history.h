// DictationHistory: the application's view of the history file.
//
// Every finished dictation is appended under the retention the configuration
// holds at that moment; a change of the retention is applied to the file at
// once (turning the history off deletes it). Windows read the entries, delete
// one or all, and are told after every change (observe), so an open history
// window follows new dictations as they finish.
//
// A file that cannot be written is logged and otherwise ignored: a history
// failure never fails a dictation.
//
// Threading: main loop only. Observers are called synchronously after each
// change, in the order they were added; they may add or remove observers.
// Ownership: owned by AppState; the log must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/history/history_file.h"
#include "app/ports/system_log.h"

namespace hb::app {

class DictationHistory {
 public:
  using ObserverId = std::uint64_t;

  // `path` empty: nothing is kept. `wallClockMs` is the wall clock in
  // milliseconds since the epoch; `retention` the configuration's setting now.
  DictationHistory(std::string path, std::function<std::int64_t()> wallClockMs,
                   std::function<HistoryRetention()> retention, SystemLog& log);

  void record(const DictationRecord& record);
  // Newest first; empty when the file cannot be read (logged).
  std::vector<HistoryEntry> entries() const;
  // The newest entry with text: what "paste last" pastes.
  std::optional<HistoryEntry> newestText() const;
  Status remove(const std::string& id);
  Status clear();
  // The configuration's retention changed to `retention`.
  void retentionChanged(HistoryRetention retention);

  ObserverId observe(std::function<void()> changed);
  void removeObserver(ObserverId id);

  const std::string& path() const { return file_.path(); }

 private:
  void changed();

  HistoryFile file_;
  std::function<std::int64_t()> wallClockMs_;
  std::function<HistoryRetention()> retention_;
  SystemLog& log_;
  std::map<ObserverId, std::function<void()>> observers_;
  ObserverId nextObserver_ = 1;
};

}  // namespace hb::app
