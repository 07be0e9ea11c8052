/*
 * Reads dimensions, depth, duration and codec names from image and video files, and text fields
 * from IPTC blocks, using fixed offsets and short scans instead of decoding the media. The path
 * versions open a MediaFile and pass it to the versions that do the parsing; their result is
 * cleared first, so a failed open leaves no old values behind. read_image_info chooses by the
 * leading bytes and falls back to a JPEG search. The QuickTime, FLV and MP4 readers step from
 * block to block by the stored lengths. The MP4 parser keeps its results and its stop flag in
 * members that all recursion levels share.
 */
#include "share/image_readers.h"

#include <cmath>
#include <cstring>

namespace nelvo::share {

namespace {

// Limits the marker jumps in jpeg, so a long chain of tiny segments cannot keep the loop busy.
constexpr int kJpegSegments = 2000;
constexpr std::uint64_t kQuickTimeScan = 1024;
// Top-level atoms walked in search of the movie header.
constexpr int kQuickTimeAtoms = 64;
constexpr std::size_t kFlvTagData = 1024;
// The depth bounds the recursion of read_atom, and the atom count bounds the work of one Parse
// over all levels together.
constexpr int kMp4Depth = 32;
constexpr std::uint32_t kMp4Atoms = 65536;
constexpr std::size_t kXmpLimit = 4096;
constexpr std::size_t kIptcScan = 8192;

// Depth is bits per sample times the channels of the colour type: type 2 with 8 bits gives 24.
// Type 3 holds palette indexes and is reported as 8. An unknown type sets the kind back to none,
// which sends read_image_info on to the JPEG search.
void png(const Bytes& h, TDCImageInfo& info) {
  info.kind = ImageKind::png;
  const std::uint32_t bits = h.u8(24), colour = h.u8(25);
  switch (colour) {
    case 0: info.depth = bits; break;
    case 2: info.depth = 3 * bits; break;
    case 3: info.depth = 8; break;
    case 4: info.depth = 2 * bits; break;
    case 6: info.depth = 4 * bits; break;
    default: info.kind = ImageKind::none; return;
  }
  info.width = h.be16(18);
  info.height = h.be16(22);
}

// The first value of a TIFF entry: inline when it fits in four bytes, else at
// the offset the entry holds.
std::uint32_t tiff_value(MediaFile& f, std::uint64_t entry, bool little) {
  const Bytes e(f.read(entry, 12));
  auto u16 = [&](const Bytes& b, std::uint64_t at) { return little ? b.le16(at) : b.be16(at); };
  auto u32 = [&](const Bytes& b, std::uint64_t at) { return little ? b.le32(at) : b.be32(at); };
  const std::uint32_t type = u16(e, 2);
  const std::uint64_t count = u32(e, 4);
  const std::uint64_t width = type == 1 ? 1 : type == 3 ? 2 : type == 4 ? 4 : 0;
  if (width == 0) return 0;
  // A count of 3 shorts needs 6 bytes, so the entry holds an offset and the first short is fetched
  // from there. The product is taken in 64 bits and cannot wrap.
  if (count * width > 4) {
    const Bytes v(f.read(u32(e, 8), 4));
    return type == 1 ? v.u8(0) : type == 3 ? u16(v, 0) : u32(v, 0);
  }
  // An inline value is left-aligned in its four bytes, so a short is read from the first two in
  // either byte order.
  return type == 1 ? e.u8(8) : type == 3 ? u16(e, 8) : u32(e, 8);
}

void tiff(MediaFile& f, bool little, TDCImageInfo& info) {
  info.kind = ImageKind::tiff;
  const Bytes h(f.read(0, 8));
  const std::uint64_t dir = little ? h.le32(4) : h.be32(4);
  const Bytes c(f.read(dir, 2));
  const std::uint32_t entries = little ? c.le16(0) : c.be16(0);
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Entries of 12 bytes follow the two-byte count: with the directory at 8, entry 2 starts at 8
    // + 2 + 24 = 34.
    const std::uint64_t entry = dir + 2 + 12ull * i;
    const Bytes t(f.read(entry, 2));
    if (t.size() < 2) break;
    const std::uint32_t tag = little ? t.le16(0) : t.be16(0);
    if (tag == 256) info.width = tiff_value(f, entry, little);
    else if (tag == 257) info.height = tiff_value(f, entry, little);
    else if (tag == 258) info.depth = tiff_value(f, entry, little);
  }
  // All three values are needed. Otherwise everything but the file size is reset, and the kind
  // none makes the caller try the JPEG search.
  if (info.width == 0 || info.height == 0 || info.depth == 0) info = TDCImageInfo{0, 0, 0, ImageKind::none, info.file_size};
}

// Finds FF D8 FF anywhere in the file, so a picture behind other data is found too, then hops over
// segments to a frame header, C0 to C3. The info stays untouched unless that header is read whole.
void jpeg(MediaFile& f, TDCImageInfo& info) {
  const std::uint64_t size = f.size();
  std::uint64_t p = 0;
  for (;; ++p) {
    // Testing for fewer than 3 bytes first keeps size - 3 from wrapping below zero.
    if (size < 3 || p > size - 3) return;
    if (f.byte_at(p) == 0xFF && f.byte_at(p + 1) == 0xD8 && f.byte_at(p + 2) == 0xFF) break;
  }
  std::uint64_t q = p + 1;
  int segments = 0;
  for (;;) {
    if (q + 2 > size) return;
    const int a = f.byte_at(q), b = f.byte_at(q + 1);
    // FF followed by FF is fill, so the position moves on by one byte and the second FF is tried
    // as the start of a marker.
    if (a == 0xFF && b != 0xFF) {
      if (b >= 0xC0 && b <= 0xC3) break;
      const std::uint32_t length = Bytes(f.read(q + 2, 2)).be16(0);
      // The stored length counts its own two bytes but not the marker, hence the 2. Even a length
      // of 0 moves forward.
      q += 2 + static_cast<std::uint64_t>(length);
      if (++segments >= kJpegSegments) return;
    } else {
      ++q;
    }
  }
  // Skips marker (2), length (2) and sample precision (1). Height comes before width, then the
  // component count: three components give a depth of 24.
  const ByteString frame = f.read(q + 5, 5);
  if (frame.size() < 5) return;
  const Bytes fr(frame);
  info.kind = ImageKind::jpeg;
  info.height = fr.be16(0);
  info.width = fr.be16(2);
  info.depth = fr.u8(4) * 8u;
}

void zero(record_audioinfo& out) { out = record_audioinfo(); }

}  // namespace

