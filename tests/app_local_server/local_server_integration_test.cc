// The local server's keepers with real processes. A fake server program (a
// shell script) stands in for `hushbeacon serve`, which would advertise on
// the network: it records its arguments, writes the endpoint file a moment
// after it starts, like the real server once its engine is ready, and
// removes it when asked to stop.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/core/local_server/supervised_daemon.h"
#include "app/core/servers/endpoint_file.h"
#include "app/core/shell/app_state.h"
#include "app/core/shell/local_server.h"
#include "app/linux/process/posix_processes.h"
#include "app/linux/systemd/systemd_user_service.h"
#include "app/linux/xdg/xdg_autostart.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/temp_dir.h"
#include "client_fakes.h"

namespace hb::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `done` every 20 ms for up to `limit`; returns how long it took, or
// nothing when it never held.
template <class F>
std::optional<milliseconds> waitUntil(F done, milliseconds limit = milliseconds(10000)) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (done()) return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    std::this_thread::sleep_for(milliseconds(20));
  }
  return std::nullopt;
}

std::string fakeServerScript(const std::string& endpoint, const std::string& argsFile) {
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" > '" +
         argsFile +
         "'\n"
         "trap 'rm -f \"" +
         endpoint +
         "\"; exit 0' TERM\n"
         "sleep 0.3\n"
         "echo local=127.0.0.1:50123 > '" +
         endpoint + ".tmp' && mv '" + endpoint + ".tmp' '" + endpoint +
         "'\n"
         "while :; do sleep 0.05; done\n";
}

// An AppState in local mode with the model in place, reading the endpoint
// file the fake server writes, over `daemon`.
class LocalServerIntegration : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "data/HushBeacon/models");
    dir_.write("data/HushBeacon/models/active.bin", "model");
    endpoint_ = dir_.file("endpoint");
    argsFile_ = dir_.file("args");
    server_ = dir_.write("bin dir/hushbeacon", "");
  }
  void writeServer() {
    fs::create_directories(dir_.path() / "bin dir");
    server_ = dir_.write("bin dir/hushbeacon", fakeServerScript(endpoint_, argsFile_));
    fs::permissions(server_, fs::perms::owner_all);
  }
  void makeApp(DaemonService& daemon) {
    AppState::Services s = services("", endpoint_);
    s.modelsFolder = dir_.file("data/HushBeacon/models");
    s.daemonService = &daemon;
    app_ = std::make_unique<AppState>(std::move(s));
    app_->updateConfig([](Config& c) {
      c.serverMode = ServerMode::local();
      c.onboardingComplete = true;
    });
    local_ = LocalServer::create({*app_, loop_, alerts_, state_, server_, [] {}, [] {}});
  }
  std::string conditions() {
    const auto c = local_->conditions();
    return std::string(describe(c.status)) + (c.starting ? " starting" : "") + (c.needsApproval ? " approval" : "") +
           (c.stopped ? " stopped" : "");
  }

  testing::TempDir dir_;
  std::string endpoint_, argsFile_, server_;
  testing::RecordingAlerts alerts_;
  StateStore state_{dir_.file("state/state.json")};
  std::unique_ptr<AppState> app_;
  std::shared_ptr<LocalServer> local_;
};

