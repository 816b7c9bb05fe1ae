/*
 * Turns the command line into a call on one of the injected Commands handlers and then into the
 * process exit status. runEntry picks the command from args[0]. For serve it first runs
 * parseServeFlags, which walks the arguments against the kFlags table, converts ints with
 * parseFlagInt and booleans with parseFlagBool, and writes each value into a service::Config. A
 * flag problem prints a complaint and the flag listing and gives status 2, a handler's error
 * prints "error: <message>" and gives 1, and success gives 0.
 */
#include "server/entry.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "service/device.h"

namespace hb::server {

// Printed to out for help, and for an unknown command after the complaint on err.
const std::string_view kUsageText =
    "hushbeacon \xe2\x80\x94 LAN-discoverable whisper.cpp server\n"
    "\n"
    "Usage:\n"
    "  hushbeacon                 install interactively (default when double-clicked)\n"
    "  hushbeacon install         install the service with model paths (ops / legacy)\n"
    "  hushbeacon install-service register the service without paths (tray-driven config)\n"
    "  hushbeacon uninstall       remove the service\n"
    "  hushbeacon status          show installation and runtime status\n"
    "  hushbeacon serve [flags]   run the service (invoked by the OS service manager)\n"
    "  hushbeacon version         print version\n"
    "\n"
    "Serve flags:\n"
    "  --model PATH               path to ggml model (.bin)\n"
    "  --whisper-bin PATH         path to whisper-server binary\n"

    "  --host HOST                bind host (default 0.0.0.0)\n"
    "  --port N                   bind port (default 0, dynamic)\n"
    "  --name NAME                mDNS instance name (default: hostname)";

namespace {

// Written to out and flushed before the interactive install that runs when no arguments are given.
constexpr std::string_view kInstallBanner =
    "HushBeacon \xe2\x80\x94 installer\n"
    "\n"
    "This will install a whisper.cpp transcription server that:\n"
    "  \xe2\x80\xa2 runs in the background at boot\n"
    "  \xe2\x80\xa2 advertises itself on your network via mDNS (_whisper._tcp)\n"
    "  \xe2\x80\xa2 requires no further configuration\n"
    "\n";

// The serve flags, in the listing's (alphabetical) order.
enum class FlagKind { kString, kInt, kBool };
struct FlagDef {
  std::string_view name;
  FlagKind kind;
  std::string_view help;
  std::string_view defaultText;  // empty: zero value, not shown
};
// parseServeFlags finds names here by exact match, but the Config field each one sets is chosen by
// name further down, so a new entry also needs a branch there.
constexpr FlagDef kFlags[] = {
    {"device", FlagKind::kString, "device to run the model on: auto, cpu or gpu", "auto"},
    {"endpoint-file", FlagKind::kString, "where to write the endpoint file", "/tmp/hushbeacon.endpoint"},
    {"host", FlagKind::kString, "bind host", "0.0.0.0"},
    {"model", FlagKind::kString, "path to ggml model (.bin)", ""},
    {"name", FlagKind::kString, "mDNS instance name (default: hostname)", ""},
    {"plain", FlagKind::kBool, "plain HTTP on the advertised port, for clients without TLS", ""},
    {"port", FlagKind::kInt, "bind port (0 = dynamic)", ""},
    {"require-pairing", FlagKind::kBool, "accept only clients paired with 'hushbeacon pair'", ""},
    {"state-dir", FlagKind::kString, "where the key and the paired clients are kept (default: this user's)", ""},
    {"whisper-bin", FlagKind::kString, "path to whisper-server binary", ""},
};

void printFlagListing(std::ostream& err) {
  err << "Usage of serve:\n";
  for (const FlagDef& f : kFlags) {
    // Boolean flags show no type word because they take no separate argument; the port entry reads
    // "  -port int" and then a tab-indented help line.
    const char* type = f.kind == FlagKind::kInt ? " int" : f.kind == FlagKind::kString ? " string" : "";
    err << "  -" << f.name << type << "\n    \t" << f.help;
    if (!f.defaultText.empty()) {
      // String defaults go through quote() and int defaults print as written; port has no default
      // text, so its line shows none.
      err << " (default " << (f.kind == FlagKind::kInt ? std::string(f.defaultText) : quote(f.defaultText)) << ")";
    }
    err << "\n";
  }
}

// Integers as the flag grammar reads them: optional sign, then decimal,
// 0x/0X hex, 0o/0O or leading-0 octal, or 0b/0B binary. Fails with
// "parse error" or "value out of range".
Result<int> parseFlagInt(std::string_view s) {
  // Only one leading sign is taken, so "+-5" keeps "-5" and fails later on the non-digit.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix is looked for only when there are at least two characters, so a lone "0" stays
  // decimal zero. OR-ing 0x20 folds X, O and B to lower case. Any other second character selects
  // octal and drops just the leading 0, so "017" gives 15.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // A bare prefix such as "0x", a lone sign or an empty string leaves no digits and fails here.
  if (s.empty()) return Error("parse error");
  std::uint64_t v = 0;
  // The magnitude may reach 2^31 only when negative, so "-2147483648" gives INT_MIN while
  // "2147483648" is out of range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return Error("parse error");
    // Letters map to 10..35, so any digit not below the base is a parse error, like the 8 in "08"
    // or an "a" in decimal.
    if (d >= base) return Error("parse error");
    // After overflow the value stops growing, so v cannot wrap, but the remaining characters are
    // still checked; a bad character anywhere wins over "value out of range".
    if (!overflow) {
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      if (v > limit) overflow = true;
    }
  }
  if (overflow) return Error("value out of range");
  // Negation goes through int64 so that 2^31 becomes INT_MIN without overflowing int.
  return negative ? static_cast<int>(-static_cast<std::int64_t>(v)) : static_cast<int>(v);
}

// The spellings a boolean flag's "=value" may take.
std::optional<bool> parseFlagBool(std::string_view s) {
  // Matching is exact. Any other spelling, such as "yes" or "on", gives nullopt, and the caller
  // complains.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Every flag error leaves through here, so runEntry's status 2 always comes with the full listing
// on err.
FlagResult complain(std::ostream& err, const std::string& complaint) {
  err << complaint << "\n";
  printFlagListing(err);
  return FlagResult::kError;
}

// Only a bare kCanceled counts as an orderly stop of serve; a cancellation that carries an inner
// error still exits with status 1.
bool isPlainCancellation(const Error& e) { return e.inner() == nullptr && e.is(kCanceled); }

int fail(std::ostream& err, const Error& e) {
  err << "error: " << e.message() << "\n";
  err.flush();
  return 1;
}

// Maps a handler's Status to the exit status: 0 on success, otherwise the error line on err and 1.
int finish(std::ostream& err, const Status& st) { return st.ok() ? 0 : fail(err, st.error()); }

}  // namespace

// Flags are applied in order, so the last value of a repeated flag wins, and cfg keeps what it
// already held for flags that are not given.
FlagResult parseServeFlags(const std::vector<std::string>& args, service::Config& cfg, std::ostream& err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short and, like a plain word, ends the flags here.
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag: the rest is ignored
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(dashes);
    // After the checks above the name is never empty; this line rejects three or more dashes
    // ("---x") and a leading "=" ("-=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') return complain(err, "bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    // The search starts at 1 because position 0 is known not to be '='. Only the first '=' splits,
    // so "-port=8080" gives name "port" and value "8080", and a value may itself contain '='.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* known = nullptr;
    for (const FlagDef& f : kFlags) {
      if (f.name == name) known = &f;
    }
    if (known == nullptr) {
      // help and h are not in kFlags and are caught only here; "-h=1" also asks for help.
      if (name == "help" || name == "h") {
        printFlagListing(err);
        return FlagResult::kHelp;
      }
      return complain(err, "flag provided but not defined: -" + name);
    }
    if (known->kind == FlagKind::kBool) {
      // A boolean flag takes no separate argument: "-plain" or "-plain=false".
      std::optional<bool> on = value ? parseFlagBool(*value) : std::optional<bool>(true);
      if (!on) {
        return complain(
            err, strformat("invalid boolean value %s for -%s: parse error", quote(*value).c_str(), name.c_str()));
      }
      if (name == "plain") cfg.Plain = *on;
      if (name == "require-pairing") cfg.RequirePairing = *on;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return complain(err, "flag needs an argument: -" + name);
      // The next argument is taken as the value even when it starts with a dash, so "-host -port"
      // sets Host to "-port".
      value = args[i++];
    }
    if (name == "device") {
      Result<service::DeviceChoice> choice = service::parseDeviceChoice(*value);
      if (!choice.ok()) {
        return complain(err, strformat("invalid value %s for flag -%s: %s", quote(*value).c_str(), name.c_str(),
                                       choice.error().message().c_str()));
      }
      cfg.Device = *choice;
    } else if (name == "port") {
      Result<int> n = parseFlagInt(*value);
      if (!n.ok()) {
        return complain(err, strformat("invalid value %s for flag -%s: %s", quote(*value).c_str(), name.c_str(),
                                       n.error().message().c_str()));
      }
      // Any int that parseFlagInt accepts is stored; for example, "0x1F90" gives 8080.
      cfg.Port = *n;
    } else if (name == "model") {
      cfg.ModelPath = *value;
    } else if (name == "whisper-bin") {
      cfg.WhisperBin = *value;
    } else if (name == "host") {
      cfg.Host = *value;
    } else if (name == "name") {
      cfg.InstanceName = *value;
    } else if (name == "endpoint-file") {
      cfg.EndpointFile = *value;
    } else if (name == "state-dir") {
      cfg.StateDir = *value;
    }
  }
  return FlagResult::kOk;
}

