// The local server's wiring, shared by the desktop client and the command
// line: where its pieces live, which keeper runs it (the systemd user manager
// when one answers, else the client itself as a supervised child), the login
// item, and what an uninstall removes.
//
// HUSHBEACON_LOCAL_SERVER=systemd or =child forces the choice (tests, and
// sessions whose manager should be left alone).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/local_server/supervised_daemon.h"
#include "app/core/servers/endpoint_file.h"
#include "app/core/settings/state_store.h"
#include "app/linux/process/posix_processes.h"
#include "app/linux/systemd/systemd_user_service.h"
#include "app/linux/xdg/xdg_autostart.h"
#include "app/ports/system_log.h"
#include "base/main_loop.h"

namespace hb::app {

class LocalServerSetup {
 public:
  static constexpr const char* kChoiceVariable = "HUSHBEACON_LOCAL_SERVER";
  static constexpr const char* kLogFile = "/tmp/hushbeacon.log";

  LocalServerSetup(MainLoop& loop, SystemLog& log, const std::function<const char*(const char*)>& getenv,
                   const std::string& configPath, const std::string& modelsFolder,
                   const EndpointFile::Source& endpoint);
  // Stops a supervised child (its registration stays for the next start).
  ~LocalServerSetup();
  LocalServerSetup(const LocalServerSetup&) = delete;
  LocalServerSetup& operator=(const LocalServerSetup&) = delete;

  DaemonService& daemon() { return *daemon_; }
  LoginItem& loginItem() { return *autostart_; }
  StateStore& state() { return state_; }
  const std::string& executable() const { return executable_; }
  const ServerPaths& paths() const { return paths_; }
  // "systemd user unit ..." or "supervised child ...", for the log.
  const std::string& choice() const { return choice_; }
  // Resumes a supervised child registered by an earlier run (desktop client only).
  void resume();

  std::vector<std::string> uninstallFolders;
  std::vector<std::string> uninstallFiles;

 private:
  std::string executable_;
  ServerPaths paths_;
  StateStore state_;
  PosixCommandRunner commands_;
  SystemdBus bus_;
  PosixProcessLauncher launcher_;
  std::unique_ptr<SystemdUserService> systemd_;
  std::shared_ptr<SupervisedDaemon> supervised_;
  std::unique_ptr<XdgAutostart> autostart_;
  DaemonService* daemon_ = nullptr;
  std::string choice_;
};

}  // namespace hb::app
