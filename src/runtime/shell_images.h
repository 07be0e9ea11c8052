// The image side of the shell as the program draws it: the 256x256 icons and
// picture previews that the file system asks for, and the two thumbnail
// image lists (of tfs_shell and of tfs) that finished thumbnails are fitted
// into before the file system's thumbnail notifications announce them.
//
// Invariants:
//  1. Theme icons are drawn on the main thread only (pixmaps live there);
//     pictures are decoded and fitted as images on the calling thread.
//  2. A thumbnail reaches both image lists even when no notification has a
//     handler; the notifications go to tfs_shell first, then to tfs.
#pragma once

#include <QImage>
#include <cstdint>

#include "fs/fs.h"

namespace nelvo::runtime {

class GuiShellImages final : public ::nelvo::fs::ShellImages {
 public:
  ByteString icon_stream(const WideString& path) override;
  ByteString picture_icon_stream(const ByteString& picture) override;
  void make_thumbnail(const WideString& path, std::int32_t index, std::intptr_t tag) override;
};

// The program's one instance, which start-up installs into the file system.
GuiShellImages& shell_images();

// A finished thumbnail of the item with image index `index` and tag `tag`:
// fitted into both image lists, then raised as an icon file through
// fs::raise_thumbnail. Main thread.
void set_thumbnail_bitmap(const QImage& picture, int index, std::intptr_t tag);
// The images the lists hold at `index` (null when none).
QImage shell_thumbnail(int index);
QImage fs_thumbnail(int index);

}  // namespace nelvo::runtime
