#include "app/linux/xdg/xdg_autostart.h"

#include <map>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/xdg_folders.h"

namespace hb::app {

std::optional<std::string> XdgAutostart::defaultPath(const std::function<const char*(const char*)>& getenv) {
  auto base = xdgFolder(getenv, XdgFolder::config);
  if (!base) return std::nullopt;
  return *base + "/autostart/" + kFileName;
}

std::string desktopExecArg(std::string_view arg) {
  // Characters that make an argument need quoting, by the desktop entry rules.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty();
  for (char c : arg) quote = quote || kReserved.find(c) != std::string_view::npos;
  std::string word;
  if (quote) word += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    if (c == '%') word += '%';
    word += c;
  }
  if (quote) word += '"';
  // The Exec value is itself a string value, whose own escapes come on top.
  std::string out;
  for (char c : word) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string XdgAutostart::entryText() const {
  return std::string("[Desktop Entry]\n") +
         "Type=Application\n"
         "Name=HushBeacon\n"
         "Comment=Dictation into any application\n"
         "Exec=" +
         desktopExecArg(executable_) +
         "\n"
         "Icon=net.hushbeacon.HushBeacon\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n" +
         kOwnerKey + "=true\n";
}

ServiceStatus XdgAutostart::status() {
  auto text = readRegularFile(path_, 64u << 10);
  if (!text.ok()) return ServiceStatus::notRegistered;
  // Only the [Desktop Entry] group counts; a key given twice takes its last
  // value, as GLib's key files read it. Booleans are "true"/"false", with
  // "1"/"0" accepted as GLib does.
  bool inEntry = false;
  std::map<std::string, std::string> keys;
  for (const std::string& raw : split(text.value(), '\n')) {
    const std::string line(trimSpace(raw));
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!inEntry || eq == std::string::npos) continue;
    keys[std::string(trimSpace(std::string_view(line).substr(0, eq)))] =
        std::string(trimSpace(std::string_view(line).substr(eq + 1)));
  }
  const auto is = [&](const char* key, bool value) {
    const auto it = keys.find(key);
    return it != keys.end() && (it->second == (value ? "true" : "false") || it->second == (value ? "1" : "0"));
  };
  // The desktops switch an entry off without removing it: Hidden=true by the
  // freedesktop autostart convention, X-GNOME-Autostart-enabled=false by GNOME's and others'
  // startup-applications settings.
  const bool off = is("Hidden", true) || is("X-GNOME-Autostart-enabled", false);
  return is(kOwnerKey, true) && !off ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

Status XdgAutostart::registerItem() {
  // Desktop sessions differ in which line ends they honour inside a value;
  // a path with any control character is refused rather than trusted to
  // each reader's escapes.
  if (hasControlCharacter(executable_)) {
    return Error("the program's path " + quote(executable_) +
                 " holds a control character, which an autostart entry cannot carry: move HushBeacon to a path "
                 "without one");
  }
  const auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status made = makeFolders(path_.substr(0, slash), 0700); !made.ok()) return made;
  }
  return writeFileAtomic(path_, entryText(), 0644);
}

Status XdgAutostart::unregisterItem() {
  auto text = readRegularFile(path_, 64u << 10);
  if (!text.ok()) return Ok();
  if (text.value().find(std::string(kOwnerKey) + "=true") == std::string::npos) {
    return Error("the autostart entry " + path_ + " was not written by HushBeacon; it was left alone");
  }
  return removeFile(path_);
}

}  // namespace hb::app
