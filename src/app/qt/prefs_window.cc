/*
 * Builds the preferences window: a fixed-size tabbed window whose panes draw a PrefsModel and
 * forward every user action to it. The constructor builds one pane per entry of prefsTabs(), in
 * that order. It then hooks the model's onChange to refresh(), which pushes the model's state into
 * every pane, and onLevel to the level bar alone. Programmatic updates are kept from echoing back
 * to the model by QSignalBlocker, and by the syncing_ flag for the tab bar and the vocabulary box.
 * On the server pane a stacked widget switches between a summary of the current server and a
 * picker view, which is made anew for each picker id the model reports.
 */
#include "app/qt/prefs_window.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/core/ui/languages.h"
#include "app/qt/hotkey_capture_field.h"
#include "app/qt/server_picker_views.h"
#include "app/qt/symbols.h"

namespace hb::app::qt {

namespace {

QString text(const char* s) { return QString::fromUtf8(s); }
QString text(const std::string& s) { return QString::fromStdString(s); }

// Returns a copy of the base font with its point size and weight replaced, so the window's own
// font is never changed.
QFont sized(const QFont& base, qreal points, QFont::Weight weight = QFont::Normal) {
  QFont f = base;
  f.setPointSizeF(points);
  f.setWeight(weight);
  return f;
}

QIcon symbolIcon(const char* name, const QWidget* w) {
  QIcon icon;
  const QColor color = w->palette().color(QPalette::WindowText);
  // The symbol is rendered at 16, 24 and 32 pixels, in the text colour and device pixel ratio at
  // the time of the call.
  for (int size : {16, 24, 32}) icon.addPixmap(symbolPixmap(text(name), color, size, w->devicePixelRatioF()));
  return icon;
}

}  // namespace

PrefsWindow::PrefsWindow(const PrefsModel::Env& env, HotkeyCaptureCoordinator& coordinator, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(PrefsModel::create(env)), app_(env.app), loop_(env.loop) {
  setWindowTitle(text(PrefsModel::kWindowTitle));
  // Replaces the flags given to the base constructor so the window gets title, close and minimise
  // buttons. setFixedSize then holds every pane to 580 x 400.
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  setFixedSize(580, 400);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 8, 0, 0);
  tabs_ = new QTabWidget(this);
  tabs_->setDocumentMode(true);
  tabs_->setIconSize(QSize(20, 20));
  tabs_->setAccessibleName(QStringLiteral("Preferences"));
  layout->addWidget(tabs_);

  for (const PrefsTabInfo& info : prefsTabs()) {
    QWidget* pane = nullptr;
    // Exactly one case must set pane, because the next line uses it without a check.
    switch (info.tab) {
      case PrefsTab::server: pane = makeServerPane(); break;
      case PrefsTab::hotkey: pane = makeHotkeyPane(coordinator); break;
      case PrefsTab::audio: pane = makeAudioPane(); break;
      case PrefsTab::text: pane = makeTextPane(); break;
      case PrefsTab::general: pane = makeGeneralPane(); break;
    }
    pane->setObjectName(text(info.id));
    // Tab index i stands for prefsTabs()[i]. The currentChanged handler and refresh both depend on
    // this mapping.
    const int index = tabs_->addTab(pane, symbolIcon(info.symbol, this), text(info.label));
    tabs_->setTabToolTip(index, text(info.label));
  }
  QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    // refresh sets syncing_ while it moves the tab itself, so only the user's tab changes reach
    // selectTab. An out-of-range index, such as -1 when no tab is current, is ignored.
    if (syncing_ || index < 0 || index >= static_cast<int>(prefsTabs().size())) return;
    model_->selectTab(prefsTabs()[static_cast<std::size_t>(index)].tab);
  });

  model_->onChange = [this] { refresh(); };
  // The input level is scaled to the bar's 0..100 range and rounded: 0.426 becomes 43. Only the
  // bar is touched, not the full refresh.
  model_->onLevel = [this] { level_->setValue(static_cast<int>(std::lround(model_->inputLevel() * 100))); };
  // This first refresh fills every pane from the model's current state.
  refresh();
}

