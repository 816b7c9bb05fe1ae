/*
 * Tests runEntry, the command-line dispatcher. Each test builds a Recorder whose Commands table
 * holds lambdas that log the command name, keep the arguments, write a fixed report line and
 * answer a preset Status. The arguments then go through runEntry with string streams, and the test
 * checks the exit code, standard output, standard error and which handler ran. Table-driven cases
 * pin the mapping from words to handlers, the version and help texts, and status 2 for unknown
 * commands and bad serve flags. They also pin how serve flags fill service::Config and how a
 * failed Status becomes an "error: ..." line with status 1, while a bare cancellation of serve
 * ends with 0.
 */
#include "server/entry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "base/strings.h"

namespace hb::server {
namespace {

// Records which command ran with what; each handler answers `result`.
struct Recorder {
  // One entry per handler call, in call order; an empty list proves that no handler ran.
  std::vector<std::string> calls;
  // Overwritten by every record() call, so it holds only the last call's arguments; handlers that
  // take none reset it to empty.
  std::vector<std::string> args;
  // Stays empty until the serve handler runs, so ASSERT_TRUE on it proves serve was reached.
  std::optional<service::Config> served;
  // Every handler answers this. A default Recorder's handlers lead to exit code 0 in the tables
  // below; tests assign an Error to drive the failure paths.
  Status result;
  // Each lambda captures this, so the Recorder must outlive the returned table; run() uses it only
  // within one runEntry call.
  Commands commands() {
    Commands c;
    c.install = [this](const std::vector<std::string>& a) { return record("install", a); };
    c.installService = [this](const std::vector<std::string>& a) { return record("install-service", a); };
    c.uninstall = [this] { return record("uninstall", {}); };
    // The handler writes its own report line, so the expected stdout shows that whatever it writes
    // reaches the caller's stream unchanged.
    c.status = [this](std::ostream& out) {
      out << "status report\n";
      return record("status", {});
    };
    c.serve = [this](const service::Config& cfg) {
      served = cfg;
      return record("serve", {});
    };
    c.key = [this](const std::vector<std::string>& a, std::ostream& out) {
      out << "key report\n";
      return record("key", a);
    };
    c.pair = [this](const std::vector<std::string>& a, std::ostream& out) {
      out << "pair report\n";
      return record("pair", a);
    };
    return c;
  }
  // Shared by all handlers: appends the name, replaces args and returns the preset result.
  Status record(const std::string& name, const std::vector<std::string>& a) {
    calls.push_back(name);
    args = a;
    return result;
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// Fresh streams on each call, so out and err hold only this run's text, while the Recorder keeps
// accumulating across runs.
Outcome run(Recorder& r, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = runEntry(args, out, err, r.commands());
  return {code, out.str(), err.str()};
}

// kUsageText ends without a newline, as the Usage test checks, so printing it adds one.
const std::string kUsage = std::string(kUsageText) + "\n";
// The text a bare invocation prints to stdout before the install handler runs.
const std::string kBanner =
    "HushBeacon \xe2\x80\x94 installer\n\nThis will install a whisper.cpp transcription server that:\n"
    "  \xe2\x80\xa2 runs in the background at boot\n"
    "  \xe2\x80\xa2 advertises itself on your network via mDNS (_whisper._tcp)\n"
    "  \xe2\x80\xa2 requires no further configuration\n\n";

TEST(Usage, IsTheFixedSeventeenLines) {
  EXPECT_EQ(kUsageText.size(), 856u);
  // Splitting on '\n' yields exactly 17 pieces only because the text has no trailing newline.
  std::vector<std::string> lines = split(kUsageText, '\n');
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "hushbeacon \xe2\x80\x94 LAN-discoverable whisper.cpp server");
  EXPECT_EQ(lines[9], "  hushbeacon version         print version");
  EXPECT_EQ(lines[16], "  --name NAME                mDNS instance name (default: hostname)");
  EXPECT_NE(kUsageText.back(), '\n');
}

TEST(Entry, CommandTable) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::vector<std::string> calls;
  };
  const std::string version = "hushbeacon 0.1.0-dev\n";
  // An empty argument list runs install and prints the banner. Version ignores extra words.
  // Matching is exact and case-sensitive, so "Serve", the single-dash "-version" and the empty
  // string are unknown. Unknown words print the usage to stdout and the complaint plus a blank
  // line to stderr, and end with 2.
  const Row rows[] = {
      {{}, 0, kBanner, "", {"install"}},
      {{"install", "--model", "/m.bin"}, 0, "", "", {"install"}},
      {{"install-service"}, 0, "", "", {"install-service"}},
      {{"uninstall"}, 0, "", "", {"uninstall"}},
      {{"status"}, 0, "status report\n", "", {"status"}},
      {{"version"}, 0, version, "", {}},
      {{"--version"}, 0, version, "", {}},
      {{"-v"}, 0, version, "", {}},
      {{"version", "extra"}, 0, version, "", {}},
      {{"help"}, 0, kUsage, "", {}},
      {{"--help"}, 0, kUsage, "", {}},
      {{"-h"}, 0, kUsage, "", {}},
      {{"Serve"}, 2, kUsage, "unknown command: Serve\n\n", {}},
      {{"-version"}, 2, kUsage, "unknown command: -version\n\n", {}},
      {{""}, 2, kUsage, "unknown command: \n\n", {}},
      {{"serve"}, 0, "", "", {"serve"}},
  };
  // A fresh Recorder per row, so calls holds only this row's handler.
  for (const Row& row : rows) {
    SCOPED_TRACE(join(row.args, " "));
    Recorder r;
    Outcome o = run(r, row.args);
    EXPECT_EQ(o.code, row.code);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
    EXPECT_EQ(r.calls, row.calls);
  }
}

TEST(Entry, InstallerCommandsGetTheirArgumentsAndFailWithStatusOne) {
  Recorder r;
  // Everything after the command word reaches the handler unchanged, including the non-flag "x";
  // the installer commands parse their own arguments.
  run(r, {"install", "--model", "/m.bin", "x"});
  EXPECT_EQ(r.args, (std::vector<std::string>{"--model", "/m.bin", "x"}));
  run(r, {"install-service", "y"});
  EXPECT_EQ(r.args, (std::vector<std::string>{"y"}));

  // One wrapped Error for all four handlers: whatever the command, its message is printed after
  // "error: " and the exit code is 1.
  r.result = Error::wrap("install", Error("permission denied"));
  for (std::vector<std::string> args :
       {std::vector<std::string>{"install"}, {"install-service"}, {"uninstall"}, {"status"}}) {
    Outcome o = run(r, args);
    EXPECT_EQ(o.code, 1) << args[0];
    EXPECT_EQ(o.err, "error: install: permission denied\n") << args[0];
  }
}

TEST(Entry, InteractiveInstallPrintsItsTextEvenWhenTheInstallFails) {
  Recorder r;
  r.result = Error("not root");
  // The banner still reaches stdout, so it is written before the install handler's result is
  // known.
  Outcome o = run(r, {});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, kBanner);
  EXPECT_EQ(o.err, "error: not root\n");
  // A bare invocation hands install an empty argument list.
  EXPECT_EQ(r.args, std::vector<std::string>{});
}

