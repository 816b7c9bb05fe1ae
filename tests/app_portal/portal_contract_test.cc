// The portal clients against a stand-in portal (fake_portal.py) on a private
// dbus-daemon: which calls they make in which order, what reaches our
// handlers, and how refusals read. The waits are real (D-Bus replies come
// from another process), each bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "app/core/dictation/paster.h"
#include "app/core/hotkeys/shortcut_debounce.h"
#include "app/linux/portal/evdev_keys.h"
#include "app/linux/portal/portal_global_shortcuts.h"
#include "app/linux/portal/portal_remote_desktop.h"
#include "app/linux/portal/portal_request.h"
#include "app/qt/qt_main_loop.h"
#include "app/testing/temp_dir.h"
#include "base/clock.h"

// The test's own environment is copied into every child, so a spawned process inherits all of the
// test's variables, with the extraEnv entries added after them.
extern char** environ;

namespace hb::app {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
using Edge = std::pair<ShortcutId, ShortcutEdge>;
using namespace std::chrono_literals;

// A child process of this test, killed by its PID and reaped at the end.
class Child {
 public:
  // argv and envp hold pointers into the strings of argv and the local env vector, and both
  // outlive the posix_spawn call. A key that is in both environ and extraEnv appears twice in
  // envp.
  Child(const Strings& argv, const std::map<std::string, std::string>& extraEnv) {
    Strings env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& [k, v] : extraEnv) env.push_back(std::string(k).append("=").append(v));
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    // posix_spawn reads both arrays up to a terminating null pointer.
    args.push_back(nullptr);
    envp.push_back(nullptr);
    // args[0] is used as a path with no PATH search, so callers pass absolute paths. If the spawn
    // fails, pid_ is set to -1, and the destructor then skips kill and waitpid.
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  // The destructor sends SIGTERM and then waits for the child without a timeout, so it returns
  // only after the child has exited. A child that ignored SIGTERM would block here.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  // This stays -1 when spawning failed. The destructor acts only on positive pids.
  pid_t pid_ = -1;
};

// Runs Qt's event loop until `done` holds or `limit` passes.
template <class F>
bool spinUntil(F done, std::chrono::milliseconds limit = 5s) {
  // Each pass runs a nested event loop for at most 5 ms, so D-Bus replies and Qt timers are
  // delivered between checks of `done`. The deadline is checked only before a pass, so the overrun
  // is at most one slice. The function returns true at once if `done` already holds.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The event loop keeps running for d, so queued signals and timers still fire. The extra second on
// the limit stops spinUntil from giving up before its own condition becomes true.
void spinFor(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  spinUntil([&] { return std::chrono::steady_clock::now() >= end; }, d + 1s);
}

class PortalTest : public ::testing::Test {
 public:
  // QCoreApplication keeps references to argc and argv, so they are static and outlive it. The
  // application is created only if none exists yet in this process.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "app_portal_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    // The config sets up a session-type bus on a socket inside a temp dir, with EXTERNAL auth and
    // a default policy that allows sending anywhere, owning any name and eavesdropping. This lets
    // the portal process claim the desktop portal name.
    busDir = new testing::TempDir;
    const std::string socket = busDir->file("bus");
    const std::string config = busDir->write(
        "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:path=" +
            socket +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
            "</policy></busconfig>\n");
    address = new std::string("unix:path=" + socket);
    // With --nofork, the pid from posix_spawn is the daemon itself, so Child's kill and waitpid
    // reach it.
    bus = new Child({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}, {});
    // Readiness here means only that the socket file exists. A failing ASSERT returns from this
    // static function, and the later tests then fail when they connect.
    ASSERT_TRUE(spinUntil([&] { return std::filesystem::exists(socket); })) << "no private bus";
  }
  // The daemon is killed before its temp dir with the socket and config is removed.
  static void TearDownTestSuite() {
    delete bus;
    delete busDir;
    delete address;
  }

  // Each test uses a fresh connection name, because connectToBus hands back an existing connection
  // when the name is reused. A new name gives every test its own connection and unique bus name.
  void SetUp() override {
    static int n = 0;
    connName = "hb-portal-test-" + std::to_string(++n);
    conn = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(*address), QString::fromStdString(connName)));
    ASSERT_TRUE(conn->isConnected());
  }
  // The portal is stopped while conn is still open, because stopPortal watches the bus through
  // conn. The QDBusConnection object is dropped before disconnectFromBus closes the named
  // connection.
  void TearDown() override {
    stopPortal();
    conn.reset();
    QDBusConnection::disconnectFromBus(QString::fromStdString(connName));
  }

  void startPortal(std::map<std::string, std::string> env = {}) {
    // The portal process always gets the private bus address, overriding any given value, so it
    // never reaches the user's session bus. The other env entries are switches read by
    // fake_portal.py.
    env["DBUS_SESSION_BUS_ADDRESS"] = *address;
    portal = std::make_unique<Child>(Strings{"/usr/bin/python3", FAKE_PORTAL}, env);
    // Startup counts as done only when the bus daemon reports that the portal's well-known name is
    // owned, not when the process exists.
    ASSERT_TRUE(spinUntil([&] {
      return conn->interface()->isServiceRegistered("org.freedesktop.portal.Desktop").value();
    })) << "the stand-in portal did not start";
  }

  // Waits until the bus has seen the stand-in go, so the next one starts clean.
  void stopPortal() {
    // This is a no-op when no portal runs. It is called from TearDown and in the middle of a test.
    if (!portal) return;
    portal.reset();
    EXPECT_TRUE(
        spinUntil([&] { return !conn->interface()->isServiceRegistered("org.freedesktop.portal.Desktop").value(); }));
  }

  // Makes a blocking call on the portal's test-only interface at the desktop object path. The
  // reply carries whatever the portal returns, for example a JSON string for Calls.
  QDBusMessage control(const QString& method, const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                    "net.hushbeacon.FakePortal", method);
    m.setArguments(args);
    return conn->call(m);
  }
  // Each entry of the parsed array is [method, args...], which is how callsOf and methods read it.
  // If the reply has no argument, the empty string makes json::parse throw.
  json calls() { return json::parse(control("Calls").arguments().value(0).toString().toStdString()); }
  // The recorded calls of `method`, each as its argument list.
  std::vector<json> callsOf(const std::string& method) {
    std::vector<json> out;
    for (const json& c : calls()) {
      // The method name is dropped and its arguments are kept. For example, ["Close", h] becomes
      // [h].
      if (c[0] == method) out.emplace_back(c.begin() + 1, c.end());
    }
    return out;
  }
  Strings methods() {
    Strings out;
    // Only the method names are kept, in the order the portal recorded them, so tests can check
    // the order of calls.
    for (const json& c : calls()) out.push_back(c[0]);
    return out;
  }
  Strings pasted() {
    Strings out;
    // Returns the texts the portal reports as read from the clipboard, oldest first.
    for (const QString& s : control("Pasted").arguments().value(0).toStringList()) out.push_back(s.toStdString());
    return out;
  }

  // These pointers are shared by the whole suite. They are set in SetUpTestSuite and deleted in
  // TearDownTestSuite, so one bus serves every test.
  static testing::TempDir* busDir;
  static Child* bus;
  static std::string* address;
  std::string connName;
  std::unique_ptr<QDBusConnection> conn;
  std::unique_ptr<Child> portal;
  // This collects the messages passed to the clients' error callbacks by the helper structs below.
  std::vector<std::string> errors;
};

