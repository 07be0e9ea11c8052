/*
 * Works out the format, bit rate, play time and, where the format carries them, the text tags of
 * sound files by reading a few small pieces of each file. Each Load starts with reset(), takes the
 * raw header values into the object's fields, and leaves the derived figures either to its last
 * lines or to methods that compute them on demand. A true result from Load often means just that
 * the header could be read, even when the signature did not match, so callers go on to IsValid,
 * valid or exists. Bit rates are in kbit/s, except in TAACfile, which keeps bits per second.
 */
#include "share/audio_readers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nelvo::share {

using namespace media_text;

namespace {

// A window of kMpegWindow bytes is read but frame starts are tried only at the first
// kMpegPositions offsets. The rest of the window is there so that the header following a late
// candidate can still be checked.
constexpr std::size_t kMpegWindow = 3458;
constexpr std::uint32_t kMpegPositions = 1730;
constexpr int kAdtsFrames = 1000;
constexpr int kOggTailBlocks = 50;
constexpr std::size_t kOggCommentLimit = 250;
constexpr std::size_t kTwinChunkLimit = 250;
constexpr std::size_t kWmaTextChars = 250;

// Whole numbers from real ones, held to the range of the field they go in.
template <class T>
T clamp_to(double v) {
  // A value that does not fit becomes 0, not the nearest limit: 70000 for a 16-bit field gives 0,
  // as do negative numbers, NaN and infinity. The validity checks then reject the zero, where a
  // plain cast would be undefined or give a plausible wrong number.
  if (!std::isfinite(v) || v < 0) return 0;
  if (v > static_cast<double>(std::numeric_limits<T>::max())) return 0;
  return static_cast<T>(v);
}

// --- MPEG audio header ---------------------------------------------------

constexpr std::uint16_t kMpegRates[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},  // MPEG 1 layer I
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},     // MPEG 1 layer II
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},      // MPEG 1 layer III
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},     // MPEG 2/2.5 layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};         // MPEG 2/2.5 layers II, III

// version: 0 MPEG 2.5, 1 reserved, 2 MPEG 2, 3 MPEG 1; layer: 1 III, 2 II, 3 I.
std::uint32_t mpeg_bit_rate(unsigned version, unsigned layer, unsigned index) {
  // Rates are in kbit/s. The reserved version and layer must be turned away first, because layer 0
  // would make 3 - layer point at the wrong row. For MPEG 1, layer III (1) uses row 2; for the
  // other versions layers II and III share row 4.
  if (version == 1 || layer == 0 || index > 15) return 0;
  if (version == 3) return kMpegRates[3 - layer][index];
  return kMpegRates[layer == 3 ? 3 : 4][index];
}

std::uint32_t mpeg_sample_rate(unsigned version, unsigned index) {
  static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
  if (index > 2 || version == 1) return 0;
  const std::uint32_t base = kRates[index];
  // MPEG 2 halves the MPEG 1 rate and MPEG 2.5 quarters it: index 0 gives 44100, 22050 or 11025.
  return version == 3 ? base : version == 2 ? base / 2 : base / 4;
}

std::uint32_t mpeg_coefficient(unsigned version, unsigned layer) {
  if (version == 3) return layer == 3 ? 48 : 144;
  return layer == 3 ? 24 : layer == 2 ? 144 : 72;
}

bool mpeg_header_valid(const Bytes& w, std::size_t p) {
  // Beyond the eleven sync bits, this refuses the reserved version, layer, sample rate and
  // emphasis, and also bit rate indexes 0 and 15, for which the table has no rate. A header that
  // passes therefore has a nonzero bit rate and sample rate.
  if (!w.has(p, 4)) return false;
  const std::uint8_t b1 = w.u8(p + 1), b2 = w.u8(p + 2), b3 = w.u8(p + 3);
  return w.u8(p) == 0xFF && b1 >= 0xE0 && ((b1 >> 3) & 3) != 1 && ((b1 >> 1) & 3) != 0 && b2 < 0xF0 &&
         b2 > 0x0F && ((b2 >> 2) & 3) != 3 && (b3 & 3) != 2;
}

std::uint32_t mpeg_frame_size(const Bytes& w, std::size_t p) {
  const unsigned version = (w.u8(p + 1) >> 3) & 3, layer = (w.u8(p + 1) >> 1) & 3;
  const std::uint32_t rate = mpeg_bit_rate(version, layer, w.u8(p + 2) >> 4);
  const std::uint32_t sr = mpeg_sample_rate(version, (w.u8(p + 2) >> 2) & 3);
  if (sr == 0) return 0;
  const std::uint32_t padding = (w.u8(p + 2) >> 1) & 1 ? (layer == 3 ? 4 : 1) : 0;
  // MPEG 1 layer III at 128 kbit/s and 44100 Hz gives 144 * 128 * 1000 / 44100 = 417 bytes, or 418
  // with padding. The division must truncate, since the result is used to find the next header
  // exactly.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(mpeg_coefficient(version, layer)) * rate * 1000 / sr) +
         padding;
}

}  // namespace

