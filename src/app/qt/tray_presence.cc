/*
 * Keeps the program visible on the desktop as either a tray icon with a context menu or a fallback
 * window, and switches between them as a polled availability callback changes. The constructor
 * runs check() once and then on a timer, and check() builds the tray through makeTray() or the
 * window through makeWindow(). show() stores the current symbol, description and hint, and apply()
 * copies that stored state into whichever of the tray and the window exist, so a form built later
 * starts with the current look. notify(), showAbout() and presentAgain() act on the same shared
 * pointers.
 */
#include "app/qt/tray_presence.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace hb::app::qt {

// Loads the SVG from the resource path as it is, in the colours it was drawn in, with no
// recolouring.
QIcon symbolIcon(const QString& symbol) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(symbol)); }

// HB_PROJECT_VERSION must be defined at build time as a string literal, or this line does not
// compile.
QString applicationVersion() { return QStringLiteral(HB_PROJECT_VERSION); }

namespace {

// Closing hides: the program goes on dictating in the background.
class PresenceWindow final : public QWidget {
 protected:
  // Ignoring the event keeps the widget alive and the program running, and hide() only takes it
  // off the screen, so presentAgain() can show the same window again.
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    hide();
  }
};

}  // namespace

TrayPresence::TrayPresence(std::function<bool()> trayAvailable, std::function<void()> onQuit, int recheckMs,
                           Actions actions)
    : trayAvailable_(std::move(trayAvailable)), onQuit_(std::move(onQuit)), actions_(std::move(actions)) {
  recheck_ = new QTimer(this);
  recheck_->setInterval(recheckMs);
  connect(recheck_, &QTimer::timeout, this, [this] { check(); });
  // Runs the first check before the timer starts, so the tray or the window exists when the
  // constructor returns rather than one interval later.
  check();
  recheck_->start();
}

TrayPresence::~TrayPresence() {
  // about_ is a QPointer and the box deletes itself on close, so here it is either the open box or
  // null. The tray is deleted before the parentless menu it displays. Deleting window_ also
  // deletes the labels and buttons that its layout reparented to it.
  delete about_;
  delete tray_;
  delete menu_;
  delete window_;
}

// Only changes act. If the tray is unavailable at start, there is neither a tray nor a window, so
// the window is made and shown. When a host appears later, the tray is made and the window is
// hidden but kept. If the host then goes away, the tray is deleted and makeWindow() finds the same
// window, which is shown again.
void TrayPresence::check() {
  const bool available = trayAvailable_();
  if (available && !tray_) {
    makeTray();
    if (window_) window_->hide();
  } else if (!available && (tray_ || !window_)) {
    // No host (or it went away): an icon nobody shows is no presence at all.
    delete tray_;
    tray_ = nullptr;
    makeWindow();
    apply();
    window_->show();
  }
  // Otherwise nothing changed: the slow check redraws nothing.
}

