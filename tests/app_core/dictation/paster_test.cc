#include "app/core/dictation/paster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "app/testing/fake_paste.h"
#include "app/testing/recording_system_log.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using hb::testing::FakeClock;
using testing::FakeKeyInjector;
using hb::testing::FakeMainLoop;
using testing::FakePasteboard;
using testing::toBytes;

PasteboardItem textItem(const std::string& text) { return {{Pasteboard::kPlainText, toBytes(text)}}; }
std::vector<PasteboardItem> holding(const std::string& text) { return {textItem(text)}; }

class PasterTest : public ::testing::Test {
 protected:
  // Lets the target read the text, then runs the restore check that follows.
  void fetchAndRestore() {
    clipboard.simulateFetch();
    loop.advance(Paster::kRestoreDelay);
  }

  FakePasteboard clipboard;
  FakePasteboard primary;
  FakeKeyInjector keys{&clipboard};
  FakeMainLoop loop;
  FakeClock clock;
  Paster paster{{clipboard, primary}, keys, loop, clock};
};

TEST_F(PasterTest, EmptyTextTouchesNothing) {
  clipboard.setItems(holding("mine"));
  paster.paste("");
  EXPECT_TRUE(clipboard.log().empty());
  EXPECT_TRUE(primary.log().empty());
  EXPECT_TRUE(keys.strokes().empty());
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(PasterTest, PastesOnEveryPasteboardWithTheChordAfterFiftyMillisecondsThenRestoresEach) {
  clipboard.setItems(holding("mine"));
  primary.setItems(holding("selected"));
  paster.paste("hello world");
  // The text was on the clipboard when the keys went out, 50 ms after it was set.
  EXPECT_THAT(keys.clipboardAtPost(), ElementsAre(std::optional<std::string>("hello world")));
  EXPECT_EQ(primary.plainText(), "hello world");
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{milliseconds(50)});
  EXPECT_THAT(keys.strokes(),
              ElementsAre(KeyStroke{9, true, Modifier::kCommand}, KeyStroke{9, false, Modifier::kCommand}));

  primary.simulateFetch();  // one pasteboard read is enough
  loop.advance(milliseconds(199));
  EXPECT_EQ(clipboard.plainText(), "hello world");
  loop.advance(milliseconds(1));
  EXPECT_EQ(clipboard.items(), holding("mine"));
  EXPECT_EQ(primary.items(), holding("selected"));
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

// Pastes "dictated" over "mine", lets the target read it at `fetchAtMs` after
// the keystroke (never when absent) and checks that the user's content comes
// back at `restoredAtMs` and not a millisecond earlier.
void expectRestoredAt(FakeClock& clock, bool managerReadsFirst, std::optional<int> fetchAtMs, int restoredAtMs) {
  FakePasteboard board;
  board.setItems(holding("mine"));
  board.simulateManager(managerReadsFirst);
  FakeKeyInjector k;
  FakeMainLoop l;
  Paster p({board}, k, l, clock);
  p.paste("dictated");
  int now = 0;
  const auto moveTo = [&](int ms) {
    l.advance(milliseconds(ms - now));
    now = ms;
  };
  if (fetchAtMs) {
    moveTo(*fetchAtMs);
    board.simulateFetch();
  }
  moveTo(restoredAtMs - 1);
  EXPECT_EQ(board.plainText(), "dictated");
  moveTo(restoredAtMs);
  EXPECT_EQ(board.items(), holding("mine"));
  EXPECT_EQ(l.pendingTimers(), 0u);
}

// A restore before the target has fetched the text made the target paste the
// user's old clipboard instead of the dictation.
TEST_F(PasterTest, RestoreWaitsUntilTheTargetFetchedTheTextOrOneSecondPassed) {
  struct Case {
    std::optional<int> fetchAtMs;  // after the keystroke; absent: never
    int restoredAtMs;
  };
  for (const Case& c :
       {Case{10, 200}, Case{199, 200}, Case{430, 450}, Case{680, 700}, Case{990, 1000}, Case{std::nullopt, 1000}}) {
    SCOPED_TRACE(c.fetchAtMs ? std::to_string(*c.fetchAtMs) : "never");
    expectRestoredAt(clock, /*managerReadsFirst=*/false, c.fetchAtMs, c.restoredAtMs);
  }
}

TEST_F(PasterTest, EachChordCarriesOnlyItsOwnModifiers) {
  for (Paster::Chord chord : {Paster::kCommandV, Paster::kControlV, Paster::kControlShiftV, Paster::kShiftInsert}) {
    FakeKeyInjector k;
    Paster p({clipboard}, k, loop, clock, chord);
    p.paste("x");
    EXPECT_THAT(k.strokes(),
                ElementsAre(KeyStroke{chord.keyCode, true, chord.flags}, KeyStroke{chord.keyCode, false, chord.flags}));
  }
  EXPECT_EQ(Paster::kShiftInsert, (Paster::Chord{Modifier::kShift, Key::kInsert}));
}

TEST(PasterParseChord, Table) {
  using C = std::optional<Paster::Chord>;
  const std::vector<std::pair<std::string, C>> cases{
      {"ctrl+v", Paster::kControlV},
      {"CTRL+V", Paster::kControlV},
      {" ctrl + v ", Paster::kControlV},
      {"\tCtrl+\tV", Paster::kControlV},
      {"ctrl+shift+v", Paster::kControlShiftV},
      {"Ctrl + Shift + V", Paster::kControlShiftV},
      {"shift+insert", Paster::kShiftInsert},
      {"SHIFT+INSERT", Paster::kShiftInsert},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"v", std::nullopt},
      {"cmd+v", std::nullopt},
      {"ctrl++v", std::nullopt},
      {"ctrl+v+", std::nullopt},
      {"control+v", std::nullopt},
      {"shift+ctrl+v", std::nullopt},
      {"ctrlv", std::nullopt},
      {"ctrl+v\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Paster::parseChord(text), want) << quote(text);
}

// Every chord the user can pick reads back as the text that picks it.
TEST(PasterChordName, NamesRoundTripThroughParse) {
  for (const auto chord : {Paster::kControlV, Paster::kControlShiftV, Paster::kShiftInsert}) {
    const std::string name = Paster::chordName(chord);
    EXPECT_EQ(Paster::parseChord(name), chord) << name;
  }
  EXPECT_EQ(Paster::chordName(Paster::kShiftInsert), "Shift+Insert");
  EXPECT_EQ(Paster::chordName(Paster::kCommandV), "Cmd+V");
}

TEST_F(PasterTest, ItemsAreRestoredWithAllReadableRepresentationsInOrder) {
  const PasteboardItem rich{{Pasteboard::kPlainText, toBytes("bold")},
                            {"text/html", toBytes("<b>bold</b>")},
                            {"text/rtf", toBytes("{\\rtf1 bold}")}};
  const PasteboardItem image{{"image/png", Bytes{0x89, 'P', 'N', 'G'}}};
  const PasteboardItem unreadable{{"application/x-secret", toBytes("?")}};
  clipboard.setItems({rich, unreadable, image});
  clipboard.failType("application/x-secret");
  paster.paste("dictated");
  fetchAndRestore();
  // The unreadable type is lost, and with it the item that had nothing else.
  EXPECT_EQ(clipboard.items(), (std::vector<PasteboardItem>{rich, image}));
  EXPECT_THAT(clipboard.log(), ::testing::Contains("write 2 items"));
}

TEST_F(PasterTest, AnEmptyPasteboardEndsEmptyButOneWithoutItemListKeepsTheText) {
  primary.setNoItemList(true);
  paster.paste("dictated");
  EXPECT_EQ(clipboard.plainText(), "dictated");
  fetchAndRestore();
  EXPECT_TRUE(clipboard.items().empty());
  EXPECT_EQ(primary.plainText(), "dictated");
  EXPECT_THAT(primary.log(), ::testing::Not(::testing::Contains(::testing::StartsWith("write"))));

  // With no item list anywhere nothing is due at all.
  FakePasteboard none;
  none.setNoItemList(true);
  FakeKeyInjector k2;
  FakeMainLoop l2;
  Paster p2({none}, k2, l2, clock);
  p2.paste("dictated");
  EXPECT_EQ(l2.pendingTimers(), 0u);
  EXPECT_EQ(none.plainText(), "dictated");
  EXPECT_EQ(k2.strokes().size(), 2u);
}

TEST_F(PasterTest, ASecondPasteTakesOverThePendingSnapshotsAndWaitsFromItsOwnKeystroke) {
  clipboard.setItems(holding("mine"));
  primary.setNoItemList(true);
  paster.paste("first");
  loop.advance(milliseconds(150));
  // From here on primary answers with its content, which is now our text: it
  // must not be taken for the user's.
  primary.setNoItemList(false);
  paster.paste("second");
  EXPECT_THAT(keys.clipboardAtPost(),
              ElementsAre(std::optional<std::string>("first"), std::optional<std::string>("second")));
  // The first paste's wait would end now; the second keystroke is 50 ms old.
  clipboard.simulateFetch();
  loop.advance(milliseconds(50));
  EXPECT_EQ(clipboard.plainText(), "second");
  loop.advance(milliseconds(149));
  EXPECT_EQ(clipboard.plainText(), "second");
  loop.advance(milliseconds(1));
  EXPECT_EQ(clipboard.items(), holding("mine"));
  EXPECT_EQ(primary.plainText(), "second");

  // With the restore done, the next paste snapshots afresh.
  clipboard.setItems(holding("copied later"));
  paster.paste("third");
  fetchAndRestore();
  EXPECT_EQ(clipboard.items(), holding("copied later"));
}

// Copying something while the restore waited lost it: the old snapshot was
// put back over it.
TEST_F(PasterTest, WhatTheUserCopiesDuringTheWaitIsNeverOverwritten) {
  clipboard.setItems(holding("mine"));
  primary.setItems(holding("selected"));
  paster.paste("first");
  loop.advance(milliseconds(100));
  clipboard.simulateReplace(holding("copied meanwhile"));
  primary.simulateFetch();
  loop.advance(milliseconds(100));
  EXPECT_EQ(clipboard.items(), holding("copied meanwhile"));
  EXPECT_EQ(primary.items(), holding("selected"));  // the other selection is still put back

  // A second paste inside the wait snapshots a replaced pasteboard afresh.
  paster.paste("second");
  loop.advance(milliseconds(20));
  primary.simulateReplace(holding("selected meanwhile"));
  paster.paste("third");
  fetchAndRestore();
  EXPECT_EQ(clipboard.items(), holding("copied meanwhile"));
  EXPECT_EQ(primary.items(), holding("selected meanwhile"));
}

TEST_F(PasterTest, CopyOnlyLeavesTheTextForTheUserAndPressesNothing) {
  clipboard.setItems(holding("mine"));
  primary.setItems(holding("selected"));
  // Told of the pastes that pressed keys, with the strokes, and of no copy.
  std::vector<std::pair<std::string, std::vector<KeyStroke>>> pasted;
  paster.setOnPasted([&pasted](const std::string& text, const std::vector<KeyStroke>& strokes) {
    pasted.emplace_back(text, strokes);
  });
  paster.paste("first");  // pasting: a restore is due
  ASSERT_EQ(pasted.size(), 1u);
  EXPECT_EQ(pasted[0].first, "first");
  EXPECT_EQ(pasted[0].second, keys.strokes());
  std::vector<std::string> told;
  paster.setCopyOnly([&told](const std::string& text) { told.push_back(text); });
  const auto strokesBefore = keys.strokes().size();
  const auto sleepsBefore = clock.sleeps().size();

  paster.paste("hello world");
  EXPECT_EQ(told, std::vector<std::string>{"hello world"});
  EXPECT_EQ(pasted.size(), 1u);
  EXPECT_EQ(keys.strokes().size(), strokesBefore);
  EXPECT_EQ(clock.sleeps().size(), sleepsBefore);
  // The restore that was due would have taken the text away: it is off.
  clipboard.simulateFetch();
  loop.advance(Paster::kRestoreDeadline * 2);
  EXPECT_EQ(clipboard.plainText(), "hello world");
  EXPECT_EQ(primary.plainText(), "hello world");
  EXPECT_EQ(loop.pendingTimers(), 0u);

  paster.setCopyOnly({});
  EXPECT_FALSE(paster.copyOnly());
}

// Quitting within a second of a paste left the dictated text as the last
// thing the user's clipboard held: the due restore was dropped with its timer.
TEST(PasterLifetime, ADueRestoreRunsWhenThePasterGoesAndNoTimerOutlivesIt) {
  FakePasteboard pb;
  pb.setItems(holding("mine"));
  FakeKeyInjector keys;
  FakeMainLoop loop;
  FakeClock clock;
  {
    Paster paster({pb}, keys, loop, clock);
    paster.paste("one");
    loop.advance(milliseconds(300));  // waiting for the fetch
    ASSERT_EQ(loop.pendingTimers(), 1u);
    ASSERT_EQ(pb.plainText(), "one");
  }
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_EQ(pb.items(), holding("mine"));
  // Nothing runs later: what the user copies after the quit stays.
  pb.simulateReplace(holding("copied after quit"));
  pb.simulateFetch();
  loop.advance(milliseconds(2000));
  EXPECT_EQ(pb.items(), holding("copied after quit"));

  // Content the user copied during the wait is not overwritten at quit either.
  FakePasteboard other;
  other.setItems(holding("mine"));
  {
    Paster paster({other}, keys, loop, clock);
    paster.paste("two");
    other.simulateReplace(holding("copied meanwhile"));
  }
  EXPECT_EQ(other.items(), holding("copied meanwhile"));
}

// A clipboard manager reads every new content at once, so our text counted
// as fetched before the keystroke; the restore then came at 200 ms and a
// slower target pasted the user's previous clipboard.
TEST(PasterFetch, OnlyReadsAfterTheKeystrokeCountAsTheTargets) {
  struct Case {
    std::optional<int> targetReadsAtMs;  // after the keystroke; absent: never
    int restoredAtMs;
  };
  FakeClock clock;
  for (const Case& c : {Case{430, 450}, Case{150, 200}, Case{std::nullopt, 1000}}) {
    SCOPED_TRACE(c.targetReadsAtMs ? std::to_string(*c.targetReadsAtMs) : "never");
    expectRestoredAt(clock, /*managerReadsFirst=*/true, c.targetReadsAtMs, c.restoredAtMs);
  }
}

// The snapshot read every type of both selections one after another with no
// overall limit, so a slow owner froze the client for as long as it liked; a
// snapshot of which nothing could be read was restored as an empty clipboard.
TEST(PasterSnapshot, OnePasteHasOneBudgetAndNothingUnreadIsClaimedEmpty) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::vector<PasteboardItem> clipboard;
    std::set<std::string> failing;
    milliseconds perRead;
    // Expected: the clipboard after the restore (absent: it keeps the
    // dictated text), what primary ends as, and a piece of the log line.
    std::optional<std::vector<PasteboardItem>> restored;
    std::vector<PasteboardItem> primaryAfter;
    std::string logged;
  };
  // 30 slow types, the plain text last in the owner's order.
  PasteboardItem slow;
  for (int i = 1; i < 30; ++i) slow.push_back({"application/x-slow-" + std::to_string(i), toBytes("s")});
  slow.push_back({Pasteboard::kPlainText, toBytes("ORIGINAL")});
  std::set<std::string> allSlow;
  for (const auto& rep : slow) allSlow.insert(rep.type);
  const PasteboardItem big{
      {"image/png", Bytes(30 * kMiB, 1)}, {"image/bmp", Bytes(30 * kMiB, 2)}, {"image/tiff", Bytes(30 * kMiB, 3)}};

  const std::vector<Case> cases{
      // Text first, then one more type; the budget is gone before primary.
      {"30 slow types",
       {slow},
       {},
       milliseconds(700),
       std::vector<PasteboardItem>{{slow[0], slow[29]}},
       holding("dictated"),
       "28 of its 30 types"},
      {"30 failing types", {slow}, allSlow, milliseconds(0), std::nullopt, holding("selected"), "none of its 30 types"},
      {"one of two fails",
       {{{Pasteboard::kPlainText, toBytes("ORIGINAL")}, {"text/html", toBytes("<b>")}}},
       {"text/html"},
       milliseconds(0),
       holding("ORIGINAL"),
       holding("selected"),
       "1 of its 2 types"},
      {"64 MiB kept in all",
       {big},
       {},
       milliseconds(0),
       std::vector<PasteboardItem>{{big[0], big[1]}},
       holding("selected"),
       "1 of its 3 types"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakePasteboard clipboard;
    FakePasteboard primary;
    clipboard.setItems(c.clipboard);
    for (const auto& type : c.failing) clipboard.failType(type);
    clipboard.onRead([&](const PasteboardType&) { clock.advance(c.perRead); });
    primary.setItems(holding("selected"));
    primary.onRead([&](const PasteboardType&) { clock.advance(c.perRead); });
    FakeKeyInjector keys;
    FakeMainLoop loop;
    testing::RecordingSystemLog log;
    Paster paster({clipboard, primary}, keys, loop, clock);
    paster.setLog(&log);
    const SteadyTime start = clock.now();
    paster.paste("dictated");
    // The keystroke goes out within the budget, one read's own bound and the settle.
    EXPECT_LE(clock.now() - start, Paster::kSnapshotTime + c.perRead + Paster::kSettleDelay);
    ASSERT_EQ(keys.strokes().size(), 2u);
    clipboard.simulateFetch();
    loop.advance(Paster::kRestoreDeadline);
    if (c.restored) {
      EXPECT_EQ(clipboard.items(), *c.restored);
    } else {
      EXPECT_EQ(clipboard.plainText(), "dictated");
      EXPECT_THAT(clipboard.log(), ::testing::Not(::testing::Contains(::testing::StartsWith("write"))));
    }
    EXPECT_EQ(primary.items(), c.primaryAfter);
    EXPECT_THAT(log.messages(), ::testing::Contains(::testing::HasSubstr(c.logged)));
  }
}

}  // namespace
}  // namespace hb::app
