/*
 * Tests how endpoint files of key=value lines are parsed and when they are believed. The read,
 * readDisplay and readRTF readers return the local address, the display address (falling back to
 * local when display is absent) and a finite speed value. dict returns every pair, or nothing when
 * there are none. A Source lists candidate paths and accepted owners. A file counts only if its
 * owner is in that list and no group or other write bit is set, and its local address must also be
 * a numeric loopback with a port. ServerEndpoint::baseURL uses these readers in local mode and the
 * mode's own host and port otherwise.
 */
#include "app/core/servers/endpoint_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "app/core/servers/server_endpoint.h"
#include "app/testing/temp_dir.h"
#include "base/atomic_file.h"

namespace hb::app {
namespace {

using testing::TempDir;

TEST(EndpointFile, ReadersOverFileContents) {
  struct Case {
    const char* text;
    // display falls back to local when display is absent; an empty value gives nullopt for either
    // key.
    std::optional<std::string> local, display;
    // rtf is set only when the whole trimmed value parses as a number. Trailing letters or an
    // empty value give nullopt, while a sign and an exponent are accepted: +3e1 gives 30.
    std::optional<double> rtf;
  } cases[] = {
      {"local=127.0.0.1:50123\ndisplay=Studio-Mac.local:50123\nmodel=base.en\n", "127.0.0.1:50123",
       "Studio-Mac.local:50123", std::nullopt},
      {"local=127.0.0.1:50123\nmodel=base.en\n", "127.0.0.1:50123", "127.0.0.1:50123", std::nullopt},
      {"  local \t=  127.0.0.1:1 \r\nno equals here\r\n=orphan\n\n rtf = 12.5\n", "127.0.0.1:1", "127.0.0.1:1", 12.5},
      {"local=127.0.0.1:1\nrtf=fast\n", "127.0.0.1:1", "127.0.0.1:1", std::nullopt},
      {"local=127.0.0.1:1\nrtf=\n", "127.0.0.1:1", "127.0.0.1:1", std::nullopt},
      {"local=127.0.0.1:1\nrtf=12.5x\n", "127.0.0.1:1", "127.0.0.1:1", std::nullopt},
      {"local=127.0.0.1:1\nrtf=+3e1\n", "127.0.0.1:1", "127.0.0.1:1", 30.0},
      {"local=\ndisplay=\n", std::nullopt, std::nullopt, std::nullopt},
      {"local=127.0.0.1:1\nlocal=127.0.0.2:2\n", "127.0.0.2:2", "127.0.0.2:2", std::nullopt},
      {"local=a=b\ndisplay=d=e:1\n", std::nullopt, "d=e:1", std::nullopt},
      {"display=only.local:9\n", std::nullopt, "only.local:9", std::nullopt},
  };
  // Every case overwrites the same file name, so the readers always see the current case's text.
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.write("endpoint", c.text);
    // Keys and values are trimmed of spaces, tabs and a trailing carriage return. Lines without =
    // or with an empty key are skipped, and a repeated key keeps its last value. The value is
    // everything after the first =, so local=a=b is refused as an address while display keeps
    // d=e:1.
    EXPECT_EQ(EndpointFile::read(path), c.local) << c.text;
    EXPECT_EQ(EndpointFile::readDisplay(path), c.display) << c.text;
    EXPECT_EQ(EndpointFile::readRTF(path), c.rtf) << c.text;
  }
}

// Regression: readRTF took "nan" and "inf" as speeds.
TEST(EndpointFile, ReadRTFRejectsNanAndInfinity) {
  TempDir dir;
  // 1e999 overflows a double to infinity, so it is refused along with the literal words.
  for (const char* v : {"nan", "NaN", "inf", "-inf", "+inf", "infinity", "1e999"}) {
    EXPECT_EQ(EndpointFile::readRTF(dir.write("endpoint", std::string("rtf=") + v + "\n")), std::nullopt) << v;
  }
}

TEST(EndpointFile, DictIsAbsentWithoutAnyPair) {
  TempDir dir;
  EXPECT_FALSE(EndpointFile::dict(dir.file("missing")).has_value());
  EXPECT_FALSE(EndpointFile::dict(dir.write("empty", "")).has_value());
  // Blank lines, lines without = and empty keys add no pair, so the result is absent rather than
  // an empty map.
  EXPECT_FALSE(EndpointFile::dict(dir.write("skipped", "  \n no equals \n\t=x\r\n")).has_value());
  // A value that is not valid UTF-8 yields no pair, which leaves the map absent.
  EXPECT_FALSE(EndpointFile::dict(dir.write("binary", "local=\xff\xfe:1\n")).has_value());
  // A directory path reads as absent.
  EXPECT_FALSE(EndpointFile::dict(dir.path().string()).has_value());
  // A single pair with an empty value and no final newline is enough for a present map.
  auto map = EndpointFile::dict(dir.write("one", "local="));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("local"), "");
}

