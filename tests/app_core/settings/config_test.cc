/*
 * Checks how Config turns JSON text into settings and back. Config::decode returns an empty
 * optional when the text is not one JSON object or when any of the seven original members is
 * missing or mistyped. Members added later fall back to their own defaults instead. serverMode is
 * an object whose recognised key, taken by a fixed priority, picks the ServerMode case, and older
 * keys map onto current ones. encode writes sorted members in the current form, save and load go
 * through a path, load yields a default Config for any file it cannot use, and defaultFilePath
 * builds the location from an environment lookup.
 */
#include "app/core/settings/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/testing/temp_dir.h"
#include "base/atomic_file.h"

namespace hb::app {
namespace {

using testing::TempDir;

// A whole file with every member but serverMode fixed; `mode` is spliced in.
std::string fileWith(const std::string& mode) {
  // Every member but serverMode is fixed and valid, so a failure can only come from the spliced
  // mode text. The fixed hotkey and onboardingStep let the loop check that the rest of the file
  // survives a successful decode.
  return R"({"hotkey": "ctrl+space", "toggleHotkey": "f5", "language": "de",
             "launchAtLogin": true, "onboardingComplete": true, "onboardingStep": 4,
             "serverMode": )" +
         mode + "}";
}

// The unrecognised keys "autoDiscover", "somethingNew" and an empty object all decode as
// unconfigured. A mistyped or missing scheme becomes "http". A port must be an integer that fits:
// a quoted number, a fraction and 18446744073709551615 all fail the file.
TEST(ConfigDecode, ServerModeForms) {
  struct Case {
    const char* mode;
    // When empty, Config::decode must return no value at all, so one bad serverMode payload
    // discards every other valid member too.
    std::optional<ServerMode> want;  // absent: the whole file falls back
  } cases[] = {
      {R"({"unconfigured": {}})", ServerMode::unconfigured()},
      {R"({"local": {}})", ServerMode::local()},
      {R"({"local": 17})", ServerMode::local()},  // value not read
      {R"({"discoveredRemote": {"instance": "Studio", "host": "studio.local.", "port": 50123}})",
       ServerMode::discoveredRemote("Studio", "studio.local.", 50123)},
      {R"({"manualRemote": {"host": "h", "port": 9000}})", ServerMode::manualRemote("h", 9000)},
      {R"({"manualRemote": {"host": "h", "port": 9000, "scheme": 5}})", ServerMode::manualRemote("h", 9000, "http")},
      {R"({"manualRemote": {"host": "h", "port": 9000, "scheme": "https"}})",
       ServerMode::manualRemote("h", 9000, "https")},
      {R"({"manual": {"host": "h", "port": 9000, "scheme": "https"}})", ServerMode::manualRemote("h", 9000, "https")},
      {R"({"manual": {"host": "h", "port": 9000}})", ServerMode::manualRemote("h", 9000, "http")},
      {R"({"autoDiscover": {}})", ServerMode::unconfigured()},
      {R"({})", ServerMode::unconfigured()},
      {R"({"somethingNew": {"x": 1}})", ServerMode::unconfigured()},
      // First match in the fixed order wins; the others are not read.
      {R"({"manualRemote": {"host": "h", "port": 1}, "local": {}})", ServerMode::local()},
      {R"({"manual": {"host": "h", "port": 1}, "autoDiscover": {}})", ServerMode::unconfigured()},
      {R"({"discoveredRemote": {"instance": "i", "host": "h", "port": 2}, "manualRemote": 0})",
       ServerMode::discoveredRemote("i", "h", 2)},
      // Incomplete or mistyped payloads fail the whole file.
      {R"({"discoveredRemote": {"instance": "Studio", "host": "studio.local."}})", std::nullopt},
      {R"({"discoveredRemote": {"instance": "i", "host": "h", "port": "9000"}})", std::nullopt},
      {R"({"manualRemote": {"port": 9000}})", std::nullopt},
      {R"({"manualRemote": {"host": "h", "port": 9000.5}})", std::nullopt},
      {R"({"manualRemote": {"host": "h", "port": 18446744073709551615}})", std::nullopt},
      {R"({"manualRemote": "h:9000"})", std::nullopt},
      {R"("local")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  // Each case decodes a whole file, so a mode that fails must make the entire decode fail rather
  // than fall back to unconfigured.
  for (const auto& c : cases) {
    auto cfg = Config::decode(fileWith(c.mode));
    if (!c.want) {
      EXPECT_FALSE(cfg.has_value()) << c.mode;
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << c.mode;
    // describe renders the decoded mode so a mismatch names the case actually produced, not just
    // that the two differ.
    EXPECT_EQ(cfg->serverMode, *c.want) << c.mode << " gave " << describe(cfg->serverMode);
    EXPECT_EQ(cfg->hotkey, "ctrl+space");
    EXPECT_EQ(cfg->onboardingStep, 4);
  }
}

// The build text always carries an extra "unknownMember", so the full decode passing proves that
// unknown top-level members are ignored. Every failure below comes from the named member alone.
TEST(ConfigDecode, TopLevelMembersAreAllRequiredAndTyped) {
  const std::map<std::string, std::string> members = {
      {"hotkey", R"("ctrl+space")"},      {"toggleHotkey", R"("")"},      {"language", R"("")"},
      {"launchAtLogin", "false"},         {"onboardingComplete", "true"}, {"onboardingStep", "2"},
      {"serverMode", R"({"local": {}})"},
  };
  // An empty replaceWith drops the skipped member; a non-empty one replaces its value. Passing ""
  // as skip matches no key and yields the full file.
  const auto build = [&](const std::string& skip, const std::string& replaceWith) {
    std::string out = "{";
    for (const auto& [k, v] : members) {
      if (k == skip && replaceWith.empty()) continue;
      // out starts as "{" (size 1), so a comma is added only once a member has been written. A
      // dropped first member therefore leaves no leading comma.
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + (k == skip ? replaceWith : v);
    }
    // The comma before unknownMember assumes at least one member was written. With seven members
    // and at most one dropped, six or seven always are.
    return out + ", \"unknownMember\": [1, 2]}";
  };
  auto full = Config::decode(build("", ""));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->serverMode, ServerMode::local());
  EXPECT_TRUE(full->onboardingComplete);

  // No conversion between JSON types is accepted: 0 is not a bool, 1.5 is not an integer, null is
  // not a string, and an array is not the serverMode object.
  const std::map<std::string, std::string> wrongType = {
      {"hotkey", "5"},        {"toggleHotkey", "null"},           {"language", "[]"},
      {"launchAtLogin", "0"}, {"onboardingComplete", R"("yes")"}, {"onboardingStep", "1.5"},
      {"serverMode", "[]"},
  };
  // Each member is tried twice, absent and then mistyped, and both must reject the whole file.
  for (const auto& [k, bad] : wrongType) {
    EXPECT_FALSE(Config::decode(build(k, "")).has_value()) << "missing " << k;
    EXPECT_FALSE(Config::decode(build(k, bad)).has_value()) << k << " = " << bad;
  }
  // The empty string, unparseable text, an array, a bare string and a truncated object all fail.
  // The last text would also fail for its six missing members.
  for (const char* notAnObject : {"", "not json", "[]", "\"x\"", "{", "{\"hotkey\": \"a\"} x"}) {
    EXPECT_FALSE(Config::decode(notAnObject).has_value()) << notAnObject;
  }
}

// A file written before a member existed loads with that member's default;
// a mistyped later member loses only itself, not the whole file.
TEST(ConfigDecode, LaterMembersDefaultWhenAbsentOrMistyped) {
  // Holds exactly the seven required members with the closing brace left off, so each case's extra
  // members are appended inside the object before "}" is added.
  const std::string earlier =
      R"({"hotkey": "ctrl+space", "toggleHotkey": "", "language": "de", "launchAtLogin": true,
          "onboardingComplete": true, "onboardingStep": 3, "serverMode": {"local": {}})";
  // The defaults here are what decode must produce for an absent or mistyped later member:
  // vocabulary "", historyRetention keep and undoHotkey "". The microphone and soundCues values
  // are given per case, with "" and true as the defaults.
  struct Case {
    std::string extra;
    std::string microphone;
    bool soundCues;
    std::string vocabulary = "";
    HistoryRetention retention = HistoryRetention::keep;
    std::string undoHotkey = "";
  };
  // In the null-microphone case, soundCues is still false: only the mistyped member falls back. An
  // unknown retention text such as "forever" becomes keep, while "day" and "none" map to their
  // cases.
  for (const Case& c :
       {Case{"", "", true}, Case{R"(, "microphone": "usb-mic", "soundCues": false)", "usb-mic", false},
        Case{R"(, "microphone": 7, "soundCues": "no")", "", true},
        Case{R"(, "microphone": null, "soundCues": false)", "", false},
        Case{R"(, "vocabulary": "Kubernetes, Zoë", "historyRetention": "day", "undoHotkey": "ctrl+alt+z")", "", true,
             "Kubernetes, Zoë", HistoryRetention::day, "ctrl+alt+z"},
        Case{R"(, "vocabulary": ["a"], "historyRetention": "forever", "undoHotkey": 1)", "", true},
        Case{R"(, "historyRetention": "none")", "", true, "", HistoryRetention::none}}) {
    auto cfg = Config::decode(earlier + c.extra + "}");
    ASSERT_TRUE(cfg.has_value()) << c.extra;
    EXPECT_EQ(cfg->microphone, c.microphone) << c.extra;
    EXPECT_EQ(cfg->soundCues, c.soundCues) << c.extra;
    EXPECT_EQ(cfg->vocabulary, c.vocabulary) << c.extra;
    EXPECT_EQ(cfg->historyRetention, c.retention) << c.extra;
    EXPECT_EQ(cfg->undoHotkey, c.undoHotkey) << c.extra;
    // No case ever sets pasteLastHotkey, so it must stay at its empty default throughout.
    EXPECT_EQ(cfg->pasteLastHotkey, "") << c.extra;
    EXPECT_EQ(cfg->language, "de") << c.extra;
    EXPECT_EQ(cfg->serverMode, ServerMode::local()) << c.extra;
  }
}

// Only toggleHotkey and serverMode are changed here. The default hotkey "ctrl+alt+space" therefore
// appears in the output, which the formatting check at the end relies on.
TEST(ConfigFile, EncodesSortedMembersAndOnlyTheCurrentForm) {
  Config c;
  c.serverMode = ServerMode::manualRemote("h", 9000, "https");
  c.toggleHotkey = "f5";
  std::string text = c.encode();
  std::vector<std::size_t> at;
  // The thirteen keys are listed in byte order. The quotes around each one stop "hotkey" matching
  // inside "toggleHotkey" or "undoHotkey", which have a capital H.
  for (const char* key : {"\"historyRetention\"", "\"hotkey\"", "\"language\"", "\"launchAtLogin\"", "\"microphone\"",
                          "\"onboardingComplete\"", "\"onboardingStep\"", "\"pasteLastHotkey\"", "\"serverMode\"",
                          "\"soundCues\"", "\"toggleHotkey\"", "\"undoHotkey\"", "\"vocabulary\""}) {
    at.push_back(text.find(key));
    ASSERT_NE(at.back(), std::string::npos) << key;
  }
  // The positions of the members in the text rise in the same order as the list, so encode writes
  // its members sorted by name.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  // This shows the layout: each member on its own line, indented two spaces, with a space after
  // the colon and a trailing comma.
  EXPECT_NE(text.find("\n  \"hotkey\": \"ctrl+alt+space\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("manualRemote": {)"), std::string::npos) << text;
  // A default Config encodes its serverMode as the unconfigured case with an empty object payload.
  EXPECT_EQ(Config{}.encode().find("\"unconfigured\": {}") != std::string::npos, true);

  // An older form read in is written back in the current one.
  auto old = Config::decode(fileWith(R"({"manual": {"host": "h", "port": 9000, "scheme": "https"}})"));
  ASSERT_TRUE(old.has_value());
  // The closing quote in "\"manual\"" keeps the search from matching "\"manualRemote\"", so only
  // the older key itself must be gone.
  std::string rewritten = old->encode();
  EXPECT_EQ(rewritten.find("\"manual\""), std::string::npos);
  EXPECT_NE(rewritten.find("\"manualRemote\""), std::string::npos);
}

// A single path is reused, so each save overwrites the previous file and the load must return
// exactly the config just saved.
TEST(ConfigFile, SaveAndLoadRoundTrip) {
  TempDir dir;
  // None of these nested folders exist yet, so save must create them before writing.
  const std::string path = dir.file("nested/deeper/HushBeacon/config.json");
  // configs[0] stays default. The others carry edge values that must survive unchanged: a quote
  // inside the instance name, port 65535 and port 0, a negative and a maximal onboardingStep, an
  // untrimmed host, an empty scheme, non-ASCII text and a newline.
  std::vector<Config> configs(4);
  configs[1].serverMode = ServerMode::local();
  configs[1].launchAtLogin = true;
  configs[2].serverMode = ServerMode::discoveredRemote("Kitchen \"Mac\"", "kitchen.local.", 65535);
  configs[2].language = "fr";
  configs[2].onboardingStep = -3;
  configs[3].serverMode = ServerMode::manualRemote("  10.0.0.2 ", 0, "");
  configs[3].hotkey = "cmd+ü";
  configs[3].onboardingComplete = true;
  configs[3].onboardingStep = INT64_MAX;
  configs[3].microphone = "alsa_input.usb-Headset_01-00.mono-fallback";
  configs[3].soundCues = false;
  configs[3].vocabulary = "HushBeacon\nZoë, Kubernetes";
  configs[3].historyRetention = HistoryRetention::none;
  configs[3].pasteLastHotkey = "ctrl+alt+v";
  configs[2].undoHotkey = "ctrl+alt+z";
  configs[2].historyRetention = HistoryRetention::day;
  for (const auto& c : configs) {
    ASSERT_TRUE(c.save(path).ok());
    EXPECT_EQ(Config::load(path), c) << c.encode();
  }
  // Only the permission bits are compared, masked with perms::all, and the saved file must end up
  // as 0644.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
}

// load never reports failure and falls back to Config{}. That covers a missing file, a directory
// and a file that decode rejects.
TEST(ConfigFile, UnusableFilesLoadAsDefaults) {
  TempDir dir;
  EXPECT_EQ(Config::load(dir.file("missing.json")), Config{});
  EXPECT_EQ(Config::load(dir.path().string()), Config{});  // a folder
  const std::string damaged =
      dir.write("damaged.json", fileWith(R"({"discoveredRemote": {"instance": "Studio", "host": "studio.local."}})"));
  Config loaded = Config::load(damaged);
  EXPECT_EQ(loaded, Config{});
  // The damaged file set onboardingComplete true and onboardingStep 4, so these defaults prove
  // none of its valid members were kept.
  EXPECT_FALSE(loaded.onboardingComplete);
  EXPECT_EQ(loaded.onboardingStep, 0);
  // Loading never writes the file back.
  EXPECT_EQ(readFile(damaged).value(),
            fileWith(R"({"discoveredRemote": {"instance": "Studio", "host": "studio.local."}})"));
}

// blocker is a regular file, so the folder blocker/HushBeacon cannot be created beneath it and
// save must return a non-ok status.
TEST(ConfigFile, SaveFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  const std::string blocker = dir.write("blocker", "x");
  EXPECT_FALSE(Config{}.save(blocker + "/HushBeacon/config.json").ok());
}

// defaultFilePath reads the environment through a callable that returns nullptr for an unset name,
// so each case builds its own environment.
TEST(ConfigFile, DefaultFilePath) {
  using Env = std::map<std::string, std::string>;
  // The inner closure captures env by value, so the c_str() pointers it returns stay valid for as
  // long as that closure lives.
  const auto lookup = [](const Env& env) {
    return [env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
  };
  // An absolute XDG_CONFIG_HOME wins. An empty or relative one is ignored in favour of HOME plus
  // ".config", and with neither variable set there is no path.
  EXPECT_EQ(Config::defaultFilePath(lookup({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}})),
            "/x/cfg/HushBeacon/config.json");
  EXPECT_EQ(Config::defaultFilePath(lookup({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}})),
            "/home/u/.config/HushBeacon/config.json");
  EXPECT_EQ(Config::defaultFilePath(lookup({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}})),
            "/home/u/.config/HushBeacon/config.json");
  EXPECT_EQ(Config::defaultFilePath(lookup({})), std::nullopt);
}

// An omitted scheme equals "http". The instance name, port and scheme each take part in equality,
// and Config equality covers toggleHotkey as well.
TEST(ServerModeEquality, ComparesCaseThenEveryField) {
  EXPECT_EQ(ServerMode::manualRemote("h", 1, "http"), ServerMode::manualRemote("h", 1));
  EXPECT_NE(ServerMode::manualRemote("h", 1, "https"), ServerMode::manualRemote("h", 1));
  EXPECT_NE(ServerMode::manualRemote("h", 1), ServerMode::manualRemote("h", 2));
  EXPECT_NE(ServerMode::discoveredRemote("a", "h", 1), ServerMode::discoveredRemote("b", "h", 1));
  EXPECT_NE(ServerMode::local(), ServerMode::unconfigured());
  Config a, b;
  b.toggleHotkey = "f5";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace hb::app
