/*
 * Shows the dictation history as a list page or an empty note, the selected entry's whole text
 * with its stage times, and four action buttons. Each user action goes to the HistoryModel. The
 * model's onChange calls refresh(), which redraws the rows, the detail and the button states from
 * the model. refreshRows() rebuilds the tree only when the model's rows differ from shownRows_.
 * syncing_ stays set while it moves the selection, so the list's currentItemChanged handler does
 * not send that selection back to the model. The Env must be complete before the model is created,
 * and the destructor clears onChange so the model cannot call into a destroyed window.
 */
#include "app/qt/history_window.h"

#include <QClipboard>
#include <QDateTime>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/qt/symbols.h"

namespace hb::app::qt {

namespace {

QString text(const char* s) { return QString::fromUtf8(s); }
QString text(const std::string& s) { return QString::fromStdString(s); }

// Column indices into the tree; the order must match the header labels set in the constructor.
enum Column { kText, kTime, kServer, kTotal };

// The time of day for today's dictations, with the date for older ones, in
// the user's locale.
QString whenText(std::int64_t timeMs) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(timeMs);
  const QLocale locale;
  // Compares the entry's local date with today's, so an entry from today shows only a short time
  // such as "14:05", and an older one the short date and time.
  if (when.date() == QDate::currentDate()) return locale.toString(when.time(), QLocale::ShortFormat);
  return locale.toString(when, QLocale::ShortFormat);
}

// Lightness runs 0 to 255; above 128 the base is taken as light and gets the darker red.
QColor failedColor(const QPalette& palette) {
  // A red that reads on a light and on a dark background.
  return palette.color(QPalette::Base).lightness() > 128 ? QColor(0xb0, 0x1e, 0x1e) : QColor(0xff, 0x8a, 0x80);
}

}  // namespace