TEST_F(LocalServerIntegration, SupervisedChildStartsWritesTheEndpointRestartsAndStopsOnUnregister) {
  writeServer();
  PosixProcessLauncher launcher(loop_);
  auto daemon = SupervisedDaemon::create({loop_,
                                          launcher,
                                          state_,
                                          log_,
                                          {server_, "serve", "--model", dir_.file("data/HushBeacon/models/active.bin"),
                                           "--whisper-bin", "/usr/lib/hushbeacon/whisper-server"},
                                          milliseconds(3000)});
  makeApp(*daemon);
  EXPECT_EQ(conditions(), "not registered stopped");

  local_->registerDaemon();
  EXPECT_TRUE(alerts_.shown.empty());
  EXPECT_EQ(conditions(), "enabled starting");
  const auto appeared = waitUntil([&] { return EndpointFile::read(endpoint_).has_value(); });
  ASSERT_TRUE(appeared) << "the endpoint file never appeared";
  std::cout << "[ measure ] supervised child: endpoint file after " << appeared->count() << " ms\n";
  EXPECT_EQ(conditions(), "enabled");
  EXPECT_EQ(slurp(argsFile_), "serve\n--model\n" + dir_.file("data/HushBeacon/models/active.bin") +
                                  "\n--whisper-bin\n/usr/lib/hushbeacon/whisper-server\n");
  EXPECT_EQ(state_.text(StateStore::kFingerprintKey), local_->currentExecutableFingerprint());

  // A crash: the child is started again after the first back-off step.
  const int firstPid = daemon->childPid().value();
  ::kill(firstPid, SIGKILL);  // leaves its endpoint file behind, as a crash would
  fs::remove(endpoint_);
  ASSERT_TRUE(loop_.waitForPost());
  loop_.runPending();
  EXPECT_FALSE(daemon->childRunning());
  loop_.advance(milliseconds(1000));
  ASSERT_TRUE(daemon->childRunning());
  EXPECT_NE(daemon->childPid().value(), firstPid);
  ASSERT_TRUE(waitUntil([&] { return EndpointFile::read(endpoint_).has_value(); }));

  // Unregister: SIGTERM; the server removes its endpoint file and ends.
  ASSERT_TRUE(daemon->unregisterService().ok());
  ASSERT_TRUE(loop_.waitForPost());
  loop_.runPending();
  EXPECT_FALSE(daemon->childRunning());
  EXPECT_FALSE(fs::exists(endpoint_));
  EXPECT_EQ(conditions(), "not registered stopped");
  loop_.advance(milliseconds(5000));
  EXPECT_FALSE(daemon->childRunning());  // no restart after unregistering
}

// A client that dies, even by SIGKILL, takes its supervised server down.
TEST(PosixProcessLauncherIntegration, ChildIsTerminatedWhenTheClientDiesAndBadProgramsFailToStart) {
  testing::TempDir dir;
  const std::string stopped = dir.file("stopped");
  const std::string pidFile = dir.file("pid");
  const std::string script = dir.write("server", "#!/bin/sh\necho $$ > '" + pidFile + "'\ntrap 'echo term > \"" +
                                                     stopped + "\"; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
  fs::permissions(script, fs::perms::owner_all);

  const pid_t client = ::fork();
  if (client == 0) {
    hb::testing::FakeMainLoop loop;
    PosixProcessLauncher launcher(loop);
    auto child = launcher.start({script}, [](const std::string&) {});
    if (!child.ok()) ::_exit(1);
    ::pause();  // until killed
    ::_exit(0);
  }
  ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile); }));
  ::kill(client, SIGKILL);
  int status = 0;
  ::waitpid(client, &status, 0);
  const auto took = waitUntil([&] { return fs::exists(stopped); });
  EXPECT_TRUE(took) << "the server outlived its client";
  if (!took) ::kill(std::stoi(slurp(pidFile)), SIGKILL);

  hb::testing::FakeMainLoop loop;
  PosixProcessLauncher launcher(loop);
  auto missing = launcher.start({dir.file("no-such-program")}, [](const std::string&) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos)
      << missing.error().message();
}

