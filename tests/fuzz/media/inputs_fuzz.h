// The media tools' own inputs against hostile bytes. The first byte picks
// what the rest drives:
//   0  an "air" format line (up to the first newline), then Apple Lossless
//      packets (2-byte little-endian length, then the bytes) decoded through
//      the record's queue;
//   1  a "stream:" address text, opened against one registered stream;
//   2  odd bitmap sizes and pitches through TAVBitmap's copies;
//   3  random bytes opened through a "stream:" handle and demultiplexed and
//      decoded for a bounded number of packets.
// Shared by the libFuzzer target and the corpus replay of the normal tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/inputs.h"
#include "media/packet_queue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace nelvo::media::fuzz {

// Splits the input at the first newline: the text before it becomes the record's format line, the
// rest length-prefixed packets that go through the queue one at a time into the decoder.
inline void drive_air(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* nl = std::find(data, data + size, '\n');
  std::string line(reinterpret_cast<const char*>(data), static_cast<std::size_t>(nl - data));
  // The queue is built on these two packets, so they are freed only after the inner block has
  // destroyed it.
  AVPacket* flush = av_packet_alloc();
  AVPacket* eof = av_packet_alloc();
  {
    TAVPacketQueue queue(flush, eof);
    queue.Start();
    TAirRecord record{line, &queue};
    AVFormatContext* ctx = avformat_alloc_context();
    if (AirReadHeader(ctx, record) == 0) {
      const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
      AVCodecContext* dec = avcodec_alloc_context3(codec);
      avcodec_parameters_to_context(dec, ctx->streams[0]->codecpar);
      if (avcodec_open2(dec, codec, nullptr) == 0) {
        // Without a newline nl is data + size, so pos becomes size and the packet loop never runs.
        std::size_t pos = nl < data + size ? static_cast<std::size_t>(nl - data) + 1 : size;
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (int n = 0; n < 16 && pos + 2 <= size; ++n) {
          // The length is cut to what is left: a prefix of 05 00 with three bytes after it gives a
          // packet of 3. A length of 0 still makes a packet, and pos moves on by at least 2.
          std::size_t len = std::min<std::size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
          AVPacket* in = av_packet_alloc();
          av_new_packet(in, static_cast<int>(len));
          std::copy(data + pos + 2, data + pos + 2 + len, in->data);
          pos += 2 + len;
          if (queue.Put(in) < 0 || AirReadPacket(record, pkt) < 0) break;
          // A packet the decoder refuses is skipped and the loop goes on. Frames are drained after
          // each accepted one.
          if (avcodec_send_packet(dec, pkt) >= 0)
            while (avcodec_receive_frame(dec, frame) >= 0) av_frame_unref(frame);
          av_packet_unref(pkt);
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
      }
      avcodec_free_context(&dec);
    }
    avformat_free_context(ctx);
    queue.Abort();
  }
  av_packet_free(&flush);
  av_packet_free(&eof);
}

inline void drive_address(const std::uint8_t* data, std::size_t size) {
  ByteString bytes = "x";
  TByteStringStream stream(bytes);
  std::uint64_t h = RegisterMediaStream(&stream);
  std::string text(reinterpret_cast<const char*>(data), size);
  // With handle 7 and text "/a" the three addresses are "/a", "stream:/a" and "stream:7/a". Text
  // that begins with digits lengthens the number: "5" gives "stream:75".
  for (std::string a : {text, "stream:" + text, "stream:" + std::to_string(h) + text}) {
    int error = 0;
    AVIOContext* io = OpenStreamIO(a, false, error);
    CloseStreamIO(io);
  }
  // The stream is a local, so its registration must end before it goes out of scope.
  UnregisterMediaStream(h);
}

inline void drive_bitmap(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  // Sides run from 0 to 69, zero included, and extra from 0 to 32 in steps of 4. Bytes 71, 140, 10
  // give w 1, h 0, extra 4.
  const int w = data[0] % 70, h = data[1] % 70, extra = (data[2] % 9) * 4;
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 4);
  const std::size_t pattern = size - 3;
  // The remaining bytes repeat over the whole frame. With none left, the pattern test stops the
  // loop before the modulo by zero and the frame stays zeroed.
  for (std::size_t i = 0; i < frame.size() && pattern > 0; ++i) frame[i] = data[3 + i % pattern];
  TMemorySurface surface(extra);
  TAVBitmap bitmap(frame.data(), w, h);
  bitmap.CopyDataToBitmap(surface);
  try {
    bitmap.CopyDataFromBitmap(surface);
    TMemorySurface other;
    // Width and height are swapped here, so the surface differs from the bitmap unless w equals h;
    // a std::runtime_error from either copy back is an accepted outcome.
    other.SetSize(h, w);
    bitmap.CopyDataFromBitmap(other);
  } catch (const std::runtime_error&) {
  }
}

