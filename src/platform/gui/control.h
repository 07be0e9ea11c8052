// Control: a drawn node of a form's retained tree, and the basic drawn nodes.
//
// Geometry is float and relative to the parent (a Control or the Form).
// Rotation turns the node about its centre. Opacity multiplies down the tree;
// opacity 0 still takes hits, an invisible node neither paints nor hits (nor
// do its children). A disabled node and its children take no hits either.
//
// Hit test rules: the topmost visible, enabled node whose `hit_test` is on
// wins, children before their parent. A node without `hit_test` is
// transparent for the mouse, but its children still take hits. Defaults:
// Layout and Label take no hits; Image, Rectangle, Text and Frame do.
//
// Alignment: children with an align other than `none` are placed by their
// parent whenever its size, its padding or its child list changes: first
// top/bottom/left/right docking in child order, then `client` fills what is
// left and `center` centres in it; margins keep a node apart from the area.
//
// Named boolean properties ("IsMouseOver", "IsVisible" and whatever the kit
// adds, such as "IsActive" or "IsOpen") compare without case; a change starts
// the node's child animations whose trigger names it (see animation.h).
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QTransform>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gui/object.h"

namespace nelvo::platform::gui {

class Form;

// ASCII letters in lower case, the rest as it is: property and flag names,
// and the words of an animation's settings, match without case.
std::u16string ascii_lower(std::u16string_view s);

enum class Align { none, client, center, left, top, right, bottom };

struct Margins {
  float left = 0, top = 0, right = 0, bottom = 0;
};

class Control;
using NotifyEvent = std::function<void(Control& sender)>;
using MouseEvent =
    std::function<void(Control& sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, float x, float y)>;
using MouseMoveEvent = std::function<void(Control& sender, Qt::KeyboardModifiers shift, float x, float y)>;
// `delta` is one wheel step: +120 or -120. Set `handled` to stop the bubbling.
using MouseWheelEvent =
    std::function<void(Control& sender, Qt::KeyboardModifiers shift, int delta, bool& handled)>;
using DragOverEvent = std::function<void(Control& sender, const std::vector<WideString>& files, bool& accept)>;
using DropEvent = std::function<void(Control& sender, const std::vector<WideString>& files)>;

class Control : public Object {
 public:
  explicit Control(Object* owner = nullptr);
  ~Control() override;

  void set_parent(Object* parent) override;
  // The parent when it is a control (nullptr on a form or detached).
  Control* parent_control() const;
  // The form this node is on, through its parents; nullptr when none.
  Form* form() const;

  // Geometry, relative to the parent.
  float x() const { return m_x; }
  float y() const { return m_y; }
  float width() const { return m_w; }
  float height() const { return m_h; }
  QPointF position() const { return {m_x, m_y}; }
  QRectF local_rect() const { return {0, 0, m_w, m_h}; }
  void set_x(float x) { set_bounds(x, m_y, m_w, m_h); }
  void set_y(float y) { set_bounds(m_x, y, m_w, m_h); }
  void set_position(float x, float y) { set_bounds(x, y, m_w, m_h); }
  void set_width(float w) { set_bounds(m_x, m_y, w, m_h); }
  void set_height(float h) { set_bounds(m_x, m_y, m_w, h); }
  void set_size(float w, float h) { set_bounds(m_x, m_y, w, h); }
  // Negative sizes are taken as 0.
  virtual void set_bounds(float x, float y, float w, float h);

  Align align() const { return m_align; }
  void set_align(Align a);
  const Margins& margins() const { return m_margins; }
  void set_margins(Margins m);
  const Margins& padding() const { return m_padding; }
  void set_padding(Margins p);
  // Places the aligned children inside this node.
  void realign();

  float opacity() const { return m_opacity; }
  void set_opacity(float o);
  // Degrees, clockwise, about the centre.
  float rotation() const { return m_rotation; }
  void set_rotation(float degrees);
  bool clip_children() const { return m_clip_children; }
  void set_clip_children(bool on);
  bool hit_test() const { return m_hit_test; }
  void set_hit_test(bool on) { m_hit_test = on; }
  bool visible() const { return m_visible; }
  void set_visible(bool on);
  bool enabled() const { return m_enabled; }
  virtual void set_enabled(bool on);
  // Visible and enabled up to the form.
  bool absolute_visible() const;
  bool absolute_enabled() const;
  // Keeps mouse moves coming while a press that began here is held, even
  // outside the node (scroll bars, sliders, surfaces).
  bool auto_capture() const { return m_auto_capture; }
  void set_auto_capture(bool on) { m_auto_capture = on; }
  Qt::CursorShape cursor() const { return m_cursor; }
  void set_cursor(Qt::CursorShape c) { m_cursor = c; }

  // Named boolean properties for animation triggers.
  bool flag(std::u16string_view name) const;
  void set_flag(std::u16string_view name, bool value);
  bool is_mouse_over() const { return flag(u"IsMouseOver"); }

  // Coordinates.
  QTransform local_transform() const;     // local -> parent
  QTransform to_form_transform() const;   // local -> form
  QPointF local_to_form(QPointF p) const { return to_form_transform().map(p); }
  QPointF form_to_local(QPointF p) const;
  // The node's rectangle in form coordinates (its bounding box when rotated).
  QRectF form_rect() const { return to_form_transform().mapRect(local_rect()); }

