// The avahi-daemon registrar against a stand-in avahi (fake_avahi.py) on a
// private dbus-daemon: which calls it makes, with which arguments, in which
// order, how it follows collisions and a restarted daemon, and that signals
// forged by another connection change nothing. No packet leaves the machine:
// the stand-in only records the calls.
#include "sys/avahi_registrar.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "child_helpers.h"
#include "fakes.h"
#include "temp_dir.h"

extern char** environ;

namespace hb::sys {
namespace {

using namespace hb::testing;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// A child process of this test, killed (by its PID) and reaped at the end.
class Child {
 public:
  explicit Child(const Strings& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// libdbus reads the system bus address once per process, so the whole suite
// shares one private bus; each test starts its own stand-in avahi.
class AvahiRegistrarTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    busDir = new TempDir;
    const std::string socket = *busDir / "bus";
    const std::string config = *busDir / "bus.conf";
    (void)writeFileAtomic(config,
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>system</type><listen>unix:path=" +
                              socket +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                              "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                              "<allow receive_sender=\"*\"/></policy></busconfig>\n");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    bus = new Child({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  }
  static void TearDownTestSuite() {
    delete bus;
    delete busDir;
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void startAvahi(const std::string& collide = "") {
    if (!collide.empty()) vars.set("FAKE_AVAHI_COLLIDE", collide);
    avahi = std::make_unique<Child>(Strings{"/usr/bin/python3", FAKE_AVAHI, calls});
    ASSERT_TRUE(eventually([&] { return !linesLike("[\"ready\"").empty(); })) << "the stand-in did not start";
  }
  void restartAvahi() {
    avahi.reset();
    const size_t readies = linesLike("[\"ready\"").size();
    avahi = std::make_unique<Child>(Strings{"/usr/bin/python3", FAKE_AVAHI, calls});
    ASSERT_TRUE(eventually([&] { return linesLike("[\"ready\"").size() > readies; }));
  }
  // The recorded calls whose JSON line starts with `prefix`.
  Strings linesLike(const std::string& prefix) {
    Strings out;
    Result<std::string> text = readFile(calls);
    if (!text.ok()) return out;
    for (const std::string& l : split(*text, '\n')) {
      if (startsWith(l, prefix)) out.push_back(l);
    }
    return out;
  }
  bool waitForCall(const std::string& prefix, size_t n = 1) {
    return eventually([&] { return linesLike(prefix).size() >= n; });
  }

  static net::ServiceRegistration registration() {
    net::ServiceRegistration r;
    r.instance = "Kitchen";
    r.serviceType = "_whisper._tcp";
    r.domain = "local.";
    r.port = 9000;
    r.host = "studio";               // not used: avahi publishes its own host
    r.addresses = {"192.168.1.20"};  // nor these
    r.txt = {"path=/inference", "api=whisper.cpp", "model=base.en", "version=1"};
    return r;
  }

  static TempDir* busDir;
  static Child* bus;
  TempDir dir;
  std::string calls = dir / "calls";
  ScopedEnv vars;
  WatchedLogger log;
  std::unique_ptr<Child> avahi;
};

TempDir* AvahiRegistrarTest::busDir = nullptr;
Child* AvahiRegistrarTest::bus = nullptr;

// The last quoted field of a recorded line: the unique name that "ready" and
// "EntryGroupNew" end with.
std::string lastField(const std::string& line) {
  const size_t end = line.rfind('"');
  const size_t begin = end == std::string::npos ? end : line.rfind('"', end - 1);
  return begin == std::string::npos ? "" : line.substr(begin + 1, end - begin - 1);
}

// Another connection on the bus, as any local account may open: it sends
// signals to one destination, which receives them whatever its match rules.
class Forger {
 public:
  Forger() : conn_(dbus_bus_get_private(DBUS_BUS_SYSTEM, nullptr)) {
    if (conn_) dbus_connection_set_exit_on_disconnect(conn_, false);
  }
  ~Forger() {
    if (!conn_) return;
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;

  bool connected() const { return conn_ != nullptr; }
  std::string uniqueName() const { return dbus_bus_get_unique_name(conn_); }

  bool nameOwnerChanged(const std::string& dest, const std::string& oldOwner, const std::string& newOwner) {
    DBusMessage* m = dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
    const char* name = "org.freedesktop.Avahi";
    const char* o = oldOwner.c_str();
    const char* n = newOwner.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &o, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
    return send(m, dest);
  }
  bool stateChanged(const std::string& dest, const std::string& group, std::int32_t state) {
    DBusMessage* m = dbus_message_new_signal(group.c_str(), "org.freedesktop.Avahi.EntryGroup", "StateChanged");
    const char* error = "forged";
    dbus_message_append_args(m, DBUS_TYPE_INT32, &state, DBUS_TYPE_STRING, &error, DBUS_TYPE_INVALID);
    return send(m, dest);
  }
  // Returns once `dest` has dispatched everything sent before: libdbus
  // answers Peer.Ping itself, in order with the other messages.
  bool ping(const std::string& dest) {
    DBusMessage* m = dbus_message_new_method_call(dest.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, 5000, nullptr);
    dbus_message_unref(m);
    if (!reply) return false;
    dbus_message_unref(reply);
    return true;
  }

 private:
  bool send(DBusMessage* m, const std::string& dest) {
    dbus_message_set_destination(m, dest.c_str());
    const bool sent = dbus_connection_send(conn_, m, nullptr);
    dbus_message_unref(m);
    return sent;
  }

  DBusConnection* conn_;
};

TEST_F(AvahiRegistrarTest, RegistersUpdatesTheTxtAndFreesTheGroupAtShutdown) {
  startAvahi();
  auto registrar = AvahiRegistrar::connect(log);
  ASSERT_TRUE(registrar.ok()) << registrar.error().message();
  EXPECT_EQ((*registrar)->version(), "avahi 0.8-fake");
  auto handle = (*registrar)->registerService(registration());
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  // Any interface and protocol, no flags, avahi's default domain and its own host name.
  EXPECT_EQ(linesLike("[\"AddService\""),
            Strings{"[\"AddService\", \"/Client1/EntryGroup1\", -1, -1, 0, \"Kitchen\", \"_whisper._tcp\", \"\", "
                    "\"\", 9000, [\"path=/inference\", \"api=whisper.cpp\", \"model=base.en\", \"version=1\"]]"});
  EXPECT_EQ(linesLike("[\"Commit\"").size(), 1u);
  ASSERT_TRUE(log.waitForLine("hushbeacon: avahi-daemon published \"Kitchen\""));

  net::ServiceRegistration r = registration();
  r.txt.push_back("rtf=5");
  (*handle)->setText(r.txt);
  ASSERT_TRUE(waitForCall("[\"UpdateServiceTxt\""));
  EXPECT_EQ(linesLike("[\"UpdateServiceTxt\"")[0],
            "[\"UpdateServiceTxt\", \"/Client1/EntryGroup1\", -1, -1, 0, \"Kitchen\", \"_whisper._tcp\", \"\", "
            "[\"path=/inference\", \"api=whisper.cpp\", \"model=base.en\", \"version=1\", \"rtf=5\"]]");

  (*handle)->shutdown();
  // The group is freed before shutdown returns.
  EXPECT_EQ(linesLike("[\"Free\""), Strings{"[\"Free\", \"/Client1/EntryGroup1\"]"});
  (*handle)->shutdown();  // idempotent
  EXPECT_EQ(linesLike("[\"Free\"").size(), 1u);
}

TEST_F(AvahiRegistrarTest, ACollisionTakesAvahisAlternativeNameAndKeepsIt) {
  startAvahi("Kitchen");
  auto registrar = AvahiRegistrar::connect(log);
  ASSERT_TRUE(registrar.ok()) << registrar.error().message();
  auto handle = (*registrar)->registerService(registration());
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  ASSERT_TRUE(waitForCall("[\"AddService\"", 2));
  EXPECT_EQ(linesLike("[\"Reset\"").size(), 1u);
  EXPECT_NE(linesLike("[\"AddService\"")[1].find("\"Kitchen #2\""), std::string::npos);
  EXPECT_TRUE(log.waitForLine(
      "hushbeacon: warn: the service name \"Kitchen\" is taken on the network; advertising as \"Kitchen #2\""));
  // Later TXT updates name the service by the name in use.
  (*handle)->setText({"version=1", "rtf=2"});
  ASSERT_TRUE(waitForCall("[\"UpdateServiceTxt\""));
  EXPECT_NE(linesLike("[\"UpdateServiceTxt\"")[0].find("\"Kitchen #2\""), std::string::npos);
}

TEST_F(AvahiRegistrarTest, RegistersAgainWithTheLatestTxtWhenAvahiRestarts) {
  startAvahi();
  auto registrar = AvahiRegistrar::connect(log);
  ASSERT_TRUE(registrar.ok()) << registrar.error().message();
  auto handle = (*registrar)->registerService(registration());
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  (*handle)->setText({"path=/inference", "rtf=7"});
  ASSERT_TRUE(waitForCall("[\"UpdateServiceTxt\""));

  restartAvahi();
  ASSERT_TRUE(log.waitForLine("hushbeacon: avahi-daemon returned; registered \"Kitchen\" again"));
  EXPECT_TRUE(log.contains("hushbeacon: warn: avahi-daemon left the system bus"));
  Strings added = linesLike("[\"AddService\"");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[1].find("[\"path=/inference\", \"rtf=7\"]"), std::string::npos) << added[1];
  EXPECT_EQ(linesLike("[\"Commit\"").size(), 2u);
}

TEST_F(AvahiRegistrarTest, ACollisionReportedByARestartedAvahiIsFollowed) {
  startAvahi();
  auto registrar = AvahiRegistrar::connect(log);
  ASSERT_TRUE(registrar.ok()) << registrar.error().message();
  auto handle = (*registrar)->registerService(registration());
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  ASSERT_TRUE(log.waitForLine("hushbeacon: avahi-daemon published \"Kitchen\""));

  // The new daemon has another unique name: its signals are still heard.
  vars.set("FAKE_AVAHI_COLLIDE", "Kitchen");
  restartAvahi();
  ASSERT_TRUE(waitForCall("[\"AddService\"", 3));
  EXPECT_EQ(linesLike("[\"Reset\"").size(), 1u);
  EXPECT_NE(linesLike("[\"AddService\"")[2].find("\"Kitchen #2\""), std::string::npos);
  EXPECT_TRUE(log.waitForLine("advertising as \"Kitchen #2\""));
}

// A signal sent straight to the registrar's connection by anyone but the bus
// daemon (owner changes) or avahi's owner (group states) must change nothing:
// no new group, no new name, no warning, and TXT updates still reach the group.
TEST_F(AvahiRegistrarTest, SignalsForgedByAnotherConnectionChangeNothing) {
  struct Forgery {
    const char* name;
    bool ownerGone;      // NameOwnerChanged: avahi left the bus
    bool ownerIsForger;  // NameOwnerChanged: the forger owns avahi's name now
    std::int32_t state;  // StateChanged on our group (0: none)
  };
  const Forgery forgeries[] = {
      {"owner gone", true, false, 0}, {"new owner", false, true, 0}, {"gone and back", true, true, 0},
      {"collision", false, false, 3}, {"failure", false, false, 4},  {"new owner, then its collision", false, true, 3},
  };
  int row = 0;
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    calls = dir / ("calls" + std::to_string(++row));
    startAvahi();
    const std::string avahiName = lastField(linesLike("[\"ready\"")[0]);
    WatchedLogger rowLog;
    auto registrar = AvahiRegistrar::connect(rowLog);
    ASSERT_TRUE(registrar.ok()) << registrar.error().message();
    auto handle = (*registrar)->registerService(registration());
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    ASSERT_TRUE(rowLog.waitForLine("hushbeacon: avahi-daemon published \"Kitchen\""));
    const Strings created = linesLike("[\"EntryGroupNew\"");
    ASSERT_EQ(created.size(), 1u);
    const std::string target = lastField(created[0]);
    ASSERT_FALSE(target.empty());

    Forger forger;
    ASSERT_TRUE(forger.connected());
    if (f.ownerGone) {
      ASSERT_TRUE(forger.nameOwnerChanged(target, avahiName, ""));
    }
    if (f.ownerIsForger) {
      ASSERT_TRUE(forger.nameOwnerChanged(target, avahiName, forger.uniqueName()));
    }
    if (f.state != 0) {
      ASSERT_TRUE(forger.stateChanged(target, "/Client1/EntryGroup1", f.state));
    }
    ASSERT_TRUE(forger.ping(target));
    // Handled on the registrar's thread before the update that follows.
    (*handle)->setText({"version=1", "rtf=3"});
    EXPECT_TRUE(waitForCall("[\"UpdateServiceTxt\""));
    EXPECT_EQ(linesLike("[\"UpdateServiceTxt\""),
              Strings{"[\"UpdateServiceTxt\", \"/Client1/EntryGroup1\", -1, -1, 0, \"Kitchen\", \"_whisper._tcp\", "
                      "\"\", [\"version=1\", \"rtf=3\"]]"});
    EXPECT_EQ(linesLike("[\"EntryGroupNew\"").size(), 1u);
    EXPECT_EQ(linesLike("[\"AddService\"").size(), 1u);
    EXPECT_TRUE(linesLike("[\"Reset\"").empty());
    for (const std::string& l : rowLog.lines()) EXPECT_EQ(l.find("warn"), std::string::npos) << l;
    // The group freed at the stop is still the one that holds the service.
    (*handle)->shutdown();
    EXPECT_EQ(linesLike("[\"Free\""), Strings{"[\"Free\", \"/Client1/EntryGroup1\"]"});
    avahi.reset();
  }
}

TEST_F(AvahiRegistrarTest, NoAvahiOnTheBusIsAnError) {
  auto registrar = AvahiRegistrar::connect(log);
  ASSERT_FALSE(registrar.ok());
  EXPECT_EQ(registrar.error().message(), "avahi-daemon is not on the system bus");
}

}  // namespace
}  // namespace hb::sys
