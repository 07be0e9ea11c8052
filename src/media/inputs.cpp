/*
 * Feeds FFmpeg from objects the program owns: byte streams, a queue of Apple Lossless packets,
 * picture surfaces and screen regions. The Register functions file an object in a map under a
 * number, and the open functions parse that number back out of a text and look the object up.
 * Streams and surfaces are then read through callbacks on an AVIOContext, whose buffer and reader
 * state the close functions free. For "air", AirReadHeader builds the one stream that
 * AirReadPacket then fills from the queue. The copies between raw BGRA frames and surfaces at the
 * end allow for padded rows.
 */
#include "media/inputs.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/bytes.h"
#include "core/clock.h"
#include "media/packet_queue.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

namespace nelvo::media {

namespace {

constexpr int kIOBufferSize = 32768;
constexpr std::string_view kStreamPrefix = "stream:";

// Guards the four maps and the counter below. Code that also needs g_capture_lock takes that one
// first; the opposite order could deadlock against bitmap_read.
std::mutex g_registry_lock;
std::map<std::uint64_t, TMediaStream*> g_streams;
std::map<std::uint64_t, TAirRecord*> g_air;
std::map<std::uint64_t, TMediaSurface*> g_bitmaps;
std::map<std::uint64_t, TCaptureRegion*> g_regions;
std::uint64_t g_next_handle = 1;

// Serialises every "bmpcap" read of the process.
std::mutex g_capture_lock;

// Every kind of registered object draws its handle from the one counter, so
// a handle names at most one object of any kind.
template <class T>
std::uint64_t add_handle(std::map<std::uint64_t, T*>& registry, T* object) {
  // The counter and the map change under one lock, so two threads registering at once cannot draw
  // the same number.
  std::lock_guard lock(g_registry_lock);
  const std::uint64_t h = g_next_handle++;
  registry[h] = object;
  return h;
}

template <class T>
void drop_handle(std::map<std::uint64_t, T*>& registry, std::uint64_t handle) {
  // Erasing a handle that is not in the map does nothing, so unregistering twice is harmless;
  // numbers are not handed out again, so it cannot hit a newer object.
  std::lock_guard lock(g_registry_lock);
  registry.erase(handle);
}

// The object registered under `handle`, or nil.
template <class T>
T* find_handle(const std::map<std::uint64_t, T*>& registry, std::uint64_t handle) {
  // The lock ends with the return, so it protects the map and not the object behind the pointer.
  std::lock_guard lock(g_registry_lock);
  auto it = registry.find(handle);
  return it == registry.end() ? nullptr : it->second;
}

// State of one open capture. The width and height stay as they were at the open, and pos counts
// the bytes of the frame already handed out. It keeps the handle instead of a pointer, so the
// surface is looked up afresh for every picture.
struct BitmapReader {
  std::uint64_t handle;
  int width;
  int height;
  ByteString frame;
  std::size_t pos;
};

// Hands out one picture in pieces and takes a new one only when the last is used up. A 640x480
// picture is 1228800 bytes: with 32768-byte requests that makes 37 full reads and one of 16384,
// because a read never spans two pictures.
int bitmap_read(void* opaque, std::uint8_t* buf, int size) {
  auto* r = static_cast<BitmapReader*>(opaque);
  if (r->pos >= r->frame.size()) {
    // Held from the lookup to the end of the copy. UnregisterCaptureBitmap takes the same lock, so
    // the surface cannot be unregistered halfway through the copy.
    std::lock_guard capture(g_capture_lock);
    TMediaSurface* surface = find_handle(g_bitmaps, r->handle);
    if (surface == nullptr) return AVERROR_EOF;  // unregistered: the capture ends
    // Clearing first leaves zero bytes where a shrunken surface no longer reaches, instead of
    // remains of the previous picture. If Map fails, the whole picture is zeros and the capture
    // goes on.
    std::fill(r->frame.begin(), r->frame.end(), '\0');
    std::uint8_t* bits = nullptr;
    int pitch = 0;
    if (surface->Map(bits, pitch)) {
      // The surface may have changed size since the open: copy what overlaps.
      const int rows = std::min(r->height, surface->Height());
      // Only the copied length shrinks; the target rows keep the opened width. Opened at 4 pixels
      // and now 3 wide, a row copies 12 bytes and the next one still starts at byte 16.
      const std::size_t row = static_cast<std::size_t>(std::min(r->width, surface->Width())) * 4;
      for (int y = 0; y < rows; ++y)
        std::memcpy(r->frame.data() + static_cast<std::size_t>(y) * r->width * 4,
                    bits + static_cast<std::ptrdiff_t>(y) * pitch, std::min<std::size_t>(row, static_cast<std::size_t>(pitch)));
      surface->Unmap();
    }
    r->pos = 0;
  }
  std::size_t n = std::min(static_cast<std::size_t>(size), r->frame.size() - r->pos);
  std::memcpy(buf, r->frame.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// A handle text: decimal digits only, at most 19 of them.
std::optional<std::uint64_t> parse_handle(std::string_view text) {
  // Nineteen digits give at most 9999999999999999999, which fits in 64 unsigned bits, so no
  // accepted length can overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return v;
}

// Translates the stream's answers for FFmpeg: a negative count becomes an I/O error, and 0 becomes
// AVERROR_EOF, since FFmpeg expects the end of the data as that code and not as an empty read.
int stream_read(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<TMediaStream*>(opaque);
  std::int64_t n = s->Read(buf, size);
  if (n < 0) return AVERROR(EIO);
  return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int stream_write(void* opaque, std::uint8_t* buf, int size) {
  auto* s = static_cast<TMediaStream*>(opaque);
  std::int64_t n = s->Write(buf, size);
  return n < 0 ? AVERROR(EIO) : static_cast<int>(n);
}

std::int64_t stream_seek(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<TMediaStream*>(opaque);
  // AVSEEK_FORCE is a flag that may be combined with the origin; left in, it would make a valid
  // origin fail the range check below.
  whence &= ~AVSEEK_FORCE;
  // A size query must not move the position, so it is answered before any Seek. The remaining
  // values 0 to 2 mean the same to FFmpeg and to TMediaStream.
  if (whence == AVSEEK_SIZE) return s->Size();
  if (whence < 0 || whence > 2) return AVERROR(EINVAL);
  std::int64_t pos = s->Seek(offset, whence);
  return pos < 0 ? AVERROR(EIO) : pos;
}

}  // namespace

// Gives what is left when less than count remains, and 0 at or past the end, which stream_read
// reports as end of file.
std::int64_t TByteStringStream::Read(void* buffer, std::int64_t count) {
  auto size = static_cast<std::int64_t>(m_bytes.size());
  if (count <= 0 || m_pos >= size) return 0;
  std::int64_t n = std::min(count, size - m_pos);
  std::memcpy(buffer, m_bytes.data() + m_pos, static_cast<std::size_t>(n));
  m_pos += n;
  return n;
}

std::int64_t TByteStringStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  auto end = static_cast<std::size_t>(m_pos + count);
  // The string only grows. After a seek past the end the gap is filled with zeros: writing 3 bytes
  // at position 10 of a 4-byte string makes it 13 long, with bytes 4 to 9 zero.
  if (m_bytes.size() < end) m_bytes.resize(end);
  std::memcpy(m_bytes.data() + m_pos, buffer, static_cast<std::size_t>(count));
  m_pos += count;
  return count;
}

// A refused seek leaves the position where it was. Positions beyond the end are accepted; a later
// Write fills the gap and a Read there returns 0.
std::int64_t TByteStringStream::Seek(std::int64_t offset, int origin) {
  std::int64_t base = origin == 0 ? 0 : origin == 1 ? m_pos : Size();
  if (origin < 0 || origin > 2 || base + offset < 0) return -1;
  m_pos = base + offset;
  return m_pos;
}

std::uint64_t RegisterMediaStream(TMediaStream* stream) { return add_handle(g_streams, stream); }

void UnregisterMediaStream(std::uint64_t handle) { drop_handle(g_streams, handle); }

std::string MediaStreamAddress(std::uint64_t handle, const std::string& ext) {
  return std::string(kStreamPrefix) + std::to_string(handle) + ext;
}

bool IsStreamAddress(const std::string& address) { return address.starts_with(kStreamPrefix); }

// Sets `error` ahead of each step that can fail, so every early return already carries its code.
// "stream:12.mp3" becomes "12.mp3", then "12", and opens handle 12; "stream:stream:5" leaves
// "stream:5", which is no number and is refused.
AVIOContext* OpenStreamIO(const std::string& address, bool writable, int& error) {
  error = 0;
  if (!IsStreamAddress(address)) return nullptr;
  error = AVERROR(EINVAL);
  std::string rest = address.substr(kStreamPrefix.size());  // only the first "stream:"
  // Cuts at the last dot only, so the extension may hold just one: "12.tar.gz" leaves "12.tar" and
  // fails the digit check.
  auto dot = rest.rfind('.');
  if (dot != std::string::npos) rest.resize(dot);
  auto handle = parse_handle(rest);
  if (!handle) return nullptr;
  TMediaStream* stream = find_handle(g_streams, *handle);
  if (stream == nullptr) return nullptr;
  error = AVERROR(EIO);
  // The stream may have been read before; without the rewind the demuxer would start in the middle
  // of the data.
  if (stream->Seek(0, 0) < 0) return nullptr;
  error = AVERROR(ENOMEM);
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kIOBufferSize));
  if (buf == nullptr) return nullptr;
  AVIOContext* io = avio_alloc_context(buf, kIOBufferSize, writable ? 1 : 0, stream, stream_read,
                                       writable ? stream_write : nullptr, stream_seek);
  if (io == nullptr) {
    // The buffer passes to the context only when the allocation succeeds, so here it is still ours
    // to free.
    av_free(buf);
    return nullptr;
  }
  error = 0;
  return io;
}

void CloseStreamIO(AVIOContext*& io) {
  if (io == nullptr) return;
  // Bytes still in the buffer reach the stream only through this flush, so a written stream must
  // still exist when its context is closed.
  if (io->write_flag) avio_flush(io);
  // Freed through the context and not through the pointer first allocated, because FFmpeg may have
  // replaced the buffer meanwhile; freeing the context does not free it.
  av_freep(&io->buffer);
  avio_context_free(&io);
}

std::uint64_t RegisterAirRecord(TAirRecord* record) { return add_handle(g_air, record); }

void UnregisterAirRecord(std::uint64_t handle) { drop_handle(g_air, handle); }

TAirRecord* FindAirRecord(const std::string& handle_text) {
  auto handle = parse_handle(handle_text);
  return handle ? find_handle(g_air, *handle) : nullptr;
}

// Walks the line once with a single position: one blank before each number but the first, then its
// digits. A double blank, a sign, a leading or trailing blank or a thirteenth number makes it
// return nothing.
std::optional<std::array<std::uint32_t, 12>> ParseAirFormatLine(const std::string& line) {
  std::array<std::uint32_t, 12> n{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (i > 0) {
      if (pos >= line.size() || line[pos] != ' ') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') ++pos;
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit value, so the range
    // check after the conversion is exact.
    if (pos == start || pos - start > 10) return std::nullopt;
    std::uint64_t v = 0;
    std::from_chars(line.data() + start, line.data() + pos, v);
    if (v > 0xFFFFFFFFu) return std::nullopt;
    n[i] = static_cast<std::uint32_t>(v);
  }
  if (pos != line.size()) return std::nullopt;
  return n;
}

// Lays the numbers out big-endian, behind a length that counts the whole block and the "alac" tag.
// With "96 352 0 16 40 10 14 2 255 0 0 44100", bytes 12 to 15 hold 352 as 00 00 01 60, byte 17
// holds 16 and byte 21 holds 2.
std::array<std::uint8_t, 36> AirParameterBlock(const std::array<std::uint32_t, 12>& n) {
  std::array<std::uint8_t, 36> b{};
  auto be32 = [&](std::size_t at, std::uint32_t v) { core::store_be<std::uint32_t>(b.data() + at, v); };
  be32(0, 36);
  std::memcpy(&b[4], "alac", 4);
  be32(8, 0);
  be32(12, n[1]);       // frame length
  b[16] = 0;            // compatible version; the line's third number is not used
  b[17] = static_cast<std::uint8_t>(n[3]);  // bit depth
  b[18] = static_cast<std::uint8_t>(n[4]);  // rice history multiplier
  b[19] = static_cast<std::uint8_t>(n[5]);  // rice initial history
  b[20] = static_cast<std::uint8_t>(n[6]);  // rice limit
  b[21] = static_cast<std::uint8_t>(n[7]);  // channels
  // 22..23: maximum run, 0 (the line's ninth number is not used)
  be32(24, n[9]);       // maximum coded frame size
  be32(28, n[10]);      // average bit rate
  be32(32, n[11]);      // sample rate
  return b;
}

// Checks the line and the queue before it touches `ctx`, so a refused record adds no stream to it.
int AirReadHeader(AVFormatContext* ctx, TAirRecord& record) {
  auto parsed = ParseAirFormatLine(record.FormatLine);
  if (!parsed) return AVERROR_INVALIDDATA;
  const auto& n = *parsed;
  if (n[0] != 96) return AVERROR_INVALIDDATA;
  AVSampleFormat fmt;
  switch (n[3]) {
    case 8: fmt = AV_SAMPLE_FMT_U8; break;
    case 16: fmt = AV_SAMPLE_FMT_S16; break;
    // There is no packed 24-bit sample format in FFmpeg, so 24-bit sound is carried in 32-bit
    // samples.
    case 24:
    case 32: fmt = AV_SAMPLE_FMT_S32; break;
    default: return -1;
  }
  // Apple Lossless carries 1 to 8 channels; the decoder refuses a zero rate.
  if (n[7] < 1 || n[7] > 8 || n[11] == 0 || n[11] > 384000 || n[1] == 0) return AVERROR_INVALIDDATA;
  if (record.Queue == nullptr) return AVERROR(EINVAL);
  AVStream* st = avformat_new_stream(ctx, nullptr);
  if (st == nullptr) return AVERROR(ENOMEM);
  // Microseconds, the unit in which AirReadPacket stamps its packets; the two must change
  // together.
  st->time_base = {1, 1000000};
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_ALAC;
  par->sample_rate = static_cast<int>(n[11]);
  av_channel_layout_default(&par->ch_layout, static_cast<int>(n[7]));
  par->frame_size = static_cast<int>(n[1]);
  par->bits_per_coded_sample = static_cast<int>(n[3]);
  par->format = fmt;
  auto block = AirParameterBlock(n);
  // FFmpeg's readers may run past the end of the extradata, hence the zeroed padding, which
  // extradata_size leaves out.
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(block.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return AVERROR(ENOMEM);
  std::memcpy(par->extradata, block.data(), block.size());
  par->extradata_size = static_cast<int>(block.size());
  return 0;
}

int AirReadPacket(TAirRecord& record, AVPacket* pkt) {
  AVPacket* in = nullptr;
  do {  // markers carry no frame
    if (record.Queue == nullptr || record.Queue->Get(in, true) < 0) return -1;
  } while (in == record.Queue->FlushPkt() || in == record.Queue->EofPkt());
  // Moves the data over without copying, then frees the emptied packet that came from the queue.
  av_packet_move_ref(pkt, in);
  av_packet_free(&in);
  // The stamp is the time the frame was taken from the queue: 1500 ms becomes 1500000.
  pkt->pts = core::clock().unix_ms() * 1000;
  pkt->dts = pkt->pts;
  pkt->stream_index = 0;
  return pkt->size;
}

std::uint64_t RegisterCaptureBitmap(TMediaSurface* bitmap) { return add_handle(g_bitmaps, bitmap); }

void UnregisterCaptureBitmap(std::uint64_t handle) {
  std::lock_guard capture(g_capture_lock);  // no read is copying it afterwards
  drop_handle(g_bitmaps, handle);
}

int OpenBitmapCapture(const std::string& handle_text, TOwnInput& in) {
  auto handle = parse_handle(handle_text);
  if (!handle) return AVERROR(EINVAL);
  int w = 0, h = 0;
  {
    // Both locks are held while the size is read, in the same order as in bitmap_read, so the
    // surface stays registered throughout.
    std::lock_guard capture(g_capture_lock);
    std::lock_guard lock(g_registry_lock);
    auto it = g_bitmaps.find(*handle);
    if (it == g_bitmaps.end()) return AVERROR(EINVAL);
    w = it->second->Width();
    h = it->second->Height();
  }
  // Refuses sizes FFmpeg could not handle before width * height * 4 is used to allocate the frame.
  if (w <= 0 || h <= 0 || av_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) < 0)
    return AVERROR(EINVAL);
  auto* reader = new (std::nothrow) BitmapReader{*handle, w, h, ByteString(static_cast<std::size_t>(w) * h * 4, '\0'), 0};
  if (reader == nullptr) return AVERROR(ENOMEM);
  reader->pos = reader->frame.size();  // the first read takes a frame
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kIOBufferSize));
  in.io = buf != nullptr ? avio_alloc_context(buf, kIOBufferSize, 0, reader, bitmap_read, nullptr, nullptr) : nullptr;
  if (in.io == nullptr) {
    av_free(buf);
    delete reader;
    return AVERROR(ENOMEM);
  }
  // The bytes are live pictures and there is no seek callback, so FFmpeg must not try to go back.
  in.io->seekable = 0;
  in.format = av_find_input_format("rawvideo");
  in.url = "bmpcap:" + handle_text;
  // Raw video has no header: the demuxer learns the size and pixel layout from these options
  // alone, and they must match the frame bitmap_read fills.
  av_dict_set(&in.options, "video_size", (std::to_string(w) + "x" + std::to_string(h)).c_str(), 0);
  av_dict_set(&in.options, "pixel_format", "bgra", 0);
  av_dict_set(&in.options, "framerate", "30000/1001", 0);
  in.wall_clock = true;
  return 0;
}

