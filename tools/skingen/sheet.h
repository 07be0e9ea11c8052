// The rendered images, cached, and the review sheet built from them.
//
// `Library` draws each element once per scale and cuts every piece of it
// from that one drawing; `render_sheet` assembles windows, boxes, menus and
// tiles from the pieces the way the kit lays them out, then lists every
// image and sprite, so a reviewer sees the parts in place and alone.
#pragma once

#include <QImage>
#include <map>
#include <string>
#include <utility>

#include "catalog.h"

namespace nelvo::skingen {

class Library {
 public:
  Library();
  // The named skin image at scale 1 or 2; throws std::invalid_argument for
  // a name the catalogue lacks.
  QImage skin(const std::string& name, int scale);
  // Draws one frame; touches no cache, so threads may call it together.
  QImage frame(const SpriteFolder& folder, int index) const;
  const SpriteFolder& folder(const std::string& name) const;

 private:
  QImage element(const SkinImage& s, int scale);

  std::map<std::string, const SkinImage*> m_skins;
  std::map<std::string, const SpriteFolder*> m_folders;
  std::map<std::pair<std::string, int>, QImage> m_elements;
  std::map<std::pair<std::string, int>, QImage> m_cut;
};

// The whole sheet; at scale 2 every skin piece is its "@2x" picture, so the
// sheet shows what a screen at a device pixel ratio of 2 shows.
QImage render_sheet(Library& lib, int scale = 1);

}  // namespace nelvo::skingen