testing::TempDir* PortalTest::busDir = nullptr;
Child* PortalTest::bus = nullptr;
std::string* PortalTest::address = nullptr;

// Triggers are written in lower case here. The tests expect them sent upper-cased except for the
// final key, so "ctrl+alt+space" goes out as "CTRL+ALT+space".
const std::vector<ShortcutBinding> kBindings{{ShortcutId::hold, "ctrl+alt+space", "Hold to dictate"},
                                             {ShortcutId::toggle, "ctrl+alt+d", "Start or stop dictation"}};

// ---- GlobalShortcuts ----

struct ShortcutsUnderTest {
  // loop is declared before source and debounced, so it is constructed first and destroyed last.
  // debounced wraps source and is given the loop. The ready callback only sets ready, and the
  // error callback appends to the test's errors.
  explicit ShortcutsUnderTest(PortalTest& t)
      : source(
            *t.conn, [&t](const Error& e) { t.errors.push_back(e.message()); }, [this] { ready = true; }),
        debounced(source, loop) {}
  qt::QtMainLoop loop;
  PortalGlobalShortcuts source;
  DebouncedShortcuts debounced;
  std::vector<Edge> seen;
  bool ready = false;
};

TEST_F(PortalTest, RegistersFirstBindsStableIdsAndDeliversOnlyOurSessionsEdges) {
  startPortal();
  ShortcutsUnderTest s(*this);
  s.debounced.bind(kBindings, [&](ShortcutId id, ShortcutEdge e) { s.seen.emplace_back(id, e); });
  // The wait ends on either outcome, so a portal error fails the test with its message rather than
  // with a timeout.
  ASSERT_TRUE(spinUntil([&] { return s.ready || !errors.empty(); }));
  // The text after << is evaluated only when the assertion fails, so errors.front() is read only
  // when errors is not empty.
  ASSERT_TRUE(errors.empty()) << errors.front();
  // Register comes first, then a session, then a bind into that session.
  EXPECT_EQ(methods(), (Strings{"Register", "GlobalShortcuts.CreateSession", "BindShortcuts"}));
  EXPECT_EQ(callsOf("Register").at(0), json({"net.hushbeacon.HushBeacon"}));
  const json bound = callsOf("BindShortcuts").at(0);
  // The session the client reports is the one it passed to BindShortcuts.
  EXPECT_EQ(bound[0], s.source.sessionHandle().toStdString());
  EXPECT_EQ(bound[1],
            json::parse(R"([["hold", {"description": "Hold to dictate", "preferred_trigger": "CTRL+ALT+space"}],
                                      ["toggle", {"description": "Start or stop dictation", "preferred_trigger": "CTRL+ALT+d"}]])"));

  // The stand-in sends every edge to a stranger's session and to none as well.
  control("Shortcut", {"hold", true});
  // Only the first press reaches the handler. The copies the portal sends to other sessions add
  // nothing.
  ASSERT_TRUE(spinUntil([&] { return s.seen.size() == 1; }));
  // The hold's release is sent before the toggle's press, yet it arrives third, after the toggle
  // press.
  control("Shortcut", {"hold", false});
  control("Shortcut", {"toggle", true});
  ASSERT_TRUE(spinUntil([&] { return s.seen.size() == 2; }));
  ASSERT_TRUE(spinUntil([&] { return s.seen.size() == 3; }));  // the hold's release, 40 ms late
  // The extra time lets any duplicate or stray edge reach seen before the comparison.
  spinFor(100ms);
  EXPECT_EQ(s.seen, (std::vector<Edge>{{ShortcutId::hold, ShortcutEdge::press},
                                       {ShortcutId::toggle, ShortcutEdge::press},
                                       {ShortcutId::hold, ShortcutEdge::release}}));

  // Nothing after unbind, and the session is closed.
  s.debounced.unbind();
  // A press after unbind must not reach the handler.
  control("Shortcut", {"hold", true});
  spinFor(100ms);
  EXPECT_EQ(s.seen.size(), 3u);
  // Unbinding closes exactly the session that was bound above.
  EXPECT_EQ(callsOf("Close").at(0), json({bound[0]}));
}

