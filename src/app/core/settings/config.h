// The client's settings record and its JSON file.
//
// Config is a plain value. The file holds one JSON object, written
// pretty-printed with sorted member names. The seven members every build has
// written are required; reading also accepts two older forms of "serverMode"
// ("autoDiscover", "manual"), which are never written. Members added later
// take their defaults when absent (a file of an earlier build loads unchanged)
// or of the wrong type. Anything else unreadable loads as the defaults.
//
// Only the application state writes the file (through its update sequence).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace hb::app {

// Which transcription server receives recordings.
struct ServerMode {
  struct Unconfigured {
    bool operator==(const Unconfigured&) const = default;
  };
  struct Local {
    bool operator==(const Local&) const = default;
  };
  // A server found by service discovery; host and port as seen when chosen.
  struct DiscoveredRemote {
    std::string instance;
    std::string host;
    std::int64_t port = 0;
    bool operator==(const DiscoveredRemote&) const = default;
  };
  // A server whose address the user typed.
  struct ManualRemote {
    std::string host;
    std::int64_t port = 0;
    std::string scheme = "http";
    bool operator==(const ManualRemote&) const = default;
  };

  std::variant<Unconfigured, Local, DiscoveredRemote, ManualRemote> value;

  static ServerMode unconfigured() { return {Unconfigured{}}; }
  static ServerMode local() { return {Local{}}; }
  static ServerMode discoveredRemote(std::string instance, std::string host, std::int64_t port) {
    return {DiscoveredRemote{std::move(instance), std::move(host), port}};
  }
  static ServerMode manualRemote(std::string host, std::int64_t port, std::string scheme = "http") {
    return {ManualRemote{std::move(host), port, std::move(scheme)}};
  }

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  // Compares the case, then every payload field.
  bool operator==(const ServerMode&) const = default;
};

// A readable form for logs and test failures, e.g. manualRemote("h", 9000, "https").
std::string describe(const ServerMode& mode);

// How long the dictation history keeps its entries: "keep" (the newest
// ones, up to the history's cap), "day" (one day) or "none" (no history).
enum class HistoryRetention { keep, day, none };

std::string_view retentionName(HistoryRetention retention);
// Absent for any other text.
std::optional<HistoryRetention> parseRetention(std::string_view name);

struct Config {
  ServerMode serverMode = ServerMode::unconfigured();
  std::string hotkey = "ctrl+alt+space";
  std::string toggleHotkey;
  std::string language;
  bool launchAtLogin = false;
  bool onboardingComplete = false;
  std::int64_t onboardingStep = 0;
  // The sound server's name of the source to record from; empty follows the
  // system's default.
  std::string microphone;
  // Short sounds when recording starts and stops, and on an error.
  bool soundCues = true;
  // Words and names the model should know, one per line or comma separated;
  // sent to the server as the prompt (see Transcriber::promptFromVocabulary).
  std::string vocabulary;
  // How long finished dictations stay in the history.
  HistoryRetention historyRetention = HistoryRetention::keep;
  // Optional hotkeys: paste the newest dictation again, and take the last
  // one back. Empty: none.
  std::string pasteLastHotkey;
  std::string undoHotkey;

  bool operator==(const Config&) const = default;

  // The file's text: sorted members, one per line, indented, ending in a newline.
  std::string encode() const;
  // Absent when the bytes are not such a file (not JSON, a member missing or
  // of the wrong type, an incomplete server mode payload).
  static std::optional<Config> decode(std::string_view bytes);

  // Reads the file at `path`; the defaults when it is missing, unreadable or
  // undecodable. Nothing is reported and nothing is written back.
  static Config load(const std::string& path);
  // Creates the parent folders, then replaces the file atomically.
  Status save(const std::string& path) const;

  // "$XDG_CONFIG_HOME/HushBeacon/config.json", or "$HOME/.config/..." when
  // XDG_CONFIG_HOME is unset, empty or relative. `getenv` looks up one
  // variable (nullptr when unset). Absent when neither gives a folder.
  static std::optional<std::string> defaultFilePath(const std::function<const char*(const char*)>& getenv);
};

}  // namespace hb::app
