/*
 * Runs the command-line `history` subcommand against a history file seeded in SetUp with three
 * dictations one minute apart, and checks its JSON and text listings and its usage errors. SetUp
 * writes the records through HistoryFile, and `run` builds a CommandLineEnv over fakes with the
 * history path and a fixed wall clock, returning the exit code. Output is read back from the
 * captured streams, which each call clears.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "app/core/cli/command_line.h"
#include "app/core/history/history_file.h"
#include "app/testing/fake_http_client.h"
#include "app/testing/recording_system_log.h"
#include "app/testing/temp_dir.h"
#include "testing/fake_clock.h"

namespace hb::app {
namespace {

using std::chrono::microseconds;
using ::testing::HasSubstr;

// The fixed wall-clock time in milliseconds; records are dated minutes before it, so their order
// and ages never depend on the real clock.
constexpr std::int64_t kNow = 1'800'000'000'000;

class HistoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HistoryFile file(historyPath_);
    for (int i = 0; i < 3; ++i) {
      DictationRecord r;
      // i=0 lands at kNow-180000 and i=2 at kNow-60000, making record 2 the newest and the first
      // one listed.
      r.timeMs = kNow - (3 - i) * 60'000;
      r.outcome = i == 1 ? DictationRecord::Outcome::failed : DictationRecord::Outcome::pasted;
      r.text = i == 1 ? "" : "text " + std::to_string(i);
      r.error = i == 1 ? "No server configured" : "";
      r.serverName = "Kitchen";
      r.serverAddress = "http://10.0.0.2:8080/inference";
      r.audioSeconds = 1.5;
      r.stages.capture = microseconds(2500);
      // The failed middle record gets no exchange stage, so the tests can see how a stage that
      // never ran is shown.
      if (i != 1) r.stages.exchange = microseconds(640'000);
      r.stages.total = microseconds(700'000);
      // Appending with `keep` writes all three records whatever retention the test later saves in
      // the configuration.
      ASSERT_TRUE(file.append(r, HistoryRetention::keep, kNow).ok());
    }
  }
  int run(const std::vector<std::string>& args) {
    // A test may run several commands, so both streams are emptied to show only this run's output.
    out_.str("");
    err_.str("");
    CommandLineEnv env{http_, log_, clock_, configPath_, EndpointFile::kDefaultPath, out_, err_};
    env.historyPath = historyPath_;
    env.wallClockMs = [] { return kNow; };
    return runCommandLine(args, env);
  }

  testing::TempDir dir_;
  std::string historyPath_ = dir_.file("state/history.jsonl");
  std::string configPath_ = dir_.file("config.json");
  testing::FakeHttpClient http_;
  testing::RecordingSystemLog log_;
  hb::testing::FakeClock clock_;
  std::ostringstream out_, err_;
};

TEST_F(HistoryCommandTest, JsonListsNewestFirstWithEveryStage) {
  ASSERT_EQ(run({"history", "--json"}), 0) << err_.str();
  const auto j = nlohmann::json::parse(out_.str());
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["text"], "text 2");
  EXPECT_EQ(j[0]["pasted"], true);
  EXPECT_EQ(j[0]["server"]["name"], "Kitchen");
  // 2500 µs of capture is reported as 2.5 ms.
  EXPECT_EQ(j[0]["stages"]["captureMs"], 2.5);
  EXPECT_EQ(j[0]["stages"]["exchangeMs"], 640.0);
  EXPECT_EQ(j[0]["stages"]["totalMs"], 700.0);
  EXPECT_FALSE(j[0]["stages"].contains("pasteMs")) << "a stage that did not run is absent";
  EXPECT_EQ(j[0]["time"], "2027-01-15T07:59:00.000Z");
  EXPECT_EQ(j[1]["outcome"], "failed");
  EXPECT_EQ(j[1]["error"], "No server configured");

  ASSERT_EQ(run({"history", "--last", "1", "--json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str()).size(), 1u);
}

TEST_F(HistoryCommandTest, TextShowsTheTextOrTheErrorAndTheStages) {
  ASSERT_EQ(run({"history", "--last=2"}), 0) << err_.str();
  // A total of 700000 µs prints as 0.70 s; stages left unset print as "-".
  EXPECT_THAT(out_.str(), HasSubstr("  pasted  Kitchen  0.70 s\n  text 2\n  capture 2.5 ms, encode -, resolve -, "
                                    "exchange 640.0 ms, paste -, audio 1.50 s\n"));
  EXPECT_THAT(out_.str(), HasSubstr("  failed  Kitchen  0.70 s\n  No server configured\n"));
  // `--last=2` keeps only the two newest records, so the oldest one, "text 0", is absent.
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("text 0")));
}

TEST_F(HistoryCommandTest, RetentionOfTheSettingsAppliesAndUsageErrors) {
  Config c;
  c.historyRetention = HistoryRetention::none;
  ASSERT_TRUE(c.save(configPath_).ok());
  ASSERT_EQ(run({"history"}), 0);
  EXPECT_EQ(out_.str(), "No history: it is turned off in the preferences (Text).\n");
  // Each argument list here must exit with 2: a zero count, a non-number, a missing value and an
  // unknown flag.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"history", "--last", "0"}, {"history", "--last", "x"}, {"history", "--last"}, {"history", "--csv"}}) {
    EXPECT_EQ(run(bad), 2) << bad.back();
  }
}

}  // namespace
}  // namespace hb::app
