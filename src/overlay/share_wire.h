// The wire forms of shares and searches that leaves and routers both speak:
// the share record a leaf publishes, its inner frame and the compressed
// bundle that carries several of them, the search query (message 100) with
// its typed terms and criteria, and the search reply (message 18) in its two
// forms. Each form has one builder and one reader here, used by both sides.
//
// Share record (inner message 105), integers little-endian:
//   keyword fields ([16-bit length][type][key 2][length][word]...)
//   media values 1, 2, 3 (32-bit each), media type, size (32-bit; 2147483646
//   from 2^31 up), hash 20, extension, 0, 1, title, 0, then typed texts
//   [type][text][0] (ShareText: 2 artist, 3 album or category, 4 media values, ...).
// Inner frame: [16-bit record length]['i'][record]; a record of 500 bytes or
// more is never framed.
// Bundle: inner frames concatenated, zlib-compressed (default level), framed
// as [16-bit compressed length]['n'][compressed bytes].
//
// Message 18 (router to leaf):
//   form 0: [0][search id 2][router IPv4 4][router port 2][owner's result
//            record][share record from its media type on]
//   form 1: [1][router IPv4 4][router port 2][owner's address record][hash 20]
// An owner's address record is [IPv4 4][port 2][firewall byte][nick "@"
// client text][0]; its result record adds [upload rate / 100, 2][queued
// uploads][upload limit][active uploads].
//
// Invariants:
//  1. Every reader checks each length before it reads; bad bytes give
//     nothing (or end a term list), never a read outside the input.
//  2. Inflating stops at kMaxInflated bytes: a bundle that would grow past
//     it, or whose inner frames do not parse exactly, is refused whole.
//
// Stateless: the functions keep nothing between calls and may run on any
// thread; the structs are data only, owned by whoever holds them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "overlay/keywords.h"
#include "overlay/napcmd.h"
#include "overlay/shared_file.h"

