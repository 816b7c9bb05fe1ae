// HistoryWindow: the dictation history. It draws a HistoryModel and forwards
// what the user does; the rows, the texts and the paste's timing are the
// model's.
//
// A resizable window: the list of dictations (text, time, server, total
// time; newest first; what went wrong, marked, for a dictation without
// text), under it the selected one's whole text and the time of each of its
// stages, and the buttons Copy, Paste again, Delete and Clear all…. An
// empty history shows why in place of the list. Closing only hides it.
//
// Keyboard: the list has the focus when the window opens; Tab goes on to the
// selected text and the buttons. In the list, Delete deletes and Return
// (or Enter) pastes again; Escape closes the window. Every control carries
// an accessible name; a failed row is read as "Failed: " and what went
// wrong.
//
// Env's copy and ourWindowFocused may be left empty: the window fills them
// in with Qt's clipboard and focus window; its own hide is always used.
//
// Threading: GUI thread only. Ownership: AppState, the loop and the alerts
// outlive the window; the window owns its model.
#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "app/core/ui/history_model.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;
class QFormLayout;

namespace hb::app::qt {

class HistoryWindow final : public QWidget {
 public:
  explicit HistoryWindow(HistoryModel::Env env, QWidget* parent = nullptr);
  ~HistoryWindow() override;
  HistoryWindow(const HistoryWindow&) = delete;
  HistoryWindow& operator=(const HistoryWindow&) = delete;

  // Shows the window in front, the newest entry selected.
  void present();

  HistoryModel& model() { return *model_; }
  QTreeWidget* list() const { return list_; }
  QLabel* emptyNote() const { return empty_; }
  QPlainTextEdit* detail() const { return detail_; }
  QWidget* stagesBox() const { return stagesBox_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* pasteButton() const { return paste_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* clearButton() const { return clear_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void refreshRows();
  void refreshDetail();

  std::shared_ptr<HistoryModel> model_;
  std::vector<HistoryModel::Row> shownRows_;
  bool syncing_ = false;
  QStackedWidget* pages_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QLabel* empty_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  QWidget* stagesBox_ = nullptr;
  QFormLayout* stages_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* paste_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* clear_ = nullptr;
};

}  // namespace hb::app::qt