TEST(Entry, ServeFlagsFillTheConfig) {
  struct Row {
    std::vector<std::string> args;
    std::string model, bin, host;
    int port;
    std::string name;
  };
  const Row rows[] = {
      {{"--port=9000", "--name", "Kitchen"}, "", "", "0.0.0.0", 9000, "Kitchen"},
      {{"-port", "7", "-name=Den"}, "", "", "0.0.0.0", 7, "Den"},
      {{"--model", "/m/ggml-small.bin", "--whisper-bin=/opt/ws", "--host", "::"},
       "/m/ggml-small.bin",
       "/opt/ws",
       "::",
       0,
       ""},
      {{"--port=1", "--port=2"}, "", "", "0.0.0.0", 2, ""},
      {{"--port=0x10"}, "", "", "0.0.0.0", 16, ""},
      {{"--port=010"}, "", "", "0.0.0.0", 8, ""},
      {{"--port", "-5"}, "", "", "0.0.0.0", -5, ""},
      {{"--name="}, "", "", "0.0.0.0", 0, ""},
      // The first non-flag or "--" ends the flags; the rest is ignored.
      {{"--port=3", "leftover", "--port=4"}, "", "", "0.0.0.0", 3, ""},
      {{"--port=3", "--", "--bogus"}, "", "", "0.0.0.0", 3, ""},
      {{"--port=3", "-", "--bogus"}, "", "", "0.0.0.0", 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(join(row.args, " "));
    Recorder r;
    // Rows hold only the flags; the command word goes in front.
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome o = run(r, args);
    ASSERT_EQ(o.code, 0) << o.err;
    ASSERT_TRUE(r.served);
    EXPECT_EQ(r.served->ModelPath, row.model);
    EXPECT_EQ(r.served->WhisperBin, row.bin);
    EXPECT_EQ(r.served->Host, row.host);
    EXPECT_EQ(r.served->Port, row.port);
    EXPECT_EQ(r.served->InstanceName, row.name);
    EXPECT_EQ(r.served->EndpointFile, "/tmp/hushbeacon.endpoint");  // the system service's, unless told
  }
  Recorder r;
  ASSERT_EQ(run(r, {"serve", "--endpoint-file", "/run/user/1000/hushbeacon/endpoint"}).code, 0);
  ASSERT_TRUE(r.served);
  EXPECT_EQ(r.served->EndpointFile, "/run/user/1000/hushbeacon/endpoint");
  EXPECT_EQ(r.served->Device, service::DeviceChoice::kAuto);  // unless told

  // Device parsing keeps the last value, so "gpu" followed by "--device=auto" gives kAuto.
  const std::pair<std::vector<std::string>, service::DeviceChoice> devices[] = {
      {{"serve", "--device", "cpu"}, service::DeviceChoice::kCpu},
      {{"serve", "-device=gpu"}, service::DeviceChoice::kGpu},
      {{"serve", "--device", "gpu", "--device=auto"}, service::DeviceChoice::kAuto},
  };
  for (const auto& [args, device] : devices) {
    Recorder d;
    ASSERT_EQ(run(d, args).code, 0) << join(args, " ");
    ASSERT_TRUE(d.served);
    EXPECT_EQ(d.served->Device, device) << join(args, " ");
  }
}

// The flag listing, sorted by flag name, that follows any flag complaint and answers -h on stderr.
const std::string kListing =
    "Usage of serve:\n"
    "  -device string\n    \tdevice to run the model on: auto, cpu or gpu (default \"auto\")\n"
    "  -endpoint-file string\n    \twhere to write the endpoint file (default \"/tmp/hushbeacon.endpoint\")\n"
    "  -host string\n    \tbind host (default \"0.0.0.0\")\n"
    "  -model string\n    \tpath to ggml model (.bin)\n"
    "  -name string\n    \tmDNS instance name (default: hostname)\n"
    "  -plain\n    \tplain HTTP on the advertised port, for clients without TLS\n"
    "  -port int\n    \tbind port (0 = dynamic)\n"
    "  -require-pairing\n    \taccept only clients paired with 'hushbeacon pair'\n"
    "  -state-dir string\n    \twhere the key and the paired clients are kept (default: this user's)\n"
    "  -whisper-bin string\n    \tpath to whisper-server binary\n";

TEST(Entry, BadServeFlagsEndWithStatusTwoBeforeServing) {
  struct Row {
    std::vector<std::string> args;
    std::string complaint;
  };
  // Each row is rejected before serve runs. Three dashes and a bare "-=" are bad syntax, a
  // trailing "--model" lacks its value, and 99999999999 overflows the port. An empty port is a
  // parse error though an empty name is accepted, and device names are case-sensitive.
  const Row rows[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--port=9000", "-Port", "1"}, "flag provided but not defined: -Port"},
      {{"--port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port=99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--model"}, "flag needs an argument: -model"},
      {{"---model=x"}, "bad flag syntax: ---model=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--plain=yes"}, "invalid boolean value \"yes\" for -plain: parse error"},
      {{"--state-dir"}, "flag needs an argument: -state-dir"},
      {{"--device", "GPU"}, "invalid value \"GPU\" for flag -device: want auto, cpu or gpu"},
      {{"--device="}, "invalid value \"\" for flag -device: want auto, cpu or gpu"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(join(row.args, " "));
    Recorder r;
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Outcome o = run(r, args);
    // Flag errors end with 2 and nothing on stdout, with the complaint line followed by kListing
    // on stderr.
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, row.complaint + "\n" + kListing);
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST(Entry, FrontFlagsAndTheKeyAndPairCommands) {
  struct Row {
    std::vector<std::string> args;
    bool plain, pairing;
    std::string stateDir;
  };
  const Row rows[] = {
      {{}, false, false, ""},
      {{"--plain"}, true, false, ""},
      {{"-require-pairing", "--state-dir", "/var/lib/x"}, false, true, "/var/lib/x"},
      // A boolean flag takes no separate value: "false" ends the flags here.
      {{"--plain", "false", "--require-pairing"}, true, false, ""},
      {{"--plain=true", "--plain=0", "--require-pairing=T", "--state-dir=/s"}, false, true, "/s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(join(row.args, " "));
    Recorder r;
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ASSERT_EQ(run(r, args).code, 0);
    ASSERT_TRUE(r.served);
    EXPECT_EQ(r.served->Plain, row.plain);
    EXPECT_EQ(r.served->RequirePairing, row.pairing);
    EXPECT_EQ(r.served->StateDir, row.stateDir);
  }
  // The key and pair commands pass their arguments through unparsed and write their report to
  // stdout; a handler error ends with 1 and its message verbatim.
  for (const std::string cmd : {"key", "pair"}) {
    Recorder r;
    Outcome o = run(r, {cmd, "--revoke", "laptop"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, cmd + " report\n");
    EXPECT_EQ(r.calls, std::vector<std::string>{cmd});
    EXPECT_EQ(r.args, (std::vector<std::string>{"--revoke", "laptop"}));
    // Set after the first run on the same Recorder, so only the second run fails.
    r.result = Error("no paired client named \"laptop\"");
    o = run(r, {cmd});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "error: no paired client named \"laptop\"\n");
  }
}

TEST(Entry, ServeHelpFlagPrintsTheListingAndEndsWithZero) {
  // Any dash form of -h or -help, even "--help=1", prints the listing to stderr and ends with 0
  // without serving, even after a valid flag.
  for (std::string flag : {"-h", "--h", "-help", "--help", "--help=1"}) {
    Recorder r;
    Outcome o = run(r, {"serve", "--port=1", flag});
    EXPECT_EQ(o.code, 0) << flag;
    EXPECT_EQ(o.err, kListing) << flag;
    EXPECT_TRUE(r.calls.empty()) << flag;
  }
}

TEST(Entry, ServeOutcomes) {
  struct Row {
    Status result;
    int code;
    std::string err;
  };
  const Row rows[] = {
      {Ok(), 0, ""},
      {Error(kCanceled), 0, ""},
      {Error::wrap("whisper-server exited", Error("exit status 3")), 1,
       "error: whisper-server exited: exit status 3\n"},
      {Error::wrap("whisper-server did not become ready", Error(kCanceled)), 1,
       "error: whisper-server did not become ready: context canceled\n"},
  };
  for (const Row& row : rows) {
    Recorder r;
    r.result = row.result;
    Outcome o = run(r, {"serve"});
    EXPECT_EQ(o.code, row.code) << row.err;
    EXPECT_EQ(o.err, row.err);
  }
}

}  // namespace
}  // namespace hb::server
