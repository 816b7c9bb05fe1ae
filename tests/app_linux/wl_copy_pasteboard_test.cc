#include "app/linux/wl_copy/wl_copy_pasteboard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in wl-copy records its arguments and the text it was given.
TEST(WlCopyPasteboard, HandsTheTextToWlCopyForEachSelection) {
  testing::TempDir dir;
  const std::string program = dir.write("wl-copy",
                                        "#!/bin/sh\n"
                                        "out=\"$(dirname \"$0\")/got$(echo \"$*\" | grep -c primary)\"\n"
                                        "cat > \"$out.tmp\"; echo \"$*\" >> \"$out.tmp\"; mv \"$out.tmp\" \"$out\"\n");
  ::chmod(program.c_str(), 0755);
  const std::string pathVar = dir.path().string() + ":/usr/bin:/bin";
  auto found =
      WlCopyPasteboard::find([&](const char* n) { return std::string(n) == "PATH" ? pathVar.c_str() : nullptr; });
  ASSERT_EQ(found, program);
  EXPECT_EQ(WlCopyPasteboard::find([](const char*) -> const char* { return "/nonexistent"; }), std::nullopt);

  WlCopyPasteboard clipboard(program, WlCopyPasteboard::Selection::clipboard);
  WlCopyPasteboard primary(program, WlCopyPasteboard::Selection::primary);
  const std::string text = "hello world, \"quoted\" and\nlines — ünïcode";
  clipboard.setString(text);
  primary.setString(text);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!std::filesystem::exists(dir.file("got0")) || !std::filesystem::exists(dir.file("got1"))) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(slurp(dir.file("got0")), text + "--type text/plain;charset=utf-8\n");
  EXPECT_EQ(slurp(dir.file("got1")), text + "--type text/plain;charset=utf-8 --primary\n");
  // It cannot read back: the paster keeps no snapshot and restores nothing.
  EXPECT_FALSE(clipboard.itemTypes().has_value());

  // A program that is gone or dies at once costs nothing but the text.
  WlCopyPasteboard missing(dir.file("none"), WlCopyPasteboard::Selection::clipboard);
  missing.setString(text);
  WlCopyPasteboard dying("/bin/false", WlCopyPasteboard::Selection::clipboard);
  dying.setString(std::string(1 << 20, 'x'));
}

// wl-copy stays behind as the selection owner, so a descriptor it inherits
// (a transfer's socket, a file being downloaded) would stay open as long as it.
TEST(WlCopyPasteboard, WlCopyInheritsNoDescriptorOfOurs) {
  testing::TempDir dir;
  const int ours = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(ours, 3);
  const std::string program =
      dir.write("wl-copy", "#!/bin/sh\ncat >/dev/null\nif [ -e /proc/$$/fd/" + std::to_string(ours) +
                               " ]; then echo inherited; else echo clean; fi > \"$(dirname \"$0\")/fds.tmp\"\n"
                               "mv \"$(dirname \"$0\")/fds.tmp\" \"$(dirname \"$0\")/fds\"\n");
  ::chmod(program.c_str(), 0755);
  WlCopyPasteboard clipboard(program, WlCopyPasteboard::Selection::clipboard);
  clipboard.setString("text");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(dir.file("fds")) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(ours);
  EXPECT_EQ(slurp(dir.file("fds")), "clean\n");
}

}  // namespace
}  // namespace hb::app