// ---------------------------------------------------------------- MPEG

bool TMPEGaudio::search_window(const ByteString& window) {
  const Bytes w(window);
  for (std::uint32_t p = 0; p < kMpegPositions && w.has(p, 4); ++p) {
    if (!mpeg_header_valid(w, p)) continue;
    const std::uint32_t size = mpeg_frame_size(w, p);
    // The sync pattern also turns up by chance in other data, so a candidate counts only when a
    // second valid header stands exactly where its own size says the next frame begins. A frame
    // whose successor lies outside the window is passed over.
    if (size == 0 || !mpeg_header_valid(w, static_cast<std::size_t>(p) + size)) continue;
    frame.found = true;
    // Counted from the start of the window searched, not from the start of the file.
    frame.position = p;
    frame.size = static_cast<std::uint16_t>(size);
    for (int i = 0; i < 4; ++i) frame.header[i] = w.u8(p + i);
    const std::uint8_t b1 = frame.header[1], b2 = frame.header[2], b3 = frame.header[3];
    frame.version = (b1 >> 3) & 3;
    frame.layer = (b1 >> 1) & 3;
    frame.protection = b1 & 1;
    frame.bitrate_index = b2 >> 4;
    frame.samplerate_index = (b2 >> 2) & 3;
    frame.padding = (b2 >> 1) & 1;
    frame.private_bit = b2 & 1;
    frame.channel_mode = b3 >> 6;
    frame.mode_extension = (b3 >> 4) & 3;
    frame.copyright = (b3 >> 3) & 1;
    frame.original = (b3 >> 2) & 1;
    frame.emphasis = b3 & 3;
    const bool mono = frame.channel_mode == 3;
    // The VBR tag sits in the first frame after the 4-byte header and the side information, whose
    // length depends on version and channels: 4 + 32 = 36 for MPEG 1 stereo, 4 + 17 = 21 for MPEG
    // 1 mono or MPEG 2 stereo, 4 + 9 = 13 for MPEG 2 mono.
    const std::size_t side = frame.version == 3 ? (mono ? 21 : 36) : (mono ? 13 : 21);
    const std::size_t at = p + side;
    if (w.starts(at, "Xing")) {
      vbr.found = true;
      vbr.id = "Xing";
      vbr.frames = w.be32(at + 8);
      vbr.bytes = w.be32(at + 12);
      // Quality is a four-byte big-endian number at 116; its low byte is enough for the value. The
      // encoder's name follows it directly.
      vbr.quality = w.u8(at + 119);
      vbr.encoder = ByteString(w.sub(at + 120, 8));
    } else if (w.starts(at, "VBRI")) {
      vbr.found = true;
      vbr.id = "VBRI";
      vbr.quality = w.u8(at + 9);
      vbr.bytes = w.be32(at + 10);
      vbr.frames = w.be32(at + 14);
    }
    return true;
  }
  return false;
}

bool TMPEGaudio::Load(MediaFile& f) {
  reset();
  // The tags come first because id3v2.size is where the audio starts, and Duration needs both tags
  // to leave them out of the byte count. A tag reader that fails is the one case in which this
  // Load returns false.
  if (!id3v2.ReadFromStream(f) || !id3v1.ReadFromStream(f)) return false;
  file_size = f.size();
  ByteString window = f.read(id3v2.size, kMpegWindow);
  bool found = search_window(window);
  // A window shorter than asked for already reached the end of the file, so a second look further
  // in is tried only after a full one.
  if (!found && window.size() == kMpegWindow) {
    window = f.read((file_size - id3v2.size) / 2, kMpegWindow);
    found = search_window(window);
  }
  // Without a frame nothing read so far is kept, yet the result is still true; IsValid is what
  // tells that no audio was found.
  if (!found) reset();
  return true;
}

std::uint32_t TMPEGaudio::table_bit_rate() const {
  return mpeg_bit_rate(frame.version, frame.layer, frame.bitrate_index);
}
std::uint32_t TMPEGaudio::coefficient() const { return mpeg_coefficient(frame.version, frame.layer); }
std::uint32_t TMPEGaudio::padding_size() const { return frame.padding ? (frame.layer == 3 ? 4 : 1) : 0; }

std::uint16_t TMPEGaudio::SampleRate() const {
  return frame.found ? static_cast<std::uint16_t>(mpeg_sample_rate(frame.version, frame.samplerate_index)) : 0;
}

