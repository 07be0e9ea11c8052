/*
 * Renders one tall preview picture of the skin: two sample windows, a message box, a menu, status
 * tiles, then grids of catalog images and sprites, each labelled with its name. The top-level call
 * sets up one scaled painter and hands it to a small helper, which fetches pieces by name and
 * places them in 1x units. The library behind it draws an element whole, cuts pieces from it and
 * keeps both, so repeated use costs a lookup. Sprite frames are painted afresh on each request.
 * Drawing order matters throughout, since later pieces cover earlier ones.
 */
#include "sheet.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "paint.h"

namespace nelvo::skingen {

// The maps store addresses of catalog entries, not copies, so those entries must stay in place for
// as long as the Library is used.
Library::Library() {
  for (const auto& s : skin_images()) m_skins.emplace(s.name, &s);
  for (const auto& f : sprite_folders()) m_folders.emplace(f.name, &f);
}

// Returns the complete drawing that skin() cuts from. The cache key joins the element name with
// its canvas size, such as "name#200x80", and is paired with the scale, so pieces of the same
// element on the same canvas share one drawing, while another canvas size or scale gets its own.
QImage Library::element(const SkinImage& s, int scale) {
  const std::string key = s.element + "#" + std::to_string(s.vw) + "x" + std::to_string(s.vh);
  auto it = m_elements.find({key, scale});
  if (it != m_elements.end()) return it->second;
  QImage img = transparent_image(s.vw * scale, s.vh * scale);
  {
    // The inner block ends the painter before the image goes into the cache and is handed out, so
    // painting is finished by the time its pixels are shared.
    QPainter p(&img);
    p.scale(scale, scale);
    paint_element(p, s.element, s.vw, s.vh);
  }
  m_elements[{key, scale}] = img;
  return img;
}

// Cuts are cached by name and scale. An unknown name throws std::invalid_argument, and because
// names are often assembled from parts by the callers, a wrong theme or colour surfaces here.
QImage Library::skin(const std::string& name, int scale) {
  auto cached = m_cut.find({name, scale});
  if (cached != m_cut.end()) return cached->second;
  const auto it = m_skins.find(name);
  if (it == m_skins.end()) throw std::invalid_argument("no skin image named " + name);
  const SkinImage& s = *it->second;
  const QImage whole = element(s, scale);
  // Catalog positions are in 1x units and are multiplied to reach device pixels. At scale 2, an
  // origin of 10 with a width of 13 copies 26 columns starting at pixel 20.
  QImage piece = whole.copy(s.origin_x() * scale, s.origin_y() * scale, s.width * scale, s.height * scale);
  m_cut[{name, scale}] = piece;
  return piece;
}

// Sprite frames are drawn at 1x whatever the sheet scale, and the callers stretch them to the size
// they want. The index is passed on unchecked and should lie between 0 and f.frames - 1.
QImage Library::frame(const SpriteFolder& f, int index) const {
  QImage img = transparent_image(f.width, f.height);
  QPainter p(&img);
  paint_sprite(p, f.element, f.width, f.height, index, f.frames);
  return img;
}

// Hands out a reference to the catalog entry itself; an unknown name throws, as in skin().
const SpriteFolder& Library::folder(const std::string& name) const {
  const auto it = m_folders.find(name);
  if (it == m_folders.end()) throw std::invalid_argument("no sprite folder named " + name);
  return *it->second;
}

namespace {

QColor hex(const char* h) { return QColor(h); }

// The size is in pixels rather than points, so text follows the painter's 1x units and grows with
// its scale. Without hinting, glyph shapes are not snapped to the pixel grid, which keeps their
// proportions alike at both scales.
QFont ui_font(int px, bool bold = false) {
  QFont f(QStringLiteral("Liberation Sans"));
  f.setPixelSize(px);
  f.setBold(bold);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

// Draws skin pieces the way the kit does: stretched without smoothing.
class Kit {
 public:
  // The painter must already be scaled by the same factor as the one given here: the factor picks
  // the picture, while the painter's transform sets how large it lands. Painter and library are
  // held by reference and must outlive the Kit.
  Kit(QPainter& p, Library& lib, int scale) : m_p(p), m_lib(lib), m_scale(scale) {}

  // Measured on the 1x picture, so the result can be used directly as layout units at any sheet
  // scale.
  QSize size(const std::string& name) { return m_lib.skin(name, 1).size(); }

  // Natural sizes are in 1x units; at scale 2 the "@2x" picture covers them.
  void image(const std::string& name, double x, double y, double w = -1, double h = -1, double opacity = 1) {
    // A negative width or height asks for the natural size. A piece 13 units wide is 26 pixels at
    // scale 2; dividing gives 13 again, and the painter's scaling spreads it over exactly 26
    // device pixels. Computed sizes passed in must therefore not drop below zero, or the piece
    // appears at its natural size.
    const QImage img = m_lib.skin(name, m_scale);
    m_p.save();
    m_p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    m_p.setOpacity(opacity);
    m_p.drawImage(QRectF(x, y, w < 0 ? img.width() / m_scale : w, h < 0 ? img.height() / m_scale : h), img);
    m_p.restore();
  }

  void frame(const std::string& folder, double x, double y, double size, double phase) {
    const SpriteFolder& f = m_lib.folder(folder);
    // Phase runs from 0 for the first frame to 1 for the last, and the product is cut down to a
    // whole index: with 25 frames, 0.1 gives 2.4 and so frame 2. A folder with one frame yields 0
    // for any phase in that range.
    const QImage img = m_lib.frame(f, static_cast<int>(phase * (f.frames - 1)));
    m_p.save();
    m_p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    // The size argument is the width; the height follows from the folder's proportions.
    m_p.drawImage(QRectF(x, y, size, size * f.height / f.width), img);
    m_p.restore();
  }

  void text(double x, double y, const QString& t, const QColor& c, int px = 13, bool bold = false) {
    m_p.save();
    m_p.setFont(ui_font(px, bold));
    m_p.setPen(c);
    // Qt places text by its baseline, while callers here pass a top edge. Adding the pixel size
    // approximates the ascent: 13-pixel text at y = 4 has its baseline at 17.
    m_p.drawText(QPointF(x, y + px), t);
    m_p.restore();
  }

  // Uses the same font setup as text(), so both must be given the same size and weight for
  // centring to come out right.
  double text_width(const QString& t, int px = 13, bool bold = false) {
    m_p.save();
    m_p.setFont(ui_font(px, bold));
    const double w = m_p.fontMetrics().horizontalAdvance(t);
    m_p.restore();
    return w;
  }

  void button(const std::string& colour, bool dark, double x, double y, const QString& caption, double width = 80) {
    // The requested width is a minimum. A caption 61 units wide needs 88, so the default 80 grows
    // to 88 and the middle strip becomes 70 between two 9-unit ends. Callers that line up buttons
    // must allow for this growth.
    width = std::max(width, 27 + text_width(caption));
    const std::string c = "btn_" + colour + "_";
    const std::string f = dark ? "dark" : "light";
    // The shadow goes down first so that the button face covers its inner part.
    image("btn_shadow_left", x, y);
    image("btn_shadow", x + 9, y, width - 18, 33);
    image("btn_shadow_right", x + width - 9, y);
    image(c + "left_" + f, x, y);
    image(c + f, x + 9, y, width - 18, 33);
    image(c + "right_" + f, x + width - 9, y);
    const double tx = x + width / 2 - text_width(caption) / 2;
    // The dark copy lies one unit above the white one, which is drawn last, so only a thin dark
    // edge shows over the letters.
    text(tx, y + 6 - 1, caption, hex("#363636"));
    text(tx, y + 7 - 1, caption, hex("#FFFFFF"));
  }

  void check(const std::string& theme, bool checked, double x, double y, const QString& caption) {
    image(std::string("app_checkbox_") + (checked ? "checked_" : "empty_") + theme, x, y);
    text(x + 20, y - 1, caption, hex("#A5A5A5"));
  }

  void radio(const std::string& theme, bool checked, bool hover, double x, double y, const QString& caption) {
    // The hover part goes before the theme in the name, as in "app_radiobutton_empty_hover_white".
    image(std::string("app_radiobutton_") + (checked ? "checked_" : "empty_") + (hover ? "hover_" : "") + theme, x, y);
    text(x + 20, y - 1, caption, hex("#A5A5A5"));
  }

  void slider(const std::string& theme, double x, double y, double w, double value, bool handle) {
    const std::string t = "_" + theme;
    image("app_progress_slider_base_left" + t, x, y);
    image("app_progress_slider_base_center" + t, x + 5, y, w - 10, 9);
    image("app_progress_slider_base_right" + t, x + w - 5, y);
    // Left edge of the end piece, relative to x. For w = 300 and value = 0.62 it is 294 * 0.62 - 1
    // = 181.28. The middle strip starts at 3.5 and is end - 0.5 wide, so it reaches 3 units under
    // the end piece and no gap opens at fractional positions.
    const double end = (w - 6) * value - 1;
    image("app_progress_slider_left" + t, x + 1, y + 1);
    image("app_progress_slider_center" + t, x + 3.5, y + 1, end - 3.5 + 3, 7);
    image((handle ? "app_progress_slider_right_pin" : "app_progress_slider_right") + t, x + end, y + 1);
  }

  void field(const std::string& rim, double x, double y, double w, double h, const QString& placeholder) {
    // The translucent fill comes first and the rim is laid over it. Corners and edge strips are 8
    // units, so the field must be at least 16 units in both directions for the side strips to keep
    // a non-negative size.
    image("trans_white_top_left", x, y);
    image("trans_white_top_right", x + w - 8, y);
    image("trans_white_bottom_left", x, y + h - 8);
    image("trans_white_bottom_right", x + w - 8, y + h - 8);
    image("trans_white_middle_top", x + 7, y, w - 14, 8);
    image("trans_white_middle_bottom", x + 7, y + h - 8, w - 14, 8);
    image("trans_white_middle", x, y + 7, w, h - 14);
    const std::string T = rim;
    // Splits the top rim into two equal parts around a short middle, which absorbs the rounding.
    // For w = 220, half is 101 and the middle is 220 - 16 - 202 = 2; for w = 223, half is 102 and
    // the middle is 3.
    const double half = std::nearbyint(w / 2 - 9);
    image("top_" + T + "_shadow_left", x, y);
    image("top_" + T + "_shadow_right", x + w - 8, y);
    image("top_" + T + "_shadow_left_part", x + 8, y, half, 8);
    image("top_" + T + "_shadow_right_part", x + w - 8 - half, y, half, 8);
    image("top_" + T + "_shadow_middle", x + 8 + half, y, w - 16 - 2 * half, 8);
    image("left_" + T + "_shadow", x, y + 8, 8, h - 16);
    image("right_" + T + "_shadow", x + w - 8, y + 8, 8, h - 16);
    image("bottom_" + T + "_shadow_left", x, y + h - 8);
    image("bottom_" + T + "_shadow_right", x + w - 8, y + h - 8);
    image("bottom_" + T + "_shadow_middle", x + 8, y + h - 8, w - 16, 8);
    text(x + 6, y + h / 2 - 8, placeholder, hex("#9AA3AF"), 12);
  }

  void hint(double x, double y, const QString& t) {
    // Rounding down keeps the joints on whole units when x is whole. A text width of 31 gives a
    // middle strip of 17 and puts the right end at x + 29.
    const double w = std::floor(text_width(t, 12));
    image("app_hint_left", x, y);
    image("app_hint_middle", x + 12, y, w - 14, 19);
    image("app_hint_right", x + 12 + w - 14, y);
    image("app_hint_arrow_down", x + (w + 10) / 2 - 6, y + 19);
    text(x + 7, y + 2, t, hex("#FFFFFF"), 12);
  }

  // This is the painter Kit itself draws with, so a translation or clip set through it also
  // applies to later Kit calls until it is restored.
  QPainter& painter() { return m_p; }

 private:
  QPainter& m_p;
  Library& m_lib;
  int m_scale;
};

void backdrop(QPainter& p, const QRectF& r, bool dark) {
  QLinearGradient g(r.topLeft(), r.bottomRight());
  g.setColorAt(0, dark ? hex("#586B86") : hex("#9FB6D3"));
  g.setColorAt(1, dark ? hex("#2B3445") : hex("#D8E2EE"));
  p.fillRect(r, g);
}

// The glass window as the styler lays it out, with sample content.
void glass_window(Kit& k, const std::string& theme, double ox, double oy, double cw, double ch) {
  QPainter& p = k.painter();
  const bool dark = theme == "black";
  const std::string g = "glass_" + theme + "_";
  // Controls take the opposite theme name to the glass: black glass gets the "white" set.
  const std::string controls = dark ? "white" : "black";
  // The inner glass is what the frame leaves: 28 units on each side, 26 at the top and 32 at the
  // bottom. A 740 x 520 window has a 684 x 462 interior.
  const double bw = cw - 56, bh = ch - 58;
  p.save();
  p.translate(ox, oy);
  k.image(g + "pxl", 28, 26, bw, bh);
  // The large highlight begins 300 units' worth of slack in: for bw = 684, gx is 192 and gw is
  // 520. It would run to the window's right edge and past the bottom, so the clip holds it to the
  // interior. Windows narrower than 420 have gx below 32 and get no highlight.
  const double gx = (bw - 300) / 2;
  const double gw = bw - gx + 28;
  p.save();
  p.setClipRect(QRectF(28, 26, bw, bh));
  if (gx >= 32) {
    k.image("glass_blick_big", 28 + gx, 26 + 24, gw, gw, 0.11);
    // The second pass adds to the first. Where the picture is opaque, 0.11 and 0.1 combine to 1 -
    // 0.89 * 0.9, about 0.2, on black glass; on white the second pass adds almost nothing.
    k.image("glass_blick_big", 28 + gx, 26 + 24, gw, gw, dark ? 0.1 : 0.001);
  }
  p.restore();
  k.image(g + "tl", 0, 0);
  // The strips fill exactly what the corners leave. At 740 x 520 the top runs from 79 for 581
  // units to 660, where the right corner starts; the sides run from 77 for 360 units to 437, where
  // the bottom corners start.
  k.image(g + "t", 79, 0, cw - 159, 26);
  k.image(g + "tr", cw - 80, 0);
  k.image(g + "l", 0, 77, 28, ch - 160);
  k.image(g + "r", cw - 28, 77, 28, ch - 160);
  k.image(g + "bl", 0, ch - 83);
  k.image(g + "br", cw - 80, ch - 83);
  k.image(g + "b", 79, ch - 32, cw - 159, 32);
  const double hrx = bw - 15;
  k.image(g + "hd_l", 64, 30);
  k.image(g + "hd_c", 72, 30, hrx - 72, 28);
  k.image(g + "hd_r", hrx, 30);
  if (gx >= 32) {
    p.save();
    // The small highlight is limited to the header's middle strip so that it does not spill onto
    // the rounded ends or the glass around them.
    p.setClipRect(QRectF(72, 30, hrx - 72, 28));
    k.image("glass_blick_small", 72 + gx - 64, 30, 178, 26, dark ? 0.21 : 0.75);
    p.restore();
  }
  const QString caption = QStringLiteral("Nelvo Setup");
  k.text(72 + (hrx - 72) / 2 - k.text_width(caption, 15) / 2, 30 + 1 + 3, caption, hex("#F7F7F7"), 15);
  k.image("app_hd_window_controls_yellow", 36, 33);
  k.image("app_hd_window_controls_blank", cw - 54, 33);
  const double ay = std::floor(ch / 2) - 23;
  k.image(theme + "_navigation_left_base", 26, ay);
  k.image(theme + "_navigation_left", 26 + 3, ay + 13);
  k.image(theme + "_navigation_right_base", cw - 28 - 26, ay);
  k.image(theme + "_navigation_right_over", cw - 28 - 26 + 5, ay + 13);

  // Content: the window's own client area starts at (48, 74).
  const double x0 = 90, y0 = 84;
  const QColor body_text = dark ? hex("#E6EAF0") : hex("#2E3540");
  k.text(x0, y0, QStringLiteral("Welcome to the Nelvo Setup Wizard"), body_text, 16, true);
  k.text(x0, y0 + 26, QStringLiteral("Choose the options, then press Next to continue."), dark ? hex("#AEB6C2") : hex("#5B6573"), 13);
  k.check(controls, true, x0, y0 + 58, QStringLiteral("Create a desktop shortcut"));
  k.check(controls, false, x0, y0 + 82, QStringLiteral("Start with the system"));
  k.radio(controls, true, false, x0 + 240, y0 + 58, QStringLiteral("Install"));
  k.radio(controls, false, true, x0 + 240, y0 + 82, QStringLiteral("Repair (hover)"));
  k.field(theme, x0, y0 + 116, 220, 23, QStringLiteral("Search"));
  k.image("edits_search_search_grey", x0 + 220 - 20, y0 + 116 + 5);
  // Three strips of 109, 2 and 109 units match the 220-unit field above. They start 19 units down
  // a 23-unit field and so hang 4 units below it.
  k.image("left_bleak", x0, y0 + 116 + 19, 109, 8);
  k.image("middle_bleak", x0 + 109, y0 + 116 + 19, 2, 8);
  k.image("right_bleak", x0 + 111, y0 + 116 + 19, 109, 8);
  k.slider(controls, x0, y0 + 160, 300, 0.62, false);
  k.text(x0 + 310, y0 + 155, QStringLiteral("62%"), dark ? hex("#AEB6C2") : hex("#5B6573"), 12);
  k.slider(controls, x0, y0 + 180, 300, 0.35, true);
  k.image("app_bevel_left", x0, y0 + 204);
  k.image("app_bevel_middle", x0 + 80, y0 + 204, 300 - 160, 2);
  k.image("app_bevel_right", x0 + 300 - 80, y0 + 204);
  const std::string colour = dark ? "blue" : "gray";
  k.button(colour, false, x0, y0 + 222, QStringLiteral("Back"));
  k.button(colour, true, x0 + 92, y0 + 222, QStringLiteral("Next (hover)"));
  k.button("red", false, x0 + 220, y0 + 222, QStringLiteral("Cancel Process"));
  k.button("green", false, x0 + 350, y0 + 222, QStringLiteral("Finish"));
  // Placed upward from the button at y = 33: 12 units for the arrow and 19 for the box put the
  // hint's top at 2. It comes after the frame and controls because it overlaps them.
  k.hint(cw - 54 - 12, 33 - 19 - 12, QStringLiteral("Close"));
  k.frame(theme == "black" ? "skorra256" : "nelvo256", cw - 200, y0 + 20, 128, 0.1);
  p.restore();
}

void info_box(Kit& k, double ox, double oy, double cw, double ch) {
  QPainter& p = k.painter();
  p.save();
  p.translate(ox, oy);
  // Only the border is drawn from pieces: 26 units at the sides, 61 at the top and 59 at the
  // bottom, which leaves ch - 120 for the side strips. The interior is filled separately below.
  k.image("ib_top_left", 0, 0);
  k.image("ib_top_middle", 26, 0, cw - 52, 61);
  k.image("ib_top_right", cw - 26, 0);
  k.image("ib_center_left", 0, 61, 26, ch - 120);
  k.image("ib_center_right", cw - 26, 61, 26, ch - 120);
  k.image("ib_botom_left", 0, ch - 59);
  k.image("ib_botom_middle", 26, ch - 59, cw - 52, 59);
  k.image("ib_botom_right", cw - 26, ch - 59);
  // The header is laid out from the right: hrx + 268 equals cw - 40. For cw = 420, hrx is 112 and
  // the middle strip covers 62 to 354, with both ends drawn over it.
  const double hrx = cw - 268 - 36 - 4;
  k.image("ib_header_middle", 62, 13, hrx + 268 - 26 - 62, 29);
  k.image("ib_header_right", hrx, 13);
  k.image("ib_header_left", 36, 13);
  k.text(38 + 6, 13 + 6, QStringLiteral("Confirmation"), hex("#6B90B6"), 15);
  k.image("app_hd_window_controls_blank", 11, 18);
  k.image("app_hd_window_controls_red", cw - 34, 18);
  // The white area covers the inner edges of the border pieces, so it must follow them and precede
  // the text and buttons. For a 420 x 200 box it spans 16 to 396 across and 55 to 175 down.
  p.fillRect(QRectF(16, 55, cw - 40, ch - 80), hex("#FFFFFF"));
  k.frame("question128", 16 + 8, 55 + 8, 64, 0.3);
  k.text(16 + 90, 55 + 12, QStringLiteral("Are you sure you wish to cancel"), hex("#A5A5A5"));
  k.text(16 + 90, 55 + 28, QStringLiteral("installation process?"), hex("#A5A5A5"));
  k.button("gray", false, 16 + 8, ch - 25 - 32, QStringLiteral("Yes"), 70);
  // Positioned for a 70-unit button, ending 2 units inside the white area. A caption over 43 units
  // wide would widen the button to the right, beyond that edge.
  k.button("gray", false, cw - 24 - 2 - 70, ch - 25 - 32, QStringLiteral("No"), 70);
  p.restore();
}

void menu(Kit& k, double ox, double oy) {
  QPainter& p = k.painter();
  p.save();
  p.translate(ox, oy);
  k.field("white", 0, 0, 360, 23, QString());
  k.image("addressbar_reload", 360 - 22, 4);
  k.image("mm_menu_hover_pxl", 70, 0, 64, 22);
  k.image("mm_menu_side_pxl", 70, 0);
  k.image("mm_menu_side_pxl", 133, 0);
  k.text(12, 4, QStringLiteral("Home"), hex("#000000"), 12);
  k.text(80, 4, QStringLiteral("Music"), hex("#FFFFFF"), 12);
  k.image("app_box_arrow_down_blue", 120, 6);
  k.text(150, 4, QStringLiteral("Albums"), hex("#000000"), 12);
  // Drop-down: three entries with separators, as BuildMenu stacks them.
  const double mx = 60, my = 22, mw = 170;
  // Offset of the next strip below the menu's top; it starts under the 17-unit upper piece.
  double y = 17;
  k.image("mm_ddm_l_up", mx, my);
  k.image("mm_ddm_r_up", mx + mw - 13, my);
  k.image("mm_ddm_center", mx + 12, my, mw - 24, 17);
  const QStringList entries{QStringLiteral("Open"), QStringLiteral("Share with"), QStringLiteral("Properties")};
  std::vector<double> ys;
  for (int i = 0; i < entries.size(); ++i) {
    // Each entry's top lies 13 units above the running offset, and each turn adds 17 + 2 + 17 =
    // 36. The three tops are 4, 40 and 76. The last entry adds no separator, leaving y at 89 for
    // the bottom piece.
    ys.push_back(y - 13);
    if (i + 1 < entries.size()) {
      k.image("mm_ddm_center", mx + 12, my + y, mw - 24, 17);
      k.image("mm_ddm_l_center", mx, my + y);
      k.image("mm_ddm_r_center", mx + mw - 13, my + y);
      y += 17;
      k.image("mm_ddm_2pxl", mx + 6, my + y, mw - 14, 2);
      y += 2;
      k.image("mm_ddm_center", mx + 12, my + y, mw - 24, 17);
      y += 17;
    }
  }
  k.image("mm_ddm_l_dwn", mx, my + y);
  k.image("mm_ddm_r_dwn", mx + mw - 13, my + y);
  k.image("mm_ddm_center_dwn", mx + 12, my + y, mw - 24, 36);
  // Hovered entry 1.
  const double hy = my + ys[1];
  // The bar's middle overlaps its right end by one unit: from mx + 11 it runs 142 units to mx +
  // 153, while the end begins at mx + 152. The bar is drawn before the captions so that they stay
  // readable on it.
  const double hw = mw - 22;
  k.image("mm_ddm_hover_l", mx + 8, hy);
  k.image("mm_ddm_hover_center", mx + 11, hy, hw - 6, 28);
  k.image("mm_ddm_hover_r", mx + 8 + hw - 4, hy);
  for (int i = 0; i < entries.size(); ++i) k.text(mx + 16, my + ys[static_cast<std::size_t>(i)] + 6, entries[i], hex("#FFFFFF"), 12);
  k.text(mx + mw - 60, my + ys[0] + 7, QStringLiteral("Ctrl+O"), hex("#C0C0C0"), 11);
  k.image("mm_hd_menu_bar_left_icon_hover", mx + mw - 31, hy + 5);
  // Sub-menu beside the hovered entry.
  const double sx = mx + mw - 11, sy = hy - 4, sw = 130;
  // The same stacking as the loop above, written out for two entries: one separator at 34, the
  // bottom piece at 53, and the second entry's hover bar at 40.
  k.image("mm_sm_l_up", sx, sy);
  k.image("mm_sm_r_up", sx + sw - 13, sy);
  k.image("mm_sm_center", sx + 12, sy, sw - 24, 17);
  k.image("mm_sm_center", sx + 12, sy + 17, sw - 24, 17);
  k.image("mm_sm_l_center", sx, sy + 17);
  k.image("mm_sm_r_center", sx + sw - 13, sy + 17);
  k.image("mm_sm_2pxl", sx + 6, sy + 34, sw - 14, 2);
  k.image("mm_sm_center", sx + 12, sy + 36, sw - 24, 17);
  k.image("mm_sm_l_dwn", sx, sy + 53);
  k.image("mm_sm_r_dwn", sx + sw - 13, sy + 53);
  k.image("mm_sm_center_dwn", sx + 12, sy + 53, sw - 24, 36);
  k.image("mm_sm_hover_l", sx + 8, sy + 40);
  k.image("mm_sm_hover_center", sx + 11, sy + 40, sw - 22 - 6, 28);
  k.image("mm_sm_hover_r", sx + 8 + sw - 22 - 4, sy + 40);
  k.text(sx + 16, sy + 10, QStringLiteral("Anna"), hex("#FFFFFF"), 12);
  k.text(sx + 70, sy + 11, QStringLiteral("F2"), hex("#000000"), 11);
  k.text(sx + 16, sy + 46, QStringLiteral("Everyone"), hex("#FFFFFF"), 12);
  p.restore();
}

QImage sample_avatar(int s) {
  QImage img = transparent_image(s, s);
  QPainter p(&img);
  QLinearGradient g(0, 0, s, s);
  g.setColorAt(0, hex("#F6C28B"));
  g.setColorAt(1, hex("#B5653A"));
  p.fillRect(QRectF(0, 0, s, s), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(hex("#5B3A29"));
  p.drawEllipse(QPointF(s / 2.0, s * 0.42), s * 0.22, s * 0.24);
  // Centred on the bottom edge, so the image border cuts away the lower half and leaves a shoulder
  // shape.
  p.drawEllipse(QPointF(s / 2.0, s * 1.0), s * 0.4, s * 0.32);
  return img;
}

void tiles(Kit& k, Library& lib, double ox, double oy) {
  QPainter& p = k.painter();
  // This table and the badge tables below are indexed by the position of a size in tile_sizes().
  // They hold five entries, so a size added or reordered there needs the same change in all of
  // them.
  const int margins[] = {2, 2, 3, 5, 8};
  double x = ox;
  int kind = 0;
  for (int s : tile_sizes()) {
    const std::string z = std::to_string(s);
    double y = oy;
    for (const std::string st : {"online", "busy", "away", "offline"}) {
      k.image("app_notification_" + st + "_" + z, x, y);
      y += s + 8;
    }
    // Avatar look: outer shadow, masked avatar, inner shadow, ring, badge.
    if (s != 24) {
      const QSize o = k.size("app_notification_outer_shadow_" + z);
      // Centres the shadow on the tile using its 1x size; a 60-unit shadow around a 48-unit tile
      // would start 6 units to its left.
      k.image("app_notification_outer_shadow_" + z, x + s / 2.0 - o.width() / 2.0, y + s / 2.0 - o.height() / 2.0);
    }
    const int m = margins[kind];
    QImage avatar = sample_avatar(s - 2 * m);
    QImage masked = transparent_image(s, s);
    {
      QPainter q(&masked);
      q.setRenderHint(QPainter::Antialiasing);
      QPainterPath clip;
      // The circle spans the whole tile, not just the avatar. For a 24-unit tile the avatar is 20
      // wide; its corners lie about 14 units from the centre, beyond the radius of 12, and are cut
      // off, while the 2-unit margin stays clear.
      clip.addEllipse(QRectF(0, 0, s, s));
      q.setClipPath(clip);
      q.drawImage(QRectF(m, m, s - 2 * m, s - 2 * m), avatar);
    }
    p.drawImage(QPointF(x, y), masked);
    k.image("app_notification_shadow_" + z, x, y);
    k.image("app_notification_online_avatar_" + z, x, y);
    const int bw[] = {15, 15, 21, 28, 35};
    const double bx[] = {16, 26, 32, 42, 120}, by[] = {-6, -4, -6, -4, 0};
    // The 24 and 36 tiles share one badge sprite; the others use the one carrying their own size.
    const std::string folder = s == 24 || s == 36 ? "notify_3_24_70" : "notify_3_" + z + "_70";
    k.frame(folder, x + bx[kind], y + by[kind], bw[kind], 0.0);
    y += s + 12;
    for (const std::string gname : {"family", "business", "favorite"}) {
      k.image("app_notification_" + gname + "_" + z, x, y);
      y += s + 6;
    }
    k.image("app_notification_busy_avatar_" + z, x, y);
    p.drawImage(QPointF(x, y), masked);
    k.image("app_notification_busy_avatar_" + z, x, y);
    if (s != 24) k.frame("connecting" + z, x, y, s, 0.2);
    else k.image("app_notification_dim_24", x, y);
    x += s + 22;
    ++kind;
  }
  (void)lib;
}

// Every image at 1x, on light or dark ground, each with its name.
double image_grid(Kit& k, double ox, double oy, double width, bool dark) {
  QPainter& p = k.painter();
  const double cell_h_pad = 16;
  double x = ox, y = oy, row_h = 0;
  // First pass to know the height for the ground.
  struct Item {
    const SkinImage* s;
    double x, y, w;
  };
  std::vector<Item> items;
  for (const auto& s : skin_images()) {
    if (s.width > 300) continue;
    // At least 84 units are reserved even for narrow pieces, to leave room for the label, plus a
    // gap of 8.
    const double w = std::max<double>(s.width, 84) + 8;
    if (x + w > ox + width) {
      x = ox;
      y += row_h + cell_h_pad + 6;
      row_h = 0;
    }
    items.push_back({&s, x, y, w});
    row_h = std::max<double>(row_h, s.height);
    x += w;
  }
  // Closes the last row, which no wrap has accounted for. The ground needs this height and must be
  // painted before the pictures.
  const double bottom = y + row_h + cell_h_pad + 6;
  p.fillRect(QRectF(ox - 8, oy - 8, width + 16, bottom - oy + 16), dark ? hex("#23272E") : hex("#EEF1F5"));
  for (const auto& it : items) {
    // Stretched strips are shown widened so they can be seen.
    double w = it.s->width, h = it.s->height;
    // Only the drawn size changes here, not the row layout. A row of one-unit strips is still 23
    // units deep, enough for the 8-unit strip and its label.
    if (w == 1) w = 8;
    if (h == 1) h = 8;
    k.image(it.s->name, it.x, it.y, w, h);
    QString label = QString::fromStdString(it.s->name);
    // The end of a long name is kept, since that is where sizes and themes stand:
    // "app_progress_slider_left_white" becomes "…lider_left_white", 17 characters in all.
    if (label.size() > 17) label = QStringLiteral("…") + label.right(16);
    k.text(it.x, it.y + std::max(h, 8.0) + 1, label, dark ? hex("#8C95A2") : hex("#6B7482"), 9);
  }
  return bottom;
}

double sprite_grid(Kit& k, Library& lib, double ox, double oy, double width) {
  QPainter& p = k.painter();
  double x = ox, y = oy;
  const double cell = 110;
  std::vector<std::pair<const SpriteFolder*, QPointF>> items;
  for (const auto& f : sprite_folders()) {
    // Of the many notify_ folders only these three are shown; other folders all appear.
    if (f.name.starts_with("notify_") && f.name != "notify_1_24_32" && f.name != "notify_7_128_70" &&
        f.name != "notify_9_64_70")
      continue;
    if (x + cell * 3 > ox + width) {
      x = ox;
      y += cell * 0.9 + 18;
    }
    items.push_back({&f, QPointF(x, y)});
    x += cell * 3 + 12;
  }
  const double bottom = y + cell * 0.9 + 18;
  p.fillRect(QRectF(ox - 8, oy - 8, width + 16, bottom - oy + 16), hex("#F6F7F9"));
  for (const auto& [f, pos] : items) {
    // The longer side is capped at 96 and small sprites are not enlarged. A 256 x 128 sprite is
    // shown at 96 x 48.
    const double size = std::min<double>(96, std::max(f->width, f->height));
    for (int i = 0; i < 3; ++i) {
      // Picks the first, middle and last frame: 24 frames give 0, 11 and 23.
      const int idx = f->frames == 1 ? 0 : i * (f->frames - 1) / 2;
      const QImage img = lib.frame(*f, idx);
      const double w = f->width >= f->height ? size : size * f->width / f->height;
      const double h = f->width >= f->height ? size * f->height / f->width : size;
      p.save();
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      p.drawImage(QRectF(pos.x() + i * (cell - 8), pos.y(), w, h), img);
      p.restore();
    }
    k.text(pos.x(), pos.y() + cell * 0.9 - 4, QString::fromStdString(f->name) + QStringLiteral(" (") + QString::number(f->frames) + u')',
           hex("#4B5563"), 10);
  }
  return bottom;
}

}  // namespace

QImage render_sheet(Library& lib, int scale) {
  const int width = 1560;
  // The canvas is taller than needed because the grids' height is known only after layout. The
  // content must end within 9000 units; the unused part is cut off at the end.
  QImage sheet(width * scale, 9000 * scale, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(hex("#FFFFFF"));
  QPainter p(&sheet);
  p.scale(scale, scale);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  Kit k(p, lib, scale);

  backdrop(p, QRectF(0, 0, width / 2.0, 560), false);
  backdrop(p, QRectF(width / 2.0, 0, width / 2.0, 560), true);
  glass_window(k, "white", 20, 20, 740, 520);
  glass_window(k, "black", width / 2.0 + 20, 20, 740, 520);

  backdrop(p, QRectF(0, 560, width, 300), false);
  info_box(k, 20, 580, 420, 200);
  menu(k, 480, 600);

  p.fillRect(QRectF(0, 860, width, 520), hex("#FFFFFF"));
  tiles(k, lib, 1000, 880);
  double y = 900;
  // Each grid returns its bottom, from which the next one starts. Grounds reach 8 units beyond
  // their content, so the 24-unit step leaves 8 units of white between them.
  y = image_grid(k, 20, y, 960, false);
  y = image_grid(k, 20, y + 24, 960, true);
  // The tiles stand to the right of the image grids and report no height, so this sets a lowest
  // starting point for the full-width sprite grid.
  y = std::max(y, 1480.0);
  y = sprite_grid(k, lib, 20, y + 24, width - 40);
  // Painting has to be finished before the sheet is copied; nothing may draw through the Kit after
  // this.
  p.end();
  return sheet.copy(0, 0, width * scale, (static_cast<int>(y) + 24) * scale);
}

}  // namespace nelvo::skingen