// When the open fails, kind is none and the dimensions are 0, but file_size keeps the caller's
// value, since the other overload is what sets it.
void read_image_info(TDCImageInfo& info, const std::string& path) {
  info.kind = ImageKind::none;
  info.width = info.height = info.depth = 0;
  MediaFile f;
  if (!f.open(path)) return;
  read_image_info(info, f);
}

void read_image_info(TDCImageInfo& info, MediaFile& f) {
  info.kind = ImageKind::none;
  info.width = info.height = info.depth = 0;
  info.file_size = f.size();
  if (f.size() < 16) return;
  const ByteString head = f.read(0, 128);
  const Bytes h(head);
  const auto b0 = h.u8(0), b1 = h.u8(1), b2 = h.u8(2);
  if (b0 == 0x89 && b1 == 'P' && b2 == 'N') {
    png(h, info);
  } else if (h.starts(0, "GIF")) {
    info.kind = ImageKind::gif;
    info.width = h.le16(6);
    info.height = h.le16(8);
    // The low three bits hold the colour table depth less one: 0xF7 gives 7 + 1 = 8.
    info.depth = (h.u8(10) & 7u) + 1;
  } else if (h.starts(0, "BM")) {
    info.kind = ImageKind::bmp;
    info.width = h.le16(18);
    info.height = h.le16(22);
    info.depth = h.u8(28);
  } else if (b0 == 0x0A) {
    info.kind = ImageKind::pcx;
    // Differences of 16-bit fields, kept in 16 bits as the fields are.
    info.width = static_cast<std::uint16_t>(h.le16(8) - h.le16(4) + 1);
    info.height = static_cast<std::uint16_t>(h.le16(10) - h.le16(6) + 1);
    // Planes times bits per plane: 3 planes of 8 bits give 24.
    info.depth = h.u8(65) * static_cast<std::uint32_t>(h.u8(3));
  } else if (b0 == 0x49 && b1 == 0x49 && b2 == 0x2A) {
    tiff(f, true, info);
  } else if (b0 == 0x4D && b1 == 0x4D && b2 == 0x00 && h.u8(3) == 0x2A) {
    // Big-endian TIFF: "MM", then 42 as a big-endian 16-bit number.
    tiff(f, false, info);
  }
  // Reached for an unknown signature and also when png or tiff gave up, so values they left are
  // cleared before the search.
  if (info.kind == ImageKind::none) {
    info.width = info.height = info.depth = 0;
    jpeg(f, info);
  }
}

