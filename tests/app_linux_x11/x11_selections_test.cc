// X11Selections against a real X server (Xvfb :91) and other clients: the
// test's own Xlib peer and xclip.
#include "app/linux/x11/x11_selections.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "x11_peer.h"

// Last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace hb::app {
namespace {

using testing::X11Peer;
using testing::Xvfb;
using SteadyClock = std::chrono::steady_clock;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Incompressible bytes the size of a large image, so every transfer of it
// needs INCR (the peer's and our chunks are 256 KiB).
Bytes blob(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& c : b) c = static_cast<std::uint8_t>(rng());
  return b;
}

// What the paster does: every item's types, each type's bytes.
std::optional<std::vector<PasteboardItem>> snapshot(Pasteboard& pb) {
  auto types = pb.itemTypes();
  if (!types) return std::nullopt;
  std::vector<PasteboardItem> items;
  for (std::size_t i = 0; i < types->size(); ++i) {
    PasteboardItem item;
    for (const auto& t : (*types)[i]) {
      if (auto d = pb.data(i, t)) item.push_back({t, std::move(*d)});
    }
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

// Polls `done` for up to two seconds: the serving thread records a fetch
// right after it answered, which may be a moment after the reader got it.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
  while (SteadyClock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class X11SelectionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = Xvfb::start(91).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "Xvfb could not start on :91";
    auto opened = X11Selections::open(display().c_str());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    sel_ = std::move(*opened);
  }
  static std::string display() { return server_->name(); }

  struct Case {
    const char* selection;
    Pasteboard& (X11Selections::*board)();
  };
  static constexpr Case kCases[] = {{"CLIPBOARD", &X11Selections::clipboard}, {"PRIMARY", &X11Selections::primary}};

  static Xvfb* server_;
  std::unique_ptr<X11Selections> sel_;
};
Xvfb* X11SelectionsTest::server_ = nullptr;

TEST_F(X11SelectionsTest, SnapshotSetStringAndRestoreAgainstAnotherClient) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.selection);
    Pasteboard& pb = (*sel_.*c.board)();
    const Bytes html = bytesOf("<b>user's</b> clipboard");
    const Bytes png = blob(1 << 20, 7);
    const Bytes utf8 = bytesOf("user's clipboard \xc3\xa9");
    X11Peer peer(display());
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.own(c.selection, {{"text/html", html}, {"image/png", png}, {"UTF8_STRING", utf8}}));

    const auto start = SteadyClock::now();
    auto saved = snapshot(pb);
    const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::printf("[ measure  ] snapshot of %s with a 1 MiB image by INCR: %.1f ms\n", c.selection, ms);
    ASSERT_TRUE(saved.has_value());
    const std::vector<PasteboardItem> expected{{{"text/html", html}, {"image/png", png}, {"UTF8_STRING", utf8}}};
    EXPECT_EQ(*saved, expected);

    // The dictated text: offered in every text form, marked for history
    // managers, and fetched only once a data target is read.
    pb.clear();
    pb.setString("hello");
    EXPECT_FALSE(pb.contentFetched());
    auto offered = peer.targets(c.selection);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, (std::vector<std::string>{"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8",
                                                  "STRING", "TEXT", "text/plain", "x-kde-passwordManagerHint"}));
    const X11Peer::Read hint = peer.read(c.selection, "x-kde-passwordManagerHint");
    EXPECT_EQ(hint.data, bytesOf("secret"));
    EXPECT_FALSE(pb.contentFetched()) << "TARGETS and the manager hint are not a paste";
    const X11Peer::Read text = peer.read(c.selection, "UTF8_STRING");
    EXPECT_EQ(text.data, bytesOf("hello"));
    EXPECT_EQ(text.type, "UTF8_STRING");
    EXPECT_TRUE(eventually([&] { return pb.contentFetched(); }));

    // While we own it, our own content answers.
    EXPECT_EQ(pb.itemTypes(),
              (std::vector<std::vector<PasteboardType>>{{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
                                                         "text/plain", "x-kde-passwordManagerHint"}}));

    // Restore: the other client reads every type back unchanged, the image by INCR.
    pb.clear();
    pb.write(*saved);
    offered = peer.targets(c.selection);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(*offered, (std::vector<std::string>{"TARGETS", "TIMESTAMP", "text/html", "image/png", "UTF8_STRING"}));
    for (const auto& rep : expected[0]) {
      const X11Peer::Read back = peer.read(c.selection, rep.type);
      ASSERT_TRUE(back.data.has_value()) << rep.type;
      EXPECT_TRUE(*back.data == rep.data) << rep.type;
      EXPECT_EQ(back.type, rep.type);
      EXPECT_EQ(back.incr, rep.data.size() > (256u << 10)) << rep.type;
    }
  }
}

