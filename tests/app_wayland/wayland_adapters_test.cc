// The Wayland adapters against a private headless sway (scripts/lib/sway.sh)
// and real data-control clients (wl-copy, wl-paste). Skips when sway or
// wl-clipboard is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "app/linux/wayland/wayland_connection.h"
#include "app/linux/wayland/wayland_key_injector.h"
#include "app/linux/wayland/wayland_selections.h"

namespace hb::app {
namespace {

const std::string kLib = std::string(HB_SOURCE_DIR) + "/scripts/lib/sway.sh";

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs `script` in bash with the sway library loaded; returns its exit code
// and fills `out` with its standard output.
int bash(const std::string& script, std::string* out = nullptr) {
  const std::string cmd = "bash -c " + shellQuote(". " + shellQuote(kLib) + "; " + script);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WaylandAdaptersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/hb-wlwlr-test.XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string out;
    const int rc = bash("HB_SWAY_OWNER_PID=" + std::to_string(::getpid()) + " hb_sway_start " + shellQuote(dir_) +
                            " >&2 && printf %s \"$HB_SWAY_WAYLAND\"",
                        &out);
    if (rc == 0) {
      display_ = out;
    } else {
      startRc_ = rc;
    }
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) (void)bash("hb_sway_stop " + shellQuote(dir_));
  }

  void SetUp() override {
    if (display_.empty()) {
      if (startRc_ == 77) GTEST_SKIP() << "sway is not installed";
      FAIL() << "the private sway did not start";
    }
    if (bash("command -v wl-copy && command -v wl-paste") != 0) GTEST_SKIP() << "wl-clipboard is not installed";
    auto c = WaylandConnection::open(display_);
    ASSERT_TRUE(c.ok()) << c.error().message();
    connection_ = std::move(*c);
    auto s = WaylandSelections::open(*connection_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    selections_ = std::move(*s);
  }

  // Runs `command` (sh) as the session's user, inside the session.
  int inSession(const std::string& command, std::string* out = nullptr) {
    return bash("HB_SWAY_DIR=" + shellQuote(dir_) + " hb_sway_run sh -c " + shellQuote(command), out);
  }
  std::string paste(const std::string& args) {
    std::string out;
    EXPECT_EQ(inSession("timeout 5 wl-paste --no-newline " + args, &out), 0) << args;
    return out;
  }
  void copy(const std::string& args, const std::string& data) {
    const std::string file = dir_ + "/copy.in";
    std::ofstream(file, std::ios::binary) << data;
    ASSERT_EQ(inSession("wl-copy " + args + " <" + shellQuote(file)), 0);
  }
  // Polls `pred` until true or 3 s have passed.
  template <class Pred>
  static bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  static inline std::string dir_;
  static inline std::string display_;
  static inline int startRc_ = 0;
  std::unique_ptr<WaylandConnection> connection_;
  std::unique_ptr<WaylandSelections> selections_;
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(WaylandAdaptersTest, ProbeListsWhatPastingNeeds) {
  auto g = WaylandConnection::probe(display_);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_TRUE(WaylandKeyInjector::available(*g));
  EXPECT_TRUE(WaylandSelections::available(*g));
  EXPECT_TRUE(selections_->hasPrimary());
  WaylandKeyInjector keys(*connection_);
  EXPECT_TRUE(keys.connected());

  auto missing = WaylandConnection::open(dir_ + "/no-such-socket");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("cannot connect"), std::string::npos) << missing.error().message();
}

TEST_F(WaylandAdaptersTest, ReadsAnotherClientsSelectionsTypeByType) {
  std::string binary("\x89PNG\r\n\x1a\n", 8);
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7));  // more than one pipe buffer
  copy("--type image/png", binary);
  copy("--primary", "primary words");
  ASSERT_TRUE(eventually([&] {
    auto t = selections_->clipboard().itemTypes();
    return t && t->size() == 1 && (*t)[0] == std::vector<PasteboardType>{"image/png"};
  }));
  EXPECT_EQ(selections_->clipboard().data(0, "image/png"), bytesOf(binary));
  EXPECT_EQ(selections_->clipboard().data(0, "text/plain"), std::nullopt);  // not on offer
  EXPECT_EQ(selections_->clipboard().data(1, "image/png"), std::nullopt);   // a Wayland selection has one item

  auto primary = selections_->primary().itemTypes();
  ASSERT_TRUE(primary && primary->size() == 1);
  EXPECT_NE(std::find((*primary)[0].begin(), (*primary)[0].end(), "text/plain"), (*primary)[0].end());
  EXPECT_EQ(selections_->primary().data(0, "text/plain"), bytesOf("primary words"));

  ASSERT_EQ(inSession("wl-copy --clear && wl-copy --primary --clear"), 0);
  EXPECT_TRUE(eventually([&] {
    auto t = selections_->clipboard().itemTypes();
    return t && t->empty();  // empty, which is not "no item list"
  }));
}