void CloseOwnInput(TOwnInput& in) {
  // The callback tells whose context this is. Only a bitmap capture owns its opaque object; for a
  // stream, opaque is the program's own TMediaStream and must not be deleted.
  if (in.io != nullptr && in.io->read_packet == bitmap_read) {
    delete static_cast<BitmapReader*>(in.io->opaque);
    av_freep(&in.io->buffer);
    avio_context_free(&in.io);
  } else {
    CloseStreamIO(in.io);
  }
  av_dict_free(&in.options);
  in = TOwnInput{};
}

std::uint64_t RegisterCaptureRegion(TCaptureRegion* region) { return add_handle(g_regions, region); }

void UnregisterCaptureRegion(std::uint64_t handle) { drop_handle(g_regions, handle); }

int OpenScreenCapture(const std::string& handle_text, TOwnInput& in) {
  auto handle = parse_handle(handle_text);
  if (!handle) return AVERROR(EINVAL);
  TCaptureRegion* region = find_handle(g_regions, *handle);
  if (region == nullptr) return AVERROR(EINVAL);
  const AVInputFormat* x11 = av_find_input_format("x11grab");
  const char* display = std::getenv("DISPLAY");
  if (x11 == nullptr || display == nullptr || *display == '\0') return AVERROR(ENOSYS);
  // The screen's size: x11grab without a size captures the whole screen.
  AVFormatContext* probe = nullptr;
  if (avformat_open_input(&probe, display, x11, nullptr) != 0) return AVERROR(EIO);
  // Without a stream the size stays 0, and the check below then refuses the region.
  int screen_w = probe->nb_streams > 0 ? probe->streams[0]->codecpar->width : 0;
  int screen_h = probe->nb_streams > 0 ? probe->streams[0]->codecpar->height : 0;
  avformat_close_input(&probe);
  // Held in 64 bits so that the sums cannot overflow. On a 1920-wide screen a region 800 wide at
  // left 1200 needs 2000 and is refused.
  const std::int64_t w = region->Width(), h = region->Height(), left = region->Left(), top = region->Top();
  if (w <= 0 || h <= 0 || left < 0 || top < 0 || screen_w < w + left || screen_h < h + top) {
    av_log(nullptr, AV_LOG_ERROR, "%s", kDesktopSizeError);
    return AVERROR(EIO);
  }
  in.format = x11;
  // x11grab takes the offset as part of the name: display ":0" with left 100 and top 50 gives
  // ":0+100,50".
  in.url = std::string(display) + "+" + std::to_string(left) + "," + std::to_string(top);
  av_dict_set(&in.options, "video_size", (std::to_string(w) + "x" + std::to_string(h)).c_str(), 0);
  av_dict_set(&in.options, "framerate", "30000/1001", 0);
  return 0;
}

