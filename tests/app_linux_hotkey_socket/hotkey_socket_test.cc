#include "app/linux/hotkey_socket/hotkey_socket.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/core/hotkeys/hotkey_message.h"
#include "app/testing/temp_dir.h"
#include "testing/fake_main_loop.h"
#include "testing/recording_logger.h"

namespace hb::app {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using Event = std::pair<ShortcutId, ShortcutEdge>;
constexpr uid_t kNobody = 65534;

// Waits in real time (the socket's thread is real) for `done`, up to 5 s.
template <class F>
bool waitFor(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A raw connection to the socket, for what the command never sends.
UniqueFd connectRaw(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un addr = addressOf(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

class HotkeySocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.file("runtime/hushbeacon");
    std::filesystem::create_directory(dir_.file("runtime"));
    auto opened = HotkeySocket::open(loop_, log_, folder_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    socket_ = std::move(opened.value());
    socket_->bind({{ShortcutId::hold, "ctrl+alt+space", ""}},
                  [this](ShortcutId id, ShortcutEdge edge) { events_.emplace_back(id, edge); });
  }
  // Runs the loop until `n` events in all were delivered.
  bool receive(std::size_t n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (events_.size() < n && std::chrono::steady_clock::now() < end) {
      loop_.waitForPost(std::chrono::milliseconds(100));
      loop_.runPending();
    }
    return events_.size() == n;
  }
  std::size_t logged(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : log_.lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  TempDir dir_;
  std::string folder_;
  hb::testing::FakeMainLoop loop_;
  hb::testing::RecordingLogger log_;
  std::unique_ptr<HotkeySocket> socket_;
  std::vector<Event> events_;
};

TEST_F(HotkeySocketTest, TheThreeCommandsArriveInOrderUntilUnbound) {
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // made private
  EXPECT_EQ(socket_->describe(), "compositor key binding");

  for (const char* m : {"press\n", "release\n", "toggle\n"}) {
    Status sent = sendHotkeyMessage(folder_, m);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
  }
  ASSERT_TRUE(receive(3));
  EXPECT_EQ(events_, (std::vector<Event>{{ShortcutId::hold, ShortcutEdge::press},
                                         {ShortcutId::hold, ShortcutEdge::release},
                                         {ShortcutId::toggle, ShortcutEdge::press}}));

  // Sent before unbind() but delivered after it: dropped all the same.
  ASSERT_TRUE(sendHotkeyMessage(folder_, "press\n").ok());
  ASSERT_TRUE(loop_.waitForPost());
  socket_->unbind();
  loop_.runPending();
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_TRUE(log_.lines().empty());

  // Gone: the command says so instead of waiting.
  socket_.reset();
  Status sent = sendHotkeyMessage(folder_, "press\n");
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().message(), HasSubstr("HushBeacon is not running"));
}

TEST_F(HotkeySocketTest, CommandsGoToTheirOwnHandlerBoundOrNot) {
  std::vector<Event> commands;
  socket_->setCommandHandler([&](ShortcutId id, ShortcutEdge edge) { commands.emplace_back(id, edge); });
  for (const char* m : {"paste-last\n", "toggle\n", "undo-last\n"}) ASSERT_TRUE(sendHotkeyMessage(folder_, m).ok());
  ASSERT_TRUE(receive(1));
  ASSERT_TRUE(waitFor([&] {
    loop_.runPending();
    return commands.size() == 2;
  }));
  EXPECT_EQ(events_, (std::vector<Event>{{ShortcutId::toggle, ShortcutEdge::press}}));
  EXPECT_EQ(commands, (std::vector<Event>{{ShortcutId::pasteLast, ShortcutEdge::press},
                                          {ShortcutId::undoLast, ShortcutEdge::press}}));

  // With the hotkeys unbound (another backend serves them) commands still arrive.
  socket_->unbind();
  ASSERT_TRUE(sendHotkeyMessage(folder_, "undo-last").ok());
  ASSERT_TRUE(waitFor([&] {
    loop_.runPending();
    return commands.size() == 3;
  }));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(HotkeySocketTest, GarbageOversizedAndSilentPeersAreDroppedAndTheSocketKeepsWorking) {
  const std::string bad[] = {"hello\n", "PRESS\n", std::string("tog\0le", 6), "press\npress\n"};
  for (const std::string& m : bad) {
    UniqueFd fd = connectRaw(socket_->path());
    ASSERT_TRUE(fd);
    ASSERT_EQ(::send(fd.get(), m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  }
  // Oversized, several on one connection, the valid one after them still counts.
  {
    UniqueFd fd = connectRaw(socket_->path());
    const std::string big(100000, 'p');
    ASSERT_EQ(::send(fd.get(), big.data(), big.size(), 0), static_cast<ssize_t>(big.size()));
    // One byte over the longest message that can parse.
    const std::size_t over = kMaxHotkeyMessage + 1;
    ASSERT_EQ(::send(fd.get(), big.data(), over, 0), static_cast<ssize_t>(over));
    ASSERT_EQ(::send(fd.get(), "toggle\n", 7, 0), 7);
  }
  ASSERT_TRUE(receive(1));
  EXPECT_TRUE(waitFor([&] { return logged("dropped a malformed message") == 3 && logged("too long") == 3; }))
      << ::testing::PrintToString(log_.lines());

  // Peers that connect and say nothing cannot crowd out the command: the
  // oldest make room, and the silent ones are closed after a while.
  std::vector<UniqueFd> silent;
  silent.reserve(HotkeySocket::kMaxConnections + 3);
  for (int i = 0; i < HotkeySocket::kMaxConnections + 3; ++i) silent.push_back(connectRaw(socket_->path()));
  ASSERT_TRUE(sendHotkeyMessage(folder_, "press\n").ok());
  ASSERT_TRUE(receive(2));
  EXPECT_EQ(events_.back(), (Event{ShortcutId::hold, ShortcutEdge::press}));
  EXPECT_TRUE(waitFor([&] { return logged("closed a connection that sent nothing") >= 1; }));
  EXPECT_GE(logged("closed the oldest"), 1u);
}

// Regression: a listener that cannot accept (out of descriptors) saw the
// same pending connection at every poll() and spun; it must make room and
// go on serving once descriptors are back.
TEST_F(HotkeySocketTest, RunningOutOfDescriptorsNeitherSpinsNorEndsTheListening) {
  std::vector<UniqueFd> clients;
  clients.reserve(4);
  for (int i = 0; i < 4; ++i) clients.emplace_back(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A new descriptor takes the lowest free number: below it, all are taken.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // nothing more can be opened
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const sockaddr_un addr = addressOf(socket_->path());
  for (auto& c : clients) {
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  const bool complained = waitFor([&] { return logged("accept: Too many open files") >= 1; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(complained) << ::testing::PrintToString(log_.lines());
  EXPECT_LE(logged("accept:"), 60u);  // at most ten a second, not a spin

  ASSERT_TRUE(sendHotkeyMessage(folder_, "toggle\n").ok());
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(events_, (std::vector<Event>{{ShortcutId::toggle, ShortcutEdge::press}}));
}

// Regression: the sender set its time-out only after connect(), and a Unix
// socket's connect() waits for room in a full backlog for ever, so a stopped
// client hung every key binding's sender. A listener that never accepts,
// its backlog filled: the sender gives up within its bound.
TEST(HotkeySender, AListenerThatNeverAcceptsFailsWithinTheBound) {
  TempDir dir;
  const std::string folder = dir.file("hushbeacon");
  ASSERT_TRUE(HotkeySocket::preparePrivateFolder(folder).ok());
  const std::string path = folder + "/" + HotkeySocket::kSocketName;
  UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = addressOf(path);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 2), 0);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd c(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN) << "the backlog is full";
      break;
    }
    queued.push_back(std::move(c));
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  constexpr std::chrono::milliseconds kLimit{300};
  const auto start = std::chrono::steady_clock::now();
  Status sent = sendHotkeyMessage(folder, "press\n", kLimit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().message(), HasSubstr("HushBeacon does not answer"));
  EXPECT_GE(took, kLimit - std::chrono::milliseconds(50));
  EXPECT_LT(took, kLimit + std::chrono::milliseconds(700));
}

// A listening thread that gives up (here: poll() refuses two descriptors
// under a limit of one) used to keep the socket bound, so senders queued
// messages nobody would read and reported success.
TEST_F(HotkeySocketTest, AListenerThatGivesUpUnbindsSoSendersSeeItIsGone) {
  UniqueFd waker(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  const std::string path = socket_->path();
  const sockaddr_un addr = addressOf(path);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 1;
  // Only system calls while the limit holds: the sanitizers' own checks
  // need descriptors too.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const int connected = ::connect(waker.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const bool unbound = waitFor([&path] { return ::access(path.c_str(), F_OK) != 0; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(unbound) << "the socket file is still there";
  EXPECT_EQ(logged("no longer listening"), 1u) << ::testing::PrintToString(log_.lines());

  Status sent = sendHotkeyMessage(folder_, "press\n");
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().message(), HasSubstr("HushBeacon is not running"));
}

// Another user's process, here the child made uid `kNobody`, tries to send
// "press": the folder keeps it out, and where the folder let it in the peer
// check refuses it. Returns the child's exit status: 1 when it could not
// connect, 0 or 2 when it could (2: the refusal came before its send).
int sendAsNobody(const std::string& path) {
  const sockaddr_un addr = addressOf(path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here: the parent has other threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    ::_exit(::send(fd, "press\n", 6, MSG_NOSIGNAL) == 6 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HotkeySocketTest, AnotherUsersProcessIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
  EXPECT_EQ(sendAsNobody(socket_->path()), 1);  // the 0700 folder keeps it out

  // Opened up by mistake: the peer check still refuses it, with one log line.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(dir_.file("runtime").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_->path().c_str(), 0777), 0);
  const int connected = sendAsNobody(socket_->path());
  EXPECT_TRUE(connected == 0 || connected == 2) << connected;
  EXPECT_TRUE(waitFor([&] { return logged("refused a connection from uid 65534") == 1; }))
      << ::testing::PrintToString(log_.lines());

  ASSERT_TRUE(sendHotkeyMessage(folder_, "release\n").ok());
  ASSERT_TRUE(receive(1));
  EXPECT_EQ(events_, (std::vector<Event>{{ShortcutId::hold, ShortcutEdge::release}}));
}

TEST(HotkeySocketFolder, RefusesAFolderThatIsNotPrivate) {
  TempDir dir;
  const std::string wide = dir.file("wide"), link = dir.file("link"), file = dir.file("file"),
                    theirs = dir.file("theirs");
  ::mkdir(wide.c_str(), 0755);
  ::chmod(wide.c_str(), 0755);
  ::symlink(wide.c_str(), link.c_str());
  dir.write("file", "x");
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {{wide, "open to other users (mode 0755)"}, {link, "is not a folder"}, {file, "is not a folder"}};
  for (const auto& c : cases) {
    Status s = HotkeySocket::preparePrivateFolder(c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_THAT(s.error().message(), HasSubstr(c.why));
  }
  if (::getuid() == 0) {
    ::mkdir(theirs.c_str(), 0700);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    Status s = HotkeySocket::preparePrivateFolder(theirs);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr("belongs to uid 65534"));
  }
  hb::testing::FakeMainLoop loop;
  hb::testing::RecordingLogger log;
  auto refused = HotkeySocket::open(loop, log, wide);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(std::filesystem::exists(wide + "/hotkey.sock"));

  // The command against a folder where nothing listens, and against a
  // socket file left over from a client that died.
  Status none = sendHotkeyMessage(dir.file("missing"), "press\n");
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), HasSubstr("HushBeacon is not running"));
  const std::string stale = dir.file("stale");
  ::mkdir(stale.c_str(), 0700);
  {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un addr = addressOf(stale + "/hotkey.sock");
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  Status left = sendHotkeyMessage(stale, "press\n");
  ASSERT_FALSE(left.ok());
  EXPECT_THAT(left.error().message(), HasSubstr("HushBeacon is not running"));

  // HOME-less and XDG-less sessions still get a per-user folder.
  EXPECT_EQ(HotkeySocket::folderPath([](const char*) -> const char* { return "/run/user/1000"; }),
            "/run/user/1000/hushbeacon");
  EXPECT_EQ(HotkeySocket::folderPath([](const char*) -> const char* { return nullptr; }),
            "/tmp/hushbeacon-" + std::to_string(::getuid()));
}

}  // namespace
}  // namespace hb::app
