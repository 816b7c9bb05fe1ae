/*
 * Draws a core app::HotkeyCaptureField and forwards clicks to it. The constructor creates the core
 * field and routes its onChange to refresh(), which resets the accessible texts and tooltip and
 * schedules a repaint. paintEvent draws one of three states from the core field: a two-line prompt
 * and hint while capturing, a placeholder, or the bound hotkey as chips or as elided text, chosen
 * by ChipRow::layout. Idle clicks, Space and Return call click(), while a hide or destruction
 * reports disappear(). HotkeyRow places one field, fixed at 300 by 36, beside a title and
 * subtitle.
 */
#include "app/qt/hotkey_capture_field.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/qt/symbols.h"

namespace hb::app::qt {
namespace {

constexpr qreal kRadius = 6;
constexpr qreal kChipRadius = 5;
constexpr qreal kChipHeight = 22;
constexpr int kHeight = 36;  // the recording prompt's two lines fit; no jump between states
constexpr int kInset = 10;
constexpr int kPencil = 12;

QFont pointFont(const QFont& base, qreal points) {
  QFont f = base;
  f.setPointSizeF(points);
  return f;
}

}  // namespace

HotkeyCaptureField::HotkeyCaptureField(HotkeyCaptureCoordinator& coordinator, app::HotkeyCaptureField::Binding spec,
                                       bool allowEmpty, const QString& placeholder, const QString& label,
                                       QWidget* parent)
    : QWidget(parent),
      field_(std::make_shared<app::HotkeyCaptureField>(coordinator, std::move(spec), allowEmpty,
                                                       placeholder.toStdString())),
      label_(label) {
  // StrongFocus lets the field take focus both by Tab and by click.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Makes the widget receive a repaint when the mouse enters or leaves it.
  setAttribute(Qt::WA_Hover);
  field_->onChange = [this] { refresh(); };
  refresh();
}

HotkeyCaptureField::~HotkeyCaptureField() {
  // Cleared first, so anything disappear() changes cannot call refresh() on the widget being
  // destroyed.
  field_->onChange = nullptr;
  field_->disappear();
}

void HotkeyCaptureField::refresh() {
  setAccessibleName(QString::fromStdString(field_->accessibleName(label_.toStdString())));
  setAccessibleDescription(QString::fromStdString(field_->accessibleDescription()));
  // The tooltip is empty while recording, so it does not cover the prompt.
  setToolTip(field_->capturing() ? QString() : QStringLiteral("Click to record a new shortcut"));
  update();
}

QSize HotkeyCaptureField::sizeHint() const { return {300, kHeight}; }
QSize HotkeyCaptureField::minimumSizeHint() const { return {120, kHeight}; }

void HotkeyCaptureField::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const QColor secondary = secondaryColor(pal);
  // A 1-pixel pen is centred on its path, so moving the rectangle in by half a pixel puts the line
  // on whole pixels inside the widget.
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);  // the 1-pixel line inside the edge
  p.setBrush(pal.color(QPalette::Base));
  QColor border = field_->capturing() ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid);
  // Recording and keyboard focus both draw a 1.5-pixel border; otherwise it is 1 pixel.
  p.setPen(QPen(border, field_->capturing() || hasFocus() ? 1.5 : 1.0));
  p.drawRoundedRect(frame, kRadius, kRadius);
  // The inner ring appears only for focus while idle, because a recording already shows the
  // highlight-coloured border.
  if (hasFocus() && !field_->capturing()) {
    // Keyboard focus: a second, inner line in the accent colour.
    QColor ring = pal.color(QPalette::Highlight);
    ring.setAlphaF(0.55f);
    p.setPen(QPen(ring, 1.0));
    p.setBrush(Qt::NoBrush);
    // Two pixels in on each side, with the radius also reduced by 2 (6 to 4), so the inner ring
    // follows the outer one.
    p.drawRoundedRect(frame.adjusted(2, 2, -2, -2), kRadius - 2, kRadius - 2);
  }

  const QRect content = rect().adjusted(kInset, 0, -kInset, 0);
  if (field_->capturing()) {
    const QFont prompt = pointFont(font(), 12);
    const QFont hint = pointFont(font(), 10);
    const qreal h1 = QFontMetricsF(prompt).height(), h2 = QFontMetricsF(hint).height();
    // Centres the two lines as a block: with heights of 17 and 14 in the 36-pixel field, the
    // prompt starts at 2.5.
    const qreal top = (height() - h1 - h2) / 2;
    p.setPen(pal.color(QPalette::Text));
    p.setFont(prompt);
    p.drawText(QRectF(content.left(), top, content.width(), h1), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8(app::HotkeyCaptureField::kPrompt));
    p.setPen(secondary);
    p.setFont(hint);
    p.drawText(QRectF(content.left(), top + h1, content.width(), h2), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromUtf8(field_->hint()));
    return;
  }

  // The pencil at the trailing end, the chips or the placeholder before it.
  const QPixmap pencil =
      symbolPixmap(QString::fromUtf8(app::HotkeyCaptureField::kEditSymbol), secondary, kPencil, devicePixelRatioF());
  // QRect::right() is left plus width minus 1, so the +1 puts the pencil's right edge on the
  // content's edge. It is centred vertically at (36 - 12) / 2 = 12.
  p.drawPixmap(QPointF(content.right() - kPencil + 1, (height() - kPencil) / 2.0), pencil);
  // The text area stops 8 pixels before the pencil, 20 pixels short of the content's right edge.
  const QRect text = content.adjusted(0, 0, -(kPencil + 8), 0);
  const QFont chipFont = pointFont(font(), 12);
  p.setFont(chipFont);
  if (!field_->showsChips()) {
    p.setPen(secondary);
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(field_->placeholder()));
    return;
  }
  const QFontMetricsF fm(chipFont);
  // The layout measures with the same font the chips are drawn in, so its decision between chips
  // and plain text fits what is painted.
  const auto layout = ChipRow::layout(field_->spec(), text.width(), [&fm](std::string_view s) {
    // The length is passed explicitly because a string_view need not end in a null character.
    return fm.horizontalAdvance(QString::fromUtf8(s.data(), static_cast<int>(s.size())));
  });
  p.setPen(pal.color(QPalette::Text));
  if (layout.form == ChipRow::Form::text) {
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(QString::fromStdString(layout.text), Qt::ElideRight, text.width()));
    return;
  }
  // A half-grey at 18% opacity, which shows on both light and dark bases.
  QColor chipFill = QColor(128, 128, 128);
  chipFill.setAlphaF(0.18f);
  qreal x = text.left();
  const qreal y = (height() - kChipHeight) / 2;
  for (const auto& chip : layout.chipTexts) {
    const QString t = QString::fromStdString(chip);
    // Must use the same width rule as ChipRow::layout: text advance plus kPadding on each side.
    // Otherwise the chips could overrun the space the layout checked.
    const qreal w = fm.horizontalAdvance(t) + 2 * ChipRow::kPadding;
    const QRectF r(x, y, w, kChipHeight);
    p.setPen(Qt::NoPen);
    p.setBrush(chipFill);
    p.drawRoundedRect(r, kChipRadius, kChipRadius);
    p.setPen(pal.color(QPalette::Text));
    p.drawText(r, Qt::AlignCenter, t);
    x += w + ChipRow::kSpacing;
  }
}

