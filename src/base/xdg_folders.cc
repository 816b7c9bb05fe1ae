/*
 * Resolves one XDG base folder through a caller-supplied variable lookup. The folder's own
 * variable is tried first, then $HOME joined with a fixed relative path, and the result has its
 * trailing slashes removed.
 */
#include "base/xdg_folders.h"

namespace hb {
namespace {

struct Rule {
  const char* variable;
  const char* underHome;  // nullptr: no fallback
};

Rule ruleFor(XdgFolder which) {
  switch (which) {
    case XdgFolder::config: return {"XDG_CONFIG_HOME", ".config"};
    case XdgFolder::data: return {"XDG_DATA_HOME", ".local/share"};
    case XdgFolder::state: return {"XDG_STATE_HOME", ".local/state"};
    case XdgFolder::runtime: return {"XDG_RUNTIME_DIR", nullptr};
  }
  return {"", nullptr};
}

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::optional<std::string> xdgFolder(const std::function<const char*(const char*)>& getenv, XdgFolder which) {
  if (!getenv) return std::nullopt;
  const Rule rule = ruleFor(which);
  std::string base;
  // $HOME is read only when the folder has a fallback under it, so runtime never consults it; a
  // value counts only if it starts with '/'.
  if (const char* named = getenv(rule.variable); absolute(named)) {
    base = named;
  } else if (const char* home = rule.underHome != nullptr ? getenv("HOME") : nullptr; absolute(home)) {
    base = std::string(home) + "/" + rule.underHome;
  } else {
    return std::nullopt;
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The loop above trims trailing slashes but keeps a lone "/": "/home/u//" becomes "/home/u",
  // while "/" stays "/".
  return base;
}

}  // namespace hb
