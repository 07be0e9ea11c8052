/*
 * Scales, mirrors and JPEG-encodes a picture held in a surface, and cuts a finished JPEG into
 * packets. The surface functions reach the pixels through Map and Unmap, four bytes each.
 * ResizeSurface changes the surface itself, so it has to run before EncodeJpeg when a scaled JPEG
 * is wanted.
 */
#include "media/snapshot.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/bytes.h"

#include <jpeglib.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace nelvo::media {

// A JPEG of 8000 bytes gives four packets: the head with length 8000 and sequence 0, then chunks
// of 3800, 3800 and 400 bytes numbered 1 to 3. An empty JPEG gives the head alone.
std::vector<std::string> SnapshotPackets(std::string_view jpeg) {
  const auto head = [](std::size_t length, unsigned sequence) {
    std::string p;
    core::put_le16(p, static_cast<std::uint16_t>(length));
    core::put_u8(p, static_cast<std::uint8_t>(sequence));
    p += "STREAM";
    return p;
  };
  std::vector<std::string> packets;
  packets.push_back(head(jpeg.size(), 0) + std::string(kSnapshotMarker));
  unsigned sequence = 0;
  for (std::size_t at = 0; at < jpeg.size(); at += kSnapshotChunk) {
    const std::string_view chunk = jpeg.substr(at, kSnapshotChunk);
    packets.push_back(head(chunk.size(), ++sequence) + std::string(chunk));
  }
  return packets;
}

bool ResizeSurface(TMediaSurface& surface, int width, int height) {
  const int w = surface.Width(), h = surface.Height();
  if (w <= 0 || h <= 0 || width <= 0 || height <= 0) return false;
  std::uint8_t* bits = nullptr;
  int pitch = 0;
  if (!surface.Map(bits, pitch)) return false;
  // The pixels are copied out first because SetSize below changes the surface they come from.
  // Going row by row drops any gap between w * 4 and pitch, hence the source stride of w * 4.
  std::vector<std::uint8_t> source(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y) std::memcpy(&source[static_cast<std::size_t>(y) * w * 4], bits + y * pitch, w * 4u);
  surface.Unmap();
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
  if (sws == nullptr) return false;
  surface.SetSize(width, height);
  bool ok = surface.Map(bits, pitch);
  if (ok) {
    const std::uint8_t* src[1] = {source.data()};
    const int src_stride[1] = {w * 4};
    std::uint8_t* dst[1] = {bits};
    const int dst_stride[1] = {pitch};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    surface.Unmap();
  }
  sws_freeContext(sws);
  return ok;
}

std::string EncodeJpeg(TMediaSurface& surface, int quality) {
  const int w = surface.Width(), h = surface.Height();
  if (w <= 0 || h <= 0) return {};
  std::uint8_t* bits = nullptr;
  int pitch = 0;
  if (!surface.Map(bits, pitch)) return {};
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // With out null the library allocates the buffer itself; out and out_size are final only after
  // jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it must be set by now; they also reset the quality,
  // so that follows.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = bits + static_cast<std::ptrdiff_t>(cinfo.next_scanline) * pitch;
    for (int x = 0; x < w; ++x) {  // BGRA to RGB
      row[x * 3] = src[x * 4 + 2];
      row[x * 3 + 1] = src[x * 4 + 1];
      row[x * 3 + 2] = src[x * 4];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  surface.Unmap();
  std::string jpeg(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return jpeg;
}

void MirrorSurface(TMediaSurface& surface) {
  std::uint8_t* bits = nullptr;
  int pitch = 0;
  const int w = surface.Width(), h = surface.Height();
  if (w <= 1 || h <= 0 || !surface.Map(bits, pitch)) return;
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(bits + y * pitch);
    // Whole 32-bit pixels are swapped, which keeps their channel order; with w = 5 the pairs are
    // 0-4 and 1-3, and column 2 stays.
    for (int a = 0, b = w - 1; a < b; ++a, --b) std::swap(row[a], row[b]);
  }
  surface.Unmap();
}

}  // namespace nelvo::media
