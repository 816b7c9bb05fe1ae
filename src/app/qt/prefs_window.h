// PrefsWindow: the preferences window. It draws a PrefsModel and forwards
// what the user does; every text, state and timer is the model's.
//
// A titled, closable window, 580 x 400, not resizable, titled "HushBeacon":
// a tab widget with the Server, Hotkey, Audio, Text and General panes, each
// tab with its symbol. Closing only hides it (show() brings it back, on the
// tab it showed last unless told otherwise). The server pane shows the picker
// (a fresh one for every new edit) or the summary; the hotkey pane the four
// hotkey rows (the last three may stay empty); the audio pane the microphone
// list, the input level meter and the sound cues switch; the text pane the
// language list, the vocabulary box with its note, the history's retention
// and "History…"; the general pane the launch-at-login switch and the
// uninstall row.
//
// Keyboard: the tab bar, then the pane's controls, each reachable by Tab and
// carrying an accessible name.
//
// Threading: GUI thread only. Ownership: AppState, the loop, the login item
// and the coordinator outlive the window; the window owns its model.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/ui/hotkey_display.h"
#include "app/core/ui/prefs_model.h"
#include "app/qt/model_choice_row.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTabWidget;

namespace hb::app::qt {

class HotkeyRow;
class ServerPickerEditingView;

class PrefsWindow final : public QWidget {
 public:
  PrefsWindow(const PrefsModel::Env& env, HotkeyCaptureCoordinator& coordinator, QWidget* parent = nullptr);
  ~PrefsWindow() override;
  PrefsWindow(const PrefsWindow&) = delete;
  PrefsWindow& operator=(const PrefsWindow&) = delete;

  // Shows the window in front, on `tab` when given, else on the tab it
  // showed last.
  void show(std::optional<PrefsTab> tab = std::nullopt);

  // Called each time the window is closed (hidden).
  std::function<void()> onClosed;

  PrefsModel& model() { return *model_; }
  QTabWidget* tabs() const { return tabs_; }
  // The server pane's parts (the picker only while it shows).
  ServerPickerEditingView* picker() const { return picker_; }
  QWidget* summary() const { return summary_; }
  QLabel* heroTitle() const { return heroTitle_; }
  // Under the hotkeys, only where the session named its backends.
  QLabel* backendNote() const { return backendNote_; }
  QLabel* heroSubtitle() const { return heroSubtitle_; }
  QWidget* approvalRow() const { return approvalRow_; }
  QWidget* modelRow() const { return modelRow_; }
  QComboBox* models() const { return modelRow_->models(); }
  QLabel* modelStatus() const { return modelRow_->status(); }
  QPushButton* approveButton() const { return approve_; }
  QPushButton* changeButton() const { return change_; }
  HotkeyRow* holdRow() const { return holdRow_; }
  HotkeyRow* toggleRow() const { return toggleRow_; }
  HotkeyRow* pasteLastRow() const { return pasteLastRow_; }
  HotkeyRow* undoRow() const { return undoRow_; }
  QComboBox* microphoneList() const { return microphones_; }
  QProgressBar* levelMeter() const { return level_; }
  QLabel* meterError() const { return meterError_; }
  QCheckBox* soundCuesSwitch() const { return soundCues_; }
  QComboBox* languageList() const { return languages_; }
  QPlainTextEdit* vocabularyBox() const { return vocabulary_; }
  QLabel* vocabularyNote() const { return vocabularyNote_; }
  QComboBox* retentionList() const { return retention_; }
  QPushButton* historyButton() const { return openHistory_; }
  QCheckBox* launchAtLoginSwitch() const { return launchAtLogin_; }
  QPushButton* uninstallButton() const { return uninstall_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* makeServerPane();
  QWidget* makeHotkeyPane(HotkeyCaptureCoordinator& coordinator);
  QWidget* makeAudioPane();
  QWidget* makeTextPane();
  QWidget* makeGeneralPane();
  void refreshAudioPane();
  void refreshTextPane();
  void refresh();
  void refreshServerPane();
  void refreshModelChoice();

  std::shared_ptr<PrefsModel> model_;
  AppState& app_;
  MainLoop& loop_;
  bool syncing_ = false;
  QTabWidget* tabs_ = nullptr;
  QStackedWidget* serverPages_ = nullptr;
  QWidget* pickerPage_ = nullptr;
  ServerPickerEditingView* picker_ = nullptr;
  std::int64_t pickerId_ = -1;
  QWidget* summary_ = nullptr;
  QLabel* heroSymbol_ = nullptr;
  QLabel* heroTitle_ = nullptr;
  QLabel* heroSubtitle_ = nullptr;
  QWidget* approvalRow_ = nullptr;
  ModelChoiceRow* modelRow_ = nullptr;
  QPushButton* approve_ = nullptr;
  QPushButton* change_ = nullptr;
  HotkeyRow* holdRow_ = nullptr;
  HotkeyRow* toggleRow_ = nullptr;
  HotkeyRow* pasteLastRow_ = nullptr;
  HotkeyRow* undoRow_ = nullptr;
  QLabel* backendNote_ = nullptr;
  QComboBox* microphones_ = nullptr;
  std::vector<PrefsModel::MicrophoneItem> shownMicrophones_;
  QProgressBar* level_ = nullptr;
  QLabel* meterError_ = nullptr;
  QCheckBox* soundCues_ = nullptr;
  QComboBox* languages_ = nullptr;
  std::vector<PrefsModel::LanguageItem> shownLanguages_;
  QPlainTextEdit* vocabulary_ = nullptr;
  QLabel* vocabularyNote_ = nullptr;
  QComboBox* retention_ = nullptr;
  QPushButton* openHistory_ = nullptr;
  QCheckBox* launchAtLogin_ = nullptr;
  QPushButton* uninstall_ = nullptr;
};

}  // namespace hb::app::qt
