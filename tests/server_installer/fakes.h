// Test doubles for the installer: a command runner that records every
// command line and answers through a callback, a user database and owner
// changes kept in memory, and a temporary folder removed at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "server/installer/command_runner.h"
#include "server/installer/host.h"

namespace hb::installer::testing {

// One recorded command; the defaulted equality lets tests compare whole call lists with EXPECT_EQ,
// and both the argument vector and the Stdio mode must match.
struct RecordedCommand {
  std::vector<std::string> argv;
  Stdio stdio;
  bool operator==(const RecordedCommand&) const = default;
};

class RecordingRunner final : public CommandRunner {
 public:
  // Answers a command; unset means every command succeeds silently.
  std::function<RunResult(const std::vector<std::string>& argv)> respond;
  // Holds every run in call order. A call is appended before respond is consulted, so a command
  // whose answer is a failure is still listed.
  std::vector<RecordedCommand> calls;

  // Records the call, then returns respond's answer if one is set; otherwise it returns Ok with
  // empty output.
  RunResult run(const std::vector<std::string>& argv, Stdio stdio) override {
    calls.push_back({argv, stdio});
    if (respond) return respond(argv);
    return {Ok(), {}};
  }
};

struct ChownCall {
  std::string path;
  unsigned uid;
  unsigned gid;
  bool operator==(const ChownCall&) const = default;
};

class FakeHost final : public Host {
 public:
  std::map<std::string, Account> users;
  // Each chown request in order, kept even when the path does not exist.
  std::vector<ChownCall> chowns;

  std::optional<Account> lookupUser(const std::string& name) override {
    auto it = users.find(name);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  // Never changes an owner. It records the request, then only checks with lstat that the path
  // exists (a symlink is not followed) and returns an Error when it does not.
  Status chown(const std::string& path, unsigned uid, unsigned gid) override {
    chowns.push_back({path, uid, gid});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Error("chown " + path + ": No such file or directory");
    return Ok();
  }
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hb-installer-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the whole folder tree when the object goes out of scope.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Copying is deleted so that only one object removes the folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Joins with a single slash and no normalising: tmp / "dist/hushbeacon" gives
  // "<path>/dist/hushbeacon".
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates missing parent folders first. It aborts on a failed write so that broken test setup
// stops the run.
inline void writeFile(const std::string& path, const std::string& data, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (!writeFileAtomic(path, data, mode).ok()) std::abort();
}

inline std::string contents(const std::string& path) {
  Result<std::string> r = readFile(path);
  // On a read error it returns a marker that holds the message, so an equality check fails and
  // shows why, instead of throwing.
  return r.ok() ? *r : "<unreadable: " + r.error().message() + ">";
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission bits together with the setuid, setgid and sticky bits; a missing path
  // gives 0.
  return st.st_mode & 07777;
}

// Every entry under `root` as "relative/path mode" ("-> target" for links).
inline std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out.push_back(rel + " -> " + std::filesystem::read_symlink(e.path()).string());
    } else {
      char mode[8];
      // Prints the mode as four octal digits, 0755 giving "0755"; directories get "/ " after the
      // name, as in "etc/ 0755".
      std::snprintf(mode, sizeof mode, "%04o", modeOf(e.path().string()));
      out.push_back(rel + (e.is_directory() ? "/ " : " ") + mode);
    }
  }
  // Sorted so that expectations do not depend on directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// A getenv over a fixed map.
inline std::function<std::optional<std::string>(const std::string&)> envOf(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda. An unknown name gives nullopt, which is distinct from a
  // variable set to an empty string.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace hb::installer::testing
