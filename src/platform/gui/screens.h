// The screens the windows can go on: an interface, its Qt implementation and
// a fake for tests. `Screens::current()` is the Qt one unless a test set a
// fake.
#pragma once

#include <QPoint>
#include <QRect>
#include <vector>

#include "core/types.h"

namespace nelvo::platform::gui {

struct ScreenInfo {
  WideString name;
  QRect geometry;   // logical pixels
  QRect available;  // without panels and docks
  double device_pixel_ratio = 1;
  double logical_dpi = 96;
};

class Screens {
 public:
  virtual ~Screens() = default;
  virtual std::vector<ScreenInfo> screens() const = 0;
  // The first screen is the primary one; an empty list gives a 1920x1080 one.
  ScreenInfo primary() const;
  // The screen that holds `p`, else the primary one.
  ScreenInfo screen_at(QPoint p) const;

  static Screens& current();
  // Installs `s` (not owned); nullptr restores the Qt screens.
  static void set_current(Screens* s);
};

class QtScreens final : public Screens {
 public:
  std::vector<ScreenInfo> screens() const override;
};

class FakeScreens final : public Screens {
 public:
  explicit FakeScreens(std::vector<ScreenInfo> list) : m_list(std::move(list)) {}
  std::vector<ScreenInfo> screens() const override { return m_list; }
  void set_screens(std::vector<ScreenInfo> list) { m_list = std::move(list); }

 private:
  std::vector<ScreenInfo> m_list;
};

}  // namespace nelvo::platform::gui