std::uint16_t TMPEGaudio::BitRate() const {
  if (!frame.found) return 0;
  if (!vbr.found || vbr.frames < 1) return static_cast<std::uint16_t>(table_bit_rate());
  // The average frame length turned back into a bit rate, the reverse of mpeg_frame_size. For
  // 4180000 bytes in 10000 unpadded frames: 418 * 44100 / 144 / 1000 = 128.01, rounded to 128.
  const double r = (static_cast<double>(vbr.bytes) / vbr.frames - padding_size()) * SampleRate() / coefficient() / 1000;
  return clamp_to<std::uint16_t>(std::nearbyint(r));
}

double TMPEGaudio::Duration() const {
  if (!frame.found || SampleRate() == 0) return 0;
  // The coefficient times 8 is the samples in a frame, 144 * 8 = 1152 for MPEG 1 layer III, so
  // 10000 frames at 44100 Hz last 261.2 s. Without a frame count the time comes from the audio
  // bytes at the fixed rate: 1600000 bytes at 128 kbit/s last 100 s.
  if (vbr.found && vbr.frames > 0) return static_cast<double>(coefficient()) * vbr.frames * 8 / SampleRate();
  const std::uint32_t rate = table_bit_rate();
  if (rate == 0) return 0;
  const double bytes = static_cast<double>(file_size) - id3v2.size - (id3v1.exists ? 128 : 0) - frame.position;
  return bytes / rate / 1000 * 8;
}

bool TMPEGaudio::IsValid() const {
  const std::uint16_t rate = BitRate();
  return frame.found && rate >= 8 && rate <= 448 && Duration() >= 0.1;
}

// ---------------------------------------------------------------- AAC

namespace {
std::uint32_t aac_sample_rate(unsigned index) {
  static constexpr std::uint32_t kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                               24000, 22050, 16000, 12000, 11025, 8000};
  // Indexes from 12 up give 0, which makes TAACfile::IsValid refuse the file.
  return index < 12 ? kRates[index] : 0;
}

std::uint32_t bits_at(const ByteString& bytes, std::uint32_t at, std::uint32_t n) {
  // Each call loads the bytes afresh, so `at` is an absolute bit position from the start of
  // `bytes` and calls can be made in any order.
  tbitclass b;
  b.load_bytes(bytes);
  b.skip_bits(at);
  return b.read_bits(n);
}
}  // namespace

bool TAACfile::Load(MediaFile& f) {
  reset();
  if (!id3v2.ReadFromStream(f) || !id3v1.ReadFromStream(f)) return false;
  file_size = f.size();
  const ByteString head = f.read(id3v2.size, 64);
  const Bytes h(head);
  if (h.starts(0, "ADIF")) {
    header_type = 1;
    const std::uint32_t type_bit = bits_at(head, 32, 1) ? 107 : 35;
    const bool variable = bits_at(head, type_bit, 1) != 0;
    bit_rate_type = variable ? 2 : 1;
    bit_rate = bits_at(head, type_bit + 1, 23);
    // After the type bit come 23 bits of rate, 4 bits of element count and, for a constant rate
    // only, 20 bits of buffer fullness. Then a 4-bit tag is skipped, so the profile is 1 + 23 + 4
    // + 4 = 32 bits on, or 52 with the fullness field.
    const std::uint32_t pce = type_bit + (variable ? 32 : 52);
    profile = static_cast<std::uint8_t>(bits_at(head, pce, 2) + 1);
    sample_rate = aac_sample_rate(bits_at(head, pce + 2, 4));
    channels = static_cast<std::uint8_t>(bits_at(head, pce + 6, 4) + bits_at(head, pce + 10, 4) +
                                         bits_at(head, pce + 14, 4) + bits_at(head, pce + 18, 2));
    version = 2;
    return true;
  }
  if (!(h.u8(0) == 0xFF && (h.u8(1) & 0xF0) == 0xF0)) return true;
  header_type = 2;
  std::uint64_t pos = id3v2.size, total = 0;
  int frames = 0;
  while (frames < kAdtsFrames && pos < file_size) {
    const ByteString fh = f.read(pos, 9);
    if (fh.size() < 7 || bits_at(fh, 0, 12) != 0xFFF) break;
    // The frame length sits at bit 30 in both MPEG-2 and MPEG-4 ADTS.
    const std::uint32_t length = bits_at(fh, 30, 13);
    // A length below the 7-byte header cannot be a frame. Stopping here also keeps a zero length
    // from holding the loop in place.
    if (length < 7) break;
    if (frames == 0) {
      version = bits_at(fh, 12, 1) ? 1 : 2;
      profile = static_cast<std::uint8_t>(bits_at(fh, 16, 2) + 1);
      sample_rate = aac_sample_rate(bits_at(fh, 18, 4));
      channels = static_cast<std::uint8_t>(bits_at(fh, 23, 3));
      // A buffer fullness of all ones marks a variable rate. Such a stream is averaged over up to
      // kAdtsFrames frames; with a constant rate the first frame is enough and the loop ends after
      // it.
      bit_rate_type = bits_at(fh, 43, 11) == 0x7FF ? 2 : 1;
    }
    total += length;
    ++frames;
    pos += length;
    if (bit_rate_type == 1) break;
  }
  // An ADTS frame is taken as 1024 samples. An average of 372 bytes at 44100 Hz gives 44100 * 372
  // * 8 / 1024, about 128166 bits per second.
  if (frames > 0) bit_rate = clamp_to<std::uint32_t>(std::nearbyint(sample_rate * (total * 8.0 / 1024 / frames)));
  return true;
}