TEST_F(X11SelectionsTest, LargeDictatedTextCountsAsFetchedOnlyWhenItsIncrTransferEnds) {
  Pasteboard& pb = sel_->clipboard();
  const std::string text(600 * 1024, 'a');
  pb.setString(text);
  X11Peer peer(display());
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(peer.abandonIncrRead("CLIPBOARD", "UTF8_STRING"));
  EXPECT_FALSE(pb.contentFetched()) << "a transfer that stopped halfway is not a fetch";
  // The vanished requestor left us writing to a window that is gone; we are
  // still alive (no exit from Xlib's default error handler) and still serve.
  const X11Peer::Read read = peer.read("CLIPBOARD", "text/plain;charset=utf-8");
  EXPECT_TRUE(read.incr);
  EXPECT_EQ(read.data, bytesOf(text));
  EXPECT_TRUE(eventually([&] { return pb.contentFetched(); }));
}

TEST_F(X11SelectionsTest, ServesMultipleAndCountsItAsAFetch) {
  Pasteboard& pb = sel_->primary();
  pb.setString("hello");
  X11Peer peer(display());
  ASSERT_TRUE(peer.ok());
  auto parts = peer.readMultiple("PRIMARY", {"STRING", "image/png", "text/plain"});
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(*parts, (std::vector<std::optional<testing::PeerBytes>>{bytesOf("hello"), std::nullopt, bytesOf("hello")}));
  EXPECT_TRUE(eventually([&] { return pb.contentFetched(); }));
}

TEST_F(X11SelectionsTest, TransfersAboveTheCapAreUnreadable) {
  X11Selections::Options options;
  options.maxTransferBytes = 100 * 1024;
  auto capped = X11Selections::open(display().c_str(), options);
  ASSERT_TRUE(capped.ok()) << capped.error().message();
  Pasteboard& pb = (*capped)->clipboard();
  X11Peer peer(display());
  ASSERT_TRUE(peer.ok());
  // 150 KiB in one property, and 150 KiB in INCR chunks of 16 KiB.
  ASSERT_TRUE(peer.own("CLIPBOARD", {{"one/piece", blob(150 * 1024, 1)}, {"small", bytesOf("fits")}}, 1 << 20));
  // Regression: a type read before anyone asked for TARGETS has no atom yet.
  EXPECT_EQ(pb.data(0, "small"), bytesOf("fits"));
  EXPECT_EQ(pb.data(0, "one/piece"), std::nullopt);
  EXPECT_EQ(pb.data(0, "small"), bytesOf("fits"));
  ASSERT_TRUE(peer.own("CLIPBOARD", {{"in/chunks", blob(150 * 1024, 2)}, {"small", bytesOf("fits")}}, 16 * 1024));
  EXPECT_EQ(pb.data(0, "in/chunks"), std::nullopt);
  EXPECT_EQ(pb.data(0, "small"), bytesOf("fits"));
}