void read_psd_info(const std::string& path, record_audioinfo& out) {
  zero(out);
  MediaFile f;
  if (f.open(path)) read_psd_info(f, out);
}

void read_psd_info(MediaFile& f, record_audioinfo& out) {
  zero(out);
  const ByteString head = f.read(0, 26);
  // The last field ends at byte 24, inside the 26 required; a shorter file leaves the record
  // cleared.
  if (head.size() < 26) return;
  const Bytes h(head);
  out.value1 = h.be32(14);
  out.value2 = h.be32(18);
  out.value3 = h.be16(22);
}

void read_psp_info(const std::string& path, record_audioinfo& out) {
  zero(out);
  MediaFile f;
  if (f.open(path)) read_psp_info(f, out);
}

void read_psp_info(MediaFile& f, record_audioinfo& out) {
  zero(out);
  const ByteString head = f.read(0, 71);
  // The last field is two bytes at 69, so 71 bytes are needed.
  if (head.size() < 71) return;
  const Bytes h(head);
  out.value1 = h.le32(50);
  out.value2 = h.le32(54);
  out.value3 = h.le16(69);
}

void read_avi_info(const std::string& path, record_audioinfo& out) {
  zero(out);
  MediaFile f;
  if (f.open(path)) read_avi_info(f, out);
}

void read_avi_info(MediaFile& f, record_audioinfo& out) {
  zero(out);
  const ByteString head = f.read(0, 116);
  if (head.size() < 116) return;
  const Bytes h(head);
  const std::uint32_t micros = h.le32(32);
  if (micros == 0) return;
  // Whole frames per second: 40000 microseconds give 25, and 33367 give 29. A frame time over one
  // second gives 0 and must return here, before the division below.
  const std::uint32_t fps = 1000000 / micros;
  if (fps == 0) return;
  const std::uint64_t frames = h.le32(48);
  // 500 frames at 25 per second give 20 seconds. The product is formed in 64 bits, so a large
  // frame count does not overflow.
  out.value3 = static_cast<std::uint32_t>(frames * 1000 / fps / 1000);
  out.value1 = h.le32(64);
  out.value2 = h.le32(68);
  out.codec = head.substr(112, 4);
}

void read_quicktime_info(const std::string& path, record_audioinfo& out) {
  zero(out);
  MediaFile f;
  if (f.open(path)) read_quicktime_info(f, out);
}

namespace {

// The header scan over one window of the file: false when the window holds
// no "mvhd".
bool quicktime_scan(const ByteString& data, record_audioinfo& out) {
  const Bytes d(data);
  const std::size_t scan = std::min<std::size_t>(data.size(), kQuickTimeScan);
  std::size_t m = 0;
  for (; m < scan; ++m)
    if (d.starts(m, "mvhd")) break;
  if (m >= scan) return false;
  // Version 1 headers carry 64-bit times.
  const bool long_times = d.u8(m + 4) == 1;
  // Offsets count from the type. The two times ahead of the scale take 4 bytes each in version 0
  // and 8 in version 1, which moves the scale from 16 to 24.
  const std::uint32_t scale = long_times ? d.be32(m + 24) : d.be32(m + 16);
  const std::uint64_t duration = long_times ? d.be64(m + 28) : d.be32(m + 20);
  // Returns true although nothing was stored: the header was found, so the caller must not go on
  // to walk the atoms.
  if (scale == 0) return true;
  out.value3 = static_cast<std::uint32_t>(duration / scale);
  for (std::size_t t = 88; t < scan; ++t) {
    if (!d.starts(t, "tkhd")) continue;
    // Version 1 widens two times and the duration by 4 bytes each, 12 in all.
    const std::size_t shift = d.u8(t + 4) == 1 ? 12 : 0;
    // Width is a 16.16 fixed-point number at t + 80. Starting two bytes early puts its whole part
    // in the low half of the result; the high half is the end of the matrix, normally zero. The
    // height is read the same way, over the fraction of the width.
    out.value1 = d.be32(t + 78 + shift);
    out.value2 = d.be32(t + 82 + shift);
    break;
  }
  return true;
}

}  // namespace

