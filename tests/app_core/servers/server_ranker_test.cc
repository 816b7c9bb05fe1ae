/*
 * Tests three pieces: brand-string parsing into chip variants with speed estimates, ServerRanker's
 * choice between this machine and discovered servers, and how HardwareProfile builds the local
 * candidate. Ranking compares each remote's rtf, divided by its queue plus one, with the local
 * estimate. Ties go to this machine, unrated and ineligible servers are left out, and when nothing
 * can be compared the full list is shown. HardwareProfile reads the brand once, prefers the
 * built-in estimate table, and otherwise falls back to values read from an endpoint file.
 */
#include "app/core/servers/server_ranker.h"

#include <gtest/gtest.h>

#include "app/core/servers/hardware_profile.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using Tier = AppleSiliconVariant::Tier;
using Entry = MDNSBrowser::Entry;
using R = ServerRecommendation;

// The rows show the parser accepts any letter case, no space, several spaces or tabs before the
// tier, and trailing whitespace. It rejects a missing or zero generation, an unknown tier word,
// trailing text, an overflowing number and digits outside ASCII.
TEST(AppleSiliconVariant, ParseNameAndEstimate) {
  struct Case {
    const char* brand;
    std::optional<AppleSiliconVariant> variant;
    const char* name;
    std::optional<double> rtf;
  } cases[] = {
      {"Apple M1", AppleSiliconVariant{1, Tier::base}, "Apple M1", 7.0},
      {"Apple M1 Ultra", AppleSiliconVariant{1, Tier::ultra}, "Apple M1 Ultra", 16.0},
      {"Apple M2 Pro", AppleSiliconVariant{2, Tier::pro}, "Apple M2 Pro", 13.0},
      {"APPLE M3 MAX", AppleSiliconVariant{3, Tier::max}, "Apple M3 Max", 20.0},
      {"Apple M4", AppleSiliconVariant{4, Tier::base}, "Apple M4", 14.0},
      {"Apple M4 Ultra", AppleSiliconVariant{4, Tier::ultra}, "Apple M4 Ultra", 28.0},
      {"Apple M5", AppleSiliconVariant{5, Tier::base}, "Apple M5", std::nullopt},
      {"Apple M2Max", AppleSiliconVariant{2, Tier::max}, "Apple M2 Max", 16.0},
      {"Apple M2  Max", AppleSiliconVariant{2, Tier::max}, "Apple M2 Max", 16.0},
      {"Apple M2\tPro\t", AppleSiliconVariant{2, Tier::pro}, "Apple M2 Pro", 13.0},
      {"Apple M", std::nullopt, "", std::nullopt},
      {"Apple M0", std::nullopt, "", std::nullopt},
      {"Apple M3 Base", std::nullopt, "", std::nullopt},
      {"Apple M2 Pro (Virtual)", std::nullopt, "", std::nullopt},
      {"Apple M99999999999999999999", std::nullopt, "", std::nullopt},  // overflow
      {"Apple M\xd9\xa3", std::nullopt, "", std::nullopt},              // an Arabic-Indic three
      {"Apple M2\xc2\xb2", std::nullopt, "", std::nullopt},             // a superscript two after
      {"Intel(R) Xeon(R) CPU @ 2.20GHz", std::nullopt, "", std::nullopt},
      {"", std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = AppleSiliconVariant::parse(c.brand);
    EXPECT_EQ(v, c.variant) << c.brand;
    if (v) {
      EXPECT_EQ(v->displayName(), c.name);
      EXPECT_EQ(v->estimatedRTF(), c.rtf) << c.brand;
    }
  }
  // tierFromString matches lowercase names only: "Pro" yields nothing, although the brand parser
  // accepted "APPLE M3 MAX".
  EXPECT_EQ(tierFromString("ultra"), Tier::ultra);
  EXPECT_EQ(tierFromString("Pro"), std::nullopt);
}

// A missing rtf marks the server as unrated.
Entry server(const char* name, std::optional<double> rtf) {
  return Entry{name, std::string(name) + ".local", 8080, "m", rtf, {}};
}

// With no servers, this machine is recommended even without an estimate. Among equally fast
// remotes the earliest wins, so b beats c at 20. A remote must be strictly faster, so 13.0 ties
// and loses while 13.01 wins. If no remote is rated, or this machine has no estimate, ShowList
// returns the local candidate and all remotes unchanged.
TEST(ServerRanker, Table) {
  const LocalCandidate m2pro{"Apple M2 Pro", 13.0};
  const LocalCandidate unknown{};
  const std::vector<Entry> mixed = {server("a", 5), server("b", 20), server("c", 20)};
  const std::vector<Entry> unrated = {server("a", {}), server("b", {})};
  struct Case {
    const char* what;
    std::vector<Entry> remotes;
    LocalCandidate local;
    ServerRecommendation want;
  } cases[] = {
      {"no servers, known chip", {}, m2pro, R{R::RecommendLocal{"Apple M2 Pro", 13.0}}},
      {"no servers, unknown chip", {}, unknown, R{R::RecommendLocal{}}},
      {"earliest of the fastest", mixed, m2pro, R{R::RecommendRemote{mixed[1]}}},
      {"a tie goes to this machine", {server("a", 13.0)}, m2pro, R{R::RecommendLocal{"Apple M2 Pro", 13.0}}},
      {"faster by any amount", {server("a", 13.01)}, m2pro, R{R::RecommendRemote{server("a", 13.01)}}},
      {"no server rated", unrated, m2pro, R{R::ShowList{m2pro, unrated}}},
      {"no local estimate", mixed, unknown, R{R::ShowList{unknown, mixed}}},
      {"unrated ones take no part", {server("a", {}), server("b", 14)}, m2pro, R{R::RecommendRemote{server("b", 14)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerRanker::rank(c.remotes, c.local), c.want) << c.what;
}

// Ranking turns queue into an expected speed of rtf / (queue + 1).
Entry busy(const char* name, double rtf, std::int64_t queue) {
  Entry e = server(name, rtf);
  e.queue = queue;
  return e;
}

TEST(ServerRanker, QueueCountsAsExpectedWaitAndIneligibleAreNeverRecommended) {
  const LocalCandidate local{"Intel", 4.0};
  const Entry fastBusy = busy("fast", 30, 4);  // expected 30 / 5 = 6
  const Entry slowIdle = busy("slow", 10, 0);  // expected 10
  const Entry midOne = busy("mid", 16, 1);     // expected 8
  const std::vector<Entry> all = {fastBusy, slowIdle, midOne};
  // An Eligible predicate filters servers before ranking; the rows that pass an empty one let
  // every server take part.
  const ServerRanker::Eligible notSlow = [](const Entry& e) { return e.name != "slow"; };
  const ServerRanker::Eligible none = [](const Entry&) { return false; };
  struct Case {
    const char* what;
    std::vector<Entry> remotes;
    ServerRanker::Eligible eligible;
    ServerRecommendation want;
  } cases[] = {
      {"the idle slower server wins over the busy fast one", all, {}, R{R::RecommendRemote{slowIdle}}},
      {"an ineligible server is skipped", all, notSlow, R{R::RecommendRemote{midOne}}},
      {"no eligible server: the list", all, none, R{R::ShowList{local, all}}},
      {"a queue that makes it slower than this machine", {busy("a", 12, 2)}, {}, R{R::RecommendLocal{"Intel", 4.0}}},
      {"a queue of 0 is the measured speed", {busy("a", 4.5, 0)}, {}, R{R::RecommendRemote{busy("a", 4.5, 0)}}},
  };
  // In the queue row, 12 / (2 + 1) = 4 equals the local 4.0, and a tie goes to this machine; a
  // queue of 0 leaves 4.5, which beats 4.0.
  for (const auto& c : cases) EXPECT_EQ(ServerRanker::rank(c.remotes, local, c.eligible), c.want) << c.what;

  // order drops ineligible servers, sorts the rest by expected speed with the fastest first, and
  // puts unrated ones last: mid (8) comes before fast (6), slow is dropped and unrated ends the
  // list.
  std::vector<std::string> names;
  for (const auto& e : ServerRanker::order({server("unrated", {}), fastBusy, slowIdle, midOne}, notSlow))
    names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mid", "fast", "unrated"}));
}

// A chip in the built-in table keeps its table estimate even when the file reports another. For
// other chips, the file's rtf is used, named by its cpu line, or with no name when that line is
// missing even though the brand is known. No rtf line, rtf nan, rtf 0 or no file gives an empty
// candidate.
TEST(HardwareProfile, LocalCandidateFallsBackToTheDaemonsMeasurement) {
  testing::TempDir dir;
  testing::FakeHostFacts host;
  const std::string ep = dir.file("endpoint");
  struct Case {
    const char* brand;
    const char* endpoint;  // nullptr: no file
    LocalCandidate want;
  } cases[] = {
      {"Apple M2 Pro", "rtf=30\n", {"Apple M2 Pro", 13.0}},  // the table wins
      {"Apple M5", "rtf=30\ncpu=Apple M5\n", {"Apple M5", 30.0}},
      {"Intel(R) Xeon(R)", "local=127.0.0.1:1\ncpu=Intel(R) Xeon(R)\nrtf=8.5\n", {"Intel(R) Xeon(R)", 8.5}},
      {"Intel(R) Xeon(R)", "local=127.0.0.1:1\nrtf=8.5\n", {std::nullopt, 8.5}},
      {"Intel(R) Xeon(R)", "local=127.0.0.1:1\ncpu=X\n", {}},  // before the benchmark
      {"Intel(R) Xeon(R)", "cpu=X\nrtf=nan\n", {}},
      {"Intel(R) Xeon(R)", "cpu=X\nrtf=0\n", {}},
      {"Intel(R) Xeon(R)", nullptr, {}},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps one row's endpoint from leaking into the next; a nullptr row
    // then runs with no file.
    std::filesystem::remove(ep);
    if (c.endpoint) dir.write("endpoint", c.endpoint);
    host.brand = c.brand;
    // A new profile for each row, because a profile reads the brand only once, as the next test
    // shows.
    HardwareProfile profile(host, ep);
    EXPECT_EQ(profile.localCandidate(), c.want) << c.brand << " / " << (c.endpoint ? c.endpoint : "-");
  }
}

// Leading spaces and the trailing newline are trimmed before parsing, and brandString,
// appleSiliconVariant and localCandidate share a single read of the host's brand.
TEST(HardwareProfile, BrandStringIsReadOnceAndTrimmed) {
  testing::FakeHostFacts host;
  host.brand = "  Apple M1 Max\n";
  HardwareProfile profile(host, "/nonexistent/endpoint");
  EXPECT_EQ(profile.brandString(), "Apple M1 Max");
  EXPECT_EQ(profile.appleSiliconVariant(), (AppleSiliconVariant{1, Tier::max}));
  (void)profile.localCandidate();
  EXPECT_EQ(host.brandReads, 1);
}

}  // namespace
}  // namespace hb::app
