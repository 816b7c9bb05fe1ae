#include "server/installer/linux.h"

#include <charconv>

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
  layout_.removeTrees = {layout_.installRoot, p + "/var/lib/hushbeacon"};
}

std::string LinuxBackend::renderServiceFile() const {
  // Restart=always with no start limit: like a KeepAlive daemon, the server
  // is started again however often it ends. /tmp is shared on purpose: the
  // endpoint file there is read by the desktop client.
  return strformat(
      "[Unit]\n"
      "Description=HushBeacon whisper.cpp server (%s)\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=%s\n"
      "Group=%s\n"
      "ExecStart=%s serve --model %s --whisper-bin %s\n"
      "Restart=always\n"
      "RestartSec=2\n"
      "StandardOutput=append:%s\n"
      "StandardError=append:%s\n"
      "NoNewPrivileges=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceLabel, kServiceUser, kServiceUser, layout_.program.c_str(), layout_.baseModel.c_str(),
      layout_.whisperServer.c_str(), layout_.stdoutLog.c_str(), layout_.stderrLog.c_str());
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
  return Ok();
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
