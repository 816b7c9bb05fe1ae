// The HushBeacon program's command line, for users and scripts:
//
//   HushBeacon transcribe FILE.wav [--server URL] [--endpoint-file PATH]
//       Sends the WAV file through the same server resolution and exchange as
//       a dictation (the configured server unless --server is given) and
//       prints the cleaned text.
//   HushBeacon resolve URL
//       Prints what resolution finds at URL: "flavor=", "url=" and, when one
//       was chosen, "model=" lines.
//   HushBeacon discover [--timeout SECONDS] [--json] [--wait-for N] [--verbose]
//                       [--endpoint-file PATH]
//       Browses the network for transcription servers for SECONDS (3 unless
//       given; with --wait-for, only until N listed servers carry a speed),
//       then prints the servers found, without this machine's own, and the
//       recommendation. --verbose tells every change of the list on the
//       error stream as it happens. --json prints one object {"servers": [...],
//       "recommendation": {...}} for scripts.
//   HushBeacon download-model [--model NAME] [--url URL]
//       Downloads the local server's model into the models folder (from URL
//       instead of the usual address), drawing a progress bar with the bytes,
//       the rate and the time left on the error stream, and installs it. An
//       interruption (Ctrl-C) keeps what arrived; running the command again
//       resumes from there. Ends with status 130 when interrupted. With
//       --model, the known model NAME (see model_catalog.h; its address sits
//       beside the usual one unless --url is given) replaces the installed
//       one, which stays in place until the new one is installed; then a
//       registered local server running another model is restarted on it.
//   HushBeacon models [--json]
//       Lists the known models: name, size, languages, the expected time of a
//       5 s dictation on this machine (from the local server's measurements,
//       "unknown" before the first), and which is recommended, installed and
//       serving. --json prints {"models": [...], "recommended": NAME}.
//   HushBeacon permissions
//       Checks the four capabilities dictation needs (microphone, input
//       monitoring, accessibility, local network: the last sends one multicast
//       DNS query) and prints one line for each, "Microphone: granted (...)"
//       or "... missing (...)" with the reason. Ends with status 0 when all
//       four hold and 1 otherwise.
//   HushBeacon microphones [--json]
//       Lists the sound server's sources a user can dictate from: name and
//       description, the default marked "*" and "(default)"; then the monitor
//       sources (echoes of outputs) that were left out. --json prints one
//       object {"microphones": [...], "monitorsLeftOut": [...]}, each entry
//       with "name", "description" and "default".
//   HushBeacon hotkey press|release|toggle
//       Hands a hotkey event to the running client, for key bindings of a
//       Wayland compositor: press and release of the hold hotkey, or a press
//       of the toggle hotkey. Ends at once with status 0 when the client took
//       it, 1 with the reason ("HushBeacon is not running ...") otherwise.
//       `hotkey paste-last` and `hotkey undo-last` are the two commands below.
//   HushBeacon paste-last
//       Has the running client paste its newest dictation again into the
//       focused window, through the usual paste (the clipboard restored).
//   HushBeacon undo-last
//       Has the running client erase what its last paste inserted, when the
//       window that received it still has the focus and nothing was typed
//       since; otherwise the client says why and erases nothing. Both end as
//       `hotkey` does: status 0 once the client took the message, 1 with the
//       reason when no client runs.
//   HushBeacon uninstall [--yes]
//       Stops and unregisters the local server, switches launch at login off
//       and removes the client's state, models and settings, after asking on
//       the terminal (--yes: without asking); then tells how to remove the
//       program itself.
//
// Failures print "error: " and a message to the error stream and give exit
// status 1; a usage error gives 2. The caller wires the ports; this code
// touches nothing but them and the two files named by the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/servers/endpoint_file.h"
#include "app/core/servers/trust_store.h"
#include "app/core/settings/state_store.h"
#include "app/ports/daemon_service.h"
#include "app/ports/downloader.h"
#include "app/ports/host_facts.h"
#include "app/ports/http_client.h"
#include "app/ports/login_item.h"
#include "app/ports/microphones.h"
#include "app/ports/permission_checks.h"
#include "app/ports/service_browser.h"
#include "app/ports/system_log.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/main_loop.h"