TEST_F(WaylandAdaptersTest, DictatedTextIsServedAndItsFetchNoticed) {
  const std::string text = "grüße, hello";
  selections_->clipboard().setString(text);
  selections_->primary().setString(text);
  EXPECT_FALSE(selections_->clipboard().contentFetched());
  EXPECT_FALSE(selections_->clipboard().contentReplaced());

  // Our own content reads back without going through the compositor, and
  // that read is no fetch.
  EXPECT_EQ(selections_->clipboard().data(0, Pasteboard::kPlainText), bytesOf(text));
  EXPECT_FALSE(selections_->clipboard().contentFetched());

  std::string types;
  ASSERT_EQ(inSession("timeout 5 wl-paste --list-types", &types), 0);
  for (const char* t :
       {"text/plain;charset=utf-8\n", "text/plain\n", "UTF8_STRING\n", "TEXT\n", "x-kde-passwordManagerHint\n"}) {
    EXPECT_NE(types.find(t), std::string::npos) << t << " in " << types;
  }
  EXPECT_EQ(("\n" + types).find("\nSTRING\n"), std::string::npos) << "STRING (Latin-1) offered for non-ASCII text";
  EXPECT_FALSE(selections_->clipboard().contentFetched()) << "listing the types is no fetch";

  EXPECT_EQ(paste("--type text/plain;charset=utf-8"), text);
  EXPECT_TRUE(eventually([&] { return selections_->clipboard().contentFetched(); }));
  EXPECT_FALSE(selections_->primary().contentFetched()) << "only the selection that was read";
  EXPECT_EQ(paste("--primary --type UTF8_STRING"), text);
  EXPECT_TRUE(eventually([&] { return selections_->primary().contentFetched(); }));
}

TEST_F(WaylandAdaptersTest, AnotherClientsCopyReplacesOurText) {
  selections_->clipboard().setString("dictated");
  selections_->primary().setString("dictated");
  // Our own restore is not another client taking over.
  selections_->primary().clear();
  selections_->primary().write({{{"text/plain", bytesOf("restored")}}});
  ASSERT_EQ(paste("--primary"), "restored");
  EXPECT_FALSE(selections_->primary().contentReplaced());

  copy("", "the user copied this");
  EXPECT_TRUE(eventually([&] { return selections_->clipboard().contentReplaced(); }));
  EXPECT_FALSE(selections_->primary().contentReplaced());
  selections_->clipboard().setString("dictated again");
  EXPECT_FALSE(selections_->clipboard().contentReplaced());
}

TEST_F(WaylandAdaptersTest, WriteRestoresEveryTypeInOrderAndSurvivesReadersThatLeave) {
  std::string big(4 << 20, 'x');
  const std::vector<PasteboardItem> items{
      {{"text/html", bytesOf("<b>x</b>")}, {"image/png", bytesOf(big)}, {"text/plain", bytesOf("x")}},
      {{"text/plain", bytesOf("a second item is dropped")}}};
  selections_->clipboard().clear();
  selections_->clipboard().write(items);
  auto types = selections_->clipboard().itemTypes();
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (std::vector<std::vector<PasteboardType>>{{"text/html", "image/png", "text/plain"}}));
  std::string listed;
  ASSERT_EQ(inSession("timeout 5 wl-paste --list-types", &listed), 0);
  EXPECT_EQ(listed, "text/html\nimage/png\ntext/plain\n");

  // A reader that closes its end early: the write fails, the process lives on.
  std::string head;
  ASSERT_EQ(inSession("timeout 5 wl-paste --type image/png | head -c 10", &head), 0);
  EXPECT_EQ(head, std::string(10, 'x'));
  EXPECT_EQ(paste("--type image/png").size(), big.size());
  EXPECT_EQ(paste("--type text/html"), "<b>x</b>");
}

TEST(WaylandKeymap, CompilesWithTheKeysThePasterPresses) {
  const std::string keymap = WaylandKeyInjector::keymapText();
  ASSERT_FALSE(keymap.empty()) << "the keymap does not compile";
  for (const char* sym : {"Shift_L", "Control_L", "Insert", "Return"}) {
    EXPECT_NE(keymap.find(sym), std::string::npos) << sym;
  }
}

}  // namespace
}  // namespace hb::app
