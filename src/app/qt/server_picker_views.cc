/*
 * Draws the server picker as Qt widgets. ServerStepView shows a ServerStepScreen on three stacked
 * pages (choice cards, found servers, a typed address) and turns clicks and typing into calls on
 * the screen. ServerPickerFooter draws the back and forward buttons from ServerPickerFooterModel.
 * ServerPickerEditingView stacks both views over one ServerPickerEditing. The step view redraws
 * through the screen's onChange, while the footer uses an observer batched onto the next loop
 * turn. Trust questions the model raises are asked in modal dialogs one turn later, and the
 * answers go back to the model.
 */
#include "app/qt/server_picker_views.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/qt/symbols.h"
#include "app/qt/trust_dialogs.h"

namespace hb::app::qt {
namespace {

using Phase = ServerPickerModel::Phase;
using CardChoice = ServerPickerModel::CardChoice;

// The side margin of every page. The footer uses it too, so its buttons line up with the page
// content.
constexpr int kSideInset = 48;
constexpr int kTopInset = 20;
// Pixel sizes of a card's icon and a row's radio symbol, also passed to symbolPixmap for
// rendering.
constexpr int kCardIcon = 28;
constexpr int kRadio = 16;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Copies the base font so family and style carry over, then changes only the size and weight.
QFont sized(const QFont& base, qreal points, QFont::Weight weight = QFont::Normal) {
  QFont f = base;
  f.setPointSizeF(points);
  f.setWeight(weight);
  return f;
}

// Plain text always: names, addresses and processor labels come from the
// LAN, and a name like "<b>Your server</b>" must read as just that.
QLabel* label(const QString& text, const QFont& font, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(font);
  // Clicks on the text fall through to the ChoiceButton beneath, so the whole card or row stays
  // clickable.
  l->setAttribute(Qt::WA_TransparentForMouseEvents);
  return l;
}

QLabel* title(const char* text, QWidget* parent) {
  auto* l = new QLabel(QString::fromUtf8(text), parent);
  l->setTextFormat(Qt::PlainText);
  l->setFont(sized(parent->font(), 15, QFont::DemiBold));
  l->setAccessibleName(QString::fromUtf8(text));
  l->setWordWrap(true);
  return l;
}

// The link colour of the window a widget sits in (a widget with a style
// sheet of its own no longer follows its parent's palette).
QColor linkColor(const QWidget* w) {
  const QWidget* from = w->parentWidget() ? w->parentWidget() : w;
  return from->palette().color(QPalette::Link);
}

// A button that reads as a link: the window's link colour (read now, so a
// later palette change needs another call), no frame.
void makeLink(QPushButton* b) {
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  // The link colour is written into the style sheet as a colour name, which is why the colour is
  // fixed at the moment of the call.
  b->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 0px; color: %1; text-align: left; } "
                                  "QPushButton:focus { text-decoration: underline; }")
                       .arg(linkColor(b).name()));
}

// A tooltip that shows `text` as written: Qt guesses markup in a tooltip,
// so the text is escaped inside an explicit rich-text one.
QString plainToolTip(const QString& text) {
  // Empty text stays empty, so the widget gets no tooltip rather than an empty rich-text one.
  if (text.isEmpty()) return text;
  return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

// Undoes makeLink: clearing the style sheet brings back the platform's push button. The footer's
// left button switches between the two styles as the model changes.
void makePush(QPushButton* b) {
  b->setFlat(false);
  b->setCursor(Qt::ArrowCursor);
  b->setStyleSheet(QString());
}

}  // namespace

