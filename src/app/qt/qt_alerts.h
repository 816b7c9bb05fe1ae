// Alerts as Qt message boxes (modal, application-wide). Notifications are
// handed to `notifier` (the tray, when there is one), since a passing note
// must not block.
#pragma once

#include <functional>
#include <string>

#include "app/ports/alerts.h"

namespace hb::app::qt {

class QtAlerts final : public Alerts {
 public:
  using Notifier = std::function<void(const std::string& title, const std::string& body)>;
  explicit QtAlerts(Notifier notifier = {}) : notifier_(std::move(notifier)) {}

  void warning(const std::string& message, const std::string& informative) override;
  void information(const std::string& message, const std::string& informative) override;
  bool confirm(const std::string& message, const std::string& informative, const std::string& destructiveButton,
               const std::string& cancelButton) override;
  void notify(const std::string& title, const std::string& body) override;

 private:
  Notifier notifier_;
};

}  // namespace hb::app::qt
