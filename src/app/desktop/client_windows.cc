/*
 * Builds the client's windows on demand and gives the delegate the callbacks that draw the status
 * and open those windows. The constructor sets up the desktop presence (tray icon or status
 * window) and the alert sink. wire() puts callbacks into the delegate's Env. Each open or show
 * method makes its window, and any model behind it, on the first call and reuses it after that.
 * Callbacks that reach the delegate check env_.delegate first, because the shared pointer is only
 * filled in after the windows exist.
 */
#include "app/desktop/client_windows.h"

#include <algorithm>

#include <QApplication>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>

#include "app/core/ui/onboarding_model.h"

namespace hb::app {

// The presence gets a probe for a system tray, a quit action and the three menu actions. Undo is
// forwarded only once the delegate has been created, and does nothing before that.
ClientWindows::ClientWindows(Env env)
    : env_(std::move(env)),
      captureCoordinator_(env_.keys),
      presence_([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, [] { QApplication::quit(); }, 2000,
                {.preferences = [this] { openPrefs(std::nullopt); },
                 .history = [this] { openHistory(); },
                 .undoLast =
                     [this] {
                       if (env_.delegate) env_.delegate->undoLast();
                     }}),
      alerts_([this](const std::string& title, const std::string& body) {
        env_.log.write(LogLevel::info, "notice", title + ": " + body);
        if (env_.wayland) presence_.notify(QString::fromStdString(title), QString::fromStdString(body));
      }) {}

ClientWindows::~ClientWindows() = default;

void ClientWindows::wire(AppDelegate::Env& shell) {
  shell.showStatus = [this](const StatusLook& look, const std::string& hint) {
    env_.trace("icon", look.symbol);
    // The icon is traced on every call, but the hint only when it changes. Its newlines become
    // spaces so each trace entry stays on one line: "Server\nunreachable" is traced as "Server
    // unreachable".
    if (hint != shownHint_) {
      shownHint_ = hint;
      std::string line = hint;
      std::replace(line.begin(), line.end(), '\n', ' ');
      env_.trace("hint", line);
    }
    presence_.show(QString::fromStdString(look.symbol), QString::fromStdString(look.description),
                   QString::fromStdString(hint));
  };
  // The shell keeps the address of alerts_, so this object must outlive every use the delegate
  // makes of it.
  shell.alerts = &alerts_;
  shell.notify = [this](const std::string& title, const std::string& body) {
    env_.trace("notify", body);
    presence_.notify(QString::fromStdString(title), QString::fromStdString(body));
  };
  shell.openServerPane = [this] { openPrefs(PrefsTab::server); };
  shell.showOnboarding = [this] { showOnboarding(); };
  shell.showPermissionsAlert = [this] { showPermissionsAlert(); };
}

void ClientWindows::openPrefs(std::optional<PrefsTab> tab) {
  if (!prefs_) {
    // The backend note is read only here, when the pane is first built; later changes reach the
    // pane only if it is rebuilt.
    PrefsModel::Env prefsEnv{env_.appState,
                             env_.loop,
                             env_.loginItem,
                             [this] {
                               if (env_.delegate) env_.delegate->uninstall();
                             },
                             {},
                             {},
                             env_.backendNote ? env_.backendNote() : std::string()};
    prefsEnv.meter = env_.meter;
    prefsEnv.openHistory = [this] { openHistory(); };
    prefs_ = std::make_unique<qt::PrefsWindow>(prefsEnv, captureCoordinator_);
  }
  prefs_->show(tab);
}

void ClientWindows::openHistory() {
  if (!history_) {
    // Copy and the focus check are Qt's own (left empty here).
    history_ = std::make_unique<qt::HistoryWindow>(
        HistoryModel::Env{env_.appState, env_.loop, alerts_, [this](const std::string& text) {
                            if (env_.delegate) env_.delegate->pasteText(text);
                          }});
  }
  history_->present();
}

// onboarding_ is a QPointer to a window made with new. It becomes null once the window is deleted,
// so the next call builds a fresh window.
void ClientWindows::showOnboarding() {
  if (!onboarding_) {
    OnboardingModel::Env onboardingEnv{env_.appState,
                                       env_.loop,
                                       env_.background,
                                       env_.permissions,
                                       env_.pasteChord,
                                       [this] {
                                         // Finish was saved; the window is still on the stack here.
                                         if (onboarding_) {
                                           onboarding_->close();
                                           // deleteLater and not delete, because this callback
                                           // runs while the window is still on the call stack.
                                           onboarding_->deleteLater();
                                         }
                                         env_.permissions.requestMissing(env_.permissions.current());
                                         if (env_.delegate) env_.delegate->reloadHotkeys();
                                       },
                                       {}};
    onboarding_ = new qt::OnboardingWindow(std::move(onboardingEnv), captureCoordinator_);
    // Closing the window by hand only hides it; the instance is deleted only by the finish
    // callback or by close().
    onboarding_->setAttribute(Qt::WA_DeleteOnClose, false);
    QObject::connect(
        onboarding_->tryItBox(), &QPlainTextEdit::textChanged, onboarding_,
        [box = onboarding_->tryItBox(), &trace = env_.trace] { trace("try-it", box->toPlainText().toStdString()); });
  }
  onboarding_->show();
  onboarding_->raise();
  onboarding_->activateWindow();
}

void ClientWindows::showPermissionsAlert() {
  if (!alertWindow_) {
    // The model's done action hides the window instead of destroying it, so the pair is reused if
    // a capability goes missing again.
    alertModel_ = std::make_unique<PermissionsAlertModel>(env_.permissions, env_.loop, env_.pasteChord, [this] {
      if (alertWindow_) alertWindow_->hide();
    });
    alertWindow_ = std::make_unique<qt::PermissionsAlertWindow>(*alertModel_);
  }
  alertWindow_->show();
  alertWindow_->raise();
  alertWindow_->activateWindow();
}

void ClientWindows::presentAgain() {
  if (presence_.usingTray()) {
    openPrefs(std::nullopt);
  } else {
    presence_.presentAgain();
  }
}

// Each window is destroyed before the model it was built on. Deleting a null onboarding_ is a
// no-op.
void ClientWindows::close() {
  alertWindow_.reset();
  alertModel_.reset();
  delete onboarding_.data();
  history_.reset();
  prefs_.reset();
}

}  // namespace hb::app