TEST_F(PortalTest, RebindingClosesTheOldSessionAndRegistersOnce) {
  startPortal();
  ShortcutsUnderTest s(*this);
  // This binds on source directly, without the debouncer.
  s.source.bind(kBindings, [&](ShortcutId id, ShortcutEdge e) { s.seen.emplace_back(id, e); });
  ASSERT_TRUE(spinUntil([&] { return s.ready; }));
  const std::string first = s.source.sessionHandle().toStdString();
  // ready is reset so the next wait sees the second bind finish, not the first.
  s.ready = false;
  s.source.bind({{ShortcutId::hold, "f13", "Hold to dictate"}},
                [&](ShortcutId id, ShortcutEdge e) { s.seen.emplace_back(id, e); });
  ASSERT_TRUE(spinUntil([&] { return s.ready; }));
  // Register appears once. A second bind closes the old session and creates a new one without
  // registering again.
  EXPECT_EQ(methods(), (Strings{"Register", "GlobalShortcuts.CreateSession", "BindShortcuts", "Close",
                                "GlobalShortcuts.CreateSession", "BindShortcuts"}));
  EXPECT_EQ(callsOf("Close").at(0), json({first}));
  // "f13" is sent as "F13".
  EXPECT_EQ(callsOf("BindShortcuts").at(1)[1],
            json::parse(R"([["hold", {"description": "Hold to dictate", "preferred_trigger": "F13"}]])"));
  // One press from the one live session, not one per session ever made.
  control("Shortcut", {"hold", true});
  ASSERT_TRUE(spinUntil([&] { return !s.seen.empty(); }));
  // The extra time would let a second press from a stale session show up.
  spinFor(100ms);
  EXPECT_EQ(s.seen, (std::vector<Edge>{{ShortcutId::hold, ShortcutEdge::press}}));
}

