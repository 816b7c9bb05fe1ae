#include "app/core/cli/commands.h"

#include "app/core/local_server/uninstall.h"
#include "base/strings.h"

namespace hb::app::cli {
namespace {

// The uninstall's dialogs on the terminal: the question is answered by a line
// beginning with "y" (or by --yes), anything else declines.
class TerminalAlerts final : public Alerts {
 public:
  TerminalAlerts(CommandLineEnv& env, bool yes) : env_(env), yes_(yes) {}
  void warning(const std::string& m, const std::string& i) override { env_.err << m << "\n" << i << "\n"; }
  void information(const std::string& m, const std::string& i) override { env_.out << m << "\n" << i << "\n"; }
  bool confirm(const std::string& m, const std::string& i, const std::string& destructive,
               const std::string& cancel) override {
    env_.out << m << "\n" << i << "\n";
    if (yes_) return true;
    if (env_.in == nullptr) return false;
    env_.out << destructive << "? [y/N] (anything else: " << cancel << ") " << std::flush;
    std::string answer;
    if (!std::getline(*env_.in, answer)) {
      env_.out << "\n";  // no answer: end the question's line
      return false;
    }
    answer = toLower(trimSpace(answer));
    return answer == "y" || answer == "yes";
  }
  void notify(const std::string& t, const std::string& b) override { env_.out << t << ": " << b << "\n"; }

 private:
  CommandLineEnv& env_;
  bool yes_;
};

}  // namespace

int uninstallCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  bool yes = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--yes" || args[i] == "-y") {
      yes = true;
    } else {
      return usage(env, startsWith(args[i], "-") ? "unknown option " + args[i] : "uninstall takes no arguments");
    }
  }
  if (env.daemon == nullptr || env.loginItem == nullptr)
    return fail(env, "uninstalling is not available in this build");
  // The running client keeps the server it supervises and its record in
  // memory, and would undo part of the removal: it must do the uninstall
  // itself, or be quit first.
  if (env.clientRunning && env.clientRunning()) {
    return fail(env,
                "HushBeacon is running: quit it first (Quit in its tray menu), or use Uninstall in its preferences. "
                "Nothing was changed.");
  }
  TerminalAlerts alerts(env, yes);
  UninstallEnv u{alerts,
                 *env.daemon,
                 *env.loginItem,
                 env.uninstallFolders,
                 env.uninstallFiles,
                 env.executablePath,
                 env.fromPackage,
                 {},
                 {},
                 {},
                 {}};
  if (!Uninstall::run(u)) {
    env.out << "Nothing was changed.\n";
    return 1;
  }
  return 0;
}

}  // namespace hb::app::cli
