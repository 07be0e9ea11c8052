// Form: one frameless, translucent top-level QWidget hosting a tree of drawn
// controls, and the dispatcher of that tree's mouse, wheel, key and drop
// events.
//
// Dispatcher rules (what the kit relies on):
//  - hover: one hovered node per form, the hit node under the pointer;
//    entering a hit-testable child is a leave for its parent. The hovered
//    node's "IsMouseOver" is true, which starts hover animations.
//  - press: delivered to the hit node, which becomes the pressed node; a
//    double click is delivered as a second press.
//  - release: delivered to the pressed node (wherever the pointer is now);
//    a click follows only when the release hits the pressed node too.
//  - move: to the hovered node; to the pressed node instead while a press
//    that began on an auto-capture node is held.
//  - wheel: `angleDelta` adds up; each full 120 is one step of +-120,
//    offered to the hit node and then up its parents until one handles it.
//  - drops: offered to the hit node and up its parents, to the first with a
//    drag-over handler that accepts.
//  - the last pointer position is kept here, never read from QCursor.
// Every callback runs inside an exception boundary: an exception goes to the
// main dispatcher's handler and never into Qt.
//
// `set_bounds` moves and resizes the window and runs the resize handling at
// once (Qt delays resize events of hidden widgets). `show()` runs OnShow
// before the window is mapped.
#pragma once

#include <QEventLoop>
#include <QImage>
#include <QPointF>
#include <QWidget>
#include <functional>
#include <vector>

#include "platform/gui/control.h"

namespace nelvo::platform::gui {

class FormWidget;

class Form : public Object {
 public:
  explicit Form(Object* owner = nullptr);
  ~Form() override;

  // The native window (for embedding real edits and for tests).
  QWidget* widget() const;

  int left() const { return m_left; }
  int top() const { return m_top; }
  int width() const { return m_width; }
  int height() const { return m_height; }
  virtual void set_bounds(int left, int top, int width, int height);
  void set_size(int width, int height) { set_bounds(m_left, m_top, width, height); }
  void set_position(int left, int top) { set_bounds(left, top, m_width, m_height); }

  const Margins& padding() const { return m_padding; }
  void set_padding(Margins p);
  void realign();

  QColor fill() const { return m_fill; }
  void set_fill(QColor c);
  const WideString& caption() const { return m_caption; }
  void set_caption(WideString caption);

  bool visible() const;
  // Shows a hidden window above the others with the keyboard (on_show runs
  // before it is mapped); a window already shown is left as it is.
  void show();
  // Brings a shown window back from the task bar, above every other window,
  // and gives it the keyboard. No window manager needs to be there: the
  // program asks the X server itself.
  void activate();
  // On the task bar (shown, but minimized).
  bool minimized() const;
  void hide();
  // Asks on_close_query, then hides and raises on_close.
  void close();
  // Shows the window as a top level transient for `owner` (may be null),
  // above it with the keyboard, and runs a nested event loop until it is
  // hidden or closed: timers, painting and other windows keep running.
  // Returns the result given to end_blocking(), 0 when closed without one,
  // -1 when program termination ended the loop. Objects queued with
  // deleteLater are not freed inside.
  int run_blocking(Form* owner);
  // Ends run_blocking() with `result` and hides the window.
  void end_blocking(int result);
  bool blocking() const { return m_loop != nullptr; }
  // Moves the window with the pointer while the button is held, from the
  // moment the pointer has moved a few pixels (a click moves nothing); a
  // press that a node of the tree took never drags.
  void start_window_drag();
  // Resizes the window from `edges` with the pointer (window system only).
  void start_window_resize(Qt::Edges edges);
  qreal device_pixel_ratio() const;

  std::function<void(Form&)> on_show;
  std::function<void(Form&)> on_hide;
  std::function<void(Form&)> on_resize;
  std::function<void(Form&)> on_close;
  std::function<void(Form&, bool& can_close)> on_close_query;
  std::function<void(Form&, int key, QChar ch, Qt::KeyboardModifiers shift)> on_key_down;
  std::function<void(Form&, int key, QChar ch, Qt::KeyboardModifiers shift)> on_key_up;

  // The dispatcher; points are in form coordinates.
  Control* hit(QPointF p) const;
  Control* hovered() const { return m_hovered.get(); }
  Control* pressed() const { return m_pressed.get(); }
  QPointF last_mouse_position() const { return m_last_mouse; }
  void dispatch_mouse_move(QPointF p, Qt::KeyboardModifiers shift = {});
  void dispatch_mouse_press(QPointF p, Qt::MouseButton button, Qt::KeyboardModifiers shift = {});
  void dispatch_mouse_release(QPointF p, Qt::MouseButton button, Qt::KeyboardModifiers shift = {});
  void dispatch_wheel(QPointF p, QPoint angle_delta, Qt::KeyboardModifiers shift = {});
  void dispatch_leave();
  bool dispatch_drag_over(QPointF p, const std::vector<WideString>& files);
  bool dispatch_drop(QPointF p, const std::vector<WideString>& files);
  void dispatch_key(bool down, int key, QChar ch, Qt::KeyboardModifiers shift);
  // A node changed visibility or enabled state: drop hover and press on it.
  void node_state_changed(Control* node);

  void invalidate();
  // Paints the whole tree (the window's contents) with `painter`.
  void paint(QPainter& painter);
  // The window's contents as an image at `dpr` device pixels per unit.
  QImage render(qreal dpr = 1);

 protected:
  void children_changed() override;
  // Runs whenever the window goes from shown to hidden, by whatever route
  // (hide, close, the end of a blocking wait), before on_hide.
  virtual void hidden() {}
  // Runs at every press on the window, before the tree gets it: a window
  // may come forward first, so that the press reaches it as it is then.
  virtual void pressing() {}

 private:
  friend class FormWidget;
  void host_resized(QSize size);
  void host_moved(QPoint pos);
  void set_hovered(Control* node);

  FormWidget* m_widget = nullptr;
  int m_left = 0, m_top = 0, m_width = 0, m_height = 0;
  Margins m_padding;
  QColor m_fill = Qt::transparent;
  WideString m_caption;
  Weak<Control> m_hovered;
  Weak<Control> m_pressed;
  QPointF m_last_mouse;
  int m_wheel_accum = 0;
  QEventLoop* m_loop = nullptr;
  int m_blocking_result = 0;
  bool m_aligning = false;
};

// A real Qt widget (a line or text edit) placed over a node of the tree; the
// widget follows the node's form rectangle and visibility. Owns the widget.
class Embedded : public Control {
 public:
  explicit Embedded(Object* owner = nullptr) : Control(owner) {}
  ~Embedded() override;
  QWidget* native() const { return m_native; }
  void set_native(QWidget* w);
  // Moves the widget onto the node again (the form calls it when painting).
  void sync();

 protected:
  void resized() override { sync(); }

 private:
  QWidget* m_native = nullptr;
};

// Runs `fn`, handing any exception to the main dispatcher's handler.
void guarded(const std::function<void()>& fn);

}  // namespace nelvo::platform::gui