PrefsWindow::~PrefsWindow() {
  // Other code holds the model through weak pointers, so it may outlive the window. Clearing both
  // callbacks keeps it from calling into a destroyed window.
  model_->onChange = nullptr;
  model_->onLevel = nullptr;
}

QWidget* PrefsWindow::makeServerPane() {
  auto* pane = new QWidget;
  auto* outer = new QVBoxLayout(pane);
  outer->setContentsMargins(0, 0, 0, 0);
  // The stack holds the picker page first and the summary second. refreshServerPane switches
  // between them with setCurrentWidget.
  serverPages_ = new QStackedWidget(pane);
  outer->addWidget(serverPages_);

  pickerPage_ = new QWidget(serverPages_);
  auto* pickerLayout = new QVBoxLayout(pickerPage_);
  pickerLayout->setContentsMargins(0, 0, 0, 12);
  serverPages_->addWidget(pickerPage_);

  summary_ = new QWidget(serverPages_);
  auto* column = new QVBoxLayout(summary_);
  column->setContentsMargins(40, 16, 40, 16);
  column->setSpacing(12);
  column->addStretch(1);
  heroSymbol_ = new QLabel(summary_);
  heroSymbol_->setAlignment(Qt::AlignCenter);
  column->addWidget(heroSymbol_);
  heroTitle_ = new QLabel(summary_);
  heroTitle_->setFont(sized(font(), 17, QFont::DemiBold));
  heroSubtitle_ = new QLabel(summary_);
  heroSubtitle_->setFont(sized(font(), 12));
  setSecondary(heroSubtitle_);
  for (QLabel* l : {heroTitle_, heroSubtitle_}) {
    // The server's name and processor come from the LAN: never markup.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    // Mouse selection lets the server's name and details be copied, but not edited.
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(l);
  }

  approvalRow_ = new QWidget(summary_);
  auto* approval = new QHBoxLayout(approvalRow_);
  approval->setContentsMargins(0, 0, 0, 0);
  auto* warn = new QLabel(approvalRow_);
  // The approval mark uses a fixed colour, not the palette's, and is drawn once at construction
  // with the device pixel ratio of that moment.
  warn->setPixmap(symbolPixmap(text(PrefsModel::kApprovalSymbol), QColor(0xf5, 0xb7, 0x00), 16, devicePixelRatioF()));
  approval->addWidget(warn);
  auto* approvalText = new QLabel(text(PrefsModel::kApprovalText), approvalRow_);
  approvalText->setWordWrap(true);
  approval->addWidget(approvalText, 1);
  approve_ = new QPushButton(text(PrefsModel::kApprove), approvalRow_);
  approve_->setAccessibleName(QStringLiteral("Approve the background server"));
  // Approve and Change only tell the model. Whatever follows reaches the pane through onChange and
  // refreshServerPane.
  QObject::connect(approve_, &QPushButton::clicked, this, [this] { model_->approve(); });
  approval->addWidget(approve_);
  column->addWidget(approvalRow_);

  // The local server's model: each with its size and expected time here.
  modelRow_ = new ModelChoiceRow(
      text(PrefsModel::kModelLabel), font(), [this](const std::string& name) { model_->chooseModel(name); }, summary_);
  column->addWidget(modelRow_);

  change_ = new QPushButton(text(PrefsModel::kChange), summary_);
  change_->setAccessibleName(QStringLiteral("Change the transcription server"));
  QObject::connect(change_, &QPushButton::clicked, this, [this] { model_->change(); });
  column->addWidget(change_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  serverPages_->addWidget(summary_);
  return pane;
}

QWidget* PrefsWindow::makeHotkeyPane(HotkeyCaptureCoordinator& coordinator) {
  // Room for three key chips and the pencil.
  constexpr int kFieldWidth = 250;
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  // Four rows in the window's height: tighter than the other panes, with
  // narrower fields so that each subtitle takes two lines at most.
  column->setContentsMargins(36, 14, 36, 6);
  column->setSpacing(8);
  // Each binding holds only a weak pointer. Once the model is gone, a field reads an empty string
  // and its writes are dropped.
  std::weak_ptr<PrefsModel> weak = model_;
  using Getter = const std::string& (PrefsModel::*)() const;
  using Setter = void (PrefsModel::*)(const std::string&);
  // Builds one HotkeyRow whose field reads and writes the model through the given member-function
  // pointers. Each field has the same fixed width, and each row is added to the column in call
  // order.
  const auto row = [&](const char* title, const char* subtitle, Getter get, Setter set, bool allowEmpty) {
    app::HotkeyCaptureField::Binding binding{[weak, get] {
                                               auto m = weak.lock();
                                               return m ? ((*m).*get)() : std::string();
                                             },
                                             [weak, set](const std::string& s) {
                                               if (auto m = weak.lock()) ((*m).*set)(s);
                                             }};
    auto* made = new HotkeyRow(text(title), text(subtitle), coordinator, std::move(binding), allowEmpty,
                               text(PrefsModel::kHotkeyPlaceholder), pane);
    made->field()->setFixedWidth(kFieldWidth);
    column->addWidget(made);
    return made;
  };
  holdRow_ =
      row(PrefsModel::kHoldTitle, PrefsModel::kHoldSubtitle, &PrefsModel::holdSpec, &PrefsModel::setHoldSpec, false);
  toggleRow_ = row(PrefsModel::kToggleTitle, PrefsModel::kToggleSubtitle, &PrefsModel::toggleSpec,
                   &PrefsModel::setToggleSpec, true);
  pasteLastRow_ = row(PrefsModel::kPasteLastTitle, PrefsModel::kPasteLastSubtitle, &PrefsModel::pasteLastSpec,
                      &PrefsModel::setPasteLastSpec, true);
  undoRow_ =
      row(PrefsModel::kUndoTitle, PrefsModel::kUndoSubtitle, &PrefsModel::undoSpec, &PrefsModel::setUndoSpec, true);
  // The note is created only if the model has one when the pane is built. Otherwise backendNote_
  // stays null, and refresh never touches it.
  if (!model_->backendNote().empty()) {
    backendNote_ = new QLabel(text(model_->backendNote()), pane);
    backendNote_->setObjectName(QStringLiteral("backendNote"));
    backendNote_->setWordWrap(true);
    backendNote_->setFont(sized(font(), 10));
    backendNote_->setAccessibleName(backendNote_->text());
    setSecondary(backendNote_);
    column->addWidget(backendNote_);
  }
  column->addStretch(1);
  return pane;
}

QWidget* PrefsWindow::makeAudioPane() {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(48, 30, 48, 16);
  column->setSpacing(6);

  auto* micTitle = new QLabel(text(PrefsModel::kMicrophoneTitle), pane);
  micTitle->setFont(sized(font(), 13, QFont::DemiBold));
  column->addWidget(micTitle);
  microphones_ = new QComboBox(pane);
  microphones_->setAccessibleName(text(PrefsModel::kMicrophoneTitle));
  microphones_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  micTitle->setBuddy(microphones_);
  // activated fires only on a user's choice, not on setCurrentIndex. The index is checked against
  // shownMicrophones_, the list the combo box was last filled from, so it names the entry the user
  // saw.
  QObject::connect(microphones_, &QComboBox::activated, this, [this](int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= shownMicrophones_.size()) return;
    model_->chooseMicrophone(shownMicrophones_[static_cast<std::size_t>(index)].name);
  });
  column->addWidget(microphones_);
  column->addSpacing(14);

  auto* levelTitle = new QLabel(text(PrefsModel::kLevelTitle), pane);
  levelTitle->setFont(sized(font(), 13, QFont::DemiBold));
  column->addWidget(levelTitle);
  level_ = new QProgressBar(pane);
  level_->setRange(0, 100);
  level_->setValue(0);
  level_->setTextVisible(false);
  level_->setFixedHeight(10);
  level_->setAccessibleName(text(PrefsModel::kLevelTitle));
  level_->setAccessibleDescription(QStringLiteral("How loud the chosen microphone hears you, while this pane shows"));
  column->addWidget(level_);
  auto* levelCaption = new QLabel(text(PrefsModel::kLevelCaption), pane);
  levelCaption->setFont(sized(font(), 10));
  levelCaption->setWordWrap(true);
  setSecondary(levelCaption);
  column->addWidget(levelCaption);
  meterError_ = new QLabel(pane);
  meterError_->setObjectName(QStringLiteral("meterError"));
  meterError_->setTextFormat(Qt::PlainText);
  meterError_->setWordWrap(true);
  meterError_->setFont(sized(font(), 10));
  setSecondary(meterError_);
  meterError_->hide();
  column->addWidget(meterError_);
  column->addSpacing(14);
  auto* divider = new QFrame(pane);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);
  column->addSpacing(10);

  soundCues_ = new QCheckBox(text(PrefsModel::kSoundCues), pane);
  soundCues_->setAccessibleName(text(PrefsModel::kSoundCues));
  QObject::connect(soundCues_, &QCheckBox::toggled, this, [this](bool on) { model_->setSoundCues(on); });
  column->addWidget(soundCues_);
  column->addStretch(1);
  return pane;
}