// The reader checked the path and then opened it, so a FIFO renamed into place
// in between blocked the main loop, and a symlink was followed.
TEST(EndpointFile, PlantedFifoOrSymlinkReadsAsAbsentWithoutBlocking) {
  TempDir dir;
  const std::string real = dir.write("real", "local=127.0.0.1:50123\n");
  const std::string fifo = dir.file("fifo");
  const std::string link = dir.file("link");
  // The FIFO has no writer, so a blocking open on it would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The symlink's target is a readable endpoint file, shown just below, so refusing the link is
  // about the link itself and not its contents.
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(EndpointFile::read(real), "127.0.0.1:50123");
  for (const std::string& path : {fifo, link}) {
    // The read runs on another thread so a block is caught by the 10 s wait instead of hanging the
    // test.
    auto reading = std::async(std::launch::async, [&] { return EndpointFile::dict(path); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the reader stuck in open() by showing up as a writer.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << path << ": the reader blocked";
    }
    EXPECT_EQ(reading.get(), std::nullopt) << path;
    // baseURL in local mode goes through the same reading and must also give nothing.
    EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), path), std::nullopt) << path;
  }
}

// Whoever owned /tmp/hushbeacon.endpoint received the dictation: another
// account could write the file first and listen at its address. Only a file
// of a trusted owner that nobody else may write, with a loopback address, counts.
TEST(EndpointFile, BelievedOnlyFromTrustedOwnersPrivateModesAndLoopbackAddresses) {
  // fchown to other accounts needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to other accounts needs root";
  constexpr unsigned kServiceAccount = 4242;
  constexpr unsigned kOtherAccount = 65534;
  const unsigned self = currentUserId();
  const std::vector<unsigned> trustedOwners{self, 0u, kServiceAccount};
  // The current user, root and kServiceAccount are in trustedOwners; kOtherAccount is not.
  const std::pair<unsigned, bool> owners[] = {
      {self, true}, {0u, true}, {kServiceAccount, true}, {kOtherAccount, false}};
  // A mode is private when neither group nor other may write. 0644, 0600 and 0444 pass; any
  // group-write or other-write bit fails, as in 0664, 0646 and 0620.
  const std::pair<unsigned, bool> modes[] = {{0644, true},  {0600, true},  {0444, true}, {0664, false},
                                             {0646, false}, {0666, false}, {0620, false}};
  // Only a numeric 127.x.x.x or [::1] with a port from 1 to 65535 passes. Host names, localhost,
  // missing ports, port 0 or 65536, trailing characters, leading zeros, octets over 255, wrong
  // octet counts, other IPv6 addresses and unbracketed IPv6 are refused.
  const std::pair<const char*, bool> addresses[] = {
      {"127.0.0.1:18080", true},     {"[::1]:18080", true},      {"127.8.9.10:1", true},    {"10.0.0.5:18080", false},
      {"evil.example:18080", false}, {"localhost:18080", false}, {"127.0.0.1", false},      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},    {"127.0.0.1:80x", false},   {"127.0.0.256:80", false}, {"127.0.0.01:80", false},
      {"127.0.0:80", false},         {"[::2]:80", false},        {"[::1]", false},          {"0127.0.0.1:80", false},
      {"127.0.0.1.5:80", false},     {"::1:80", false},
  };
  TempDir dir;
  for (const auto& [owner, ownerTrusted] : owners) {
    for (const auto& [mode, modePrivate] : modes) {
      for (const auto& [address, loopback] : addresses) {
        SCOPED_TRACE(::testing::Message()
                     << "owner " << owner << " mode 0" << std::oct << mode << " local=" << address);
        // The file is rewritten for each combination, and the remove at the end of the round lets
        // the next write start from a new file.
        const std::string path = dir.write("endpoint", std::string("local=") + address + "\nmodel=m\n");
        // Owner and mode are changed through a descriptor on the file just written.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, owner, owner), 0);
        ASSERT_EQ(::fchmod(fd, mode), 0);
        ::close(fd);
        const EndpointFile::Source source({path}, trustedOwners);
        // Owner and mode alone decide belief. The address then decides read and baseURL, but not
        // dict.
        const bool believed = ownerTrusted && modePrivate;
        EXPECT_EQ(EndpointFile::read(source),
                  believed && loopback ? std::optional<std::string>(address) : std::nullopt);
        EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), source).has_value(), believed && loopback);
        // The rest of a believed file stays readable: only its address is refused.
        EXPECT_EQ(EndpointFile::dict(source).has_value(), believed);
        std::filesystem::remove(path);
      }
    }
  }
}

