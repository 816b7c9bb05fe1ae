// Alerts: messages that need the user's attention, shown modally.
//
// warning() and information() show a message with an informative text and a
// single default button, returning once dismissed. confirm() shows a warning
// with two buttons, the first marked as destructive, and returns true only when
// the user chose that first one (closing the dialog counts as the second).
// notify() is a passing notification that needs no answer.
//
// Threading: main loop only (the calls block it while the dialog is open).
// Ownership: owned by the application's wiring.
#pragma once

#include <string>

namespace hb::app {

class Alerts {
 public:
  virtual ~Alerts() = default;
  virtual void warning(const std::string& message, const std::string& informative) = 0;
  virtual void information(const std::string& message, const std::string& informative) = 0;
  virtual bool confirm(const std::string& message, const std::string& informative, const std::string& destructiveButton,
                       const std::string& cancelButton) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace hb::app
