/*
 * Implements the macOS Backend, with every path fixed under /Library. ensureServiceUser reuses an
 * existing account. Otherwise it picks the lowest id in [250, 450) missing from dscl's listing and
 * creates a group and a user that both carry it. renderServiceFile fills the property-list
 * template from the layout. loadService, removeInstallation and runtimeState drive launchctl
 * against the system domain, and reexecAsRoot wraps the re-run shell command in an AppleScript run
 * by osascript. All commands go through the Context's CommandRunner, and account lookup goes
 * through its Host.
 */
#include "server/installer/darwin.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <unistd.h>

#include "base/strings.h"

namespace hb::installer {
namespace {

constexpr const char* kInstallRoot = "/Library/Application Support/HushBeacon";
constexpr const char* kLogDir = "/Library/Logs/HushBeacon";
constexpr const char* kPlistPath = "/Library/LaunchDaemons/net.hushbeacon.server.plist";
// The system domain followed by the label, as used by bootout and print. bootstrap takes the plist
// path instead.
constexpr const char* kServiceTarget = "system/net.hushbeacon.server";

// The LaunchDaemon property list; {{Name}} fields are filled from the layout
// as they are (none of the values needs XML escaping).
constexpr const char* kPlistTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>{{Label}}</string>
    <key>ProgramArguments</key>
    <array>
        <string>{{Executable}}</string>
        <string>serve</string>
        <string>--model</string>
        <string>{{Model}}</string>
        <string>--whisper-bin</string>
        <string>{{WhisperBin}}</string>
    </array>
    <key>UserName</key>
    <string>{{UserName}}</string>
    <key>GroupName</key>
    <string>{{GroupName}}</string>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>StandardOutPath</key>
    <string>{{StdoutLog}}</string>
    <key>StandardErrorPath</key>
    <string>{{StderrLog}}</string>
    <key>ProcessType</key>
    <string>Background</string>
</dict>
</plist>
)";

// Copies the text up to each {{ and then the value of the key up to the next }}. std::map::at
// throws std::out_of_range for a key missing from `values`. For "a{{Label}}b" with Label=L the
// result is "aLb".
std::string fillTemplate(std::string_view tmpl, const std::map<std::string, std::string>& values) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("}}", open);
    out.append(tmpl.substr(pos, open - pos));
    std::string key(tmpl.substr(open + 2, close - open - 2));
    out += values.at(key);
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

// Only a whole decimal number that fits an unsigned counts: "501" gives 501, while "", "12a" and
// "-1" give 0.
unsigned idOrZero(const std::string& s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The group is made before the user, whose PrimaryGroupID names the same number.
Status createGroup(CommandRunner& runner, const std::string& name, unsigned gid) {
  std::string path = "/Groups/" + name;
  return runAll(runner, {
                            {"dscl", ".", "-create", path},
                            {"dscl", ".", "-create", path, "PrimaryGroupID", std::to_string(gid)},
                            {"dscl", ".", "-create", path, "RealName", kServiceRealName},
                        });
}

Status createUser(CommandRunner& runner, const std::string& name, unsigned uid) {
  std::string path = "/Users/" + name;
  std::string id = std::to_string(uid);
  // The commands run in order and stop at the first failure. Records already created are left in
  // place.
  return runAll(runner, {
                            {"dscl", ".", "-create", path},
                            {"dscl", ".", "-create", path, "UniqueID", id},
                            {"dscl", ".", "-create", path, "PrimaryGroupID", id},
                            {"dscl", ".", "-create", path, "UserShell", "/usr/bin/false"},
                            {"dscl", ".", "-create", path, "RealName", kServiceRealName},
                            {"dscl", ".", "-create", path, "NFSHomeDirectory", "/var/empty"},
                            {"dscl", ".", "-create", path, "IsHidden", "1"},
                        });
}

}  // namespace

DarwinBackend::DarwinBackend() {
  std::string root = kInstallRoot;
  layout_.installRoot = root;
  layout_.binDir = root + "/bin";
  layout_.program = layout_.binDir + "/hushbeacon";
  layout_.whisperServer = layout_.binDir + "/whisper-server";
  layout_.modelsDir = root + "/models";
  layout_.baseModel = layout_.modelsDir + "/ggml-base.en.bin";
  layout_.logDir = kLogDir;
  layout_.stdoutLog = layout_.logDir + "/stdout.log";
  layout_.stderrLog = layout_.logDir + "/stderr.log";
  layout_.serviceFile = kPlistPath;
  // Only the install root is removed: the logs lie apart under /Library/Logs, and stateDir stays
  // empty.
  layout_.removeTrees = {root};
}

std::string DarwinBackend::renderServiceFile() const {
  return fillTemplate(kPlistTemplate, {
                                          {"Label", kServiceLabel},
                                          {"Executable", layout_.program},
                                          {"Model", layout_.baseModel},
                                          {"WhisperBin", layout_.whisperServer},
                                          {"StdoutLog", layout_.stdoutLog},
                                          {"StderrLog", layout_.stderrLog},
                                          {"UserName", kServiceUser},
                                          {"GroupName", kServiceUser},
                                      });
}

Result<std::vector<long long>> listUIDs(CommandRunner& runner) {
  RunResult r = runner.run({"dscl", ".", "-list", "/Users", "UniqueID"}, Stdio::kStdout);
  if (!r.status.ok()) return r.status.error();
  std::vector<long long> ids;
  // The last whitespace-separated field of a line is its id. Lines with fewer than two fields, or
  // with a non-numeric last field, are skipped.
  for (const std::string& line : split(r.output, '\n')) {
    std::vector<std::string> f = fields(line);
    if (f.size() < 2) continue;
    std::string_view last = f.back();
    // A decimal integer, optionally signed.
    if (last.size() > 1 && last[0] == '+' && last[1] != '-') last.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
    if (ec == std::errc() && end == last.data() + last.size()) ids.push_back(v);
  }
  // Sorted so that pickFreeServiceUID can binary-search the list.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<unsigned> pickFreeServiceUID(CommandRunner& runner) {
  Result<std::vector<long long>> used = listUIDs(runner);
  if (!used.ok()) return used.error();
  // With 250, 251 and 300 in use the result is 252. When all 200 ids are taken it fails.
  for (unsigned id = kServiceUIDMin; id < kServiceUIDMax; ++id) {
    if (!std::binary_search(used->begin(), used->end(), static_cast<long long>(id))) return id;
  }
  return Error(strformat("no free UID in [%d,%d)", static_cast<int>(kServiceUIDMin), static_cast<int>(kServiceUIDMax)));
}

Status runAll(CommandRunner& runner, const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& cmd : cmds) {
    RunResult r = runner.run(cmd, Stdio::kCombined);
    if (!r.status.ok()) {
      return Error(
          strformat("%s: %s: %s", commandLine(cmd).c_str(), r.status.error().message().c_str(), r.output.c_str()));
    }
  }
  return Ok();
}