  // Asks the form to paint again.
  void repaint() const;

  // Painting of this node alone, in local coordinates; children follow.
  virtual void paint(QPainter& painter);

  // The node under `p` (parent coordinates) by the hit-test rules, or nullptr.
  Control* find_hit(QPointF p);

  // Events, raised by the form's dispatcher (the platform's events).
  NotifyEvent on_mouse_enter;
  NotifyEvent on_mouse_leave;
  MouseEvent on_mouse_down;
  MouseEvent on_mouse_up;
  MouseMoveEvent on_mouse_move;
  NotifyEvent on_click;
  MouseWheelEvent on_mouse_wheel;
  NotifyEvent on_resize;
  NotifyEvent on_paint;
  DragOverEvent on_drag_over;
  DropEvent on_drag_drop;

 protected:
  void children_changed() override;
  // After the size changed (before on_resize).
  virtual void resized() {}

 private:
  friend class Form;
  void place_in(QRectF area);

  float m_x = 0, m_y = 0, m_w = 0, m_h = 0;
  Align m_align = Align::none;
  Margins m_margins;
  Margins m_padding;
  float m_opacity = 1;
  float m_rotation = 0;
  bool m_clip_children = false;
  bool m_hit_test = true;
  bool m_visible = true;
  bool m_enabled = true;
  bool m_auto_capture = false;
  bool m_aligning = false;
  Qt::CursorShape m_cursor = Qt::ArrowCursor;
  std::map<std::u16string, bool> m_flags;  // keys lower-case
};

// A container that takes no hits and draws nothing.
class Layout : public Control {
 public:
  explicit Layout(Object* owner = nullptr);
};

// A container that takes hits (a frame of a window).
class Frame : public Control {
 public:
  explicit Frame(Object* owner = nullptr) : Control(owner) {}
};

enum class WrapMode { original, stretch, fit };

// A picture. `original` draws it at its own size at the top left, `stretch`
// fills the node, `fit` scales it keeping its aspect ratio, centred.
class Image : public Control {
 public:
  explicit Image(Object* owner = nullptr) : Control(owner) {}
  const QImage& bitmap() const { return m_bitmap; }
  // Stored premultiplied; the image's device pixel ratio gives its size in
  // pixels of the form.
  void set_bitmap(const QImage& image);
  WrapMode wrap_mode() const { return m_wrap; }
  void set_wrap_mode(WrapMode m);
  // Off: scaled pictures are drawn without smoothing (skin pieces).
  bool smooth() const { return m_smooth; }
  void set_smooth(bool on);
  // The picture's size in form units.
  QSizeF bitmap_size() const;
  void paint(QPainter& painter) override;

 private:
  QImage m_bitmap;
  WrapMode m_wrap = WrapMode::fit;
  bool m_smooth = true;
};

class Rectangle : public Control {
 public:
  explicit Rectangle(Object* owner = nullptr) : Control(owner) {}
  QColor fill() const { return m_fill; }
  void set_fill(QColor c);
  QColor stroke() const { return m_stroke; }
  void set_stroke(QColor c, float thickness = 1);
  void set_corner_radius(float r);
  void paint(QPainter& painter) override;

 private:
  QColor m_fill = Qt::white;
  QColor m_stroke = Qt::transparent;
  float m_stroke_thickness = 1;
  float m_radius = 0;
};

struct TextStyle {
  QString family = QStringLiteral("Arial");
  float pixel_size = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  QColor color = Qt::black;
};

// A font at a pixel size, the one way the kit makes fonts.
QFont make_font(const TextStyle& style);
// Rounds halves to even, as the kit's layout does everywhere.
float round_even(float v);

// Canvas text: "&" is an ordinary character.
class Text : public Control {
 public:
  explicit Text(Object* owner = nullptr) : Control(owner) {}
  const WideString& text() const { return m_text; }
  virtual void set_text(WideString text);
  const TextStyle& style() const { return m_style; }
  void set_style(const TextStyle& s);
  void set_h_align(Qt::Alignment a) { m_h_align = a; repaint(); }
  void set_v_align(Qt::Alignment a) { m_v_align = a; repaint(); }
  void set_word_wrap(bool on) { m_word_wrap = on; repaint(); }
  // Sizes the node to its text whenever the text or style changes.
  void set_auto_size(bool on);
  // Width and height of the text as shown, by QFontMetricsF.
  float text_width() const;
  float text_height() const;
  void paint(QPainter& painter) override;

 protected:
  // The text as painted (labels drop accelerator marks).
  virtual QString display_text() const;
  void fit_to_text();

 private:
  WideString m_text;
  TextStyle m_style;
  Qt::Alignment m_h_align = Qt::AlignLeft;
  Qt::Alignment m_v_align = Qt::AlignVCenter;
  bool m_word_wrap = false;
  bool m_auto_size = false;
};

// A caption: "&" marks an accelerator and is not shown, "&&" shows "&".
// Takes no hits.
class Label : public Text {
 public:
  explicit Label(Object* owner = nullptr);
  // The caption without accelerator marks.
  static QString strip_accelerators(const QString& s);

 protected:
  QString display_text() const override;
};

// Places the aligned nodes of `children` inside `area` (see above).
void align_children(const std::vector<Object*>& children, QRectF area);

QString to_qstring(const WideString& s);
WideString from_qstring(const QString& s);

}  // namespace nelvo::platform::gui
