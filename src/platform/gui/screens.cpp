/*
 * Answers which screens there are and which one holds a point. Callers go through
 * `Screens::current()`, which yields an installed replacement or else the Qt implementation; the
 * shared lookups in the base class rest on the list that `screens()` returns, built afresh on each
 * call.
 */
#include "platform/gui/screens.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/gui/control.h"

namespace nelvo::platform::gui {

namespace {
// Not owned: whoever installs a replacement must keep it alive until it is taken out with nullptr.
Screens* g_current = nullptr;
}

ScreenInfo Screens::primary() const {
  auto list = screens();
  if (list.empty()) {
    ScreenInfo s;
    s.geometry = s.available = QRect(0, 0, 1920, 1080);
    return s;
  }
  return list.front();
}

ScreenInfo Screens::screen_at(QPoint p) const {
  for (const auto& s : screens()) {
    if (s.geometry.contains(p)) return s;
  }
  return primary();
}

Screens& Screens::current() {
  static QtScreens qt;
  return g_current != nullptr ? *g_current : qt;
}

void Screens::set_current(Screens* s) { g_current = s; }

// The primary screen goes in first because `primary()` takes the front of the list, and
// `screen_at()` prefers it where geometries overlap.
std::vector<ScreenInfo> QtScreens::screens() const {
  std::vector<ScreenInfo> out;
  QScreen* primary = QGuiApplication::primaryScreen();
  auto add = [&out](QScreen* s) {
    ScreenInfo i;
    i.name = from_qstring(s->name());
    i.geometry = s->geometry();
    i.available = s->availableGeometry();
    i.device_pixel_ratio = s->devicePixelRatio();
    i.logical_dpi = s->logicalDotsPerInch();
    out.push_back(std::move(i));
  };
  if (primary != nullptr) add(primary);
  for (QScreen* s : QGuiApplication::screens()) {
    if (s != primary) add(s);
  }
  return out;
}

}  // namespace nelvo::platform::gui
