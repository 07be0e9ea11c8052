/*
 * Hosts a tree of Control nodes in one frameless, translucent Qt window. The widget translates Qt
 * events into the form's dispatch calls, which find the topmost node under the pointer and run its
 * handlers, while painting walks the same tree from parent to child. Hovered and pressed nodes are
 * kept as weak references, because a handler may delete nodes while an event is still being
 * delivered. Most handlers run through a guard that reports exceptions instead of letting them
 * unwind through Qt. A blocking run nests an event loop that hiding the window ends. Embedded
 * native widgets are moved to their node's place as the tree is painted.
 */
#include "platform/gui/form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QWindow>
#include <cmath>

#include "core/dispatcher.h"
#include "platform/gui/application.h"

namespace nelvo::platform::gui {

// The caller carries on after an exception as though the function had returned, so variables
// captured by reference keep what was written before the throw. A drag handler that throws before
// setting `accept` therefore leaves it false.
void guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    core::dispatcher().report(std::current_exception());
  }
}

namespace {

// URLs that are not local files are dropped, so a drag of web links alone yields an empty list,
// which is still offered to the nodes.
std::vector<WideString> files_of(const QMimeData* mime) {
  std::vector<WideString> files;
  if (mime == nullptr) return files;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) files.push_back(from_qstring(url.toLocalFile()));
  }
  return files;
}

// Opacity is passed down already multiplied, since QPainter::setOpacity replaces the value rather
// than scaling it: a node at 0.5 inside a parent at 0.5 paints at 0.25. An invisible or fully
// transparent node ends the walk for its whole subtree.
void paint_node(QPainter& p, Control& c, qreal opacity) {
  if (!c.visible()) return;
  const qreal o = opacity * c.opacity();
  if (o <= 0) return;
  if (auto* e = dynamic_cast<Embedded*>(&c)) e->sync();
  p.save();
  p.setTransform(c.local_transform(), true);
  p.setOpacity(o);
  c.paint(p);
  // Set after the node's own paint, so only its children are cut. Intersecting keeps the clips of
  // outer nodes in force, and restore() removes this one before the next sibling.
  if (c.clip_children()) p.setClipRect(c.local_rect(), Qt::IntersectClip);
  for (Object* o2 : c.children()) {
    if (auto* child = dynamic_cast<Control*>(o2)) paint_node(p, *child, o);
  }
  p.restore();
}

}  // namespace