// A small spinning arc, for "still at work".
class BusyIndicator final : public QWidget {
 public:
  // Each 80 ms tick turns the arc by 30 degrees, so one full turn takes 12 ticks, or 960 ms.
  explicit BusyIndicator(int size, QWidget* parent = nullptr) : QWidget(parent) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }

 protected:
  // The timer runs only while the indicator is shown, so a hidden spinner does not keep
  // repainting.
  void showEvent(QShowEvent* /*event*/) override { timer_.start(); }
  void hideEvent(QHideEvent* /*event*/) override { timer_.stop(); }
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by 1.5 px so the 2 px pen is not clipped at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor faint = secondaryColor(palette());
    faint.setAlphaF(0.3f);
    p.setPen(QPen(faint, 2));
    p.drawEllipse(r);
    p.setPen(QPen(secondaryColor(palette()), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arc angles in sixteenths of a degree, and negative angles run clockwise. With
    // angle_ at 90, the 100-degree arc starts at the bottom, and each tick moves it clockwise.
    p.drawArc(r, -angle_ * 16, 100 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

// ---- ChoiceButton ----

ChoiceButton::ChoiceButton(QWidget* parent) : QAbstractButton(parent) {
  // StrongFocus lets both Tab and a click give the button focus, which the arrow keys below need.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

void ChoiceButton::setSelected(bool on) {
  if (selected_ == on) return;
  selected_ = on;
  // Being selected shows only in the painting, so screen readers get it as the accessible
  // description.
  setAccessibleDescription(on ? QStringLiteral("selected") : QString());
  update();
}

void ChoiceButton::paintFrame(QPainter& p) const {
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel inset puts the 1 px outline on whole pixels, so it draws sharp.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const QColor accent = palette().color(QPalette::Highlight);
  QColor fill = Qt::transparent, line = palette().color(QPalette::Mid);
  if (selected_) {
    fill = accent;
    fill.setAlphaF(0.08f);
    line = accent;
    line.setAlphaF(0.6f);
  }
  p.setBrush(fill);
  p.setPen(QPen(line, 1));
  p.drawRoundedRect(r, radius_, radius_);
  // The focus ring is drawn just inside the outline, with a radius 1.5 smaller, so it follows the
  // rounded corners.
  if (hasFocus()) {
    QColor ring = accent;
    ring.setAlphaF(0.9f);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ring, 2));
    p.drawRoundedRect(r.adjusted(1.5, 1.5, -1.5, -1.5), radius_ - 1.5, radius_ - 1.5);
  }
}

void ChoiceButton::keyPressEvent(QKeyEvent* event) {
  int step = 0;
  switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: step = -1; break;
    case Qt::Key_Right:
    case Qt::Key_Down: step = 1; break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Chooses this one, and goes on to the window's default button (the
      // forward button), as Return does everywhere else in a dialogue.
      click();
      // The button clicks itself, then the event is ignored so it travels up to
      // ServerPickerEditingView::keyPressEvent, which presses the footer's forward button.
      event->ignore();
      return;
    default: return QAbstractButton::keyPressEvent(event);
  }
  // The arrows move among the buttons of the same group, choosing as they go.
  const auto group = parentWidget()->findChildren<ChoiceButton*>(Qt::FindDirectChildrenOnly);
  const auto at = group.indexOf(this);
  const auto next = at + step;
  // There is no wrap-around. Up on the first button or Down on the last does nothing, but the key
  // is still accepted.
  if (at >= 0 && next >= 0 && next < group.size()) {
    group[next]->setFocus(Qt::TabFocusReason);
    group[next]->click();
  }
  // Accepting the arrow keys stops them from reaching the parent and moving focus some other way.
  event->accept();
}

void ChoiceButton::focusInEvent(QFocusEvent* event) {
  // Repaints so the focus ring in paintFrame appears or disappears.
  update();
  QAbstractButton::focusInEvent(event);
}

void ChoiceButton::focusOutEvent(QFocusEvent* event) {
  update();
  QAbstractButton::focusOutEvent(event);
}

namespace {

class CardButton final : public ChoiceButton {
 public:
  // A tall card for one of the two top-level choices. Its icon name is kept so each display() can
  // re-tint the icon by selection.
  CardButton(const QString& iconName, QWidget* parent) : ChoiceButton(parent), iconName_(iconName) {
    setCornerRadius(10);
    icon_ = new QLabel(this);
    icon_->setFixedSize(kCardIcon, kCardIcon);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    title_ = label(QString(), sized(font(), 14, QFont::DemiBold), this);
    subtitle_ = label(QString(), sized(font(), 11), this);
    subtitle_->setWordWrap(true);
    setSecondary(subtitle_);
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(16, 14, 16, 14);
    l->setSpacing(6);
    l->addWidget(icon_);
    l->addSpacing(2);
    l->addWidget(title_);
    l->addWidget(subtitle_);
    l->addStretch(1);
    // Both cards one height, with room for a subtitle of three lines at the
    // first-run window's width: wrapped text is never cut.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A fixed 150 px height keeps both cards equal whatever their subtitles are.
    setFixedHeight(150);
  }
  void display(const ServerStepScreen::Card& c) {
    title_->setText(q(c.title));
    subtitle_->setText(q(c.subtitle));
    // The labels draw the text, but the button's own text is set too, so the button carries its
    // title.
    setText(q(c.title));
    setAccessibleName(q(c.accessibleName));
    setSelected(c.selected);
    const QColor tint = c.selected ? palette().color(QPalette::Highlight) : secondaryColor(palette());
    // The icon is tinted with the highlight colour only while selected, and rendered at the
    // screen's pixel ratio so it stays sharp.
    icon_->setPixmap(symbolPixmap(iconName_, tint, kCardIcon, devicePixelRatioF()));
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter p(this);
    paintFrame(p);
  }

 private:
  QString iconName_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* subtitle_;
};

class RowButton final : public ChoiceButton {
 public:
  // One found server as a selectable row: a radio symbol, then up to three lines of text.
  explicit RowButton(QWidget* parent) : ChoiceButton(parent) {
    setCornerRadius(10);
    radio_ = new QLabel(this);
    radio_->setFixedSize(kRadio, kRadio);
    radio_->setAttribute(Qt::WA_TransparentForMouseEvents);
    name_ = label(QString(), sized(font(), 13, QFont::Medium), this);
    address_ = label(QString(), sized(font(), 11), this);
    cpu_ = label(QString(), sized(font(), 11), this);
    hardware_ = label(QString(), sized(font(), 11), this);
    hint_ = label(QString(), sized(font(), 11), this);
    key_ = label(QString(), sized(font(), 11), this);
    key_->setObjectName(QStringLiteral("keyHint"));
    for (QLabel* l : {address_, cpu_, hardware_, hint_, key_}) setSecondary(l);
    // Two lines: the name with the speed hint at the far end, then the
    // address and processor, so a long processor label fits the first-run
    // window's width. A GPU that runs the model takes a third line, with the
    // processor beside it.
    auto* top = new QHBoxLayout();
    top->setSpacing(10);
    top->addWidget(name_);
    top->addStretch(1);
    top->addWidget(hint_);
    auto* details = new QHBoxLayout();
    details->setSpacing(10);
    details->addWidget(address_);
    details->addWidget(cpu_);
    details->addStretch(1);
    details->addWidget(key_);
    auto* text = new QVBoxLayout();
    text->setSpacing(1);
    text->addLayout(top);
    text->addLayout(details);
    text->addWidget(hardware_);
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(12, 8, 12, 8);
    l->setSpacing(10);
    l->addWidget(radio_, 0, Qt::AlignVCenter);
    l->addLayout(text, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  void display(const ServerStepScreen::Row& r) {
    id_ = r.id;
    name_->setText(q(r.name));
    address_->setText(q(r.address));
    // A processor label can be long ("... 16-Core Processor"): cut with an
    // ellipsis, the whole of it in the tooltip and the accessible name.
    // The key hint shares the line: the processor gives way to it.
    const int cpuWidth = r.keyHint ? 190 : 280;
    cpu_->setText(cpu_->fontMetrics().elidedText(q(r.cpu.value_or("")), Qt::ElideRight, cpuWidth));
    // A tooltip has no text format of its own: escaped, so markup shows as written.
    cpu_->setToolTip(plainToolTip(q(r.cpu.value_or(""))));
    // With no GPU, the processor sits on the details line. With a GPU, it moves to the hardware
    // line instead.
    cpu_->setVisible(r.cpu.has_value() && !r.gpu);
    std::string hardware = r.gpu.value_or("");
    // A GPU "G" and a CPU "C" read "G · C". A GPU alone reads "G".
    if (r.gpu && r.cpu) hardware += " \u00B7 " + *r.cpu;
    hardware_->setText(hardware_->fontMetrics().elidedText(q(hardware), Qt::ElideRight, 440));
    hardware_->setToolTip(plainToolTip(q(hardware)));
    hardware_->setVisible(r.gpu.has_value());
    hint_->setText(q(r.speedHint.value_or("")));
    hint_->setVisible(r.speedHint.has_value());
    key_->setText(q(r.keyHint.value_or("")));
    key_->setVisible(r.keyHint.has_value());
    // A changed key or a server in clear stands out from the grey details.
    key_->setStyleSheet(r.keyWarning ? QStringLiteral("color: #c0392b;") : QString());
    setText(q(r.name));
    setAccessibleName(q(r.accessibleName));
    setSelected(r.selected);
    const QColor tint = r.selected ? palette().color(QPalette::Highlight) : secondaryColor(palette());
    radio_->setPixmap(symbolPixmap(q(r.radioSymbol), tint, kRadio, devicePixelRatioF()));
  }
  // refreshRows compares this id to decide whether the rows must be rebuilt. A click passes it to
  // the screen.
  const std::string& id() const { return id_; }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter p(this);
    paintFrame(p);
  }

 private:
  std::string id_;
  QLabel* radio_;
  QLabel* name_;
  QLabel* address_;
  QLabel* cpu_;
  QLabel* hardware_;
  QLabel* hint_;
  QLabel* key_;
};

// Builds one page with the shared insets and top-left alignment. Its layout is returned through
// `layout` so the caller can fill it.
QWidget* page(QWidget* parent, int spacing, QVBoxLayout** layout) {
  auto* w = new QWidget(parent);
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(kSideInset, kTopInset, kSideInset, 0);
  l->setSpacing(spacing);
  l->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  *layout = l;
  return w;
}

}  // namespace

// ---- ServerStepView ----

ServerStepView::ServerStepView(std::shared_ptr<ServerPickerModel> model, AppState& appState, MainLoop& loop,
                               std::function<bool()> modelPresent, QWidget* parent)
    : QWidget(parent), screen_(ServerStepScreen::create(std::move(model), appState, loop, std::move(modelPresent))) {
  setAccessibleName(QStringLiteral("Where to transcribe"));
  pages_ = new QStackedWidget(this);
  pages_->addWidget(makeCardsPage());
  pages_->addWidget(makeListPage());
  pages_->addWidget(makeManualPage());
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(pages_);
  // The destructor clears this callback, so the screen keeps no pointer into a destroyed view.
  screen_->onChange = [this] { refresh(); };
  refresh();
}

ServerStepView::~ServerStepView() { screen_->onChange = nullptr; }

QWidget* ServerStepView::makeCardsPage() {
  QVBoxLayout* l = nullptr;
  QWidget* w = page(this, 20, &l);
  l->addWidget(title(ServerStepScreen::kCardsTitle, w));
  auto* row = new QHBoxLayout();
  row->setSpacing(14);
  // The local card is created first and the network card second. card() relies on that order
  // (local at 0, network at 1).
  for (auto [choice, icon] : {std::pair{CardChoice::local, ServerStepScreen::kLocalCardIcon},
                              std::pair{CardChoice::network, ServerStepScreen::kNetworkCardIcon}}) {
    auto* card = new CardButton(QString::fromUtf8(icon), w);
    // The choice is copied by an init-capture, because a structured binding cannot be captured
    // directly before C++20.
    QObject::connect(card, &QAbstractButton::clicked, this, [this, c = choice] { screen_->chooseCard(c); });
    row->addWidget(card, 1);
    cards_.push_back(card);
  }
  l->addLayout(row);
  // The local server's model, under the cards while "On this computer" is chosen.
  modelRow_ = new ModelChoiceRow(
      QStringLiteral("Model:"), sized(font(), 12), [this](const std::string& name) { screen_->chooseModel(name); }, w);
  l->addWidget(modelRow_);
  l->addStretch(1);
  return w;
}

QWidget* ServerStepView::makeListPage() {
  QVBoxLayout* l = nullptr;
  QWidget* w = page(this, 14, &l);
  l->addWidget(title(ServerStepScreen::kListTitle, w));
  looking_ = new QWidget(w);
  auto* lookingRow = new QHBoxLayout(looking_);
  lookingRow->setContentsMargins(0, 4, 0, 4);
  lookingRow->setSpacing(8);
  lookingSpinner_ = new BusyIndicator(14, looking_);
  lookingRow->addWidget(lookingSpinner_);
  auto* lookingText = label(QString::fromUtf8(ServerStepScreen::kLooking), sized(font(), 12), looking_);
  setSecondary(lookingText);
  lookingRow->addWidget(lookingText);
  lookingRow->addStretch(1);
  looking_->setAccessibleName(QString::fromUtf8(ServerStepScreen::kLooking));
  l->addWidget(looking_);
  auto* rows = new QWidget(w);
  rowsLayout_ = new QVBoxLayout(rows);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(6);
  l->addWidget(rows);
  enterAnother_ = new QPushButton(QString::fromUtf8(ServerStepScreen::kEnterAnother), w);
  enterAnother_->setAccessibleName(QString::fromUtf8(ServerStepScreen::kEnterAnother));
  // With autoDefault off, focus on the link does not make it the button that Return presses.
  enterAnother_->setAutoDefault(false);
  makeLink(enterAnother_);
  QObject::connect(enterAnother_, &QPushButton::clicked, this, [this] { screen_->enterAnotherAddress(); });
  l->addWidget(enterAnother_, 0, Qt::AlignLeft);
  l->addStretch(1);
  return w;
}

QWidget* ServerStepView::makeManualPage() {
  QVBoxLayout* l = nullptr;
  QWidget* w = page(this, 14, &l);
  l->addWidget(title(ServerStepScreen::kManualTitle, w));
  address_ = new QLineEdit(w);
  address_->setPlaceholderText(QString::fromUtf8(ServerStepScreen::kManualPlaceholder));
  address_->setFont(sized(font(), 14));
  address_->setAccessibleName(QStringLiteral("Server address"));
  address_->setMinimumWidth(320);
  // textEdited fires only for the user's typing, not for setText in refresh(). Filling the field
  // from the screen therefore never echoes back as typing.
  QObject::connect(address_, &QLineEdit::textEdited, this,
                   [this](const QString& text) { screen_->typeAddress(text.toStdString()); });
  l->addWidget(address_);
  auto* caption = new QLabel(QString::fromUtf8(ServerStepScreen::kManualCaption), w);
  caption->setTextFormat(Qt::PlainText);
  caption->setFont(sized(font(), 11));
  caption->setWordWrap(true);
  setSecondary(caption);
  l->addWidget(caption);
  auto* check = new QWidget(w);
  // The fixed height keeps the line from jumping as the spinner, mark and text come and go.
  check->setFixedHeight(16);
  auto* row = new QHBoxLayout(check);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  checkMark_ = new QLabel(check);
  checkMark_->setFixedSize(11, 11);
  checkSpinner_ = new BusyIndicator(12, check);
  checkText_ = label(QString(), sized(font(), 11), check);
  setSecondary(checkText_);
  checkText_->setAccessibleName(QStringLiteral("Connection check"));
  row->addWidget(checkSpinner_);
  row->addWidget(checkMark_);
  row->addWidget(checkText_);
  row->addStretch(1);
  l->addWidget(check);
  l->addStretch(1);
  return w;
}

// Relies on the card order set up in makeCardsPage: index 0 is local, index 1 is network.
QWidget* ServerStepView::card(CardChoice choice) const { return cards_[choice == CardChoice::local ? 0 : 1]; }

std::vector<QAbstractButton*> ServerStepView::rowButtons() const { return {rows_.begin(), rows_.end()}; }

void ServerStepView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The screen is told it is on view first, so the redraw that follows shows its state after
  // appear().
  screen_->appear();
  refresh();
}

void ServerStepView::askPendingQuestion() {
  const auto& question = screen_->model().question();
  // Asks nothing if there is no question, if a dialog is already pending or open, or while pairing
  // is under way.
  if (!question || asking_ || screen_->model().pairingUnderWay()) return;
  asking_ = true;
  // Asked from the next turn: a modal dialog must not run inside the
  // redraw that noticed the question.
  QTimer::singleShot(0, this, [this] {
    // A strong reference keeps the model alive through the modal dialogs' nested event loops.
    auto model = screen_->model().shared_from_this();
    // Read again here, because the question may have been answered or replaced since it was
    // noticed.
    const auto pending = model->question();
    if (pending) {
      using Kind = ServerPickerModel::TrustQuestion::Kind;
      const std::string& name = pending->server.name;
      switch (pending->kind) {
        case Kind::confirmPlain: model->answerPlain(askTrust(this, TrustPrompts::confirmPlain(name))); break;
        case Kind::keyChanged:
          model->answerKeyChanged(
              askTrust(this, TrustPrompts::keyChanged(name, pending->pinnedKey, pending->server.pk.value_or(""))));
          break;
        case Kind::pairingCode: {
          auto code =
              askPairingCode(this, TrustPrompts::pairingCode(name, pending->server.pk.value_or(""), pending->problem));
          // A dismissed code dialog returns no code, and that cancels the pairing.
          if (code) {
            model->submitPairingCode(*code);
          } else {
            model->cancelPairing();
          }
          break;
        }
      }
    }
    // Cleared only after the answer is in. Refreshes caused by the dialog or by the answer
    // therefore do not open a second dialog.
    asking_ = false;
  });
}

void ServerStepView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hide the system caused, such as minimising, does not count as leaving the step. Only a hide
  // done by the program calls disappear().
  if (!event->spontaneous()) screen_->disappear();
}

