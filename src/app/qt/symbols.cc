#include "app/qt/symbols.h"

#include <QFile>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <mutex>

// The icons live in this static library; its resources must be registered
// once by name before the first use (at global scope, as the macro wants).
static void registerIcons() { Q_INIT_RESOURCE(icons); }

namespace hb::app::qt {

QPixmap symbolPixmap(const QString& name, const QColor& color, int size, qreal devicePixelRatio) {
  static std::once_flag once;
  std::call_once(once, registerIcons);
  QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
  if (!file.open(QIODevice::ReadOnly)) return {};
  // The symbols draw their ink in pure black; white parts (a cross cut into
  // a disc) stay white.
  QByteArray svg = file.readAll();
  svg.replace("#000000", color.name(QColor::HexRgb).toLatin1());
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {};
  const int px = qRound(size * devicePixelRatio);
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  {
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(color.alphaF());
    renderer.render(&p, QRectF(0, 0, px, px));
  }
  pm.setDevicePixelRatio(devicePixelRatio);
  return pm;
}

QColor secondaryColor(const QPalette& palette) {
  const QColor text = palette.color(QPalette::WindowText);
  const QColor back = palette.color(QPalette::Window);
  // Two thirds of the way from the background to the text: clearly lighter
  // than body text, well above the contrast of a disabled label.
  return QColor::fromRgbF(back.redF() + (text.redF() - back.redF()) * 0.68f,
                          back.greenF() + (text.greenF() - back.greenF()) * 0.68f,
                          back.blueF() + (text.blueF() - back.blueF()) * 0.68f);
}

void setSecondary(QWidget* w) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, secondaryColor(pal));
  w->setPalette(pal);
}

}  // namespace hb::app::qt