double TAACfile::Duration() const {
  return bit_rate == 0 ? 0 : 8.0 * (static_cast<double>(file_size) - id3v2.size) / bit_rate;
}

bool TAACfile::IsValid() const { return header_type != 0 && channels > 0 && sample_rate > 0 && bit_rate > 0; }

// ---------------------------------------------------------------- FLAC

bool TFLACfile::Load(MediaFile& f) {
  reset();
  vorbis.ReadFromStream(f);
  id3v2.ReadFromStream(f);
  id3v1.ReadFromStream(f);
  file_size = f.size();
  const ByteString head = f.read(0, 26);
  if (head.size() < 26) return true;
  const Bytes h(head);
  // The characters of "fLaC" add up to 102 + 76 + 97 + 67 = 342.
  if (h.u8(0) + h.u8(1) + h.u8(2) + h.u8(3) != 342) return true;
  // The stream information starts at byte 8, after the signature and a block header, and its
  // fields are not byte aligned. The sample rate has 20 bits: bytes 0A C4 4x give 40960 + 3136 + 4
  // = 44100. Channels and bits per sample are stored less one, hence the + 1 in each.
  sample_rate = h.u8(18) * 4096u + h.u8(19) * 16u + (h.u8(20) >> 4);
  channels = static_cast<std::uint8_t>(((h.u8(20) >> 1) & 7) + 1);
  bits_per_sample = static_cast<std::uint8_t>((h.u8(20) & 1) * 16 + (h.u8(21) >> 4) + 1);
  samples = h.be32(22);
  // The audio frames follow the last metadata block: tags, pictures and
  // padding are no part of the bit rate. A bounded walk.
  std::uint64_t pos = 4;
  for (int i = 0; i < 256 && pos + 4 <= file_size; ++i) {
    const Bytes block(f.read(pos, 4));
    pos += 4 + static_cast<std::uint64_t>(block.be24(1));
    // The top bit of a block's first byte marks the last metadata block. `pos` has already been
    // moved past it, so it is left at the first audio frame.
    if (block.u8(0) & 0x80) break;
  }
  audio_size = file_size > pos ? file_size - pos : 0;
  // The ID3v1 tag is 128 bytes at the end of the file. Taking off no more than there is keeps the
  // unsigned size from wrapping.
  if (id3v1.exists) audio_size -= std::min<std::uint64_t>(audio_size, 128);
  return true;
}

bool TFLACfile::IsValid() const { return channels > 0 && sample_rate > 0 && bits_per_sample > 0 && samples > 0; }

double TFLACfile::Duration() const { return IsValid() ? static_cast<double>(samples) / sample_rate : 0; }

std::uint32_t TFLACfile::BitRate() const {
  if (!IsValid()) return 0;
  // Bytes per sample times samples per second: 25000000 audio bytes and 10584000 samples at 44100
  // Hz give 833 kbit/s. IsValid has already excluded zero samples.
  return clamp_to<std::uint32_t>(std::trunc(static_cast<double>(audio_size) / samples * (sample_rate / 1000.0) * 8));
}

// ---------------------------------------------------------------- Monkey's Audio

bool TMonkey::Load(MediaFile& f) {
  reset();
  id3v1.ReadFromStream(f);
  id3v2.ReadFromStream(f);
  ape.ReadFromStream(f);
  file_size = f.size();
  const ByteString head = f.read(id3v2.size, 40);
  if (head.size() < 40) return true;
  const Bytes h(head);
  // The signature is stored without being judged here; IsValid compares it, so the fields of a
  // foreign file can hold arbitrary numbers until then.
  id = head.substr(0, 4);
  version = static_cast<std::uint16_t>(h.le16(4));
  compression = static_cast<std::uint16_t>(h.le16(6));
  flags = static_cast<std::uint16_t>(h.le16(8));
  channels = static_cast<std::uint16_t>(h.le16(10));
  sample_rate = h.le32(12);
  header_bytes = h.le32(16);
  terminating_bytes = h.le32(20);
  frames = h.le32(24);
  final_samples = h.le32(28);
  if (flags & 4) peak_level = h.le32(32);
  if (flags & 0x10) seek_elements = h.le32(36);
  return true;
}

bool TMonkey::IsValid() const { return id == "MAC " && sample_rate >= 1 && channels > 0; }

