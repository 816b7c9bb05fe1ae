// The desktop client's entry: runs until the user quits.
#pragma once

namespace hb::app {

// Returns the process's exit status.
int runDesktop(int argc, char** argv);

}  // namespace hb::app
