/*
 * Produces icon streams and thumbnails for the file system, splitting each job by thread. Pictures
 * are decoded where the caller runs, while theme icons and the thumbnail lists are reached through
 * Synchronize. A finished thumbnail goes into the shared lists first and is then announced with
 * its icon bytes.
 */
#include "runtime/shell_images.h"

#include "core/thread.h"
#include "platform/gui/thumbnails.h"

namespace nelvo::runtime {

namespace {

platform::gui::ThumbnailLists& lists() {
  static platform::gui::ThumbnailLists the_lists;
  return the_lists;
}

// The size is passed explicitly because icon data is binary and may hold zero bytes.
ByteString bytes_of(const QByteArray& a) { return ByteString(a.constData(), static_cast<std::size_t>(a.size())); }

}  // namespace

ByteString GuiShellImages::icon_stream(const WideString& path) {
  QByteArray icon;
  // The lambda fills a local by reference, so this relies on Synchronize returning only after it
  // has run.
  core::Thread::Synchronize([&] { icon = platform::gui::icon_stream_for(wide_to_utf8(path)); });
  return bytes_of(icon);
}

ByteString GuiShellImages::picture_icon_stream(const ByteString& picture) {
  if (picture.size() > static_cast<std::size_t>(INT32_MAX)) return {};
  // fromRawData does not copy: the decode reads the caller's buffer, which must stay unchanged
  // until it returns.
  const QImage image = platform::gui::read_thumbnail(
      QByteArray::fromRawData(picture.data(), static_cast<qsizetype>(picture.size())));
  if (image.isNull()) return {};
  return bytes_of(platform::gui::icon_file(platform::gui::fit_thumbnail(image)));
}

void GuiShellImages::make_thumbnail(const WideString& path, std::int32_t index, std::intptr_t tag) {
  // Decoding runs on the enumerating thread; only the lists and the
  // notifications are main-thread work.
  const QImage picture = platform::gui::read_thumbnail(QString::fromStdString(wide_to_utf8(path)));
  // An unreadable picture ends here, so the lists keep their image and no notification is raised.
  if (picture.isNull()) return;
  core::Thread::Synchronize([&] { set_thumbnail_bitmap(picture, index, tag); });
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