void TrayPresence::makeTray() {
  // The menu is built once and outlives each tray that is deleted and made again, so a returning
  // tray gets the same entries.
  if (!menu_) {
    menu_ = new QMenu();
    // What acts on the dictations first, then the program's own windows.
    if (actions_.undoLast) {
      QAction* undo = menu_->addAction(QStringLiteral("Undo last dictation"));
      connect(undo, &QAction::triggered, this, [this] { actions_.undoLast(); });
    }
    if (actions_.history) {
      QAction* history = menu_->addAction(QStringLiteral("History\u2026"));
      connect(history, &QAction::triggered, this, [this] { actions_.history(); });
    }
    // The separator follows the dictation entries only when at least one of them exists, so the
    // menu never opens with a separator.
    if (actions_.undoLast || actions_.history) menu_->addSeparator();
    if (actions_.preferences) {
      QAction* prefs = menu_->addAction(QStringLiteral("Preferences\u2026"));
      prefs->setShortcut(QKeySequence(QStringLiteral("Ctrl+,")));
      connect(prefs, &QAction::triggered, this, [this] { actions_.preferences(); });
    }
    QAction* about = menu_->addAction(QStringLiteral("About HushBeacon"));
    connect(about, &QAction::triggered, this, [this] { showAbout(); });
    menu_->addSeparator();
    QAction* quit = menu_->addAction(QStringLiteral("Quit HushBeacon"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(quit, &QAction::triggered, this, [this] { onQuit_(); });
  }
  tray_ = new QSystemTrayIcon();
  tray_->setContextMenu(menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Only a plain click acts. Without a preferences action, the click falls back to
    // presentAgain(), which with a tray shows a message.
    if (why != QSystemTrayIcon::Trigger) return;
    if (actions_.preferences) {
      actions_.preferences();
    } else {
      presentAgain();
    }
  });
  // apply() runs before show(), so the icon is already set when the tray first appears.
  apply();
  tray_->show();
}

void TrayPresence::makeWindow() {
  // Returning early means a tray lost a second time reuses this window, with its labels and
  // buttons still wired.
  if (window_) return;
  window_ = new PresenceWindow();
  window_->setWindowTitle(QStringLiteral("HushBeacon"));
  window_->setWindowIcon(symbolIcon(QStringLiteral("bubble.left")));
  window_->setAccessibleName(QStringLiteral("HushBeacon"));

  // The labels have no parent yet; they become children of window_ when the layout is installed on
  // it below. The 44 px size matches the pixmap that apply() asks for.
  iconLabel_ = new QLabel();
  iconLabel_->setFixedSize(44, 44);
  iconLabel_->setAccessibleName(QStringLiteral("Status icon"));
  stateLabel_ = new QLabel();
  QFont bold = stateLabel_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  stateLabel_->setFont(bold);
  stateLabel_->setAccessibleName(QStringLiteral("Status"));
  hintLabel_ = new QLabel();
  hintLabel_->setWordWrap(true);
  // Notes may carry dictated text, which came from a server: never markup.
  for (QLabel* l : {stateLabel_, hintLabel_}) l->setTextFormat(Qt::PlainText);
  hintLabel_->setAccessibleName(QStringLiteral("How to dictate"));
  auto* note =
      new QLabel(QStringLiteral("No system tray was found, so HushBeacon shows this window instead. "
                                "Closing it keeps HushBeacon running; start HushBeacon again to "
                                "bring it back."));
  note->setWordWrap(true);
  // Secondary, but readable: smaller type in the window's own text colour.
  QFont small = note->font();
  small.setPointSizeF(small.pointSizeF() * 0.9);
  note->setFont(small);
  auto* about = new QPushButton(QStringLiteral("About"));
  about->setAccessibleName(QStringLiteral("About HushBeacon"));
  connect(about, &QPushButton::clicked, this, [this] { showAbout(); });
  auto* quit = new QPushButton(QStringLiteral("Quit HushBeacon"));
  quit->setAccessibleName(QStringLiteral("Quit HushBeacon"));
  connect(quit, &QPushButton::clicked, this, [this] { onQuit_(); });

  auto* text = new QVBoxLayout();
  text->addWidget(stateLabel_);
  text->addWidget(hintLabel_);
  auto* top = new QHBoxLayout();
  top->addWidget(iconLabel_, 0, Qt::AlignTop);
  top->addSpacing(8);
  top->addLayout(text, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(about);
  buttons->addStretch(1);
  // These buttons exist only when the matching action was given. The window is built once, so the
  // actions fixed at construction decide this for its lifetime.
  if (actions_.history) {
    auto* history = new QPushButton(QStringLiteral("History\u2026"));
    history->setAccessibleName(QStringLiteral("History"));
    connect(history, &QPushButton::clicked, this, [this] { actions_.history(); });
    buttons->addWidget(history);
  }
  if (actions_.preferences) {
    auto* prefs = new QPushButton(QStringLiteral("Preferences\u2026"));
    prefs->setAccessibleName(QStringLiteral("Preferences"));
    connect(prefs, &QPushButton::clicked, this, [this] { actions_.preferences(); });
    buttons->addWidget(prefs);
  }
  buttons->addWidget(quit);
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->addLayout(top);
  layout->addSpacing(6);
  layout->addWidget(note);
  layout->addStretch(1);
  layout->addLayout(buttons);
  window_->setMinimumWidth(460);
  window_->resize(480, 170);
}

void TrayPresence::show(const QString& symbol, const QString& description, const QString& hint) {
  // shown_ makes the first call draw even when it matches the initial look (the default symbol and
  // empty texts).
  if (shown_ && symbol == symbol_ && description == description_ && hint == hint_) return;
  shown_ = true;
  symbol_ = symbol;
  description_ = description;
  hint_ = hint;
  apply();
}

void TrayPresence::apply() {
  const QIcon icon = symbolIcon(symbol_);
  // A description of "Listening" with the hint "Hold F8" gives the tooltip "HushBeacon:
  // Listening", with "Hold F8" on a second line. An empty description gives just "HushBeacon".
  const QString tip =
      description_.isEmpty() ? QStringLiteral("HushBeacon") : QStringLiteral("HushBeacon: %1").arg(description_);
  if (tray_) {
    tray_->setIcon(icon);
    tray_->setToolTip(hint_.isEmpty() ? tip : tip + QStringLiteral("\n") + hint_);
  }
  // makeWindow() creates the three labels together with window_, so they are non-null whenever
  // this branch runs.
  if (window_) {
    iconLabel_->setPixmap(icon.pixmap(44, 44));
    stateLabel_->setText(description_);
    hintLabel_->setText(hint_);
  }
}

void TrayPresence::notify(const QString& title, const QString& body) {
  if (tray_) {
    // The title is used only in this branch; the balloon lasts 5000 ms and shows the icon of the
    // current state.
    tray_->showMessage(title, body, symbolIcon(symbol_), 5000);
  } else if (window_) {
    // The body replaces the hint until the next apply(), which happens only when show() gets a
    // different look.
    hintLabel_->setText(body);
  }
}

void TrayPresence::showAbout() {
  // A box is built only when none is open. It deletes itself on close and the QPointer becomes
  // null, so the next call builds a fresh one; being non-modal, it does not block the program's
  // other windows.
  if (!about_) {
    about_ = new QMessageBox();
    about_->setAttribute(Qt::WA_DeleteOnClose);
    about_->setWindowTitle(QStringLiteral("About HushBeacon"));
    about_->setTextFormat(Qt::PlainText);
    about_->setText(QStringLiteral("HushBeacon %1").arg(applicationVersion()));
    about_->setInformativeText(
        QStringLiteral("System-wide dictation: hold a hotkey, speak, and the words are pasted where the cursor is, "
                       "transcribed on this computer or by a server on your LAN."));
    about_->setIconPixmap(symbolIcon(QStringLiteral("bubble.left")).pixmap(48, 48));
    about_->setStandardButtons(QMessageBox::Ok);
    about_->setModal(false);
  }
  about_->show();
  about_->raise();
  about_->activateWindow();
}

void TrayPresence::presentAgain() {
  // With a tray there is no window to raise, so a 4000 ms message that includes the current hint
  // says the program is already running.
  if (tray_) {
    tray_->showMessage(QStringLiteral("HushBeacon"), QStringLiteral("HushBeacon is already running. ") + hint_,
                       symbolIcon(symbol_), 4000);
    return;
  }
  makeWindow();
  apply();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace hb::app::qt
