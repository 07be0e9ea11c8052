// The media tools' own inputs, and the frame surface they copy pictures to.
//
// "stream:<handle><ext>": a seekable byte stream of the program that FFmpeg
// reads through an AVIOContext set on the format context before it opens.
// The number is a handle that RegisterMediaStream handed out, never an
// address: a text from outside that begins with "stream:" can only name a
// stream the program registered, and an unknown handle fails the open. Only
// the first "stream:" is removed, and the extension only helps FFmpeg guess
// the format.
//
// "air": Apple Lossless frames that the program delivers through a packet
// queue (an AirPlay receiver). The player and the converter open it by the
// input-format name "air" with the record's handle as the movie text. The
// record's format line is parsed strictly: exactly twelve unsigned decimal
// numbers separated by single blanks, payload type 96.
//
// Threads and locks: the registries of streams, "air" records, surfaces and
// capture regions are guarded by one mutex of the process, held only to look
// a handle up or to change the maps; a looked-up object is used after the
// lock is let go, so its owner unregisters it before destroying it. A
// second mutex serialises every "bmpcap" read and is taken before the
// registry's.
//
// Invariants:
//  1. A handle is never reused within a process, and only a registered
//     handle opens anything.
//  2. A surface unregistered during a capture ends it (end of file); one
//     that changed size gives what overlaps the opened size.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/types.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace nelvo::media {

class TAVPacketQueue;

// A byte stream object of the program (not owned by the media code; it
// stays alive while registered).
class TMediaStream {
 public:
  virtual ~TMediaStream() = default;
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // origin: 0 from the beginning, 1 from the current position, 2 from the
  // end; the new position, or -1.
  virtual std::int64_t Seek(std::int64_t offset, int origin) = 0;
  virtual std::int64_t Size() = 0;
};

// A stream over a byte string that the caller keeps alive.
class TByteStringStream final : public TMediaStream {
 public:
  explicit TByteStringStream(ByteString& bytes) : m_bytes(bytes) {}
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, int origin) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(m_bytes.size()); }
  std::int64_t Position() const { return m_pos; }

 private:
  ByteString& m_bytes;
  std::int64_t m_pos = 0;
};

// Handles start at 1 and are never reused within a process.
std::uint64_t RegisterMediaStream(TMediaStream* stream);
void UnregisterMediaStream(std::uint64_t handle);
// "stream:<handle>" + ext.
std::string MediaStreamAddress(std::uint64_t handle, const std::string& ext);

// For an address that begins with "stream:": an AVIOContext over the named
// stream, positioned at 0; or null with `error` set to FFmpeg's code
// (AVERROR(EINVAL) for an address that does not name a registered stream).
// Other addresses answer null with `error` 0 (FFmpeg opens them itself).
AVIOContext* OpenStreamIO(const std::string& address, bool writable, int& error);
bool IsStreamAddress(const std::string& address);
// Frees what OpenStreamIO made (not the stream); sets `io` to null.
void CloseStreamIO(AVIOContext*& io);

// The AirPlay stream record: the RTSP "fmtp" line of payload type 96 and
// the queue that carries one Apple Lossless frame per packet.
struct TAirRecord {
  std::string FormatLine;
  TAVPacketQueue* Queue = nullptr;
};
std::uint64_t RegisterAirRecord(TAirRecord* record);
void UnregisterAirRecord(std::uint64_t handle);
TAirRecord* FindAirRecord(const std::string& handle_text);

// The twelve numbers of a format line, or nothing when the line is not
// exactly twelve unsigned decimal numbers separated by single blanks.
std::optional<std::array<std::uint32_t, 12>> ParseAirFormatLine(const std::string& line);
// The 36-byte Apple Lossless parameter block of a parsed line.
std::array<std::uint8_t, 36> AirParameterBlock(const std::array<std::uint32_t, 12>& n);

// Builds the "air" stream on `ctx` (an allocated format context without an
// input): 0, or a negative FFmpeg error when the line is refused.
int AirReadHeader(AVFormatContext* ctx, TAirRecord& record);
// The next frame from the record's queue (blocking); the packet size, or -1
// when the queue was aborted.
int AirReadPacket(TAirRecord& record, AVPacket* pkt);

