// The image side of the shell: fitting thumbnails into the 256x256 image
// lists, writing an image as an icon file, and the 256x256 icon (or picture
// preview) of a file. The file system library reaches these through its
// ShellImages interface and the thumbnail notifications; it never sees Qt.
#pragma once

#include <map>
#include <string>

#include <QByteArray>
#include <QColor>
#include <QImage>

namespace nelvo::platform::gui {

inline constexpr int kShellIconSize = 256;

// The light theme's window colour, which fills what a fit adds.
inline QColor shell_window_colour() { return QColor::fromRgba(0xFFFFFFFF); }

// Fits `picture` to width x height: it keeps its bottom edge (rows are added
// or cut at the top) and is centred horizontally (columns added or cut on
// both sides, the odd one on the right); added areas take `window`.
QImage fit_thumbnail(const QImage& picture, const QColor& window = shell_window_colour(),
                     int width = kShellIconSize, int height = kShellIconSize);

// The image as an icon file (ICO); empty when it cannot be written.
QByteArray icon_file(const QImage& image);

// The two thumbnail image lists (of tfs_shell and of tfs), by image index.
class ThumbnailLists {
 public:
  // Fits the picture into both lists at `index` and answers the icon file of
  // the tfs list's image (empty when writing failed).
  QByteArray set_thumbnail_bitmap(const QImage& picture, int index);
  QImage shell_image(int index) const;
  QImage fs_image(int index) const;

 private:
  std::map<int, QImage> m_shell;
  std::map<int, QImage> m_fs;
};

// A picture read for a thumbnail: pictures are outside input, so the reader
// refuses sides past kMaxPictureSide and decoding past kMaxPictureBytes, and
// decodes at most 256x256 (aspect kept; formats that can, such as JPEG,
// decode at that size directly). A null image when the file is missing,
// broken, truncated or too large; it never throws. Safe off the main thread.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int kMaxPictureMegabytes = 64;
QImage read_thumbnail(const QString& path);
QImage read_thumbnail(const QByteArray& bytes);

// The system image list's icon of an item's type (a folder, or a file by
// its MIME type): 256x256 on a transparent ground, drawn once a type and
// kept. It comes from the desktop's icon theme, or Debian's default theme
// when the desktop names none that has icons for files (a bare X server),
// else from the toolkit's own file and folder icons: every item has one.
// Main thread only (icons are drawn as pixmaps).
QImage system_icon(const std::string& path);

// The 256x256 icon file of a file: the picture itself (fitted) for ".bmp",
// ".gif", ".jpg" and ".png" names that decode, else the system image list's
// icon of its type (a picture that does not decode included); empty only
// when no icon could be drawn or written.
QByteArray icon_stream_for(const std::string& path);

}  // namespace nelvo::platform::gui
