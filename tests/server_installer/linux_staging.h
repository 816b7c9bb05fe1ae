// A staged Linux root and a full install into it through the recording
// runner, answering as the account tools and systemctl would.
#pragma once

#include <sys/stat.h>

#include <sstream>

#include "fakes.h"
#include "server/installer/linux.h"

namespace hb::installer::testing {

class LinuxStage {
 public:
  // `mask`: the umask the install runs under (sudo hands on the caller's).
  explicit LinuxStage(mode_t mask = 022) {
    oldMask_ = ::umask(mask);
    reset();
  }
  ~LinuxStage() { ::umask(oldMask_); }

  // An empty root with /etc/systemd/system, the program in "dist" with the
  // base model beside it, whisper-server in the working directory's vendor.
  void reset() {
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root() + "/etc/systemd/system");
    writeFile(tmp / "dist/hushbeacon", "PROGRAM", 0755);
    writeFile(tmp / "dist/ggml-base.en.bin", "MODEL");
    writeFile(tmp / "src/vendor/whisper-server", "WHISPER", 0755);
    runner.calls.clear();
    host.users.clear();
    host.chowns.clear();
    out.str("");
    slept.clear();
    // useradd makes the account: the user database has it from then on; the
    // started service runs.
    runner.respond = [this](const std::vector<std::string>& argv) -> RunResult {
      if (argv[0] == "useradd") host.users["_hushbeacon"] = {"998", "997"};
      if (argv.size() > 1 && argv[0] == "systemctl" && argv[1] == "show") return {Ok(), kRunning};
      return {Ok(), ""};
    };
  }

  static constexpr const char* kRunning = "LoadState=loaded\nActiveState=active\nSubState=running\nNRestarts=0\n";

  std::string root() const { return tmp / "root"; }
  std::string at(const std::string& p) const { return root() + p; }

  Context context(std::vector<std::string> argv = {"hushbeacon", "install"}, unsigned euid = 0) {
    return Context{runner,
                   host,
                   out,
                   root(),
                   euid,
                   std::move(argv),
                   tmp / "dist/hushbeacon",
                   {tmp / "dist/hushbeacon", tmp / "src", envOf({})},
                   true,
                   [this](std::chrono::milliseconds d) { slept.push_back(d); }};
  }

  TempDir tmp;
  RecordingRunner runner;
  FakeHost host;
  std::ostringstream out;
  std::vector<std::chrono::milliseconds> slept;
  LinuxBackend backend;

 private:
  mode_t oldMask_ = 0;
};

}  // namespace hb::installer::testing
