// The server picker on screen: ServerStepView (the cards, the list of servers
// found, the typed address with its live check), ServerPickerFooter (the left
// button and the forward button) and ServerPickerEditingView (the two for the
// preferences, which report the end of the dialogue).
//
// The widgets only draw the core's ServerStepScreen / ServerPickerFooterModel
// and forward what the user does; every text, enabled state and timer comes
// from there. They redraw when the core says (one main loop turn after a
// change). Keyboard: cards and rows take focus by Tab and move with the
// arrow keys; Space or Return chooses the focused one, and Return that no
// control takes itself (on a card, a row, the address field) presses the
// forward button when it is enabled, as a dialogue's default button. The
// hosts are plain windows, where Qt has no default button: the editing view
// does this itself, a host that lays the step and the footer out on its own
// calls ServerPickerFooter::pressDefault(). Every control has an accessible
// name. Texts that come from the LAN (names, addresses, processor labels)
// are shown as plain text, never as markup.
//
// Threading: GUI thread only; the MainLoop is the one the core runs on.
// Ownership: Qt children of their parent; the AppState and the MainLoop
// outlive them.
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/core/ui/server_picker_views.h"
#include "app/qt/model_choice_row.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace hb::app::qt {

class BusyIndicator;

// A card or a list row: a flat button that draws a selected state.
class ChoiceButton : public QAbstractButton {
 public:
  explicit ChoiceButton(QWidget* parent = nullptr);
  void setSelected(bool on);
  bool selected() const { return selected_; }
  void setCornerRadius(qreal r) { radius_ = r; }

 protected:
  void paintFrame(QPainter& p) const;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool selected_ = false;
  qreal radius_ = 10;
};

class ServerStepView final : public QWidget {
 public:
  // `modelPresent`: as ServerStepScreen::create takes it (empty: the file is looked for).
  ServerStepView(std::shared_ptr<ServerPickerModel> model, AppState& appState, MainLoop& loop,
                 std::function<bool()> modelPresent = {}, QWidget* parent = nullptr);
  ~ServerStepView() override;

  ServerStepScreen& screen() { return *screen_; }
  // Redraws from the core's state (the core calls it after each change).
  void refresh();

  // For tests and the hosts' focus order.
  QWidget* card(ServerPickerModel::CardChoice choice) const;
  std::vector<QAbstractButton*> rowButtons() const;
  QPushButton* enterAnotherButton() const { return enterAnother_; }
  QLineEdit* addressField() const { return address_; }
  QLabel* checkLabel() const { return checkText_; }
  QStackedWidget* pages() const { return pages_; }
  QWidget* modelRow() const { return modelRow_; }
  QComboBox* models() const { return modelRow_->models(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* makeCardsPage();
  QWidget* makeListPage();
  QWidget* makeManualPage();
  void refreshRows();
  void refreshModels();
  // Shows the dialog of the picker model's trust question, if one waits.
  void askPendingQuestion();

  std::shared_ptr<ServerStepScreen> screen_;
  bool asking_ = false;
  ModelChoiceRow* modelRow_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  std::vector<ChoiceButton*> cards_;
  QWidget* looking_ = nullptr;
  BusyIndicator* lookingSpinner_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  std::vector<ChoiceButton*> rows_;
  QPushButton* enterAnother_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLabel* checkMark_ = nullptr;
  BusyIndicator* checkSpinner_ = nullptr;
  QLabel* checkText_ = nullptr;
};

class ServerPickerFooter final : public QWidget {
 public:
  ServerPickerFooter(std::shared_ptr<ServerPickerModel> model, MainLoop& loop, QWidget* parent = nullptr);
  ~ServerPickerFooter() override;

  void refresh();
  // Return that no control took: presses the forward button when the model
  // lets it advance (read now, not from the button, which is redrawn a turn
  // later). False when it did not.
  bool pressDefault();
  QPushButton* leftButton() const { return left_; }
  QPushButton* forwardButton() const { return forward_; }

 private:
  std::shared_ptr<ServerPickerModel> model_;
  MainLoop& loop_;
  ServerPickerModel::ObserverId observer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool turnQueued_ = false;
  QPushButton* left_ = nullptr;
  QPushButton* forward_ = nullptr;
};

class ServerPickerEditingView final : public QWidget {
 public:
  ServerPickerEditingView(AppState& appState, MainLoop& loop, bool allowFinishLater, bool offersCancel,
                          std::function<void()> onComplete, QWidget* parent = nullptr);

  ServerPickerModel& model() { return *editing_->model(); }
  ServerStepView* stepView() const { return step_; }
  ServerPickerFooter* footer() const { return footer_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::shared_ptr<ServerPickerEditing> editing_;
  ServerStepView* step_ = nullptr;
  ServerPickerFooter* footer_ = nullptr;
};

}  // namespace hb::app::qt