double TMonkey::samples() const {
  // The number of samples in a full frame depends on the encoder version and, from 3800 to 3899,
  // on the compression level. The last frame is shorter and has its own count: version 3990 with 3
  // frames and 1000 final samples gives 294912 * 2 + 1000 = 590824. With no frames the result can
  // be negative, so Duration and BitRate test it before use.
  const double per_frame = version >= 3950 ? 294912 : (version >= 3900 || (version >= 3800 && compression == 4000)) ? 73728 : 9216;
  return per_frame * (static_cast<double>(frames) - 1) + final_samples;
}

double TMonkey::Duration() const { return IsValid() && samples() > 0 ? samples() / sample_rate : 0; }

std::uint32_t TMonkey::SampleRate() const { return IsValid() ? sample_rate : 0; }

std::uint32_t TMonkey::BitRate() const {
  if (!IsValid() || samples() <= 0) return 0;
  return clamp_to<std::uint32_t>(std::trunc(static_cast<double>(file_size) / samples() * (sample_rate / 1000.0) * 8));
}

// ---------------------------------------------------------------- Musepack

bool TMPCfile::Load(MediaFile& f) {
  reset();
  ape.ReadFromStream(f);
  id3v1.ReadFromStream(f);
  const ByteString head = f.read(0, 12);
  if (head.size() < 12 || head.compare(0, 3, "MP+") != 0) {
    // The tags are already read at this point, so they are cleared again for a file that is not
    // Musepack.
    reset();
    return false;
  }
  const Bytes h(head);
  // Only the version 7 header layout is decoded. Other versions return true with their tags, but
  // never reach the line that sets valid.
  if ((h.u8(3) & 0x0F) != 7) return true;
  static constexpr std::uint32_t kRates[4] = {44100, 48000, 37800, 32000};
  const std::uint64_t frames = h.le32(4);
  sample_rate = kRates[(h.le32(8) >> 16) & 3];
  if (frames == 0) return true;
  const std::uint64_t samples = frames * 1152;
  // Each frame holds 1152 samples, and the 64-bit count keeps the product from overflowing. Whole
  // seconds are kept: 10000 frames at 44100 Hz give 261. A sound under one second becomes 0 and so
  // is not valid.
  duration = static_cast<std::uint32_t>(samples / sample_rate);
  bit_rate = clamp_to<std::uint32_t>(std::trunc(static_cast<double>(f.size()) / samples * (sample_rate / 1000.0) * 8));
  valid = bit_rate > 0 && duration > 0 && sample_rate > 0;
  return true;
}

// ---------------------------------------------------------------- Ogg Vorbis

namespace {
// The data of the Ogg page at `pos`; `next` is where the following page starts.
bool ogg_page(MediaFile& f, std::uint64_t pos, ByteString& data, std::uint64_t& next) {
  // `pos` is passed by value, so the caller may hand in the same variable for `pos` and `next`, as
  // Load does to step on to the second page.
  const ByteString head = f.read(pos, 27);
  if (head.size() < 27 || head.compare(0, 4, "OggS") != 0) return false;
  const std::uint8_t segments = static_cast<std::uint8_t>(head[26]);
  const ByteString table = f.read(pos + 27, segments);
  if (table.size() < segments) return false;
  std::uint64_t length = 0;
  // The page length is the sum of the segment table: entries 255, 255 and 40 make 550 bytes, and
  // the next page starts at pos + 27 + 3 + 550.
  for (unsigned char s : table) length += s;
  data = f.read(pos + 27 + segments, static_cast<std::size_t>(length));
  next = pos + 27 + segments + length;
  return true;
}
}  // namespace