inline void drive_stream(const std::uint8_t* data, std::size_t size) {
  ByteString bytes(reinterpret_cast<const char*>(data), size);
  TByteStringStream stream(bytes);
  std::uint64_t h = RegisterMediaStream(&stream);
  std::string address = MediaStreamAddress(h, "");
  int error = 0;
  AVIOContext* io = OpenStreamIO(address, false, error);
  if (io != nullptr) {
    AVFormatContext* ctx = avformat_alloc_context();
    ctx->pb = io;
    // With this flag FFmpeg leaves pb to the caller, so io is closed below whether or not the open
    // succeeds.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    ctx->probesize = 32 * 1024;
    // Counted in microseconds, so at most half a second of media is analysed.
    ctx->max_analyze_duration = 500000;
    if (avformat_open_input(&ctx, address.c_str(), nullptr, nullptr) == 0) {
      if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        // Sized once, before reading. A demuxer may add streams while packets are read, hence the
        // idx check in the loop below.
        std::vector<AVCodecContext*> decoders(ctx->nb_streams, nullptr);
        for (unsigned i = 0; i < ctx->nb_streams && i < 4; ++i) {
          const AVCodec* c = avcodec_find_decoder(ctx->streams[i]->codecpar->codec_id);
          if (c == nullptr || c->type == AVMEDIA_TYPE_SUBTITLE) continue;
          decoders[i] = avcodec_alloc_context3(c);
          decoders[i]->thread_count = 1;
          if (avcodec_parameters_to_context(decoders[i], ctx->streams[i]->codecpar) < 0 ||
              avcodec_open2(decoders[i], c, nullptr) < 0)
            avcodec_free_context(&decoders[i]);
        }
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (int n = 0; n < 32 && av_read_frame(ctx, pkt) >= 0; ++n) {
          auto idx = static_cast<std::size_t>(pkt->stream_index);
          if (idx < decoders.size() && decoders[idx] != nullptr && avcodec_send_packet(decoders[idx], pkt) >= 0)
            while (avcodec_receive_frame(decoders[idx], frame) >= 0) av_frame_unref(frame);
          av_packet_unref(pkt);
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        // Entries that never got a decoder are null, which avcodec_free_context accepts.
        for (AVCodecContext*& d : decoders) avcodec_free_context(&d);
      }
      avformat_close_input(&ctx);
    } else {
      avformat_free_context(ctx);  // a failed open frees the context; this is null then
    }
    CloseStreamIO(io);
  }
  UnregisterMediaStream(h);
}

inline int one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  av_log_set_level(AV_LOG_QUIET);
  // The selector byte is taken modulo 4 and removed, so 6 picks the bitmap and 7 the stream. A
  // lone selector byte gives the chosen driver an empty input.
  switch (data[0] % 4) {
    case 0: drive_air(data + 1, size - 1); break;
    case 1: drive_address(data + 1, size - 1); break;
    case 2: drive_bitmap(data + 1, size - 1); break;
    default: drive_stream(data + 1, size - 1); break;
  }
  return 0;
}

}  // namespace nelvo::media::fuzz
