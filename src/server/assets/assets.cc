/*
 * Places the whisper-server binary, its shared libraries and the base model at destination paths
 * chosen by the caller. An asset's source is the path in its environment variable when that is set
 * and non-empty, otherwise the first match of a search through folders around the executable and
 * the working directory. Copies go through copyFileMode, which writes a temporary next to the
 * destination and renames it into place, so the destination is replaced only by a complete, synced
 * file.
 */
#include "server/assets/assets.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/strings.h"

namespace hb::assets {
namespace {

namespace fs = std::filesystem;

Error sysError(const char* op, const std::string& path, int err) {
  return Error(strformat("%s %s: %s", op, path.c_str(), std::strerror(err)));
}

std::string folderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

std::string joinPath(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).lexically_normal().string();
}

struct Asset {
  const char* envName;
  std::vector<std::string> names;
  const char* what;
};

// Names are tried in order within each folder, so the darwin-arm64 build wins over plain
// whisper-server in the same folder.
const Asset kWhisperServer{kWhisperBinEnv, {"whisper-server-darwin-arm64", "whisper-server"}, "whisper-server binary"};
const Asset kBaseModel{kBaseModelEnv, {"ggml-base.en.bin"}, "base model"};

// The source of `asset`: the variable's path, else the search's result,
// else empty.
std::string sourceOf(const Asset& asset, const Environment& env) {
  if (env.getenv) {
    std::optional<std::string> named = env.getenv(asset.envName);
    // The named path is not examined first: a missing file is the open error.
    if (named && !named->empty()) return *named;
  }
  return findSidecar(env, asset.names);
}

Error missing(const Asset& asset) {
  return Error::wrapAs(
      strformat("%s: %s (expected next to installer, or set %s)", asset.what, ErrAssetMissing.text, asset.envName),
      Error(ErrAssetMissing));
}

Status writeAsset(const Asset& asset, const Environment& env, const std::string& dst, unsigned mode) {
  std::string src = sourceOf(asset, env);
  if (src.empty()) return missing(asset);
  return copyFileMode(src, dst, mode);
}

// The portable whisper-server build loads ggml and whisper as shared
// libraries through RPATH $ORIGIN, and its CPU modules from its own folder:
// libggml*.so*, libwhisper.so*.
bool isWhisperLibrary(const std::string& name) {
  // Example: libggml-cpu.so and libwhisper.so.1 match; libggml.a does not.
  return (name.starts_with("libggml") || name.starts_with("libwhisper")) && name.find(".so") != std::string::npos;
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  char buf[PATH_MAX + 1];
  // readlink adds no terminator, so only the n bytes it returned are copied; a failure leaves
  // executablePath empty and skips the folders based on it.
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n > 0) env.executablePath.assign(buf, static_cast<size_t>(n));
  if (::getcwd(buf, sizeof buf) != nullptr) env.workingDir = buf;
  env.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return env;
}

std::string findSidecar(const Environment& env, const std::vector<std::string>& names) {
  std::vector<std::string> dirs;
  if (!env.executablePath.empty()) {
    std::string exe = env.executablePath;
    // Symlinks are resolved so that a link elsewhere still finds the files beside the real
    // program; if realpath fails, the unresolved path is used.
    if (char* resolved = ::realpath(exe.c_str(), nullptr)) {
      exe = resolved;
      std::free(resolved);
    }
    dirs.push_back(folderOf(exe));
    // The package puts the programs in <prefix>/bin and whisper-server with
    // its libraries in <prefix>/lib/hushbeacon.
    dirs.push_back(joinPath(folderOf(exe), "../lib/hushbeacon"));
  }
  if (!env.workingDir.empty()) {
    dirs.push_back(env.workingDir);
    dirs.push_back(joinPath(env.workingDir, "vendor"));
    dirs.push_back(joinPath(env.workingDir, "../vendor"));
  }
  // Folders are searched in the order they were pushed, and the first path stat succeeds on wins;
  // an empty result means nothing was found.
  for (const std::string& dir : dirs) {
    for (const std::string& name : names) {
      std::string candidate = joinPath(dir, name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0) return candidate;
    }
  }
  return {};
}

Status copyFileMode(const std::string& src, const std::string& dst, unsigned mode) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open", src, errno);
  struct InCloser {
    int fd;
    ~InCloser() { ::close(fd); }
  } inCloser{in};

  // Writing to dst + ".tmp" and renaming afterwards means a reader of dst never sees a partly
  // written file.
  const std::string tmp = dst + ".tmp";
  // O_TRUNC empties a left-over temporary; O_NOFOLLOW refuses a symlink at the temporary's path.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return sysError("open", tmp, errno);

  auto discard = [&](const char* op, const std::string& path, int err) {
    ::close(out);
    ::unlink(tmp.c_str());
    return sysError(op, path, err);
  };
  // The mode given to open() passes through the umask (sudo keeps the
  // caller's, often 077), and a left-over temporary keeps its old mode.
  if (::fchmod(out, mode) != 0) return discard("chmod", tmp, errno);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard("read", src, errno);
    }
    if (n == 0) break;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    // write may take fewer bytes than asked for; the loop advances p and retries until the whole
    // block that was read has been written.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return discard("write", tmp, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // The data is flushed before the rename, so after a crash the new name does not point at
  // unwritten content.
  if (::fsync(out) != 0) return discard("sync", tmp, errno);
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    return Error(strformat("rename %s %s: %s", tmp.c_str(), dst.c_str(), std::strerror(errno)));
  }
  return Ok();
}

Status WriteWhisperServer(const Environment& env, const std::string& dst, unsigned mode) {
  std::string src = sourceOf(kWhisperServer, env);
  if (src.empty()) return missing(kWhisperServer);
  if (Status st = copyFileMode(src, dst, mode); !st.ok()) return st;
  std::error_code ec;
  std::vector<std::string> libs;
  // Libraries are collected from the source's folder first and copied afterwards, each into the
  // destination's folder with mode 0644, whatever mode was given for the binary.
  for (const auto& e : fs::directory_iterator(folderOf(src), ec)) {
    std::string name = e.path().filename().string();
    if (isWhisperLibrary(name) && e.is_regular_file(ec)) libs.push_back(name);
  }
  // A listing error is reported only after the binary itself has already been copied.
  if (ec) return Error(strformat("list %s: %s", folderOf(src).c_str(), ec.message().c_str()));
  for (const std::string& name : libs) {
    if (Status st = copyFileMode(joinPath(folderOf(src), name), joinPath(folderOf(dst), name), 0644); !st.ok()) {
      return st;
    }
  }
  return Ok();
}

Status WriteBaseModel(const Environment& env, const std::string& dst, unsigned mode) {
  return writeAsset(kBaseModel, env, dst, mode);
}

}  // namespace hb::assets
