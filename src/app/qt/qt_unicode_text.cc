/*
 * Counts grapheme clusters by stepping a Qt boundary finder to the end of the text. A code point
 * counts as zero width by two fixed Hangul ranges and its general category, after ruling out the
 * soft hyphen.
 */
#include "app/qt/qt_unicode_text.h"

#include <QChar>
#include <QString>
#include <QTextBoundaryFinder>

namespace hb::app::qt {

std::size_t QtUnicodeText::graphemeClusters(std::string_view utf8) const {
  const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  std::size_t clusters = 0;
  while (finder.toNextBoundary() != -1) ++clusters;
  return clusters;
}

bool QtUnicodeText::zeroWidth(char32_t codePoint) const {
  if (codePoint == 0x00AD) return false;  // the soft hyphen shows as one
  if ((codePoint >= 0x1160 && codePoint <= 0x11FF) || (codePoint >= 0xD7B0 && codePoint <= 0xD7FF)) return true;
  switch (QChar::category(codePoint)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format: return true;
    default: return false;
  }
}

}  // namespace hb::app::qt
