// The small controls on a plain backdrop in one theme, at 1x and 2x: labels,
// check boxes and radio buttons (empty, checked, hovered), push buttons in
// each colour word (light, and dark as when focused), image buttons and a
// bevel. Controls whose skins are missing are named on stderr and left out.
#include <QDir>
#include <cstdio>
#include <functional>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "platform/gui/resources.h"
#include "ui/bevel.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/window.h"

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;

// Runs `make`; a missing skin leaves that control out and is reported.
bool try_make(const char* what, const std::function<void()>& make) {
  try {
    make();
    return true;
  } catch (const gui::ResourceNotFound& e) {
    std::fprintf(stderr, "nelvo-review: %s left out, no skin \"%s\"\n", what, wide_to_utf8(e.name()).c_str());
    return false;
  }
}

}  // namespace

bool render_controls(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  // Controls on white glass take the black images and the other way round.
  const auto control_theme = theme == ui::TNelvo2DTheme::White ? ui::TNelvo2DTheme::Black : ui::TNelvo2DTheme::White;
  bool ok = true;
  {
    ui::TNelvo2DForm form;
    form.set_bounds(0, 0, 560, 300);
    review::add_backdrop(form, theme == ui::TNelvo2DTheme::White);
    auto place = [&](ui::TNelvo2DControl* c, float x, float y) {
      ui::SetControlParent(c, &form);
      c->set_position(x, y);
    };

    auto* label = new ui::TYOXLabel(&form);
    place(label, 20, 16);
    label->SetText(u"Checking for updates");

    try_make("check boxes", [&] {
      for (int i = 0; i < 2; ++i) {
        auto* box = new ui::TYOXCheckBox(&form);
        place(box, 20, 44 + 24 * i);
        box->SetTheme(control_theme);
        box->SetText(i == 0 ? u"Start with the system" : u"Send anonymous statistics");
        box->SetChecked(i == 0);
      }
    });
    try_make("radio buttons", [&] {
      for (int i = 0; i < 3; ++i) {
        auto* radio = new ui::TYOXRadioButton(&form);
        place(radio, 20, 100 + 24 * i);
        radio->SetTheme(control_theme);
        radio->SetText(i == 0 ? u"Install for everyone" : i == 1 ? u"Install for me only" : u"Hovered");
        radio->SetChecked(i == 0);
        if (i == 2) radio->EmptyImage->set_flag(u"IsMouseOver", true);
      }
    });
    const char16_t* colours[] = {u"blue", u"gray", u"green", u"red"};
    for (int i = 0; i < 4; ++i) {
      try_make("push buttons", [&] {
        for (int dark = 0; dark < 2; ++dark) {
          auto* b = new ui::TYOXButton(&form);
          place(b, 250 + 150 * dark, 16 + 42 * i);
          b->set_width(120);
          b->SetColor(colours[i]);
          b->SetText(dark == 0 ? u"Install" : u"Cancel");
          if (dark == 1) b->HandleFocusEnter(nullptr);
        }
      });
    }
    try_make("image buttons", [&] {
      const WideString word = ui::ThemeWord(control_theme);
      for (int i = 0; i < 2; ++i) {
        auto* b = new ui::TYOXAdvancedButton(&form);
        place(b, 250 + 30 * i, 200);
        b->SetImage(word + u"_navigation_" + (i == 0 ? u"left" : u"right"));
      }
    });
    try_make("bevel", [&] {
      auto* bevel = new ui::TYOXBevel(&form);
      place(bevel, 20, 260);
      bevel->set_width(520);
    });

    form.show();
    clock.advance(1000);
    core::dispatcher().run_pending();
    ok = review::save_png(form, out, QStringLiteral("controls_") + QString::fromStdU16String(ui::ThemeWord(theme))) && ok;
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
