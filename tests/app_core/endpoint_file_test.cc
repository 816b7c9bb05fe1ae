/*
 * Tests the readers of the endpoint file, a text file of key=value lines, and
 * ServerEndpoint::baseURL, which turns a server mode into a base URL and takes the address from
 * that file in local mode. Each case writes the file into a temporary directory and calls the
 * static readers directly. dict is expected to give no map at all, not an error, for every
 * unreadable or pair-less input. One test plants a FIFO and a symlink and runs the read on another
 * thread, so a blocking open shows up as a timeout instead of hanging the suite.
 */
#include "app/core/endpoint_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "app/core/server_endpoint.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using testing::TempDir;

TEST(EndpointFile, ReadersOverFileContents) {
  // Each case gives file text and the expected local, display and rtf values. Keys and values are
  // trimmed of spaces, tabs and a trailing carriage return. Lines without '=' or with an empty key
  // are skipped, a later duplicate key wins, and a value splits only at the first '='. display
  // falls back to local when absent, and an empty value reads as absent. rtf must parse whole as a
  // number, so "+3e1" gives 30 while "12.5x", "fast" and an empty value give nothing.
  struct Case {
    const char* text;
    std::optional<std::string> local, display;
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
      {"local=a:1\nlocal=b:2\n", "b:2", "b:2", std::nullopt},
      {"local=a=b\n", "a=b", "a=b", std::nullopt},
      {"display=only.local:9\n", std::nullopt, "only.local:9", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same file name is rewritten for each case, so every read sees only that case's text.
    const std::string path = dir.write("endpoint", c.text);
    EXPECT_EQ(EndpointFile::read(path), c.local) << c.text;
    EXPECT_EQ(EndpointFile::readDisplay(path), c.display) << c.text;
    EXPECT_EQ(EndpointFile::readRTF(path), c.rtf) << c.text;
  }
}

// Regression: readRTF took "nan" and "inf" as speeds.
TEST(EndpointFile, ReadRTFRejectsNanAndInfinity) {
  TempDir dir;
  // "1e999" overflows to infinity as a double, so it is turned away along with the spelled-out
  // non-finite values.
  for (const char* v : {"nan", "NaN", "inf", "-inf", "+inf", "infinity", "1e999"}) {
    EXPECT_EQ(EndpointFile::readRTF(dir.write("endpoint", std::string("rtf=") + v + "\n")), std::nullopt) << v;
  }
}

TEST(EndpointFile, DictIsAbsentWithoutAnyPair) {
  TempDir dir;
  // A missing file, an empty file, a file whose lines are all skipped, a value that is not valid
  // UTF-8 and a directory all give no map at all, not an empty one.
  EXPECT_FALSE(EndpointFile::dict(dir.file("missing")).has_value());
  EXPECT_FALSE(EndpointFile::dict(dir.write("empty", "")).has_value());
  EXPECT_FALSE(EndpointFile::dict(dir.write("skipped", "  \n no equals \n\t=x\r\n")).has_value());
  EXPECT_FALSE(EndpointFile::dict(dir.write("binary", "local=\xff\xfe:1\n")).has_value());
  EXPECT_FALSE(EndpointFile::dict(dir.path().string()).has_value());
  // One pair with an empty value and no trailing newline still makes a map, even though read
  // reports an empty local value as absent.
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
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(EndpointFile::read(real), "127.0.0.1:50123");
  for (const std::string& path : {fifo, link}) {
    // The read runs on its own thread, so a reader stuck in open() fails the test after ten
    // seconds instead of hanging it.
    auto reading = std::async(std::launch::async, [&] { return EndpointFile::dict(path); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the reader stuck in open() by showing up as a writer.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << path << ": the reader blocked";
    }
    EXPECT_EQ(reading.get(), std::nullopt) << path;
    // baseURL in local mode reads the same file, so it too must give nothing for both planted
    // paths.
    EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), path), std::nullopt) << path;
  }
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
  for (const auto& c : cases) {
    EXPECT_EQ(ServerEndpoint::baseURL(c.mode, endpoint), c.want) << describe(c.mode);
  }
  // Local mode needs a non-empty local key: a missing file, a file with only display and an empty
  // local all give nothing, so display is never used as a fallback here.
  EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), dir.file("missing")), std::nullopt);
  EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), dir.write("e2", "display=x:1\n")), std::nullopt);
  EXPECT_EQ(ServerEndpoint::baseURL(ServerMode::local(), dir.write("e3", "local=\n")), std::nullopt);
}

}  // namespace
}  // namespace hb::app
