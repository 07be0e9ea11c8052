// The metadata step of the share: which reader reads which extension, which
// tag wins, what the three media values mean per kind of file, the
// file-name fallbacks and the text limits. The indexing thread runs it for
// every new file; the catalogue builder runs its lighter form on a finished
// download.
//
// Media values by kind:
//   audio (not WAV)   bit rate kbit/s (AAC: bit/s), sample rate, whole seconds
//   WAV               bits per sample, sample rate (16 bits), seconds rounded
//   images, PSP       width, height, depth          PSD: height, width, depth
//   video             width, height, whole seconds
//
// Texts are 8-bit, UTF-8 where the tag stored UTF-8 or UTF-16; after the
// fallbacks title, artist, album, category and year hold at most 64 bytes,
// comments 255 and the URL 100, the limits the share files read back.
//
// Stateless: each call reads one file into the caller's record; the indexing
// thread and the catalogue builder may run it at the same time.
#pragma once

#include <cstdint>
#include <string>

#include "core/types.h"
#include "overlay/shared_file.h"
#include "share/audio_readers.h"
#include "share/image_readers.h"

namespace nelvo::share {

inline constexpr std::size_t kMediaTextLimit = 64;
inline constexpr std::size_t kMediaCommentLimit = 255;
inline constexpr std::size_t kMediaUrlLimit = 100;

// What the readers find in a file (language and extra_text they leave empty).
struct MediaMetadata : overlay::MediaDescription {
  std::uint32_t values[3] = {0, 0, 0};
  ByteString format;
};

// The reader objects of one thread, reused from file to file.
struct MetadataReaders {
  TMPEGaudio mpeg;
  TAACfile aac;
  TFLACfile flac;
  TTwinVQ twinvq;
  TMPCfile mpc;
  TMonkey monkey;
  TOggVorbis ogg;
  TWMAfile wma;
  TWAVFile wav;
  TMP4Parser mp4;
};

// The indexing's reading step for the file at `path` (UTF-8) with its
// lower-case extension and media type: readers, fallbacks and limits. False
// when the file's reader rejects it (nothing is filed then); the texts are
// not yet unescaped.
bool extract_media_metadata(MetadataReaders& readers, const std::string& path, const ByteString& extension,
                            overlay::MediaType media_type, MediaMetadata& out);

// The catalogue builder's reading: the three values and the format only,
// never a failure (a reader that rejects the file leaves zeros).
void read_catalogue_metadata(const std::string& path, const ByteString& extension, MediaMetadata& out);

// Artist, album and title from a file name such as "Band - Album - Song.mp3":
// the first, middle and last part, brackets and underscores as blanks.
struct FileNameTags {
  WideString first, middle, last;
};
FileNameTags split_file_name_tags(const WideString& path);

// The file-name fallbacks and the limits, on texts a reader filled.
void apply_name_fallbacks(const std::string& path, const ByteString& extension, overlay::MediaType media_type,
                          MediaMetadata& m);
void apply_text_limits(MediaMetadata& m);

}  // namespace nelvo::share
