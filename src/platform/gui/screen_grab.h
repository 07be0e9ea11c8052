// The `screen` layer: one grab of the primary screen through Qt (X11, or
// Xvfb in tests), cut to its top-left corner, and the desktop-sharing
// picture made from it. Main thread only (Qt's screen objects live there).
#pragma once

#include <optional>
#include <string>

#include <QImage>

namespace nelvo::platform::gui {

// The primary screen's top-left `width` x `height` pixels, cropped and never
// scaled, 32 bits a pixel (QImage::Format_RGB32); a screen smaller than that
// leaves the rest black. Nothing when there is no screen or the desktop
// refuses grabs (Wayland without permission).
std::optional<QImage> grab_screen_corner(int width, int height);

// The desktop-sharing picture: the 600 x 400 corner as a quality 75 JPEG.
std::optional<std::string> desktop_picture_jpeg();
// The same encoding of a picture already grabbed (32 bits a pixel).
std::optional<std::string> encode_desktop_picture(const QImage& image);

}  // namespace nelvo::platform::gui
