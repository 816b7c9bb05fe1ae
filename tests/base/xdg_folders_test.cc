/*
 * Tests how XDG folders are resolved from an injected getenv. An absolute variable for the folder
 * wins, with trailing slashes dropped except on the root. An empty or relative variable falls back
 * to the default under an absolute HOME. The runtime folder has no such fallback. Each folder
 * reads only its own variable.
 */
#include "base/xdg_folders.h"

#include <gtest/gtest.h>

#include <map>

namespace hb {
namespace {

TEST(XdgFolders, VariableWhenAbsoluteElseUnderHome) {
  struct Case {
    XdgFolder which;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {XdgFolder::config, {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg"},
      {XdgFolder::config, {{"XDG_CONFIG_HOME", "/x/cfg//"}, {"HOME", "/home/u"}}, "/x/cfg"},
      {XdgFolder::config, {{"HOME", "/home/u"}}, "/home/u/.config"},
      {XdgFolder::config, {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {XdgFolder::config, {{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config"},
      {XdgFolder::config, {{"XDG_CONFIG_HOME", "rel"}}, std::nullopt},
      {XdgFolder::config, {{"HOME", "relative"}}, std::nullopt},
      {XdgFolder::config, {{"HOME", ""}}, std::nullopt},
      {XdgFolder::data, {{"XDG_DATA_HOME", "/d"}, {"HOME", "/home/u"}}, "/d"},
      {XdgFolder::data, {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {XdgFolder::state, {{"XDG_STATE_HOME", "/s"}}, "/s"},
      {XdgFolder::state, {{"XDG_STATE_HOME", "./s"}, {"HOME", "/home/u"}}, "/home/u/.local/state"},
      // The root folder stays "/" rather than becoming empty.
      {XdgFolder::state, {{"XDG_STATE_HOME", "/"}}, "/"},
      {XdgFolder::runtime, {{"XDG_RUNTIME_DIR", "/run/user/1000/"}}, "/run/user/1000"},
      // The runtime folder has no place under $HOME.
      {XdgFolder::runtime, {{"HOME", "/home/u"}}, std::nullopt},
      {XdgFolder::runtime, {{"XDG_RUNTIME_DIR", "run"}, {"HOME", "/home/u"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Reads the case's map instead of the real environment. A name missing from the map comes back
    // null, as it would from getenv.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(xdgFolder(getenv, c.which), c.want) << static_cast<int>(c.which) << " " << c.env.size();
  }
  // A null lookup function yields no folder.
  EXPECT_EQ(xdgFolder(nullptr, XdgFolder::config), std::nullopt);
}

}  // namespace
}  // namespace hb
