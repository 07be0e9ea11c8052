// The overlay DHT's local store: what other nodes publish to this node (file
// sources, requesters, keyword entries), the answers to their searches, and
// the reading of the answers to this node's own searches.
//
// Publish entry (one entry of 0x75):
//   0 20 file hash          20 2 L = keyword fields' length (at most 400)
//  22  L keyword fields, each [1 field type 1..6][2 key][1 length b][b bytes]
//  22+L 1 category (0..5)   23+L 8 size   31+L 4 media value 1   35+L 4 media value 2
//  39+L rest tail: typed fields [1 length n][1 type][n bytes]
// Result record (0x71, from offset 4):
//   0 20 hash  20 1 category  21 8 size  29 4 value 1  33 4 value 2
//  37 4 publisher IPv4  41 2 publisher port  43 2 T  45 T tail + [1][0][count]
//
// Invariants:
//  1. At most 50000 hashes per table and 50000 file entries; at most 200
//     sources and 100 requesters per hash; at most 20 keyword links per entry.
//  2. A keyword record exists exactly while some file entry links to it.
//  3. Nothing here reads past the bytes it was given; every count and length
//     from a peer is checked first.
//
// Threads: DhtStore and DhtPeerTable belong to their node's thread
// (dht_node.h); no locks. The other types are data only.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/types.h"
#include "overlay/share_wire.h"
#include "overlay/shared_file.h"

namespace nelvo::share {

inline constexpr std::size_t kMaxStoreHashes = 50000;
inline constexpr std::size_t kMaxSourcesPerHash = 200;
inline constexpr std::size_t kMaxRequestersPerHash = 100;
inline constexpr std::size_t kMaxSearchResults = 200;
inline constexpr std::uint32_t kSourceAge = 21600;
inline constexpr std::uint32_t kRequesterAge = 3600;

// The popularity byte: count x 100 / 200, at least 1.
std::uint8_t popularity_of(std::size_t count);

// The category byte of a publish entry and a result record
// (tutil::media_type_to_category; core/codes.h). `any` is never sent.
using DhtCategory = core::MediaCategory;
constexpr std::uint8_t dht_category_byte(DhtCategory c) { return core::category_byte(c); }
// Whether a byte from a peer names a category; a query's media filter of any
// other byte asks for every category.
constexpr bool is_dht_category(std::uint8_t byte) { return byte <= dht_category_byte(DhtCategory::image); }

// The type byte of a tail field ([length][type][bytes]) of a publish entry
// and a result record; a result record ends with availability, which the
// store adds itself. The bytes are sent and must never change.
enum class DhtTailField : std::uint8_t {
  availability = 0,  // one byte: the popularity of the hash
  title = 1,
  artist = 2,
  album = 3,
  category = 4,
  language = 5,
  year = 6,
  media_value = 7,   // 4 bytes: the file's media_values[1], or a magnet's value 1;
                     // big-endian when its first two bytes are 0
  comments = 8,
  url = 9,
  file_name = 10,
  extra_text = 11,   // audio only
};
constexpr std::uint8_t tail_field_byte(DhtTailField f) { return static_cast<std::uint8_t>(f); }

// A keyword search request (0x70) as read: the search id, media filter,
// field-search flag, the keyword terms and the conditions.
struct DhtQuery {
  std::uint8_t media_filter = 255;  // a DhtCategory byte, or any other byte for every category
  std::uint16_t search_id = 0;
  bool field_search = true;
  struct Term {
    overlay::QueryTerm type = overlay::QueryTerm::general;
    std::uint16_t key = 0;
    ByteString word;
  };
  std::vector<Term> terms;  // the field and general terms in order
  std::optional<Term> word5, word6;
  overlay::SearchCriteria criteria;
  bool has_usable_terms() const;
};
// Reads a whole 0x70 datagram (plain, framing included); nothing when it is
// shorter than 5 bytes.
std::optional<DhtQuery> read_query(std::string_view datagram);
// The conditions text: 8-byte sizes (codes 1-3), 2-byte value 1 (4-6),
// 4-byte value 2 (10-12); codes 2 and 11 make a window of +-1/10.
overlay::SearchCriteria read_conditions(std::string_view text);

struct DhtSource {
  std::uint32_t ipv4 = 0;
  ByteString data;  // sources: 6..36 bytes; requesters: the 2-byte port
  std::uint32_t time = 0;
};

// Hash -> peers, newest first (the source table and the requester table).
class DhtPeerTable {
 public:
  struct Entry {
    std::uint32_t time = 0;
    std::list<DhtSource> peers;  // newest first
  };
  Entry* find(const ByteString& hash);
  Entry* make(const ByteString& hash);  // nullptr when full
  std::size_t size() const { return m_entries.size(); }
  void expire(std::uint32_t now, std::uint32_t age);

 private:
  std::unordered_map<ByteString, Entry> m_entries;
};

class DhtStore {
 public:
  DhtStore() = default;
  DhtStore(const DhtStore&) = delete;
  DhtStore& operator=(const DhtStore&) = delete;
  ~DhtStore();

