/*
 * Shows a label, a combo box of models and a secondary status line. Each combo item holds the
 * model's label as its text and its name as its data, and a user pick passes that name to choose.
 * display() rebuilds the items only when a label differs in count or order, and selects chosen by
 * its name with signals blocked, so changes made by the program never call choose.
 */
#include "app/qt/model_choice_row.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <utility>

#include "app/qt/symbols.h"

namespace hb::app::qt {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

ModelChoiceRow::ModelChoiceRow(const QString& labelText, const QFont& statusFont,
                               std::function<void(const std::string&)> choose, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* line = new QHBoxLayout;
  auto* label = new QLabel(labelText, this);
  label->setTextFormat(Qt::PlainText);
  line->addWidget(label);
  models_ = new QComboBox(this);
  models_->setAccessibleName(QStringLiteral("Model of the local server"));
  models_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  label->setBuddy(models_);
  // activated fires only for a user pick, not for setCurrentIndex, so the program's selections
  // never reach choose.
  QObject::connect(models_, &QComboBox::activated, this, [this, choose = std::move(choose)](int index) {
    choose(models_->itemData(index).toString().toStdString());
  });
  line->addWidget(models_, 1);
  column->addLayout(line);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setFont(statusFont);
  status_->setWordWrap(true);
  setSecondary(status_);
  column->addWidget(status_);
}

void ModelChoiceRow::display(const std::vector<ModelChoiceItem>& items, const std::string& chosen,
                             const std::string& status) {
  // Only the labels are compared, in order; a change of name under an unchanged label keeps the
  // old items.
  bool same = models_->count() == static_cast<int>(items.size());
  for (int i = 0; same && i < models_->count(); ++i) {
    same = models_->itemText(i) == q(items[static_cast<std::size_t>(i)].label);
  }
  if (!same) {
    const QSignalBlocker block(models_);
    models_->clear();
    for (const auto& item : items) models_->addItem(q(item.label), q(item.name));
  }
  // findData gives -1 when chosen is not in the list; the current index is then left as it is.
  if (const int at = models_->findData(q(chosen)); at >= 0 && at != models_->currentIndex()) {
    const QSignalBlocker block(models_);
    models_->setCurrentIndex(at);
  }
  status_->setText(q(status));
  status_->setVisible(!status.empty());
}

}  // namespace hb::app::qt
