// HistoryFile: the finished dictations, kept so that a text pasted into the
// wrong window (or not pasted at all) is never lost, and so that a slow
// dictation can be explained afterwards.
//
// The file is JSON Lines: one object per dictation, appended in the order
// they finished, at "$XDG_STATE_HOME/HushBeacon/history.jsonl", mode 0600
// (the texts are the user's words). No audio is kept. It holds at most
// kMaxEntries; an append that goes past the cap rewrites the file with the
// newest ones. A line that does not read as an entry (a torn write, an
// edit by hand) is skipped: it never reaches a window or the command line,
// and the next rewrite drops it.
//
// Retention (the user's setting) is applied on every read and append:
// "keep" keeps the newest kMaxEntries, "day" only what finished within the
// last 24 hours, "none" nothing at all (the file is deleted, and appends
// write nothing).
//
// Threading: one thread at a time (the main loop, or the command line's one
// thread). Two processes may share the file: appends are single writes with
// O_APPEND, and rewrites replace it atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/dictation/dictation_record.h"
#include "app/core/settings/config.h"
#include "base/error.h"

namespace hb::app {

struct HistoryEntry {
  // Unique within the file: what Delete names.
  std::string id;
  DictationRecord record;
  bool operator==(const HistoryEntry&) const = default;
};

class HistoryFile {
 public:
  static constexpr std::size_t kMaxEntries = 500;
  static constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
  // The largest file read; a bigger one is read up to here (older lines lost).
  static constexpr std::size_t kMaxFileBytes = 16u << 20;

  // `path` empty: nothing is kept.
  explicit HistoryFile(std::string path);

  // Adds a finished dictation (nothing under "none") and returns its entry.
  // `nowMs` is the wall clock in milliseconds since the epoch.
  Result<HistoryEntry> append(const DictationRecord& record, HistoryRetention retention, std::int64_t nowMs);
  // The entries the retention keeps, newest first.
  Result<std::vector<HistoryEntry>> entries(HistoryRetention retention, std::int64_t nowMs) const;
  // The newest entry whose text is not empty (what "paste last" pastes).
  std::optional<HistoryEntry> newestText(HistoryRetention retention, std::int64_t nowMs) const;
  // Removes one entry; an unknown id is not an error.
  Status remove(const std::string& id);
  // Deletes the file.
  Status clear();
  // Drops what the retention no longer keeps ("none" deletes the file).
  Status applyRetention(HistoryRetention retention, std::int64_t nowMs);

  const std::string& path() const { return path_; }

  // One line of the file (no newline) and back; absent for a line that is
  // not an entry.
  static std::string encodeLine(const HistoryEntry& entry);
  static std::optional<HistoryEntry> decodeLine(std::string_view line);
  // An entry as JSON for `HushBeacon history --json`: the line's object.
  static std::string toJson(const HistoryEntry& entry);

  // "$XDG_STATE_HOME/HushBeacon/history.jsonl" by the XDG rules; absent when
  // no folder can be found.
  static std::optional<std::string> defaultPath(const std::function<const char*(const char*)>& getenv);

 private:
  // Every readable entry, oldest first (missing file: none).
  Result<std::vector<HistoryEntry>> readAll() const;
  Status rewrite(const std::vector<HistoryEntry>& oldestFirst) const;

  std::string path_;
};

// Whether the retention keeps an entry that finished at `timeMs`.
bool retained(HistoryRetention retention, std::int64_t timeMs, std::int64_t nowMs);

}  // namespace hb::app
