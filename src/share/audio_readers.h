// The audio stream readers: bit rate, sample rate, duration and whether the
// stream is usable, taken from the stream headers without decoding, with the
// tag readers run on the same file.
//
// Each reader: LoadFromFile (UTF-8 path) opens the file read-only, reads what
// it needs and closes it; Load (an open MediaFile) does the same over bytes
// already opened (fuzzing). A load reports whether reading worked; validity
// is separate.
//
// Limits: MPEG audio reads at most two windows of 3458 bytes besides its
// tags; AAC at most 1000 ADTS frame headers; Ogg at most 50 blocks of 251
// bytes from the end and one page of comments; FLAC 26 bytes; Monkey's Audio
// 40 bytes after the ID3v2 tag; WMA walks at most the objects its header
// counts and only inside the file; TwinVQ at most 250 bytes of each chunk.
// Every divisor taken from a file is tested before it is used: a zero gives
// a stream that is not valid.
//
// One thread: a reader object is made, loaded and read by the thread that
// reads the file; no locks, and no state shared between readers.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.h"
#include "share/media_file.h"
#include "share/tag_readers.h"

namespace nelvo::share {

class TMPEGaudio : public PathLoaded<TMPEGaudio> {
 public:
  struct VBRData {
    bool found = false;
    ByteString id;  // "Xing" or "VBRI"
    std::uint32_t frames = 0, bytes = 0;
    std::uint8_t quality = 0;
    ByteString encoder;
  };
  struct FrameData {
    bool found = false;
    std::uint32_t position = 0;  // within the window it was found in
    std::uint16_t size = 0;
    std::uint8_t header[4] = {0, 0, 0, 0};
    std::uint8_t version = 1, layer = 0, protection = 0, bitrate_index = 0, samplerate_index = 3;
    std::uint8_t padding = 0, private_bit = 0, channel_mode = 4, mode_extension = 4, copyright = 0;
    std::uint8_t original = 0, emphasis = 2;
  };

  bool Load(MediaFile& file);
  std::uint16_t BitRate() const;
  std::uint16_t SampleRate() const;
  double Duration() const;
  bool IsValid() const;

  std::uint64_t file_size = 0;
  VBRData vbr;
  FrameData frame;
  TID3v1 id3v1;
  TID3v2 id3v2;

 private:
  bool search_window(const ByteString& window);
  std::uint32_t table_bit_rate() const;
  std::uint32_t coefficient() const;
  std::uint32_t padding_size() const;
};

class TAACfile : public PathLoaded<TAACfile> {
 public:
  bool Load(MediaFile& file);
  double Duration() const;
  bool IsValid() const;

  std::uint64_t file_size = 0;
  std::uint8_t header_type = 0;  // 1 ADIF, 2 ADTS
  std::uint8_t version = 0, profile = 0, channels = 0, bit_rate_type = 0;
  std::uint32_t sample_rate = 0, bit_rate = 0;  // bit/s
  TID3v1 id3v1;
  TID3v2 id3v2;
};

class TFLACfile : public PathLoaded<TFLACfile> {
 public:
  bool Load(MediaFile& file);
  std::uint32_t BitRate() const;
  double Duration() const;
  bool IsValid() const;

  std::uint8_t channels = 0, bits_per_sample = 0;
  std::uint32_t sample_rate = 0, samples = 0;
  std::uint64_t file_size = 0;
  std::uint64_t audio_size = 0;  // the bytes of the audio frames
  TID3v1 id3v1;
  TID3v2 id3v2;
  TFlacVorbisTag vorbis;
};

class TMonkey : public PathLoaded<TMonkey> {
 public:
  bool Load(MediaFile& file);
  std::uint32_t BitRate() const;
  std::uint32_t SampleRate() const;
  double Duration() const;
  bool IsValid() const;

  std::uint64_t file_size = 0;
  ByteString id;
  std::uint16_t version = 0, compression = 0, flags = 0, channels = 0;
  std::uint32_t sample_rate = 0, header_bytes = 0, terminating_bytes = 0, frames = 0, final_samples = 0;
  std::uint32_t peak_level = 0, seek_elements = 0;
  TID3v1 id3v1;
  TID3v2 id3v2;
  TAPEtag ape;

 private:
  double samples() const;
};

class TMPCfile : public PathLoaded<TMPCfile> {
 public:
  bool Load(MediaFile& file);

  std::uint32_t bit_rate = 0, duration = 0, sample_rate = 0;
  bool valid = false;
  TID3v1 id3v1;
  TAPEtag ape;
};

class TOggVorbis : public PathLoaded<TOggVorbis> {
 public:
  bool Load(MediaFile& file);
  double Duration() const;
  bool IsValid() const;
  std::uint32_t ComputedBitRate() const;

  std::uint64_t file_size = 0;
  std::uint8_t channels = 0;
  std::uint16_t sample_rate = 0, nominal_bit_rate = 0;
  std::uint32_t samples = 0, id3v2_size = 0;
  ByteString title, artist, album, date, genre, comment;
};

class TTwinVQ : public PathLoaded<TTwinVQ> {
 public:
  bool Load(MediaFile& file);

  bool exists = false;
  std::uint8_t channels = 0, bit_rate = 0;
  std::uint16_t sample_rate = 0;
  std::uint64_t file_size = 0;
  double duration = 0;
  ByteString title, comment, author, album, copyright, source_file;
};

class TWAVFile : public PathLoaded<TWAVFile> {
 public:
  bool Load(MediaFile& file);
  double Duration() const;

  bool valid = false;
  std::uint8_t channels = 0, bits_per_sample = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t file_size = 0;
  std::uint64_t data_size = 0;  // the sample bytes of the "data" chunk
};

class TWMAfile : public PathLoaded<TWMAfile> {
 public:
  bool Load(MediaFile& file);

  bool valid = false;
  std::uint64_t file_size = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0, max_bit_rate = 0, bytes_per_second = 0;
  double duration = 0;
  double play_seconds = 0;  // the file properties' play time less its preroll; 0 when not given
  std::uint32_t bit_rate = 0;  // kbit/s
  ByteString title, artist, album, year, genre, comment;  // UTF-8
};

}  // namespace nelvo::share
