/*
 * Shows warnings, notes and confirmations as modal QMessageBox dialogs titled "HushBeacon". Each
 * dialog runs with exec(), so the call returns only after the user closes it. confirm() reports
 * whether the destructive button was the one pressed. Notifications never open a box: they go to
 * the notifier given at construction.
 */
#include "app/qt/qt_alerts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace hb::app::qt {
namespace {

// Converts a std::string to a QString; fromStdString reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

void show(QMessageBox::Icon icon, const std::string& message, const std::string& informative) {
  QMessageBox box(icon, QStringLiteral("HushBeacon"), q(message), QMessageBox::Ok);
  // The informative text is the smaller second paragraph under the main message.
  box.setInformativeText(q(informative));
  box.setDefaultButton(QMessageBox::Ok);
  box.activateWindow();
  box.exec();
}

}  // namespace

void QtAlerts::warning(const std::string& message, const std::string& informative) {
  show(QMessageBox::Warning, message, informative);
}

void QtAlerts::information(const std::string& message, const std::string& informative) {
  show(QMessageBox::Information, message, informative);
}

bool QtAlerts::confirm(const std::string& message, const std::string& informative, const std::string& destructiveButton,
                       const std::string& cancelButton) {
  QMessageBox box(QMessageBox::Warning, QStringLiteral("HushBeacon"), q(message));
  box.setInformativeText(q(informative));
  // Buttons in the order given; the destructive one is never the default,
  // so Enter does not remove anything by accident.
  QPushButton* destructive = box.addButton(q(destructiveButton), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(q(cancelButton), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  // Escape and the title bar's close button both count as the cancel button. As a result, only a
  // real press of the destructive button makes this return true.
  box.setEscapeButton(cancel);
  box.activateWindow();
  box.exec();
  return box.clickedButton() == destructive;
}

void QtAlerts::notify(const std::string& title, const std::string& body) {
  // With no notifier given, the notification is dropped without any sign.
  if (notifier_) notifier_(title, body);
}

}  // namespace hb::app::qt