namespace nelvo::overlay {

inline constexpr std::size_t kMaxShareRecord = 500;   // records of this size or more are not sent
inline constexpr std::size_t kBundleBatch = 800;      // bytes of inner frames before a bundle is cut
inline constexpr std::size_t kMaxInflated = 65536;    // one bundle inflates to at most this
inline constexpr std::size_t kSharesPerPass = 750;    // shares one publishing pass sends
inline constexpr std::uint8_t kInnerShare = 105;      // 'i'
inline constexpr std::uint8_t kBundleId = 110;        // 'n'

// --- shares ---

// The type byte of a share record's typed text ([type][text][0]). The first
// texts are read by their place, so a byte names one text there and another
// after them: the title follows the extension as 1, then come the artist (2),
// the third text (3: the album of audio and images, else the category) and
// the media values (4, binary). After those, a text of types 1 to 6 is kept
// by its number (SearchResult::texts) under its later name. The bytes are
// sent and must never change.
enum class ShareText : std::uint8_t {
  // read by place
  title = 1,
  artist = 2,
  third = 3,
  media_values = 4,
  // read by number, after the media values
  category = 1,   // audio and images
  album = 2,      // every other type
  comments = 3,
  language = 4,
  url = 5,
  year = 6,
  // read by type anywhere after the media values
  extra_text = 15,        // audio only
  file_name = 16,
  big_size = 18,          // the size in decimal digits, for files of 2 GiB or more
  piece_table_hash = 19,  // base64 of the 20-byte piece-table hash
};
constexpr char share_text_byte(ShareText t) { return static_cast<char>(t); }
// The place in SearchResult::texts of a text read by number.
constexpr std::size_t numbered_text(ShareText t) { return static_cast<std::size_t>(t); }

// The published record of one shared file (tkzar.build_share_record); `work`
// is scratch for the keyword splitter.
ByteString build_share_record(TNapCmdList& work, const record_shared_file& record);
// [length 2]['i'][record]; empty when the record is 500 bytes or longer.
ByteString build_share_frame(const ByteString& record);

// zlib format, default level.
ByteString deflate_text(const ByteString& bytes);
// The inflated bytes; nothing when the input is not one whole zlib stream or
// inflates past `limit`.
std::optional<ByteString> inflate_text(std::string_view zlib_bytes, std::size_t limit = kMaxInflated);
// The framed bundle of some inner frames: [length 2]['n'][deflate_text(frames)].
ByteString build_bundle(const ByteString& frames);

struct InnerFrame {
  std::uint8_t id = 0;
  ByteString payload;
};
// Frames [length 2][id][payload] back to back, the last one ending exactly at
// the end; nothing when any does not fit or there are none.
std::optional<std::vector<InnerFrame>> split_inner_frames(std::string_view bytes);
// A bundle's payload (the compressed bytes): inflated and split; nothing when
// either step fails.
std::optional<std::vector<InnerFrame>> read_bundle(std::string_view compressed);

// --- search query (message 100) ---

// --- criteria ---

// How a criterion compares a share's value with the query's. The values are
// part of the criteria tags on the wire (see Criterion) and must never change.
enum class Comparison : std::uint8_t {
  none = 0,
  at_most = 1,
  about = 2,     // within a tenth either side; media value 1 compares equal
  at_least = 3,
};
// What a criterion compares, as the first of its three tag bytes: the tag of
// comparison c is first + c - 1. The bytes must never change.
enum class Criterion : std::uint8_t {
  size = 1,     // 4-byte size (8 bytes in DHT queries)
  value1 = 4,   // 2-byte media value 1 (bit rate or resolution)
  value3 = 10,  // 4-byte media value 3 (duration)
};
struct CriterionTag {
  Criterion what = Criterion::size;
  Comparison how = Comparison::none;
};
// The one place tag bytes are read and written.
constexpr std::optional<CriterionTag> criterion_tag(std::uint8_t tag) {
  for (const Criterion c : {Criterion::size, Criterion::value1, Criterion::value3}) {
    const auto first = static_cast<std::uint8_t>(c);
    if (tag >= first && tag < first + 3) return CriterionTag{c, static_cast<Comparison>(tag - first + 1)};
  }
  return std::nullopt;
}
constexpr std::uint8_t criterion_tag_byte(Criterion what, Comparison how) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(what) + static_cast<std::uint8_t>(how) - 1);
}
// Whether `value` meets the comparison with `bound` (or, for about, lies in
// [low, high]); none always does.
template <typename T>
constexpr bool meets(Comparison how, T value, T bound, T low, T high) {
  switch (how) {
    case Comparison::at_most: return value <= bound;
    case Comparison::about: return low <= value && value <= high;
    case Comparison::at_least: return value >= bound;
    default: return true;
  }
}

// One criterion of the leaf's search entry.
struct SearchCriterion {
  Comparison comparison = Comparison::none;
  std::uint8_t index = 0;  // into the size / duration / quality tables
};

// One entry of the process-wide search list as the leaf sends it.
struct SearchEntry {
  std::uint16_t id = 0;
  MediaType media_type = MediaType::other;
  bool text_form = false;                // the entry's own flag
  std::array<ByteString, 6> fields;      // text fields 1-6, UTF-8
  ByteString query;                      // the keyword form's text, UTF-8
  SearchCriterion size, duration, quality;
};
// tkzar.build_search_query + encode_search_query.
ByteString build_search_query(const SearchEntry& entry);

// --- criteria and typed terms (router side, shared with the links) ---

struct SearchCriteria {
  Comparison size_op = Comparison::none, value1_op = Comparison::none, value3_op = Comparison::none;
  std::uint64_t size = 0, size_low = 0, size_high = 0;
  std::uint16_t value1 = 0;
  std::uint32_t value3 = 0, value3_low = 0, value3_high = 0;
  // The size and media value 3 keep the bounds of "about" beside the value:
  // a tenth either side, whatever the wire width they came in.
  void set_size(Comparison how, std::uint64_t v) {
    size_op = how;
    size = v;
    size_low = v - v / 10;
    size_high = v + v / 10;
  }
  void set_value3(Comparison how, std::uint32_t v) {
    value3_op = how;
    value3 = v;
    value3_low = v - v / 10;
    value3_high = v + v / 10;
  }
  bool any() const {
    return size_op != Comparison::none || value1_op != Comparison::none || value3_op != Comparison::none;
  }
};
// Tags 1-3 size (4 bytes), 4-6 media value 1 (2), 10-12 media value 3 (4);
// unknown tags are skipped one byte; parsing stops with fewer than 3 bytes
// left or fewer than 2 after a tag.
SearchCriteria parse_criteria(std::string_view text);