// The descriptors `ls -l /proc/self/fd` lists in `listing`, leaving out the
// one ls opened to read the folder.
std::vector<int> inheritedFds(const std::string& listing) {
  std::vector<int> fds;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    if (line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    const auto space = line.rfind(' ', arrow - 1);
    fds.push_back(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  return fds;
}

// Regression: children inherited every descriptor the client held without
// close-on-exec (libcurl's sockets among them). A pipe and a socket opened
// that way here must reach neither kind of child.
TEST(PosixProcessesIntegration, ChildrenInheritOnlyTheStandardStreams) {
  int leakPipe[2];
  ASSERT_EQ(::pipe(leakPipe), 0);
  const int leakSocket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakSocket, 0);
  const std::vector<int> standard{0, 1, 2};

  CommandResult ran = PosixCommandRunner().run({"ls", "-l", "/proc/self/fd"});
  ASSERT_TRUE(ran.status.ok()) << ran.errors;
  EXPECT_EQ(inheritedFds(ran.output), standard) << ran.output;

  testing::TempDir dir;
  const std::string listing = dir.file("listing");
  hb::testing::FakeMainLoop loop;
  PosixProcessLauncher launcher(loop);
  auto child = launcher.start(
      {"/bin/sh", "-c", "ls -l /proc/self/fd > '" + listing + ".tmp' && mv '" + listing + ".tmp' '" + listing + "'"},
      [](const std::string&) {});
  ASSERT_TRUE(child.ok()) << child.error().message();
  EXPECT_TRUE((*child)->waitFor(milliseconds(10000)));
  EXPECT_EQ(inheritedFds(slurp(listing)), standard) << slurp(listing);

  for (int fd : {leakPipe[0], leakPipe[1], leakSocket}) ::close(fd);
}

// Regression: a command that never ends, or one that leaves a descendant
// holding its output open, kept the caller (the GUI thread) waiting for ever.
TEST(PosixProcessesIntegration, CommandsEndWithinTheTimeLimit) {
  constexpr milliseconds kLimit{400};
  struct Case {
    const char* script;
    bool timesOut;
    const char* output;
  };
  const Case cases[] = {
      {"echo x; sleep 5", true, "x\n"},
      {"trap '' TERM; sleep 5", true, ""},   // needs the SIGKILL after the SIGTERM
      {"sleep 5 & echo x", false, "x\n"},    // a descendant holds standard output
      {"exec >&- 2>&-; sleep 5", true, ""},  // the pipes close long before the end
      {"echo x", false, "x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = Clock::now();
    CommandResult r = PosixCommandRunner(kLimit).run({"sh", "-c", c.script});
    const auto took = Clock::now() - start;
    EXPECT_LT(took, kLimit + milliseconds(1500));
    EXPECT_EQ(r.output, c.output);
    if (c.timesOut) {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message(), "run sh: no end within 400 ms; stopped it");
      EXPECT_GE(took, kLimit);
    } else {
      EXPECT_TRUE(r.status.ok()) << r.status.error().message();
      EXPECT_LT(took, kLimit);
    }
  }
}

TEST_F(LocalServerIntegration, GeneratedUnitPassesSystemdAnalyzeVerify) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  writeServer();
  fs::create_directories(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all);
  ServerPaths p;
  p.serverBin = server_;  // a path with a blank in it
  p.whisperBin = "/bin/true";
  p.userUnit = dir_.file("unit/net.hushbeacon.server.service");
  for (bool ownModels : {false, true}) {
    SCOPED_TRACE(ownModels ? "models in XDG_DATA_HOME" : "models in the home folder");
    p.homeModelFile = "/home/me/.local/share/HushBeacon/models/active.bin";
    p.modelFile = ownModels ? dir_.file("data/HushBeacon/models/active.bin") : p.homeModelFile;
    fs::create_directories(dir_.path() / "unit");
    std::ofstream(p.userUnit) << serverUnitText(p);
    PosixCommandRunner runner;
    CommandResult r = runner.run({"env", "XDG_RUNTIME_DIR=" + dir_.file("run"), "HOME=" + dir_.path().string(),
                                  "systemd-analyze", "--user", "verify", p.userUnit});
    EXPECT_TRUE(r.status.ok()) << r.output << r.errors;
    EXPECT_EQ(r.errors, "");
  }
}

