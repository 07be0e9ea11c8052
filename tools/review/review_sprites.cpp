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

namespace {

using namespace nelvo;
namespace gui = platform::gui;

}  // namespace

bool render_sprites(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  core::TResources pack;
  try {
    pack.Open(NELVO_REVIEW_PACK);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvo-review: %s (%s)\n", e.what(), NELVO_REVIEW_PACK);
    core::set_clock(nullptr);
    return false;
  }
  core::TResources* previous = ui::ResourcePack;
  ui::ResourcePack = &pack;
  {
    const bool white = theme == ui::TNelvo2DTheme::White;
    gui::Form form;
    form.set_bounds(0, 0, 460, 200);
    auto* backdrop = new gui::Rectangle(&form);
    backdrop->set_parent(&form);
    backdrop->set_align(gui::Align::client);
    backdrop->set_fill(white ? QColor(244, 246, 249) : QColor(30, 33, 38));
    const char16_t* folders[] = {u"nelvo128", u"connecting128", u"error128"};
    std::vector<std::unique_ptr<ui::TYOX3DIcons>> players;
    for (int i = 0; i < 3; ++i) {
      auto* image = new gui::Image(&form);
      image->set_parent(&form);
      image->set_bounds(20 + i * 146, 14, 128, 128);
      players.push_back(std::make_unique<ui::TYOX3DIcons>(20));
      players.back()->Play(image, folders[i]);
    }
    auto* bar = new ui::TYOXBleak(&form);
    bar->set_parent(&form);
    bar->set_bounds(20, 164, 420, 8);
    clock.advance(300);
    for (int scale : {1, 2}) {
      const QString name = QStringLiteral("sprites_%1%2.png")
                               .arg(QString::fromStdU16String(ui::ThemeWord(theme)))
                               .arg(scale == 2 ? QStringLiteral("@2x") : QString());
      if (!form.render(scale).save(out.filePath(name), "PNG")) {
        std::fprintf(stderr, "nelvo-review: cannot write %s\n", qPrintable(out.filePath(name)));
        ok = false;
      }
    }
    for (auto& p : players) p->Stop();
  }
  ui::ResourcePack = previous;
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
