#include "app/core/paster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/testing/fake_paste.h"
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
using hb::testing::ManualExecutor;
using testing::toBytes;

PasteboardItem textItem(const std::string& text) { return {{Pasteboard::kPlainText, toBytes(text)}}; }

class PasterTest : public ::testing::Test {
 protected:
  // Runs the restore timer and then the background restore.
  void restoreDue() {
    loop.advance(milliseconds(200));
    background.runAll();
  }

  FakePasteboard pb;
  FakeKeyInjector keys{&pb};
  FakeMainLoop loop;
  ManualExecutor background;
  FakeClock clock;
  Paster paster{pb, keys, loop, background, clock};
};

TEST_F(PasterTest, EmptyTextTouchesNothing) {
  pb.setItems({textItem("mine")});
  paster.paste("");
  EXPECT_TRUE(pb.log().empty());
  EXPECT_TRUE(keys.strokes().empty());
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(PasterTest, PastesTextWithTheChordAfterFiftyMillisecondsThenRestores) {
  pb.setItems({textItem("mine")});
  paster.paste("hello world");
  // The text was on the clipboard when the keys went out, 50 ms after it was set.
  EXPECT_THAT(keys.clipboardAtPost(), ElementsAre(std::optional<std::string>("hello world")));
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{milliseconds(50)});
  EXPECT_THAT(keys.strokes(), ElementsAre(KeyStroke{9, true, Modifier::kCommand}, KeyStroke{9, false, Modifier::kCommand}));

  loop.advance(milliseconds(199));
  EXPECT_EQ(pb.plainText(), "hello world");
  loop.advance(milliseconds(1));
  // Due, but the restore itself runs on the background worker.
  EXPECT_EQ(pb.plainText(), "hello world");
  ASSERT_EQ(background.runAll(), 1u);
  EXPECT_EQ(pb.items(), std::vector<PasteboardItem>{textItem("mine")});
}

TEST_F(PasterTest, AChordCarriesOnlyItsOwnModifier) {
  Paster ctrl(pb, keys, loop, background, clock, Paster::kControlV);
  ctrl.paste("x");
  for (const KeyStroke& k : keys.strokes()) {
    EXPECT_EQ(k.flags, Modifier::kControl);
    EXPECT_EQ(k.keyCode, 9);
  }
  EXPECT_EQ(keys.strokes().size(), 2u);
}

TEST_F(PasterTest, ItemsAreRestoredWithAllReadableRepresentationsInOrder) {
  const PasteboardItem rich{{Pasteboard::kPlainText, toBytes("bold")},
                            {"text/html", toBytes("<b>bold</b>")},
                            {"text/rtf", toBytes("{\\rtf1 bold}")}};
  const PasteboardItem image{{"image/png", Bytes{0x89, 'P', 'N', 'G'}}};
  const PasteboardItem unreadable{{"application/x-secret", toBytes("?")}};
  pb.setItems({rich, unreadable, image});
  pb.failType("application/x-secret");
  paster.paste("dictated");
  restoreDue();
  // The unreadable type is lost, and with it the item that had nothing else.
  EXPECT_EQ(pb.items(), (std::vector<PasteboardItem>{rich, image}));
  EXPECT_THAT(pb.log(), ::testing::Contains("write 2 items"));
}

TEST_F(PasterTest, AnEmptyClipboardEndsEmptyButNoItemListKeepsTheText) {
  paster.paste("dictated");
  EXPECT_EQ(pb.plainText(), "dictated");
  restoreDue();
  EXPECT_TRUE(pb.items().empty());

  FakePasteboard none;
  none.setNoItemList(true);
  FakeKeyInjector k2;
  Paster p2(none, k2, loop, background, clock);
  p2.paste("dictated");
  EXPECT_EQ(loop.pendingTimers(), 0u);
  restoreDue();
  EXPECT_EQ(none.plainText(), "dictated");
  EXPECT_EQ(k2.strokes().size(), 2u);
}

TEST_F(PasterTest, TwoPastesWithinTheDelayLeaveTheUsersClipboard) {
  pb.setItems({textItem("mine")});
  paster.paste("first");
  loop.advance(milliseconds(150));
  paster.paste("second");
  EXPECT_THAT(keys.clipboardAtPost(), ElementsAre(std::optional<std::string>("first"),
                                                  std::optional<std::string>("second")));
  // The first restore would have been due now; it must not put "mine" back
  // under the second paste's feet, nor leave "first" behind later.
  loop.advance(milliseconds(100));
  background.runAll();
  EXPECT_EQ(pb.plainText(), "second");
  loop.advance(milliseconds(100));
  background.runAll();
  EXPECT_EQ(pb.items(), std::vector<PasteboardItem>{textItem("mine")});
}

TEST_F(PasterTest, ARestoreAlreadyHandedToTheWorkerYieldsToANewerPaste) {
  pb.setItems({textItem("mine")});
  paster.paste("first");
  loop.advance(milliseconds(200));
  ASSERT_EQ(background.pending(), 1u);  // due, not yet run
  paster.paste("second");               // snapshot taken over from the pending restore
  background.runAll();                  // the stale restore does nothing
  EXPECT_EQ(pb.plainText(), "second");
  restoreDue();
  EXPECT_EQ(pb.items(), std::vector<PasteboardItem>{textItem("mine")});

  // And with the restore finished first, the next paste snapshots afresh.
  pb.setItems({textItem("copied later")});
  paster.paste("third");
  restoreDue();
  EXPECT_EQ(pb.items(), std::vector<PasteboardItem>{textItem("copied later")});
}

TEST_F(PasterTest, RestoreOnARealWorkerThreadRacingANewPaste) {
  // The worker restores while the main loop pastes again; whichever wins the
  // clipboard lock, the user's content is what remains.
  for (int round = 0; round < 50; ++round) {
    FakePasteboard board;
    board.setItems({textItem("mine")});
    FakeKeyInjector k;
    Paster p(board, k, loop, background, clock);
    p.paste("first");
    loop.advance(milliseconds(200));
    std::thread worker([&] { background.runAll(); });
    p.paste("second");
    worker.join();
    restoreDue();
    ASSERT_EQ(board.items(), std::vector<PasteboardItem>{textItem("mine")}) << "round " << round;
  }
}

TEST(PasterLifetime, NothingIsRestoredOnceThePasterIsGone) {
  FakePasteboard pb;
  pb.setItems({textItem("mine")});
  FakeKeyInjector keys;
  FakeMainLoop loop;
  ManualExecutor background;
  FakeClock clock;
  {
    Paster paster(pb, keys, loop, background, clock);
    paster.paste("one");
    loop.advance(milliseconds(200));  // restore handed to the worker
    paster.paste("two");              // new timer pending
  }
  EXPECT_EQ(loop.pendingTimers(), 0u);
  loop.advance(milliseconds(500));
  background.runAll();
  EXPECT_EQ(pb.plainText(), "two");
}

}  // namespace
}  // namespace hb::app
