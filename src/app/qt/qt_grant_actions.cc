/*
 * Gives the grant flow three desktop actions: finding a program in PATH, starting it detached, and
 * showing a non-modal explanation. Failures come back as a Status error and are never thrown.
 */
#include "app/qt/qt_grant_actions.h"

#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

namespace hb::app::qt {

std::optional<std::string> QtGrantActions::findProgram(const std::string& name) {
  const QString path = QStandardPaths::findExecutable(QString::fromStdString(name));
  // findExecutable returns an empty string when nothing in PATH matches, so an empty path means
  // "not found".
  if (path.isEmpty()) return std::nullopt;
  return path.toStdString();
}

Status QtGrantActions::openProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no program to start");
  QStringList args;
  // argv[0] is the program and the rest are its arguments, each passed as one argument. For
  // example, {"prog", "a b"} starts prog with the single argument "a b".
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  if (!QProcess::startDetached(QString::fromStdString(argv[0]), args)) {
    return Error("cannot start " + argv[0]);
  }
  return Ok();
}

void QtGrantActions::explain(const std::string& title, const std::string& text) {
  // The box is created on the heap and shown without exec(), so explain() returns at once.
  // WA_DeleteOnClose frees the box when the user closes it.
  auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                              QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  // Plain text, so any markup in the text shows exactly as written.
  box->setTextFormat(Qt::PlainText);
  box->show();
}

}  // namespace hb::app::qt
