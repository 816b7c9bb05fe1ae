// StateStore: the client's small record of what it did, kept between runs in
// a JSON object ($XDG_STATE_HOME/HushBeacon/state.json), as opposed to the
// user's settings in the configuration file.
//
// Keys used: kFingerprintKey (text: the executable fingerprint at the last
// successful registration of the local server), kSupervisedKey (boolean:
// the client itself runs the local server, where no service manager does) and
// kRemoteDesktopTokenKey (text: the desktop's single-use token that restores
// the user's consent to remote keyboard control; hence the file's mode 0600),
// and "measuredRTF.<model>" (text: the local server's measured speed with
// that model, model_catalog.h).
//
// The file is read at construction (a missing or unusable file is an empty
// record) and again before every change, which then changes only its own key
// of what the file holds, so that two writers (the desktop client and the
// command line) do not undo each other's keys; the record is written whole,
// atomically. A write failure keeps the change in memory and is returned
// (a file that cannot be read leaves the memory as it was). Unknown keys are
// kept.
//
// Threading: main loop (or the command line's one thread). Ownership: owned
// by the application's wiring.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace hb::app {

class StateStore {
 public:
  static constexpr const char* kFingerprintKey = "lastRegisteredExecutableFingerprint";
  static constexpr const char* kSupervisedKey = "supervisedServerRegistered";
  static constexpr const char* kRemoteDesktopTokenKey = "remoteDesktopRestoreToken";

  // `path` empty: nothing is read or written (kept in memory only).
  explicit StateStore(std::string path);

  std::optional<std::string> text(const std::string& key) const;
  // Absent `value` removes the key.
  Status setText(const std::string& key, const std::optional<std::string>& value);
  bool flag(const std::string& key) const;
  Status setFlag(const std::string& key, bool value);

  const std::string& path() const { return path_; }

  // "$XDG_STATE_HOME/HushBeacon/state.json", or "$HOME/.local/state/..." when
  // XDG_STATE_HOME is unset or relative; absent when neither gives a folder.
  static std::optional<std::string> defaultPath(const std::function<const char*(const char*)>& getenv);

 private:
  Status save();
  // Takes the file's record when it reads as a JSON object.
  void reload();

  std::string path_;
  nlohmann::json data_ = nlohmann::json::object();
};

}  // namespace hb::app