TEST_F(PortalTest, DesktopRepeatsWhileHeldStayOneHold) {
  startPortal();
  ShortcutsUnderTest s(*this);
  s.debounced.bind(kBindings, [&](ShortcutId id, ShortcutEdge e) { s.seen.emplace_back(id, e); });
  ASSERT_TRUE(spinUntil([&] { return s.ready; }));
  control("Shortcut", {"hold", true});
  // Four repeats arrive 20 ms apart while the key is held. The debouncer must fold them into the
  // one press.
  for (int i = 0; i < 4; ++i) {
    spinFor(20ms);
    control("Repeat", {"hold"});
  }
  // This waits past the repeats so that any edge they caused would have arrived before the check.
  spinFor(150ms);
  EXPECT_EQ(s.seen, (std::vector<Edge>{{ShortcutId::hold, ShortcutEdge::press}}));
  control("Shortcut", {"hold", false});
  // The real release still comes through after the repeats.
  ASSERT_TRUE(spinUntil([&] { return s.seen.size() == 2; }));
  EXPECT_EQ(s.seen.back(), (Edge{ShortcutId::hold, ShortcutEdge::release}));
}

TEST_F(PortalTest, MissingAppIdIsAClearError) {
  // With this switch, CreateSession fails with the portal's app id message.
  startPortal({{"FAKE_PORTAL_NO_REGISTRY", "1"}});
  ShortcutsUnderTest s(*this);
  s.source.bind(kBindings, [&](ShortcutId id, ShortcutEdge e) { s.seen.emplace_back(id, e); });
  ASSERT_TRUE(spinUntil([&] { return !errors.empty(); }));
  // There is exactly one error. The failure is reported once and the client goes no further.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("GlobalShortcuts portal: CreateSession: An app id is required")) << errors[0];
  EXPECT_NE(errors[0].find("net.hushbeacon.HushBeacon"), std::string::npos) << errors[0];
  EXPECT_FALSE(s.ready);
  EXPECT_TRUE(callsOf("BindShortcuts").empty());
}

// ---- RemoteDesktop and Clipboard ----

