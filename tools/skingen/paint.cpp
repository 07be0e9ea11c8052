/*
 * Draws the artwork of a skin with QPainter, one picture per slash-separated key. paint_element
 * and paint_sprite split the key, choose a painter by its first part, pass the remaining parts on
 * as options and throw std::invalid_argument when no painter matches. The painters work in logical
 * units and leave the scale to the caller's transform; only drop_shadow drops to device pixels,
 * where it fills a scratch image from transparent_image, runs box_blur over it and draws it back.
 * Several painters clear, mask or replace pixels that are already there, so they need a
 * transparent canvas holding nothing but their own element. Pen, brush and render hints stay
 * changed after a call.
 */
#include "paint.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

namespace nelvo::skingen {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Takes alpha as a fraction and rounds it to 8 bits: 0.97 * 255 = 247.35 becomes 247. The colour
// channels are plain 0 to 255 values.
QColor rgba(int r, int g, int b, double a = 1.0) { return QColor(r, g, b, static_cast<int>(std::lround(a * 255))); }

// The alpha argument is applied after the string is parsed, so it replaces whatever alpha the
// string gave.
QColor hex(const char* h, double a = 1.0) {
  QColor c(h);
  c.setAlphaF(static_cast<float>(a));
  return c;
}

// Scales the three colour channels and keeps alpha. The clamp lets f exceed 1 without leaving the
// 0 to 255 range. With f = 0.82 a red of 47 becomes 38.54, rounded to 39.
QColor shade(const QColor& c, double f) {
  auto ch = [f](int v) { return std::clamp(static_cast<int>(std::lround(v * f)), 0, 255); };
  return QColor(ch(c.red()), ch(c.green()), ch(c.blue()), c.alpha());
}

// Linear blend from a (t = 0) to b (t = 1), alpha included. There is no clamp, so t has to stay
// within 0 to 1. Blending a red of 47 towards 255 by 0.16 gives 47 + 33.28, rounded to 80.
QColor mix(const QColor& a, const QColor& b, double t) {
  auto m = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
  return QColor(m(a.red(), b.red()), m(a.green(), b.green()), m(a.blue(), b.blue()), m(a.alpha(), b.alpha()));
}

// The text after the last slash is pushed once the loop ends, so the result holds at least one
// part even for an empty key. That is why the callers may read a[0] unchecked.
// "navarrow/black/left/over" gives four parts.
std::vector<std::string> split(const std::string& key) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : key) {
    if (c == '/') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// The bounds check lets the dispatchers ask for optional parts that a short key lacks; the
// painters then take their default branch.
std::string arg(const std::vector<std::string>& parts, std::size_t i) { return i < parts.size() ? parts[i] : ""; }

// Runs from 0 at t = 0 to 1 at t = 1 but passes 1 on the way: t = 0.5 gives 1 - 0.338 + 0.425 =
// 1.088. Callers use that overshoot as a small bounce, so a scale built from it can briefly exceed
// its final value.
double ease_out_back(double t) {
  const double c1 = 1.70158, c3 = c1 + 1;
  return 1 + c3 * std::pow(t - 1, 3) + c1 * std::pow(t - 1, 2);
}
// Fast start, slow end, no overshoot: t = 0.5 already gives 0.875.
double ease_out_cubic(double t) { return 1 - std::pow(1 - t, 3); }
// The clamp comes first, so callers can pass a phase that starts below 0 or runs beyond 1 and get
// exactly 0 or 1. An input of 0.25 gives 0.0625 * 2.5 = 0.156.
double smooth(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// The painter's uniform scale (1 or 2) and translation; the painters never rotate
// or shear the base transform.
double device_scale(const QPainter& p) { return p.transform().m11(); }

// Three box passes per axis approximate a Gaussian; premultiplied pixels
// blur correctly channel by channel.
void box_blur(QImage& img, int radius) {
  // A radius of 0 would make the window one pixel wide and change nothing.
  if (radius < 1) return;
  const int w = img.width(), h = img.height();
  // One scratch line serves rows and columns, hence the length of the longer side.
  std::vector<std::uint32_t> line(static_cast<std::size_t>(std::max(w, h)));
  auto pass = [&](auto get, auto set, int n) {
    int sum[4] = {0, 0, 0, 0};
    auto add = [&](std::uint32_t px, int sign) {
      for (int c = 0; c < 4; ++c) sum[c] += sign * static_cast<int>((px >> (c * 8)) & 0xff);
    };
    // The line is copied first because set overwrites pixels that still have to be subtracted when
    // they leave the window.
    for (int i = 0; i < n; ++i) line[static_cast<std::size_t>(i)] = get(i);
    // Fills the window for pixel 0. Positions outside the line are skipped and so count as
    // transparent.
    for (int i = -radius; i <= radius; ++i)
      if (i >= 0 && i < n) add(line[static_cast<std::size_t>(i)], 1);
    // The divisor stays the full window width even near the ends, where fewer pixels were added.
    // The picture therefore fades out towards its border instead of keeping a hard edge.
    const int win = 2 * radius + 1;
    for (int i = 0; i < n; ++i) {
      std::uint32_t out = 0;
      for (int c = 0; c < 4; ++c) out |= static_cast<std::uint32_t>(sum[c] / win) << (c * 8);
      set(i, out);
      // Moves the window one step for the next pixel: the leftmost member goes out and the one
      // just past the right end comes in. Both are checked against the line's ends, matching the
      // skipped positions in the first fill.
      const int leave = i - radius, enter = i + radius + 1;
      if (leave >= 0) add(line[static_cast<std::size_t>(leave)], -1);
      if (enter < n) add(line[static_cast<std::size_t>(enter)], 1);
    }
  };
  // Each round blurs the rows and then the columns. Three rounds spread a pixel by up to three
  // times the radius in every direction, which drop_shadow has to leave room for.
  for (int round = 0; round < 3; ++round) {
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(img.scanLine(y));
      pass([row](int i) { return row[i]; }, [row](int i, std::uint32_t v) { row[i] = v; }, w);
    }
    for (int x = 0; x < w; ++x) {
      pass([&img, x](int i) { return reinterpret_cast<const std::uint32_t*>(img.constScanLine(i))[x]; },
           [&img, x](int i, std::uint32_t v) { reinterpret_cast<std::uint32_t*>(img.scanLine(i))[x] = v; }, h);
    }
  }
}

// A blurred copy of `path` filled with `color`, drawn under what follows.
void drop_shadow(QPainter& p, const QPainterPath& path, const QColor& color, double blur, QPointF offset) {
  // The blur runs on real pixels, so the scale is read here and applied by hand to the geometry
  // and to the radius.
  const double s = device_scale(p);
  // Leaves twice the blur free on every side. With blur 10 at scale 1 the radius is 5, three
  // passes reach 15 pixels, and the margin of 20 holds them.
  const QRectF r = path.boundingRect().translated(offset).adjusted(-blur * 2, -blur * 2, blur * 2, blur * 2);
  // Widened to whole pixels, so the finished image can be drawn at an integer position without
  // resampling.
  const QRect dev = QRectF(r.x() * s, r.y() * s, r.width() * s, r.height() * s).toAlignedRect();
  QImage img = transparent_image(dev.width(), dev.height());
  {
    // The inner block ends this painter before box_blur writes to the same image directly.
    QPainter q(&img);
    q.setRenderHint(QPainter::Antialiasing);
    // The last transform set acts first on the path: it is shifted by the offset in logical units,
    // scaled to device pixels, then moved so that the corner of dev lands on the image's origin.
    q.translate(-dev.x(), -dev.y());
    q.scale(s, s);
    q.translate(offset);
    q.fillPath(path, color);
  }
  // Half the blur in device pixels, with a floor of 1 so that even a tiny blur softens the edge.
  // Blur 1.5 at scale 2 gives lround(1.5) = 2.
  box_blur(img, std::max(1, static_cast<int>(std::lround(blur * s / 2))));
  p.save();
  const QTransform t = p.transform();
  // The image already has device resolution, so only the translation is kept; leaving the scale in
  // would enlarge the shadow a second time. This relies on a base transform made of scale and
  // translation alone.
  p.setTransform(QTransform::fromTranslate(t.dx(), t.dy()));
  p.drawImage(dev.topLeft(), img);
  p.restore();
}

QPainterPath rounded(const QRectF& r, double radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

QPainterPath circle(QPointF c, double r) {
  QPainterPath path;
  path.addEllipse(c, r, r);
  return path;
}

// y0 and y1 are painter coordinates, not fractions of the shape. Beyond them the gradient
// continues in its end colours, which callers use to confine a blend to part of a shape.
QLinearGradient vertical(double y0, double y1, const QColor& a, const QColor& b) {
  QLinearGradient g(0, y0, 0, y1);
  g.setColorAt(0, a);
  g.setColorAt(1, b);
  return g;
}

// Round caps and joins by default, for the stroked glyphs. Pass Qt::FlatCap where a line has to
// end flush against another shape.
QPen pen(const QColor& c, double w, Qt::PenCapStyle cap = Qt::RoundCap) {
  QPen p(c, w);
  p.setCapStyle(cap);
  p.setJoinStyle(Qt::RoundJoin);
  return p;
}

// Pixel sizes are whole numbers above zero, hence the rounding and the floor of 1: a request for
// 8.5 yields 9. Hinting is off so that letter shapes are not bent to the pixel grid.
QFont font(double px, bool bold) {
  QFont f(QStringLiteral("DejaVu Sans"));
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
  f.setBold(bold);
  f.setHintingPreference(QFont::PreferNoHinting);
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

// Saves and restores the painter, so the caller's font and pen survive.
void centred_text(QPainter& p, const QRectF& r, const QString& text, const QColor& c, double px, bool bold = true) {
  p.save();
  p.setFont(font(px, bold));
  p.setPen(c);
  p.drawText(r, Qt::AlignCenter, text);
  p.restore();
}

// The one accent and the status colours every part shares.
const QColor kAccent = hex("#2F6FDE");
const QColor kAccentLight = hex("#5B9BFF");
const QColor kInk = hex("#3A4350");
const QColor kMuted = hex("#8B95A3");

// An unknown state gets the neutral grey instead of an error.
QColor status_colour(const std::string& s) {
  if (s == "online") return hex("#2EB85C");
  if (s == "busy") return hex("#E5484D");
  if (s == "away") return hex("#F5A524");
  return hex("#8E96A3");
}

// Unknown names fall back to the muted grey, so a misspelt colour in a key shows up as grey and
// does not throw.
QColor glyph_colour(const std::string& name) {
  if (name == "grey" || name == "gray") return kMuted;
  if (name == "dark" || name == "black") return kInk;
  if (name == "blue") return kAccent;
  if (name == "light") return hex("#FFFFFF");
  if (name == "red") return hex("#D94B4B");
  return kMuted;
}

// ---------------------------------------------------------------- glass

void paint_glass(QPainter& p, bool dark, int w, int h) {
  // Margins of 28 at the sides, 26 above and 32 below leave room for the shadows; the bottom is
  // largest because they are shifted down. The wide one reaches about 15 + 5 = 20 pixels down at
  // scale 1. w must exceed 56 and h 58 for a body to remain.
  const QRectF body(28, 26, w - 56, h - 58);
  QPainterPath bp;
  bp.addRect(body);
  // Two shadows are stacked: a wide soft one and a tight one that darkens the edge itself.
  drop_shadow(p, bp, dark ? rgba(0, 0, 0, 0.55) : rgba(16, 28, 46, 0.28), 10, {0, 5});
  drop_shadow(p, bp, dark ? rgba(0, 0, 0, 0.45) : rgba(16, 28, 46, 0.14), 1.5, {0, 1});
  p.setBrush(Qt::NoBrush);
  if (dark) {
    p.setPen(QPen(rgba(0, 0, 0, 0.65), 1));
    // Only the dark frame has this second, outer line. It sits one pixel outside the light one
    // drawn below, so the two touch without overlapping.
    p.drawRect(body.adjusted(-1.5, -1.5, 1.5, 1.5));
    p.setPen(QPen(rgba(255, 255, 255, 0.14), 1));
  } else {
    p.setPen(QPen(rgba(30, 45, 65, 0.24), 1));
  }
  // The half-pixel offset centres a one-unit pen on a pixel row: the left edge at 28 moves to 27.5
  // and the line covers 27 to 28, just outside the body.
  p.drawRect(body.adjusted(-0.5, -0.5, 0.5, 0.5));
  // The body picture lies beneath the frame: nothing of the frame may cover it.
  p.setCompositionMode(QPainter::CompositionMode_Clear);
  // Clear mode ignores the colour and erases the rectangle, including the shadow that drop_shadow
  // also drew under the body. It has to follow all the frame drawing.
  p.fillRect(body, Qt::transparent);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// Covers the whole canvas without margins, unlike paint_glass. The stop at 0.25 puts a good part
// of the shading into the top quarter.
void paint_glass_body(QPainter& p, bool dark, int w, int h) {
  QLinearGradient g(0, 0, 0, h);
  if (dark) {
    g.setColorAt(0, hex("#343A43"));
    g.setColorAt(0.25, hex("#2A2F37"));
    g.setColorAt(1, hex("#1D2025"));
  } else {
    g.setColorAt(0, hex("#FDFEFF"));
    g.setColorAt(0.25, hex("#F6F8FB"));
    g.setColorAt(1, hex("#E9EDF3"));
  }
  p.fillRect(QRectF(0, 0, w, h), g);
}

void paint_header(QPainter& p, bool dark, int w, int h) {
  const QRectF r(0.5, 0.5, w - 1, h - 1);
  const QPainterPath path = rounded(QRectF(0, 0, w, h), 7);
  p.fillPath(path, dark ? vertical(0, h, hex("#4B515B"), hex("#33383F")) : vertical(0, h, hex("#5B8CC9"), hex("#3C69A3")));
  p.save();
  // The highlight is a straight line across the full width; without the clip it would stick out at
  // the rounded corners. It lies on the second row, right below the rim. The clip is dropped again
  // before the rim is stroked.
  p.setClipPath(path);
  p.setPen(QPen(rgba(255, 255, 255, dark ? 0.14 : 0.28), 1));
  p.drawLine(QPointF(0, 1.5), QPointF(w, 1.5));
  p.restore();
  p.setPen(QPen(dark ? rgba(0, 0, 0, 0.55) : rgba(22, 52, 92, 0.55), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, 6.5, 6.5);
}

// Two separate shapes. The big one is a single radial glow centred near the top edge; the other is
// built from a vertical fade that is then masked horizontally.
void paint_gloss(QPainter& p, bool big, int w, int h) {
  if (big) {
    // Fades to nothing well inside its square, so no edge ever shows.
    QRadialGradient g(QPointF(w * 0.5, h * 0.05), w * 0.5);
    g.setColorAt(0, rgba(255, 255, 255, 1));
    g.setColorAt(0.5, rgba(255, 255, 255, 0.45));
    g.setColorAt(1, rgba(255, 255, 255, 0));
    p.fillRect(QRectF(0, 0, w, h), g);
    return;
  }
  // Reaches zero alpha at 60 % of the height and stays there below.
  p.fillRect(QRectF(0, 0, w, h), vertical(0, h * 0.6, rgba(255, 255, 255, 0.85), rgba(255, 255, 255, 0)));
  // A mask of which only the alpha matters: with w = 100 it is full from 30 to 70 and half at 15,
  // so the top pixel there ends up at 0.85 * 0.5 = 0.425.
  QLinearGradient fade(0, 0, w, 0);
  fade.setColorAt(0, rgba(0, 0, 0, 0));
  fade.setColorAt(0.3, rgba(0, 0, 0, 1));
  fade.setColorAt(0.7, rgba(0, 0, 0, 1));
  fade.setColorAt(1, rgba(0, 0, 0, 0));
  // DestinationIn multiplies what is already on the canvas by the mask's alpha. Anything painted
  // earlier in this rectangle would fade as well.
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.fillRect(QRectF(0, 0, w, h), fade);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// size is the span across the arms, and the depth is half of it: size 10 pointing down goes from
// (-5, -2.5) through (0, 2.5) to (5, -2.5) around c. An unknown direction leaves the polyline
// empty and draws nothing.
void chevron(QPainter& p, QPointF c, double size, const std::string& dir, const QPen& pn) {
  const double a = size / 2, b = size / 4;
  QPolygonF pts;
  if (dir == "left") pts << QPointF(c.x() + b, c.y() - a) << QPointF(c.x() - b, c.y()) << QPointF(c.x() + b, c.y() + a);
  if (dir == "right") pts << QPointF(c.x() - b, c.y() - a) << QPointF(c.x() + b, c.y()) << QPointF(c.x() - b, c.y() + a);
  if (dir == "down") pts << QPointF(c.x() - a, c.y() - b) << QPointF(c.x(), c.y() + b) << QPointF(c.x() + a, c.y() - b);
  if (dir == "up") pts << QPointF(c.x() - a, c.y() + b) << QPointF(c.x(), c.y() - b) << QPointF(c.x() + a, c.y() + b);
  p.setPen(pn);
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(pts);
}

void paint_nav_base(QPainter& p, bool dark, int w, int h) {
  // Two units stay free at the sides and top and three at the bottom, where the shadow falls.
  const QRectF r(2, 2, w - 4, h - 5);
  const QPainterPath path = rounded(r, 8);
  drop_shadow(p, path, rgba(0, 0, 0, dark ? 0.5 : 0.18), 1.5, {0, 1});
  p.fillPath(path, dark ? vertical(r.top(), r.bottom(), hex("#434952"), hex("#30353C"))
                        : vertical(r.top(), r.bottom(), hex("#FFFFFF"), hex("#EEF1F5")));
  p.setPen(QPen(dark ? rgba(255, 255, 255, 0.12) : rgba(30, 45, 65, 0.18), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
}

// Coordinates are fixed for a cell of 20 by 20 logical units; the canvas size is not consulted.
void paint_nav_arrow(QPainter& p, bool dark, const std::string& dir, bool over) {
  QColor c = dark ? (over ? hex("#FFFFFF") : hex("#B9C1CC")) : (over ? kAccent : hex("#66707E"));
  chevron(p, QPointF(10, 10), 10, dir, pen(c, 2.2));
}

// Laid out for a cell of 20 by 20 units. A kind other than red or yellow becomes a plain grey disc
// without a symbol, and its glyph colour stays unset because the last branches do not use it.
void paint_window_control(QPainter& p, const std::string& kind) {
  const QPointF c(10, 10);
  QColor top, bottom, rim, glyph;
  if (kind == "red") {
    top = hex("#FF6A62"), bottom = hex("#E5453E"), rim = hex("#B8352F"), glyph = rgba(90, 10, 8, 0.8);
  } else if (kind == "yellow") {
    top = hex("#FFCB4A"), bottom = hex("#F0A825"), rim = hex("#BF8414"), glyph = rgba(95, 55, 0, 0.8);
  } else {
    top = hex("#C3C9D2"), bottom = hex("#A2AAB5"), rim = hex("#7E8794");
  }
  p.setPen(QPen(rim, 1));
  p.setBrush(vertical(3, 17, top, bottom));
  p.drawEllipse(c, 6.5, 6.5);
  p.setPen(QPen(rgba(255, 255, 255, 0.35), 1));
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This runs
  // from 40 to 140 degrees, a highlight along the upper edge.
  p.drawArc(QRectF(4.5, 4.5, 11, 11), 40 * 16, 100 * 16);
  if (kind == "red") {
    p.setPen(pen(glyph, 1.5));
    p.drawLine(QPointF(7.6, 7.6), QPointF(12.4, 12.4));
    p.drawLine(QPointF(12.4, 7.6), QPointF(7.6, 12.4));
  } else if (kind == "yellow") {
    p.setPen(pen(glyph, 1.6));
    p.drawLine(QPointF(7.2, 10), QPointF(12.8, 10));
  }
}

// ---------------------------------------------------------------- tool-tip and message box

// Graphite light enough to stand off the black glass, dark enough for the
// tool-tip's white text on any window.
const QColor kHintFill = rgba(69, 76, 87, 0.97);

// The body uses the same flat fill as paint_hint_arrow, so box and arrow match where they meet. A
// gradient here would break that.
void paint_hint(QPainter& p, int w, int h) {
  const QPainterPath path = rounded(QRectF(0, 0, w, h), 5);
  p.fillPath(path, kHintFill);
  p.save();
  p.setClipPath(path);
  p.setPen(QPen(rgba(255, 255, 255, 0.16), 1));
  p.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
  p.restore();
}

void paint_hint_arrow(QPainter& p, const std::string& dir) {
  QPolygonF t;
  // The base overlaps the pieces by a pixel so no seam shows.
  if (dir == "down") t << QPointF(0.5, 0) << QPointF(11.5, 0) << QPointF(6, 6);
  if (dir == "up") t << QPointF(0.5, 10.5) << QPointF(11.5, 10.5) << QPointF(6, 4.5);
  if (dir == "left") t << QPointF(11, 0.5) << QPointF(11, 11.5) << QPointF(4.5, 6);
  if (dir == "right") t << QPointF(0, 0.5) << QPointF(0, 11.5) << QPointF(6.5, 6);
  p.setPen(Qt::NoPen);
  p.setBrush(kHintFill);
  p.drawPolygon(t);
  // The down and right arrows have their base on the cell's edge at 0. The other two stop short of
  // the far edge at 12, so a strip of the same fill bridges the remainder.
  if (dir == "up") p.fillRect(QRectF(0.5, 10.5, 11, 1.5), kHintFill);
  if (dir == "left") p.fillRect(QRectF(10, 0.5, 2, 11), kHintFill);
}

void paint_infobox(QPainter& p, int w, int h) {
  // Four units free at the left and top, ten at the right and bottom. The shadow is shifted by (2,
  // 3) and spreads about 6 at blur 4, so it needs at most 9 at scale 1.
  const QRectF r(4, 4, w - 14, h - 14);
  const QPainterPath path = rounded(r, 9);
  drop_shadow(p, path, rgba(16, 28, 46, 0.30), 4, {2, 3});
  // The blend ends 60 units below the top; further down the fill is one constant colour whatever
  // the height.
  p.fillPath(path, vertical(r.top(), r.top() + 60, hex("#F4F7FB"), hex("#E9EEF4")));
  p.setPen(QPen(rgba(30, 45, 65, 0.24), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(-0.5, -0.5, 0.5, 0.5), 9.5, 9.5);
  p.setPen(QPen(rgba(255, 255, 255, 0.9), 1));
  // Starts and stops 8 units in, which keeps the line out of the strongly curved part of the
  // corners and makes a clip unnecessary.
  p.drawLine(QPointF(r.left() + 8, r.top() + 0.5), QPointF(r.right() - 8, r.top() + 0.5));
}

// Opaque throughout: the box overlaps its three header pieces by varying
// amounts, and translucent rims would show every overlap as a seam.
void paint_infobox_header(QPainter& p, int w, int h) {
  const QRectF r(0.5, 0.5, w - 1, h - 2);
  p.fillPath(rounded(r, 6), vertical(0, h, hex("#FFFFFF"), hex("#EDF2F8")));
  p.setPen(QPen(hex("#D3DDE9"), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r, 6, 6);
}

// ---------------------------------------------------------------- check box and radio

void paint_check(QPainter& p, bool checked, bool on_dark) {
  // From 1.5 to 14.5, so the one-unit outline covers whole pixels from 1 to 15. The vertical
  // gradients below use the same 1 to 15 range.
  const QRectF r(1.5, 1.5, 13, 13);
  if (checked) {
    p.setPen(QPen(on_dark ? hex("#1E56BE") : hex("#1F55B8"), 1));
    p.setBrush(vertical(1, 15, on_dark ? kAccentLight : hex("#4A86EC"), kAccent));
    p.drawRoundedRect(r, 3, 3);
    p.setPen(pen(hex("#FFFFFF"), 1.8));
    p.setBrush(Qt::NoBrush);
    QPolygonF tick;
    tick << QPointF(4.6, 8.2) << QPointF(7, 10.6) << QPointF(11.6, 5.6);
    p.drawPolyline(tick);
    return;
  }
  p.setPen(QPen(on_dark ? rgba(220, 228, 238, 0.75) : hex("#8A94A2"), 1));
  // On dark glass the empty box is only a faint white veil that lets the background through; on
  // light surfaces it is an opaque gradient.
  p.setBrush(on_dark ? QBrush(rgba(255, 255, 255, 0.08)) : QBrush(vertical(1, 15, hex("#FFFFFF"), hex("#F1F4F8"))));
  p.drawRoundedRect(r, 3, 3);
}

void paint_radio(QPainter& p, bool checked, bool hover, bool on_dark) {
  const QPointF c(8, 8);
  QColor rim = on_dark ? rgba(220, 228, 238, 0.75) : hex("#8A94A2");
  // This rim serves the unchecked state alone. The checked branch below chooses its own rim and
  // returns before this colour is used.
  if (hover) rim = on_dark ? kAccentLight : kAccent;
  if (checked) {
    p.setPen(QPen(hover ? (on_dark ? hex("#9CC3FF") : hex("#1A4DAE")) : hex("#1F55B8"), 1));
    p.setBrush(vertical(1, 15, hover ? hex("#6FA6FF") : hex("#4A86EC"), hover ? hex("#3A7CEB") : kAccent));
    p.drawEllipse(c, 6.5, 6.5);
    p.setPen(Qt::NoPen);
    p.setBrush(hex("#FFFFFF"));
    p.drawEllipse(c, 2.6, 2.6);
    return;
  }
  p.setPen(QPen(rim, hover ? 1.4 : 1));
  p.setBrush(on_dark ? QBrush(rgba(255, 255, 255, hover ? 0.16 : 0.08))
                     : QBrush(vertical(1, 15, hex("#FFFFFF"), hover ? hex("#EAF1FD") : hex("#F1F4F8"))));
  p.drawEllipse(c, 6.5, 6.5);
}

// ---------------------------------------------------------------- push buttons and bevel

const QRectF kButtonBody(0, 2, 60, 27);

// Paints the shadow without a face. It covers the same rows, 2 to 29, as the body in paint_button,
// so a change to one geometry has to be made in both.
void paint_button_shadow(QPainter& p, int w) {
  const QPainterPath path = rounded(QRectF(0.5, 2, w - 1, 27), 5);
  drop_shadow(p, path, rgba(10, 20, 35, 0.30), 1.6, {0, 1.6});
}

// Unknown colour names keep the blue base. Fill, rim and highlight are derived from that base, so
// a new colour needs one line here.
void paint_button(QPainter& p, const std::string& colour, bool dark_face, int w) {
  QColor base = hex("#2F6FDE");
  if (colour == "gray") base = hex("#68717D");
  if (colour == "green") base = hex("#23A35A");
  if (colour == "red") base = hex("#D64545");
  const double f = dark_face ? 0.82 : 1.0;
  // Lightened first and darkened by the face factor afterwards. For the blue's red channel of 47
  // the top becomes 80 and the bottom 47 * 0.94 = 44; on a dark face, 66 and 36.
  const QColor top = shade(mix(base, hex("#FFFFFF"), 0.16), f);
  const QColor bottom = shade(base, f * 0.94);
  const QRectF body(0, 2, w, 27);
  const QPainterPath path = rounded(body, 5);
  p.fillPath(path, vertical(body.top(), body.bottom(), top, bottom));
  p.save();
  p.setClipPath(path);
  p.setPen(QPen(rgba(255, 255, 255, dark_face ? 0.14 : 0.28), 1));
  p.drawLine(QPointF(0, 3.5), QPointF(w, 3.5));
  p.restore();
  p.setPen(QPen(shade(base, 0.7 * f), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), 4.5, 4.5);
}

// Fades whatever is on the canvas towards its left and right ends over ramp units each. With w =
// 400 and ramp = 80 the stops are 0, 0.2, 0.8 and 1. The ramp may be at most half of w, or the
// inner stops would change places.
void fade_ends(QPainter& p, int w, int h, double ramp) {
  QLinearGradient g(0, 0, w, 0);
  const double r = ramp / w;
  g.setColorAt(0, rgba(0, 0, 0, 0));
  g.setColorAt(r, rgba(0, 0, 0, 1));
  g.setColorAt(1 - r, rgba(0, 0, 0, 1));
  g.setColorAt(1, rgba(0, 0, 0, 0));
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.fillRect(QRectF(0, 0, w, h), g);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// A dark row directly above a light one reads as an engraved line. The fade comes last because it
// works on the pixels already drawn; its ramps of 80 call for a width of at least 160.
void paint_bevel(QPainter& p, int w, int h) {
  p.fillRect(QRectF(0, 0, w, 1), rgba(20, 30, 45, 0.18));
  p.fillRect(QRectF(0, 1, w, 1), rgba(255, 255, 255, 0.55));
  fade_ends(p, w, h, 80);
}

// ---------------------------------------------------------------- progress slider

void paint_track(QPainter& p, bool light_look, int w, int h) {
  const QRectF r(0, 0, w, h);
  // A radius of half the height turns both ends into semicircles.
  const QPainterPath path = rounded(r, h / 2.0);
  p.fillPath(path, light_look ? QBrush(rgba(255, 255, 255, 0.14))
                              : QBrush(vertical(0, h, rgba(20, 30, 45, 0.16), rgba(20, 30, 45, 0.08))));
  p.setPen(QPen(light_look ? rgba(255, 255, 255, 0.26) : rgba(20, 30, 45, 0.22), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), h / 2.0 - 0.5, h / 2.0 - 0.5);
}

// Uses the same outline as paint_track, so a fill of equal height lies exactly over the track.
void paint_fill(QPainter& p, bool light_look, bool pins, int w, int h) {
  const QRectF r(0, 0, w, h);
  const QPainterPath path = rounded(r, h / 2.0);
  p.fillPath(path, vertical(0, h, light_look ? hex("#7DB2FF") : hex("#5C9BFA"), light_look ? hex("#3F80EE") : kAccent));
  p.save();
  p.setClipPath(path);
  p.setPen(QPen(rgba(255, 255, 255, 0.35), 1));
  p.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
  p.restore();
  if (pins) {
    // Handles: a white knob at each end of the fill.
    for (double x : {3.0, w - 3.0}) {
      // Radius 2.2 plus half the pen comes to 2.6, which keeps a knob centred 3 units in within
      // the fill's ends.
      p.setPen(QPen(rgba(20, 50, 110, 0.45), 0.8));
      p.setBrush(hex("#FFFFFF"));
      p.drawEllipse(QPointF(x, h / 2.0), 2.2, 2.2);
    }
  }
}

void paint_round_base(QPainter& p, int w, int h) {
  const QPointF c(w / 2.0, h / 2.0);
  // The reference radius for the rings below. With w = 100 it is 41: the disc has radius 46, the
  // groove runs from 34.5 to 43.5 and the rim is centred on 46.5, just outside the disc. Radii
  // come from w alone, so the canvas should be square.
  const double r = w / 2.0 - 9;
  drop_shadow(p, circle(c, r + 5), rgba(16, 28, 46, 0.18), 3, {0, 2});
  p.setPen(Qt::NoPen);
  p.setBrush(vertical(0, h, hex("#FFFFFF"), hex("#EEF2F7")));
  p.drawEllipse(c, r + 5, r + 5);
  // The groove is one circle stroked 9 units wide, centred on r - 2.
  p.setPen(QPen(QBrush(rgba(20, 30, 45, 0.10)), 9, Qt::SolidLine, Qt::FlatCap));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, r - 2, r - 2);
  p.setPen(QPen(rgba(30, 45, 65, 0.16), 1));
  p.drawEllipse(c, r + 5.5, r + 5.5);
}

// ---------------------------------------------------------------- contact tiles

void person(QPainter& p, QPointF c, double r, const QColor& colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  // The head is a circle above the centre and the shoulders an ellipse below it; both are
  // fractions of r, so the figure scales with the tile.
  p.drawEllipse(QPointF(c.x(), c.y() - r * 0.28), r * 0.34, r * 0.34);
  QPainterPath body;
  body.addEllipse(QPointF(c.x(), c.y() + r * 0.78), r * 0.66, r * 0.56);
  p.save();
  // The shoulders reach 0.78 + 0.56 = 1.34 times r below the centre, well past the disc, and the
  // clip cuts them to its curve.
  p.setClipPath(circle(c, r));
  p.drawPath(body);
  p.restore();
}

// Stepped by tile size, upper bounds included: 24 gives 2, 25 gives 2.5. paint_status, paint_ring
// and paint_inner_shadow share it, which keeps their edges aligned when their pictures are laid
// over one another.
double ring_width(double size) {
  if (size <= 24) return 2;
  if (size <= 36) return 2.5;
  if (size <= 48) return 3;
  if (size <= 64) return 4.5;
  return 8;
}

void paint_status(QPainter& p, const std::string& st, int s) {
  const QPointF c(s / 2.0, s / 2.0);
  const double r = s / 2.0;
  const double rw = ring_width(s);
  p.setPen(Qt::NoPen);
  p.setBrush(status_colour(st));
  p.drawEllipse(c, r, r);
  // The ring is what remains of the full status disc once a smaller disc covers it. For s = 48 the
  // outer radius is 24, the ring 3 and the inner disc 21.
  const double inner = r - rw;
  p.setBrush(vertical(0, s, hex("#E3E7ED"), hex("#BCC3CD")));
  p.drawEllipse(c, inner, inner);
  person(p, c, inner, hex("#FFFFFF"));
}

void paint_ring(QPainter& p, const std::string& st, int s) {
  const QPointF c(s / 2.0, s / 2.0);
  const double rw = ring_width(s);
  p.setPen(QPen(status_colour(st), rw));
  p.setBrush(Qt::NoBrush);
  // A stroke is centred on its path, so the radius is pulled in by half the ring. For s = 48 that
  // is 22.5 and the band covers 21 to 24, the same as in paint_status. The middle stays
  // transparent.
  p.drawEllipse(c, s / 2.0 - rw / 2, s / 2.0 - rw / 2);
}

// "family" draws a house and "business" a case; any other name draws the star, in gold for
// "favorite" and in orange otherwise.
void paint_group(QPainter& p, const std::string& g, int s) {
  const QPointF c(s / 2.0, s / 2.0);
  const double r = s / 2.0;
  QColor a = hex("#F2994A"), b = hex("#E0702E");
  if (g == "business") a = hex("#5B8FE0"), b = hex("#3566BE");
  if (g == "favorite") a = hex("#F5C542"), b = hex("#E0A31C");
  p.setPen(Qt::NoPen);
  p.setBrush(vertical(0, s, a, b));
  p.drawEllipse(c, r, r);
  // The symbols are designed on a grid of 24 units across the tile.
  const double u = s / 24.0;
  p.setBrush(hex("#FFFFFF"));
  if (g == "family") {
    QPolygonF roof;
    roof << QPointF(c.x() - 7 * u, c.y() - 0.5 * u) << QPointF(c.x(), c.y() - 6.5 * u) << QPointF(c.x() + 7 * u, c.y() - 0.5 * u);
    p.drawPolygon(roof);
    p.drawRect(QRectF(c.x() - 5 * u, c.y() - 1 * u, 10 * u, 7 * u));
    // The door takes the background's lower colour, so it looks like an opening in the white
    // house. The line across the case uses the same trick.
    p.setBrush(b);
    p.drawRect(QRectF(c.x() - 1.5 * u, c.y() + 2 * u, 3 * u, 4 * u));
  } else if (g == "business") {
    p.drawRoundedRect(QRectF(c.x() - 7 * u, c.y() - 3.5 * u, 14 * u, 9.5 * u), 1.5 * u, 1.5 * u);
    p.setPen(pen(hex("#FFFFFF"), 1.4 * u));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(c.x() - 3 * u, c.y() - 6.3 * u, 6 * u, 3.6 * u), 1 * u, 1 * u);
    p.setPen(QPen(b, 1 * u));
    p.drawLine(QPointF(c.x() - 7 * u, c.y() + 0.5 * u), QPointF(c.x() + 7 * u, c.y() + 0.5 * u));
  } else {
    QPolygonF star;
    for (int i = 0; i < 10; ++i) {
      // Ten corners, 36 degrees apart, alternate between the outer and the inner radius. The first
      // is at -90 degrees, which is straight up because y grows downwards.
      const double ang = -kPi / 2 + i * kPi / 5;
      const double rr = (i % 2 == 0 ? 7.5 : 3.2) * u;
      // The star reaches 7.5 units up but only 7.5 * cos(36°) = 6.07 down, so it is lowered by 0.6
      // to look centred.
      star << QPointF(c.x() + rr * std::cos(ang), c.y() + 0.6 * u + rr * std::sin(ang));
    }
    p.drawPolygon(star);
  }
}

void paint_inner_shadow(QPainter& p, int s) {
  const QPointF c(s / 2.0, s / 2.0);
  // Half a unit larger than the inner disc, so the shading runs slightly under the ring's edge and
  // leaves no bright hairline between them.
  const double r = s / 2.0 - ring_width(s) + 0.5;
  QRadialGradient g(c, r);
  g.setColorAt(0, rgba(0, 0, 0, 0));
  // Fully transparent up to 78 % of the radius; the darkening is confined to the outer band.
  g.setColorAt(0.78, rgba(0, 0, 0, 0));
  g.setColorAt(1, rgba(0, 0, 0, 0.32));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(c, r, r);
}

// A translucent disc over the full tile. paint_connecting also uses it as the backing for its
// spinner.
void paint_dim(QPainter& p, int s) {
  p.setPen(Qt::NoPen);
  p.setBrush(rgba(18, 22, 28, 0.55));
  p.drawEllipse(QPointF(s / 2.0, s / 2.0), s / 2.0, s / 2.0);
}

// s is the canvas and tile the diameter of the disc that casts the shadow, so s has to be the
// larger one.
void paint_outer_shadow(QPainter& p, int tile, int s) {
  const QPointF c(s / 2.0, s / 2.0);
  // A quarter of the size difference, so that twice the blur equals the free margin. A tile of 48
  // on a canvas of 64 gives blur 4 and a margin of 8; the shadow spreads 6 and is shifted down by
  // 1.4, which still fits at scale 1.
  const double blur = (s - tile) / 4.0;
  drop_shadow(p, circle(c, tile / 2.0), rgba(10, 20, 35, 0.38), blur, {0, blur * 0.35});
}

// ---------------------------------------------------------------- fields, panels, glow

void paint_field_frame(QPainter& p, int w, int h) { p.fillPath(rounded(QRectF(0, 0, w, h), 4), hex("#FFFFFF")); }

// Draws only the shading along the top and the outline and leaves the middle transparent, so it
// can lie over a field's contents. The corner radius of 4 matches paint_field_frame.
void paint_field_rim(QPainter& p, bool dark_glass, int w, int h) {
  const QRectF r(0, 0, w, h);
  const QPainterPath path = rounded(r, 4);
  p.save();
  p.setClipPath(path);
  p.fillRect(QRectF(0, 0, w, 3), vertical(0, 3, rgba(10, 20, 35, dark_glass ? 0.16 : 0.09), rgba(10, 20, 35, 0)));
  p.restore();
  p.setPen(QPen(dark_glass ? rgba(0, 0, 0, 0.62) : rgba(30, 45, 65, 0.30), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 3.5, 3.5);
}

void paint_panel(QPainter& p, bool dark, int w, int h) {
  // One unit free above and three below, since the shadow is shifted down.
  const QRectF r(2, 1, w - 4, h - 4);
  const QPainterPath path = rounded(r, 8);
  drop_shadow(p, path, rgba(0, 0, 0, dark ? 0.5 : 0.16), 1.5, {0, 1});
  p.fillPath(path, dark ? vertical(0, h, hex("#272B32"), hex("#202329")) : vertical(0, h, hex("#FFFFFF"), hex("#FFFFFF")));
  p.setPen(QPen(dark ? rgba(255, 255, 255, 0.10) : rgba(30, 45, 65, 0.16), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7.5, 7.5);
}

void paint_glow(QPainter& p, int w, int h) {
  for (int y = 0; y < h; ++y) {
    // The row's distance from the middle, in units of a 1.7-pixel standard deviation. With h = 9,
    // row 4 has d = 0 and the full alpha of 0.62, row 5 has 0.59 and alpha 0.52, and row 0 has
    // 2.35 and alpha 0.04. The 0.5 measures from the centre of the row, which keeps the glow
    // symmetric.
    const double d = (y + 0.5 - h / 2.0) / 1.7;
    p.fillRect(QRectF(0, y, w, 1), rgba(59, 139, 255, 0.62 * std::exp(-d * d / 2)));
  }
  // Fade in from the ends towards the middle: the caps are stretched up to 186.
  QLinearGradient g(0, 0, w, 0);
  g.setColorAt(0, rgba(0, 0, 0, 0));
  g.setColorAt(186.0 / w, rgba(0, 0, 0, 1));
  g.setColorAt(1 - 186.0 / w, rgba(0, 0, 0, 1));
  g.setColorAt(1, rgba(0, 0, 0, 0));
  // The same kind of mask as in fade_ends, with ramps of 186, so w must be at least 372 to keep
  // the stops in order.
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.fillRect(QRectF(0, 0, w, h), g);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// ---------------------------------------------------------------- small glyphs

void paint_eye(QPainter& p, bool on, int w, int h) {
  const QColor c = on ? kInk : kMuted;
  QPainterPath eye;
  eye.moveTo(1, h / 2.0);
  // The control points lie outside the canvas, but a quadratic curve only goes halfway towards its
  // control point. With h = 12 the upper lid peaks at y = 2.25 and the lower one bottoms out at
  // 9.75.
  eye.quadTo(w / 2.0, -1.5, w - 1, h / 2.0);
  eye.quadTo(w / 2.0, h + 1.5, 1, h / 2.0);
  p.setPen(pen(c, 1.3));
  p.setBrush(Qt::NoBrush);
  p.drawPath(eye);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QPointF(w / 2.0, h / 2.0), 2.1, 2.1);
  // The off state adds a stroke across the eye, so it does not depend on the paler colour alone.
  if (!on) {
    p.setPen(pen(c, 1.3));
    p.drawLine(QPointF(3, h - 0.5), QPointF(w - 3, 0.5));
  }
}

void paint_search(QPainter& p, const QColor& c, int s) {
  const double r = s * 0.3;
  const QPointF centre(s * 0.42, s * 0.42);
  p.setPen(pen(c, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(centre, r, r);
  // The handle starts at 0.75 r on both axes, 1.06 r from the centre. That lies within the ring's
  // stroke at small sizes, so the two join without a gap and the lens stays empty.
  p.drawLine(centre + QPointF(r * 0.75, r * 0.75), QPointF(s - 1.5, s - 1.5));
}

void paint_reload(QPainter& p, const QColor& c, int s) {
  const QRectF r(2.5, 2.5, s - 5, s - 5);
  p.setPen(pen(c, 1.6));
  p.setBrush(Qt::NoBrush);
  // Starts at 60 degrees and runs 290 anticlockwise to 350, leaving a gap of 70 degrees for the
  // arrow head.
  p.drawArc(r, 60 * 16, 290 * 16);
  // The point where the arc starts, with the sine subtracted because y grows downwards. For s = 20
  // the centre is 10 and the radius 7.5, which gives (13.75, 3.5). The head is built around it, so
  // this angle and the arc's start must change together.
  const QPointF tip(r.center().x() + r.width() / 2 * std::cos(kPi / 3), r.center().y() - r.height() / 2 * std::sin(kPi / 3));
  QPolygonF head;
  head << tip + QPointF(-4.2, -1.2) << tip + QPointF(1.2, -0.2) << tip + QPointF(-1.2, 4.2);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPolygon(head);
}

void paint_crumb_hover(QPainter& p, int w, int h) { p.fillRect(QRectF(0, 0, w, h), vertical(0, h, hex("#5189CC"), hex("#3A6BA8"))); }

void paint_crumb_side(QPainter& p, int w, int h) { p.fillRect(QRectF(0, 0, w, h), hex("#2D5A92")); }

// The single source of the menu's fill. paint_divider derives its lines from it as well, so both
// stay in step. The sub menu is opaque, the main one slightly translucent.
QColor menu_fill(bool sub) { return sub ? hex("#4D79AB") : rgba(40, 45, 53, 0.97); }

void paint_menu(QPainter& p, bool sub, int w, int h) {
  // The top is flat and borderless: the menu hangs from the path bar, and its
  // centre strip doubles as the filler between entries.
  const QRectF r(3, -12, w - 6, h - 10 + 12);
  // The rectangle starts at y = -12, which pushes the rounded top corners and the top rim off the
  // canvas. It ends at h - 10, leaving ten rows for the shadow.
  const QPainterPath path = rounded(r, 6);
  drop_shadow(p, path, rgba(0, 0, 0, 0.40), 2.5, {0, 2});
  // Source mode replaces the shadow under the menu instead of blending with it. Otherwise the dark
  // shadow would show through the translucent fill and change its colour and alpha.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillPath(path, menu_fill(sub));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setPen(QPen(sub ? rgba(10, 30, 60, 0.45) : rgba(255, 255, 255, 0.10), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  // Writes the plain fill once more into the top 30 rows, between the side rims that occupy x from
  // 3 to 4 and the mirrored column on the right.
  p.fillRect(QRectF(4, 0, w - 8, 30), menu_fill(sub));
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// The divider lies over the two-pixel gap between a separator's halves, so
// it carries the menu's own fill under its etched line.
void paint_divider(QPainter& p, bool sub, int w) {
  const QColor fill = menu_fill(sub);
  QColor dark = mix(fill, hex("#000000"), sub ? 0.30 : 0.45);
  QColor light = mix(fill, hex("#FFFFFF"), sub ? 0.20 : 0.08);
  // mix also blends alpha, and black and white are opaque: 247 mixed by 0.45 would rise to 251.
  // Resetting it keeps the line as translucent as the menu around it.
  dark.setAlpha(fill.alpha());
  light.setAlpha(fill.alpha());
  // The rows replace what lies beneath; blending two translucent layers would make the line denser
  // than the menu.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.fillRect(QRectF(0, 0, w, 1), dark);
  p.fillRect(QRectF(0, 1, w, 1), light);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

void paint_menu_hover(QPainter& p, bool sub, int w, int h) {
  const QRectF r(0, 1, w, h - 2);
  p.fillPath(rounded(r, 4), sub ? vertical(r.top(), r.bottom(), hex("#33598A"), hex("#2A4C78"))
                                : vertical(r.top(), r.bottom(), hex("#4A84CF"), hex("#3469B4")));
}

// Drawn for a cell of about 13 units. Any kind other than pause or play becomes a cross.
void paint_transfer(QPainter& p, const std::string& kind, const QColor& c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  if (kind == "pause") {
    p.drawRoundedRect(QRectF(3, 2.5, 2.6, 8), 0.8, 0.8);
    p.drawRoundedRect(QRectF(7.4, 2.5, 2.6, 8), 0.8, 0.8);
  } else if (kind == "play") {
    QPolygonF t;
    t << QPointF(3.5, 2) << QPointF(11, 6.5) << QPointF(3.5, 11);
    // The outline has the fill's colour and round joins; its purpose is to round off the
    // triangle's corners.
    p.setPen(QPen(c, 1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolygon(t);
  } else {
    p.setPen(pen(c, 1.8));
    p.drawLine(QPointF(3, 3), QPointF(10, 10));
    p.drawLine(QPointF(10, 3), QPointF(3, 10));
  }
}

void paint_block(QPainter& p, const QColor& c) {
  p.setPen(QPen(c, 1.8));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QPointF(8, 8), 6, 6);
  // The ends lie 4.2 from the centre on both axes, which is 6 * sin(45°), so the bar meets the
  // circle.
  p.drawLine(QPointF(3.8, 12.2), QPointF(12.2, 3.8));
}

void paint_protocol(QPainter& p, const std::string& name, bool on) {
  // Maps a name to its letters and plate colour. Built once, on the first call. A name missing
  // here still paints, as a question mark on the default blue.
  static const std::map<std::string, std::pair<const char*, const char*>> kinds = {
      {"windows", {"W", "#2D7FD3"}}, {"apple", {"M", "#6E7683"}},   {"linux", {"L", "#D9A21B"}},
      {"ios", {"iO", "#4B8BE6"}},    {"android", {"A", "#3DA564"}}, {"ftps", {"FT", "#2F8F8F"}},
      {"amazon", {"S3", "#E0852C"}}, {"azure", {"Az", "#2A7BD8"}},  {"box", {"bx", "#2166C4"}},
      {"dav", {"DV", "#7A5CC4"}},    {"dropbox", {"Db", "#2F6FDE"}}, {"edi", {"ED", "#8A6E3B"}},
      {"google", {"G", "#D9473C"}},  {"icloud", {"iC", "#4EA4E8"}}, {"sftp", {"SF", "#1F8A70"}},
      {"skydrive", {"OD", "#2C67C2"}}, {"ssh", {"SH", "#4B5563"}},  {"yandex", {"Y", "#D9453B"}}};
  const auto it = kinds.find(name);
  const QString text = QString::fromLatin1(it == kinds.end() ? "?" : it->second.first);
  // The off state replaces the kind's colour with one grey; the letters stay and still tell the
  // kinds apart.
  const QColor base = on ? hex(it == kinds.end() ? "#2F6FDE" : it->second.second) : hex("#AEB6C1");
  const QRectF r(1, 1, 20, 20);
  p.fillPath(rounded(r, 5), vertical(1, 21, mix(base, hex("#FFFFFF"), 0.15), base));
  p.setPen(QPen(shade(base, 0.78), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 4.5, 4.5);
  // Two letters need the smaller size to fit the plate. font() rounds, so 8.5 becomes 9.
  centred_text(p, r, text, hex("#FFFFFF"), text.size() > 1 ? 8.5 : 11);
}

// ---------------------------------------------------------------- sprites

// A product tile: a rounded square in the product's colours with a white mark,
// a soft shadow and a sheen that sweeps across once per cycle.
struct Product {
  QColor a, b;
};

// a is the start and b the end of the tile's diagonal gradient; the marks reuse them for details
// on the white shapes. Unlisted names get the last pair.
Product product(const std::string& name) {
  if (name == "skorra") return {hex("#22C1B0"), hex("#0E7F95")};
  if (name == "plimet") return {hex("#FFA24A"), hex("#E4553A")};
  if (name == "sennio") return {hex("#B06CF0"), hex("#5A3FD2")};
  if (name == "audio") return {hex("#FF7A8A"), hex("#D6336C")};
  if (name == "display") return {hex("#56C2F5"), hex("#2F6FDE")};
  if (name == "location") return {hex("#4CD07D"), hex("#1F9457")};
  if (name == "uid") return {hex("#5AA2FF"), hex("#2F56C8")};
  return {hex("#4C8DF6"), hex("#6A4BDC")};  // nelvo
}

// Draws the white symbol for phase t of the cycle. The movements repeat after t = 1, so the last
// frame leads back into the first. A name without a branch leaves the tile without a symbol.
void product_mark(QPainter& p, const std::string& name, QRectF box, double t) {
  // One hundredth of the box width, so the shapes below are given in percent of the box around its
  // centre.
  const double u = box.width() / 100.0;
  const QPointF c = box.center();
  const QColor white = hex("#FFFFFF");
  p.save();
  if (name == "nelvo") {
    p.setPen(pen(white, 11 * u));
    QPolygonF n;
    n << QPointF(c.x() - 20 * u, c.y() + 22 * u) << QPointF(c.x() - 20 * u, c.y() - 22 * u)
      << QPointF(c.x() + 20 * u, c.y() + 22 * u) << QPointF(c.x() + 20 * u, c.y() - 22 * u);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(n);
  } else if (name == "skorra") {
    QPainterPath bubble;
    // With winding fill the overlap of bubble and tail stays solid; the default odd-even rule
    // would punch a hole there. simplified() then merges them into one outline.
    bubble.setFillRule(Qt::WindingFill);
    bubble.addRoundedRect(QRectF(c.x() - 28 * u, c.y() - 24 * u, 56 * u, 40 * u), 14 * u, 14 * u);
    QPolygonF tail;
    tail << QPointF(c.x() - 14 * u, c.y() + 12 * u) << QPointF(c.x() - 20 * u, c.y() + 28 * u) << QPointF(c.x() - 2 * u, c.y() + 14 * u);
    bubble.addPolygon(tail);
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    p.drawPath(bubble.simplified());
    p.setBrush(product(name).b);
    for (int i = -1; i <= 1; ++i) {
      // The dots follow one another by 0.12 of a cycle, peaking at t = 0.13, 0.25 and 0.37 from
      // left to right. The max cuts off the lower half of the sine, so a dot rests for half the
      // cycle instead of sinking.
      const double bounce = std::max(0.0, std::sin(2 * kPi * (t - i * 0.12))) * 3 * u;
      p.drawEllipse(QPointF(c.x() + i * 13 * u, c.y() - 4 * u - bounce), 4.5 * u, 4.5 * u);
    }
  } else if (name == "plimet") {
    const QPointF a(c.x() - 20 * u, c.y()), b(c.x() + 18 * u, c.y() - 20 * u), d(c.x() + 18 * u, c.y() + 20 * u);
    p.setPen(pen(white, 6 * u));
    p.drawLine(a, b);
    p.drawLine(a, d);
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    const double pulse = 1 + 0.08 * std::sin(2 * kPi * t);
    p.drawEllipse(a, 11 * u * pulse, 11 * u * pulse);
    p.drawEllipse(b, 10 * u, 10 * u);
    p.drawEllipse(d, 10 * u, 10 * u);
  } else if (name == "sennio") {
    QPainterPath cloud;
    cloud.setFillRule(Qt::WindingFill);
    cloud.addEllipse(QPointF(c.x() - 14 * u, c.y() + 4 * u), 15 * u, 15 * u);
    cloud.addEllipse(QPointF(c.x() + 6 * u, c.y() - 6 * u), 19 * u, 19 * u);
    cloud.addEllipse(QPointF(c.x() + 20 * u, c.y() + 6 * u), 13 * u, 13 * u);
    cloud.addRoundedRect(QRectF(c.x() - 29 * u, c.y() + 4 * u, 62 * u, 15 * u), 7 * u, 7 * u);
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    p.drawPath(cloud.simplified());
    p.setPen(pen(product(name).b, 4.5 * u));
    const double lift = std::sin(2 * kPi * t) * 2 * u;
    p.drawLine(QPointF(c.x(), c.y() + 12 * u - lift), QPointF(c.x(), c.y() - 4 * u - lift));
    QPolygonF head;
    head << QPointF(c.x() - 7 * u, c.y() + 2 * u - lift) << QPointF(c.x(), c.y() - 6 * u - lift) << QPointF(c.x() + 7 * u, c.y() + 2 * u - lift);
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(head);
  } else if (name == "audio") {
    QPolygonF spk;
    spk << QPointF(c.x() - 28 * u, c.y() - 9 * u) << QPointF(c.x() - 16 * u, c.y() - 9 * u) << QPointF(c.x() - 2 * u, c.y() - 22 * u)
        << QPointF(c.x() - 2 * u, c.y() + 22 * u) << QPointF(c.x() - 16 * u, c.y() + 9 * u) << QPointF(c.x() - 28 * u, c.y() + 9 * u);
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    p.drawPolygon(spk);
    for (int i = 0; i < 3; ++i) {
      // Three waves a third of a cycle apart. A wave grows from 10u to 32u while its alpha falls
      // from 1 to 0, so the jump back to the small radius happens when it is invisible.
      const double phase = std::fmod(t + i / 3.0, 1.0);
      p.setPen(pen(rgba(255, 255, 255, 1 - phase), 4.5 * u));
      const double r = (10 + 22 * phase) * u;
      p.setBrush(Qt::NoBrush);
      p.drawArc(QRectF(c.x() - r + 2 * u, c.y() - r, 2 * r, 2 * r), -45 * 16, 90 * 16);
    }
  } else if (name == "display") {
    const QRectF screen(c.x() - 30 * u, c.y() - 24 * u, 60 * u, 38 * u);
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    p.drawRoundedRect(screen, 5 * u, 5 * u);
    p.drawRect(QRectF(c.x() - 4 * u, screen.bottom(), 8 * u, 10 * u));
    p.drawRoundedRect(QRectF(c.x() - 16 * u, screen.bottom() + 9 * u, 32 * u, 5 * u), 2 * u, 2 * u);
    const QRectF inner = screen.adjusted(5 * u, 5 * u, -5 * u, -5 * u);
    p.setBrush(vertical(inner.top(), inner.bottom(), product(name).a, product(name).b));
    p.drawRoundedRect(inner, 2 * u, 2 * u);
    p.setClipRect(inner);
    // The centre of the light band travels from 15u left of the screen to 15u right of it. The
    // band is only 10u wide to each side, so it is off the screen at both ends of the cycle and
    // the restart cannot be seen.
    const double x = inner.left() + (inner.width() + 30 * u) * t - 15 * u;
    QLinearGradient sheen(x - 10 * u, 0, x + 10 * u, 0);
    sheen.setColorAt(0, rgba(255, 255, 255, 0));
    sheen.setColorAt(0.5, rgba(255, 255, 255, 0.7));
    sheen.setColorAt(1, rgba(255, 255, 255, 0));
    p.fillRect(inner, sheen);
  } else if (name == "location") {
    const double bob = std::sin(2 * kPi * t) * 3 * u;
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(0, 0, 0, 0.18));
    // The ground shadow moves against the pin: at the highest point, with bob = 3u, its half-width
    // is 9u, at the lowest it is 15u.
    p.drawEllipse(QPointF(c.x(), c.y() + 28 * u), (12 - bob / u) * u, 3.5 * u);
    QPainterPath pin;
    pin.setFillRule(Qt::WindingFill);
    const QPointF head(c.x(), c.y() - 8 * u - bob);
    pin.addEllipse(head, 20 * u, 20 * u);
    QPolygonF tip;
    tip << QPointF(head.x() - 17 * u, head.y() + 10 * u) << QPointF(head.x(), head.y() + 36 * u) << QPointF(head.x() + 17 * u, head.y() + 10 * u);
    pin.addPolygon(tip);
    p.setBrush(white);
    p.drawPath(pin.simplified());
    p.setBrush(product(name).b);
    p.drawEllipse(head, 8 * u, 8 * u);
  } else if (name == "uid") {
    p.setPen(Qt::NoPen);
    p.setBrush(white);
    p.drawEllipse(QPointF(c.x(), c.y() - 10 * u), 15 * u, 15 * u);
    QPainterPath body;
    body.addRoundedRect(QRectF(c.x() - 27 * u, c.y() + 10 * u, 54 * u, 30 * u), 15 * u, 15 * u);
    p.drawPath(body);
    // An orbiting light: the profile is being looked for.
    const double ang = 2 * kPi * t;
    // The light makes one full turn per cycle at 38u from the centre, which with its own radius of
    // 4u stays inside the box's half-width of 50u.
    p.setBrush(rgba(255, 255, 255, 0.9));
    p.drawEllipse(QPointF(c.x() + 38 * u * std::cos(ang), c.y() + 38 * u * std::sin(ang)), 4 * u, 4 * u);
  }
  p.restore();
}

void paint_product(QPainter& p, const std::string& name, int s, double t) {
  // Below 40 units the shadow and sheen are left out and the inset shrinks to one unit, so the
  // tile uses nearly the whole canvas.
  const bool tiny = s < 40;
  const double inset = tiny ? 1 : s * 0.07;
  // The top inset is reduced to 80 %, which moves the tile up and leaves room for the shadow
  // below. For s = 100 the tile spans 5.6 to 91.6, with 8.4 free beneath it.
  const QRectF box(inset, inset * (tiny ? 1 : 0.8), s - 2 * inset, s - 2 * inset);
  const double radius = box.width() * 0.23;
  const QPainterPath path = rounded(box, radius);
  if (!tiny) drop_shadow(p, path, rgba(10, 20, 40, 0.30), s * 0.025, {0, s * 0.02});
  const Product pr = product(name);
  QLinearGradient g(box.topLeft(), box.bottomRight());
  g.setColorAt(0, pr.a);
  g.setColorAt(1, pr.b);
  p.fillPath(path, g);
  p.save();
  p.setClipPath(path);
  p.fillRect(QRectF(box.left(), box.top(), box.width(), box.height() * 0.5),
             vertical(box.top(), box.top() + box.height() * 0.5, rgba(255, 255, 255, 0.22), rgba(255, 255, 255, 0)));
  // The mark gets the tile shrunk by 12 % on each side. For s = 100 the tile is 86 wide, the
  // mark's box 65.4, and one mark unit 0.65.
  product_mark(p, name, box.adjusted(box.width() * 0.12, box.height() * 0.12, -box.width() * 0.12, -box.height() * 0.12), t);
  if (!tiny) {
    // The sheen crosses in the first 40 % of the cycle and rests after.
    const double k = smooth(t / 0.4);
    if (t < 0.4) {
      // The band's centre moves from 0.6 widths left of the tile to 0.6 widths beyond its right
      // side. k is eased, so at t = 0.2 it is exactly halfway, over the middle of the tile.
      const double x = box.left() - box.width() * 0.6 + box.width() * 2.2 * k;
      QLinearGradient sheen(QPointF(x - box.width() * 0.25, box.top()), QPointF(x + box.width() * 0.25, box.bottom()));
      sheen.setColorAt(0, rgba(255, 255, 255, 0));
      sheen.setColorAt(0.5, rgba(255, 255, 255, 0.28));
      sheen.setColorAt(1, rgba(255, 255, 255, 0));
      p.fillRect(box, sheen);
    }
  }
  p.restore();
  // Stroked after the restore, so the clip does not trim the rim's outer edge.
  p.setPen(QPen(shade(pr.b, 0.8), tiny ? 0.8 : 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

// A round emblem: a coloured disc with a soft shadow, gloss and a mark.
void emblem_disc(QPainter& p, QPointF c, double r, const QColor& a, const QColor& b, double s) {
  // r may change from frame to frame while s stays the canvas size. Shadow and rim are sized from
  // s, so they keep their thickness while the disc grows or pulses.
  drop_shadow(p, circle(c, r), rgba(10, 20, 40, 0.28), s * 0.025, {0, s * 0.02});
  p.setPen(QPen(shade(b, 0.8), std::max(1.0, s / 128.0)));
  p.setBrush(vertical(c.y() - r, c.y() + r, a, b));
  p.drawEllipse(c, r, r);
  p.setPen(Qt::NoPen);
  // The gloss is an ellipse in the upper half, from 0.92 r above the centre to 0.08 r below. Its
  // gradient reaches zero at the centre, so the lower edge is invisible, and it fits inside the
  // disc without a clip.
  p.setBrush(vertical(c.y() - r, c.y(), rgba(255, 255, 255, 0.30), rgba(255, 255, 255, 0)));
  p.drawEllipse(QPointF(c.x(), c.y() - r * 0.42), r * 0.72, r * 0.5);
}

void paint_update(QPainter& p, int s, double t, bool intro) {
  const QPointF c(s / 2.0, s / 2.0 - s * 0.01);
  double scale = 1, spin;
  if (intro) {
    // The size settles at t = 1 / 1.6 = 0.625, after a small overshoot, while the turn goes on
    // until t = 1. It ends at 180 degrees, which looks the same as 0, so the looping frames can
    // follow directly.
    scale = 0.55 + 0.45 * ease_out_back(std::min(1.0, t * 1.6));
    spin = 180 * ease_out_cubic(t);
  } else {
    spin = 180 * t;  // two arrows: half a turn closes the loop
  }
  const double r = s * 0.40 * scale;
  // Small sizes get a flat disc filling the canvas, and scale does not affect it. The arrow radius
  // below makes the same distinction and must keep matching it.
  if (s < 40) {
    p.setPen(Qt::NoPen);
    p.setBrush(vertical(0, s, hex("#4CB2FF"), kAccent));
    p.drawEllipse(c, s / 2.0 - 1, s / 2.0 - 1);
  } else {
    emblem_disc(p, c, r, hex("#4CB2FF"), kAccent, s);
  }
  const double ar = (s < 40 ? s / 2.0 - 1 : r) * 0.56;
  const double w = std::max(1.6, ar * 0.26);
  p.save();
  p.translate(c);
  p.rotate(spin);
  for (int k = 0; k < 2; ++k) {
    p.save();
    p.rotate(k * 180);
    // Flat caps make the stroke end exactly at its angle; a round cap would bulge out beside the
    // arrow head.
    p.setPen(pen(hex("#FFFFFF"), w, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(-ar, -ar, 2 * ar, 2 * ar), 20 * 16, 140 * 16);
    const double a0 = 20 * kPi / 180;
    // The end of the arc at 20 degrees. drawArc counts angles anticlockwise with y upwards while
    // the painter's y points down, hence the minus sign.
    const QPointF tip(ar * std::cos(a0), -ar * std::sin(a0));
    QPolygonF head;
    // The head points down at the right-hand end, which is clockwise, the direction in which a
    // growing spin turns the painter.
    head << tip + QPointF(-w * 1.35, 0) << tip + QPointF(w * 1.35, 0) << tip + QPointF(0, w * 1.6);
    p.setPen(Qt::NoPen);
    p.setBrush(hex("#FFFFFF"));
    p.drawPolygon(head);
    p.restore();
  }
  p.restore();
}

// Runs clockwise from the top: right shoulder, lower point, left shoulder, and back to the start,
// which closes the outline. The left half mirrors the right, so a changed control point needs its
// counterpart changed too.
QPainterPath shield(QPointF c, double h) {
  const double w = h * 0.84;
  QPainterPath path;
  path.moveTo(c.x(), c.y() - h / 2);
  path.cubicTo(c.x() + w * 0.25, c.y() - h * 0.42, c.x() + w * 0.42, c.y() - h * 0.40, c.x() + w / 2, c.y() - h * 0.38);
  path.cubicTo(c.x() + w / 2, c.y() + h * 0.05, c.x() + w * 0.35, c.y() + h * 0.35, c.x(), c.y() + h / 2);
  path.cubicTo(c.x() - w * 0.35, c.y() + h * 0.35, c.x() - w / 2, c.y() + h * 0.05, c.x() - w / 2, c.y() - h * 0.38);
  path.cubicTo(c.x() - w * 0.42, c.y() - h * 0.40, c.x() - w * 0.25, c.y() - h * 0.42, c.x(), c.y() - h / 2);
  return path;
}

void paint_uac(QPainter& p, int s, double t, bool intro) {
  const QPointF c(s / 2.0, s / 2.0);
  // These are the values of the looping frames: full size, complete tick, and a glow that swings
  // between 0 and 1.
  double scale = 1, tick = 1, glow = 0.5 + 0.5 * std::sin(2 * kPi * t);
  if (intro) {
    scale = 0.6 + 0.4 * ease_out_back(std::min(1.0, t * 1.5));
    // The tick starts at t = 0.45 and is complete at t = 1. The shield reaches full size at t =
    // 0.67, so the two movements overlap. Before 0.45 smooth returns 0 and nothing of the tick is
    // drawn.
    tick = smooth((t - 0.45) / 0.55);
    glow = 0;
  }
  const double h = s * 0.74 * scale;
  const QPainterPath sh = shield(c, h);
  // Without an offset the shadow becomes an even halo. It is drawn first, so the dark shadow and
  // the shield lie on top of it.
  if (glow > 0) drop_shadow(p, sh, rgba(90, 160, 255, 0.35 * glow), s * 0.05, {0, 0});
  drop_shadow(p, sh, rgba(10, 20, 40, 0.30), s * 0.02, {0, s * 0.02});
  p.fillPath(sh, vertical(c.y() - h / 2, c.y() + h / 2, hex("#4F8FF5"), hex("#1F4FB0")));
  p.save();
  p.setClipPath(sh);
  p.fillRect(QRectF(0, 0, s / 2.0, s), rgba(255, 255, 255, 0.10));
  p.restore();
  p.setPen(QPen(hex("#173E8C"), s / 128.0));
  p.setBrush(Qt::NoBrush);
  p.drawPath(sh);
  if (tick > 0) {
    QPainterPath check;
    check.moveTo(c.x() - h * 0.18, c.y() + h * 0.01);
    check.lineTo(c.x() - h * 0.04, c.y() + h * 0.15);
    check.lineTo(c.x() + h * 0.20, c.y() - h * 0.12);
    p.setPen(pen(hex("#FFFFFF"), h * 0.075));
    const double len = check.length() * tick;
    QPainterPath part;
    part.moveTo(check.pointAtPercent(0));
    // Rebuilds the first part of the tick from 40 points spaced evenly by length, so the stroke
    // appears to be written at a speed that depends only on tick. At tick = 0.5 it ends at half
    // the total length.
    for (int i = 1; i <= 40; ++i) part.lineTo(check.pointAtPercent(check.percentAtLength(len * i / 40.0)));
    p.drawPath(part);
  }
}

void paint_install(QPainter& p, int s, double t) {
  const double u = s / 100.0;
  const QPointF c(s / 2.0, s / 2.0);
  // The tray.
  QPainterPath tray;
  tray.addRoundedRect(QRectF(c.x() - 34 * u, c.y() + 6 * u, 68 * u, 28 * u), 7 * u, 7 * u);
  drop_shadow(p, tray, rgba(10, 20, 40, 0.28), 2.5 * u, {0, 2 * u});
  p.fillPath(tray, vertical(c.y() + 6 * u, c.y() + 34 * u, hex("#E9EEF5"), hex("#C7D0DC")));
  p.setPen(QPen(hex("#8D99A8"), u));
  p.setBrush(Qt::NoBrush);
  p.drawPath(tray);
  p.fillRect(QRectF(c.x() - 20 * u, c.y() + 6 * u, 40 * u, 6 * u), hex("#A9B4C2"));
  // The falling arrow, clipped at the tray's slot.
  const double y = c.y() - 44 * u + 9 * u * (0.5 - 0.5 * std::cos(2 * kPi * t));
  // The cosine moves y down by 9u until t = 0.5 and back by t = 1, slowing at both ends, so the
  // loop has no jump. The arrow's point lies 38u below y and travels from 6u above the centre to
  // 3u below it.
  p.save();
  p.setClipRect(QRectF(0, 0, s, c.y() + 9 * u));
  QPainterPath arrow;
  arrow.setFillRule(Qt::WindingFill);
  arrow.addRoundedRect(QRectF(c.x() - 7 * u, y, 14 * u, 24 * u), 3 * u, 3 * u);
  QPolygonF head;
  head << QPointF(c.x() - 17 * u, y + 20 * u) << QPointF(c.x() + 17 * u, y + 20 * u) << QPointF(c.x(), y + 38 * u);
  arrow.addPolygon(head);
  // Merges shaft and head, so the outline is stroked around the whole arrow and not across the
  // seam between them.
  arrow = arrow.simplified();
  p.fillPath(arrow, vertical(y, y + 38 * u, hex("#5AA0FF"), kAccent));
  p.setPen(QPen(hex("#1F4FB0"), u * 0.8));
  p.drawPath(arrow);
  p.restore();
}

void paint_alert(QPainter& p, const std::string& kind, int s, double t) {
  const QPointF c(s / 2.0, s / 2.0);
  // Swings the size by 2.5 % either way, so the radius stays between 0.39 and 0.41 of s.
  const double pulse = 1 + 0.025 * std::sin(2 * kPi * t);
  const double r = s * 0.40 * pulse;
  if (kind == "warning") {
    const double h = r * 2;
    QPainterPath tri;
    QPolygonF pts;
    pts << QPointF(c.x(), c.y() - h * 0.50) << QPointF(c.x() + h * 0.56, c.y() + h * 0.44) << QPointF(c.x() - h * 0.56, c.y() + h * 0.44);
    tri.addPolygon(pts);
    tri.closeSubpath();
    QPainterPathStroker round;
    round.setWidth(h * 0.12);
    round.setJoinStyle(Qt::RoundJoin);
    // Rounds the corners by adding the triangle's own outline, stroked with round joins. The shape
    // grows by half the stroke, 0.06 h, on every side.
    tri = tri.united(round.createStroke(tri)).simplified();
    drop_shadow(p, tri, rgba(10, 20, 40, 0.28), s * 0.025, {0, s * 0.02});
    p.fillPath(tri, vertical(c.y() - h / 2, c.y() + h / 2, hex("#FFC53D"), hex("#F08C00")));
    p.setPen(QPen(hex("#C46F00"), s / 128.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tri);
    p.setPen(pen(hex("#3B2A05"), h * 0.09));
    p.drawLine(QPointF(c.x(), c.y() - h * 0.16), QPointF(c.x(), c.y() + h * 0.14));
    p.setPen(Qt::NoPen);
    p.setBrush(hex("#3B2A05"));
    p.drawEllipse(QPointF(c.x(), c.y() + h * 0.29), h * 0.055, h * 0.055);
    return;
  }
  // Any kind that is neither warning nor error gets the blue disc with the question mark.
  const bool error = kind == "error";
  emblem_disc(p, c, r, error ? hex("#F2555A") : hex("#5AA0FF"), error ? hex("#C62F35") : kAccent, s);
  if (error) {
    const double k = r * 0.36;
    p.setPen(pen(hex("#FFFFFF"), r * 0.16));
    p.drawLine(c + QPointF(-k, -k), c + QPointF(k, k));
    p.drawLine(c + QPointF(k, -k), c + QPointF(-k, k));
  } else {
    // The text height is rounded to whole pixels, so the mark changes size in steps while the disc
    // pulses smoothly. For s = 128 the middle size is 51.2 * 1.15 = 58.9, drawn as 59.
    centred_text(p, QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), QStringLiteral("?"), hex("#FFFFFF"), r * 1.15);
  }
}

void paint_connecting(QPainter& p, int s, double t) {
  const QPointF c(s / 2.0, s / 2.0);
  paint_dim(p, s);
  const double r = s * 0.30;
  const double w = std::max(2.0, s * 0.07);
  p.setPen(pen(rgba(255, 255, 255, 0.25), w));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, r, r);
  p.setPen(pen(hex("#FFFFFF"), w));
  // The start angle falls from 90 degrees by a full turn per cycle, which moves the arc clockwise:
  // at t = 0.25 it starts at 0 degrees. The arc always spans 100 degrees, and the pale full circle
  // under it marks its track.
  p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), static_cast<int>(-360 * t * 16 + 90 * 16), 100 * 16);
}

void paint_badge(QPainter& p, int n, int s, double t, bool intro) {
  const QPointF c(s / 2.0, s / 2.0);
  // The intro grows from 0 and first settles at t = 0.8. The idle loop begins at exactly 1, where
  // the intro ended, and shrinks to 0.92 halfway through.
  double scale = intro ? ease_out_back(std::min(1.0, t * 1.25)) : 0.96 + 0.04 * std::cos(2 * kPi * t);
  scale = std::max(0.0, scale);
  // Halves the overshoot only: a scale of 1.1 gives 1.05, while 0.5 stays 0.5 because the minimum
  // picks the smaller value.
  const double r = (s / 2.0 - 0.5) * std::min(scale, 1.0 + (scale - 1.0) * 0.5);
  // At the start of the intro the disc has no size yet, and the frame stays transparent.
  if (r <= 0.2) return;
  p.setPen(QPen(hex("#FFFFFF"), s >= 21 ? 1.5 : 1));
  p.setBrush(vertical(c.y() - r, c.y() + r, hex("#FF5A50"), hex("#E0302B")));
  p.drawEllipse(c, r - 0.5, r - 0.5);
  // The text size follows the radius alone and is not reduced for numbers with more digits.
  centred_text(p, QRectF(c.x() - r, c.y() - r + 0.3, 2 * r, 2 * r), QString::number(n), hex("#FFFFFF"), r * 1.25);
}

void paint_loading(QPainter& p, const std::string& colour, int s, double t) {
  QColor c = glyph_colour(colour);
  // These names replace what glyph_colour returned; black and gray differ from the shades it gives
  // the other glyphs.
  if (colour == "white") c = hex("#FFFFFF");
  if (colour == "black") c = hex("#2A2F37");
  if (colour == "gray") c = hex("#68717D");
  if (colour == "green") c = hex("#23A35A");
  const QPointF centre(s / 2.0, s / 2.0);
  const int spokes = 12;
  // The brightest spoke advances in whole steps, twelve per cycle. With more than twelve frames
  // some neighbouring frames are identical.
  const int head = static_cast<int>(std::floor(t * spokes));
  for (int i = 0; i < spokes; ++i) {
    // The number of steps since a spoke was brightest; adding spokes keeps the remainder from
    // going negative. At t = 0.25 the head is 3: spoke 3 has age 0 and alpha 1, spoke 2 has age 1
    // and alpha 0.86, and spoke 4 has age 11 and alpha 0.16.
    const int age = (head - i + spokes) % spokes;
    QColor k = c;
    k.setAlphaF(static_cast<float>(0.15 + 0.85 * std::pow(1.0 - age / double(spokes), 2)));
    const double ang = 2 * kPi * i / spokes - kPi / 2;
    const QPointF dir(std::cos(ang), std::sin(ang));
    p.setPen(pen(k, s * 0.085));
    p.drawLine(centre + dir * (s * 0.24), centre + dir * (s * 0.42));
  }
}

void paint_background(QPainter& p, int w, int h, int index) {
  static const char* palette[6][3] = {{"#1E3C72", "#2A5298", "#7FB2FF"}, {"#0F2027", "#2C5364", "#3FD0C9"},
                                      {"#42275A", "#734B6D", "#F2A6C2"}, {"#134E5E", "#71B280", "#D6F5B0"},
                                      {"#232526", "#414345", "#A3B1C6"}, {"#C04848", "#480048", "#FFB199"}};
  // Six colour sets are used in turn; index must not be negative. From index 6 on the colours
  // repeat, but the blobs move because their positions use the index itself.
  const auto& pal = palette[index % 6];
  QLinearGradient g(0, 0, w, h);
  g.setColorAt(0, hex(pal[0]));
  g.setColorAt(1, hex(pal[1]));
  p.fillRect(QRectF(0, 0, w, h), g);
  for (int i = 0; i < 5; ++i) {
    // Position and size come from sines of the index instead of random numbers, so the same index
    // paints the same picture each time. For index 0 the first blob lies at 0.15 w and 0.5 h with
    // radius 0.35 h.
    const double x = w * (0.15 + 0.19 * i + 0.05 * std::sin(index * 1.7 + i));
    const double y = h * (0.3 + 0.35 * std::sin(index * 0.9 + i * 1.3) * 0.6 + 0.2);
    const double r = h * (0.35 + 0.1 * ((i + index) % 3));
    QRadialGradient blob(QPointF(x, y), r);
    blob.setColorAt(0, hex(pal[2], 0.30));
    // The outer stop keeps the hue and only loses alpha. Filling the full canvas is harmless to
    // the rest because the gradient stays transparent beyond its radius.
    blob.setColorAt(1, hex(pal[2], 0));
    p.fillRect(QRectF(0, 0, w, h), blob);
  }
}

}  // namespace

// Sizes below 1 are raised to 1, since an image without pixels cannot be painted on. The format
// matters to box_blur, which reads 32-bit premultiplied pixels, and the fill is needed because a
// new image starts with undefined contents.
QImage transparent_image(int width, int height) {
  QImage img(std::max(1, width), std::max(1, height), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

// Part 0 of the key selects the painter and the later parts are its options.
// "navarrow/black/left/over" paints a dark-theme arrow to the left in its hover colour. An unknown
// first part throws, while an unknown option falls back to the painter's default.
void paint_element(QPainter& p, const std::string& key, int w, int h) {
  const auto a = split(key);
  const std::string& f = a[0];
  const bool dark = arg(a, 1) == "black";
  // Set on the caller's painter without a save, so both hints remain in force afterwards.
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (f == "glass") return paint_glass(p, dark, w, h);
  if (f == "glassbody") return paint_glass_body(p, dark, w, h);
  if (f == "header") return paint_header(p, dark, w, h);
  if (f == "gloss") return paint_gloss(p, arg(a, 1) == "big", w, h);
  if (f == "navbase") return paint_nav_base(p, dark, w, h);
  if (f == "navarrow") return paint_nav_arrow(p, dark, arg(a, 2), arg(a, 3) == "over");
  if (f == "winctl") return paint_window_control(p, arg(a, 1));
  if (f == "hint") return paint_hint(p, w, h);
  if (f == "hintarrow") return paint_hint_arrow(p, arg(a, 1));
  if (f == "ib") return paint_infobox(p, w, h);
  if (f == "ibheader") return paint_infobox_header(p, w, h);
  // Controls: the "white" look is for dark glass, the "black" look for light surfaces.
  if (f == "check") return paint_check(p, arg(a, 1) == "checked", arg(a, 2) == "white");
  if (f == "radio") return paint_radio(p, arg(a, 1) == "checked", arg(a, 2) == "hover", arg(a, 3) == "white");
  if (f == "btnshadow") return paint_button_shadow(p, w);
  if (f == "btn") return paint_button(p, arg(a, 1), arg(a, 2) == "dark", w);
  if (f == "bevel") return paint_bevel(p, w, h);
  if (f == "track") return paint_track(p, arg(a, 1) == "white", w, h);
  if (f == "fill") return paint_fill(p, arg(a, 1) == "white", false, w, h);
  if (f == "fillpin") return paint_fill(p, arg(a, 1) == "white", true, w, h);
  if (f == "roundbase") return paint_round_base(p, w, h);
  // The round tiles are square and receive only the width; h is ignored for them.
  if (f == "status") return paint_status(p, arg(a, 1), w);
  if (f == "ring") return paint_ring(p, arg(a, 1), w);
  if (f == "group") return paint_group(p, arg(a, 1), w);
  if (f == "innershadow") return paint_inner_shadow(p, w);
  if (f == "dim") return paint_dim(p, w);
  // std::stoi throws when the part is not a number, so a malformed key fails here and not in the
  // painter.
  if (f == "outershadow") return paint_outer_shadow(p, std::stoi(arg(a, 1)), w);
  if (f == "transframe") return paint_field_frame(p, w, h);
  // The rim's theme follows the glass: "white" rims a field on white glass.
  if (f == "transrim") return paint_field_rim(p, dark, w, h);
  if (f == "panel") return paint_panel(p, dark, w, h);
  if (f == "bleak") return paint_glow(p, w, h);
  if (f == "eye") return paint_eye(p, arg(a, 1) == "on", w, h);
  if (f == "chevron") {
    const std::string dir = arg(a, 1);
    // Sized from the shorter side, so the glyph fits a cell that is not square. A cell of 20 by 20
    // pointing down gives a span of 12.4 and a pen of 20 / 9 = 2.2.
    const double size = std::min(w, h) * (dir == "down" || dir == "up" ? 0.62 : 0.55);
    return chevron(p, QPointF(w / 2.0, h / 2.0), size, dir, pen(glyph_colour(arg(a, 2)), std::max(1.4, std::min(w, h) / 9.0)));
  }
  if (f == "search") return paint_search(p, glyph_colour(arg(a, 1)), w);
  if (f == "reload") return paint_reload(p, glyph_colour(arg(a, 1)), w);
  if (f == "crumbhover") return paint_crumb_hover(p, w, h);
  if (f == "crumbside") return paint_crumb_side(p, w, h);
  if (f == "menu") return paint_menu(p, arg(a, 1) == "sm", w, h);
  if (f == "divider") return paint_divider(p, arg(a, 1) == "sm", w);
  if (f == "menuhover") return paint_menu_hover(p, arg(a, 1) == "sm", w, h);
  if (f == "transfer") return paint_transfer(p, arg(a, 1), glyph_colour(arg(a, 2)));
  if (f == "block") return paint_block(p, glyph_colour(arg(a, 1)));
  if (f == "protocol") return paint_protocol(p, arg(a, 1), arg(a, 2) == "on");
  throw std::invalid_argument("no painter for element " + key);
}

// frame counts from 0 up to frames - 1. One call paints one frame, and nothing is carried over
// between calls, so frames can be painted in any order.
void paint_sprite(QPainter& p, const std::string& key, int w, int h, int frame, int frames) {
  const auto a = split(key);
  const std::string& f = a[0];
  // The phase for loops stops short of 1: with 12 frames the last one is at 11 / 12. Phase 1 would
  // repeat frame 0 and make the loop stutter. A count of zero gives phase 0 instead of a division
  // by zero.
  const double t = frames > 0 ? static_cast<double>(frame) / frames : 0;
  // The opening folders end on their last frame: their phase reaches 1.
  const double t_end = frames > 1 ? static_cast<double>(frame) / (frames - 1) : 1;
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (f == "logo") return paint_product(p, arg(a, 1), w, t);
  if (f == "settings") return paint_product(p, arg(a, 1), w, t);
  if (f == "uid") return paint_product(p, "uid", w, t);
  // The intro uses the phase that reaches 1, so its last frame shows the finished pose: frame 9 of
  // 10 gives 9 / 9. A single-frame intro shows that pose at once. The same split applies to uac
  // and badge.
  if (f == "update") return arg(a, 1) == "intro" ? paint_update(p, w, t_end, true) : paint_update(p, w, t, false);
  if (f == "uac") return arg(a, 1) == "intro" ? paint_uac(p, w, t_end, true) : paint_uac(p, w, t, false);
  if (f == "install") return paint_install(p, w, t);
  if (f == "error" || f == "question" || f == "warning") return paint_alert(p, f, w, t);
  if (f == "connecting") return paint_connecting(p, w, t);
  if (f == "badge") {
    const bool intro = arg(a, 2) == "intro";
    return paint_badge(p, std::stoi(arg(a, 1)), w, intro ? t_end : t, intro);
  }
  if (f == "loading") return paint_loading(p, arg(a, 1), w, t);
  // Here the frame number selects a picture, not a moment in an animation.
  if (f == "backgrounds") return paint_background(p, w, h, frame);
  throw std::invalid_argument("no painter for sprite " + key);
}

}  // namespace nelvo::skingen
