// JPEG encoding of raw pixels on Debian's libjpeg-turbo. Used for the
// desktop-sharing pictures: 32 bits per pixel as a screen grab gives them
// (blue, green, red, unused in memory order), baseline JPEG with the
// library's defaults at the given quality, as cjpeg makes it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error.h"

namespace nelvo::platform::gui {

enum class PixelLayout : std::uint8_t {
  bgrx,  // 4 bytes a pixel: blue, green, red, unused (32-bit screen pixels)
  rgb,   // 3 bytes a pixel
};

// `stride` is the distance in bytes from one row to the next. Refuses empty
// or oversized pictures and a buffer too small for the rows it names
// (`invalid_request`); a failure of the encoder is `content`. The message
// names what failed.
[[nodiscard]] std::expected<std::string, Error> encode_jpeg(std::span<const std::uint8_t> pixels, int width,
                                                            int height, std::size_t stride, PixelLayout layout,
                                                            int quality);

}  // namespace nelvo::platform::gui
