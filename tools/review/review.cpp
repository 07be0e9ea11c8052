/*
 * Fills a form with a plain backdrop, renders it to PNG files at two scales, and swaps the kit's
 * global resource pack for the tool's own while a guard object lives.
 */
#include "review.h"

#include <cstdio>
#include <exception>

#include "ui/kit.h"

namespace nelvo::review {

namespace gui = platform::gui;

void add_backdrop(gui::Form& form, bool white) {
  auto* backdrop = new gui::Rectangle(&form);
  backdrop->set_parent(&form);
  backdrop->set_align(gui::Align::client);
  backdrop->set_fill(white ? QColor(244, 246, 249) : QColor(30, 33, 38));
}

bool save_png(gui::Form& form, const QDir& out, const QString& stem) {
  bool ok = true;
  for (int scale : {1, 2}) {
    const QString name = stem + (scale == 2 ? QStringLiteral("@2x.png") : QStringLiteral(".png"));
    if (!form.render(scale).save(out.filePath(name), "PNG")) {
      std::fprintf(stderr, "nelvo-review: cannot write %s\n", qPrintable(out.filePath(name)));
      // Carry on, so a failure at 1x does not stop the 2x picture.
      ok = false;
    }
  }
  return ok;
}

ReviewPack::ReviewPack() {
  try {
    m_pack.Open(NELVO_REVIEW_PACK);
    // Reached only if Open did not throw. Otherwise the global pointer stays untouched and the
    // destructor restores nothing.
    m_previous = ui::ResourcePack;
    ui::ResourcePack = &m_pack;
    m_open = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nelvo-review: %s (%s)\n", e.what(), NELVO_REVIEW_PACK);
  }
}

ReviewPack::~ReviewPack() {
  if (m_open) ui::ResourcePack = m_previous;
}

}  // namespace nelvo::review
