#include "platform/gui/thumbnails.h"

#include <QApplication>
#include <QBuffer>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeDatabase>
#include <QPainter>
#include <QStandardPaths>
#include <QStyle>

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

namespace {

// The desktop's icon theme when it has icons for files and folders. A bare
// X server names only "hicolor", which has none, and the offscreen platform
// names none and looks nowhere: then Debian's default theme stands in,
// looked for in the system's data folders.
void choose_icon_theme() {
  static bool chosen = false;
  if (chosen) return;
  chosen = true;
  QStringList paths = QIcon::themeSearchPaths();
  for (const QString& dir :
       QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                 QStandardPaths::LocateDirectory)) {
    if (!paths.contains(dir)) paths.append(dir);
  }
  QIcon::setThemeSearchPaths(paths);
  if (!QIcon::themeName().isEmpty() && QIcon::hasThemeIcon(QStringLiteral("folder"))) return;
  for (const QString& dir : paths) {
    if (QFileInfo::exists(dir + QStringLiteral("/Adwaita/index.theme"))) {
      QIcon::setThemeName(QStringLiteral("Adwaita"));
      return;
    }
  }
}

// `icon` drawn on a transparent 256x256 square, as large as it goes; a null
// image when it has no picture.
QImage square_icon(const QIcon& icon) {
  if (icon.isNull()) return {};
  QImage picture = icon.pixmap(QSize(kShellIconSize, kShellIconSize), 1.0).toImage();
  if (picture.isNull()) return {};
  picture.setDevicePixelRatio(1);
  if (picture.width() != kShellIconSize && picture.height() != kShellIconSize)
    picture = picture.scaled(kShellIconSize, kShellIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage out(kShellIconSize, kShellIconSize, QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.drawImage((kShellIconSize - picture.width()) / 2, (kShellIconSize - picture.height()) / 2, picture);
  painter.end();
  return out;
}

}  // namespace

QImage system_icon(const std::string& path) {
  // One image a type, drawn the first time an item of that type is met.
  static std::map<QString, QImage> list;
  const QString file = QString::fromStdString(path);
  const QMimeType type = QMimeDatabase().mimeTypeForFile(file);
  const bool folder = type.name() == QStringLiteral("inode/directory");
  const auto known = list.find(type.name());
  if (known != list.end()) return known->second;
  choose_icon_theme();
  QImage image;
  for (const QString& name : {type.iconName(), type.genericIconName(),
                              folder ? QStringLiteral("folder") : QStringLiteral("text-x-generic")}) {
    image = square_icon(QIcon::fromTheme(name));
    if (!image.isNull()) break;
  }
  // The toolkit's own file and folder icons, which are always there.
  if (image.isNull() && QApplication::style() != nullptr)
    image = square_icon(QApplication::style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
  list[type.name()] = image;
  return image;
}

QByteArray icon_stream_for(const std::string& path) {
  const QString file = QString::fromStdString(path);
  const QString suffix = QFileInfo(file).suffix().toLower();
  if (suffix == "bmp" || suffix == "gif" || suffix == "jpg" || suffix == "png") {
    const QImage picture = read_thumbnail(file);
    if (!picture.isNull()) return icon_file(fit_thumbnail(picture));
    // A picture that does not decode shows the icon of its type.
  }
  const QImage icon = system_icon(path);
  return icon.isNull() ? QByteArray() : icon_file(icon);
}

}  // namespace nelvo::platform::gui