bool TOggVorbis::Load(MediaFile& f) {
  reset();
  TID3v2 id3;
  id3.ReadFromStream(f);
  id3v2_size = id3.size;
  file_size = f.size();
  ByteString data;
  std::uint64_t next = 0;
  if (!ogg_page(f, id3v2_size, data, next)) return true;
  const Bytes id(data);
  if (id.u8(0) != 1 || !id.starts(1, "vorbis")) return true;
  channels = id.u8(11);
  sample_rate = static_cast<std::uint16_t>(id.le32(12) & 0xFFFF);
  const auto nominal = static_cast<std::int32_t>(id.le32(20));
  // Zero or a negative number means that the encoder gave no nominal rate; Duration then cannot
  // fall back on it.
  nominal_bit_rate = nominal > 0 ? clamp_to<std::uint16_t>(std::nearbyint(nominal / 1000.0)) : 0;

  if (ogg_page(f, next, data, next)) {
    const Bytes c(data);
    if (c.u8(0) == 3 && c.starts(1, "vorbis")) {
      // The vendor text's length is at 7 and the text itself at 11, so the comment count follows
      // at 11 plus that length. Comments are read from this one page, and c.has ends the loop when
      // they run past it.
      std::uint64_t at = 11 + static_cast<std::uint64_t>(c.le32(7));
      const std::uint32_t count = c.le32(at);
      at += 4;
      ByteString performer, description;
      for (std::uint32_t i = 0; i < count && c.has(at, 4); ++i) {
        const std::uint64_t length = c.le32(at);
        const ByteString text = trim(c.sub(at + 4, std::min<std::uint64_t>(length, kOggCommentLimit)));
        // The step uses the full stored length, not the shortened text, so a long comment such as
        // an embedded picture does not throw off the ones after it.
        at += 4 + length;
        const std::size_t eq = text.find('=');
        if (eq == ByteString::npos) continue;
        const ByteString name = upper(text.substr(0, eq));
        const ByteString value = utf8_prefix(text.substr(eq + 1));
        if (name == "TITLE") title = value;
        else if (name == "ARTIST") artist = value;
        else if (name == "ALBUM") album = value;
        else if (name == "DATE") date = value;
        else if (name == "GENRE") genre = value;
        else if (name == "COMMENT") comment = value;
        else if (name == "PERFORMER") performer = value;
        else if (name == "DESCRIPTION") description = value;
      }
      // PERFORMER and DESCRIPTION only stand in for a missing ARTIST or COMMENT. That is settled
      // after the loop because comments come in any order.
      if (artist.empty()) artist = performer;
      if (comment.empty()) comment = description;
    }
  }

  for (int i = 1; i <= kOggTailBlocks; ++i) {
    // Searches backwards for the last page in blocks of 251 bytes that step by 241. The 10 bytes
    // of overlap let a signature cut by one block's edge be found whole in the next.
    const std::int64_t start = static_cast<std::int64_t>(file_size) - 241 * i - 10;
    const std::uint64_t from = start < 0 ? 0 : static_cast<std::uint64_t>(start);
    const ByteString block = f.read(from, 251);
    const std::size_t hit = block.rfind("OggS");
    if (hit != ByteString::npos) {
      // The granule position, 6 bytes into the last page's header, is the number of samples up to
      // the end of the stream. It is read from the file, not from `block`, because it may lie
      // beyond the block's end.
      samples = Bytes(f.read(from + hit + 6, 4)).le32(0);
      break;
    }
    if (start <= 0) break;
  }
  return true;
}

double TOggVorbis::Duration() const {
  if (samples > 0 && sample_rate > 0) return static_cast<double>(samples) / sample_rate;
  // The estimate for a file without a sample count. Dividing by 125 turns kbit/s into bytes per
  // second; for stereo the channel count and the 2 cancel: 2000000 bytes at 160 kbit/s give 100 s.
  if (nominal_bit_rate > 0 && channels > 0)
    return (static_cast<double>(file_size) - id3v2_size) / nominal_bit_rate / channels / 125 * 2;
  return 0;
}

std::uint32_t TOggVorbis::ComputedBitRate() const {
  const double d = Duration();
  if (d <= 0) return 0;
  return clamp_to<std::uint32_t>(std::nearbyint((static_cast<double>(file_size) - id3v2_size) / d / 125));
}

bool TOggVorbis::IsValid() const {
  return (channels == 1 || channels == 2) && sample_rate > 0 && Duration() > 0.1 && ComputedBitRate() > 0;
}

// ---------------------------------------------------------------- TwinVQ

bool TTwinVQ::Load(MediaFile& f) {
  reset();
  const ByteString head = f.read(0, 40);
  if (head.size() < 40) return false;
  const Bytes h(head);
  exists = h.starts(0, "TWIN");
  if (!exists) return true;
  file_size = f.size();
  const std::uint32_t header_chunk = h.be32(12);
  const std::uint32_t mode = h.be32(24) & 0xFFFF;
  channels = mode == 0 ? 1 : mode == 1 ? 2 : 0;
  bit_rate = static_cast<std::uint8_t>(h.be32(28) & 0xFFFF);
  const std::uint32_t code = h.be32(32) & 0xFFFF;
  // The code is the rate in kHz, with three rounded ones spelled out: 22 means 22050, while 8
  // simply becomes 8000.
  sample_rate = static_cast<std::uint16_t>(code == 11 ? 11025 : code == 22 ? 22050 : code == 44 ? 44100 : code * 1000);
  // The walk starts at the first chunk after the 16-byte file header, the one the fields above
  // were taken from, and passes over it by its size. Each step moves on by at least 8 bytes, so
  // the loop ends.
  std::uint64_t pos = 16;
  while (pos + 8 <= file_size) {
    const ByteString ch = f.read(pos, 8);
    if (ch.size() < 8) break;
    const std::string_view id(ch.data(), 4);
    if (id == "DATA") break;
    bool printable = true;
    for (char c : id) printable = printable && static_cast<unsigned char>(c) >= 0x20;
    // An unprintable id means that the position is no longer at a chunk header, so the walk stops
    // there and keeps the texts found so far.
    if (!printable) break;
    const std::uint64_t size = Bytes(ch).be32(4);
    ByteString text = trim(f.read(pos + 8, static_cast<std::size_t>(std::min<std::uint64_t>(size, kTwinChunkLimit))));
    pos += 8 + size;
    if (text.empty() || text.size() > 100) continue;
    text = oem_to_utf8(text);
    if (id == "NAME") title = text;
    else if (id == "COMT") comment = text;
    else if (id == "AUTH") author = text;
    else if (id == "ALBM") album = text;
    else if (id == "(c) ") copyright = text;
    else if (id == "FILE") source_file = text;
  }
  // Must come before the division below. The texts already read stay in the object although the
  // result is false.
  if (bit_rate == 0) return false;
  // Bytes after the headers over bytes per second: a file of 1000100 bytes with a header chunk of
  // 80 at 80 kbit/s gives 1000000 / 125 / 80 = 100 s.
  duration = (static_cast<double>(file_size) - header_chunk - 20) / 125 / bit_rate;
  return true;
}

