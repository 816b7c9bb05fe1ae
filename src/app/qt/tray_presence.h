// TrayPresence: the client's permanent face on the desktop.
//
// With a system tray (an XEmbed tray or a StatusNotifier host) it is a tray
// icon whose menu offers "Undo last dictation" and "History…", then
// "Preferences…" and "About HushBeacon", then "Quit HushBeacon" (a click on
// the icon opens the preferences too); an entry whose action the program did
// not give is left out. Without a tray it is a small window with the same
// state and buttons for History…, Preferences…, About and Quit, so the
// program never runs invisibly. "About HushBeacon" shows a small window with
// the program's version (the build's project version), one at a time.
// A tray that appears later (a panel started after us, a host that restarts)
// is noticed by a slow check and the icon is made then; the window then goes
// away. Closing the window only hides it: the program keeps dictating, and
// starting HushBeacon again shows it (see SingleInstance).
//
// Threading: GUI thread only. Ownership: owned by the program's wiring.
#pragma once

#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace hb::app::qt {

class TrayPresence final : public QObject {
 public:
  // What the menu's entries do; an empty one has no entry.
  struct Actions {
    std::function<void()> preferences;
    std::function<void()> history;
    std::function<void()> undoLast;
  };

  // `trayAvailable` is asked at start and then every `recheckMs`.
  TrayPresence(std::function<bool()> trayAvailable, std::function<void()> onQuit, int recheckMs = 2000,
               Actions actions = {});
  ~TrayPresence() override;

  // Shows `symbol` (one of our icons) and `description`, with `hint` under it
  // in the window. The same look again draws nothing: the status is shown
  // again at every poll, and an icon drawn anew (or a tray told of a new one)
  // each time costs the idle program.
  void show(const QString& symbol, const QString& description, const QString& hint);
  // Another start of the program asked us to show ourselves.
  void presentAgain();
  // A passing note: a tray message, or in the window the line under the
  // state until the next show() of another look.
  void notify(const QString& title, const QString& body);

  bool usingTray() const { return tray_ != nullptr; }
  QWidget* window() const { return window_; }
  // The tray icon's menu, once a tray was found.
  QMenu* menu() const { return menu_; }
  // Shows the "About HushBeacon" window (raised when it is already open).
  void showAbout();
  QMessageBox* aboutBox() const { return about_; }

 private:
  void check();
  void makeTray();
  void makeWindow();
  void apply();

  std::function<bool()> trayAvailable_;
  std::function<void()> onQuit_;
  Actions actions_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* menu_ = nullptr;
  QWidget* window_ = nullptr;
  QLabel* iconLabel_ = nullptr;
  QLabel* stateLabel_ = nullptr;
  QLabel* hintLabel_ = nullptr;
  QTimer* recheck_ = nullptr;
  QPointer<QMessageBox> about_;
  QString symbol_ = QStringLiteral("bubble.left"), description_, hint_;
  bool shown_ = false;  // show() has drawn a look
};

// This build's version ("0.1.0"), the project version it was configured with.
QString applicationVersion();

// The icon of our set named `symbol`, drawn crisp at tray and window sizes.
QIcon symbolIcon(const QString& symbol);

}  // namespace hb::app::qt
