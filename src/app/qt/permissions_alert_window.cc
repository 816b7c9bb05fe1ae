/*
 * Builds the permissions alert window from a PermissionsAlertModel and keeps it in step with the
 * model. The constructor lays out the fixed title and subtitle once, then calls rebuildRows and
 * also registers it as the model's change callback. Each change therefore throws away every row
 * and builds one per entry of model_.missing(). Show and hide events are passed to the model as
 * shown() and hidden(). The destructor clears the callback before calling hidden(), so the model
 * cannot call back into a window that is being torn down.
 */
#include "app/qt/permissions_alert_window.h"

#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace hb::app::qt {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Text in the window's text colour, lighter: secondary text that still reads
// well on either theme.
void makeSecondary(QLabel* label) {
  // Only the alpha of the palette's WindowText colour is lowered, to 0.7, so the hue still follows
  // the light or dark theme.
  QPalette p = label->palette();
  QColor c = p.color(QPalette::WindowText);
  c.setAlphaF(0.7);
  p.setColor(QPalette::WindowText, c);
  label->setPalette(p);
}

// Plain text format keeps model strings from being read as rich text. The accessible name is the
// same text.
QLabel* textLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setAccessibleName(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

PermissionsAlertWindow::PermissionsAlertWindow(PermissionsAlertModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      model_(model) {
  setWindowTitle(QString::fromUtf8(PermissionsAlertModel::kWindowTitle));
  setAccessibleName(windowTitle());
  setObjectName(QStringLiteral("permissionsAlert"));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 20, 20, 20);
  outer->setSpacing(16);

  auto* title = textLabel(QString::fromUtf8(PermissionsAlertModel::kTitle), this);
  title->setObjectName(QStringLiteral("title"));
  QFont tf = title->font();
  tf.setPointSizeF(tf.pointSizeF() * 1.35);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  outer->addWidget(title);

  auto* subtitle = textLabel(QString::fromUtf8(PermissionsAlertModel::kSubtitle), this);
  subtitle->setObjectName(QStringLiteral("subtitle"));
  subtitle->setWordWrap(true);
  makeSecondary(subtitle);
  outer->addWidget(subtitle);

  rowsBox_ = new QWidget(this);
  rows_ = new QVBoxLayout(rowsBox_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(16);
  outer->addWidget(rowsBox_);
  outer->addStretch(1);

  rebuildRows();
  // The callback is registered after the first build. It captures this, which is why the
  // destructor clears it.
  model_.setOnChange([this] { rebuildRows(); });
}

PermissionsAlertWindow::~PermissionsAlertWindow() {
  model_.setOnChange(nullptr);
  model_.hidden();
}

void PermissionsAlertWindow::rebuildRows() {
  // Called from the model's poll, never from a row's own button, so the old
  // rows can go at once.
  buttons_.clear();
  // takeAt(0) empties the layout from the front. Deleting each row widget also deletes its icon,
  // labels and grant button, which are its children. buttons_ was cleared first so that it never
  // holds pointers to deleted buttons.
  while (QLayoutItem* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  // The icon is loaded once, from the resource path built from kRowSymbol, and every row's pixmap
  // comes from it.
  const QIcon warning(QStringLiteral(":/icons/%1.svg").arg(QString::fromUtf8(PermissionsAlertModel::kRowSymbol)));
  QWidget* previous = nullptr;
  for (const MissingPerm& perm : model_.missing()) {
    auto* row = new QWidget(rowsBox_);
    row->setObjectName(qs("row-" + perm.id));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);

    auto* icon = new QLabel(row);
    icon->setObjectName(qs("icon-" + perm.id));
    icon->setPixmap(warning.pixmap(22, 22));
    icon->setAccessibleName(QStringLiteral("Warning"));
    h->addWidget(icon, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* label = textLabel(qs(perm.label), row);
    label->setObjectName(qs("label-" + perm.id));
    QFont lf = label->font();
    lf.setWeight(QFont::Medium);
    label->setFont(lf);
    auto* blurb = textLabel(qs(perm.blurb), row);
    blurb->setObjectName(qs("blurb-" + perm.id));
    blurb->setWordWrap(true);
    QFont bf = blurb->font();
    bf.setPointSizeF(bf.pointSizeF() * 0.9);
    blurb->setFont(bf);
    makeSecondary(blurb);
    texts->addWidget(label);
    texts->addWidget(blurb);
    h->addLayout(texts, 1);

    auto* grant = new QPushButton(QString::fromUtf8(PermissionsAlertModel::kGrantButton), row);
    grant->setObjectName(qs("grant-" + perm.id));
    grant->setAccessibleName(qs(perm.grantAccessibleName));
    grant->setFocusPolicy(Qt::StrongFocus);
    grant->setAutoDefault(false);
    // The action is copied into the lambda. The row is the connection's context, so the connection
    // ends with the row. An empty action makes the click do nothing.
    QObject::connect(grant, &QPushButton::clicked, row, [action = perm.action] {
      if (action) action();
    });
    h->addWidget(grant, 0, Qt::AlignVCenter);
    rows_->addWidget(row);
    // The grant buttons are chained in row order for Tab. The first one keeps the position Qt
    // gives it.
    if (previous) QWidget::setTabOrder(previous, grant);
    previous = grant;
    buttons_.push_back(grant);
  }
  // activate() makes the layout compute its minimum size now, before the resize. The width is
  // always kContentWidth, and the height is the larger of kContentHeight and what the rows need.
  layout()->activate();
  resize(PermissionsAlertModel::kContentWidth,
         std::max(PermissionsAlertModel::kContentHeight, layout()->minimumSize().height()));
}

void PermissionsAlertWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_.shown();
}

void PermissionsAlertWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_.hidden();
}

}  // namespace hb::app::qt
