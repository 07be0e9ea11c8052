// Pictures for the kit tests' resource packs (the pack itself is
// support/resource_pack.h).
#pragma once

#include <QBuffer>
#include <QImage>
#include <string>

#include "core/types.h"
#include "support/resource_pack.h"
#include "ui/kit.h"

namespace nelvo::ui::testing {

// A PNG of one colour.
inline ByteString png_of(QColor colour, int size = 4) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return ByteString(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

using nelvo::testing::ScopedPack;

}  // namespace nelvo::ui::testing