TEST_F(X11SelectionsTest, NoOwnerIsEmptySilentOwnerIsAbsentWithinTheBound) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.selection);
    Pasteboard& pb = (*sel_.*c.board)();
    X11Peer peer(display());
    ASSERT_TRUE(peer.ok());

    ASSERT_FALSE(peer.hasOwner(c.selection));
    EXPECT_EQ(pb.itemTypes(), std::vector<std::vector<PasteboardType>>{});
    EXPECT_EQ(pb.data(0, "UTF8_STRING"), std::nullopt);

    ASSERT_TRUE(peer.own(c.selection, {{"UTF8_STRING", bytesOf("x")}}, 1024, /*answer=*/false));
    auto start = SteadyClock::now();
    EXPECT_EQ(pb.itemTypes(), std::nullopt);
    auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::printf("[ measure  ] %s: silent owner read as absent after %.0f ms (bound 800 ms)\n", c.selection, ms);
    EXPECT_GE(ms, 700);
    EXPECT_LT(ms, 1500);
    start = SteadyClock::now();
    EXPECT_EQ(pb.data(0, "UTF8_STRING"), std::nullopt);
    ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    EXPECT_LT(ms, 1500);
    EXPECT_FALSE(peer.requested().empty()) << "the silent owner was asked";

    // Clearing what we set, and writing nothing, leave the selection without owner.
    pb.setString("dictated");
    EXPECT_TRUE(peer.hasOwner(c.selection));
    pb.clear();
    EXPECT_FALSE(peer.hasOwner(c.selection));
    EXPECT_EQ(pb.itemTypes(), std::vector<std::vector<PasteboardType>>{});
    pb.setString("dictated");
    pb.clear();
    pb.write({});
    EXPECT_FALSE(peer.hasOwner(c.selection));
  }
}

