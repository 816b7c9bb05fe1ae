// OnboardingWindow: the first-run wizard, "Welcome to HushBeacon", 620 x 500.
// It draws an OnboardingModel and forwards what the user does; it decides
// nothing.
//
// Top to bottom: the step banner (five capsules, the current one in the
// accent colour), a divider, the current step's page, and the footer: on the
// server step the picker's own footer, otherwise "Back" (from step 1 on) and
// "Next"/"Finish", enabled by the model's gating. Return anywhere that does
// not take Return itself (the try-it box and the hotkey fields do) presses
// Next/Finish, or on the server step the picker's forward button (Next or
// Connect); focused buttons take Return as well as Space. Labels are plain
// text (a server's name from the LAN shows as written). Every control
// is reachable by Tab and has an accessible name.
//
// Showing the window tells the model it appeared (permission poll, network
// search, finishing step's loops); hiding or closing it tells it it went
// away. Closing does not finish onboarding.
//
// Threading: GUI thread only. Ownership: the model is owned by the window;
// AppState, the loop, the worker, Permissions and the coordinator outlive it.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "app/core/ui/hotkey_display.h"
#include "app/core/ui/onboarding_model.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace hb::app::qt {

class HotkeyRow;
class ServerStepView;
class ServerPickerFooter;
class StepBanner;

class OnboardingWindow final : public QWidget {
 public:
  OnboardingWindow(OnboardingModel::Env env, HotkeyCaptureCoordinator& coordinator, QWidget* parent = nullptr);
  ~OnboardingWindow() override;
  OnboardingWindow(const OnboardingWindow&) = delete;
  OnboardingWindow& operator=(const OnboardingWindow&) = delete;

  OnboardingModel& model() { return *model_; }
  // Redraws from the model (the model calls it after each change).
  void refresh();

  // For tests and previews.
  QPushButton* backButton() const { return back_; }
  QPushButton* forwardButton() const { return forward_; }
  QStackedWidget* pages() const { return pages_; }
  QStackedWidget* finishPages() const { return finishPages_; }
  QPlainTextEdit* tryItBox() const { return tryIt_; }
  ServerStepView* serverStep() const { return serverStep_; }
  ServerPickerFooter* pickerFooter() const { return pickerFooter_; }
  const std::vector<QPushButton*>& grantButtons() const { return grants_; }
  const std::vector<QLabel*>& permissionHints() const { return permHints_; }
  HotkeyRow* holdRow() const { return holdRow_; }
  HotkeyRow* toggleRow() const { return toggleRow_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* makeWelcome();
  QWidget* makePermissions();
  QWidget* makeHotkeys(HotkeyCaptureCoordinator& coordinator);
  QWidget* makeFinish();
  void refreshPermissions();
  void refreshFinish();
  void refreshSymbols();

  std::shared_ptr<OnboardingModel> model_;
  StepBanner* banner_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QStackedWidget* footers_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* forward_ = nullptr;
  ServerStepView* serverStep_ = nullptr;
  ServerPickerFooter* pickerFooter_ = nullptr;
  // Permissions step.
  std::vector<QLabel*> permSymbols_;
  std::vector<QLabel*> permHints_;
  std::vector<QPushButton*> grants_;
  // Hotkey step.
  HotkeyRow* holdRow_ = nullptr;
  HotkeyRow* toggleRow_ = nullptr;
  // Finishing step.
  QStackedWidget* finishPages_ = nullptr;
  QLabel* connectingText_ = nullptr;
  QLabel* downloadText_ = nullptr;
  QProgressBar* downloadBar_ = nullptr;
  QLabel* downloadPercent_ = nullptr;
  QProgressBar* downloadBusy_ = nullptr;
  QPushButton* openSettings_ = nullptr;
  QLabel* failedText_ = nullptr;
  QLabel* tryItPrompt_ = nullptr;
  QPlainTextEdit* tryIt_ = nullptr;
  QLabel* slowNote_ = nullptr;
  // Symbol labels and their symbol names / colours, redrawn on palette change.
  struct Symbol {
    QLabel* label;
    const char* name;
    int role;  // 0 secondary, 1 green, 2 yellow
  };
  std::vector<Symbol> symbols_;
};

}  // namespace hb::app::qt
