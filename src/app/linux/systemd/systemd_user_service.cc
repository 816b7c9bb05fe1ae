#include "app/linux/systemd/systemd_user_service.h"

#include <map>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/xdg_folders.h"

namespace hb::app {
namespace {

// Kept identical to packaging/systemd/net.hushbeacon.server.service.in (a
// test compares them). %h is the home folder of the manager's user; the
// specifier for $XDG_DATA_HOME is not known to every systemd we run on. %t is
// the user's runtime folder ($XDG_RUNTIME_DIR): the endpoint file goes there,
// where the client looks first, private to the user.
constexpr std::string_view kTemplate =
    "[Unit]\n"
    "Description=HushBeacon transcription server\n"
    "\n"
    "[Service]\n"
    "Type=exec\n"
    "ExecStart=@HB_SERVER_BIN@ serve --model %h/.local/share/HushBeacon/models/active.bin --whisper-bin "
    "@HB_WHISPER_BIN@ --endpoint-file %t/hushbeacon/endpoint --device auto\n"
    "Restart=on-failure\n"
    "RestartSec=2\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "Key=Value" lines of `systemctl show`.
std::map<std::string, std::string> properties(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : split(text, '\n')) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

ServerPaths ServerPaths::forExecutable(const std::string& executable,
                                       const std::function<const char*(const char*)>& getenv) {
  const auto var = [&](const char* name) -> std::string {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
  };
  ServerPaths p;
  const std::string dir = dirOf(executable);
  const std::string prefix = dir + "/..";
  p.serverBin = var(kServerVariable).empty() ? dir + "/hushbeacon" : var(kServerVariable);
  p.whisperBin = var(kWhisperVariable).empty() ? prefix + "/lib/hushbeacon/whisper-server" : var(kWhisperVariable);
  if (const std::string packaged = prefix + "/lib/systemd/user/" + kUnitName; isRegularFile(packaged)) {
    p.packagedUnit = packaged;
  }
  // Without a usable HOME the paths stay under whatever HOME says (or "/"),
  // where writing the unit then fails with the path in the message.
  const std::string config = xdgFolder(getenv, XdgFolder::config).value_or(var("HOME") + "/.config");
  p.userUnit = config + "/systemd/user/" + kUnitName;
  const std::string data = xdgFolder(getenv, XdgFolder::data).value_or(var("HOME") + "/.local/share");
  p.modelFile = data + "/HushBeacon/models/active.bin";
  p.homeModelFile = var("HOME") + "/.local/share/HushBeacon/models/active.bin";
  return p;
}

std::string systemdExecWord(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '"' || c == '\'' || c == '\\' || c == ';' || u == 0x7f) plain = false;
  }
  std::string out;
  if (!plain) out += '"';
  for (char c : path) {
    switch (c) {
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  if (!plain) out += '"';
  return out;
}

Status checkUnitPaths(const ServerPaths& paths) {
  // systemd ends a unit line at a carriage return or a NUL as well as at a
  // line feed, even inside quotes: such a path would cut ExecStart short and
  // let the rest of it stand as a directive of its own. No quoting carries it.
  // The model's path is written only when it is not the template's own.
  const std::string model = paths.modelFile != paths.homeModelFile ? paths.modelFile : std::string();
  const std::pair<const char*, const std::string*> named[] = {
      {"server program", &paths.serverBin}, {"whisper-server program", &paths.whisperBin}, {"model", &model}};
  for (const auto& [what, path] : named) {
    if (hasControlCharacter(*path)) {
      return Error(std::string("the ") + what + "'s path " + quote(*path) +
                   " holds a control character, which a systemd unit cannot carry: move it to a path without one");
    }
  }
  return Ok();
}

std::string_view serverUnitTemplate() { return kTemplate; }

std::string fillUnitTemplate(std::string_view templ, std::string_view serverWord, std::string_view whisperWord) {
  return replaceAll(replaceAll(std::string(templ), "@HB_SERVER_BIN@", serverWord), "@HB_WHISPER_BIN@", whisperWord);
}

std::string serverUnitText(const ServerPaths& paths) {
  std::string text = fillUnitTemplate(kTemplate, systemdExecWord(paths.serverBin), systemdExecWord(paths.whisperBin));
  if (paths.modelFile != paths.homeModelFile) text = replaceAll(text, kUnitModelArg, systemdExecWord(paths.modelFile));
  return text;
}

bool SystemdUserService::available(CommandRunner& runner) {
  return runner.run({"systemctl", "--user", "show-environment"}).status.ok();
}

Status SystemdUserService::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = runner_.run(argv);
  if (r.status.ok()) return Ok();
  std::string why(trimSpace(r.errors));
  return Error::wrap(join(argv, " "), why.empty() ? r.status.error() : Error(why));
}

std::optional<SystemdUserService::UnitState> SystemdUserService::unitState() {
  if (bus_ != nullptr) {
    if (auto file = bus_->unitFileState(ServerPaths::kUnitName)) {
      if (auto active = bus_->activeState(ServerPaths::kUnitName)) return UnitState{*file, *active};
    }
  }
  CommandResult r = runner_.run(
      {"systemctl", "--user", "show", "--property=LoadState,UnitFileState,ActiveState", "--", ServerPaths::kUnitName});
  if (!r.status.ok()) return std::nullopt;
  const auto props = properties(r.output);
  const auto value = [&](const char* key) {
    const auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  return UnitState{value("UnitFileState"), value("ActiveState")};
}

ServiceStatus SystemdUserService::status() {
  const auto state = unitState();
  if (!state) return ServiceStatus::notFound;
  const bool enabled = state->fileState == "enabled";
  const bool filePresent = isRegularFile(unitFile());
  // A unit that failed (the server kept dying until the manager's start
  // limit) is not started again by the manager: it is stopped, not starting.
  if (enabled && filePresent)
    return state->activeState == "failed" ? ServiceStatus::notRegistered : ServiceStatus::enabled;
  if (enabled || (paths_.usePackagedUnit() && !filePresent)) return ServiceStatus::notFound;
  return ServiceStatus::notRegistered;
}

Status SystemdUserService::registerService() {
  if (Status paths = checkUnitPaths(paths_); !paths.ok()) return paths;
  if (!isRegularFile(paths_.serverBin)) return Error("the server program was not found at " + paths_.serverBin);
  if (!isRegularFile(paths_.whisperBin)) {
    return Error("the whisper-server program was not found at " + paths_.whisperBin + " (set " +
                 ServerPaths::kWhisperVariable + " to its path)");
  }
  if (paths_.usePackagedUnit()) {
    if (!isRegularFile(paths_.packagedUnit)) return Error("the server's unit file is missing: " + paths_.packagedUnit);
  } else {
    if (Status made = makeFolders(dirOf(paths_.userUnit), 0755); !made.ok()) return made;
    if (Status written = writeFileAtomic(paths_.userUnit, serverUnitText(paths_), 0644); !written.ok()) {
      return written;
    }
  }
  if (Status s = systemctl({"daemon-reload"}); !s.ok()) return s;
  if (Status s = systemctl({"enable", "--", ServerPaths::kUnitName}); !s.ok()) return s;
  return systemctl({"start", "--", ServerPaths::kUnitName});
}

Status SystemdUserService::unregisterService() {
  Status first = Ok();
  if (isRegularFile(unitFile())) first = systemctl({"disable", "--now", "--", ServerPaths::kUnitName});
  // A unit whose file is gone can still be running: stop it by name.
  if (!first.ok() || !isRegularFile(unitFile())) (void)systemctl({"stop", "--", ServerPaths::kUnitName});
  if (!paths_.usePackagedUnit() && isRegularFile(paths_.userUnit)) {
    if (Status removed = removeFile(paths_.userUnit); !removed.ok() && first.ok()) first = removed;
    (void)systemctl({"daemon-reload"});
  }
  return first;
}

}  // namespace hb::app
