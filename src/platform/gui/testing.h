// Test glue for the GUI framework: header-only, so only test binaries (which
// link Qt6::Test) pull in QTest.
//
//  - GuiClock: a ManualClock for the test; advance() fires timers and
//    animation frames in time order, then lets Qt paint what changed.
//  - hover/press/release/click/wheel/drop at a node's centre (or a point),
//    through the form's real window, as a user would.
//  - render_to_image: the form's pixels, for a few samples.
#pragma once

#include <QApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>
#include <vector>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "platform/gui/form.h"

namespace nelvo::platform::gui::testing {

class GuiClock {
 public:
  GuiClock() { core::dispatcher().reset(); }
  ~GuiClock() { core::dispatcher().reset(); }
  void advance(std::uint64_t ms) {
    m_clock->advance(ms);
    core::dispatcher().run_pending();
  }
  core::ManualClock& manual() { return *m_clock; }
  std::uint64_t ticks() { return m_clock->ticks(); }

 private:
  core::ScopedManualClock m_clock;
};

inline QPoint center_of(const Control& c) { return c.form_rect().center().toPoint(); }

inline void move_to(Form& f, QPoint p) {
  QMouseEvent e(QEvent::MouseMove, QPointF(p), f.widget()->mapToGlobal(QPointF(p)), Qt::NoButton, Qt::NoButton,
                Qt::NoModifier);
  QApplication::sendEvent(f.widget(), &e);
}
inline void hover(Form& f, const Control& c) { move_to(f, center_of(c)); }
inline void leave(Form& f) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(f.widget(), &e);
}
inline void press_at(Form& f, QPoint p, Qt::MouseButton b = Qt::LeftButton) { QTest::mousePress(f.widget(), b, {}, p); }
inline void release_at(Form& f, QPoint p, Qt::MouseButton b = Qt::LeftButton) {
  QTest::mouseRelease(f.widget(), b, {}, p);
}
inline void press(Form& f, const Control& c) { press_at(f, center_of(c)); }
inline void release(Form& f, const Control& c) { release_at(f, center_of(c)); }
inline void click(Form& f, const Control& c) {
  move_to(f, center_of(c));
  press(f, c);
  release(f, c);
}
inline void wheel_at(Form& f, QPoint p, int delta) {
  QWheelEvent e(QPointF(p), f.widget()->mapToGlobal(QPointF(p)), QPoint(), QPoint(0, delta), Qt::NoButton,
                Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(f.widget(), &e);
}
inline void wheel(Form& f, const Control& c, int delta) { wheel_at(f, center_of(c), delta); }
// Drags local files over the node and drops them; returns whether the drop
// was taken.
inline bool drop(Form& f, const Control& c, const std::vector<QString>& paths) {
  QMimeData mime;
  QList<QUrl> urls;
  for (const auto& p : paths) urls.push_back(QUrl::fromLocalFile(p));
  mime.setUrls(urls);
  const QPointF at = center_of(c);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(f.widget(), &enter);
  QDropEvent drop_event(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(f.widget(), &drop_event);
  return drop_event.isAccepted();
}
inline QImage render_to_image(Form& f, qreal dpr = 1) { return f.render(dpr); }

}  // namespace nelvo::platform::gui::testing
