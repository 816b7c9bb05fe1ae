/*
 * Turns the client's settings record into its JSON file text and back, reads and saves that file,
 * and derives its default path. The anonymous helpers read one typed member each, returning false
 * and leaving the output untouched when the member is missing or of another type. decode() builds
 * on them, with a stricter rule for the early members than for the later ones. load() reads
 * through decode() and falls back to defaults on any failure. save() writes what encode()
 * produces.
 */
#include "app/core/settings/config.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "base/xdg_folders.h"

namespace hb::app {
namespace {

using nlohmann::json;

// The largest configuration file we are willing to read.
constexpr std::size_t kMaxConfigBytes = 1u << 20;

bool getString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts only integral JSON numbers. Floats and other types return false. An unsigned value above
// the int64 maximum, e.g. 9223372036854775808, also returns false rather than wrapping to a
// negative number.
bool getInt64(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  // Unsigned comes first because nlohmann also reports unsigned values as is_number_integer, and
  // get<int64_t> on them would not check the range.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

bool getBool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// host, port and an optional scheme that falls back to "http".
std::optional<ServerMode> decodeManual(const json& v) {
  if (!v.is_object()) return std::nullopt;
  ServerMode::ManualRemote m;
  // Host and port are required, so a payload lacking either makes the whole serverMode, and so the
  // whole file, undecodable.
  if (!getString(v, "host", m.host) || !getInt64(v, "port", m.port)) return std::nullopt;
  if (!getString(v, "scheme", m.scheme)) m.scheme = "http";
  return ServerMode{m};
}

std::optional<ServerMode> decodeServerMode(const json& v) {
  if (!v.is_object()) return std::nullopt;
  // Members are tested in a fixed order, so an object holding several case keys takes the first
  // match here. The payload of "unconfigured" and "local" is never inspected.
  if (v.contains("unconfigured")) return ServerMode::unconfigured();
  if (v.contains("local")) return ServerMode::local();
  if (auto it = v.find("discoveredRemote"); it != v.end()) {
    if (!it->is_object()) return std::nullopt;
    ServerMode::DiscoveredRemote d;
    if (!getString(*it, "instance", d.instance) || !getString(*it, "host", d.host) || !getInt64(*it, "port", d.port)) {
      return std::nullopt;
    }
    return ServerMode{d};
  }
  if (auto it = v.find("manualRemote"); it != v.end()) return decodeManual(*it);
  // The older "autoDiscover" form loads as unconfigured, and the older "manual" form decodes like
  // "manualRemote".
  if (v.contains("autoDiscover")) return ServerMode::unconfigured();
  if (auto it = v.find("manual"); it != v.end()) return decodeManual(*it);
  // An object with no known case key still decodes, as unconfigured, rather than failing the file.
  return ServerMode::unconfigured();
}

// Produces one single-member object per case, keyed by the name that decodeServerMode reads first,
// so each case round-trips through decode.
json encodeServerMode(const ServerMode& mode) {
  struct Visitor {
    json operator()(const ServerMode::Unconfigured&) const { return {{"unconfigured", json::object()}}; }
    json operator()(const ServerMode::Local&) const { return {{"local", json::object()}}; }
    json operator()(const ServerMode::DiscoveredRemote& d) const {
      return {{"discoveredRemote", {{"host", d.host}, {"instance", d.instance}, {"port", d.port}}}};
    }
    json operator()(const ServerMode::ManualRemote& m) const {
      return {{"manualRemote", {{"host", m.host}, {"port", m.port}, {"scheme", m.scheme}}}};
    }
  };
  return std::visit(Visitor{}, mode.value);
}

}  // namespace

std::string describe(const ServerMode& mode) {
  struct Visitor {
    std::string operator()(const ServerMode::Unconfigured&) const { return "unconfigured"; }
    std::string operator()(const ServerMode::Local&) const { return "local"; }
    std::string operator()(const ServerMode::DiscoveredRemote& d) const {
      // Ports are cast to long long to match %lld whatever int64_t is on the platform.
      return strformat("discoveredRemote(%s, %s, %lld)", quote(d.instance).c_str(), quote(d.host).c_str(),
                       static_cast<long long>(d.port));
    }
    std::string operator()(const ServerMode::ManualRemote& m) const {
      return strformat("manualRemote(%s, %lld, %s)", quote(m.host).c_str(), static_cast<long long>(m.port),
                       quote(m.scheme).c_str());
    }
  };
  return std::visit(Visitor{}, mode.value);
}

std::string_view retentionName(HistoryRetention retention) {
  switch (retention) {
    case HistoryRetention::keep: return "keep";
    case HistoryRetention::day: return "day";
    case HistoryRetention::none: return "none";
  }
  // Reached only for a value outside the three enumerators, e.g. one made by a cast.
  return "keep";
}

// Matches exactly and case-sensitively against retentionName, so "Day" or " day" give nullopt.
std::optional<HistoryRetention> parseRetention(std::string_view name) {
  for (HistoryRetention r : {HistoryRetention::keep, HistoryRetention::day, HistoryRetention::none}) {
    if (retentionName(r) == name) return r;
  }
  return std::nullopt;
}

std::string Config::encode() const {
  // nlohmann's object type is an ordered map, so members come out sorted.
  json j = {
      {"serverMode", encodeServerMode(serverMode)},
      {"hotkey", hotkey},
      {"toggleHotkey", toggleHotkey},
      {"language", language},
      {"launchAtLogin", launchAtLogin},
      {"onboardingComplete", onboardingComplete},
      {"onboardingStep", onboardingStep},
      {"microphone", microphone},
      {"soundCues", soundCues},
      {"vocabulary", vocabulary},
      {"historyRetention", retentionName(historyRetention)},
      {"pasteLastHotkey", pasteLastHotkey},
      {"undoHotkey", undoHotkey},
  };
  // Text that is not valid UTF-8 is written with replacement characters
  // rather than failing the save.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<Config> Config::decode(std::string_view bytes) {
  // With exceptions disabled, a parse error yields a discarded value, which fails the is_object
  // test below.
  json j = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  Config c;
  // A missing or undecodable serverMode fails the whole decode, so load() returns all defaults.
  auto mode = j.contains("serverMode") ? decodeServerMode(j["serverMode"]) : std::nullopt;
  if (!mode) return std::nullopt;
  c.serverMode = *mode;
  // These six members are required. The first one missing or mistyped stops the decode, and
  // nothing partial is returned.
  if (!getString(j, "hotkey", c.hotkey) || !getString(j, "toggleHotkey", c.toggleHotkey) ||
      !getString(j, "language", c.language) || !getBool(j, "launchAtLogin", c.launchAtLogin) ||
      !getBool(j, "onboardingComplete", c.onboardingComplete) || !getInt64(j, "onboardingStep", c.onboardingStep)) {
    return std::nullopt;
  }
  // Later members: a missing or mistyped one keeps its default.
  if (!getString(j, "microphone", c.microphone)) c.microphone = Config{}.microphone;
  if (!getBool(j, "soundCues", c.soundCues)) c.soundCues = Config{}.soundCues;
  if (!getString(j, "vocabulary", c.vocabulary)) c.vocabulary = Config{}.vocabulary;
  std::string retention;
  // An unknown name, e.g. "week", falls back to the default (keep) instead of failing the file.
  c.historyRetention = getString(j, "historyRetention", retention)
                           ? parseRetention(retention).value_or(Config{}.historyRetention)
                           : Config{}.historyRetention;
  if (!getString(j, "pasteLastHotkey", c.pasteLastHotkey)) c.pasteLastHotkey = Config{}.pasteLastHotkey;
  if (!getString(j, "undoHotkey", c.undoHotkey)) c.undoHotkey = Config{}.undoHotkey;
  return c;
}

Config Config::load(const std::string& path) {
  // kMaxConfigBytes is passed to readFile as its size cap. Any read failure, including a missing
  // file, gives the defaults.
  auto bytes = readFile(path, kMaxConfigBytes);
  if (!bytes.ok()) return Config{};
  return decode(*bytes).value_or(Config{});
}

Status Config::save(const std::string& path) const {
  // A bare file name has an empty parent, so it is written in the current folder without creating
  // anything.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error(strformat("create folder %s: %s", parent.c_str(), ec.message().c_str()));
  }
  // Mode 0644. withContext prefixes "save configuration" to a write error.
  return withContext("save configuration", writeFileAtomic(path, encode(), 0644));
}

std::optional<std::string> Config::defaultFilePath(const std::function<const char*(const char*)>& getenv) {
  auto base = xdgFolder(getenv, XdgFolder::config);
  // No config folder from the environment means no path at all, rather than a relative one.
  if (!base) return std::nullopt;
  return *base + "/HushBeacon/config.json";
}

}  // namespace hb::app
