// Reader of the endpoint file that the local server daemon writes.
//
// The file holds "key=value" lines ("local", "display", "model", "cpu",
// "rtf"). Every call reads the file afresh, so a daemon that restarted on a
// new port or finished its benchmark is seen at the next call; nothing is
// cached. The file belongs to another process and may be replaced at any
// moment: each call reads it whole in one go and copes with old, new or no
// content. Only a regular file is read: a symlink, FIFO or device at the path
// reads as absent, at once. Safe to call from any thread.
//
// Whoever writes the file receives the user's dictation, so a file is used
// only when it is owned by one of the trusted accounts of its Source (this
// user, root, the system service's account) and nobody else may write it
// (no group or other write bit); and its "local" value only when it is a
// loopback address literal with a port (127.0.0.0/8 or [::1]). An untrusted
// file reads as absent; a "local" value that is not such an address is
// dropped from the map.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hb::app {

struct EndpointFile {
  EndpointFile() = delete;

  // The system service's file, shared by every account of the machine.
  static constexpr const char* kDefaultPath = "/tmp/hushbeacon.endpoint";

  // Where to look and whom to believe. The paths are tried in order: the
  // first one that holds a regular file decides, so a user's own server
  // file (in the user's runtime folder) comes before the shared one.
  struct Source {
    // One path, trusting this user and root.
    Source(std::string path);  // NOLINT(google-explicit-constructor): a path is the common case
    Source(const char* path) : Source(std::string(path)) {}  // NOLINT(google-explicit-constructor)
    Source(std::vector<std::string> paths, std::vector<unsigned> trustedOwners)
        : paths(std::move(paths)), trustedOwners(std::move(trustedOwners)) {}

    std::vector<std::string> paths;
    std::vector<unsigned> trustedOwners;
  };

  // What the reader learnt of the file it opened.
  struct FileFacts {
    unsigned ownerUid = 0;
    unsigned mode = 0;  // permission bits
  };

  using Map = std::map<std::string, std::string>;

  // The key/value pairs of the file; absent when it cannot be read, is not
  // trusted, is not UTF-8, or holds no pair.
  static std::optional<Map> dict(const Source& source = kDefaultPath);
  // The local address ("host:port"); absent when missing, empty or not loopback.
  static std::optional<std::string> read(const Source& source = kDefaultPath);
  // The address to show to the user, falling back to read().
  static std::optional<std::string> readDisplay(const Source& source = kDefaultPath);
  // The measured speed; absent when missing, empty or not a decimal number.
  static std::optional<double> readRTF(const Source& source = kDefaultPath);

  // The pairs of a file's text (what dict() applies to the bytes it read).
  static std::optional<Map> parse(std::string_view text);
  // True when a file with these facts may be believed: owned by one of
  // `trustedOwners` and writable by its owner alone.
  static bool trusted(const FileFacts& facts, const std::vector<unsigned>& trustedOwners);
  // True for "127.a.b.c:port" and "[::1]:port" (port 1 to 65535, decimal).
  static bool isLoopbackHostPort(std::string_view hostPort);
};

}  // namespace hb::app