void HotkeyCaptureField::mousePressEvent(QMouseEvent* event) {
  // Any button other than the left one gets the base handling and does not start a recording.
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // Focus is taken before click(), so the repaint that follows the change already sees hasFocus().
  setFocus(Qt::MouseFocusReason);
  field_->click();
  event->accept();
}

void HotkeyCaptureField::keyPressEvent(QKeyEvent* event) {
  if (field_->capturing()) {
    // Keys of a recording arrive through the local monitors; one that got
    // here (a key without a code of ours) must not move the focus or press
    // a default button.
    event->accept();
    return;
  }
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Only a bare key or one from the keypad starts recording; Shift+Space and similar go to the
      // base class.
      if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        field_->click();
        event->accept();
        return;
      }
      break;
    default: break;
  }
  QWidget::keyPressEvent(event);
}

void HotkeyCaptureField::hideEvent(QHideEvent* event) {
  // A hide, such as its page or window being hidden, is reported to the core field as the
  // destructor reports it.
  field_->disappear();
  QWidget::hideEvent(event);
}

void HotkeyCaptureField::focusInEvent(QFocusEvent* event) {
  // paintEvent draws the focus ring from hasFocus(), so a change in focus needs a repaint.
  update();
  QWidget::focusInEvent(event);
}

void HotkeyCaptureField::focusOutEvent(QFocusEvent* event) {
  update();
  QWidget::focusOutEvent(event);
}

HotkeyRow::HotkeyRow(const QString& title, const QString& subtitle, HotkeyCaptureCoordinator& coordinator,
                     app::HotkeyCaptureField::Binding spec, bool allowEmpty, const QString& placeholder,
                     QWidget* parent)
    : QWidget(parent) {
  auto* titleLabel = new QLabel(title, this);
  // The size is set first and the weight is then added to that font, so the title ends up 13 pt
  // demi-bold.
  titleLabel->setFont(pointFont(font(), 13));
  QFont bold = titleLabel->font();
  bold.setWeight(QFont::DemiBold);
  titleLabel->setFont(bold);
  auto* subtitleLabel = new QLabel(subtitle, this);
  subtitleLabel->setFont(pointFont(font(), 11));
  subtitleLabel->setWordWrap(true);
  setSecondary(subtitleLabel);
  // The title doubles as the field's accessible label.
  field_ = new HotkeyCaptureField(coordinator, std::move(spec), allowEmpty, placeholder, title, this);
  // Fixed at the same 36-pixel height as sizeHint, so the row never resizes the field.
  field_->setFixedSize(300, kHeight);
  // A mnemonic in the title moves the focus to the field.
  titleLabel->setBuddy(field_);
  auto* text = new QVBoxLayout();
  text->setSpacing(2);
  text->addWidget(titleLabel);
  text->addWidget(subtitleLabel);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addLayout(text, 1);
  row->addSpacing(12);
  row->addWidget(field_, 0, Qt::AlignVCenter);
}

}  // namespace hb::app::qt