struct RemoteUnderTest {
  // The token store is a getter and a setter over the caller's optional, so the test sees each
  // token the client saves. token must outlive this object. loop is constructed before remote.
  RemoteUnderTest(PortalTest& t, std::optional<std::string>& token, PortalRemoteDesktop::Options options)
      : remote(
            *t.conn, loop, {[&token] { return token; }, [&token](const std::string& v) { token = v; }},
            [&t](const Error& e) { t.errors.push_back(e.message()); }, options) {}
  qt::QtMainLoop loop;
  PortalRemoteDesktop remote;
};

// Sessions close 200 ms after use, and several tests wait for that close.
PortalRemoteDesktop::Options quickClose() {
  PortalRemoteDesktop::Options o;
  o.linger = 200ms;
  return o;
}

// Shift+Insert as a press and a release, each carrying the Shift modifier.
const std::vector<KeyStroke> kShiftInsert{{Key::kInsert, true, Modifier::kShift},
                                          {Key::kInsert, false, Modifier::kShift}};

TEST_F(PortalTest, KeystrokesAsEvdevCodesInASessionPerDictationWithTheTokenRenewed) {
  startPortal();
  std::optional<std::string> token;
  RemoteUnderTest r(*this, token, quickClose());

  // First dictation: the session opens when recording starts, before the keystroke.
  r.remote.keys().prepare();
  // prepare opens the session without any keystroke.
  ASSERT_TRUE(spinUntil([&] { return r.remote.sessionRunning() || !errors.empty(); }));
  ASSERT_TRUE(errors.empty()) << errors.front();
  // The first start saves the token the portal handed out.
  EXPECT_EQ(token, "token-1");
  // No restore_token is sent, because none was stored yet.
  EXPECT_EQ(callsOf("SelectDevices").at(0)[1], json::parse(R"({"types": 1, "persist_mode": 2})"));
  r.remote.keys().post(kShiftInsert);
  // After the keystrokes, the session closes on its own once the linger has passed.
  ASSERT_TRUE(spinUntil([&] { return !r.remote.sessionRunning(); })) << "the session stays open";
  const std::string first = callsOf("Start").at(0)[0];
  Strings keys;
  for (const json& c : callsOf("NotifyKeyboardKeycode")) {
    EXPECT_EQ(c[0], first);
    // Each NotifyKeyboardKeycode call becomes "<code> down" or "<code> up", from its keycode and
    // state arguments.
    keys.push_back(std::to_string(int(c[1])) + (int(c[2]) ? " down" : " up"));
  }
  // The modifier wraps the key: Shift goes down before Insert (110) and comes up after it,
  // although each KeyStroke carries Shift separately.
  EXPECT_EQ(keys, (Strings{"42 down", "110 down", "110 up", "42 up"}));
  EXPECT_EQ(callsOf("Close").at(0), json({first}));

  // Second dictation without prepare: opened by the keystroke itself, with the token the first start gave.
  r.remote.keys().post(kShiftInsert);
  // 8 is four keycode calls from each of the two dictations.
  ASSERT_TRUE(spinUntil([&] { return callsOf("NotifyKeyboardKeycode").size() == 8 || !errors.empty(); }));
  ASSERT_TRUE(errors.empty()) << errors.front();
  // The second SelectDevices sends the token that the first Start saved.
  EXPECT_EQ(callsOf("SelectDevices").at(1)[1],
            json::parse(R"({"types": 1, "persist_mode": 2, "restore_token": "token-1"})"));
  // The second start replaces the stored token.
  EXPECT_EQ(token, "token-2");
  // Every dictation gets a new session.
  EXPECT_NE(callsOf("Start").at(1)[0], first);
  ASSERT_TRUE(spinUntil([&] { return callsOf("Close").size() == 2; }));
}

