// The kit's skin pictures: one entry per named picture, drawn with QPainter
// at any scale, so 1x and 2x come from the same drawing.
#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <vector>

namespace nelvo::tools::skingen {

struct Skin {
  QString name;  // lower-case words joined by "_"
  int width;     // in form units (1x pixels)
  int height;
  std::function<void(class QPainter&, double w, double h)> draw;
};

// Every picture, in a fixed order.
std::vector<Skin> all_skins();
// Renders `skin` at `scale` device pixels per unit (premultiplied ARGB).
QImage render(const Skin& skin, int scale);

}  // namespace nelvo::tools::skingen
