// GrantActions: what a "Grant" button may do on the desktop to help the user
// put a missing capability right: start a settings program, or explain the
// fix in a message.
//
// findProgram() looks a program name up in PATH (no shell involved) and gives
// its full path, absent when there is none. openProgram() starts the program
// at `argv[0]` (a full path) with the remaining arguments, detached from us,
// never through a shell; an error means it could not be started. explain()
// shows `text` under `title` to the user without waiting for them.
//
// Threading: main loop only. Ownership: owned by the application's wiring;
// outlives its users.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hb::app {

class GrantActions {
 public:
  virtual ~GrantActions() = default;
  virtual std::optional<std::string> findProgram(const std::string& name) = 0;
  virtual Status openProgram(const std::vector<std::string>& argv) = 0;
  virtual void explain(const std::string& title, const std::string& text) = 0;
};

}  // namespace hb::app