// The type byte of a query term, in the typed and the text form alike. The
// values are the bytes leaves send and routers forward and must never change.
// The field terms name the published keyword fields of the same number
// (KeywordField); the single words are crossed: word 5 is matched against the
// published year, word 6 against the published language.
enum class QueryTerm : std::uint8_t {
  title = 1,
  artist = 2,
  album = 3,
  category = 4,
  word_5 = 5,
  word_6 = 6,
  criteria = 7,  // the criteria text; always the last term
  general = 20,  // a keyword of any field; puts the query in general mode
};
constexpr std::uint8_t term_byte(QueryTerm t) { return static_cast<std::uint8_t>(t); }
constexpr bool is_field_term(QueryTerm t) { return t >= QueryTerm::title && t <= QueryTerm::category; }
// The marker byte of the published keyword field a field term or single word
// is matched against.
constexpr std::uint8_t published_field(QueryTerm t) {
  if (t == QueryTerm::word_5) return keyword_field_byte(KeywordField::year);
  if (t == QueryTerm::word_6) return keyword_field_byte(KeywordField::language);
  return term_byte(t);
}

struct QueryTerms {
  std::array<TNapCmdList, 5> lists;     // 0 general, 1..4 fields
  ByteString word5, word6;
  std::uint16_t key5 = 0, key6 = 0;
  ByteString criteria;
  bool general = false;                 // a general keyword came
};
inline constexpr std::size_t kMaxTerms = 118;
// [type][length][value] terms: types 1-4 and 20 [key 2][keyword], 5 and 6
// [key 2][word], 7 the criteria text (ends the terms). Keyword lengths 2..120.
void parse_query_terms(std::string_view bytes, QueryTerms& terms);
// The text form: [type][text][0] ... (types 1-7, 20).
void parse_query_text(std::string_view bytes, QueryTerms& terms);
// trouter.build_query: general, fields 1-4, word 5, word 6, then [7][length][criteria].
ByteString build_query_terms(const QueryTerms& terms);

// --- message 18 ---

struct AddressRecord {
  std::uint32_t ipv4 = 0;
  std::uint16_t port = 0;
  std::uint8_t firewall = 0;
  ByteString text;  // nick "@" client text
};
struct SearchReply {
  std::uint8_t form = 0;
  std::uint16_t search_id = 0;  // form 0 only
  std::uint32_t router_ipv4 = 0;
  std::uint16_t router_port = 0;
  AddressRecord owner;
  ByteString owner_tail;  // form 0: the 5 bytes after the address record
  ByteString share;       // form 0: the share record from its media type on
  ByteString hash;        // form 1: 20 bytes
  ByteString extra;       // form 1: up to 4 bytes after the hash
};
ByteString build_search_result(std::uint16_t search_id, std::uint32_t router_ipv4, std::uint16_t router_port,
                               const ByteString& owner_result_record, const ByteString& share);
ByteString build_source_reply(std::uint32_t router_ipv4, std::uint16_t router_port,
                              const ByteString& owner_address_record, const ByteString& hash);
std::optional<SearchReply> read_search_reply(std::string_view payload);

// The leaf's search result record, from a form 0 reply.
struct SearchResult {
  std::uint16_t search_id = 0;
  std::uint32_t owner_ipv4 = 0, router_ipv4 = 0;
  std::uint16_t owner_port = 0, router_port = 0;
  ByteString nick;
  MediaType media_type = MediaType::other;
  std::uint64_t size = 0;
  ByteString hash;
  std::uint16_t key = 0;
  ByteString extension, title, artist, album, category, file_name, base64_hash;
  std::array<ByteString, 7> texts;  // texts read by number (numbered_text); [0] holds extra_text
  std::uint32_t media_values[3] = {0, 0, 0};
};
// tpeer.handle_search_result's parsing and filtering; nothing when dropped.
// `file_category` (the file-system service's category of an extension), when
// given, drops a result whose extension's category is not its media type.
std::optional<SearchResult> read_search_result(
    const SearchReply& reply, const std::function<std::uint8_t(const ByteString&)>& file_category = {});

}  // namespace nelvo::overlay
