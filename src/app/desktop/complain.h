// The desktop client's own lines on standard error: what it chose at start
// and what went wrong, each after the program's name so that they stand out
// among the lines of the libraries it loads.
#pragma once

#include <iostream>
#include <string>

namespace hb::app {

inline void complain(const std::string& text) { std::cerr << "HushBeacon: " << text << "\n"; }

}  // namespace hb::app
