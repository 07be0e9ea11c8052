// Fuzz target: the thumbnail reader over any bytes. Pictures are outside
// input: every input is refused (a null image) or comes back within the
// 256x256 thumbnail size, and fits into the image lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QImage>

#include "platform/gui/thumbnails.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::platform::gui;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QImage image = read_thumbnail(bytes);
  if (image.isNull()) return 0;
  if (image.width() > kShellIconSize || image.height() > kShellIconSize) std::abort();
  if (fit_thumbnail(image).size() != QSize(kShellIconSize, kShellIconSize)) std::abort();
  return 0;
}
