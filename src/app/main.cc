// HushBeacon: the desktop client program. main() only wires the core to the
// Linux adapters.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/cli/command_line.h"
#include "app/core/history/history_file.h"
#include "app/core/local_server/model_downloader.h"
#include "app/core/servers/secret_files.h"
#include "app/core/servers/trust_store.h"
#include "app/core/settings/config.h"
#include "app/desktop/desktop_main.h"
#include "app/linux/blocking_main_loop.h"
#include "app/linux/curl_downloader.h"
#include "app/linux/curl_http_client.h"
#include "app/linux/hotkey_socket/hotkey_socket.h"
#include "app/linux/interrupt_watcher.h"
#include "app/linux/linux_permission_checks.h"
#include "app/linux/mdns_service_browser.h"
#include "app/linux/pulse/pulse_microphones.h"
#include "app/linux/secret/secret_service_store.h"
#include "app/linux/syslog_system_log.h"
#include "app/linux/system_host_facts.h"
#include "app/linux/xdg/runtime_folder.h"
#include "app/local_server_setup.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/thread_executor.h"

// No arguments start the desktop client, and unknown commands print the usage and exit with status
// 2. Hotkey messages touch only the socket, and every other command runs through runCommandLine
// with an env that holds references to the locals declared here. Those locals therefore stay alive
// until runCommandLine returns.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return hb::app::runDesktop(argc, argv);
  if (!hb::app::isCommandLineCommand(args)) {
    std::cerr << hb::app::commandLineUsage();
    return 2;
  }
  // A compositor runs this on every key press and release: it touches
  // nothing but the client's socket.
  if (hb::app::isClientMessageCommand(args[0])) {
    // The socket folder is derived from the environment alone; none of the adapters below are
    // built on this path.
    const std::string folder = hb::app::HotkeySocket::folderPath([](const char* n) { return std::getenv(n); });
    return hb::app::runHotkeyCommand(
        args, [&folder](std::string_view m) { return hb::app::sendHotkeyMessage(folder, m); }, std::cout, std::cerr);
  }
  hb::app::CurlHttpClient http;
  hb::app::SyslogSystemLog log;
  hb::SystemClock clock;
  const auto getenv = [](const char* n) -> const char* { return std::getenv(n); };
  auto configPath = hb::app::Config::defaultFilePath(getenv);
  // env keeps references to http, log and clock, which are declared above it and so outlive it.
  hb::app::CommandLineEnv env{http,      log,      clock, configPath.value_or(""), hb::app::localEndpointSource(getenv),
                              std::cout, std::cerr};
  hb::app::BlockingMainLoop loop;
  hb::StderrLogger netLog;
  hb::app::MdnsServiceBrowser browser(loop, netLog);
  hb::app::SystemHostFacts host;
  env.browser = &browser;
  env.host = &host;
  env.loop = &loop;
  env.runLoop = [&loop](std::chrono::milliseconds d) { loop.runFor(d); };
  env.quitLoop = [&loop] { loop.quit(); };
  // The download's transfer outlives its worker, which outlives the watcher.
  hb::app::CurlDownloader downloader;
  hb::ThreadExecutor background(1);
  hb::app::InterruptWatcher interrupts(loop);
  env.downloader = &downloader;
  env.background = &background;
  env.modelsFolder = hb::app::ModelDownloader::defaultModelsFolder(getenv).value_or("");
  env.modelURL = hb::app::ModelDownloader::downloadURL(getenv);
  env.onInterrupt = [&interrupts](std::function<void()> task) { interrupts.watch(std::move(task)); };
  // isatty returns 1 only for a terminal, so a redirected stderr gives false.
  env.errIsTerminal = ::isatty(STDERR_FILENO) == 1;
  hb::app::LinuxPermissionChecks permissions(hb::app::LinuxPermissionChecks::fromEnvironment(getenv));
  env.permissions = &permissions;
  hb::app::PulseMicrophones microphones(loop);
  env.microphones = &microphones;
  env.historyPath = hb::app::HistoryFile::defaultPath(getenv).value_or("");
  // Pins and tokens, shared with the desktop client through the state folder.
  hb::app::SecretServiceStore keyring;
  hb::app::FileSecretStore tokenFile(hb::app::TrustStore::defaultTokenFilePath(getenv).value_or(""));
  hb::app::FallbackSecretStore secrets(keyring, tokenFile);
  hb::app::TrustStore trust(hb::app::TrustStore::defaultPath(getenv).value_or(""), secrets);
  env.trust = &trust;
  // Only the uninstall and a switch of models touch the local server
  // (finding its keeper runs systemctl).
  std::unique_ptr<hb::app::LocalServerSetup> localServer;
  // A prefix test via rfind(..., 0): "download-model --model=small" or "download-model --model
  // small" is true, while a bare "download-model" is false.
  const bool switchesModel =
      args[0] == "download-model" && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
        return a == "--model" || a.rfind("--model=", 0) == 0;
      });
  // Built for every command, separately from the StateStore that LocalServerSetup makes for
  // itself.
  hb::app::StateStore state(hb::app::StateStore::defaultPath(getenv).value_or(""));
  env.state = &state;
  if (switchesModel) {
    localServer = std::make_unique<hb::app::LocalServerSetup>(loop, log, getenv, env.configPath, env.modelsFolder,
                                                              env.endpointFilePath);
    // A server supervised by the desktop client is that client's child: only
    // a service manager's unit can be restarted from here.
    if (localServer->choice().rfind("systemd", 0) == 0) env.daemon = &localServer->daemon();
  }
  // The first argument cannot be both "download-model" and "uninstall", so at most one
  // LocalServerSetup is made per run.
  if (args[0] == "uninstall") {
    localServer = std::make_unique<hb::app::LocalServerSetup>(loop, log, getenv, env.configPath, env.modelsFolder,
                                                              env.endpointFilePath);
    env.in = &std::cin;
    env.daemon = &localServer->daemon();
    env.loginItem = &localServer->loginItem();
    env.uninstallFolders = localServer->uninstallFolders;
    env.uninstallFiles = localServer->uninstallFiles;
    env.executablePath = localServer->executable();
    env.fromPackage = localServer->paths().installed();
    // Captures getenv by value so the callback stays valid later. It only computes the folder path
    // and probes the lock there; the folder is neither created nor checked.
    env.clientRunning = [getenv] { return hb::app::instanceLockHeld(hb::app::runtimeFolderPath(getenv)); };
  }
  // The command's own result becomes the exit status, and the locals above are destroyed in
  // reverse order afterwards.
  return hb::app::runCommandLine(args, env);
}
