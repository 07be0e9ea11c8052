// Solid placeholder pictures registered under skin names for one test, each
// in its own colour so a test can tell which picture a node shows. They win
// over embedded skins of the same name and are removed again at the end.
#pragma once

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <map>
#include <string>
#include <vector>

#include "platform/gui/control.h"
#include "platform/gui/resources.h"

namespace nelvo::ui::testing {

class SkinPlaceholders {
 public:
  struct Skin {
    const char16_t* name;
    int width;
    int height;
  };
  explicit SkinPlaceholders(const std::vector<Skin>& skins) {
    int i = 0;
    for (const Skin& s : skins) {
      // Well apart, opaque colours; alpha 255 keeps premultiplied = straight.
      const QColor c = QColor::fromHsv((i * 47) % 360, 200, 60 + (i * 37) % 180);
      ++i;
      // Both scales, so neither an embedded "@2x" picture shows through.
      for (int scale : {1, 2}) {
        QImage img(s.width * scale, s.height * scale, QImage::Format_ARGB32_Premultiplied);
        img.fill(c);
        QByteArray bytes;
        QBuffer buf(&bytes);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
        gui::Resources::instance().add(scale == 1 ? std::u16string(s.name) : s.name + std::u16string(u"@2x"), bytes);
      }
      m_colours[s.name] = c.rgba();
    }
    gui::Resources::instance().clear_cache();
  }
  ~SkinPlaceholders() {
    for (const auto& [name, colour] : m_colours) {
      gui::Resources::instance().remove(name);
      gui::Resources::instance().remove(name + u"@2x");
    }
    gui::Resources::instance().clear_cache();
  }
  QRgb colour(const std::u16string& name) const { return m_colours.at(name); }
  // Whether `img` shows exactly the placeholder `name` (sampled at its centre).
  bool shows(const gui::Image& img, const std::u16string& name) const {
    const QImage& b = img.bitmap();
    return !b.isNull() && b.pixel(b.width() / 2, b.height() / 2) == colour(name);
  }

 private:
  std::map<std::u16string, QRgb> m_colours;
};

}  // namespace nelvo::ui::testing