TEST(EndpointFile, TrustRuleWithoutRoot) {
  const std::vector<unsigned> trusted{1000u, 0u, 4242u};
  // trusted takes a file's owner and mode plus the accepted owners; an empty list accepts no
  // owner.
  EXPECT_TRUE(EndpointFile::trusted({1000u, 0644}, trusted));
  EXPECT_TRUE(EndpointFile::trusted({0u, 0600}, trusted));
  EXPECT_TRUE(EndpointFile::trusted({4242u, 0444}, trusted));
  EXPECT_FALSE(EndpointFile::trusted({1001u, 0644}, trusted));
  EXPECT_FALSE(EndpointFile::trusted({1000u, 0664}, trusted));
  EXPECT_FALSE(EndpointFile::trusted({1000u, 0646}, trusted));
  EXPECT_FALSE(EndpointFile::trusted({1000u, 0644}, {}));
}

// The user's own file comes first; the shared one is read only when the
// user's is absent, and an untrusted user file does not fall through to it.
TEST(EndpointFile, UserFileFirstThenTheSharedOne) {
  TempDir dir;
  const std::string user = dir.file("run/hushbeacon/endpoint");
  const std::string shared = dir.write("shared.endpoint", "local=127.0.0.1:2\n");
  // The accepted owners are the current user and root. The user path's directory does not exist
  // yet.
  const EndpointFile::Source source({user, shared}, {currentUserId(), 0u});
  // With the user file missing, the shared file answers.
  EXPECT_EQ(EndpointFile::read(source), "127.0.0.1:2");
  std::filesystem::create_directories(dir.path() / "run/hushbeacon");
  dir.write("run/hushbeacon/endpoint", "local=127.0.0.1:1\n");
  EXPECT_EQ(EndpointFile::read(source), "127.0.0.1:1");
  // A world-writable user file gives nullopt instead of falling back to the shared file.
  ASSERT_EQ(::chmod(user.c_str(), 0666), 0);
  EXPECT_EQ(EndpointFile::read(source), std::nullopt);
}

TEST(ServerEndpoint, BaseURLByMode) {
  TempDir dir;
  const std::string endpoint = dir.write("endpoint", "local=127.0.0.1:50123\n");
  struct Case {
    ServerMode mode;
    std::optional<std::string> want;
  } cases[] = {
      {ServerMode::unconfigured(), std::nullopt},
      {ServerMode::local(), "http://127.0.0.1:50123"},
      {ServerMode::discoveredRemote("Studio", " studio.local.\n", 8080), "http://studio.local.:8080"},
      {ServerMode::discoveredRemote("Studio", " \t", 8080), std::nullopt},
      {ServerMode::discoveredRemote("Studio", "h", 0), std::nullopt},
      {ServerMode::manualRemote("10.0.0.5", 9000, "https"), "https://10.0.0.5:9000"},
      {ServerMode::manualRemote("\u00a010.0.0.5\u3000", 9000), "http://10.0.0.5:9000"},
      {ServerMode::manualRemote("10.0.0.5", 9000, ""), "http://10.0.0.5:9000"},
      {ServerMode::manualRemote("10.0.0.5", 0), std::nullopt},
      {ServerMode::manualRemote("10.0.0.5", -4), std::nullopt},
      {ServerMode::manualRemote(" ", 9000), std::nullopt},
      {ServerMode::manualRemote("fe80::1", 9000), "http://fe80::1:9000"},  // no brackets added
  };
  // Hosts are trimmed of ASCII and Unicode spaces, and a blank host or a port of zero or below
  // gives nullopt. An empty scheme means http, a discovered host keeps its trailing dot, and an
  // IPv6 host is joined without brackets.
  for (const auto& c : cases) {
    EXPECT_EQ(ServerEndpoint::baseURL(c.mode, endpoint), c.want) << describe(c.mode);
  }
  EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), dir.file("missing")), std::nullopt);
  // Local mode needs a usable local key: a file with only display, or with an empty local, gives
  // nothing.
  EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), dir.write("e2", "display=x:1\n")), std::nullopt);
  EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), dir.write("e3", "local=\n")), std::nullopt);
}

}  // namespace
}  // namespace hb::app