class FormWidget : public QWidget {
 public:
  explicit FormWidget(Form* form) : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), m_form(form) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Without tracking, Qt reports moves only while a button is held, and hover would not work.
    setMouseTracking(true);
    setAcceptDrops(true);
  }

  // The window drag starts only once the pointer has moved a few pixels with
  // the button held: a window manager asked to move a window after a quick
  // click has already ended keeps it on the pointer until the next click.
  void arm_drag() { m_drag_armed = true; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Source mode overwrites the old pixels with transparency. Under the usual SourceOver a
    // transparent fill changes nothing, and translucent parts would build up from one paint to the
    // next.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), Qt::transparent);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    guarded([&] { m_form->paint(p); });
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    m_last_global = e->globalPosition();
    // A move below the drag threshold falls through and still reaches the tree.
    if (m_drag_armed && start_armed_drag()) return;
    if (m_dragging) {
      move((m_last_global - m_drag_offset).toPoint());
      return;
    }
    m_form->dispatch_mouse_move(e->position(), e->modifiers());
  }
  void mousePressEvent(QMouseEvent* e) override {
    m_last_global = e->globalPosition();
    m_press_global = m_last_global;
    m_form->dispatch_mouse_press(e->position(), e->button(), e->modifiers());
  }
  // Qt sends this in place of the second press of a quick pair. Passing it on as a press gives the
  // node its second down and click.
  void mouseDoubleClickEvent(QMouseEvent* e) override { mousePressEvent(e); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    m_last_global = e->globalPosition();
    m_drag_armed = false;
    // This release belongs to the window drag. The tree misses nothing by it, because a drag
    // starts only while no node is pressed.
    if (m_dragging) {
      m_dragging = false;
      return;
    }
    m_form->dispatch_mouse_release(e->position(), e->button(), e->modifiers());
  }
  void wheelEvent(QWheelEvent* e) override {
    m_form->dispatch_wheel(e->position(), e->angleDelta(), e->modifiers());
    e->accept();
  }
  void leaveEvent(QEvent*) override { m_form->dispatch_leave(); }
  void keyPressEvent(QKeyEvent* e) override {
    // Only the first UTF-16 unit of the text is passed on; keys that produce no text give a null
    // QChar.
    m_form->dispatch_key(true, e->key(), e->text().isEmpty() ? QChar() : e->text()[0], e->modifiers());
  }
  void keyReleaseEvent(QKeyEvent* e) override {
    m_form->dispatch_key(false, e->key(), e->text().isEmpty() ? QChar() : e->text()[0], e->modifiers());
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (m_form->dispatch_drag_over(e->position(), files_of(e->mimeData()))) {
      e->acceptProposedAction();
    } else {
      e->ignore();
    }
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (m_form->dispatch_drag_over(e->position(), files_of(e->mimeData()))) {
      e->acceptProposedAction();
    } else {
      e->ignore();
    }
  }
  void dropEvent(QDropEvent* e) override {
    if (m_form->dispatch_drop(e->position(), files_of(e->mimeData()))) e->acceptProposedAction();
  }
  void closeEvent(QCloseEvent* e) override {
    // The window system asks; the form decides and hides itself.
    e->ignore();
    guarded([&] { m_form->close(); });
  }
  void resizeEvent(QResizeEvent* e) override { m_form->host_resized(e->size()); }
  void moveEvent(QMoveEvent* e) override { m_form->host_moved(e->pos()); }

 private:
  // True when the armed drag began (the event is the drag's, not the tree's).
  // The release disarms it: until then the button is held (the window has
  // the pointer from the press on).
  bool start_armed_drag() {
    // The length is the sum of both axes: with a start distance of 10, a move of 6 right and 4
    // down is enough.
    if ((m_last_global - m_press_global).manhattanLength() < QApplication::startDragDistance()) return false;
    m_drag_armed = false;
    // A press that a node took (a button that came back to life under it)
    // is that node's, never a drag.
    if (m_form->pressed() != nullptr) return false;
    QWindow* w = windowHandle();
    if (w != nullptr && w->startSystemMove()) return true;
    // No window manager to move it: the window follows the pointer from
    // where the press was.
    m_dragging = true;
    // The offset is the press point within the window. With the press at (500, 300) and the window
    // at (450, 280) it is (50, 20), so a pointer at (520, 310) puts the window at (470, 290).
    m_drag_offset = m_press_global - QPointF(pos());
    move((m_last_global - m_drag_offset).toPoint());
    return true;
  }

  Form* m_form;
  // Set by arm_drag() and cleared by the release or once the threshold is passed.
  bool m_drag_armed = false;
  // True only while the widget moves itself; a move run by the window system leaves it false.
  bool m_dragging = false;
  QPointF m_drag_offset;
  QPointF m_press_global;
  QPointF m_last_global;
};

Form::Form(Object* owner) : Object(owner), m_widget(new FormWidget(this)) {}

Form::~Form() {
  // The tree goes first so that no node reaches a half-gone window.
  while (!children().empty()) delete children().back();
  delete m_widget;
  // invalidate() tests this pointer and does nothing once it is null.
  m_widget = nullptr;
}

QWidget* Form::widget() const { return m_widget; }

// The new numbers are stored before setGeometry, so the resize event it causes finds them equal in
// host_resized() and returns without a second realign or on_resize. Negative sizes become 0, and a
// pure move runs neither of the two.
void Form::set_bounds(int left, int top, int width, int height) {
  width = std::max(0, width);
  height = std::max(0, height);
  const bool sized = width != m_width || height != m_height;
  m_left = left;
  m_top = top;
  m_width = width;
  m_height = height;
  m_widget->setGeometry(left, top, width, height);
  if (sized) {
    realign();
    if (on_resize) guarded([&] { on_resize(*this); });
  }
  invalidate();
}

// Reached for every resize event. Only a size that differs from the stored one, such as one set by
// the window system, is taken over here.
void Form::host_resized(QSize size) {
  if (size.width() == m_width && size.height() == m_height) return;
  m_width = size.width();
  m_height = size.height();
  realign();
  if (on_resize) guarded([&] { on_resize(*this); });
}

void Form::host_moved(QPoint pos) {
  m_left = pos.x();
  m_top = pos.y();
}

void Form::set_padding(Margins p) {
  m_padding = p;
  realign();
}

