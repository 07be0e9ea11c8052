// Sprite icons playing from the program's own resource pack, and the
// highlight bar, on light and dark glass, at 1x and 2x.
#include <QDir>
#include <QString>
#include <cstdio>
#include <exception>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/resources.h"
#include "platform/gui/form.h"
#include "ui/kit.h"
#include "ui/sprites.h"

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;

}  // namespace

// Starts three icon players and the highlight bar on one form and saves them at a fixed moment, so
// the frames shown depend only on the clock.
bool render_sprites(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  review::ReviewPack pack;
  // Nothing has been built yet at this point, so only the clock has to be put back before leaving.
  if (!pack.open()) {
    core::set_clock(nullptr);
    return false;
  }
  {
    const bool white = theme == ui::TNelvo2DTheme::White;
    gui::Form form;
    form.set_bounds(0, 0, 460, 200);
    review::add_backdrop(form, white);
    const char16_t* folders[] = {u"nelvo128", u"connecting128", u"error128"};
    // Declared after the form, so the players are destroyed before the images they draw into.
    std::vector<std::unique_ptr<ui::TYOX3DIcons>> players;
    for (int i = 0; i < 3; ++i) {
      auto* image = new gui::Image(&form);
      image->set_parent(&form);
      // Each icon is 128 wide with a gap of 18, which puts them at 20, 166 and 312.
      image->set_bounds(20 + i * 146, 14, 128, 128);
      players.push_back(std::make_unique<ui::TYOX3DIcons>(20));
      players.back()->Play(image, folders[i]);
    }
    auto* bar = new ui::TYOXBleak(&form);
    bar->set_parent(&form);
    bar->set_bounds(20, 164, 420, 8);
    clock.advance(300);
    ok = review::save_png(form, out, QStringLiteral("sprites_") + QString::fromStdU16String(ui::ThemeWord(theme))) && ok;
    // Stops playing while the images and the manual clock are still there.
    for (auto& p : players) p->Stop();
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
