#include "server/installer/linux.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <unistd.h>

#include "base/strings.h"

namespace hb::installer {
namespace {

unsigned idOrZero(const std::string& s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// How long a freshly started service is watched, and how often.
constexpr std::chrono::milliseconds kSettleTime{3000};
constexpr std::chrono::milliseconds kPollEvery{500};

std::map<std::string, std::string> showProperties(std::string_view output) {
  std::map<std::string, std::string> props;
  for (const std::string& line : split(output, '\n')) {
    std::string_view t = trimSpace(line);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    props[std::string(t.substr(0, eq))] = std::string(trimSpace(t.substr(eq + 1)));
  }
  return props;
}

// The last lines the service manager logged for the unit, and the last
// lines of the program's own error log (its output goes there, not to the
// journal).
std::string lastLogLines(Context& ctx, const Layout& layout) {
  RunResult journal = ctx.runner.run({"journalctl", "-u", kSystemdUnit, "-n", "20", "--no-pager"}, Stdio::kCombined);
  std::string out = journal.output;
  if (!journal.status.ok()) out += "(journalctl: " + journal.status.error().message() + ")\n";
  // The log is appended to forever: only its end is read.
  std::ifstream log(ctx.at(layout.stderrLog), std::ios::binary | std::ios::ate);
  const std::streamoff size = log ? static_cast<std::streamoff>(log.tellg()) : 0;
  if (size > 0) {
    const std::streamoff from = std::max<std::streamoff>(0, size - 8192);
    std::string tail(static_cast<size_t>(size - from), '\0');
    log.seekg(from);
    log.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    std::vector<std::string> lines = split(tail, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The first line of a cut read is partial.
    size_t first = from > 0 ? 1 : 0;
    if (lines.size() > first + 20) first = lines.size() - 20;
    out += layout.stderrLog + ":\n";
    for (size_t i = first; i < lines.size(); ++i) out += lines[i] + "\n";
  }
  return out;
}

// A start that systemctl accepts says only that the program was executed;
// one that cannot read its model or binaries ends a moment later, and
// Restart=always starts it again forever. So the service is watched for a
// few seconds: it must stay up (no restart, never failed or waiting to be
// restarted) and be active at the end.
Status waitUntilSettled(Context& ctx, const Layout& layout) {
  std::optional<std::string> firstRestarts;
  std::string state = "not loaded";
  for (std::chrono::milliseconds waited{0};; waited += kPollEvery) {
    RunResult r = ctx.runner.run(
        {"systemctl", "show", "--property=LoadState,ActiveState,SubState,NRestarts", kSystemdUnit}, Stdio::kStdout);
    std::map<std::string, std::string> props = showProperties(r.output);
    state = r.status.ok() ? extractSystemdState(r.output) : "unknown (" + r.status.error().message() + ")";
    const std::string& active = props["ActiveState"];
    if (!firstRestarts) firstRestarts = props["NRestarts"];
    const bool restarted = props["NRestarts"] != *firstRestarts;
    if (restarted) state += ", restarted";
    const bool down = !r.status.ok() || props["LoadState"] != "loaded" || props["SubState"] == "auto-restart" ||
                      (active != "active" && active != "activating");
    if (down || restarted || (waited >= kSettleTime && active != "active")) break;
    if (waited >= kSettleTime) return Ok();
    if (ctx.sleep) {
      ctx.sleep(kPollEvery);
    } else {
      std::this_thread::sleep_for(kPollEvery);
    }
  }
  return Error(strformat("the service does not stay running (%s); its last log lines:\n%s", state.c_str(),
                         lastLogLines(ctx, layout).c_str()));
}

Status runChecked(CommandRunner& runner, const std::vector<std::string>& cmd) {
  RunResult r = runner.run(cmd, Stdio::kCombined);
  if (!r.status.ok()) {
    return Error(
        strformat("%s: %s: %s", commandLine(cmd).c_str(), r.status.error().message().c_str(), r.output.c_str()));
  }
  return Ok();
}

}  // namespace

LinuxBackend::LinuxBackend(std::string_view prefix) {
  std::string p(prefix);
  layout_.installRoot = p + "/opt/hushbeacon";
  layout_.binDir = layout_.installRoot + "/bin";
  layout_.program = layout_.binDir + "/hushbeacon";
  layout_.whisperServer = layout_.binDir + "/whisper-server";
  layout_.modelsDir = p + "/var/lib/hushbeacon/models";
  layout_.baseModel = layout_.modelsDir + "/ggml-base.en.bin";
  layout_.logDir = p + "/var/log/hushbeacon";
  layout_.stdoutLog = layout_.logDir + "/stdout.log";
  layout_.stderrLog = layout_.logDir + "/stderr.log";
  layout_.serviceFile = p + "/etc/systemd/system/" + kSystemdUnit;
  layout_.stateDir = p + "/var/lib/hushbeacon/server";
  layout_.removeTrees = {layout_.installRoot, p + "/var/lib/hushbeacon"};
}

std::string LinuxBackend::renderServiceFile() const {
  // Restart=always with no start limit: like a KeepAlive daemon, the server
  // is started again however often it ends. /tmp is shared on purpose: the
  // endpoint file there is read by the desktop client. Type=exec: starting
  // fails when the program cannot be executed at all (simple would report
  // success before the exec). HUSHBEACON_ACCESS is empty, an open server;
  // "--require-pairing" there admits only paired clients ($VAR unquoted
  // gives no argument at all when empty).
  return strformat(
      "[Unit]\n"
      "Description=HushBeacon whisper.cpp server (%s)\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "User=%s\n"
      "Group=%s\n"
      "# Set to --require-pairing to admit only clients paired with 'hushbeacon pair'.\n"
      "Environment=HUSHBEACON_ACCESS=\n"
      "ExecStart=%s serve --model %s --whisper-bin %s --state-dir %s --device auto $HUSHBEACON_ACCESS\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "StandardOutput=append:%s\n"
      "StandardError=append:%s\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceLabel, kServiceUser, kServiceUser, layout_.program.c_str(), layout_.baseModel.c_str(),
      layout_.whisperServer.c_str(), layout_.stateDir.c_str(), layout_.stdoutLog.c_str(), layout_.stderrLog.c_str());
}

Result<Ids> LinuxBackend::ensureServiceUser(Context& ctx) const {
  if (std::optional<Account> existing = ctx.host.lookupUser(kServiceUser)) {
    return Ids{idOrZero(existing->uid), idOrZero(existing->gid)};
  }
  // -f: a group left by an earlier, interrupted install is reused.
  if (Status st = runChecked(ctx.runner, {"groupadd", "--system", "-f", kServiceUser}); !st.ok()) {
    return Error::wrap("create group", st.error());
  }
  if (Status st = runChecked(
          ctx.runner, {"useradd", "--system", "--gid", kServiceUser, "--no-create-home", "--home-dir", "/nonexistent",
                       "--shell", "/usr/sbin/nologin", "--comment", kServiceRealName, kServiceUser});
      !st.ok()) {
    return Error::wrap("create user", st.error());
  }
  std::optional<Account> made = ctx.host.lookupUser(kServiceUser);
  if (!made) {
    return Error(strformat("create user: %s not found after useradd", kServiceUser));
  }
  return Ids{idOrZero(made->uid), idOrZero(made->gid)};
}

Status LinuxBackend::loadService(Context& ctx) const {
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"systemctl", "daemon-reload"},
           {"systemctl", "enable", kSystemdUnit},
           // restart, not start: a repeated install runs the new program.
           {"systemctl", "restart", kSystemdUnit},
       }) {
    if (Status st = runChecked(ctx.runner, cmd); !st.ok()) return st;
  }
  return waitUntilSettled(ctx, layout_);
}

