// The scroll bar, the three kinds of progress slider and the round progress
// indicator on a light and a dark window, at 1x and 2x. The controls take
// the theme opposite to their window's, as they do on glass.
#include <QDir>
#include <cstdio>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "platform/gui/form.h"
#include "platform/gui/resources.h"
#include "ui/kit.h"
#include "ui/progress.h"
#include "ui/scrollbar.h"
#include "ui/window.h"

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;

// A scrolled panel: rows of content and the overlay bar on its right, idle
// and while dragged.
void build_scroll_bar(ui::TNelvo2DForm& form, bool light) {
  form.set_bounds(0, 0, 340, 180);
  for (int i = 0; i < 2; ++i) {
    auto* panel = new gui::Layout(&form);
    panel->set_parent(&form);
    panel->set_bounds(16 + i * 170, 10, 150, 160);
    panel->set_clip_children(true);
    for (int row = 0; row < 8; ++row) {
      auto* line = new gui::Rectangle(&form);
      line->set_parent(panel);
      line->set_bounds(4, 4 + row * 20, 120 - (row % 3) * 25, 12);
      line->set_corner_radius(3);
      line->set_fill(light ? QColor(205, 211, 220) : QColor(70, 76, 86));
    }
    auto* bar = new ui::TYOXScrollBar(&form);
    ui::SetControlParent(bar, panel);
    bar->SetVertical(true);
    bar->set_bounds(140, 0, 8, 160);
    bar->SetParams(150, 0, 600, 100, 60);
    if (i == 1) {
      bar->HandleMouseDown(bar, Qt::LeftButton, {}, 4, 100);
      bar->HandleDrag(bar, {}, 4, 120);
    }
  }
}

// The three kinds of slider and the round indicator.
void build_progress(ui::TNelvo2DForm& form, bool light) {
  form.set_bounds(0, 0, 340, 180);
  const std::uint8_t control_theme = light ? 1 : 0;
  struct Row {
    ui::TProgressSliderMode mode;
    float start, end;
  } rows[] = {{0, -1, 40}, {1, -1, 65}, {2, 20, 70}};
  float y = 30;
  for (const auto& r : rows) {
    auto* slider = new ui::TYOXProgressSlider(&form);
    ui::SetControlParent(slider, &form);
    slider->set_bounds(16, y, 150, 9);
    slider->SetMode(r.mode);
    slider->SetTheme(control_theme);
    slider->SetValue(r.end);
    if (r.start >= 0) slider->SetStartValue(r.start);
    y += 40;
  }
  auto* round = new ui::TYOXRoundProgressBar(&form);
  ui::SetControlParent(round, &form);
  round->set_position(196, 26);
}

bool render_one(const QDir& out, ui::TNelvo2DTheme window_theme, const QString& what,
                void (*build)(ui::TNelvo2DForm&, bool)) {
  core::ManualClock clock;
  core::set_clock(&clock);
  const bool light = window_theme == ui::TNelvo2DTheme::White;
  bool ok = true;
  try {
    ui::TNelvo2DForm form;
    review::add_backdrop(form, light);
    build(form, light);
    form.show();
    core::dispatcher().run_pending();
    ok = review::save_png(form, out, what + QStringLiteral("_") + QString::fromStdU16String(ui::ThemeWord(window_theme)));
  } catch (const gui::ResourceNotFound& e) {
    // The skin generator does not draw every picture yet; say which one.
    std::fprintf(stderr, "nelvo-review: %s skipped, no picture %s\n", qPrintable(what),
                 wide_to_utf8(e.name()).c_str());
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}

}  // namespace

bool render_scroll_progress(const QDir& out) {
  bool ok = true;
  for (auto theme : {ui::TNelvo2DTheme::White, ui::TNelvo2DTheme::Black}) {
    ok = render_one(out, theme, QStringLiteral("scrollbar"), build_scroll_bar) && ok;
    ok = render_one(out, theme, QStringLiteral("progress"), build_progress) && ok;
  }
  return ok;
}
