/*
 * Builds the trust questions from the text of a TrustPrompt: a warning box with one accepting and
 * one rejecting button, and a dialog with a field for a pairing code. The make* functions return
 * the owning pointer and, through an out parameter, the widget the answer is read from. The ask*
 * functions run these dialogs modally and turn that widget into the result.
 */
#include "app/qt/trust_dialogs.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace hb::app::qt {
namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::unique_ptr<QMessageBox> makeTrustAlert(QWidget* parent, const TrustPrompt& prompt, QPushButton** accept) {
  // NoButton leaves only the two buttons added below; `accept` must point to writable storage.
  auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, QStringLiteral("HushBeacon"), q(prompt.title),
                                           QMessageBox::NoButton, parent);
  box->setObjectName(QStringLiteral("trustAlert"));
  box->setInformativeText(q(prompt.informative));
  *accept = box->addButton(q(prompt.acceptButton), QMessageBox::AcceptRole);
  QPushButton* reject = box->addButton(q(prompt.rejectButton), QMessageBox::RejectRole);
  // Trusting is a deliberate click: Enter and Escape keep things as they are.
  box->setDefaultButton(reject);
  box->setEscapeButton(reject);
  return box;
}

std::unique_ptr<QDialog> makePairingPrompt(QWidget* parent, const TrustPrompt& prompt, QLineEdit** code) {
  auto dialog = std::make_unique<QDialog>(parent);
  dialog->setObjectName(QStringLiteral("pairingPrompt"));
  dialog->setWindowTitle(QStringLiteral("HushBeacon"));
  auto* title = new QLabel(q(prompt.title), dialog.get());
  QFont bold = title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  title->setFont(bold);
  auto* text = new QLabel(q(prompt.informative), dialog.get());
  text->setWordWrap(true);
  text->setTextFormat(Qt::PlainText);
  text->setMinimumWidth(380);
  auto* field = new QLineEdit(dialog.get());
  field->setObjectName(QStringLiteral("pairingCode"));
  field->setPlaceholderText(QStringLiteral("123 456"));
  // The field accepts up to nine digits, spaces and hyphens, so "123 456" fits; an empty field
  // also passes.
  field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9 -]{0,9}")), field));
  QFont digits = field->font();
  digits.setPointSizeF(digits.pointSizeF() * 1.4);
  digits.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  field->setFont(digits);
  auto* buttons = new QDialogButtonBox(dialog.get());
  QPushButton* pair = buttons->addButton(q(prompt.acceptButton), QDialogButtonBox::AcceptRole);
  buttons->addButton(q(prompt.rejectButton), QDialogButtonBox::RejectRole);
  pair->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.get(), &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
  auto* layout = new QVBoxLayout(dialog.get());
  layout->setContentsMargins(20, 18, 20, 14);
  layout->setSpacing(10);
  layout->addWidget(title);
  layout->addWidget(text);
  layout->addWidget(field);
  layout->addWidget(buttons);
  // Focus goes to the field, so the code can be typed without a click first.
  field->setFocus();
  *code = field;
  return dialog;
}

bool askTrust(QWidget* parent, const TrustPrompt& prompt) {
  QPushButton* accept = nullptr;
  auto box = makeTrustAlert(parent, prompt, &accept);
  box->activateWindow();
  box->exec();
  // Escape counts as the reject button, so only a click on the accepting button returns true.
  return box->clickedButton() == accept;
}

std::optional<std::string> askPairingCode(QWidget* parent, const TrustPrompt& prompt) {
  QLineEdit* code = nullptr;
  auto dialog = makePairingPrompt(parent, prompt, &code);
  // The field is a child of the dialog, which is still alive here, so `code` is valid. The text
  // comes back as typed, with any spaces or hyphens, and it may be empty.
  if (dialog->exec() != QDialog::Accepted) return std::nullopt;
  return code->text().toStdString();
}

}  // namespace hb::app::qt