void PrefsWindow::refreshAudioPane() {
  const auto items = model_->microphoneItems();
  {
    const QSignalBlocker block(microphones_);
    // The list is refilled only when the model's items differ from what is shown, so unrelated
    // refreshes leave the popup and selection alone. The blocker keeps clear() and addItem() from
    // emitting signals.
    if (items != shownMicrophones_) {
      microphones_->clear();
      for (const auto& item : items) microphones_->addItem(text(item.label));
      shownMicrophones_ = items;
    }
    // The model's selected index is used directly as the combo index, so it must point into the
    // items just shown.
    const int selected = static_cast<int>(model_->selectedMicrophone());
    if (microphones_->currentIndex() != selected) microphones_->setCurrentIndex(selected);
  }
  // While metering, onLevel drives the bar. When metering stops, the bar is set back to zero so no
  // stale level stays shown.
  if (!model_->metering()) level_->setValue(0);
  const auto& error = model_->meterError();
  meterError_->setVisible(error.has_value());
  // The label is shown and filled only while the model reports an error, which is prefixed with a
  // fixed sentence. Plain text format keeps the error string from being read as markup.
  meterError_->setText(error ? text("The microphone cannot be opened: " + *error) : QString());
  // The check box is set only when it differs from the model, with its signals blocked, so
  // setSoundCues is not called back with the model's own value.
  if (soundCues_->isChecked() != model_->soundCues()) {
    const QSignalBlocker block(soundCues_);
    soundCues_->setChecked(model_->soundCues());
  }
}

