// The audio tag readers: ID3v1, ID3v2 (2.2, 2.3, 2.4), APE (1 and 2) and the
// Vorbis-comment block of FLAC files. Each reads what the share's records
// need from a file that may come from any peer, and never writes.
//
// Every text is an 8-bit text: UTF-8 where the tag stores UTF-8 or UTF-16,
// the tag's own bytes where an ID3 frame says ISO-8859-1 (title, artist,
// album), Windows-1252 or code page 437 converted to UTF-8 where noted.
//
// Limits (whatever the tag states): an ID3v2 frame gives at most 500 data
// bytes, an APE value 250 bytes, a FLAC comment block at most 2048 bytes
// after at most 11 block headers; every walk also ends at the end of the
// file, and every position is checked against the file before it is read.
//
// One thread: a reader object is made, loaded and read by the thread that
// reads the file; no locks, and no state shared between readers.
#pragma once

#include <cstdint>

#include "core/types.h"
#include "share/media_file.h"

namespace nelvo::share {

class TID3v1 : public ResetToDefaults<TID3v1> {
 public:
  // False when the end of the file cannot be read.
  bool ReadFromStream(MediaFile& file);
  // The standard genre name, empty for 148 and above.
  ByteString GenreName() const;
  static ByteString genre_name(std::uint8_t genre);

  bool exists = false;
  ByteString title, artist, album, year;
  std::uint8_t genre = 255;
};

class TID3v2 : public ResetToDefaults<TID3v2> {
 public:
  // Reads the tag at the start of the file; false only for a file shorter
  // than 10 bytes.
  bool ReadFromStream(MediaFile& file);

  bool exists = false;
  std::uint8_t version = 0;
  // Header (and footer) included; 0 without a tag or when it overruns the file.
  std::uint32_t size = 0;
  ByteString title, artist, album, year, genre, comment, link;
};

class TAPEtag : public ResetToDefaults<TAPEtag> {
 public:
  bool ReadFromStream(MediaFile& file);

  bool exists = false;
  std::uint32_t version = 0, size = 0, item_count = 0;
  ByteString title, artist, album, year, genre, comment;
};

class TFlacVorbisTag : public ResetToDefaults<TFlacVorbisTag> {
 public:
  // True only when a comment block was read.
  bool ReadFromStream(MediaFile& file);

  bool exists = false;
  ByteString title, artist, album, genre, date, description, contact;
};

}  // namespace nelvo::share
