/*
 * Builds the local server's wiring once at construction. It locates the running executable,
 * derives the server paths, state file and bus address from it and the environment, then picks one
 * keeper and exposes it through daemon(). Exactly one of systemd_ or supervised_ is created, and
 * daemon_ points into whichever owns it; the destructor and resume() act only on a supervised
 * child. The constructor also fills the public uninstall lists from the same paths.
 */
#include "app/local_server_setup.h"

#include <filesystem>

#include "app/linux/xdg/runtime_folder.h"

namespace hb::app {
namespace {

// The error_code overload does not throw: if /proc/self/exe cannot be read, the result is an empty
// string.
std::string ourExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// "/a/b/c" gives "/a/b". A path without a slash, or with only a leading one such as "/c", gives an
// empty string, as does an empty path.
std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

// Members are initialised in declaration order, and executable_ is declared before paths_, so
// forExecutable sees the path that was already read.
LocalServerSetup::LocalServerSetup(MainLoop& loop, SystemLog& log,
                                   const std::function<const char*(const char*)>& getenv, const std::string& configPath,
                                   const std::string& modelsFolder, const EndpointFile::Source& endpoint)
    : executable_(ourExecutable()),
      paths_(ServerPaths::forExecutable(executable_, getenv)),
      state_(StateStore::defaultPath(getenv).value_or("")),
      bus_(SystemdBus::userBusAddress(getenv)),
      launcher_(loop) {
  if (!modelsFolder.empty()) paths_.modelFile = modelsFolder + "/active.bin";
  const char* forced = getenv(kChoiceVariable);
  const std::string force = forced != nullptr ? forced : "";
  // "systemd" forces the unit without probing and "child" forces supervision. Any other value, or
  // none, probes SystemdUserService::available, e.g. unset with a manager answering gives systemd.
  const bool useSystemd = force == "systemd" || (force != "child" && SystemdUserService::available(commands_));
  if (useSystemd) {
    systemd_ = std::make_unique<SystemdUserService>(commands_, paths_, &bus_);
    daemon_ = systemd_.get();
    choice_ = std::string("systemd user unit ") + ServerPaths::kUnitName + " (" + systemd_->unitFile() + ")";
  } else {
    // The child is told to write its endpoint into the user's runtime folder, the same file
    // localEndpointSource lists first.
    supervised_ = SupervisedDaemon::create(
        SupervisedDaemon::Env{loop,
                              launcher_,
                              state_,
                              log,
                              {paths_.serverBin, "serve", "--model", paths_.modelFile, "--whisper-bin",
                               paths_.whisperBin, "--endpoint-file", userEndpointFile(getenv), "--device", "auto"}});
    daemon_ = supervised_.get();
    choice_ = "supervised child of the client (" + paths_.serverBin + "), no user service manager answers";
  }
  log.write(LogLevel::info, "server", "local server: " + choice_);

  const auto autostart = XdgAutostart::defaultPath(getenv);
  autostart_ = std::make_unique<XdgAutostart>(autostart.value_or(""), executable_);

  // The state, the models' folder (its parent: the download's leftovers go
  // too), the settings; then the endpoint files (the user's own server's, and
  // the shared one, which goes only when it is ours) and the log in /tmp.
  uninstallFolders = {parentOf(state_.path()), parentOf(modelsFolder), parentOf(configPath)};
  uninstallFiles = endpoint.paths;
  uninstallFiles.emplace_back(kLogFile);
}

LocalServerSetup::~LocalServerSetup() {
  if (supervised_) supervised_->shutdown();
}

void LocalServerSetup::resume() {
  if (supervised_) supervised_->resume();
}

}  // namespace hb::app