QWidget* PrefsWindow::makeTextPane() {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(48, 22, 48, 12);
  column->setSpacing(4);
  // These helpers make the section titles and the smaller secondary captions the same way for
  // every section of the pane.
  const auto title = [this, pane](const char* words) {
    auto* l = new QLabel(text(words), pane);
    l->setFont(sized(font(), 13, QFont::DemiBold));
    return l;
  };
  const auto caption = [this, pane](const char* words) {
    auto* l = new QLabel(text(words), pane);
    l->setFont(sized(font(), 10));
    l->setWordWrap(true);
    setSecondary(l);
    return l;
  };

  auto* languageRow = new QHBoxLayout;
  auto* languageTitle = title(PrefsModel::kLanguageTitle);
  languageRow->addWidget(languageTitle);
  languageRow->addStretch(1);
  languages_ = new QComboBox(pane);
  languages_->setAccessibleName(text(PrefsModel::kLanguageTitle));
  languages_->setAccessibleDescription(text(PrefsModel::kLanguageCaption));
  languages_->setMinimumWidth(220);
  languages_->setMaxVisibleItems(16);
  languageTitle->setBuddy(languages_);
  // As with the microphones, only a user's choice arrives here. The index is mapped through
  // shownLanguages_, and the language's code is sent to the model.
  QObject::connect(languages_, &QComboBox::activated, this, [this](int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= shownLanguages_.size()) return;
    model_->chooseLanguage(shownLanguages_[static_cast<std::size_t>(index)].code);
  });
  languageRow->addWidget(languages_);
  column->addLayout(languageRow);
  column->addWidget(caption(PrefsModel::kLanguageCaption));
  column->addSpacing(14);

  auto* vocabularyTitle = title(PrefsModel::kVocabularyTitle);
  column->addWidget(vocabularyTitle);
  column->addWidget(caption(PrefsModel::kVocabularyCaption));
  column->addSpacing(2);
  vocabulary_ = new QPlainTextEdit(pane);
  vocabulary_->setAccessibleName(text(PrefsModel::kVocabularyTitle));
  vocabulary_->setAccessibleDescription(text(PrefsModel::kVocabularyCaption));
  // Tab moves on, as in every other field: the entries never hold tabs.
  vocabulary_->setTabChangesFocus(true);
  vocabulary_->setFixedHeight(74);
  vocabularyTitle->setBuddy(vocabulary_);
  // The window filters the box's events so that eventFilter can see it lose focus.
  vocabulary_->installEventFilter(this);
  // refreshTextPane sets syncing_ while it writes the model's text into the box, so only typing
  // reaches setVocabulary. Each change sends the box's whole text.
  QObject::connect(vocabulary_, &QPlainTextEdit::textChanged, this, [this] {
    if (!syncing_) model_->setVocabulary(vocabulary_->toPlainText().toStdString());
  });
  column->addWidget(vocabulary_);
  vocabularyNote_ = new QLabel(pane);
  vocabularyNote_->setObjectName(QStringLiteral("vocabularyNote"));
  vocabularyNote_->setFont(sized(font(), 10));
  vocabularyNote_->setWordWrap(true);
  vocabularyNote_->setTextFormat(Qt::PlainText);
  vocabularyNote_->hide();
  column->addWidget(vocabularyNote_);
  column->addSpacing(12);
  auto* divider = new QFrame(pane);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);
  column->addSpacing(10);

  auto* historyRow = new QHBoxLayout;
  historyRow->setSpacing(10);
  auto* retentionTitle = title(PrefsModel::kRetentionTitle);
  historyRow->addWidget(retentionTitle);
  historyRow->addStretch(1);
  retention_ = new QComboBox(pane);
  retention_->setAccessibleName(text(PrefsModel::kRetentionTitle));
  retention_->setAccessibleDescription(text(PrefsModel::kRetentionCaption));
  // Retention items are static, so the combo is filled once here and refresh only moves the
  // selection.
  for (const auto& item : PrefsModel::retentionItems()) retention_->addItem(text(item.label));
  retentionTitle->setBuddy(retention_);
  QObject::connect(retention_, &QComboBox::activated, this, [this](int index) {
    const auto& items = PrefsModel::retentionItems();
    if (index < 0 || static_cast<std::size_t>(index) >= items.size()) return;
    model_->setHistoryRetention(items[static_cast<std::size_t>(index)].retention);
  });
  historyRow->addWidget(retention_);
  openHistory_ = new QPushButton(text(PrefsModel::kOpenHistory), pane);
  openHistory_->setAccessibleName(QStringLiteral("Open the dictation history"));
  QObject::connect(openHistory_, &QPushButton::clicked, this, [this] { model_->openHistory(); });
  historyRow->addWidget(openHistory_);
  column->addLayout(historyRow);
  column->addWidget(caption(PrefsModel::kRetentionCaption));
  column->addStretch(1);
  return pane;
}

