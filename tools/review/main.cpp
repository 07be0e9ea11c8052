// nelvo-review <output folder>
// Renders what the kit has so far, in both themes, at 1x and 2x: the
// tool-tip in each of its eight placements around a control, fully faded in.
// The clock is driven, so the pictures are the same on every run.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <cstdio>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "platform/gui/form.h"
#include "ui/control.h"
#include "ui/hint.h"
#include "ui/kit.h"
#include "ui/window.h"

// controls.cpp
bool render_controls(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
// These renderers are declared by hand rather than through a header, so a parameter list changed
// in only one place shows up at link time, not when compiling.
bool render_scroll_progress(const QDir& out);
bool render_sprites(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_glass(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_infoboxes(const QDir& out);

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;

// Builds a fresh form for one placement and returns false if either of its pictures could not be
// written.
bool render_hint(const QDir& out, ui::TNelvo2DTheme theme, ui::THintPlacement placement) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    // The inner scope destroys the form while the manual clock is still installed and before the
    // dispatcher is reset.
    ui::TNelvo2DForm form;
    form.set_bounds(0, 0, 440, 160);
    review::add_backdrop(form, theme == ui::TNelvo2DTheme::White);
    auto* control = new ui::TNelvo2DControl(&form);
    ui::SetControlParent(control, &form);
    // Centred in the 440 by 160 form: 170 + 100 + 170 across and 65 + 30 + 65 down. Every
    // placement therefore has the same room on opposite sides.
    control->set_bounds(170, 65, 100, 30);
    auto* face = new gui::Rectangle(&form);
    face->set_parent(control);
    face->set_align(gui::Align::client);
    face->set_hit_test(false);
    face->set_corner_radius(4);
    face->set_fill(theme == ui::TNelvo2DTheme::White ? QColor(210, 216, 224) : QColor(70, 76, 86));
    control->SetHint(placement, u"Close the window");
    form.show();
    ui::GlobalHint->ShowFor(control);
    // Advance first, then run: work that falls due within this second is then ready for
    // run_pending, without any real waiting.
    clock.advance(1000);
    core::dispatcher().run_pending();
    ok = review::save_png(form, out,
                          QStringLiteral("hint_%1_%2").arg(placement).arg(QString::fromStdU16String(ui::ThemeWord(theme)))) &&
         ok;
  }
  core::dispatcher().reset();
  // The clock is a local variable, so the global pointer to it must be replaced before returning.
  core::set_clock(nullptr);
  return ok;
}

}  // namespace

bool render_html(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_links(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_transformers(const QDir& out);
bool render_pathbar(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_wizard(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_progress(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_shared_panel(const QDir& out, nelvo::ui::TNelvo2DTheme theme);
bool render_settings(const QDir& out, nelvo::ui::TNelvo2DTheme theme);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: nelvo-review <output folder>\n");
    return 2;
  }
  // Must come before QApplication, whose constructor picks the platform plugin. A value already
  // set in the environment is kept.
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QFont::insertSubstitution(QStringLiteral("Arial"), QStringLiteral("Liberation Sans"));
  QFont::insertSubstitution(QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"));
  core::dispatcher().set_main_thread();
  const QDir out(QString::fromLocal8Bit(argv[1]));
  // mkpath also succeeds when the folder already exists, so a repeated run can use the same one.
  if (!QDir().mkpath(out.path())) {
    std::fprintf(stderr, "nelvo-review: cannot make %s\n", argv[1]);
    return 1;
  }
  ui::InitializeNelvo2D();
  bool ok = true;
  for (auto theme : {ui::TNelvo2DTheme::White, ui::TNelvo2DTheme::Black}) {
    // Placements 0 to 7 in two themes make 16 calls, each saving two scales, so 32 files. The call
    // stands left of "&& ok" so that an earlier failure never skips it, while ok stays false once
    // it has become false.
    for (ui::THintPlacement p = 0; p < 8; ++p) ok = render_hint(out, theme, p) && ok;
    ok = render_controls(out, theme) && ok;
    ok = render_html(out, theme) && ok;
    ok = render_sprites(out, theme) && ok;
    ok = render_links(out, theme) && ok;
    ok = render_pathbar(out, theme) && ok;
    ok = render_glass(out, theme) && ok;
    ok = render_wizard(out, theme) && ok;
    ok = render_progress(out, theme) && ok;
    ok = render_shared_panel(out, theme) && ok;
    ok = render_settings(out, theme) && ok;
  }
  // These take no theme, so they run once, outside the loop, but still before the kit is
  // finalized.
  ok = render_scroll_progress(out) && ok;
  ok = render_transformers(out) && ok;
  ok = render_infoboxes(out) && ok;
  ui::FinalizeNelvo2D();
  return ok ? 0 : 1;
}
