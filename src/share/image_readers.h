// The image and video information readers: frame size, colour depth or
// duration of shared image and video files, and the IPTC texts images
// carry. None decodes image or video data.
//
// Limits: the image headers are read at fixed offsets, TIFF by its entry
// count, the JPEG segment walk gives up after 2000 segments, QuickTime looks
// at the first 1024 bytes (or, without a movie header there, at the first
// 1024 of "moov", found within 64 top-level atoms), FLV reads at most 1024 data bytes of each tag, MP4
// walks by the atom sizes at most 32 containers deep and 65536 atoms in all,
// IPTC looks at the first 8192 bytes. Every divisor read from a file (frame
// rate, time scale, XMP denominator) is tested first.
//
// Threads: each reader is used on one thread only (the one that made it); no
// shared state.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.h"
#include "share/media_file.h"

namespace nelvo::share {

// The three values and codec text of the free reader routines.
struct record_audioinfo {
  std::uint32_t value1 = 0, value2 = 0, value3 = 0;
  ByteString codec;
};

// The image format a header was read as; none when no reader took it.
enum class ImageKind : std::uint8_t { none = 0, gif = 1, jpeg = 2, png = 3, bmp = 4, pcx = 5, tiff = 6 };

class TDCImageInfo {
 public:
  std::uint32_t width = 0, height = 0, depth = 0;
  ImageKind kind = ImageKind::none;
  std::uint64_t file_size = 0;
};

void read_image_info(TDCImageInfo& info, const std::string& path);
void read_image_info(TDCImageInfo& info, MediaFile& file);
void read_psd_info(const std::string& path, record_audioinfo& out);
void read_psd_info(MediaFile& file, record_audioinfo& out);
void read_psp_info(const std::string& path, record_audioinfo& out);
void read_psp_info(MediaFile& file, record_audioinfo& out);
void read_avi_info(const std::string& path, record_audioinfo& out);
void read_avi_info(MediaFile& file, record_audioinfo& out);
void read_quicktime_info(const std::string& path, record_audioinfo& out);
void read_quicktime_info(MediaFile& file, record_audioinfo& out);
void read_flv_info(const std::string& path, record_audioinfo& out);
void read_flv_info(MediaFile& file, record_audioinfo& out);

class TMP4Parser {
 public:
  void ParseFile(const std::string& path);
  void Parse(MediaFile& file);

  std::uint32_t width = 0, height = 0, duration = 0;
  bool media_data_found = false;

 private:
  void read_atom(MediaFile& file, std::uint64_t start, std::uint64_t length, int depth);
  void read_xmp(const ByteString& body);

  bool m_stop = false;
  std::uint32_t m_atoms = 0;
};

// The IPTC texts of an image (each empty when not found).
struct IptcTexts {
  ByteString title, category, year, artist, album, comments, url;
  bool has_title = false, has_category = false, has_year = false, has_artist = false, has_album = false,
       has_comments = false, has_url = false;
};
IptcTexts read_iptc_tags(const std::string& path);
IptcTexts read_iptc_tags(MediaFile& file);

}  // namespace nelvo::share