namespace hb::app {

struct CommandLineEnv {
  HttpClient& http;
  SystemLog& log;
  const Clock& clock;
  std::string configPath;  // empty: no configuration file (defaults apply)
  EndpointFile::Source endpointFilePath = EndpointFile::kDefaultPath;
  std::ostream& out;
  std::ostream& err;
  std::chrono::milliseconds resolveTimeout{std::chrono::seconds(3)};
  std::chrono::milliseconds transcribeTimeout{std::chrono::seconds(300)};
  // `discover`: the network browser and host facts, the main loop the browser
  // delivers on, a way to run that loop on this thread for a while and a way
  // for a task of the loop to end that run early. Without them `discover`
  // fails.
  ServiceBrowser* browser = nullptr;
  HostFacts* host = nullptr;
  MainLoop* loop = nullptr;
  std::function<void(std::chrono::milliseconds)> runLoop;
  std::function<void()> quitLoop;
  // `download-model`: the transfer and where it runs, the models folder and
  // the address (--url overrides it), besides the loop above. `onInterrupt`
  // arranges for its argument to run on the loop when the user interrupts
  // the program (absent: an interruption simply ends it; what arrived is kept
  // all the same). On a terminal the progress bar is redrawn in place;
  // elsewhere it is a line for every tenth of the download.
  Downloader* downloader = nullptr;
  Executor* background = nullptr;
  std::string modelsFolder;
  std::string modelURL;
  // `models` and `download-model --model`: the client's state, where the
  // local server's measurements are kept per model (absent: nothing is
  // kept between runs). `download-model --model` restarts the server
  // through `daemon` (below) when given.
  StateStore* state = nullptr;
  std::function<void(std::function<void()>)> onInterrupt;
  bool errIsTerminal = false;
  // `permissions`: the capability checks, run one after the other on this
  // thread. Without them `permissions` fails.
  PermissionChecks* permissions = nullptr;
  // `uninstall`: the answer to its question, the local server's
  // registration, the login item, and what it removes (in order), as the
  // desktop client's uninstall does. Without the ports it fails.
  std::istream* in = nullptr;
  DaemonService* daemon = nullptr;
  LoginItem* loginItem = nullptr;
  std::vector<std::string> uninstallFolders;
  std::vector<std::string> uninstallFiles;
  std::string executablePath;
  bool fromPackage = false;
  // True while the desktop client runs: the uninstall is refused then, since
  // the client would go on running its server and write its state back.
  std::function<bool()> clientRunning;
  // `hotkey`: delivers one message (see hotkey_message.h) to the running
  // client. Without it `hotkey` fails.
  std::function<Status(std::string_view message)> sendHotkey;
  // `microphones`: the sound server's sources. Without it the command fails.
  Microphones* microphones = nullptr;
  // `history`: the history file (HistoryFile::defaultPath; empty: the
  // command fails) and the wall clock in milliseconds since the epoch
  // (absent: the system's), for the retention.
  std::string historyPath;
  std::function<std::int64_t()> wallClockMs;
  // `pair`: what the user trusts of each server, where the token goes, and
  // the name the server's owner sees for this client (the host name), besides
  // the browser, host facts and loop of `discover`. Without a trust store the
  // command fails.
  TrustStore* trust = nullptr;
};

// True when `args` (without the program name) name a command of this line.
bool isCommandLineCommand(const std::vector<std::string>& args);

// Runs the command in `args` (without the program name); returns the exit status.
int runCommandLine(const std::vector<std::string>& args, CommandLineEnv& env);

// `hotkey`, `paste-last` and `undo-last`, which only hand the running client
// a message (the first runs on every key press of a compositor binding) and
// so are wired without the rest of the environment: checks the verb and
// sends its message.
bool isClientMessageCommand(std::string_view command);
int runHotkeyCommand(const std::vector<std::string>& args, const std::function<Status(std::string_view)>& send,
                     std::ostream& out, std::ostream& err);

// The usage text.
std::string commandLineUsage();

// One state of the download's progress bar, e.g.
// " 45.2% [#########...........]  723.4 MB of 1.62 GB  112.3 MB/s  0:08 left".
// `total` 0: the size is unknown (no bar, no fraction, no time left);
// `bytesPerSecond` 0: no rate yet (no time left).
std::string downloadProgressLine(std::int64_t bytes, std::int64_t total, double bytesPerSecond);
// "812 B", "12.3 kB", "723.4 MB", "1.62 GB" (powers of 1000).
std::string humanBytes(std::int64_t bytes);

}  // namespace hb::app