void ServerStepView::refresh() {
  // The page index is the integer value of the Phase, so the pages must be added in the order of
  // Phase's values.
  const int index = static_cast<int>(screen_->screen());
  if (pages_->currentIndex() != index) {
    // Notes whether focus was on the outgoing page, so only a keyboard user already in the step is
    // moved along.
    const bool hadFocus = pages_->currentWidget() && pages_->currentWidget()->isAncestorOf(focusWidget());
    pages_->setCurrentIndex(index);
    // Keep keyboard users inside the step: the new screen's first control.
    if (hadFocus) pages_->currentWidget()->nextInFocusChain()->setFocus(Qt::TabFocusReason);
    // The address field takes focus when its page comes up, but only while the view is visible.
    if (screen_->screen() == Phase::manualEntry && isVisible()) address_->setFocus(Qt::OtherFocusReason);
  }
  askPendingQuestion();
  auto cards = screen_->cards();
  // Bounded by both sizes, so a screen with a different number of cards cannot index past the two
  // buttons.
  for (size_t i = 0; i < cards.size() && i < cards_.size(); ++i) static_cast<CardButton*>(cards_[i])->display(cards[i]);
  refreshModels();
  refreshRows();
  // makeLink is run again on every refresh to pick up a changed palette, since it reads the link
  // colour only once.
  makeLink(enterAnother_);
  const QString text = q(screen_->manualText());
  // The text is compared first, so an unchanged value does not reset the cursor while the user is
  // typing.
  if (address_->text() != text) address_->setText(text);
  const auto check = screen_->checkRow();
  using Mark = ServerStepScreen::CheckRow::Mark;
  checkSpinner_->setVisible(check.mark == Mark::spinner);
  checkMark_->setVisible(check.mark == Mark::greenDot || check.mark == Mark::failedCross);
  if (check.mark == Mark::greenDot) {
    // An 8 px green dot, painted at the screen's pixel ratio so it stays round and sharp.
    QPixmap dot(qRound(8 * devicePixelRatioF()), qRound(8 * devicePixelRatioF()));
    dot.fill(Qt::transparent);
    QPainter p(&dot);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x34, 0xa8, 0x53));
    p.drawEllipse(dot.rect());
    p.end();
    dot.setDevicePixelRatio(devicePixelRatioF());
    // The mark switches between 8 px for the dot and 11 px for the cross.
    checkMark_->setFixedSize(8, 8);
    checkMark_->setPixmap(dot);
  } else if (check.mark == Mark::failedCross) {
    checkMark_->setFixedSize(11, 11);
    checkMark_->setPixmap(symbolPixmap(q(check.symbol), QColor(0xd9, 0x30, 0x25), 11, devicePixelRatioF()));
  }
  checkText_->setText(q(check.text));
  checkText_->setAccessibleDescription(q(check.text));
}

