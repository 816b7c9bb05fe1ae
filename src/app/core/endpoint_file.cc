#include "app/core/endpoint_file.h"

#include <charconv>

#include "app/core/text.h"
#include "base/atomic_file.h"

namespace hb::app {
namespace {

// The daemon writes a few short lines; anything larger is not its file.
constexpr std::size_t kMaxEndpointFileBytes = 64u << 10;

std::optional<std::string> nonEmpty(const std::optional<EndpointFile::Map>& map, const char* key) {
  if (!map) return std::nullopt;
  auto it = map->find(key);
  if (it == map->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<EndpointFile::Map> EndpointFile::parse(std::string_view text) {
  Map map;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimSpacesAndTabs(text.substr(i, end - i));
    i = end + 1;
    if (line.empty()) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpacesAndTabs(line.substr(0, eq));
    std::string_view value = trimSpacesAndTabs(line.substr(eq + 1));
    if (key.empty()) continue;
    map[std::string(key)] = std::string(value);
  }
  if (map.empty()) return std::nullopt;
  return map;
}

std::optional<EndpointFile::Map> EndpointFile::dict(const std::string& path) {
  // Anyone may create the file's name in /tmp: a FIFO, device or symlink
  // planted there (or renamed into place at any moment) must neither block
  // the reader nor feed it, and the readers run on the main loop.
  auto bytes = readRegularFile(path, kMaxEndpointFileBytes);
  if (!bytes.ok() || !isValidUTF8(*bytes)) return std::nullopt;
  return parse(*bytes);
}

std::optional<std::string> EndpointFile::read(const std::string& path) { return nonEmpty(dict(path), "local"); }

std::optional<std::string> EndpointFile::readDisplay(const std::string& path) {
  auto map = dict(path);
  if (auto display = nonEmpty(map, "display")) return display;
  return nonEmpty(map, "local");
}

std::optional<double> EndpointFile::readRTF(const std::string& path) {
  auto text = nonEmpty(dict(path), "rtf");
  if (!text) return std::nullopt;
  return parseFiniteDouble(*text);
}

}  // namespace hb::app