// ---------------------------------------------------------------- WAV

bool TWAVFile::Load(MediaFile& f) {
  reset();
  const ByteString head = f.read(0, 12);
  if (head.size() < 12) return false;
  const Bytes h(head);
  // The RIFF size leaves out its own 8-byte prefix. The sum is made in 64 bits, as a size near the
  // 32-bit limit would wrap.
  file_size = static_cast<std::uint64_t>(h.le32(4)) + 8;
  if (!h.starts(0, "RIFF") || !h.starts(8, "WAVE")) return true;
  // The chunks are walked in order ("fmt ", then LIST, fact, bext... in any
  // number, then "data"); each is padded to an even length. A bounded walk:
  // a file of endless small chunks is not a sound file.
  constexpr int kMaxChunks = 64;
  std::uint64_t at = 12;
  bool have_format = false;
  bool have_data = false;
  std::uint32_t format = 0;
  for (int n = 0; n < kMaxChunks && !have_data; ++n) {
    const ByteString header = f.read(at, 8);
    if (header.size() < 8) break;
    const Bytes c(header);
    const std::uint64_t size = c.le32(4);
    // A "data" chunk counts only once the format is known; one that comes earlier is passed over
    // like any other chunk.
    if (c.starts(0, "fmt ") && size >= 16) {
      const Bytes fmt(f.read(at + 8, 40));
      format = fmt.le16(0);
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format GUID.
      if (format == 0xFFFE && size >= 40) format = fmt.le16(24);
      channels = static_cast<std::uint8_t>(std::min<std::uint32_t>(fmt.le16(2), 255));
      sample_rate = fmt.le32(4);
      bits_per_sample = static_cast<std::uint8_t>(std::min<std::uint32_t>(fmt.le16(14), 255));
      have_format = true;
    } else if (c.starts(0, "data") && have_format) {
      // A size past the end (a stream written without going back, or
      // 0xFFFFFFFF) counts what the file really holds.
      const std::uint64_t there = f.size() > at + 8 ? f.size() - (at + 8) : 0;
      data_size = std::min(size, there);
      have_data = true;
    }
    // An odd chunk has one pad byte that its size does not count: a size of 5 moves on by 8 + 5 +
    // 1 = 14.
    at += 8 + size + (size & 1);
  }
  // Integer PCM and IEEE float samples.
  valid = have_format && have_data && (format == 1 || format == 3) && channels > 0 && sample_rate > 0 &&
          bits_per_sample > 0;
  return true;
}

double TWAVFile::Duration() const {
  if (!valid) return 0;
  // 1764000 bytes of 16-bit stereo at 44100 Hz last 10 s. `valid` guarantees that none of the
  // divisors is zero.
  return static_cast<double>(data_size) * 8 / sample_rate / bits_per_sample / channels;
}

// ---------------------------------------------------------------- WMA

namespace {
// A GUID in its stored byte order (the first three groups little-endian).
ByteString guid(std::string_view text) {
  auto hex = [&](std::size_t at) {
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    return static_cast<char>(v(text[at]) * 16 + v(text[at + 1]));
  };
  ByteString out;
  // The offsets are those of the hex pairs in the text, with the dashes skipped. The first three
  // groups are taken back to front, so 75B22630-668E-11CF becomes 30 26 B2 75 8E 66 CF 11; the
  // last two groups keep their order.
  for (std::size_t at : {6, 4, 2, 0, 11, 9, 16, 14}) out.push_back(hex(at));
  for (std::size_t at : {19, 21, 24, 26, 28, 30, 32, 34}) out.push_back(hex(at));
  return out;
}

const ByteString& header_guid() {
  static const ByteString g = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
  return g;
}
}  // namespace

