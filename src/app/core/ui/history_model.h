// HistoryModel: what the history window shows and does, for the view that
// draws it.
//
// The rows are the history's entries, newest first: the text (or, for a
// dictation that failed or heard nothing, what went wrong), when it was
// said, the server and the total time. One row is selected (the newest when
// the window opens), and for it the time of each stage that ran. The rows
// follow the history as it changes (DictationHistory::observe): a new
// dictation appears at the top while the window is open, and the selection
// stays on the entry it was on; when that entry goes, it moves to the one
// that took its place.
//
// Actions on the selected entry: Copy (the text goes to the clipboard and
// stays there), Paste again, Delete; and Clear all, which asks first. Paste
// again must reach the window the user was in before, not this one: the
// window is hidden first, then the text is pasted once the keyboard focus
// has left our windows (checked every kFocusPoll), or after kFocusWait if it
// never does (a desktop that leaves no window focused).
//
// Threading: main loop only. Ownership: create() hands out the one shared
// owner (the window); AppState, the loop and the alerts outlive it. The
// focus wait holds the model weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/shell/app_state.h"
#include "app/ports/alerts.h"
#include "base/main_loop.h"

namespace hb::app {

class HistoryModel : public std::enable_shared_from_this<HistoryModel> {
 public:
  static constexpr std::chrono::milliseconds kFocusPoll{20};
  static constexpr std::chrono::milliseconds kFocusWait{1000};

  static constexpr const char* kWindowTitle = "Dictation History";
  static constexpr const char* kCopy = "Copy";
  static constexpr const char* kPasteAgain = "Paste again";
  static constexpr const char* kDelete = "Delete";
  static constexpr const char* kClearAll = "Clear all\u2026";
  static constexpr const char* kNoDictations = "No dictations yet. Each one appears here as it finishes.";
  static constexpr const char* kHistoryOff =
      "The history is off: nothing is kept. Choose what to keep in Preferences, under Text.";
  static constexpr const char* kClearQuestion = "Clear the dictation history?";
  static constexpr const char* kNoText = "The server heard no words.";

  struct Env {
    AppState& app;
    MainLoop& loop;
    // Asks before Clear all; says when the file cannot be changed.
    Alerts& alerts;
    // Pastes into the focused window through the normal paste path.
    std::function<void(const std::string& text)> paste;
    // Puts the text on the clipboard, to stay.
    std::function<void(const std::string& text)> copy;
    // Hides the window (Paste again).
    std::function<void()> hide;
    // Whether one of our windows has the keyboard focus.
    std::function<bool()> ourWindowFocused;
  };

  struct Row {
    std::string id;
    // The dictated text; for an entry without one, what went wrong.
    std::string text;
    bool failed = false;
    std::int64_t timeMs = 0;  // wall clock, milliseconds since the epoch
    std::string server;
    std::string total;  // "1.24 s"
    bool operator==(const Row&) const = default;
  };

  // One stage of the selected entry: "Capture", "12 ms".
  struct Stage {
    std::string name;
    std::string duration;
    bool operator==(const Stage&) const = default;
  };

  static std::shared_ptr<HistoryModel> create(Env env);
  ~HistoryModel();
  HistoryModel(const HistoryModel&) = delete;
  HistoryModel& operator=(const HistoryModel&) = delete;

  // The window came on screen: read the history again (a one-day retention
  // drops entries as time passes, with no change to be told of) and select
  // the newest entry.
  void shown();

  const std::vector<Row>& rows() const { return rows_; }
  // What the empty list says (the history is off, or nothing was dictated yet).
  std::string emptyText() const;
  std::optional<std::size_t> selected() const { return selected_; }
  void select(std::size_t index);
  // The selected entry's stages that ran, in order, then the total.
  std::vector<Stage> stages() const;
  // The selected entry's text (or what went wrong), whole.
  std::string selectedText() const;

  bool canCopy() const;  // the selection has text (also Paste again)
  bool canDelete() const { return selected_.has_value(); }
  bool canClear() const { return !rows_.empty(); }
  void copy();
  void pasteAgain();
  // Between Paste again and the paste.
  bool pasting() const { return focusWait_ != 0; }
  void deleteSelected();
  void clearAll();

  // "850 ms", "1.24 s".
  static std::string durationText(std::chrono::microseconds d);

  std::function<void()> onChange;

 private:
  explicit HistoryModel(Env env);
  void start();
  void reload();
  void waitForFocusAway(const std::string& text, std::chrono::steady_clock::time_point deadline);
  void changed();

  Env env_;
  DictationHistory::ObserverId observer_ = 0;
  std::vector<HistoryEntry> entries_;
  std::vector<Row> rows_;
  std::optional<std::size_t> selected_;
  TimerId focusWait_ = 0;
};

}  // namespace hb::app
