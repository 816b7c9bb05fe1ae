#include "app/linux/x11/x11_key_event_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/core/hotkeys/hotkey.h"
#include "x11_test_support.h"

// Xlib last: it defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace hb::app {
namespace {

using x11test::display;
using x11test::run;
using x11test::TestLoop;

constexpr KeyCode kZ = 6, kT = 17, kY = 16, kQ = 12;
constexpr unsigned kXSpace = 65, kXT = 28, kXControlL = 37;

// Records what the monitors of one scope see, and that they see it on the
// loop's thread.
struct Recorder {
  Recorder(X11KeyEventSource& src, MonitorScope scope, TestLoop& loop) {
    for (KeyEventKind kind : {KeyEventKind::keyDown, KeyEventKind::keyUp, KeyEventKind::flagsChanged}) {
      src.addMonitor(scope, kind, [this, &loop](const KeyEvent& e) {
        if (std::this_thread::get_id() != loop.thread()) offThread = true;
        events.push_back(e);
        return false;
      });
    }
  }
  bool saw(KeyEventKind kind, KeyCode code) const {
    for (const KeyEvent& e : events) {
      if (e.kind == kind && e.keyCode == code) return true;
    }
    return false;
  }
  std::vector<KeyEvent> events;
  bool offThread = false;
};

struct X11Events : ::testing::Test {
  void SetUp() override {
    auto opened = X11KeyEventSource::open(
        loop, [this] { return focused; }, display());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    source = std::move(opened.value());
  }
  void TearDown() override { run("xdotool keyup ctrl alt shift space t z"); }

  // Presses and releases z, and runs the loop until a global monitor saw it
  // and the tasks queued so far ran: every raw event before it has been
  // handled then, and the callbacks the handlers queued have run.
  void barrier(Recorder& global) {
    const size_t before = global.events.size();
    ASSERT_EQ(run("xdotool key z"), 0);
    ASSERT_TRUE(loop.runUntil([&] {
      for (size_t i = before; i < global.events.size(); ++i) {
        if (global.events[i].kind == KeyEventKind::keyUp && global.events[i].keyCode == kZ) return true;
      }
      return false;
    }));
    bool drained = false;
    loop.post([&] { drained = true; });
    ASSERT_TRUE(loop.runUntil([&] { return drained; }));
  }