// Sets the width before calling Pitch(), which depends on it: width 10 with 8 extra bytes gives
// rows of 48. The old picture is cleared even when the size stays the same.
void TMemorySurface::SetSize(int width, int height) {
  m_w = std::max(width, 0);
  m_h = std::max(height, 0);
  m_pixels.assign(static_cast<std::size_t>(Pitch()) * static_cast<std::size_t>(m_h), '\0');
}

bool TMemorySurface::Map(std::uint8_t*& bits, int& pitch) {
  if (m_w == 0 || m_h == 0) return false;
  bits = reinterpret_cast<std::uint8_t*>(m_pixels.data());
  pitch = Pitch();
  return true;
}

// Resizes only on a difference, then copies in one block when the rows have no padding and row by
// row otherwise. If Map fails, no pixels are copied and the caller is not told.
void TAVBitmap::CopyDataToBitmap(TMediaSurface& bitmap) const {
  if (bitmap.Width() != VideoWidth || bitmap.Height() != VideoHeight) bitmap.SetSize(VideoWidth, VideoHeight);
  std::uint8_t* bits = nullptr;
  int pitch = 0;
  if (!bitmap.Map(bits, pitch)) return;
  const std::size_t row = static_cast<std::size_t>(VideoWidth) * 4;
  if (pitch == static_cast<int>(row)) {
    std::memcpy(bits, m_buf, row * static_cast<std::size_t>(VideoHeight));
  } else {
    for (int y = 0; y < VideoHeight; ++y)
      std::memcpy(bits + static_cast<std::size_t>(y) * pitch, m_buf + row * y, row);
  }
  bitmap.Unmap();
}

// Unlike the copy the other way, it throws on a size mismatch, because resizing the source could
// lose its picture. A failed Map leaves the frame buffer as it was.
void TAVBitmap::CopyDataFromBitmap(TMediaSurface& bitmap) {
  if (bitmap.Width() != VideoWidth) throw std::runtime_error("Bitmap Width incorrect");
  if (bitmap.Height() != VideoHeight) throw std::runtime_error("Bitmap Height incorrect");
  std::uint8_t* bits = nullptr;
  int pitch = 0;
  if (!bitmap.Map(bits, pitch)) return;
  const std::size_t row = static_cast<std::size_t>(VideoWidth) * 4;
  // A padded surface is read row by row so the rows stay together.
  if (pitch == static_cast<int>(row)) {
    std::memcpy(m_buf, bits, row * static_cast<std::size_t>(VideoHeight));
  } else {
    for (int y = 0; y < VideoHeight; ++y)
      std::memcpy(m_buf + row * y, bits + static_cast<std::size_t>(y) * pitch, row);
  }
  bitmap.Unmap();
}

}  // namespace nelvo::media
