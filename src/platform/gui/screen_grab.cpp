#include "platform/gui/screen_grab.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <span>

#include "platform/gui/jpeg.h"

namespace nelvo::platform::gui {

std::optional<QImage> grab_screen_corner(int width, int height) {
  // A process without Qt's GUI application (a console run) has no screen.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return std::nullopt;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return std::nullopt;
  const QPixmap shot = screen->grabWindow(0, 0, 0, width, height);
  if (shot.isNull()) return std::nullopt;
  QImage grabbed = shot.toImage();
  if (grabbed.width() == width && grabbed.height() == height) return grabbed.convertToFormat(QImage::Format_RGB32);
  QImage out(width, height, QImage::Format_RGB32);
  out.fill(Qt::black);
  QPainter p(&out);
  p.drawImage(QPoint(0, 0), grabbed, QRect(0, 0, std::min(width, grabbed.width()), std::min(height, grabbed.height())));
  return out;
}

std::optional<std::string> encode_desktop_picture(const QImage& image) {
  const QImage rgb32 = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
  const auto bytes = std::span<const std::uint8_t>(rgb32.constBits(), static_cast<std::size_t>(rgb32.sizeInBytes()));
  auto jpeg = encode_jpeg(bytes, rgb32.width(), rgb32.height(), static_cast<std::size_t>(rgb32.bytesPerLine()),
                          PixelLayout::bgrx, 75);
  if (!jpeg) return std::nullopt;
  return std::move(*jpeg);
}

std::optional<std::string> desktop_picture_jpeg() {
  auto image = grab_screen_corner(600, 400);
  if (!image) return std::nullopt;
  return encode_desktop_picture(*image);
}

}  // namespace nelvo::platform::gui
