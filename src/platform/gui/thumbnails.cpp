#include "platform/gui/thumbnails.h"

#include <QBuffer>
#include <QImageReader>
#include <QFileInfo>
#include <QIcon>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QPainter>

namespace nelvo::platform::gui {

QImage fit_thumbnail(const QImage& picture, const QColor& window, int width, int height) {
  QImage out(width, height, QImage::Format_ARGB32);
  out.fill(window);
  // Rows change at the top, so the bottom edge stays; columns change by half
  // the difference (truncated) on the left and the rest on the right.
  const int y = height - picture.height();
  const int x = (width - picture.width()) / 2;
  QPainter painter(&out);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(x, y, picture.convertToFormat(QImage::Format_ARGB32));
  painter.end();
  return out;
}

QByteArray icon_file(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly)) return {};
  QImageWriter writer(&buffer, "ico");
  if (!writer.write(image)) return {};
  return bytes;
}

namespace {

QImage read_bounded(QImageReader& reader) {
  reader.setAllocationLimit(kMaxPictureMegabytes);
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || size.width() > kMaxPictureSide || size.height() > kMaxPictureSide)
    return {};
  if (size.width() > kShellIconSize || size.height() > kShellIconSize)
    reader.setScaledSize(size.scaled(kShellIconSize, kShellIconSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
  QImage image;
  // A file the decoder gives up on is no picture (a truncated JPEG that
  // libjpeg pads out still reads: its missing rows come out grey).
  if (!reader.read(&image) || image.isNull()) return {};
  if (image.width() > kShellIconSize || image.height() > kShellIconSize)
    image = image.scaled(kShellIconSize, kShellIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return image;
}

}  // namespace

QImage read_thumbnail(const QString& path) {
  QImageReader reader(path);
  return read_bounded(reader);
}

QImage read_thumbnail(const QByteArray& bytes) {
  QByteArray data = bytes;
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer);
  return read_bounded(reader);
}

QByteArray ThumbnailLists::set_thumbnail_bitmap(const QImage& picture, int index) {
  m_shell[index] = fit_thumbnail(picture);
  m_fs[index] = fit_thumbnail(picture);
  return icon_file(m_fs[index]);
}

QImage ThumbnailLists::shell_image(int index) const {
  const auto it = m_shell.find(index);
  return it == m_shell.end() ? QImage() : it->second;
}

QImage ThumbnailLists::fs_image(int index) const {
  const auto it = m_fs.find(index);
  return it == m_fs.end() ? QImage() : it->second;
}

QByteArray icon_stream_for(const std::string& path) {
  const QString file = QString::fromStdString(path);
  const QString suffix = QFileInfo(file).suffix().toLower();
  if (suffix == "bmp" || suffix == "gif" || suffix == "jpg" || suffix == "png") {
    const QImage picture = read_thumbnail(file);
    return picture.isNull() ? QByteArray() : icon_file(fit_thumbnail(picture));
  }
  const QMimeDatabase mime;
  QIcon icon = QIcon::fromTheme(mime.mimeTypeForFile(file).iconName());
  if (icon.isNull()) icon = QIcon::fromTheme("text-x-generic");
  if (icon.isNull()) return {};
  const QImage image = icon.pixmap(kShellIconSize, kShellIconSize).toImage();
  return image.isNull() ? QByteArray() : icon_file(fit_thumbnail(image));
}

}  // namespace nelvo::platform::gui