HistoryWindow::HistoryWindow(HistoryModel::Env env, QWidget* parent) : QWidget(parent, Qt::Window) {
  if (!env.copy) {
    env.copy = [](const std::string& t) { QGuiApplication::clipboard()->setText(text(t)); };
  }
  if (!env.ourWindowFocused) env.ourWindowFocused = [] { return QGuiApplication::focusWindow() != nullptr; };
  // Replaced unconditionally, so any hide the caller passed is dropped and the model hides this
  // window.
  env.hide = [this] { hide(); };
  // The model is created only after copy, ourWindowFocused and hide are filled in, so it never
  // sees an empty one of these.
  model_ = HistoryModel::create(std::move(env));

  setWindowTitle(text(HistoryModel::kWindowTitle));
  setWindowIcon(QIcon(QStringLiteral(":/icons/clock.arrow.circlepath.svg")));
  setMinimumSize(520, 360);
  resize(720, 480);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(10);

  pages_ = new QStackedWidget(this);
  list_ = new QTreeWidget(pages_);
  list_->setAccessibleName(QStringLiteral("Dictations"));
  list_->setAccessibleDescription(QStringLiteral("Newest first. Delete deletes, Return pastes again."));
  list_->setColumnCount(4);
  list_->setHeaderLabels(
      {QStringLiteral("Text"), QStringLiteral("Time"), QStringLiteral("Server"), QStringLiteral("Total")});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAlternatingRowColors(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setTextElideMode(Qt::ElideRight);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(kText, QHeaderView::Stretch);
  // Only Text stretches; the other three size to their contents, so a long text is what gets
  // elided at the right.
  for (int c : {kTime, kServer, kTotal}) list_->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
  // The filter sees the list's key presses before QTreeWidget does, which lets eventFilter take
  // Delete and Return.
  list_->installEventFilter(this);
  QObject::connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* now, QTreeWidgetItem*) {
    // refreshRows clears the list and sets the current item itself; without this guard those
    // changes would call select() on the model from inside a refresh. now is null right after a
    // clear.
    if (syncing_ || now == nullptr) return;
    // The list row index equals the model row index because refreshRows adds the items in the
    // model's order.
    model_->select(static_cast<std::size_t>(list_->indexOfTopLevelItem(now)));
  });
  pages_->addWidget(list_);
  empty_ = new QLabel(pages_);
  empty_->setObjectName(QStringLiteral("emptyNote"));
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setWordWrap(true);
  empty_->setMargin(24);
  empty_->setFocusPolicy(Qt::StrongFocus);  // read out when the window opens on it
  pages_->addWidget(empty_);
  layout->addWidget(pages_, 1);

  auto* details = new QHBoxLayout;
  details->setSpacing(12);
  detail_ = new QPlainTextEdit(this);
  detail_->setReadOnly(true);
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  detail_->setTabChangesFocus(true);
  detail_->setAccessibleName(QStringLiteral("Selected dictation"));
  detail_->setFixedHeight(118);
  details->addWidget(detail_, 1);
  stagesBox_ = new QWidget(this);
  stagesBox_->setAccessibleName(QStringLiteral("Time of each stage"));
  stagesBox_->setMinimumWidth(250);
  stages_ = new QFormLayout(stagesBox_);
  stages_->setContentsMargins(0, 0, 0, 0);
  stages_->setHorizontalSpacing(12);
  stages_->setVerticalSpacing(2);
  stages_->setLabelAlignment(Qt::AlignLeft);
  details->addWidget(stagesBox_, 0, Qt::AlignTop);
  layout->addLayout(details);

  auto* buttons = new QHBoxLayout;
  copy_ = new QPushButton(text(HistoryModel::kCopy), this);
  copy_->setAccessibleName(QStringLiteral("Copy the text"));
  paste_ = new QPushButton(text(HistoryModel::kPasteAgain), this);
  paste_->setAccessibleName(QStringLiteral("Paste again"));
  paste_->setAccessibleDescription(QStringLiteral("Pastes the text into the window you were in before this one"));
  delete_ = new QPushButton(text(HistoryModel::kDelete), this);
  delete_->setAccessibleName(QStringLiteral("Delete this dictation"));
  clear_ = new QPushButton(text(HistoryModel::kClearAll), this);
  clear_->setAccessibleName(QStringLiteral("Clear all dictations"));
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { model_->copy(); });
  QObject::connect(paste_, &QPushButton::clicked, this, [this] { model_->pasteAgain(); });
  QObject::connect(delete_, &QPushButton::clicked, this, [this] { model_->deleteSelected(); });
  QObject::connect(clear_, &QPushButton::clicked, this, [this] { model_->clearAll(); });
  buttons->addWidget(copy_);
  buttons->addWidget(paste_);
  buttons->addWidget(delete_);
  buttons->addStretch(1);
  buttons->addWidget(clear_);
  layout->addLayout(buttons);

  setTabOrder(list_, detail_);
  setTabOrder(detail_, copy_);
  setTabOrder(copy_, paste_);
  setTabOrder(paste_, delete_);
  setTabOrder(delete_, clear_);

  // close() only hides the window, because the constructor never sets WA_DeleteOnClose.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  QObject::connect(escape, &QShortcut::activated, this, [this] { close(); });

  // Connected after every widget exists, then drawn once so the window starts out matching the
  // model.
  model_->onChange = [this] { refresh(); };
  refresh();
}

// Stops a later model change from calling refresh() on a window that is being destroyed.
HistoryWindow::~HistoryWindow() { model_->onChange = nullptr; }

// show, raise and activateWindow together bring an already open window to the front and give it
// the keyboard.
void HistoryWindow::present() {
  show();
  raise();
  activateWindow();
}

void HistoryWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous show comes from the window system, such as a restore from minimised. Only a show
  // made by the program tells the model and moves the focus.
  if (event->spontaneous()) return;  // back from minimised: as it was
  // Called before rows() is read, because the model may change its rows or selection here and call
  // refresh().
  model_->shown();
  if (model_->rows().empty()) {
    empty_->setFocus();
  } else {
    list_->setFocus();
  }
}

