/*
 * Implements the tree of visual nodes: geometry and docking, visibility and flags, coordinate
 * mapping, hit testing, and the painting of pictures, rectangles and text. Setters store the new
 * state and invalidate the form found through the parent chain; those that affect layout also
 * realign the holder or the children. Layout flows downwards, since align_children() calls
 * set_bounds() on each child, which realigns that child's own children when its size changed.
 * Visibility and flag changes end in the Animator, which may start child animations that call back
 * into these setters.
 */
#include "platform/gui/control.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cmath>

#include "platform/gui/animation.h"
#include "platform/gui/form.h"

namespace nelvo::platform::gui {

// Folds A to Z only and leaves all other characters as they are, so the result doesn't depend on
// the locale. Flag keys, trigger names and property names are compared in this form.
std::u16string ascii_lower(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

namespace {

// Setters drop changes below this tolerance. They compare with the stored value, so a slow drift
// is still taken once it adds up to 0.0001.
bool nearly(float a, float b) { return std::fabs(a - b) < 1e-4f; }

// Realigns whatever holds `o`: a control or a form.
void realign_holder(Object* o) {
  // A null or any other kind of object matches neither cast and is left alone.
  if (auto* c = dynamic_cast<Control*>(o)) {
    c->realign();
  } else if (auto* f = dynamic_cast<Form*>(o)) {
    f->realign();
  }
}

}  // namespace

QString to_qstring(const WideString& s) {
  // The length is passed explicitly, so a null character inside the text doesn't cut it short.
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

WideString from_qstring(const QString& s) {
  // utf16() points into `s`, so the units are copied out before `s` can go.
  return WideString(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

// Under the default rounding mode, halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
float round_even(float v) { return std::nearbyint(v); }

// Measuring and painting of Text both build their font here; a setting added in only one place
// would make auto-sized text not fit its box.
QFont make_font(const TextStyle& style) {
  QFont f(style.family);
  // Qt refuses a pixel size of zero or less, so tiny styles end at 1.
  f.setPixelSize(std::max(1, static_cast<int>(std::nearbyint(style.pixel_size))));
  f.setBold(style.bold);
  f.setItalic(style.italic);
  f.setUnderline(style.underline);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

Control::Control(Object* owner) : Object(owner) {}

Control::~Control() = default;

void Control::set_parent(Object* parent) {
  Object* old = this->parent();
  if (old == parent) return;
  // The form is found through the parent, so the old form must be told before the link changes and
  // the new one after it.
  if (old != nullptr) repaint();
  Object::set_parent(parent);
  repaint();
  // The old holder is realigned only after the control has left, so that its siblings take over
  // the docked space.
  if (old != nullptr && m_align != Align::none) realign_holder(old);
}

Control* Control::parent_control() const { return dynamic_cast<Control*>(parent()); }

Form* Control::form() const { return ancestor<Form>(); }

// Negative sizes become 0 before the comparison. Only a change of size realigns the children:
// their positions are relative to this control, so a plain move carries them along. The early
// return for unchanged bounds also ends the layout recursion where nothing moved.
void Control::set_bounds(float x, float y, float w, float h) {
  w = std::max(0.0f, w);
  h = std::max(0.0f, h);
  const bool moved = !nearly(x, m_x) || !nearly(y, m_y);
  const bool sized = !nearly(w, m_w) || !nearly(h, m_h);
  if (!moved && !sized) return;
  repaint();
  m_x = x;
  m_y = y;
  m_w = w;
  m_h = h;
  if (sized) {
    realign();
    resized();
    if (on_resize) on_resize(*this);
  }
  repaint();
}

void Control::set_align(Align a) {
  if (a == m_align) return;
  m_align = a;
  // Also done when the new value is none, because the siblings may then take the space this
  // control gave up.
  if (parent() != nullptr) realign_holder(parent());
}

void Control::set_margins(Margins m) {
  m_margins = m;
  if (m_align != Align::none && parent() != nullptr) realign_holder(parent());
}

void Control::set_padding(Margins p) {
  m_padding = p;
  realign();
}

void align_children(const std::vector<Object*>& children, QRectF area) {
  // set_bounds() can run resize handlers that add or remove children, so the loops walk a copy of
  // the list.
  const std::vector<Object*> snapshot = children;
  for (int pass = 0; pass < 2; ++pass) {
    for (Object* o : snapshot) {
      auto* c = dynamic_cast<Control*>(o);
      if (c == nullptr || !c->visible()) continue;
      const Align a = c->align();
      const bool dock = a == Align::top || a == Align::bottom || a == Align::left || a == Align::right;
      // The first pass takes the docked edges in child order, the second client and center. A
      // client child thus gets what all edges leave, even when it comes before them in the list.
      if (a == Align::none || dock != (pass == 0)) continue;
      const Margins& m = c->margins();
      switch (a) {
        case Align::top:
          c->set_bounds(area.left() + m.left, area.top() + m.top, area.width() - m.left - m.right, c->height());
          // Each docked child cuts its size and margins off the area. In a 300 by 200 area, a top
          // child 30 high with margins of 5 is placed at (5, 5), 290 wide, and the area then
          // starts at 40, leaving 160 for the rest.
          area.setTop(area.top() + c->height() + m.top + m.bottom);
          break;
        case Align::bottom:
          c->set_bounds(area.left() + m.left, area.bottom() - m.bottom - c->height(),
                        area.width() - m.left - m.right, c->height());
          area.setBottom(area.bottom() - c->height() - m.top - m.bottom);
          break;
        case Align::left:
          c->set_bounds(area.left() + m.left, area.top() + m.top, c->width(), area.height() - m.top - m.bottom);
          area.setLeft(area.left() + c->width() + m.left + m.right);
          break;
        case Align::right:
          c->set_bounds(area.right() - m.right - c->width(), area.top() + m.top, c->width(),
                        area.height() - m.top - m.bottom);
          area.setRight(area.right() - c->width() - m.left - m.right);
          break;
        case Align::client:
          // Takes nothing off the area, so several client children lie over one another.
          c->set_bounds(area.left() + m.left, area.top() + m.top, area.width() - m.left - m.right,
                        area.height() - m.top - m.bottom);
          break;
        case Align::center:
          // Keeps the child's own size and doesn't use its margins.
          c->set_bounds(area.left() + (area.width() - c->width()) / 2, area.top() + (area.height() - c->height()) / 2,
                        c->width(), c->height());
          break;
        case Align::none:
          break;
      }
    }
  }
}

void Control::realign() {
  // Placing a child can lead back here through a resize handler or a sibling's setter; the nested
  // call returns at once instead of recursing.
  if (m_aligning) return;
  m_aligning = true;
  // The area is in this control's own coordinates, so it starts at the padding and not at m_x,
  // m_y.
  align_children(children(), QRectF(m_padding.left, m_padding.top, m_w - m_padding.left - m_padding.right,
                                    m_h - m_padding.top - m_padding.bottom));
  m_aligning = false;
}

void Control::children_changed() {
  realign();
  repaint();
}

void Control::set_opacity(float o) {
  // Clamped before the comparison, so setting 1.5 on an opaque control counts as no change.
  o = std::clamp(o, 0.0f, 1.0f);
  if (nearly(o, m_opacity)) return;
  m_opacity = o;
  repaint();
}

void Control::set_rotation(float degrees) {
  if (nearly(degrees, m_rotation)) return;
  repaint();
  m_rotation = degrees;
  repaint();
}

void Control::set_clip_children(bool on) {
  m_clip_children = on;
  repaint();
}

namespace {

// The real widgets under a node follow its visibility at once: painting
// skips a hidden branch, so nothing else would hide one whose pane went.
void sync_embedded(Control& node) {
  if (auto* e = dynamic_cast<Embedded*>(&node)) e->sync();
  for (Object* o : node.children())
    if (auto* child = dynamic_cast<Control*>(o)) sync_embedded(*child);
}

}  // namespace

void Control::set_visible(bool on) {
  if (on == m_visible) return;
  repaint();
  m_visible = on;
  repaint();
  // align_children() skips hidden controls, so showing or hiding a docked one moves its siblings.
  if (m_align != Align::none && parent() != nullptr) realign_holder(parent());
  if (Form* f = form()) f->node_state_changed(this);
  sync_embedded(*this);
  // Comes last, after m_visible and the layout are settled: triggers read the new value through
  // flag(), and an animation without delay runs its first frame inside this call. Only this
  // control's animations are asked, not those of its descendants.
  Animator::property_changed(*this, u"IsVisible");
}

void Control::set_enabled(bool on) {
  if (on == m_enabled) return;
  m_enabled = on;
  repaint();
  // Unlike visibility, this neither realigns the holder nor raises a trigger.
  if (Form* f = form()) f->node_state_changed(this);
}

// Climbs while the parent is a Control, so the form's own visibility is not part of the answer.
bool Control::absolute_visible() const {
  for (const Control* c = this; c != nullptr; c = c->parent_control()) {
    if (!c->m_visible) return false;
  }
  return true;
}

bool Control::absolute_enabled() const {
  for (const Control* c = this; c != nullptr; c = c->parent_control()) {
    if (!c->m_enabled) return false;
  }
  return true;
}

bool Control::flag(std::u16string_view name) const {
  const std::u16string key = ascii_lower(name);
  // Visibility lives in m_visible and not in the map, so triggers on it can't disagree with
  // visible(). Flags missing from the map read as false.
  if (key == u"isvisible") return m_visible;
  auto it = m_flags.find(key);
  return it != m_flags.end() && it->second;
}

void Control::set_flag(std::u16string_view name, bool value) {
  const std::u16string key = ascii_lower(name);
  // Goes through the setter so that layout, form and triggers all follow; storing it in the map
  // would change nothing on screen.
  if (key == u"isvisible") {
    set_visible(value);
    return;
  }
  // A missing key is created as false, so clearing a flag that was never set fires no trigger.
  bool& slot = m_flags[key];
  if (slot == value) return;
  slot = value;
  Animator::property_changed(*this, name);
}

// QTransform applies the last added step to a point first: the centre moves to the origin, the
// turn happens there, then the point moves back and by m_x, m_y. For a 100 by 50 control turned by
// 90 degrees, the local corner (0, 0) lands at (75, -25) from m_x, m_y.
QTransform Control::local_transform() const {
  QTransform t;
  t.translate(m_x, m_y);
  if (m_rotation != 0) {
    t.translate(m_w / 2, m_h / 2);
    t.rotate(m_rotation);
    t.translate(-m_w / 2, -m_h / 2);
  }
  return t;
}

QTransform Control::to_form_transform() const {
  QTransform t = local_transform();
  for (const Control* p = parent_control(); p != nullptr; p = p->parent_control()) {
    // The left factor applies first, so a point goes through its own control, then the parent,
    // then outwards. Swapping the factors breaks the mapping as soon as a control is rotated.
    t = t * p->local_transform();
  }
  return t;
}

QPointF Control::form_to_local(QPointF p) const { return to_form_transform().inverted().map(p); }

void Control::repaint() const {
  // Does nothing for a control outside a form. No area is passed on: the whole form is
  // invalidated.
  if (Form* f = form()) f->invalidate();
}

void Control::paint(QPainter&) {}

// `p` is in the parent's coordinates and is mapped to local ones before going down to the
// children. A hidden or disabled control takes its whole branch out of the search.
Control* Control::find_hit(QPointF p) {
  if (!m_visible || !m_enabled) return nullptr;
  const QPointF local = local_transform().inverted().map(p);
  // Right and bottom edges are excluded, so of two controls meeting at x = 100 only the right one
  // is hit there.
  const bool inside = local.x() >= 0 && local.y() >= 0 && local.x() < m_w && local.y() < m_h;
  // Without clipping, children may reach outside this control and are searched even when the point
  // misses it.
  if (inside || !m_clip_children) {
    const auto& kids = children();
    // Runs from the last child to the first, so where siblings overlap the later one wins.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if (auto* c = dynamic_cast<Control*>(*it)) {
        if (Control* hit = c->find_hit(local)) return hit;
      }
    }
  }
  // With hit testing off, the control itself is passed over, but its children were still searched
  // above.
  return inside && m_hit_test ? this : nullptr;
}

// Empty parts of a layout let the pointer through to what lies behind; its children can still be
// hit.
Layout::Layout(Object* owner) : Control(owner) { set_hit_test(false); }

// ---- Image

void Image::set_bitmap(const QImage& image) {
  // Converted once here instead of at each draw; BitmapAnimation::blend() gives the same format.
  m_bitmap = image.isNull() ? image : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  repaint();
}

void Image::set_wrap_mode(WrapMode m) {
  m_wrap = m;
  repaint();
}

void Image::set_smooth(bool on) {
  m_smooth = on;
  repaint();
}

// Size in logical units: 200 by 100 pixels at a device pixel ratio of 2 count as 100 by 50.
QSizeF Image::bitmap_size() const { return m_bitmap.isNull() ? QSizeF() : m_bitmap.deviceIndependentSize(); }

namespace {
// Skin pieces drawn without smoothing land on whole device pixels, so seams
// between pieces never show a half-covered column.
QRectF snap_to_device(const QPainter& painter, QRectF r) {
  const QTransform t = painter.deviceTransform();
  // A turned rectangle has no edges along the pixel columns to snap to, and without an inverse
  // there is no way back to local units.
  if (t.isRotating() || !t.isInvertible()) return r;
  const QRectF d = t.mapRect(r);
  // Rounds the edges, not the size, so pieces that share an edge round it to the same pixel: 10.4
  // to 20.6 becomes 10 to 21.
  const QRectF snapped(QPointF(std::nearbyint(d.left()), std::nearbyint(d.top())),
                       QPointF(std::nearbyint(d.right()), std::nearbyint(d.bottom())));
  return t.inverted().mapRect(snapped);
}
}  // namespace

void Image::paint(QPainter& painter) {
  if (m_bitmap.isNull() || width() <= 0 || height() <= 0) return;
  painter.setRenderHint(QPainter::SmoothPixmapTransform, m_smooth);
  const QSizeF natural = bitmap_size();
  QRectF target;
  switch (m_wrap) {
    case WrapMode::original:
      // Ignores the control's size, so a larger picture reaches beyond its bounds.
      target = QRectF(QPointF(0, 0), natural);
      break;
    case WrapMode::stretch:
      target = local_rect();
      break;
    case WrapMode::fit: {
      // The smaller ratio lets the whole picture fit, enlarging it if need be: 100 by 100 in a 200
      // by 100 control gives min(2, 1) = 1 and is centred at x = 50.
      const double s = std::min(width() / natural.width(), height() / natural.height());
      const QSizeF sz = natural * s;
      target = QRectF(QPointF((width() - sz.width()) / 2, (height() - sz.height()) / 2), sz);
      break;
    }
  }
  if (!m_smooth) target = snap_to_device(painter, target);
  painter.drawImage(target, m_bitmap);
}

// ---- Rectangle

void Rectangle::set_fill(QColor c) {
  m_fill = c;
  repaint();
}

void Rectangle::set_stroke(QColor c, float thickness) {
  m_stroke = c;
  m_stroke_thickness = thickness;
  repaint();
}

void Rectangle::set_corner_radius(float r) {
  m_radius = r;
  repaint();
}

void Rectangle::paint(QPainter& painter) {
  painter.setRenderHint(QPainter::Antialiasing, m_radius > 0);
  painter.setBrush(m_fill);
  if (m_stroke.alpha() == 0) {
    painter.setPen(Qt::NoPen);
  } else {
    painter.setPen(QPen(m_stroke, m_stroke_thickness));
  }
  // A pen draws half its width on each side of the path, so the path moves in by that half and the
  // stroke stays within the bounds. A fully transparent stroke takes no inset, and the fill covers
  // the whole control.
  const float half = m_stroke.alpha() == 0 ? 0 : m_stroke_thickness / 2;
  const QRectF r = local_rect().adjusted(half, half, -half, -half);
  if (m_radius > 0) {
    painter.drawRoundedRect(r, m_radius, m_radius);
  } else {
    painter.drawRect(r);
  }
}

// ---- Text and Label

void Text::set_text(WideString text) {
  m_text = std::move(text);
  if (m_auto_size) fit_to_text();
  repaint();
}

void Text::set_style(const TextStyle& s) {
  m_style = s;
  if (m_auto_size) fit_to_text();
  repaint();
}

void Text::set_auto_size(bool on) {
  m_auto_size = on;
  // Switching it off keeps the size last fitted.
  if (on) fit_to_text();
}

QString Text::display_text() const { return to_qstring(m_text); }

float Text::text_width() const {
  // Measures display_text(), which Label overrides, so the width counts the characters drawn and
  // not the raw text.
  return static_cast<float>(QFontMetricsF(make_font(m_style)).horizontalAdvance(display_text()));
}

// The height of one line of the font, whatever the text holds.
float Text::text_height() const { return static_cast<float>(QFontMetricsF(make_font(m_style)).height()); }

void Text::fit_to_text() { set_size(text_width(), text_height()); }

void Text::paint(QPainter& painter) {
  painter.setFont(make_font(m_style));
  painter.setPen(m_style.color);
  int flags = static_cast<int>(m_h_align | m_v_align);
  if (m_word_wrap) flags |= Qt::TextWordWrap;
  painter.drawText(local_rect(), flags, display_text());
}

Label::Label(Object* owner) : Text(owner) { set_hit_test(false); }

// A single "&" is dropped and a pair gives one: "&File" becomes "File" and "A && B" becomes "A &
// B". An "&" at the very end is dropped too.
QString Label::strip_accelerators(const QString& s) {
  QString out;
  out.reserve(s.size());
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'&') {
      if (i + 1 < s.size() && s[i + 1] == u'&') {
        out += u'&';
        // Skips the second of the pair, which would otherwise be read as a new mark.
        ++i;
      }
      continue;
    }
    out += s[i];
  }
  return out;
}

QString Label::display_text() const { return strip_accelerators(to_qstring(text())); }

}  // namespace nelvo::platform::gui