void ServerStepView::refreshModels() {
  const auto cards = screen_->cards();
  // The model row shows only on the cards page with the local card selected. In every other state
  // it is hidden and not filled.
  const bool local = screen_->screen() == Phase::cards && std::any_of(cards.begin(), cards.end(), [](const auto& c) {
                       return c.choice == CardChoice::local && c.selected;
                     });
  modelRow_->setVisible(local);
  if (!local) return;
  modelRow_->display(screen_->modelItems(), screen_->chosenModelName(), screen_->modelStatus());
}

void ServerStepView::refreshRows() {
  const auto rows = screen_->rows();
  looking_->setVisible(rows.empty());
  // Rows are rebuilt only when the list of ids changes. Ids [a, b] shown again keep their widgets
  // and focus, while [b, a] rebuilds them.
  bool same = rows.size() == rows_.size();
  for (size_t i = 0; same && i < rows.size(); ++i) same = static_cast<RowButton*>(rows_[i])->id() == rows[i].id;
  if (!same) {
    const bool hadFocus = std::any_of(rows_.begin(), rows_.end(), [](ChoiceButton* b) { return b->hasFocus(); });
    // Deleting a widget also removes it from its layout.
    for (ChoiceButton* b : rows_) delete b;
    rows_.clear();
    // New widgets join the end of the window's focus chain; the rows belong
    // before the link, as they read.
    // (setTabOrder ignores widgets that take no focus.)
    QWidget* prev = enterAnother_->previousInFocusChain();
    while (prev != enterAnother_ && prev->focusPolicy() == Qt::NoFocus) prev = prev->previousInFocusChain();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto* b = new RowButton(rowsLayout_->parentWidget());
      QObject::connect(b, &QAbstractButton::clicked, this, [this, b] { screen_->chooseRow(b->id()); });
      rowsLayout_->addWidget(b);
      rows_.push_back(b);
      // The chain becomes: that control, each new row in order, then the link.
      setTabOrder(prev, b);
      prev = b;
    }
    setTabOrder(prev, enterAnother_);
    // If a row had focus before the rebuild, focus goes to the first new row so a keyboard user is
    // not dropped.
    if (hadFocus && !rows_.empty()) rows_.front()->setFocus(Qt::OtherFocusReason);
  }
  // Every row is filled from the screen, whether it was just built or kept.
  for (size_t i = 0; i < rows.size(); ++i) static_cast<RowButton*>(rows_[i])->display(rows[i]);
}