// A call that arrives while the children are being placed is dropped, so placing a child cannot
// start the layout again from within.
void Form::realign() {
  if (m_aligning) return;
  m_aligning = true;
  align_children(children(), QRectF(m_padding.left, m_padding.top, m_width - m_padding.left - m_padding.right,
                                    m_height - m_padding.top - m_padding.bottom));
  m_aligning = false;
}

void Form::children_changed() {
  realign();
  invalidate();
}

void Form::set_fill(QColor c) {
  m_fill = c;
  invalidate();
}

void Form::set_caption(WideString caption) {
  m_caption = std::move(caption);
  m_widget->setWindowTitle(to_qstring(m_caption));
}

bool Form::visible() const { return m_widget->isVisible(); }

bool Form::minimized() const { return m_widget->isMinimized(); }

// on_show runs before the window is mapped, so what it changes is in place for the first paint. On
// a form already visible nothing happens, not even the raise.
void Form::show() {
  if (visible()) return;
  if (on_show) guarded([&] { on_show(*this); });
  m_widget->show();
  // Mapping alone keeps a window where its native window was stacked when it
  // was made, and leaves the keyboard where it was: without a window manager
  // a box shown again would open beneath the window that asked.
  activate();
}

void Form::activate() {
  if (!visible()) return;
  // Clears only the minimized bit, so a maximized window comes back maximized.
  if (m_widget->isMinimized()) m_widget->setWindowState(m_widget->windowState() & ~Qt::WindowMinimized);
  // The offscreen platform stacks nothing (and says so at every raise).
  if (QGuiApplication::platformName() != QStringLiteral("offscreen")) m_widget->raise();
  m_widget->activateWindow();
}

// The exit code of a blocking loop that the window itself ended; anything
// else came from program termination.
constexpr int kBlockingEnded = 1;

// The loop is told to exit before the visibility test, so a blocking wait is ended even if the
// window is already hidden. The rest runs only on a real change to hidden: hover is cleared with
// its leave events, and the pressed node is forgotten without a mouse-up or click.
void Form::hide() {
  if (m_loop != nullptr) m_loop->exit(kBlockingEnded);
  if (!visible()) return;
  m_widget->hide();
  set_hovered(nullptr);
  m_pressed.reset();
  guarded([&] { hidden(); });
  if (on_hide) guarded([&] { on_hide(*this); });
}

// The query runs unguarded: its exception passes to the caller and leaves the window open. The
// application is told last, after the window is hidden and on_close has run.
void Form::close() {
  bool can_close = true;
  if (on_close_query) on_close_query(*this, can_close);
  if (!can_close) return;
  hide();
  if (on_close) on_close(*this);
  Application::instance().form_closed(this);
}

// Returns the value given to end_blocking(), 0 when the window was hidden some other way, or -1
// when it was already running or the program is terminating.
int Form::run_blocking(Form* owner) {
  if (m_loop != nullptr) return -1;  // already running: a second wait would never end
  if (owner != nullptr) {
    // A transient top level, not a modal one: the owner keeps working.
    m_widget->setParent(owner->widget(), m_widget->windowFlags() | Qt::Window);
    // setParent hides the widget and resets its position, so the stored geometry is applied again
    // before show().
    m_widget->setGeometry(m_left, m_top, m_width, m_height);
  }
  m_blocking_result = 0;
  QEventLoop loop;
  m_loop = &loop;
  show();
  // hide() may have run already (from on_show); then there is nothing to wait for.
  // After QCoreApplication::exit() every nested loop returns at once.
  const int code = visible() ? loop.exec() : kBlockingEnded;
  // Cleared first because `loop` is local to this call, and the hide() below would otherwise call
  // exit on it.
  m_loop = nullptr;
  if (code != kBlockingEnded || Application::instance().terminated()) {
    hide();
    return -1;
  }
  return m_blocking_result;
}

// The result must be stored before hide(), which ends the loop that run_blocking() waits in.
void Form::end_blocking(int result) {
  m_blocking_result = result;
  hide();
}

// Only arms the drag; the window starts moving from a later mouse move.
void Form::start_window_drag() { m_widget->arm_drag(); }

void Form::start_window_resize(Qt::Edges edges) {
  // The handle is null until the native window exists, and then the request is ignored.
  if (QWindow* w = m_widget->windowHandle()) w->startSystemResize(edges);
}

qreal Form::device_pixel_ratio() const { return m_widget->devicePixelRatioF(); }