void PrefsWindow::refreshTextPane() {
  const auto items = model_->languageItems();
  {
    const QSignalBlocker block(languages_);
    // As with the microphones, the list is rebuilt only when the items change. A language with an
    // entry from findLanguage gets its English name as a tooltip.
    if (items != shownLanguages_) {
      languages_->clear();
      for (const auto& item : items) {
        languages_->addItem(text(item.label));
        // The English name as a hint, for a name in a script the reader does not know.
        if (const auto known = findLanguage(item.code)) {
          // count() - 1 is the item that addItem just appended.
          languages_->setItemData(languages_->count() - 1, text(std::string(known->english)), Qt::ToolTipRole);
        }
      }
      shownLanguages_ = items;
    }
    const int selected = static_cast<int>(model_->selectedLanguage());
    if (languages_->currentIndex() != selected) languages_->setCurrentIndex(selected);
  }
  const QString typed = text(model_->vocabulary());
  // The text is set only when it differs. setPlainText replaces the whole document, which would
  // disturb the cursor of someone typing in the box.
  if (vocabulary_->toPlainText() != typed) {
    syncing_ = true;
    vocabulary_->setPlainText(typed);
    syncing_ = false;
  }
  const auto note = model_->vocabularyNote();
  vocabularyNote_->setVisible(note.has_value());
  vocabularyNote_->setText(note ? text(*note) : QString());
  // While the model has a vocabulary note, the note replaces the caption as the box's accessible
  // description.
  vocabulary_->setAccessibleDescription(note ? text(*note) : text(PrefsModel::kVocabularyCaption));
  const auto& retentions = PrefsModel::retentionItems();
  // Selects the combo entry whose retention matches the model's. If none matches, the combo is
  // left where it was.
  for (std::size_t i = 0; i < retentions.size(); ++i) {
    if (retentions[i].retention == model_->historyRetention() && retention_->currentIndex() != static_cast<int>(i)) {
      const QSignalBlocker block(retention_);
      retention_->setCurrentIndex(static_cast<int>(i));
    }
  }
}

