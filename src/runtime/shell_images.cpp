#include "runtime/shell_images.h"

#include "core/thread.h"
#include "platform/gui/thumbnails.h"

namespace nelvo::runtime {

namespace {

platform::gui::ThumbnailLists& lists() {
  static platform::gui::ThumbnailLists the_lists;
  return the_lists;
}

ByteString bytes_of(const QByteArray& a) { return ByteString(a.constData(), static_cast<std::size_t>(a.size())); }

}  // namespace

ByteString GuiShellImages::icon_stream(const WideString& path) {
  QByteArray icon;
  core::Thread::Synchronize([&] { icon = platform::gui::icon_stream_for(wide_to_utf8(path)); });
  return bytes_of(icon);
}

ByteString GuiShellImages::picture_icon_stream(const ByteString& picture) {
  QImage image;
  if (picture.size() > static_cast<std::size_t>(INT32_MAX) ||
      !image.loadFromData(reinterpret_cast<const uchar*>(picture.data()), static_cast<int>(picture.size())))
    return {};
  constexpr int kSize = platform::gui::kShellIconSize;
  if (image.width() > kSize || image.height() > kSize)
    image = image.scaled(kSize, kSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return bytes_of(platform::gui::icon_file(platform::gui::fit_thumbnail(image)));
}

GuiShellImages& shell_images() {
  static GuiShellImages images;
  return images;
}

void set_thumbnail_bitmap(const QImage& picture, int index, std::intptr_t tag) {
  const QByteArray icon = lists().set_thumbnail_bitmap(picture, index);
  ::nelvo::fs::raise_thumbnail(tag, bytes_of(icon));
}

QImage shell_thumbnail(int index) { return lists().shell_image(index); }
QImage fs_thumbnail(int index) { return lists().fs_image(index); }

}  // namespace nelvo::runtime
