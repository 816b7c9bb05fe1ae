// The history window's model over a real history file, the fake loop and
// recording alerts: the rows, the selected entry's stages, and what the
// buttons do.
#include "app/core/ui/history_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/testing/fake_local_server.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using ::testing::ElementsAre;
using Row = HistoryModel::Row;
using Stage = HistoryModel::Stage;
using Outcome = DictationRecord::Outcome;

constexpr std::int64_t kNow = 1'800'000'000'000;

// Builds a pasted record with every stage except resolve set; its total of 869'100 us is what the
// rows show as "869 ms".
DictationRecord said(std::string text, std::int64_t timeMs) {
  DictationRecord r;
  r.timeMs = timeMs;
  r.outcome = Outcome::pasted;
  r.text = std::move(text);
  r.serverName = "Studio";
  r.stages.capture = microseconds(3'100);
  r.stages.encode = microseconds(800);
  r.stages.exchange = microseconds(812'000);
  r.stages.paste = microseconds(53'200);
  r.stages.total = microseconds(869'100);
  return r;
}

// Only capture and total are set, so the stage list for such an entry holds just those two unless
// the caller adds more, as the stages test does.
DictationRecord failed(Outcome outcome, std::string error, std::int64_t timeMs) {
  DictationRecord r;
  r.timeMs = timeMs;
  r.outcome = outcome;
  r.error = std::move(error);
  r.stages.capture = microseconds(2'000);
  r.stages.total = microseconds(2'000);
  return r;
}

// The model reads history from a real file in a temporary directory, and the wall clock is pinned
// to kNow so entry times are fixed.
class HistoryModelTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  HistoryModelTest() {
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.historyPath = dir_.file("history.jsonl");
    s.wallClockMs = [] { return kNow; };
    app_ = std::make_unique<AppState>(s);
  }
  // Drops the model before the AppState that its Env refers to by reference.
  ~HistoryModelTest() override {
    model_.reset();
    app_.reset();
  }
  // Wires the model's Env so that pastes, copies, hides and the focus question land in the
  // fixture's fields. Tests record their starting entries before calling this; anything recorded
  // later has to reach the model live.
  void open() {
    model_ = HistoryModel::create(HistoryModel::Env{
        *app_, loop_, alerts_, [this](const std::string& t) { pasted_.push_back(t); },
        [this](const std::string& t) { copied_.push_back(t); }, [this] { ++hides_; }, [this] { return focused_; }});
    model_->onChange = [this] { ++redraws_; };
    model_->shown();
  }
  // The texts as the window shows them. stored() reads the same entries from the history itself,
  // so a test can check the view and the file separately.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Row& r : model_->rows()) out.push_back(r.text);
    return out;
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    for (const HistoryEntry& e : app_->history().entries()) out.push_back(e.record.text);
    return out;
  }

  testing::TempDir dir_;
  testing::RecordingAlerts alerts_;
  std::unique_ptr<AppState> app_;
  std::shared_ptr<HistoryModel> model_;
  std::vector<std::string> pasted_;
  std::vector<std::string> copied_;
  int hides_ = 0;
  int redraws_ = 0;
  // Starts true, so the model sees its own window as focused until a test clears it.
  bool focused_ = true;
};

// Four entries recorded oldest to newest come back in reverse order. A failed row shows its error
// text, and the "empty" outcome with no error shows kNoText. That makes row 0 failed and row 3,
// the pasted one, not failed.
TEST_F(HistoryModelTest, RowsNewestFirstWithWhatWentWrongAndFollowTheHistoryLive) {
  app_->history().record(said("first words", kNow - 60'000));
  app_->history().record(failed(Outcome::failed, "The server did not answer", kNow - 50'000));
  app_->history().record(failed(Outcome::silence, "No speech detected", kNow - 40'000));
  app_->history().record(failed(Outcome::empty, "", kNow - 30'000));
  open();

  const auto& rows = model_->rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_THAT(texts(),
              ElementsAre(HistoryModel::kNoText, "No speech detected", "The server did not answer", "first words"));
  EXPECT_TRUE(rows[0].failed);
  EXPECT_TRUE(rows[2].failed);
  EXPECT_FALSE(rows[3].failed);
  EXPECT_EQ(rows[3].timeMs, kNow - 60'000);
  EXPECT_EQ(rows[3].server, "Studio");
  EXPECT_EQ(rows[3].total, "869 ms");
  EXPECT_EQ(model_->selected(), 0u) << "the newest is selected when the window opens";

  // A dictation that finishes while the window is open comes in on top; the
  // selection stays on the entry the user chose.
  model_->select(3);
  // Takes the redraw count before recording, so the next check proves onChange fired for a record
  // made while the window is open.
  const int redraws = redraws_;
  app_->history().record(said("second words", kNow));
  EXPECT_GT(redraws_, redraws);
  EXPECT_EQ(model_->rows().front().text, "second words");
  // Index 3 becomes 4 because the new row is inserted above it, so the selection still points at
  // "first words".
  EXPECT_EQ(model_->selected(), 4u);
  EXPECT_EQ(model_->selectedText(), "first words");
}

// The pasted record has no resolve stage, and the failed one has no exchange or paste stages. Each
// list therefore names only the stages that were set, ending with Total.
TEST_F(HistoryModelTest, StagesOfTheSelectedEntryLeaveOutWhatDidNotRun) {
  DictationRecord resolved = failed(Outcome::failed, "No server answers at http://10.0.0.9:8080", kNow - 1'000);
  resolved.stages.encode = microseconds(1'200);
  resolved.stages.resolve = microseconds(3'000'000);
  resolved.stages.total = microseconds(3'003'200);
  app_->history().record(resolved);
  app_->history().record(said("hello world", kNow));
  open();

  EXPECT_THAT(model_->stages(), ElementsAre(Stage{"Capture", "3.1 ms"}, Stage{"Encode", "0.8 ms"},
                                            Stage{"Exchange (upload + server)", "812 ms"}, Stage{"Paste", "53 ms"},
                                            Stage{"Total", "869 ms"}));
  // Rows are newest first, so index 1 is the older, failed record.
  model_->select(1);
  EXPECT_THAT(model_->stages(), ElementsAre(Stage{"Capture", "2.0 ms"}, Stage{"Encode", "1.2 ms"},
                                            Stage{"Resolve", "3.00 s"}, Stage{"Total", "3.00 s"}));
  EXPECT_EQ(model_->selectedText(), "No server answers at http://10.0.0.9:8080");
}

// Below 10 ms the text shows one decimal, then whole milliseconds, then seconds with two decimals
// below 10 s, and one decimal above that. Values that round up cross into the next form: 9'960 us
// would be "10.0 ms" and so shows "10 ms". 999'600 us would be 1000 ms and shows "1.00 s".
// 9'996'000 us would be 10.00 s and shows "10.0 s".
TEST(HistoryModelDuration, ReadableAtEveryScale) {
  const struct {
    std::int64_t us;
    const char* text;
  } cases[] = {{0, "0.0 ms"},         {460, "0.5 ms"},       {9'940, "9.9 ms"},     {9'960, "10 ms"},
               {812'400, "812 ms"},   {999'400, "999 ms"},   {999'600, "1.00 s"},   {1'236'000, "1.24 s"},
               {9'994'000, "9.99 s"}, {9'996'000, "10.0 s"}, {73'420'000, "73.4 s"}};
  for (const auto& c : cases) EXPECT_EQ(HistoryModel::durationText(microseconds(c.us)), c.text) << c.us;
}

TEST_F(HistoryModelTest, DeleteMovesToTheEntryThatTookItsPlaceAndClearAllAsksFirst) {
  // Times kNow-3, kNow-2 and kNow-1 make "entry 2" the newest. The rows read entry 2, entry 1,
  // entry 0, so select(1) picks "entry 1".
  for (int i = 0; i < 3; ++i) app_->history().record(said("entry " + std::to_string(i), kNow - 3 + i));
  open();
  model_->select(1);
  model_->deleteSelected();
  EXPECT_THAT(stored(), ElementsAre("entry 2", "entry 0")) << "gone from the file";
  EXPECT_THAT(texts(), ElementsAre("entry 2", "entry 0"));
  // The index stays at 1, which now holds "entry 0", the entry that moved into the deleted one's
  // place.
  EXPECT_EQ(model_->selected(), 1u);
  model_->deleteSelected();  // the last row: the selection moves up
  EXPECT_THAT(texts(), ElementsAre("entry 2"));
  EXPECT_EQ(model_->selected(), 0u);
  // Recorded after the deletes, so the history holds two entries and the confirmation must say
  // "All 2".
  app_->history().record(said("entry 3", kNow));

  alerts_.answer = false;
  model_->clearAll();
  ASSERT_EQ(alerts_.shown.size(), 1u);
  EXPECT_EQ(alerts_.shown[0],
            "confirm|Clear the dictation history?|All 2 dictations are deleted from this computer.|Clear all|Cancel");
  EXPECT_EQ(stored().size(), 2u) << "Cancel keeps everything";

  alerts_.answer = true;
  model_->clearAll();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(model_->rows().empty());
  // No selection remains once every row is gone.
  EXPECT_FALSE(model_->selected());
  EXPECT_FALSE(model_->canDelete());
  EXPECT_FALSE(model_->canClear());
  EXPECT_EQ(model_->emptyText(), HistoryModel::kNoDictations);
  // Once the history is empty, the empty text depends on the retention setting, which is why it
  // changes without any new entry.
  app_->updateConfig([](Config& c) { c.historyRetention = HistoryRetention::none; });
  EXPECT_EQ(model_->emptyText(), HistoryModel::kHistoryOff);
}

// pasteAgain hides the window and then checks the focus every kFocusPoll. It pastes only once the
// focus callback reports false.
TEST_F(HistoryModelTest, PasteAgainHidesThenPastesOnceTheFocusHasLeftOurWindows) {
  app_->history().record(said("hello world", kNow));
  open();
  model_->pasteAgain();
  EXPECT_EQ(hides_, 1);
  EXPECT_TRUE(model_->pasting());
  // Five polls with our window still focused paste nothing.
  loop_.advance(5 * HistoryModel::kFocusPoll);
  EXPECT_TRUE(pasted_.empty()) << "never into our own window";
  focused_ = false;  // the desktop gave the focus back to the user's window
  loop_.advance(HistoryModel::kFocusPoll);
  EXPECT_THAT(pasted_, ElementsAre("hello world"));
  EXPECT_FALSE(model_->pasting());
  loop_.advance(2s);
  EXPECT_EQ(pasted_.size(), 1u) << "pasted once";
  EXPECT_TRUE(copied_.empty()) << "Paste again is not Copy";
}

// When the focus never leaves, the paste happens once kFocusWait has passed in total, and not one
// poll earlier.
TEST_F(HistoryModelTest, PasteAgainGivesUpWaitingAfterASecond) {
  app_->history().record(said("hello world", kNow));
  open();
  model_->pasteAgain();  // the focus never leaves (no other window to take it)
  loop_.advance(HistoryModel::kFocusWait - HistoryModel::kFocusPoll);
  EXPECT_TRUE(pasted_.empty());
  loop_.advance(HistoryModel::kFocusPoll);
  EXPECT_THAT(pasted_, ElementsAre("hello world"));

  // A window closed for good meanwhile pastes nothing.
  model_->pasteAgain();
  // Dropping the model while a paste waits cancels it: the pending poll does not keep the model
  // alive and does not paste.
  model_.reset();
  loop_.advance(2s);
  EXPECT_EQ(pasted_.size(), 1u);
}

// The newest entry is a failure with no text, and it is selected on open. Copy and Paste again do
// nothing for it, not even hide the window, while Delete stays available.
TEST_F(HistoryModelTest, CopyAndPasteOnlyForEntriesWithText) {
  app_->history().record(said("keep this\non the clipboard", kNow - 1));
  app_->history().record(failed(Outcome::failed, "The microphone could not be opened", kNow));
  open();
  EXPECT_FALSE(model_->canCopy());
  EXPECT_TRUE(model_->canDelete());
  model_->copy();
  model_->pasteAgain();
  EXPECT_EQ(hides_, 0);
  loop_.advance(2s);
  EXPECT_TRUE(copied_.empty());
  EXPECT_TRUE(pasted_.empty());

  // Index 1 is the older pasted entry, whose text holds a newline.
  model_->select(1);
  ASSERT_TRUE(model_->canCopy());
  model_->copy();
  EXPECT_THAT(copied_, ElementsAre("keep this\non the clipboard")) << "the whole text, as dictated";
  EXPECT_EQ(hides_, 0) << "Copy leaves the window open";
}

}  // namespace
}  // namespace hb::app