// ---- ServerPickerFooter ----

ServerPickerFooter::ServerPickerFooter(std::shared_ptr<ServerPickerModel> model, MainLoop& loop, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), loop_(loop) {
  left_ = new QPushButton(this);
  left_->setAutoDefault(false);
  forward_ = new QPushButton(this);
  // The forward button is the default, so Return presses it when the focused control does not take
  // Return itself.
  forward_->setDefault(true);
  forward_->setMinimumWidth(96);
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(left_, 0, Qt::AlignVCenter);
  l->addStretch(1);
  l->addWidget(forward_, 0, Qt::AlignVCenter);
  QObject::connect(left_, &QPushButton::clicked, this, [this] { ServerPickerFooterModel::pressLeft(*model_); });
  QObject::connect(forward_, &QPushButton::clicked, this, [this] { ServerPickerFooterModel::pressForward(*model_); });
  // The weak reference lets the posted task find out whether the footer was destroyed before it
  // ran.
  std::weak_ptr<bool> alive = alive_;
  observer_ = model_->observe([this, alive] {
    // Told before the change: redraw one turn later, once per burst.
    if (turnQueued_) return;
    turnQueued_ = true;
    loop_.post([this, alive] {
      if (alive.expired()) return;
      turnQueued_ = false;
      refresh();
    });
  });
  refresh();
}