void read_quicktime_info(MediaFile& f, record_audioinfo& out) {
  zero(out);
  // The scan window plus the longest field read past a hit.
  if (quicktime_scan(f.read(0, kQuickTimeScan + 128), out)) return;
  // A writer that fills in the movie header last puts it after the media
  // data: the top-level atoms are walked (each by its size) to "moov", and
  // the same scan runs over its first bytes.
  const std::uint64_t size = f.size();
  std::uint64_t pos = 0;
  for (int atoms = 0; atoms < kQuickTimeAtoms && pos + 8 <= size; ++atoms) {
    const ByteString head = f.read(pos, 16);
    const Bytes h(head);
    if (head.size() < 8) return;
    std::uint64_t length = h.be32(0);
    if (length == 1) length = head.size() == 16 ? h.be64(8) : 0;  // a 64-bit size follows the type
    // Tested before the length check, so a "moov" whose own length is unusable is still scanned.
    if (h.starts(4, "moov")) {
      quicktime_scan(f.read(pos, kQuickTimeScan + 128), out);
      return;
    }
    // The loop condition keeps pos below size, so the subtraction cannot wrap, and a length that
    // passes leaves pos within the file.
    if (length < 8 || length > size - pos) return;  // 0 runs to the end of the file; less is damage
    pos += length;
  }
}

// ---------------------------------------------------------------- FLV

namespace {

void flv_video_header(const ByteString& data, record_audioinfo& out) {
  const Bytes d(data);
  // The high four bits give the frame type; anything but a key frame leaves the codec empty, so
  // read_flv_info tries the next video tag.
  if ((d.u8(0) >> 4) != 1) return;
  const unsigned codec = d.u8(0) & 0x0F;
  tbitclass bits;
  bits.load_bytes(ByteString(d.sub(1, 15)));
  switch (codec) {
    case 2: {
      out.codec = "H.263";
      // A 17-bit start code, then 13 bits of version and picture number, stand before the
      // three-bit size code. Codes 0 and 1 carry explicit sizes of 8 or 16 bits, 2 to 6 index the
      // table, and 7 leaves the size unset.
      if (bits.read_bits(17) != 1) return;
      bits.skip_bits(13);
      const std::uint32_t size = bits.read_bits(3);
      static constexpr std::uint32_t kFixed[8][2] = {{0, 0},     {0, 0},     {352, 288}, {176, 144},
                                                     {128, 96},  {320, 240}, {160, 120}, {0, 0}};
      if (size == 0) {
        out.value1 = bits.read_bits(8);
        out.value2 = bits.read_bits(8);
      } else if (size == 1) {
        out.value1 = bits.read_bits(16);
        out.value2 = bits.read_bits(16);
      } else if (size < 7) {
        out.value1 = kFixed[size][0];
        out.value2 = kFixed[size][1];
      }
      return;
    }
    case 3:
      out.codec = "Video";
      // A four-bit block size precedes each 12-bit dimension.
      bits.skip_bits(4);
      out.value1 = bits.read_bits(12);
      bits.skip_bits(4);
      out.value2 = bits.read_bits(12);
      return;
    case 4:
    case 5: {
      out.codec = codec == 4 ? "On2 VP6" : "On2 VP6a";
      // The two nibbles are the pixels to cut from the width and height, which are coded in blocks
      // of 16: 68 rows less 8 give 1080, and 120 columns less 0 give 1920.
      const std::uint32_t h = bits.read_bits(4), v = bits.read_bits(4);
      if (bits.read_bits(1)) return;
      bits.skip_bits(codec == 4 ? 15 : 39);
      const std::uint32_t rows = bits.read_bits(8), columns = bits.read_bits(8);
      // Sizes that come out below zero are no sizes.
      out.value2 = rows * 16 >= v ? rows * 16 - v : 0;
      out.value1 = columns * 16 >= h ? columns * 16 - h : 0;
      return;
    }
    case 6:
      out.codec = "Video2";
      out.value1 = bits.read_bits(12);
      out.value2 = bits.read_bits(12);
      return;
    default:
      return;
  }
}

// A number of the script data: [16-bit key length][key][0x00][big-endian double].
bool flv_number(std::string_view data, std::string_view key, std::uint32_t& value) {
  // The length prefix and the closing zero, which marks a number, pin the whole key: "width"
  // becomes 00 05, the five letters, 00, and does not match inside a longer key. When nothing
  // matches, value is left alone.
  std::string pattern;
  core::put_be16(pattern, static_cast<std::uint16_t>(key.size()));
  pattern.append(key);
  pattern.push_back('\0');
  const std::size_t at = data.find(pattern);
  if (at == std::string_view::npos) return false;
  const Bytes b(data);
  if (!b.has(at + pattern.size(), 8)) return false;
  const std::uint64_t raw = b.be64(at + pattern.size());
  double v;
  // Copies the bits, since reading an integer through a double pointer would break the aliasing
  // rules.
  std::memcpy(&v, &raw, sizeof v);
  v = std::fabs(v);
  // Fractions are cut, 12.9 to 12. NaN, infinity and values from 2^32 up become 0, as converting
  // them would be undefined.
  value = std::isfinite(v) && v < 4294967296.0 ? static_cast<std::uint32_t>(v) : 0;
  return true;
}

}  // namespace