  // One publish entry; whether it counts as stored.
  bool store_keyword_entry(std::string_view entry, std::uint32_t ipv4, std::uint16_t port, std::uint32_t now);
  // A source for the hash; the popularity byte.
  std::uint8_t store_source(const ByteString& hash, std::string_view data, std::uint32_t ipv4, std::uint32_t now);
  // Records a requester; the 0x84 datagram (plain) to send back, or empty.
  ByteString record_requester(const ByteString& hash, std::uint16_t port, std::uint32_t ipv4, std::uint32_t now);
  // The 0x81 datagram (plain) for the hash with as many sources as fit in
  // `limit` bytes, newest first; empty when no source is known.
  ByteString find_sources_answer(const ByteString& hash, std::size_t limit) const;
  // The 0x71 datagrams (plain) answering a 0x70. With `limit` 0 each is cut
  // after it passes 9000 bytes and up to 200 results go out; else one
  // datagram of at most `limit` bytes. `pause` runs after each 100 entries.
  std::vector<ByteString> answer_keyword_search(std::string_view request, std::size_t limit,
                                                const std::function<void()>& pause = {});

  void expire_sources(std::uint32_t now, std::uint32_t age) { m_sources.expire(now, age); }
  void expire_requesters(std::uint32_t now, std::uint32_t age) { m_requesters.expire(now, age); }
  void expire_keyword_index(std::uint32_t now);

  std::size_t source_hashes() const { return m_sources.size(); }
  std::size_t requester_hashes() const { return m_requesters.size(); }
  std::size_t file_entries() const { return m_files.size(); }
  std::size_t keyword_records() const { return m_keywords.size(); }
  // Tests: a stored entry's publisher count and source count (0 without).
  std::uint16_t publisher_count(const ByteString& hash) const;
  std::size_t source_count(const ByteString& hash);

 private:
  struct FileEntry;
  struct Keyword {
    ByteString word;
    std::uint16_t key = 0;
    std::list<FileEntry*> files;  // newest first
  };
  struct FileEntry {
    ByteString hash;
    std::uint8_t category = 0;
    std::uint64_t size = 0;
    std::uint32_t value1 = 0, value2 = 0;
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    std::uint16_t publishers = 1;
    std::uint32_t time = 0;
    ByteString tail;
    struct Link {
      Keyword* keyword;
      std::uint8_t field;
    };
    std::vector<Link> links;
  };
  Keyword* find_keyword(std::uint16_t key, const ByteString& word) const;
  bool entry_matches(const FileEntry& f, const DhtQuery& q,
                     const std::vector<std::pair<Keyword*, overlay::QueryTerm>>& resolved) const;

  DhtPeerTable m_sources, m_requesters;
  std::unordered_map<ByteString, std::unique_ptr<FileEntry>> m_files;
  std::unordered_multimap<std::uint32_t, std::unique_ptr<Keyword>> m_keywords;  // key -> records
};

// --- this node's own searches ---

struct DhtSearchResult : overlay::MediaDescription {
  std::uint16_t search_id = 0;
  ByteString file_name;
  std::uint32_t typed_value7 = 0;
  std::uint8_t availability = 1;
  ByteString hash;
  std::uint16_t key = 0;
  std::uint64_t size = 0;
  overlay::MediaType media_type = overlay::MediaType::other;
  std::uint8_t dht_category = 0;
  std::uint32_t value1 = 0, value2 = 0;
  std::uint32_t publisher_ipv4 = 0;
  std::uint16_t publisher_port = 0;
  ByteString nick;
  ByteString magnet;
  bool is_magnet = false, made_source = false;
};

// What result reading consults: the blocked-address filter, the media
// category of an extension, a random source for nicks.
struct ResultFilters {
  std::function<bool(std::uint32_t ipv4)> is_blocked;
  std::function<std::uint8_t(const ByteString& extension)> file_category;
  std::function<std::uint32_t()> random;
};
// "dht" + 4 lower-case hex digits + "@????".
ByteString dht_nick(std::uint32_t random);
// The results of one 0x71 (plain) that pass the filters; `wanted_media` is the
// lookup's requested media type (search_any: any).
std::vector<DhtSearchResult> read_search_results(std::string_view datagram, overlay::MediaType wanted_media,
                                                 const ResultFilters& filters);

// One source read from a 0x81: publisher, its local address and port, router
// records of a firewalled publisher.
struct DhtFoundSource {
  std::uint32_t publisher_ipv4 = 0;
  std::uint32_t local_ipv4 = 0;
  std::uint16_t port = 0;
  ByteString router_records;  // [4 IPv4][2 port] each
};
std::vector<DhtFoundSource> read_source_results(std::string_view datagram,
                                                const std::function<bool(std::uint32_t)>& is_blocked);

// The probe marker of router announcements (a fixed 13-character text).
extern const char* const kProbeMarker;

}  // namespace nelvo::share