TEST(XdgAutostartIntegration, EntryOnATemporaryConfigFolderValidates) {
  if (!fs::exists("/usr/bin/desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  testing::TempDir dir;
  const std::string config = dir.file("config");
  auto path = XdgAutostart::defaultPath(
      [&](const char* n) -> const char* { return std::string(n) == "XDG_CONFIG_HOME" ? config.c_str() : nullptr; });
  ASSERT_EQ(path, config + "/autostart/net.hushbeacon.HushBeacon.desktop");
  XdgAutostart item(*path, "/opt/Hush Beacon $1/HushBeacon");
  ASSERT_TRUE(item.registerItem().ok());
  EXPECT_EQ(item.status(), ServiceStatus::enabled);
  CommandResult r = PosixCommandRunner().run({"desktop-file-validate", *path});
  EXPECT_TRUE(r.status.ok()) << r.output << r.errors;
  EXPECT_EQ(r.output + r.errors, "");
}

// Runs every command inside the user manager's mount namespace, where the
// manager's /run/systemd is (systemctl decides from it whether systemd runs).
class InNamespaceRunner final : public CommandRunner {
 public:
  explicit InNamespaceRunner(int pid) : pid_(pid) {}
  CommandResult run(const std::vector<std::string>& argv) override {
    std::vector<std::string> wrapped{"nsenter", "--mount=/proc/" + std::to_string(pid_) + "/ns/mnt", "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return inner_.run(wrapped);
  }

 private:
  int pid_;
  PosixCommandRunner inner_;
};

// A systemd user manager of our own: a private mount namespace whose
// /run/systemd says systemd runs, a private XDG_RUNTIME_DIR, HOME and
// configuration folder, a clean environment, and a user bus of its own
// (a dbus-daemon on $XDG_RUNTIME_DIR/bus, started first).
class UserManager {
 public:
  explicit UserManager(const testing::TempDir& dir) : dir_(dir) {}
  ~UserManager() {
    stop();
    stopBus();
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  std::optional<std::string> start() {
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    const std::vector<std::string> env = variables();
    // Everything the child needs is made before fork: it only calls execve.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string busArg = "--address=unix:path=" + dir_.file("run/bus");
    busPid_ = ::fork();
    if (busPid_ == 0) {
      const char* argv[] = {"/usr/bin/dbus-daemon", "--session", busArg.c_str(), "--nofork", "--nopidfile", nullptr};
      ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    if (!waitUntil([&] { return fs::exists(dir_.file("run/bus")); }, milliseconds(5000))) {
      return std::string("the user bus did not come up");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const char* script =
          "mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/system && exec /lib/systemd/systemd --user";
      const char* argv[] = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, nullptr};
      ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    // systemctl, run by this process, must find the same manager.
    for (const auto& e : env) {
      const std::string name = e.substr(0, e.find('='));
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), e.substr(name.size() + 1).c_str(), 1);
    }
    // The namespace's systemd is the unshare child's exec: same PID.
    InNamespaceRunner runner(pid_);
    auto up = waitUntil(
        [&] {
          return runner.run({"systemctl", "--user", "is-system-running"}).output.find("running") == 0 ||
                 runner.run({"systemctl", "--user", "is-system-running"}).output.find("degraded") == 0;
        },
        milliseconds(15000));
    if (!up) {
      CommandResult r = runner.run({"systemctl", "--user", "is-system-running"});
      return "the user manager did not come up: " + r.output + r.errors;
    }
    std::cout << "[ measure ] user manager up after " << up->count() << " ms\n";
    return std::nullopt;
  }
  void stop() {
    if (pid_ <= 0) return;
    // A user manager goes to exit.target on SIGTERM.
    const auto start = Clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto ended = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, milliseconds(5000));
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    std::cout << "[ measure ] user manager " << (ended ? "ended" : "killed") << " after "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() << " ms\n";
    pid_ = -1;
    stopBus();
  }
  void stopBus() {
    if (busPid_ <= 0) return;
    ::kill(busPid_, SIGTERM);
    int status = 0;
    ::waitpid(busPid_, &status, 0);
    busPid_ = -1;
  }
  int pid() const { return pid_; }

 private:
  std::vector<std::string> variables() const {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",  "HOME=" + dir_.path().string(),
            "XDG_RUNTIME_DIR=" + dir_.file("run"), "XDG_CONFIG_HOME=" + dir_.file("config"),
            "XDG_DATA_HOME=" + dir_.file("data"),  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.file("run/bus")};
  }
  const testing::TempDir& dir_;
  int pid_ = -1;
  int busPid_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LocalServerIntegration, SystemdUserUnitUnderARealUserManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace for the user manager needs root";
  if (!fs::exists("/lib/systemd/systemd") || !fs::exists("/usr/bin/nsenter"))
    GTEST_SKIP() << "systemd is not installed";
  writeServer();
  UserManager manager(dir_);
  if (auto failed = manager.start()) GTEST_SKIP() << *failed;
  InNamespaceRunner runner(manager.pid());
  ASSERT_TRUE(SystemdUserService::available(runner));

  // The models are where the packaged unit looks (%h/.local/share), so the
  // unit we write is the template itself with our two programs filled in.
  fs::create_directories(dir_.path() / ".local/share/HushBeacon/models");
  ServerPaths p;
  p.serverBin = server_;
  p.whisperBin = "/bin/true";
  p.userUnit = dir_.file("config/systemd/user/net.hushbeacon.server.service");
  p.modelFile = p.homeModelFile = dir_.file(".local/share/HushBeacon/models/active.bin");
  // Status over the user bus, and through systemctl alone for comparison.
  SystemdBus bus("unix:path=" + dir_.file("run/bus"));
  SystemdUserService systemd(runner, p, &bus);
  SystemdUserService systemdByCommand(runner, p);
  makeApp(systemd);
  EXPECT_EQ(conditions(), "not registered stopped");

  const auto before = Clock::now();
  local_->registerDaemon();
  const auto registerTook = std::chrono::duration_cast<milliseconds>(Clock::now() - before);
  ASSERT_TRUE(alerts_.shown.empty()) << alerts_.shown[0];
  EXPECT_EQ(slurp(p.userUnit), serverUnitText(p));
  const auto appeared = waitUntil([&] { return EndpointFile::read(endpoint_).has_value(); });
  ASSERT_TRUE(appeared) << "the endpoint file never appeared";
  EXPECT_EQ(conditions(), "enabled");
  // The server writes its endpoint file into the user's runtime folder (%t).
  EXPECT_EQ(slurp(argsFile_), "serve\n--model\n" + p.modelFile + "\n--whisper-bin\n/bin/true\n--endpoint-file\n" +
                                  dir_.file("run/hushbeacon/endpoint") + "\n--device\nauto\n");

  // The status is read afresh each time: cost of one reading, over D-Bus
  // and through systemctl, which must agree.
  const auto perRead = [](SystemdUserService& s) {
    constexpr int kReads = 10;
    const auto t0 = Clock::now();
    for (int i = 0; i < kReads; ++i) EXPECT_EQ(s.status(), ServiceStatus::enabled);
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0) / kReads;
  };
  ASSERT_EQ(bus.unitFileState(ServerPaths::kUnitName), "enabled");
  const auto busRead = perRead(systemd);
  const auto commandRead = perRead(systemdByCommand);
  std::cout << "[ measure ] systemd: register " << registerTook.count() << " ms, endpoint file after "
            << appeared->count() << " ms, status read " << busRead.count() << " us over D-Bus, " << commandRead.count()
            << " us through systemctl\n";
  EXPECT_EQ(bus.unitFileState("no-such-unit.service"), "");
  EXPECT_EQ(bus.activeState(ServerPaths::kUnitName), "active");
  EXPECT_EQ(bus.activeState("no-such-unit.service"), "inactive");

  // Rebuilt client: unregister and register again; the unit is started anew.
  ASSERT_TRUE(state_.setText(StateStore::kFingerprintKey, "1").ok());
  fs::remove(argsFile_);
  local_->refreshIfBundleChanged();
  EXPECT_FALSE(fs::exists(p.userUnit));  // unregistered: our unit file is gone meanwhile
  loop_.advance(milliseconds(1000));
  EXPECT_EQ(state_.text(StateStore::kFingerprintKey), local_->currentExecutableFingerprint());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(argsFile_) && EndpointFile::read(endpoint_).has_value(); }));
  EXPECT_EQ(conditions(), "enabled");

  // Leaving local mode: the manager stops the server, which removes its file.
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::manualRemote("h", 9); });
  local_->handleServerModeChange(app_->config());
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(endpoint_); })) << "the server was not stopped";
  EXPECT_FALSE(fs::exists(p.userUnit));
  EXPECT_EQ(systemd.status(), ServiceStatus::notRegistered);
  EXPECT_EQ(systemdByCommand.status(), ServiceStatus::notRegistered);
  app_->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
  EXPECT_EQ(conditions(), "not registered stopped");
}

}  // namespace
}  // namespace hb::app
