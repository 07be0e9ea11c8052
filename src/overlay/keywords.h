// Keyword extraction: the word splitter that publishing, the share index and
// the routers' search use, its stop words, and the packed keyword fields that
// describe a shared file when it is published.
//
// Words: a word starts at one of "0123456789abcdefghijklmnopqrstuvwxyz'&"
// and ends at a separator (bytes 0-31, blank, '"', ( ) * + , . / : ; < = > ?
// [ \ ] _ and the backquote); any other byte stays inside the word. A word
// still open at the end of the text is dropped, so callers append one blank.
//
// Invariants:
//  1. Every word taken has 2 to 120 bytes and ends with a word character.
//  2. A list never gets the same (key, text) twice from one splitter.
//  3. The packed fields hold at most 40 words of types 1 to 5 (the year
//     comes on top), and a record of media type 0 gives title words only.
//
// Stateless: the functions keep nothing between calls and may run on any
// thread (the stop words are a constant table).
#pragma once

#include <cstdint>

#include "core/types.h"
#include "overlay/napcmd.h"
#include "overlay/shared_file.h"

namespace nelvo::overlay {

// The field type byte of a published keyword. Share records send it, and
// routers and DHT nodes keep it as the marker a field search matches; the
// values never change.
enum class KeywordField : std::uint8_t {
  title = 1,
  artist = 2,
  album = 3,
  category = 4,
  language = 5,
  year = 6,
};
constexpr std::uint8_t keyword_field_byte(KeywordField f) { return static_cast<std::uint8_t>(f); }
// Whether a byte read from a share record names a keyword field.
constexpr bool is_keyword_field(std::uint8_t byte) {
  return byte >= keyword_field_byte(KeywordField::title) && byte <= keyword_field_byte(KeywordField::year);
}

inline constexpr int kMaxKeywordLength = 120;
inline constexpr int kMaxShareKeywords = 40;

// Splits `text` into `list` (emptied first when `clear`), keying each word by
// tutil.quick_text_key and leaving out stop words; at most `max_count` words
// are added. Returns how many were.
int extract_keywords(const ByteString& text, TNapCmdList& list, int max_count, bool clear);
// The same for a search text: the list is always emptied, words are keyed by
// tutil.keyword_hash_exact, and stop words stay.
int extract_query_keywords(const ByteString& text, TNapCmdList& list, int max_count);

// The fixed stop words, and any word that reads as an integer below 50
// (a leading x or 0x, either case, makes the rest hexadecimal).
bool is_stop_word(const ByteString& word);

// [16-bit LE length of what follows] then per word: its KeywordField, 16-bit LE key
// (tutil.keyword_hash_exact), length byte, the word. `work` is emptied and
// reused.
ByteString share_keyword_fields(TNapCmdList& work, const record_shared_file& record);

}  // namespace nelvo::overlay