int runEntry(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Commands& commands) {
  // With no arguments, as when the program is double-clicked, the banner goes out first and
  // install runs with no paths.
  if (args.empty()) {
    out << kInstallBanner;
    out.flush();
    return finish(err, commands.install({}));
  }
  const std::string& cmd = args[0];
  // rest drops the command name; each handler that takes arguments parses these itself.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") {
    service::Config cfg;
    switch (parseServeFlags(rest, cfg, err)) {
      case FlagResult::kHelp: return 0;
      case FlagResult::kError: return 2;
      case FlagResult::kOk: break;
    }
    Status st = commands.serve(cfg);
    // A bare cancellation from serve is treated like Ok: status 0 and nothing on err.
    if (!st.ok() && isPlainCancellation(st.error())) return 0;
    return finish(err, st);
  }
  if (cmd == "install") return finish(err, commands.install(rest));
  if (cmd == "install-service") return finish(err, commands.installService(rest));
  if (cmd == "uninstall") return finish(err, commands.uninstall());
  if (cmd == "status") return finish(err, commands.status(out));
  if (cmd == "key") return finish(err, commands.key(rest, out));
  if (cmd == "pair") return finish(err, commands.pair(rest, out));
  // The version and help spellings are matched here and never reach a Commands handler.
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    out << kVersionText << "\n";
    return 0;
  }
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    out << kUsageText << "\n";
    return 0;
  }
  // An unknown command gets its complaint on err, flushed so that it appears first, and the usage
  // on out, with status 2 as for a flag error.
  err << "unknown command: " << cmd << "\n\n";
  err.flush();
  out << kUsageText << "\n";
  return 2;
}

}  // namespace hb::server