void read_flv_info(const std::string& path, record_audioinfo& out) {
  zero(out);
  MediaFile f;
  if (f.open(path)) read_flv_info(f, out);
}

void read_flv_info(MediaFile& f, record_audioinfo& out) {
  zero(out);
  const Bytes h(f.read(0, 9));
  // The flags must announce audio (4) or video (1), and the header length must be the standard 9,
  // where the first tag record is read.
  if (!h.starts(0, "FLV") || h.u8(3) != 1 || (h.u8(4) & 5) == 0 || h.be32(5) != 9) return;
  const std::uint64_t size = f.size();
  std::uint64_t pos = 9;
  std::uint32_t last_video = 0;
  while (pos < size) {
    // Each step takes the 4-byte size of the previous tag plus the 11-byte tag header, so the type
    // is at 4, the data size at 5 and the time stamp at 8. From 9, with 100 data bytes, the data
    // starts at 24 and the next step at 124.
    const ByteString th = f.read(pos, 15);
    if (th.size() < 15) break;
    const Bytes t(th);
    const std::uint8_t type = t.u8(4);
    const std::uint32_t data_size = t.be24(5);
    const std::uint32_t stamp = t.be24(8);
    const std::size_t take = std::min<std::size_t>(data_size, kFlvTagData);
    const ByteString data = f.read(pos + 15, take);
    if (data.size() < take) break;
    pos += 15 + static_cast<std::uint64_t>(data_size);
    if (type == 9) {
      if (out.codec.empty()) {
        flv_video_header(data, out);
      } else if (out.value3 > 0) {
        break;
      }
      last_video = stamp;
    } else if (type == 18) {
      const Bytes d(data);
      const std::uint32_t name_len = d.be16(1);
      if (d.u8(0) == 2 && d.sub(3, name_len) == "onMetaData") {
        const std::string_view rest = d.sub(3 + name_len, data.size());
        flv_number(rest, "duration", out.value3);
        flv_number(rest, "width", out.value1);
        flv_number(rest, "height", out.value2);
        // Drops a duration over 650 seconds in a file below this size. With value3 at 0 the walk
        // continues, and the time of the last video tag can stand in for it.
        if (out.value3 > 650 && size < 25277476) out.value3 = 0;
      }
    }
    if (out.value3 >= 1 && !out.codec.empty()) break;
  }
  // Stamps are in milliseconds: 90500 gives 90 seconds. Values outside the open range 1000 to
  // 1200000 leave the duration at 0.
  if (out.value3 == 0 && last_video > 1000 && last_video < 1200000) out.value3 = last_video / 1000;
}

// ---------------------------------------------------------------- MP4

void TMP4Parser::ParseFile(const std::string& path) {
  width = height = duration = 0;
  media_data_found = false;
  MediaFile f;
  if (!f.open(path)) return;
  Parse(f);
}

// Resets the stop flag and atom count along with the results, so one object can parse several
// files. A stop on damage keeps what was found so far, provided an "mdat" was met; without one the
// results are cleared.
void TMP4Parser::Parse(MediaFile& f) {
  width = height = duration = 0;
  media_data_found = false;
  m_stop = false;
  m_atoms = 0;
  read_atom(f, 0, f.size(), 0);
  if (!media_data_found) width = height = duration = 0;
}

