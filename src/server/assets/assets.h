// Side files of the server program: the whisper-server executable and the
// small base model, found beside the program (or in a vendor folder of a
// source checkout, or named by an environment variable) and copied into
// place.
//
// Where to look is described by an Environment value, so callers (and
// tests) decide which executable path, working directory and variables
// count; processEnvironment() describes the running process.
//
// Copies go through a temporary file beside the destination ("<dst>.tmp",
// opened without following symlinks) that is renamed over it: the
// destination is either the old file or the complete new one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hb::assets {

// Neither the environment variable nor the search found the file.
inline constexpr ErrorCode ErrAssetMissing{"embedded asset missing"};

inline constexpr const char* kWhisperBinEnv = "HUSHBEACON_WHISPER_BIN";
inline constexpr const char* kBaseModelEnv = "HUSHBEACON_BASE_MODEL";

struct Environment {
  // The running executable's path as the platform reports it; empty when it
  // cannot tell. Symbolic links are resolved before its folder is searched.
  std::string executablePath;
  // The current working directory; empty when it cannot be read.
  std::string workingDir;
  // An environment variable's value, or nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
};

// The running process: /proc/self/exe, getcwd(), the process environment.
Environment processEnvironment();

// Places the whisper-server executable at `dst` with permission bits `mode`,
// and the shared libraries and CPU modules found beside it (libggml*.so*,
// libwhisper.so*; a portable build has them) in dst's folder with 0644.
Status WriteWhisperServer(const Environment& env, const std::string& dst, unsigned mode);
// Places the base model at `dst` with permission bits `mode`.
Status WriteBaseModel(const Environment& env, const std::string& dst, unsigned mode);

// The first existing path among the search folders (executable's folder,
// its "../lib/hushbeacon", working directory, its "vendor", "../vendor") joined with each name in
// order; empty when none exists.
std::string findSidecar(const Environment& env, const std::vector<std::string>& names);

// Copies `src` to `dst` through "<dst>.tmp" (created with `mode`, never
// through a symlink, and given `mode` whatever the umask) and a rename. On failure `dst` is left as it was.
Status copyFileMode(const std::string& src, const std::string& dst, unsigned mode);

}  // namespace hb::assets