bool HistoryWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // KeypadModifier is accepted so the keypad's Enter also pastes; keys with any other modifier
    // go to the list unchanged.
    if (key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) {
      switch (key->key()) {
        // Returning true consumes the key, so the tree does not also handle it.
        case Qt::Key_Delete: model_->deleteSelected(); return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: model_->pasteAgain(); return true;
        default: break;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void HistoryWindow::refresh() {
  refreshRows();
  refreshDetail();
  copy_->setEnabled(model_->canCopy());
  // Paste again uses the same condition as Copy: both need a selected text.
  paste_->setEnabled(model_->canCopy());
  delete_->setEnabled(model_->canDelete());
  clear_->setEnabled(model_->canClear());
}

void HistoryWindow::refreshRows() {
  const auto& rows = model_->rows();
  syncing_ = true;
  // Compares the rows element by element. A rebuild happens only when they changed, so a refresh
  // for a new selection keeps the list's items and scroll position.
  if (rows != shownRows_) {
    // Read before the clear. When the rows become empty the list page is hidden and its focus
    // would be lost, so the check below moves the focus to the note.
    const bool listHadFocus = list_->hasFocus();
    list_->clear();
    const QColor failed = failedColor(list_->palette());
    const QPixmap warning = symbolPixmap(QStringLiteral("exclamationmark.triangle"), failed, 14, devicePixelRatioF());
    QList<QTreeWidgetItem*> items;
    for (const HistoryModel::Row& row : rows) {
      auto* item = new QTreeWidgetItem;
      // One line in the list; the whole text shows below when selected.
      const QString words = text(row.text).simplified();
      item->setText(kText, words);
      item->setText(kTime, whenText(row.timeMs));
      item->setToolTip(kTime, QLocale().toString(QDateTime::fromMSecsSinceEpoch(row.timeMs), QLocale::LongFormat));
      item->setText(kServer, text(row.server));
      item->setText(kTotal, text(row.total));
      item->setTextAlignment(kTotal, Qt::AlignRight | Qt::AlignVCenter);
      if (row.failed) {
        item->setIcon(kText, QIcon(warning));
        // Screen readers read a failed row with the "Failed: " prefix instead of the bare text.
        item->setData(kText, Qt::AccessibleTextRole, QStringLiteral("Failed: ") + words);
        for (int c = 0; c < list_->columnCount(); ++c) item->setForeground(c, failed);
      }
      items.append(item);
    }
    list_->addTopLevelItems(items);
    shownRows_ = rows;
    if (listHadFocus && rows.empty()) empty_->setFocus();
  }
  // Runs on every refresh, not only after a rebuild, so the page always matches whether the rows
  // are empty.
  pages_->setCurrentWidget(rows.empty() ? static_cast<QWidget*>(empty_) : list_);
  empty_->setText(text(model_->emptyText()));
  empty_->setAccessibleName(empty_->text());
  // Applied while syncing_ is still true. topLevelItem returns null for an index past the end,
  // which the check below covers.
  if (const auto selected = model_->selected()) {
    QTreeWidgetItem* item = list_->topLevelItem(static_cast<int>(*selected));
    if (item != nullptr && list_->currentItem() != item) list_->setCurrentItem(item);
  }
  syncing_ = false;
}

void HistoryWindow::refreshDetail() {
  const QString whole = text(model_->selectedText());
  // Set only when the text differs, so a refresh does not reset the user's selection or scroll
  // position in the detail.
  if (detail_->toPlainText() != whole) detail_->setPlainText(whole);
  while (stages_->rowCount() > 0) stages_->removeRow(0);
  const QColor secondary = secondaryColor(palette());
  const auto stages = model_->stages();
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const HistoryModel::Stage& stage = stages[i];
    auto* name = new QLabel(text(stage.name), stagesBox_);
    QPalette pal = name->palette();
    pal.setColor(QPalette::WindowText, secondary);
    name->setPalette(pal);
    auto* value = new QLabel(text(stage.duration), stagesBox_);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setAccessibleName(text(stage.name + ": " + stage.duration));
    // The last stage is the total and is shown demi-bold; with three stages that is i == 2.
    if (i + 1 == stages.size()) {  // the total
      QFont bold = value->font();
      bold.setWeight(QFont::DemiBold);
      value->setFont(bold);
    }
    stages_->addRow(name, value);
  }
  // Hidden when nothing is selected, even if stages() returned rows.
  stagesBox_->setVisible(model_->selected().has_value());
}

}  // namespace hb::app::qt
