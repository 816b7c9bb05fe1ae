// The user's base folders by the XDG rules: the folder a variable names when
// it holds an absolute path, else the usual place under $HOME. A relative or
// empty value is ignored, as the rules ask. The environment comes in as a
// lookup function, so callers pass ::getenv and tests pass a table.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hb {

enum class XdgFolder {
  config,   // $XDG_CONFIG_HOME, else $HOME/.config
  data,     // $XDG_DATA_HOME, else $HOME/.local/share
  state,    // $XDG_STATE_HOME, else $HOME/.local/state
  runtime,  // $XDG_RUNTIME_DIR; it has no fallback under $HOME
};

// `getenv` looks up one variable (nullptr when unset); an empty function
// reads as an empty environment. Absent when neither the variable nor $HOME
// gives an absolute path. Trailing slashes are dropped.
std::optional<std::string> xdgFolder(const std::function<const char*(const char*)>& getenv, XdgFolder which);

}  // namespace hb
