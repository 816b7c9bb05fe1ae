// Reader of the endpoint file that the local server daemon writes.
//
// The file holds "key=value" lines ("local", "display", "model", "cpu",
// "rtf"). Every call reads the file afresh, so a daemon that restarted on a
// new port or finished its benchmark is seen at the next call; nothing is
// cached. The file belongs to another process and may be replaced at any
// moment: each call reads it whole in one go and copes with old, new or no
// content. Only a regular file is read: a symlink, FIFO or device at the path
// reads as absent, at once. Safe to call from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hb::app {

struct EndpointFile {
  EndpointFile() = delete;

  static constexpr const char* kDefaultPath = "/tmp/hushbeacon.endpoint";

  using Map = std::map<std::string, std::string>;

  // The key/value pairs of the file; absent when it cannot be read, is not
  // UTF-8, or holds no pair.
  static std::optional<Map> dict(const std::string& path = kDefaultPath);
  // The local address ("host:port"); absent when missing or empty.
  static std::optional<std::string> read(const std::string& path = kDefaultPath);
  // The address to show to the user, falling back to read().
  static std::optional<std::string> readDisplay(const std::string& path = kDefaultPath);
  // The measured speed; absent when missing, empty or not a decimal number.
  static std::optional<double> readRTF(const std::string& path = kDefaultPath);

  // The pairs of a file's text (what dict() applies to the bytes it read).
  static std::optional<Map> parse(std::string_view text);
};

}  // namespace hb::app
