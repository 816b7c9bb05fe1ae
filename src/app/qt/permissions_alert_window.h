// PermissionsAlertWindow: draws a PermissionsAlertModel and forwards its
// buttons; it decides nothing.
//
// A titled, closable window that stays above the others, 460 x 300 (taller
// when the rows need it): the title, the subtitle wrapped over as many lines
// as it needs, and one row per missing capability, the warning triangle,
// the label above the blurb, and a "Grant" button at the trailing edge that
// runs the row's action. The rows are drawn again whenever the model says they
// changed. Showing the window starts the model's poll; hiding or closing it
// stops the poll, and the window stays (show() brings it back).
//
// Every button takes the focus with Tab, in row order, and carries an
// accessible name ("Grant Microphone"); the texts carry theirs.
//
// Threading: GUI thread only. Ownership: the model outlives the window.
#pragma once

#include <QWidget>
#include <vector>

#include "app/core/ui/permissions_alert_model.h"

class QPushButton;
class QVBoxLayout;

namespace hb::app::qt {

class PermissionsAlertWindow final : public QWidget {
 public:
  explicit PermissionsAlertWindow(PermissionsAlertModel& model, QWidget* parent = nullptr);
  ~PermissionsAlertWindow() override;
  PermissionsAlertWindow(const PermissionsAlertWindow&) = delete;
  PermissionsAlertWindow& operator=(const PermissionsAlertWindow&) = delete;

  // The "Grant" buttons, in row order.
  const std::vector<QPushButton*>& grantButtons() const { return buttons_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuildRows();

  PermissionsAlertModel& model_;
  QVBoxLayout* rows_ = nullptr;
  QWidget* rowsBox_ = nullptr;
  std::vector<QPushButton*> buttons_;
};

}  // namespace hb::app::qt