bool TWMAfile::Load(MediaFile& f) {
  reset();
  static const ByteString kFile = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
  static const ByteString kStream = guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365");
  static const ByteString kContent = guid("75B22633-668E-11CF-A6D9-00AA0062CE6C");
  static const ByteString kExtended = guid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
  file_size = f.size();
  const ByteString head = f.read(0, 30);
  if (head.size() < 30) return false;
  if (head.compare(0, 16, header_guid()) != 0) return true;
  const std::uint32_t count = Bytes(head).le32(24);
  auto text_at = [&](std::uint64_t at, std::uint64_t bytes) {
    // At most kWmaTextChars characters are read, at two bytes each, however long the file says the
    // text is.
    return trim(utf16_to_utf8(f.read(at, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, kWmaTextChars * 2))),
                              false, kWmaTextChars));
  };
  std::uint64_t pos = 30;
  for (std::uint32_t i = 0; i < count && pos + 24 <= file_size; ++i) {
    const ByteString oh = f.read(pos, 24);
    if (oh.size() < 24) break;
    const std::uint64_t size = Bytes(oh).le32(16);
    // An object's size includes its own 24-byte header. A smaller one cannot be right, and a zero
    // would keep the loop on the same object.
    if (size < 24) break;
    const std::string_view id(oh.data(), 16);
    if (id == kFile) {
      const ByteString fp = f.read(pos + 64, 40);
      const Bytes b(fp);
      max_bit_rate = b.le32(36);
      // The play time (100 ns units) counts the preroll (milliseconds) too.
      const std::uint64_t play = b.le64(0), preroll = b.le64(16);
      // A play time of 1830000000 units is 183 s; less a preroll of 3000 ms it is 180 s. When the
      // preroll is not smaller the result is 0, and the estimate at the end is used.
      play_seconds = play / 10'000'000.0 > preroll / 1000.0 ? play / 10'000'000.0 - preroll / 1000.0 : 0;
    } else if (id == kStream) {
      const ByteString s = f.read(pos + 80, 10);
      const Bytes b(s);
      channels = static_cast<std::uint16_t>(b.le16(0));
      sample_rate = b.le32(2);
      bytes_per_second = b.le32(6);
    } else if (id == kContent) {
      const Bytes l(f.read(pos + 24, 10));
      std::uint64_t at = pos + 34;
      // The five texts lie one after the other in the order of their lengths. The third and fifth
      // are not kept, but their lengths must still be added to reach the next text.
      ByteString* targets[5] = {&title, &artist, nullptr, &comment, nullptr};
      for (int k = 0; k < 5; ++k) {
        const std::uint32_t len = l.le16(k * 2);
        if (targets[k]) *targets[k] = text_at(at, len);
        at += len;
      }
    } else if (id == kExtended) {
      const std::uint64_t end = pos + size;
      const std::uint32_t descriptors = Bytes(f.read(pos + 24, 2)).le16(0);
      std::uint64_t at = pos + 26;
      for (std::uint32_t d = 0; d < descriptors && at + 2 <= end; ++d) {
        const std::uint32_t name_len = Bytes(f.read(at, 2)).le16(0);
        const ByteString name = upper(text_at(at + 2, name_len));
        const Bytes tv(f.read(at + 2 + name_len, 4));
        const std::uint32_t type = tv.le16(0), value_len = tv.le16(2);
        const std::uint64_t value_at = at + 2 + name_len + 4;
        // Moves to the next descriptor before any test, so skipping one that is not text (type 0)
        // leaves the walk in step.
        at = value_at + value_len;
        if (type != 0) continue;
        ByteString* target = name == "WM/TITLE"         ? &title
                             : name == "WM/AUTHOR"      ? &artist
                             : name == "WM/ALBUMTITLE"  ? &album
                             : name == "WM/YEAR"        ? &year
                             : name == "WM/GENRE"       ? &genre
                             : name == "WM/DESCRIPTION" ? &comment
                                                        : nullptr;
        if (target) *target = text_at(value_at, value_len);
      }
    }
    pos += size;
  }
  // Texts found in the header stay even when these limits fail; only duration and bit_rate are
  // left unset. The lower limit on max_bit_rate also protects the division below.
  valid = max_bit_rate >= 1 && max_bit_rate <= 319999 && (channels == 1 || channels == 2) && sample_rate >= 8000 &&
          sample_rate <= 96000 && bytes_per_second >= 1 && bytes_per_second <= 39999;
  if (valid) {
    // The header's play time when the writer filled it in; a stream being
    // written (a broadcast) leaves it 0, and the size over the maximum rate
    // is the estimate then.
    duration = play_seconds > 0 ? play_seconds : static_cast<double>(file_size) * 8 / max_bit_rate;
    bit_rate = bytes_per_second * 8 / 1000;
  }
  return true;
}

}  // namespace nelvo::share
