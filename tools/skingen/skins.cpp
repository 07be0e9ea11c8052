#include "skins.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace nelvo::tools::skingen {

namespace {

// The tool-tip: a dark, slightly glassy pill with a soft top highlight, so
// white text reads well on light and dark windows alike.
const QColor kHintTop(58, 63, 72, 240);
const QColor kHintBottom(32, 35, 41, 240);
const QColor kHintEdge(255, 255, 255, 38);

QLinearGradient hint_fill(double top, double bottom) {
  QLinearGradient g(0, top, 0, bottom);
  g.setColorAt(0, kHintTop);
  g.setColorAt(1, kHintBottom);
  return g;
}

// One end or the middle of the pill; `round_left`/`round_right` say which
// corners are rounded.
void draw_hint_piece(QPainter& p, double w, double h, bool round_left, bool round_right) {
  const double r = 6;
  QPainterPath path;
  const double left = round_left ? 0.5 : 0;
  const double right = round_right ? w - 0.5 : w;
  path.moveTo(left + (round_left ? r : 0), 0.5);
  path.lineTo(right - (round_right ? r : 0), 0.5);
  if (round_right) {
    path.quadTo(right, 0.5, right, 0.5 + r);
    path.lineTo(right, h - 0.5 - r);
    path.quadTo(right, h - 0.5, right - r, h - 0.5);
  } else {
    path.lineTo(right, h - 0.5);
  }
  path.lineTo(left + (round_left ? r : 0), h - 0.5);
  if (round_left) {
    path.quadTo(left, h - 0.5, left, h - 0.5 - r);
    path.lineTo(left, 0.5 + r);
    path.quadTo(left, 0.5, left + r, 0.5);
  }
  path.closeSubpath();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(hint_fill(0, h));
  p.drawPath(path);
  // The highlight along the top edge.
  p.setPen(QPen(kHintEdge, 1));
  p.drawLine(QPointF(left + (round_left ? r : 0), 1), QPointF(right - (round_right ? r : 0), 1));
}

// An arrow of the tool-tip: a triangle in the pill's colour whose base meets
// the pill and whose tip points at the control.
void draw_hint_arrow(QPainter& p, double w, double h, char direction) {
  QPolygonF tri;
  switch (direction) {
    case 'd': tri << QPointF(1, 0) << QPointF(w - 1, 0) << QPointF(w / 2, h * 0.6); break;
    case 'u': tri << QPointF(1, h) << QPointF(w - 1, h) << QPointF(w / 2, h * 0.4); break;
    case 'l': tri << QPointF(w, 1) << QPointF(w, h - 1) << QPointF(w * 0.3, h / 2); break;
    default: tri << QPointF(0, 1) << QPointF(0, h - 1) << QPointF(w * 0.7, h / 2); break;
  }
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(direction == 'u' ? QColor(kHintTop) : direction == 'd' ? QColor(kHintBottom) : QColor(45, 49, 56, 240));
  p.drawPolygon(tri);
}

}  // namespace

std::vector<Skin> all_skins() {
  std::vector<Skin> s;
  s.push_back({"app_hint_left", 12, 19, [](QPainter& p, double w, double h) { draw_hint_piece(p, w, h, true, false); }});
  s.push_back({"app_hint_middle", 1, 19, [](QPainter& p, double w, double h) { draw_hint_piece(p, w, h, false, false); }});
  s.push_back({"app_hint_right", 12, 19, [](QPainter& p, double w, double h) { draw_hint_piece(p, w, h, false, true); }});
  for (auto [name, dir] : {std::pair{"left", 'l'}, {"right", 'r'}, {"up", 'u'}, {"down", 'd'}}) {
    const char d = dir;
    s.push_back({QStringLiteral("app_hint_arrow_") + name, 12, 12,
                 [d](QPainter& p, double w, double h) { draw_hint_arrow(p, w, h, d); }});
  }
  return s;
}

QImage render(const Skin& skin, int scale) {
  QImage img(skin.width * scale, skin.height * scale, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.scale(scale, scale);
  skin.draw(p, skin.width, skin.height);
  p.end();
  return img;
}

}  // namespace nelvo::tools::skingen
