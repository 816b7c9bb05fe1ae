// The avahi-daemon registrar against a stand-in avahi (fake_avahi.py) on a
// private dbus-daemon: which calls it makes, with which arguments, in which
// order, and how it follows collisions and a restarted daemon. No packet
// leaves the machine: the stand-in only records the calls.
#include "sys/avahi_registrar.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(AvahiRegistrarTest, NoAvahiOnTheBusIsAnError) {
  auto registrar = AvahiRegistrar::connect(log);
  ASSERT_FALSE(registrar.ok());
  EXPECT_EQ(registrar.error().message(), "avahi-daemon is not on the system bus");
}

}  // namespace
}  // namespace hb::sys