namespace {
// The digits after `marker` up to the next double quote, from `from`; the
// position after that quote in `next`.
bool quoted_number(std::string_view text, std::string_view marker, std::size_t from, std::uint64_t& value,
                   std::size_t& next) {
  const std::size_t at = text.find(marker, from);
  if (at == std::string_view::npos) return false;
  const std::size_t begin = at + marker.size();
  const std::size_t end = text.find('"', begin);
  // Refuses an empty number and more than 18 digits, which keeps the 64-bit value from
  // overflowing.
  if (end == std::string_view::npos || end == begin || end - begin > 18) return false;
  value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  next = end + 1;
  return true;
}
}  // namespace

void TMP4Parser::read_xmp(const ByteString& body) {
  const std::string_view x(body);
  std::size_t at = x.find("<xmpDM:duration");
  if (at != std::string_view::npos) {
    std::uint64_t num = 0, den = 0;
    std::size_t next = 0;
    // The duration is a count of units with a scale written as "1/n": value 180180 with scale
    // 1/90000 gives 2 seconds. The second search starts behind the first number, so the order
    // matters, and duration changes only if both are found and above zero.
    if (quoted_number(x, "\n    xmpDM:value=\"", at, num, next) && quoted_number(x, "1/", next, den, next) && num > 0 &&
        den > 0)
      duration = static_cast<std::uint32_t>(std::min<std::uint64_t>(num / den, UINT32_MAX));
  }
  at = x.find("<xmpDM:videoFrameSize");
  if (at != std::string_view::npos) {
    std::uint64_t w = 0, h = 0;
    std::size_t next = 0;
    if (quoted_number(x, "\n    stDim:w=\"", at, w, next) && quoted_number(x, "stDim:h=\"", next, h, next) && w > 0 &&
        h > 0 && w <= UINT32_MAX && h <= UINT32_MAX) {
      width = static_cast<std::uint32_t>(w);
      height = static_cast<std::uint32_t>(h);
    }
  }
}

// Walks the atoms of one region and calls itself for containers. For those calls, length includes
// the parent's 8-byte header: a "moov" of 108 bytes has a 100-byte body, and consumed + 8 < 108
// holds just while consumed is below 100. m_stop ends the walk at all levels.
void TMP4Parser::read_atom(MediaFile& f, std::uint64_t start, std::uint64_t length, int depth) {
  if (m_stop) return;
  if (depth > kMp4Depth) {
    m_stop = true;
    return;
  }
  std::uint64_t consumed = 0;
  while (!m_stop && consumed + 8 < length) {
    if (++m_atoms > kMp4Atoms) {
      m_stop = true;
      return;
    }
    const std::uint64_t at = start + consumed;
    const ByteString head = f.read(at, 16);
    if (head.size() < 8) {
      m_stop = true;
      return;
    }
    const Bytes h(head);
    std::uint64_t size = h.be32(0);
    const std::string_view type = std::string_view(head).substr(4, 4);
    std::uint64_t header = 8;
    // The 64-bit size form is accepted for "mdat" alone; another type with size 1 fails the check
    // below and stops the parse.
    if (size == 1 && type == "mdat") {
      size = h.be64(8);
      header = 16;
    }
    if (size < 8 || size < header || consumed + size > length) {
      m_stop = true;
      return;
    }
    const std::uint64_t body_at = at + header, body_size = size - header;
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl" || type == "gsst" ||
        type == "gstd" || type == "gssd" || type == "gspu" || type == "gspm" || type == "gshh") {
      read_atom(f, body_at, size, depth + 1);
    } else if (type == "stsd") {
      // The 8 bytes skipped are the version, flags and entry count; the sample entries behind them
      // have the layout of atoms.
      read_atom(f, body_at + 8, size - 8, depth + 1);
    } else if (type == "mp4a") {
      read_atom(f, body_at + 28, size - 28, depth + 1);
    } else if (type == "mvhd" && body_size >= 20) {
      const Bytes b(f.read(body_at, 32));
      const bool long_times = b.u8(0) == 1;
      // Offsets count from the body, four less than in quicktime_scan, which counts from the type.
      // 5400000 units at a scale of 90000 give 60 seconds.
      const std::uint32_t scale = long_times ? b.be32(20) : b.be32(12);
      const std::uint64_t length_units = long_times ? b.be64(24) : b.be32(16);
      if (scale == 0) {
        m_stop = true;
        return;
      }
      duration = static_cast<std::uint32_t>(std::min<std::uint64_t>(length_units / scale, UINT32_MAX));
    } else if (type == "tkhd" && body_size > 81) {
      const Bytes b(f.read(body_at, 96));
      const std::size_t shift = b.u8(0) == 1 ? 12 : 0;
      const std::uint32_t w = b.be32(74 + shift), hh = b.be32(78 + shift);
      // A track without a picture, such as sound, has zero dimensions and must not wipe those of
      // an earlier video track. Among nonzero sizes the last one read wins.
      if (w > 0 && hh > 0) {
        width = w;
        height = hh;
      }
    } else if (type == "avc1" && body_size > 27) {
      const Bytes b(f.read(body_at, 28));
      // The sample entry holds plain 16-bit dimensions. It lies deeper in the track, so where it
      // follows the "tkhd" it replaces that size.
      const std::uint32_t w = b.be16(24), hh = b.be16(26);
      if (w > 0 && hh > 0) {
        width = w;
        height = hh;
      }
    } else if (type == "uuid" && body_size >= 200) {
      read_xmp(f.read(body_at, static_cast<std::size_t>(std::min<std::uint64_t>(body_size, kXmpLimit))));
    } else if (type == "mdat") {
      // The media itself is not read; its size just moves the walk on, so a "moov" behind it is
      // still reached.
      media_data_found = true;
    }
    consumed += size;
  }
}

