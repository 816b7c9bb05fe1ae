/*
 * Tests HistoryFile, which stores dictation records as one JSON object per line and reads them
 * newest first. It caps the number of entries and applies a retention setting that filters what is
 * shown and trims what is stored. Each fixture test owns a temporary directory, a path inside it
 * and a HistoryFile on that path. Appends, reads, removal and clearing all go through the file, so
 * later calls see what earlier ones wrote. The decode test calls the static decodeLine directly on
 * lines that must or must not count as entries.
 */
#include "app/core/history/history_file.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testing/temp_dir.h"
#include "base/atomic_file.h"

namespace hb::app {
namespace {

using std::chrono::microseconds;
using testing::TempDir;

// A fixed current time in milliseconds, passed to every call so retention cut-offs don't depend on
// the clock.
constexpr std::int64_t kNow = 1'800'000'000'000;

DictationRecord record(std::string text, std::int64_t timeMs = kNow) {
  DictationRecord r;
  r.timeMs = timeMs;
  // The microsecond time adds 123, so a round trip that kept only milliseconds would be caught.
  r.timeUs = timeMs * 1000 + 123;
  // An empty text makes a failed record, which also exercises a record with no transcript.
  r.outcome = text.empty() ? DictationRecord::Outcome::failed : DictationRecord::Outcome::pasted;
  r.text = std::move(text);
  // Quotes in the name and a URL in the address check that string escaping survives the JSON line.
  r.serverName = "Kitchen \"Mac\"";
  r.serverAddress = "http://10.0.0.2:8080/inference";
  r.audioSeconds = 2.5;
  r.stages.capture = microseconds(3100);
  r.stages.exchange = microseconds(812'000);
  r.stages.paste = microseconds(53'200);
  r.stages.total = microseconds(870'000);
  return r;
}

std::vector<std::string> texts(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const HistoryEntry& e : entries) out.push_back(e.record.text);
  return out;
}

class HistoryFileTest : public ::testing::Test {
 protected:
  // Members initialise top to bottom, and path_ needs dir_ while history_ needs path_, so this
  // order must be kept.
  TempDir dir_;
  std::string path_ = dir_.file("state/HushBeacon/history.jsonl");
  HistoryFile history_{path_};
};

TEST_F(HistoryFileTest, AppendsNewestFirstPrivatelyAndRoundTrips) {
  auto first = history_.append(record("first"), HistoryRetention::keep, kNow);
  ASSERT_TRUE(first.ok()) << first.error().message();
  DictationRecord failed = record("", kNow + 1);
  failed.error = "No server configured";
  failed.stages = {};
  ASSERT_TRUE(history_.append(failed, HistoryRetention::keep, kNow).ok());
  ASSERT_TRUE(history_.append(record("ünïcode \"quoted\"", kNow + 2), HistoryRetention::keep, kNow).ok());

  auto all = history_.entries(HistoryRetention::keep, kNow);
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(texts(*all), ::testing::ElementsAre("ünïcode \"quoted\"", "", "first"));
  // The entry returned by append must equal the one read back, including its id and every record
  // field.
  EXPECT_EQ((*all)[2], *first) << "every field survives the file";
  EXPECT_EQ((*all)[1].record, failed);
  EXPECT_NE((*all)[0].id, (*all)[2].id);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
  EXPECT_EQ(history_.newestText(HistoryRetention::keep, kNow)->record.text, "ünïcode \"quoted\"");
}

TEST_F(HistoryFileTest, KeepsTheNewestUpToTheCap) {
  for (std::size_t i = 0; i < HistoryFile::kMaxEntries + 3; ++i) {
    ASSERT_TRUE(history_.append(record("t" + std::to_string(i)), HistoryRetention::keep, kNow).ok());
  }
  auto all = history_.entries(HistoryRetention::keep, kNow);
  ASSERT_EQ(all->size(), HistoryFile::kMaxEntries);
  // After kMaxEntries + 3 appends the last text is t(kMaxEntries + 2). So "t502" and "t3" fit a
  // cap of 500, with the three oldest, t0 to t2, dropped.
  EXPECT_EQ(all->front().record.text, "t502");
  EXPECT_EQ(all->back().record.text, "t3");
  auto lines = readFile(path_);
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), static_cast<long>(HistoryFile::kMaxEntries))
      << "the file itself is trimmed, not just the view";
}

TEST_F(HistoryFileTest, RetentionDecidesWhatIsKeptAndNoneDeletesTheFile) {
  // This record is one millisecond past a day old, so the day setting drops it while "recent", one
  // second old, stays.
  ASSERT_TRUE(history_.append(record("old", kNow - HistoryFile::kDayMs - 1), HistoryRetention::keep, kNow).ok());
  ASSERT_TRUE(history_.append(record("recent", kNow - 1000), HistoryRetention::keep, kNow).ok());
  struct Case {
    HistoryRetention retention;
    std::vector<std::string> shown;
  };
  // entries applies the retention only to what it returns; applyRetention below is the call that
  // rewrites the file.
  for (const Case& c : {Case{HistoryRetention::keep, {"recent", "old"}}, Case{HistoryRetention::day, {"recent"}},
                        Case{HistoryRetention::none, {}}}) {
    EXPECT_EQ(texts(*history_.entries(c.retention, kNow)), c.shown) << retentionName(c.retention);
  }
  ASSERT_TRUE(history_.applyRetention(HistoryRetention::day, kNow).ok());
  EXPECT_EQ(texts(*history_.entries(HistoryRetention::keep, kNow)), std::vector<std::string>{"recent"});

  // Appending under none stores nothing and removes the existing file.
  ASSERT_TRUE(history_.append(record("not kept"), HistoryRetention::none, kNow).ok());
  EXPECT_FALSE(std::filesystem::exists(path_)) << "no history means no file";
}

TEST_F(HistoryFileTest, CorruptLinesAreSkippedAndDroppedByTheNextRewrite) {
  auto kept = history_.append(record("kept"), HistoryRetention::keep, kNow);
  // Adds a torn object, a JSON array, plain text and an object missing required fields, all of
  // which reading skips.
  ASSERT_TRUE(appendToFile(path_, "{\"id\": \"torn\", \"timeMs\": 1\n[1,2]\nnot json\n{\"id\":\"x\"}\n").ok());
  auto other = history_.append(record("other"), HistoryRetention::keep, kNow);
  EXPECT_EQ(texts(*history_.entries(HistoryRetention::keep, kNow)), (std::vector<std::string>{"other", "kept"}));

  // Removing rewrites the file from the entries it could read. Only the encoded line for "other"
  // remains, and the corrupt lines are gone.
  ASSERT_TRUE(history_.remove(kept->id).ok());
  EXPECT_EQ(texts(*history_.entries(HistoryRetention::keep, kNow)), std::vector<std::string>{"other"});
  EXPECT_EQ(*readFile(path_), HistoryFile::encodeLine(*other) + "\n");
  ASSERT_TRUE(history_.clear().ok());
  EXPECT_TRUE(history_.entries(HistoryRetention::keep, kNow)->empty());
}

TEST(HistoryFileDecode, LinesThatAreNoEntryAreAbsent) {
  // An empty line, an empty object, an empty id, a timeMs given as a string, an unknown outcome
  // and a missing text each make decodeLine return nothing.
  for (const char* line : {"", "{}", R"({"id": "", "timeMs": 1, "outcome": "pasted", "text": "a"})",
                           R"({"id": "a", "timeMs": "1", "outcome": "pasted", "text": "a"})",
                           R"({"id": "a", "timeMs": 1, "outcome": "typed", "text": "a"})",
                           R"({"id": "a", "timeMs": 1, "outcome": "pasted"})"}) {
    EXPECT_FALSE(HistoryFile::decodeLine(line).has_value()) << line;
  }
  // Stage times are given in milliseconds and may be fractional: 1.5 becomes 1500 microseconds,
  // and -4 is clamped to zero.
  auto minimal = HistoryFile::decodeLine(R"({"id": "a", "timeMs": 1, "outcome": "pasted", "text": "a",
                                            "stages": {"totalMs": -4, "captureMs": 1.5}})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->record.stages.total, microseconds(0)) << "a negative time is no time";
  EXPECT_EQ(minimal->record.stages.capture, microseconds(1500));
}

}  // namespace
}  // namespace hb::app
