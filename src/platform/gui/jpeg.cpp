#include "platform/gui/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace nelvo::platform::gui {

namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's default ends the process; this returns to the caller instead.
[[noreturn]] void on_error(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

}  // namespace

std::expected<std::string, Error> encode_jpeg(std::span<const std::uint8_t> pixels, int width, int height,
                                             std::size_t stride, PixelLayout layout, int quality) {
  const std::size_t bytes_per_pixel = layout == PixelLayout::bgrx ? 4 : 3;
  if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    return std::unexpected(Error{ErrorKind::invalid_request, "JPEG encoding: the picture's size is out of range"});
  if (stride < static_cast<std::size_t>(width) * bytes_per_pixel ||
      pixels.size() < stride * static_cast<std::size_t>(height - 1) + static_cast<std::size_t>(width) * bytes_per_pixel)
    return std::unexpected(
        Error{ErrorKind::invalid_request, "JPEG encoding: the pixel buffer is smaller than the picture"});

  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return std::unexpected(Error{ErrorKind::content, std::string("JPEG encoding failed: ") + err.message});
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = static_cast<int>(bytes_per_pixel);
  cinfo.in_color_space = layout == PixelLayout::bgrx ? JCS_EXT_BGRX : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string result(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return result;
}

}  // namespace nelvo::platform::gui