TEST_F(PortalTest, RefusedConsentIsAClearMessageAndSendsNothing) {
  // Each consent code gets its own portal and a cleared errors list. The portal is stopped at the
  // end of each pass, so the next pass starts on a bus without it.
  for (const char* code : {"1", "2"}) {
    SCOPED_TRACE(code);
    startPortal({{"FAKE_PORTAL_CONSENT", code}});
    errors.clear();
    // A token saved earlier must survive the refusal unchanged.
    std::optional<std::string> token = "token-7";
    RemoteUnderTest r(*this, token, quickClose());
    r.remote.keys().post(kShiftInsert);
    ASSERT_TRUE(spinUntil([&] { return !errors.empty(); }));
    EXPECT_TRUE(errors[0].starts_with("RemoteDesktop portal: Start: the request was ")) << errors[0];
    // Code "1" reads as cancelled by the user; code "2" reads as refused without consent.
    EXPECT_NE(errors[0].find(std::string(code) == "1" ? "cancelled by the user" : "without the user's consent"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find(": keyboard control was not allowed (no paste keystroke was sent)"), std::string::npos)
        << errors[0];
    // On refusal, no keystroke reaches the portal.
    EXPECT_TRUE(callsOf("NotifyKeyboardKeycode").empty());
    EXPECT_FALSE(r.remote.sessionRunning());
    EXPECT_EQ(token, "token-7");
    stopPortal();
  }
}

TEST_F(PortalTest, KeystrokesForASessionThatStartedTooLateAreDropped) {
  // By the time the user consents the paster may have put the old clipboard
  // back: a late Shift+Insert would paste that instead of the dictated text.
  startPortal({{"FAKE_PORTAL_START_MS", "400"}});
  std::optional<std::string> token;
  PortalRemoteDesktop::Options options = quickClose();
  options.staleStrokes = 150ms;
  RemoteUnderTest r(*this, token, options);
  r.remote.keys().post(kShiftInsert);
  ASSERT_TRUE(spinUntil([&] { return !errors.empty(); }));
  // The dropped paste is reported as an error, not silently skipped.
  EXPECT_NE(errors[0].find("took too long"), std::string::npos) << errors[0];
  EXPECT_TRUE(callsOf("NotifyKeyboardKeycode").empty());
  EXPECT_EQ(token, "token-1") << "the new token is kept even when this paste is skipped";
  // The late session is still closed after the linger.
  ASSERT_TRUE(spinUntil([&] { return callsOf("Close").size() == 1; }));
}

TEST_F(PortalTest, PasteThroughTheClipboardPortalRestoresTheUsersText) {
  // The stand-in's "focused text field" reads CLIPBOARD when Shift+Insert arrives.
  startPortal({{"FAKE_PORTAL_PASTE_ON_KEY", "1"}});
  std::optional<std::string> token;
  RemoteUnderTest r(*this, token, {});
  // The user's text is on the clipboard before the session opens, so the client sees an existing
  // owner.
  control("Copy", {QString(Pasteboard::kPlainText), "the user's own text"});
  r.remote.keys().prepare();
  ASSERT_TRUE(spinUntil([&] { return r.remote.sessionRunning(); }));
  // Preparing a session requests clipboard access exactly once.
  EXPECT_EQ(callsOf("RequestClipboard").size(), 1u);
  Pasteboard& clip = r.remote.clipboard();
  // itemTypes has no value until the portal reports an owner change.
  ASSERT_TRUE(spinUntil([&] { return clip.itemTypes().has_value(); })) << "the owner change never arrived";
  EXPECT_EQ(clip.itemTypes(), (std::vector<std::vector<PasteboardType>>{{Pasteboard::kPlainText}}));

  SystemClock clock;
  // The paster writes through the portal clipboard and sends Shift+Insert through the session's
  // keys.
  Paster paster({clip}, r.remote.keys(), r.loop, clock, Paster::kShiftInsert);
  paster.paste("hello world");
  // The dictated text is offered under three MIME types.
  EXPECT_EQ(callsOf("SetSelection").at(0)[1],
            json({Pasteboard::kPlainText, "text/plain", "x-kde-passwordManagerHint"}));
  ASSERT_TRUE(spinUntil([&] { return pasted().size() == 1; })) << "the target never read our text";
  EXPECT_EQ(pasted(), Strings{"hello world"});
  // The user's text was fetched so it could be put back. Nothing else has taken over the clipboard
  // yet.
  EXPECT_TRUE(clip.contentFetched());
  EXPECT_FALSE(clip.contentReplaced());

  // The paster puts the user's text back; a later paste in the target gets it.
  ASSERT_TRUE(spinUntil([&] { return callsOf("SetSelection").size() == 2; }));
  // The second SetSelection, which offers only plain text, puts the user's text back.
  EXPECT_EQ(callsOf("SetSelection").at(1)[1], json({Pasteboard::kPlainText}));
  // A paste after the restore reads the user's own text.
  control("Paste", {QString(Pasteboard::kPlainText)});
  ASSERT_TRUE(spinUntil([&] { return pasted().size() == 2; }));
  EXPECT_EQ(pasted().back(), "the user's own text");

  // Another program copying takes the clipboard over.
  control("Copy", {QString(Pasteboard::kPlainText), "newer"});
  // Another program copying sets contentReplaced.
  ASSERT_TRUE(spinUntil([&] { return clip.contentReplaced(); }));
  // Once the clipboard is taken over, the session ends by itself.
  ASSERT_TRUE(spinUntil([&] { return !r.remote.sessionRunning(); }, 5s));
}

// /proc/self/task has one entry per thread of this process, so counting its entries gives the
// thread count.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each SelectionTransfer started a detached thread with a copy of the data,
// with no bound on their number; one ending after teardown posted to a main
// loop that was gone.
TEST_F(PortalTest, ServedTransfersShareOneBoundedWriterThatEndsWithTheObject) {
  startPortal();
  std::optional<std::string> token;
  PortalRemoteDesktop::Options options;
  options.linger = 10s;  // the session stays while the test reads
  // The object is held by pointer so the test can destroy it at a chosen moment and time that.
  auto r = std::make_unique<RemoteUnderTest>(*this, token, options);
  r->remote.keys().prepare();
  ASSERT_TRUE(spinUntil([&] { return r->remote.sessionRunning(); }));
  // Larger than a pipe holds, and the stand-in reads a pipe only once told
  // the write is done: every write stalls.
  r->remote.clipboard().write({{{"image/png", Bytes(1 << 20, 7)}}});
  ASSERT_TRUE(spinUntil([&] { return callsOf("SetSelection").size() == 1; }));
  // The baseline thread count is taken after setup threads have had time to start.
  spinFor(100ms);

  // The count is taken before any paste request, so any writer thread started for them shows as a
  // rise.
  const std::size_t before = threadCount();
  std::size_t most = before;
  // Twenty paste requests are sent back to back, all for the same large selection.
  for (int i = 0; i < 20; ++i) control("Paste", {"image/png"});
  // Beyond the one being served and the few allowed to wait, refused at once.
  const auto refusedAtOnce = [&] { return callsOf("SelectionWriteDone").size() >= 20 - 1 - options.maxQueuedWrites; };
  ASSERT_TRUE(spinUntil([&] {
    // The thread count is sampled on every pass, so a short burst of threads would be caught.
    most = std::max(most, threadCount());
    return refusedAtOnce();
  }));
  // A 0 in SelectionWriteDone means the request was refused, so every answer so far must be a
  // refusal.
  for (const json& call : callsOf("SelectionWriteDone")) EXPECT_EQ(call[1], 0) << "refused";
  EXPECT_LE(most, before + 1) << "one writer thread, not one per request";

  // Teardown with writes still waiting ends them within a poll slice.
  ASSERT_LT(callsOf("SelectionWriteDone").size(), 20u);
  const auto start = std::chrono::steady_clock::now();
  // Destroying the object must end the writer while writes are still queued.
  r.reset();
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The number pending is 20 minus the SelectionWriteDone calls seen so far.
  std::printf("[ measure  ] teardown with %zu writes pending: %.1f ms\n", 20 - callsOf("SelectionWriteDone").size(),
              ms);
  // Teardown must finish within 500 ms even with writes pending.
  EXPECT_LT(ms, 500);
  spinFor(1200ms);  // a write that outlived the object would post now
  // The writer thread is gone once the object is destroyed.
  EXPECT_LE(threadCount(), before);
}

// Reading another program's clipboard waited up to the time-out for each
// piece, with no bound in all: an owner handing out a byte at a time held
// the main loop for as long as it liked.
TEST_F(PortalTest, ATricklingClipboardOwnerCostsOneBoundedRead) {
  // The portal hands out clipboard data one piece every 50 ms.
  startPortal({{"FAKE_PORTAL_TRICKLE_MS", "50"}});
  std::optional<std::string> token;
  RemoteUnderTest r(*this, token, {});
  // 200 characters at one piece every 50 ms would take 200 × 50 ms = 10 s to read in full.
  control("Copy", {QString(Pasteboard::kPlainText), QString(200, QChar('x'))});
  r.remote.keys().prepare();
  ASSERT_TRUE(spinUntil([&] { return r.remote.sessionRunning(); }));
  Pasteboard& clip = r.remote.clipboard();
  ASSERT_TRUE(spinUntil([&] { return clip.itemTypes().has_value(); })) << "the owner change never arrived";
  const auto start = std::chrono::steady_clock::now();
  // nullopt means the read was abandoned rather than completed.
  EXPECT_EQ(clip.data(0, Pasteboard::kPlainText), std::nullopt);  // 10 s of trickle
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ measure  ] trickling owner read given up after %.0f ms\n", ms);
  // The whole read is bounded well below the 10 s a full trickle would take.
  EXPECT_LT(ms, 1500);
}