bool PrefsWindow::eventFilter(QObject* watched, QEvent* event) {
  // Leaving the box writes what was typed without waiting for the pause.
  if (watched == vocabulary_ && event->type() == QEvent::FocusOut) model_->saveVocabulary();
  // The event is still passed on, so the box handles its focus loss as usual.
  return QWidget::eventFilter(watched, event);
}

QWidget* PrefsWindow::makeGeneralPane() {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(48, 30, 48, 16);
  column->setSpacing(0);

  launchAtLogin_ = new QCheckBox(text(PrefsModel::kLaunchAtLogin), pane);
  launchAtLogin_->setAccessibleName(text(PrefsModel::kLaunchAtLogin));
  // As with the other controls, each toggle is sent to the model. refresh blocks this signal when
  // it sets the box from the model.
  QObject::connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) { model_->setLaunchAtLogin(on); });
  column->addWidget(launchAtLogin_);
  column->addSpacing(8);
  auto* divider = new QFrame(pane);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);
  column->addSpacing(12);

  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(text(PrefsModel::kUninstallTitle), pane);
  title->setFont(sized(font(), 12, QFont::Medium));
  auto* caption = new QLabel(text(PrefsModel::kUninstallCaption), pane);
  caption->setFont(sized(font(), 10));
  caption->setWordWrap(true);
  setSecondary(caption);
  texts->addWidget(title);
  texts->addWidget(caption);
  row->addLayout(texts, 1);
  uninstall_ = new QPushButton(text(PrefsModel::kUninstallButton), pane);
  uninstall_->setAccessibleName(text(PrefsModel::kUninstallTitle));
  uninstall_->setAccessibleDescription(text(PrefsModel::kUninstallCaption));
  QObject::connect(uninstall_, &QPushButton::clicked, this, [this] { model_->uninstall(); });
  row->addWidget(uninstall_, 0, Qt::AlignVCenter);
  column->addLayout(row);
  column->addStretch(1);
  return pane;
}

