#include "app/core/servers/endpoint_file.h"

#include <charconv>

#include "app/core/text/text.h"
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

EndpointFile::Source::Source(std::string path) : paths{std::move(path)}, trustedOwners{currentUserId(), 0u} {}

bool EndpointFile::trusted(const FileFacts& facts, const std::vector<unsigned>& trustedOwners) {
  if ((facts.mode & 022u) != 0) return false;
  for (unsigned uid : trustedOwners) {
    if (uid == facts.ownerUid) return true;
  }
  return false;
}

bool EndpointFile::isLoopbackHostPort(std::string_view hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = hostPort.substr(0, colon);
  const std::string_view port = hostPort.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 65535) return false;
  if (host == "[::1]") return true;
  // Four decimal parts of at most three digits and at most 255, the first 127.
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

std::optional<EndpointFile::Map> EndpointFile::dict(const Source& source) {
  for (const std::string& path : source.paths) {
    // Anyone may create the file's name in /tmp: a FIFO, device or symlink
    // planted there (or renamed into place at any moment) must neither block
    // the reader nor feed it, and the readers run on the main loop.
    auto file = readRegularFileWithOwner(path, kMaxEndpointFileBytes);
    if (!file.ok()) continue;
    if (!trusted(FileFacts{file->ownerUid, file->mode}, source.trustedOwners)) return std::nullopt;
    if (!isValidUTF8(file->data)) return std::nullopt;
    auto map = parse(file->data);
    if (!map) return std::nullopt;
    // Any other address could hand the audio to whoever listens there.
    if (auto local = map->find("local");
        local != map->end() && !local->second.empty() && !isLoopbackHostPort(local->second)) {
      map->erase(local);
    }
    if (map->empty()) return std::nullopt;
    return map;
  }
  return std::nullopt;
}

std::optional<std::string> EndpointFile::read(const Source& source) { return nonEmpty(dict(source), "local"); }

std::optional<std::string> EndpointFile::readDisplay(const Source& source) {
  auto map = dict(source);
  if (auto display = nonEmpty(map, "display")) return display;
  return nonEmpty(map, "local");
}

std::optional<double> EndpointFile::readRTF(const Source& source) {
  auto text = nonEmpty(dict(source), "rtf");
  if (!text) return std::nullopt;
  return parseFiniteDouble(*text);
}

}  // namespace hb::app