// ---------------------------------------------------------------- IPTC

IptcTexts read_iptc_tags(const std::string& path) {
  MediaFile f;
  if (!f.open(path)) return {};
  return read_iptc_tags(f);
}

IptcTexts read_iptc_tags(MediaFile& f) {
  IptcTexts out;
  const ByteString data = f.read(0, kIptcScan);
  // The explicit length suits binary markers; in the URL marker below it is essential, as the text
  // constructor would stop at the first zero byte.
  static const std::string kIptc("8BIM\x04\x04", 6);
  const std::size_t iptc = data.find(kIptc);
  if (iptc == ByteString::npos) return out;
  static const std::string kUrl("8BIM\x04\x0B\x09Image URL\0\0\0", 19);
  const std::size_t url = data.find(kUrl);
  if (url != ByteString::npos && url + kUrl.size() + 2 <= data.size()) {
    // The marker's three closing zeros are the high bytes of the 32-bit data size, so this byte is
    // the whole size, at most 255.
    const std::size_t n = static_cast<unsigned char>(data[url + kUrl.size()]);
    out.url = data.substr(url + kUrl.size() + 1, n);
    out.has_url = true;
  }
  const std::size_t begin = iptc + kIptc.size();
  std::size_t end = data.find("8BIM", begin);
  if (end == ByteString::npos) {
    // The last resource of its block (as exiftool writes it) ends where its
    // own size says: a Pascal name padded to an even length, then the
    // 32-bit size of the data.
    const Bytes r(std::string_view(data).substr(begin));
    // Length byte plus name, rounded up to even: an empty name takes 2 bytes, one of 3 letters
    // takes 4, one of 9 takes 10.
    const std::uint64_t name = (1u + r.u8(0) + 1u) & ~1u;
    if (!r.has(name, 4)) return out;
    // The stored size may reach beyond the bytes scanned, so the end is held to the data at hand.
    end = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), begin + name + 4 + r.be32(name)));
  }
  std::string_view rest = std::string_view(data).substr(begin, end - begin);
  for (;;) {
    // A data set is 1C 02, a number, a 16-bit length and the text: 1C 02 05 00 03 "ABC" sets the
    // title to "ABC". Searching for the marker also passes over the resource name and size that
    // still lead the range.
    const std::size_t mark = rest.find("\x1C\x02");
    if (mark == std::string_view::npos) break;
    rest.remove_prefix(mark + 2);
    if (rest.size() < 3) break;
    const Bytes b(rest);
    const std::uint8_t number = b.u8(0);
    const std::uint32_t length = b.be16(1);
    const ByteString value(b.sub(3, length));
    auto set = [&](ByteString& text, bool& has) {
      text = value;
      has = true;
    };
    // Numbers that share a field overwrite each other, so the one later in the block wins, as does
    // the last of a repeated number.
    switch (number) {
      case 5: case 105: set(out.title, out.has_title); break;
      case 15: case 20: set(out.category, out.has_category); break;
      case 55: set(out.year, out.has_year); break;
      case 110: set(out.artist, out.has_artist); break;
      case 115: set(out.album, out.has_album); break;
      case 120: set(out.comments, out.has_comments); break;
      default: break;
    }
  }
  return out;
}

}  // namespace nelvo::share