TEST_F(PortalTest, InterfaceVersionsTellWhichPortalsExist) {
  // Before startPortal, nothing owns the portal name, so no version is known.
  EXPECT_EQ(portal::interfaceVersion(*conn, "org.freedesktop.portal.RemoteDesktop"), std::nullopt)
      << "no portal on the bus yet";
  startPortal();
  // Each present interface reports the version the portal gives it; an interface the portal lacks
  // yields nullopt.
  EXPECT_EQ(portal::interfaceVersion(*conn, "org.freedesktop.portal.GlobalShortcuts"), 1u);
  EXPECT_EQ(portal::interfaceVersion(*conn, "org.freedesktop.portal.RemoteDesktop"), 2u);
  EXPECT_EQ(portal::interfaceVersion(*conn, "org.freedesktop.portal.ScreenCast"), std::nullopt);
}

TEST(EvdevKeys, EveryHotkeyKeyAndThePasteKeysHaveCodes) {
  for (KeyCode k : {Key::kV, Key::kInsert, Key::kReturn, Key::kSpace, Key::kForwardDelete}) {
    // On failure, the key code that has no evdev code is printed.
    EXPECT_TRUE(evdevKey(k).has_value()) << k;
  }
  EXPECT_EQ(evdevKey(Key::kV), 47);
  EXPECT_EQ(evdevKey(Key::kInsert), 110);
  // Function has no evdev code and is left out. Control and Shift come in that order, as 29 then
  // 42.
  EXPECT_EQ(evdevModifiers(Modifier::kControl | Modifier::kShift | Modifier::kFunction), (std::vector<int>{29, 42}));
  // An unknown key code yields nullopt rather than a guessed code.
  EXPECT_FALSE(evdevKey(10).has_value());  // no key of ours has code 10
}

}  // namespace
}  // namespace hb::app
