// ModelChoiceRow: the local server's model, as the preferences' server pane
// and the first-run cards offer it: a label and a list of the known models
// (each with its size and expected time here), over a status line that is
// hidden while empty. Main thread only; owned by its Qt parent.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/core/ui/model_choice.h"

namespace hb::app::qt {

class ModelChoiceRow final : public QWidget {
 public:
  // `choose` gets the name of the model the user picked.
  ModelChoiceRow(const QString& labelText, const QFont& statusFont, std::function<void(const std::string&)> choose,
                 QWidget* parent);

  // Shows `items` with `chosen` selected. The list is rebuilt only when a
  // text changed, so an open list is not disturbed.
  void display(const std::vector<ModelChoiceItem>& items, const std::string& chosen, const std::string& status);

  QComboBox* models() const { return models_; }
  QLabel* status() const { return status_; }

 private:
  QComboBox* models_;
  QLabel* status_;
};

}  // namespace hb::app::qt