  TestLoop loop;
  bool focused = false;  // read on the loop thread only
  std::unique_ptr<X11KeyEventSource> source;
};

TEST_F(X11Events, HoldHotkeyPressesAndReleasesWithTheFirstKeyLetGo) {
  int presses = 0, releases = 0;
  auto made = HoldHotkey::make(
      "ctrl+alt+space", [&] { ++presses; }, [&] { ++releases; }, *source, loop);
  auto hotkey = std::get<std::shared_ptr<HoldHotkey>>(made);
  hotkey->start();
  Recorder global(*source, MonitorScope::global, loop);

  ASSERT_EQ(run("xdotool keydown ctrl+alt+space"), 0);
  ASSERT_TRUE(loop.runUntil([&] { return presses == 1; }));
  ASSERT_EQ(run("xdotool keyup ctrl"), 0);
  ASSERT_TRUE(loop.runUntil([&] { return releases == 1; }));
  ASSERT_EQ(run("xdotool keyup space alt"), 0);
  barrier(global);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(global.offThread);

  // The modifiers arrive as flagsChanged with their key codes and the flags
  // held after the change; space carries both.
  ASSERT_GE(global.events.size(), 3u);
  EXPECT_EQ(global.events[0].kind, KeyEventKind::flagsChanged);
  EXPECT_EQ(global.events[0].keyCode, 59);
  EXPECT_EQ(global.events[0].flags, Modifier::kControl);
  EXPECT_EQ(global.events[1].keyCode, 58);
  EXPECT_EQ(global.events[1].flags, Modifier::kControl | Modifier::kOption);
  EXPECT_EQ(global.events[2].kind, KeyEventKind::keyDown);
  EXPECT_EQ(global.events[2].keyCode, Key::kSpace);
  EXPECT_EQ(global.events[2].flags, Modifier::kControl | Modifier::kOption);
  EXPECT_EQ(global.events[3].kind, KeyEventKind::flagsChanged);
  EXPECT_EQ(global.events[3].flags, Modifier::kOption);
  hotkey->stop();
}

TEST_F(X11Events, KeyPressedAgainWhileDownIsARepeatAndReleasedOnce) {
  Recorder global(*source, MonitorScope::global, loop);
  ASSERT_EQ(run("xdotool keydown space"), 0);
  ASSERT_EQ(run("xdotool keydown space"), 0);
  ASSERT_EQ(run("xdotool keyup space"), 0);
  ASSERT_EQ(run("xdotool keyup space"), 0);  // a release of a key not down reports nothing
  barrier(global);
  std::vector<std::pair<KeyEventKind, bool>> spaces;
  for (const KeyEvent& e : global.events) {
    if (e.keyCode == Key::kSpace) spaces.emplace_back(e.kind, e.isRepeat);
  }
  const std::vector<std::pair<KeyEventKind, bool>> want{
      {KeyEventKind::keyDown, false}, {KeyEventKind::keyDown, true}, {KeyEventKind::keyUp, false}};
  EXPECT_EQ(spaces, want);
}

// While our own window has the focus, keys reach the local monitors only
// (fed by the toolkit), and the raw stream only keeps the flags current; so a
// toggle hotkey listening in both scopes fires once per press either way.
TEST_F(X11Events, OwnFocusRoutesToLocalMonitorsOnly) {
  int toggles = 0;
  auto made = ToggleHotkey::make(
      "ctrl+t", [&] { ++toggles; }, *source, loop);
  auto toggle = std::get<std::shared_ptr<ToggleHotkey>>(made);
  toggle->start();
  Recorder global(*source, MonitorScope::global, loop);
  Recorder local(*source, MonitorScope::local, loop);

  focused = true;
  ASSERT_EQ(run("xdotool keydown ctrl"), 0);
  ASSERT_TRUE(loop.runUntil([&] { return source->currentFlags() == Modifier::kControl; }));
  ASSERT_EQ(run("xdotool keydown t"), 0);
  // What the toolkit would hand over for the same physical press.
  EXPECT_FALSE(source->deliverLocal(kXT, true));
  ASSERT_EQ(run("xdotool keyup t"), 0);
  EXPECT_FALSE(source->deliverLocal(kXT, false));
  // Shift down and up again: once the flags show it, every raw event before
  // has been handled (the global monitors cannot serve as a barrier here).
  ASSERT_EQ(run("xdotool keydown shift"), 0);
  ASSERT_TRUE(loop.runUntil([&] { return source->currentFlags() == (Modifier::kControl | Modifier::kShift); }));
  ASSERT_EQ(run("xdotool keyup shift"), 0);
  ASSERT_TRUE(loop.runUntil([&] { return source->currentFlags() == Modifier::kControl; }));
  EXPECT_EQ(toggles, 1);
  EXPECT_TRUE(global.events.empty());

  focused = false;
  ASSERT_EQ(run("xdotool keydown t"), 0);
  ASSERT_EQ(run("xdotool keyup t ctrl"), 0);
  barrier(global);
  EXPECT_EQ(toggles, 2);

  // Local saw exactly the two delivered events, with control from the raw state.
  ASSERT_EQ(local.events.size(), 2u);
  EXPECT_EQ(local.events[0].kind, KeyEventKind::keyDown);
  EXPECT_EQ(local.events[0].keyCode, kT);
  EXPECT_EQ(local.events[0].flags, Modifier::kControl);
  EXPECT_EQ(local.events[1].kind, KeyEventKind::keyUp);
  // Global saw nothing of the focused time: its first event is the t pressed after.
  ASSERT_FALSE(global.events.empty());
  EXPECT_EQ(global.events.front().kind, KeyEventKind::keyDown);
  EXPECT_EQ(global.events.front().keyCode, kT);
  EXPECT_EQ(global.events.front().flags, Modifier::kControl);
  EXPECT_FALSE(global.offThread || local.offThread);
  toggle->stop();
}

// A modifier the toolkit reports before the raw stream caught up already
// counts, and released modifiers no longer do.
TEST_F(X11Events, LocalModifierFlagsIncludeTheKeyItself) {
  Recorder local(*source, MonitorScope::local, loop);
  EXPECT_FALSE(source->deliverLocal(kXControlL, true));
  EXPECT_FALSE(source->deliverLocal(kXSpace, true));
  EXPECT_FALSE(source->deliverLocal(kXControlL, false));
  EXPECT_FALSE(source->deliverLocal(kXSpace, true, /*autoRepeat=*/true));
  EXPECT_FALSE(source->deliverLocal(255, true));  // no code: not delivered
  ASSERT_EQ(local.events.size(), 4u);
  EXPECT_EQ(local.events[0].kind, KeyEventKind::flagsChanged);
  EXPECT_EQ(local.events[0].flags, Modifier::kControl);
  EXPECT_EQ(local.events[1].flags, Modifier::kControl);
  EXPECT_EQ(local.events[2].flags, 0u);
  EXPECT_TRUE(local.events[3].isRepeat);
}

// A hotkey held in our own window (the first-run try-it box) repeats as
// release-press pairs marked as repeats; the release used to reach the
// monitors as the key going up, ending a held dictation at the first repeat.
TEST_F(X11Events, LocalAutoRepeatReleaseIsNoKeyUp) {
  Recorder local(*source, MonitorScope::local, loop);
  EXPECT_FALSE(source->deliverLocal(kXControlL, true));
  EXPECT_FALSE(source->deliverLocal(kXSpace, true));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(source->deliverLocal(kXSpace, false, /*autoRepeat=*/true));
    EXPECT_FALSE(source->deliverLocal(kXSpace, true, /*autoRepeat=*/true));
  }
  EXPECT_FALSE(source->deliverLocal(kXSpace, false));
  std::vector<std::pair<KeyEventKind, bool>> seen;
  for (const auto& e : local.events) seen.emplace_back(e.kind, e.isRepeat);
  EXPECT_EQ(seen, (std::vector<std::pair<KeyEventKind, bool>>{{KeyEventKind::flagsChanged, false},
                                                              {KeyEventKind::keyDown, false},
                                                              {KeyEventKind::keyDown, true},
                                                              {KeyEventKind::keyDown, true},
                                                              {KeyEventKind::keyDown, true},
                                                              {KeyEventKind::keyUp, false}}));
  EXPECT_EQ(local.events.back().flags, Modifier::kControl) << "control still down";
}