void LinuxBackend::removeInstallation(Context& ctx) const {
  // stop and disable apart: disable still removes the links when the
  // service manager cannot be reached.
  (void)ctx.runner.run({"systemctl", "stop", kSystemdUnit}, Stdio::kDiscard);
  (void)ctx.runner.run({"systemctl", "disable", kSystemdUnit}, Stdio::kDiscard);
  (void)::unlink(ctx.at(layout_.serviceFile).c_str());
  (void)ctx.runner.run({"systemctl", "daemon-reload"}, Stdio::kDiscard);
  for (const std::string& tree : layout_.removeTrees) removeAll(ctx.at(tree));
  (void)ctx.runner.run({"userdel", kServiceUser}, Stdio::kDiscard);
  (void)ctx.runner.run({"groupdel", kServiceUser}, Stdio::kDiscard);
}

std::string extractSystemdState(std::string_view output) {
  std::string load, active, sub;
  for (const std::string& line : split(output, '\n')) {
    std::string_view t = trimSpace(line);
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = t.substr(0, eq);
    std::string value(trimSpace(t.substr(eq + 1)));
    if (key == "LoadState") load = value;
    else if (key == "ActiveState") active = value;
    else if (key == "SubState") sub = value;
  }
  if (load != "loaded") return "not loaded";
  if (active.empty()) return "unknown";
  if (sub.empty()) return active;
  return active + " (" + sub + ")";
}

std::string LinuxBackend::runtimeState(Context& ctx) const {
  RunResult r =
      ctx.runner.run({"systemctl", "show", "--property=LoadState,ActiveState,SubState", kSystemdUnit}, Stdio::kStdout);
  if (!r.status.ok()) return "not loaded";
  return extractSystemdState(r.output);
}

Result<std::string> linuxReexecCommand(const Context& ctx) {
  Result<std::string> cmd = reexecCommand(ctx);
  if (!cmd.ok()) return cmd.error();
  std::string prefix;
  if (!ctx.assets.workingDir.empty()) prefix += "cd " + shellQuote(ctx.assets.workingDir) + " && ";
  if (ctx.assets.getenv) {
    for (const char* name : {assets::kWhisperBinEnv, assets::kBaseModelEnv}) {
      std::optional<std::string> v = ctx.assets.getenv(name);
      if (v && !v->empty()) prefix += std::string(name) + "=" + shellQuote(*v) + " ";
    }
  }
  return prefix + *cmd;
}

Status LinuxBackend::reexecAsRoot(Context& ctx) const {
  Result<std::string> cmd = linuxReexecCommand(ctx);
  if (!cmd.ok()) return cmd.error();
  ctx.out << "HushBeacon needs admin privileges to install a system service.\n"
          << "A password prompt will appear.\n"
          << std::flush;
  std::vector<std::string> argv;
  if (ctx.hasTerminal) {
    argv = {"sudo", "--", "/bin/sh", "-c", *cmd};
  } else {
    argv = {"pkexec", "/bin/sh", "-c", *cmd};
  }
  return ctx.runner.run(argv, Stdio::kInherit).status;
}

}  // namespace hb::installer
