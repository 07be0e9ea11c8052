// Codes that several libraries store, send and compare: a file's media type,
// the media category a search or a DHT record groups types by, and a user's
// presence. They are named here, below every library that uses them, and
// used by name everywhere else; the values are the bytes of stored files
// and of the wire and must never change.
#pragma once

#include <cstdint>

namespace nelvo::core {

// A file's media type: the byte that share records, search requests and
// results, the DHT's records and the share files store and send. A file's
// own type is one of 0 to 7 (the file category of its extension; 2 and 4
// are further audio kinds that count as audio everywhere); 8 and 10 occur
// only in searches.
enum class MediaType : std::uint8_t {
  other = 0,
  audio = 1,
  audio_2 = 2,
  archive = 3,
  audio_4 = 4,
  video = 5,
  document = 6,
  image = 7,
  search_other = 8,  // a search for the types without their own (0 and 2, 4)
  search_any = 10,   // a search for every type
};

// The byte a media type is stored and sent as, and back; every byte reads
// back as the same type, so unknown bytes are kept as they came.
constexpr std::uint8_t media_byte(MediaType t) { return static_cast<std::uint8_t>(t); }
constexpr MediaType media_type_of(std::uint8_t byte) { return static_cast<MediaType>(byte); }
// The highest media type a file itself can have (searches add 8 and 10).
inline constexpr MediaType kLastFileMediaType = MediaType::image;

// A media category: the grouping of media types (the audio kinds are all
// audio) that a router's search, a share's category and the DHT's records
// carry as one byte. `any` is a query's, never a file's.
enum class MediaCategory : std::uint8_t {
  other = 0,
  audio = 1,
  archive = 2,
  video = 3,
  document = 4,
  image = 5,
  any = 255,
};
constexpr std::uint8_t category_byte(MediaCategory c) { return static_cast<std::uint8_t>(c); }

// The overlay DHT's keyword category of a media type: a numbering of its
// own, from 2 for the types without a category, kept in the DHT's result
// records.
enum class DhtKeywordCategory : std::uint8_t {
  other = 2,
  audio = 3,
  video = 4,
  image = 5,
  archive = 6,
  document = 7,
};
constexpr std::uint8_t dht_keyword_byte(DhtKeywordCategory c) { return static_cast<std::uint8_t>(c); }

// A user's presence: the byte the profile stores as its "status", the
// identity store keeps and the overlay sends.
enum presence_code : std::uint8_t {
  presence_offline = 0,
  presence_online = 1,
  presence_away = 2,
  presence_busy = 3,
  presence_invisible = 4,
};

}  // namespace nelvo::core