// Local monitors run newest first (a recording hotkey field goes before the
// hotkeys): "first", installed last, runs first.
TEST_F(X11Events, MonitorsAddedAndRemovedWhileHandlersRun) {
  std::vector<std::string> calls;
  MonitorId second = 0, first = 0;
  second = *source->addMonitor(MonitorScope::local, KeyEventKind::keyDown, [&](const KeyEvent&) {
    calls.push_back("second");
    return false;
  });
  first = *source->addMonitor(MonitorScope::local, KeyEventKind::keyDown, [&](const KeyEvent&) {
    calls.push_back("first");
    source->removeMonitor(first);   // itself
    source->removeMonitor(second);  // one later in line: never called again
    source->addMonitor(MonitorScope::local, KeyEventKind::keyDown, [&](const KeyEvent&) {
      calls.push_back("added");
      return true;  // swallows
    });
    return false;
  });
  source->removeMonitor(9999);  // unknown: nothing happens
  EXPECT_FALSE(source->deliverLocal(kXSpace, true));
  EXPECT_TRUE(source->deliverLocal(kXSpace, true));
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
}

// The keyboard mapping is read again when it changes: the same physical key
// reports the code of what it now types.
TEST_F(X11Events, KeymapChangeIsFollowed) {
  Display* dpy = XOpenDisplay(display().c_str());
  ASSERT_NE(dpy, nullptr);
  Recorder global(*source, MonitorScope::global, loop);
  const unsigned xKey = 29;  // y on a US layout, z on a German one
  auto pressAndExpect = [&](KeyCode want, const char* when) {
    global.events.clear();
    XTestFakeKeyEvent(dpy, xKey, True, CurrentTime);
    XTestFakeKeyEvent(dpy, xKey, False, CurrentTime);
    XSync(dpy, False);
    EXPECT_TRUE(loop.runUntil([&] { return global.saw(KeyEventKind::keyUp, want); })) << when;
    EXPECT_TRUE(global.saw(KeyEventKind::keyDown, want)) << when;
  };

  pressAndExpect(kY, "default layout");
  ASSERT_EQ(run("setxkbmap -layout de"), 0);
  pressAndExpect(kZ, "after setxkbmap de");
  ASSERT_EQ(run("setxkbmap -layout us"), 0);
  pressAndExpect(kY, "after setxkbmap us");

  // A core mapping change (what xmodmap makes) is followed too.
  KeySym q = XK_q;
  XChangeKeyboardMapping(dpy, xKey, 1, &q, 1);
  XSync(dpy, False);
  pressAndExpect(kQ, "after XChangeKeyboardMapping");
  ASSERT_EQ(run("setxkbmap -layout us"), 0);
  pressAndExpect(kY, "restored");
  XCloseDisplay(dpy);
}

TEST(X11EventsAvailability, NeedsADisplayWithXInput2) {
  EXPECT_TRUE(X11KeyEventSource::available(display()));
  TestLoop loop;
  auto missing = X11KeyEventSource::open(loop, nullptr, ":94.7");  // a screen that does not exist
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "cannot open X display :94.7");
}

}  // namespace
}  // namespace hb::app
