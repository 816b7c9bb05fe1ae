// The questions trust asks, as Qt dialogs: the confirmation of a plain
// server, the changed key's alert and the pairing prompt. The ask* calls
// block until answered (main loop only); the make* calls build the dialog
// without showing it (the ask* calls and the screenshots use them).
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <memory>
#include <optional>
#include <string>

#include "app/core/ui/trust_prompts.h"

namespace hb::app::qt {

// `accept` is set to the accepting button; the default is the other one, so
// that Enter keeps things as they are.
std::unique_ptr<QMessageBox> makeTrustAlert(QWidget* parent, const TrustPrompt& prompt, QPushButton** accept);
// `code` is set to the field the code is typed into.
std::unique_ptr<QDialog> makePairingPrompt(QWidget* parent, const TrustPrompt& prompt, QLineEdit** code);

// True when the user chose the accepting (first) button.
bool askTrust(QWidget* parent, const TrustPrompt& prompt);
// The code typed, or absent when cancelled.
std::optional<std::string> askPairingCode(QWidget* parent, const TrustPrompt& prompt);

}  // namespace hb::app::qt
