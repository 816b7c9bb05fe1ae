// Our monochrome symbols (icons/*.svg, drawn in black) in a colour of the
// caller's choice, so the same picture follows the palette of a light or a
// dark theme, and the accent colour where a control is selected.
//
// Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace hb::app::qt {

// The symbol `name` (a file of icons/ without ".svg") at `size` device-
// independent pixels square for a screen of `devicePixelRatio`; a null
// pixmap when there is no such symbol.
QPixmap symbolPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio);

// The colour of secondary text in `palette`: the text colour, softened
// toward the background but still readable on it.
QColor secondaryColor(const QPalette& palette);

// Gives `w`'s text the secondary colour of its own palette.
void setSecondary(QWidget* w);

}  // namespace hb::app::qt
