// QtGrantActions: GrantActions on the desktop: programs are looked up in PATH
// and started detached, without a shell; explanations are non-modal message
// boxes that delete themselves when closed.
//
// Threading: GUI thread only. Ownership: owned by the program's wiring.
#pragma once

#include "app/ports/grant_actions.h"

namespace hb::app::qt {

class QtGrantActions final : public GrantActions {
 public:
  std::optional<std::string> findProgram(const std::string& name) override;
  Status openProgram(const std::vector<std::string>& argv) override;
  void explain(const std::string& title, const std::string& text) override;
};

}  // namespace hb::app::qt