TEST_F(X11SelectionsTest, AnotherClientTakingOverEndsOurOwnership) {
  Pasteboard& pb = sel_->clipboard();
  // Our own release (the restore's clear) is no take-over.
  pb.setString("ours");
  pb.clear();
  pb.write({{{"UTF8_STRING", bytesOf("restored")}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pb.contentReplaced());
  pb.setString("ours");
  EXPECT_FALSE(pb.contentReplaced());
  X11Peer peer(display());
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(peer.own("CLIPBOARD", {{"UTF8_STRING", bytesOf("theirs")}}));
  // The user copied something: the paster must not put an old snapshot over it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!pb.contentReplaced() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(pb.contentReplaced());
  // Read from the new owner, not from what we still remember.
  EXPECT_EQ(pb.data(0, "UTF8_STRING"), bytesOf("theirs"));
  // clear() must not take the other client's selection away.
  pb.clear();
  EXPECT_TRUE(peer.hasOwner("CLIPBOARD"));
  EXPECT_EQ(pb.itemTypes(), (std::vector<std::vector<PasteboardType>>{{"UTF8_STRING"}}));
  pb.setString("again");
  EXPECT_FALSE(pb.contentReplaced());
}

TEST_F(X11SelectionsTest, XclipReadsOurTextAndServesUsALargeImage) {
  if (!testing::runCapture({"xclip", "-version"})) GTEST_SKIP() << "xclip is not installed";
  Pasteboard& pb = sel_->clipboard();
  pb.setString("h\xc3\xa9llo");
  auto out =
      testing::runCapture({"xclip", "-display", display(), "-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
  EXPECT_EQ(out, "h\xc3\xa9llo");
  EXPECT_TRUE(eventually([&] { return pb.contentFetched(); }));
  out = testing::runCapture({"xclip", "-display", display(), "-o", "-selection", "clipboard", "-t", "STRING"});
  EXPECT_EQ(out, "h\xe9llo") << "STRING is Latin-1";

  // xclip serves 1 MiB by INCR; -quiet keeps it in the foreground so we hold its PID.
  const Bytes png = blob(1 << 20, 11);
  testing::ChildProcess xclip(
      {"xclip", "-quiet", "-display", display(), "-i", "-selection", "clipboard", "-t", "image/png"},
      std::string(png.begin(), png.end()));
  ASSERT_TRUE(eventually([&] {
    auto types = pb.itemTypes();
    return types && *types == std::vector<std::vector<PasteboardType>>{{"image/png"}};
  }));
  const auto start = SteadyClock::now();
  auto data = pb.data(0, "image/png");
  const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  std::printf("[ measure  ] 1 MiB image/png read from xclip: %.1f ms\n", ms);
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(*data == png);
}

// A request naming our serving window as requestor had us select and later
// clear events on that window; taking ownership waits for a PropertyNotify
// there, so every later setString timed out.
TEST_F(X11SelectionsTest, RequestsNamingOurOwnWindowLeaveOwnershipWorking) {
  X11Selections::Options options;
  options.incrStallTimeout = std::chrono::milliseconds(200);
  auto opened = X11Selections::open(display().c_str(), options);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Pasteboard& pb = (*opened)->clipboard();
  struct Case {
    const char* name;
    bool ownWindow;  // else the root window
    std::size_t size;
  };
  for (const Case& c : {Case{"own window, small", true, 64}, Case{"own window, INCR", true, 600 * 1024},
                        Case{"root, small", false, 64}, Case{"root, INCR", false, 600 * 1024}}) {
    SCOPED_TRACE(c.name);
    pb.clear();
    pb.write({{{"image/png", blob(c.size, 3)}}});
    Display* d = XOpenDisplay(display().c_str());
    ASSERT_NE(d, nullptr);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Window ours = XGetSelectionOwner(d, clipboard);
    ASSERT_NE(ours, static_cast<Window>(None));
    XConvertSelection(d, clipboard, XInternAtom(d, "image/png", False), XInternAtom(d, "HB_TEST_PROP", False),
                      c.ownWindow ? ours : DefaultRootWindow(d), CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
    // Long enough for a started INCR transfer to be dropped as stalled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto start = SteadyClock::now();
    pb.setString("after");
    const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    EXPECT_LT(ms, 100) << "taking ownership waited for its time-out";
    X11Peer peer(display());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer.read("CLIPBOARD", "UTF8_STRING").data, bytesOf("after"));
  }
}

// A clipboard manager after the freedesktop convention: it owns
// CLIPBOARD_MANAGER, and on SAVE_TARGETS reads every target of CLIPBOARD,
// takes CLIPBOARD over with them and answers the request.
class StubClipboardManager {
 public:
  explicit StubClipboardManager(const std::string& display) : display_(display), keeper_(display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_ || !keeper_.ok()) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD_MANAGER", False), window_, CurrentTime);
    XSync(d_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~StubClipboardManager() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return thread_.joinable(); }
  int saves() const { return saves_; }

 private:
  void run() {
    const Atom saveTargets = XInternAtom(d_, "SAVE_TARGETS", False);
    while (!stop_) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        if (req.target == saveTargets && save()) {
          XChangeProperty(d_, req.requestor, req.property, XInternAtom(d_, "NULL", False), 32, PropModeReplace, nullptr,
                          0);
          reply.property = req.property;
          ++saves_;
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  bool save() {
    X11Peer reader(display_);
    auto targets = reader.targets("CLIPBOARD");
    if (!reader.ok() || !targets) return false;
    std::vector<X11Peer::Offer> offers;
    for (const std::string& t : *targets) {
      if (t == "TARGETS" || t == "TIMESTAMP" || t == "MULTIPLE") continue;
      X11Peer::Read r = reader.read("CLIPBOARD", t, std::chrono::milliseconds(500));
      if (r.data) offers.push_back({t, *r.data});
    }
    return keeper_.own("CLIPBOARD", std::move(offers));
  }

  std::string display_;
  X11Peer keeper_;  // serves what was saved
  Display* d_ = nullptr;
  Window window_ = None;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
};

// Quitting after a restore left the user's clipboard only in our process, so
// it ended with us; it is handed to the clipboard manager where one runs.
TEST_F(X11SelectionsTest, QuittingHandsTheClipboardToTheClipboardManager) {
  const Bytes html = bytesOf("<b>ORIGINAL</b>");
  const Bytes png = blob(600 * 1024, 5);  // served to the manager by INCR
  for (const bool withManager : {true, false}) {
    SCOPED_TRACE(withManager ? "a manager runs" : "no manager");
    std::optional<StubClipboardManager> manager;
    if (withManager) {
      manager.emplace(display());
      ASSERT_TRUE(manager->ok());
    }
    auto opened = X11Selections::open(display().c_str());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    (*opened)->clipboard().write({{{"UTF8_STRING", bytesOf("ORIGINAL")}, {"text/html", html}, {"image/png", png}}});
    (*opened)->primary().setString("selected");

    const auto start = SteadyClock::now();
    opened->reset();
    const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    std::printf("[ measure  ] quit %s: %.1f ms\n", withManager ? "handing over to the manager" : "alone", ms);
    X11Peer peer(display());
    ASSERT_TRUE(peer.ok());
    if (withManager) {
      EXPECT_EQ(manager->saves(), 1);
      EXPECT_LT(ms, 1000);
      EXPECT_EQ(peer.read("CLIPBOARD", "UTF8_STRING").data, bytesOf("ORIGINAL"));
      EXPECT_EQ(peer.read("CLIPBOARD", "text/html").data, html);
      EXPECT_EQ(peer.read("CLIPBOARD", "image/png").data, png);
    } else {
      EXPECT_LT(ms, 200) << "nobody to wait for";
      EXPECT_FALSE(peer.hasOwner("CLIPBOARD"));
    }
    // The convention covers CLIPBOARD only.
    EXPECT_FALSE(peer.hasOwner("PRIMARY"));
    manager.reset();
  }
}

// Xlib's default handlers exit the process: a protocol error on any Xlib
// connection other than the selections' own two, or the X server going away
// while the serving thread waits on it. Neither may end the client.
// Run in a child process: exits 0 when the client survived both faults and
// its calls then answered at once.
void survivesXFaults() {
  auto server = Xvfb::start(92);
  if (!server) std::exit(3);
  auto opened = X11Selections::open(server->name().c_str());
  if (!opened.ok()) std::exit(4);
  Pasteboard& pb = (*opened)->clipboard();
  pb.setString("dictated");
  // Another connection of the process, opened without our help.
  Display* other = XOpenDisplay(server->name().c_str());
  if (!other) std::exit(5);
  XDestroyWindow(other, 0x7fffff);  // BadWindow
  XSync(other, False);
  XCloseDisplay(other);

  server.reset();  // the X server ends
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = SteadyClock::now();
  const bool unreadable = !pb.itemTypes() && !pb.data(0, "UTF8_STRING");
  pb.setString("later");
  const auto ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  opened->reset();
  std::fprintf(stderr, "after the loss: unreadable=%d, calls took %.0f ms\n", unreadable ? 1 : 0, ms);
  std::exit(unreadable && ms < 100 ? 0 : 6);
}

// Xlib's default handlers exit the process: a protocol error on any Xlib
// connection other than the selections' own two, or the X server going away
// while the serving thread waits on it. Neither may end the client.
TEST(X11SelectionsFaults, ProtocolErrorsAndALostServerAreLoggedNotFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(survivesXFaults(), ::testing::ExitedWithCode(0),
              "X11 error ignored: BadWindow(.|\n)*connection to the X server was lost");
}

TEST(X11SelectionsOpen, FailsCleanlyWithoutADisplay) {
  auto opened = X11Selections::open(":9999");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("cannot open display \":9999\""), std::string::npos)
      << opened.error().message();
}

}  // namespace
}  // namespace hb::app