void Form::invalidate() {
  // update() only schedules a paint, so several changes in a row are merged into one.
  if (m_widget != nullptr && m_widget->isVisible()) m_widget->update();
}

void Form::paint(QPainter& painter) {
  if (m_fill.alpha() != 0) painter.fillRect(QRectF(0, 0, m_width, m_height), m_fill);
  for (Object* o : children()) {
    if (auto* c = dynamic_cast<Control*>(o)) paint_node(painter, *c, 1.0);
  }
}

// Sizes round up so that no edge is lost: a width of 101 at a ratio of 1.5 gives 152 pixels.
// Setting the ratio before painting lets the tree draw in form units.
QImage Form::render(qreal dpr) {
  QImage img(static_cast<int>(std::ceil(m_width * dpr)), static_cast<int>(std::ceil(m_height * dpr)),
             QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(Qt::transparent);
  QPainter p(&img);
  paint(p);
  p.end();
  return img;
}

Control* Form::hit(QPointF p) const {
  const auto& kids = children();
  // Last child first, the reverse of the paint order, so the node drawn on top wins.
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    if (auto* c = dynamic_cast<Control*>(*it)) {
      if (Control* h = c->find_hit(p)) return h;
    }
  }
  return nullptr;
}

// The new node is recorded before any handler runs, so a nested call sees the current state. After
// the leave handlers the node gets its enter events only if it still exists and is still the
// hovered one. The cursor is taken from whatever is hovered at the end.
void Form::set_hovered(Control* node) {
  Control* old = m_hovered.get();
  if (old == node) return;
  m_hovered.reset(node);
  Weak<Control> keep(node);
  if (old != nullptr) {
    guarded([&] { old->set_flag(u"IsMouseOver", false); });
    Weak<Control> w(old);
    if (w && old->on_mouse_leave) guarded([&] { old->on_mouse_leave(*old); });
  }
  node = keep.get();
  if (node != nullptr && m_hovered == node) {
    guarded([&] { node->set_flag(u"IsMouseOver", true); });
    if (keep && node->on_mouse_enter) guarded([&] { node->on_mouse_enter(*node); });
  }
  if (Control* h = m_hovered.get()) {
    m_widget->setCursor(h->cursor());
  } else {
    m_widget->unsetCursor();
  }
}

void Form::dispatch_mouse_move(QPointF p, Qt::KeyboardModifiers shift) {
  m_last_mouse = p;
  Control* pressed = m_pressed.get();
  // While a capturing node is pressed it gets every move in its own coordinates, possibly negative
  // or beyond its size, and hover stays frozen.
  if (pressed != nullptr && pressed->auto_capture()) {
    const QPointF l = pressed->form_to_local(p);
    if (pressed->on_mouse_move) guarded([&] { pressed->on_mouse_move(*pressed, shift, l.x(), l.y()); });
    return;
  }
  set_hovered(hit(p));
  if (Control* h = m_hovered.get()) {
    const QPointF l = h->form_to_local(p);
    if (h->on_mouse_move) guarded([&] { h->on_mouse_move(*h, shift, l.x(), l.y()); });
  }
}

void Form::dispatch_mouse_press(QPointF p, Qt::MouseButton button, Qt::KeyboardModifiers shift) {
  m_last_mouse = p;
  guarded([&] { pressing(); });
  Control* node = hit(p);
  set_hovered(node);
  // Read again because the enter and leave handlers may have deleted the node or moved the hover.
  node = m_hovered.get();
  m_pressed.reset(node);
  if (node == nullptr) return;
  const QPointF l = node->form_to_local(p);
  if (node->on_mouse_down) guarded([&] { node->on_mouse_down(*node, button, shift, l.x(), l.y()); });
}

void Form::dispatch_mouse_release(QPointF p, Qt::MouseButton button, Qt::KeyboardModifiers shift) {
  m_last_mouse = p;
  Weak<Control> pressed = m_pressed;
  // Cleared before the handlers run, so they already see the press as over.
  m_pressed.reset();
  Control* target = pressed.get();
  if (target != nullptr) {
    const QPointF l = target->form_to_local(p);
    if (target->on_mouse_up) guarded([&] { target->on_mouse_up(*target, button, shift, l.x(), l.y()); });
    target = pressed.get();
    // A click needs the release over the very node that was pressed; a child of it does not count.
    // The pointer was fetched again since on_mouse_up may have deleted the node.
    if (target != nullptr && hit(p) == target && target->on_click) guarded([&] { target->on_click(*target); });
  }
  // Catches up the hover, which a captured press kept frozen.
  set_hovered(hit(p));
}