// Detaches from the model, which may outlive the footer, so the observer is not called afterwards.
ServerPickerFooter::~ServerPickerFooter() { model_->removeObserver(observer_); }

// Presses forward only when it is enabled, and returns whether it did.
bool ServerPickerFooter::pressDefault() {
  if (!ServerPickerFooterModel::forwardEnabled(*model_)) return false;
  ServerPickerFooterModel::pressForward(*model_);
  return true;
}

void ServerPickerFooter::refresh() {
  using Footer = ServerPickerFooterModel;
  const auto left = Footer::left(*model_);
  const QString leftTitle = QString::fromUtf8(Footer::leftTitle(left));
  left_->setVisible(left != Footer::Left::none);
  left_->setText(leftTitle);
  left_->setAccessibleName(leftTitle);
  if (Footer::leftIsLink(left)) {
    makeLink(left_);
  } else {
    makePush(left_);
  }
  const QString forward = QString::fromUtf8(Footer::forwardTitle(*model_));
  forward_->setText(forward);
  // The accessible name is "Connect" when that is the title and "Next" for every other forward
  // title.
  forward_->setAccessibleName(forward == QStringLiteral("Connect") ? forward : QStringLiteral("Next"));
  forward_->setEnabled(Footer::forwardEnabled(*model_));
}

// ---- ServerPickerEditingView ----

ServerPickerEditingView::ServerPickerEditingView(AppState& appState, MainLoop& loop, bool allowFinishLater,
                                                 bool offersCancel, std::function<void()> onComplete, QWidget* parent)
    : QWidget(parent),
      editing_(ServerPickerEditing::create(appState, loop, allowFinishLater, offersCancel, std::move(onComplete))) {
  // The step view is given an empty modelPresent function.
  step_ = new ServerStepView(editing_->model(), appState, loop, {}, this);
  footer_ = new ServerPickerFooter(editing_->model(), loop, this);
  auto* l = new QVBoxLayout(this);
  // The step view carries its own insets; the footer sits at the window's default margins.
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(step_, 1);
  auto* foot = new QWidget(this);
  auto* fl = new QVBoxLayout(foot);
  // The footer's buttons line up with the step's content.
  fl->setContentsMargins(kSideInset, 12, kSideInset, 16);
  fl->addWidget(footer_);
  l->addWidget(foot);
}

void ServerPickerEditingView::keyPressEvent(QKeyEvent* event) {
  // Reaches here only when the focused control did not take Return itself.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // The event is accepted even when forward is disabled, so Return does not travel further up.
    footer_->pressDefault();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace hb::app::qt
