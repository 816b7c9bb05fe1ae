// HotkeyCaptureField: the clickable field that shows a hotkey as key chips
// and records a new one when clicked.
//
// The decisions (what a key press makes of the hotkey text, Escape, Delete,
// one field recording at a time) are the core's HotkeyCaptureField; this
// widget draws its state and forwards clicks. While it records, keys reach it
// through the key source's local monitors (our key codes, with the flags the
// key source tracks), the same path the hotkeys listen on, and the recording
// keeps them from the hotkeys; Qt's own key events are then swallowed before
// they get here. When idle it takes focus by Tab, and Space or Return starts
// recording.
//
// Threading: GUI thread only. Ownership: a Qt child of its parent; the
// coordinator outlives it.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "app/core/ui/hotkey_display.h"

namespace hb::app::qt {

class HotkeyCaptureField final : public QWidget {
 public:
  // `label` names the field for screen readers ("Hold-to-talk hotkey").
  HotkeyCaptureField(HotkeyCaptureCoordinator& coordinator, app::HotkeyCaptureField::Binding spec, bool allowEmpty,
                     const QString& placeholder, const QString& label, QWidget* parent = nullptr);
  ~HotkeyCaptureField() override;

  bool capturing() const { return field_->capturing(); }
  // The bound text changed elsewhere: show it.
  void refresh();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  std::shared_ptr<app::HotkeyCaptureField> field_;
  QString label_;
};

// One hotkey of the hotkey step and pane: the title above a secondary
// subtitle on the leading side, the capture field (300 x 36) on the trailing
// side. The field reads its accessible name from the title.
class HotkeyRow final : public QWidget {
 public:
  HotkeyRow(const QString& title, const QString& subtitle, HotkeyCaptureCoordinator& coordinator,
            app::HotkeyCaptureField::Binding spec, bool allowEmpty, const QString& placeholder,
            QWidget* parent = nullptr);
  HotkeyCaptureField* field() const { return field_; }

 private:
  HotkeyCaptureField* field_;
};

}  // namespace hb::app::qt