void PrefsWindow::show(std::optional<PrefsTab> tab) {
  // The model is told first, so the refresh it triggers has already selected the tab when the
  // window appears. raise() and activateWindow() bring an open window to the front.
  model_->show(tab);
  QWidget::show();
  raise();
  activateWindow();
}

void PrefsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Covers showing without show(tab). The visible() check keeps the model from being shown a
  // second time after show(tab).
  if (!model_->visible()) model_->show(std::nullopt);
}

void PrefsWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous()) return;  // minimised: the window is still open
  model_->hidden();
  // onClosed is optional and runs only after the model has been told the window went away.
  if (onClosed) onClosed();
}

void PrefsWindow::refresh() {
  // syncing_ keeps the tab change below from reaching selectTab through currentChanged.
  syncing_ = true;
  const auto& all = prefsTabs();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].tab == model_->tab() && tabs_->currentIndex() != static_cast<int>(i)) {
      tabs_->setCurrentIndex(static_cast<int>(i));
    }
  }
  syncing_ = false;
  refreshServerPane();
  // Each hotkey field reloads its keys from the model through its binding's getter.
  for (HotkeyRow* row : {holdRow_, toggleRow_, pasteLastRow_, undoRow_}) row->field()->refresh();
  refreshAudioPane();
  refreshTextPane();
  // The box is set only when it differs, with its signals blocked, so setLaunchAtLogin is not
  // called back with the model's own value.
  if (launchAtLogin_->isChecked() != model_->launchAtLogin()) {
    const QSignalBlocker block(launchAtLogin_);
    launchAtLogin_->setChecked(model_->launchAtLogin());
  }
}

void PrefsWindow::refreshServerPane() {
  if (model_->showsPicker()) {
    // A picker of an earlier edit never comes back: every "Change…" starts
    // from a freshly made one.
    if (picker_ == nullptr || pickerId_ != model_->pickerId()) {
      if (picker_ != nullptr) {
        picker_->hide();
        picker_->deleteLater();  // its own completion may be what called us
      }
      std::weak_ptr<PrefsModel> weak = model_;
      // The completion callback holds only a weak pointer, so a completion after the model is gone
      // does nothing. The new view is added to the picker page's layout.
      picker_ = new ServerPickerEditingView(
          app_, loop_, false, model_->pickerOffersCancel(),
          [weak] {
            if (auto m = weak.lock()) m->pickerCompleted();
          },
          pickerPage_);
      pickerPage_->layout()->addWidget(picker_);
      // The id is recorded so that later refreshes keep this view until the model starts a new
      // picker.
      pickerId_ = model_->pickerId();
    }
    serverPages_->setCurrentWidget(pickerPage_);
    return;
  }
  // Leaving the picker deletes it, so the next showing of the picker always builds a fresh view.
  if (picker_ != nullptr) {
    picker_->hide();
    picker_->deleteLater();
    picker_ = nullptr;
  }
  serverPages_->setCurrentWidget(summary_);
  const PrefsModel::Hero hero = model_->hero();
  // The hero symbol is redrawn at 44 pixels on each refresh, in the palette's current text colour.
  heroSymbol_->setPixmap(
      symbolPixmap(text(hero.symbol), palette().color(QPalette::WindowText), 44, devicePixelRatioF()));
  heroTitle_->setText(text(hero.title));
  heroSubtitle_->setText(text(hero.subtitle));
  heroTitle_->setAccessibleName(text(hero.title));
  heroSubtitle_->setAccessibleName(text(hero.subtitle));
  // The approval row and the model choice row are shown or hidden on each refresh, as the model
  // decides.
  approvalRow_->setVisible(model_->showsApprovalRow());
  refreshModelChoice();
}

void PrefsWindow::refreshModelChoice() {
  // When the model offers no choice, the row is hidden and display() is skipped, so it keeps its
  // last contents.
  modelRow_->setVisible(model_->showsModelChoice());
  if (!model_->showsModelChoice()) return;
  modelRow_->display(model_->modelItems(), model_->chosenModelName(), model_->modelStatus());
}

}  // namespace hb::app::qt