void Form::dispatch_wheel(QPointF p, QPoint angle_delta, Qt::KeyboardModifiers shift) {
  m_last_mouse = p;
  const int delta = angle_delta.y() != 0 ? angle_delta.y() : angle_delta.x();
  // A turn in the other direction drops what was gathered the other way.
  if ((delta > 0 && m_wheel_accum < 0) || (delta < 0 && m_wheel_accum > 0)) m_wheel_accum = 0;
  // Fine-grained wheels send small deltas, gathered here into steps of 120. Three turns of 50 make
  // 150: one step goes out and 30 stays. A following -40 first drops the 30 and leaves -40.
  m_wheel_accum += delta;
  while (std::abs(m_wheel_accum) >= 120) {
    const int step = m_wheel_accum > 0 ? 120 : -120;
    m_wheel_accum -= step;
    for (Weak<Control> c(hit(p)); c; c.reset(c->parent_control())) {
      Control* node = c.get();
      if (!node->on_mouse_wheel) continue;
      bool handled = false;
      guarded([&] { node->on_mouse_wheel(*node, shift, step, handled); });
      if (handled) break;
    }
  }
}

void Form::dispatch_leave() {
  // A capturing node keeps its hover outside the window until the release.
  if (m_pressed && m_pressed->auto_capture()) return;
  set_hovered(nullptr);
}

bool Form::dispatch_drag_over(QPointF p, const std::vector<WideString>& files) {
  // The nearest node with a handler decides alone; its refusal is not passed on to its parents.
  for (Control* c = hit(p); c != nullptr; c = c->parent_control()) {
    if (!c->on_drag_over) continue;
    bool accept = false;
    guarded([&] { c->on_drag_over(*c, files, accept); });
    return accept;
  }
  return false;
}

bool Form::dispatch_drop(QPointF p, const std::vector<WideString>& files) {
  for (Control* c = hit(p); c != nullptr; c = c->parent_control()) {
    if (!c->on_drag_over && !c->on_drag_drop) continue;
    // A node with only on_drag_drop takes the files unasked; one with on_drag_over is asked again
    // at the drop.
    bool accept = !c->on_drag_over;
    if (c->on_drag_over) guarded([&] { c->on_drag_over(*c, files, accept); });
    if (!accept || !c->on_drag_drop) return false;
    guarded([&] { c->on_drag_drop(*c, files); });
    return true;
  }
  return false;
}

void Form::dispatch_key(bool down, int key, QChar ch, Qt::KeyboardModifiers shift) {
  auto& handler = down ? on_key_down : on_key_up;
  if (handler) guarded([&] { handler(*this, key, ch, shift); });
}

// Once the node is no longer visible and enabled up to the form, a press or hover on it or on a
// descendant is dropped. The hover goes through set_hovered(), so leave events still fire.
void Form::node_state_changed(Control* node) {
  auto within = [node](Control* c) {
    for (; c != nullptr; c = c->parent_control()) {
      if (c == node) return true;
    }
    return false;
  };
  if (within(m_pressed.get()) && !(node->absolute_visible() && node->absolute_enabled())) m_pressed.reset();
  if (within(m_hovered.get()) && !(node->absolute_visible() && node->absolute_enabled())) set_hovered(nullptr);
}

// ---- Embedded

Embedded::~Embedded() { delete m_native; }

// The node owns the widget: the previous one is deleted here and the last one in the destructor.
void Embedded::set_native(QWidget* w) {
  if (w == m_native) return;
  delete m_native;
  m_native = w;
  sync();
}

void Embedded::sync() {
  if (m_native == nullptr) return;
  Form* f = form();
  if (f == nullptr) {
    m_native->hide();
    return;
  }
  if (m_native->parentWidget() != f->widget()) m_native->setParent(f->widget());
  // Rounds outwards to whole pixels: a node from 10.4 to 30.6 covers 10 to 31. A rotated node gets
  // its upright bounding box.
  m_native->setGeometry(form_rect().toAlignedRect());
  // Must follow setParent, which hides the widget.
  m_native->setVisible(absolute_visible());
}

}  // namespace nelvo::platform::gui
