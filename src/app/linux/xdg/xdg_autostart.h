// Launch at login as an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/net.hushbeacon.HushBeacon.desktop, whose Exec
// runs our executable by its absolute path.
//
// Enabled when the entry exists, is ours (it carries kOwnerKey) and is
// switched neither off by Hidden=true nor by X-GNOME-Autostart-enabled=false
// (the desktops' ways of turning an entry off without removing it), keys of
// its [Desktop Entry] group. Registering writes the entry atomically (a path
// with a control character is refused); unregistering removes it when it is
// ours, and leaves an entry someone else wrote alone.
//
// Threading: the caller's thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports/login_item.h"

namespace hb::app {

class XdgAutostart final : public LoginItem {
 public:
  static constexpr const char* kFileName = "net.hushbeacon.HushBeacon.desktop";
  static constexpr const char* kOwnerKey = "X-HushBeacon-Autostart";

  XdgAutostart(std::string entryPath, std::string executable)
      : path_(std::move(entryPath)), executable_(std::move(executable)) {}

  // "$XDG_CONFIG_HOME/autostart/<kFileName>" ("$HOME/.config/..." when unset
  // or relative); absent when neither gives a folder.
  static std::optional<std::string> defaultPath(const std::function<const char*(const char*)>& getenv);

  ServiceStatus status() override;
  Status registerItem() override;
  Status unregisterItem() override;

  const std::string& path() const { return path_; }
  // The entry's text.
  std::string entryText() const;

 private:
  std::string path_;
  std::string executable_;
};

// `arg` as one argument of a desktop entry's Exec key: quoted and escaped
// where the desktop entry rules require, '%' doubled, then escaped as a
// string value (backslashes doubled).
std::string desktopExecArg(std::string_view arg);

}  // namespace hb::app
