#include "app/linux/xdg/xdg_autostart.h"

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/strings.h"

namespace hb::app {

std::optional<std::string> XdgAutostart::defaultPath(const std::function<const char*(const char*)>& getenv) {
  std::string base;
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    base = std::string(home) + "/.config";
  }
  return base + "/autostart/" + kFileName;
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
  bool ours = false;
  bool hidden = false;
  for (const std::string& raw : split(text.value(), '\n')) {
    const std::string line(trimSpace(raw));
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key(trimSpace(std::string_view(line).substr(0, eq)));
    const std::string value(trimSpace(std::string_view(line).substr(eq + 1)));
    if (key == kOwnerKey && value == "true") ours = true;
    if (key == "Hidden" && value == "true") hidden = true;
  }
  return ours && !hidden ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

Status XdgAutostart::registerItem() {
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