Result<Ids> DarwinBackend::ensureServiceUser(Context& ctx) const {
  // An existing account is reused as it stands, with its ids read from text. Nothing is created.
  if (std::optional<Account> existing = ctx.host.lookupUser(kServiceUser)) {
    return Ids{idOrZero(existing->uid), idOrZero(existing->gid)};
  }
  Result<unsigned> id = pickFreeServiceUID(ctx.runner);
  if (!id.ok()) return id.error();
  if (Status st = createGroup(ctx.runner, kServiceUser, *id); !st.ok()) {
    return Error::wrap("create group", st.error());
  }
  if (Status st = createUser(ctx.runner, kServiceUser, *id); !st.ok()) {
    return Error::wrap("create user", st.error());
  }
  return Ids{*id, *id};
}

Status DarwinBackend::loadService(Context& ctx) const {
  (void)ctx.runner.run({"launchctl", "bootout", kServiceTarget}, Stdio::kDiscard);
  RunResult r = ctx.runner.run({"launchctl", "bootstrap", "system", kPlistPath}, Stdio::kCombined);
  if (!r.status.ok()) {
    return Error(strformat("launchctl bootstrap: %s: %s", r.status.error().message().c_str(), r.output.c_str()));
  }
  return Ok();
}

// Unloads the daemon before deleting its plist and files, and removes the account last. Every
// result is ignored.
void DarwinBackend::removeInstallation(Context& ctx) const {
  (void)ctx.runner.run({"launchctl", "bootout", kServiceTarget}, Stdio::kDiscard);
  (void)::unlink(ctx.at(layout_.serviceFile).c_str());
  for (const std::string& tree : layout_.removeTrees) removeAll(ctx.at(tree));
  (void)ctx.runner.run({"dscl", ".", "-delete", std::string("/Users/") + kServiceUser}, Stdio::kDiscard);
  (void)ctx.runner.run({"dscl", ".", "-delete", std::string("/Groups/") + kServiceUser}, Stdio::kDiscard);
}

std::string extractLaunchctlState(std::string_view output) {
  for (const std::string& line : split(output, '\n')) {
    std::string_view t = trimSpace(line);
    // "state = running" yields "running": substr(7) skips "state =", and the rest is trimmed.
    if (startsWith(t, "state =")) return std::string(trimSpace(t.substr(7)));
  }
  return "unknown";
}

std::string DarwinBackend::runtimeState(Context& ctx) const {
  RunResult r = ctx.runner.run({"launchctl", "print", kServiceTarget}, Stdio::kCombined);
  // Any failure of print is reported as "not loaded".
  if (!r.status.ok()) return "not loaded";
  return extractLaunchctlState(r.output);
}

Status DarwinBackend::reexecAsRoot(Context& ctx) const {
  Result<std::string> cmd = reexecCommand(ctx);
  if (!cmd.ok()) return cmd.error();
  ctx.out << "HushBeacon needs admin privileges to install a system LaunchDaemon.\n"
          << "A macOS password prompt will appear.\n"
          << std::flush;
  // Two layers of quoting: reexecCommand shell-quotes each argument, and the whole command then
  // becomes an AppleScript string literal.
  std::string script = strformat("do shell script %s with administrator privileges", applescriptQuote(*cmd).c_str());
  // The standard streams are inherited, so the elevated run's progress lines reach this process's
  // output. The result is osascript's exit status.
  return ctx.runner.run({"osascript", "-e", script}, Stdio::kInherit).status;
}

}  // namespace hb::installer