// A 32-bit BGRA picture surface (the "FMX bitmap" of the media tools). The
// UI side implements it over a QImage; the media code never sees Qt.
class TMediaSurface {
 public:
  virtual ~TMediaSurface() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual void SetSize(int width, int height) = 0;
  // The pixels (top row first) and the bytes per row; false when the
  // surface cannot be mapped.
  virtual bool Map(std::uint8_t*& bits, int& pitch) = 0;
  virtual void Unmap() = 0;
};

// A surface in plain memory (headless use, tests); `pitch` at least width*4.
class TMemorySurface final : public TMediaSurface {
 public:
  explicit TMemorySurface(int extra_pitch = 0) : m_extra(extra_pitch) {}
  int Width() const override { return m_w; }
  int Height() const override { return m_h; }
  void SetSize(int width, int height) override;
  bool Map(std::uint8_t*& bits, int& pitch) override;
  void Unmap() override {}
  int Pitch() const { return m_w * 4 + m_extra; }
  const ByteString& Pixels() const { return m_pixels; }

 private:
  int m_extra;
  int m_w = 0;
  int m_h = 0;
  ByteString m_pixels;
};

// "bmpcap": frames taken from a surface of the program. FFmpeg's rawvideo
// demuxer (BGRA, the surface's size at open, 30000/1001) reads an
// AVIOContext that copies the surface under one process-wide capture lock;
// the packets carry wall-clock timestamps (microseconds). The movie text is
// the surface's handle.
std::uint64_t RegisterCaptureBitmap(TMediaSurface* bitmap);
void UnregisterCaptureBitmap(std::uint64_t handle);

// What an own input needs to open through FFmpeg: the I/O context to set on
// the format context (null when FFmpeg opens the URL itself), the input
// format to force, the URL, and the demuxer's options.
struct TOwnInput {
  AVIOContext* io = nullptr;
  const AVInputFormat* format = nullptr;
  std::string url;
  AVDictionary* options = nullptr;
  bool wall_clock = false;  // stamp each packet with the wall clock (microseconds)
};
// "bmpcap": 0, or a negative FFmpeg error for an unknown handle or an empty
// surface.
int OpenBitmapCapture(const std::string& handle_text, TOwnInput& in);
// Frees the I/O context of an own input (after the format context closed).
void CloseOwnInput(TOwnInput& in);

// "gdi2": frames of a screen region through libavdevice's x11grab. The
// region must lie inside the X screen; otherwise "Specified size greater
// than Desktop size." is logged at level 16 and the open fails with
// AVERROR(EIO). The movie text is the region's handle.
class TCaptureRegion {
 public:
  virtual ~TCaptureRegion() = default;
  virtual int Width() = 0;
  virtual int Height() = 0;
  virtual int Left() = 0;
  virtual int Top() = 0;
};
std::uint64_t RegisterCaptureRegion(TCaptureRegion* region);
void UnregisterCaptureRegion(std::uint64_t handle);
int OpenScreenCapture(const std::string& handle_text, TOwnInput& in);
inline constexpr const char* kDesktopSizeError = "Specified size greater than Desktop size.";

// A view of a raw BGRA frame buffer (rows without padding, top row first).
class TAVBitmap {
 public:
  TAVBitmap(std::uint8_t* buf, int video_width, int video_height)
      : m_buf(buf), VideoWidth(video_width), VideoHeight(video_height) {}
  // Gives the surface the frame's size and copies the rows in.
  void CopyDataToBitmap(TMediaSurface& bitmap) const;
  // The surface must have the frame's size ("Bitmap Width incorrect",
  // "Bitmap Height incorrect").
  void CopyDataFromBitmap(TMediaSurface& bitmap);

 private:
  std::uint8_t* m_buf;

 public:
  const int VideoWidth;
  const int VideoHeight;
};

}  // namespace nelvo::media
