/*
 * Cuts text into words with two byte tables and packs a shared file's words into its published
 * fields. Both extractors run the same splitter, with a different key function and stop word rule.
 * share_keyword_fields takes one record field after another, reusing one work list and counting
 * the words against one shared limit.
 */
#include "overlay/keywords.h"

#include <array>
#include <charconv>

#include "core/bytes.h"
#include "core/util.h"

namespace nelvo::overlay {

namespace {

using core::tutil;

// The loop stops at the NUL, so byte 0 can get in only through `controls`.
constexpr std::array<bool, 256> make_table(const char* chars, bool controls) {
  std::array<bool, 256> t{};
  for (const char* p = chars; *p; ++p) t[static_cast<unsigned char>(*p)] = true;
  if (controls) {
    for (int c = 0; c < 32; ++c) t[c] = true;
  }
  return t;
}

constexpr auto kWordChars = make_table("0123456789abcdefghijklmnopqrstuvwxyz'&", false);
constexpr auto kSeparators = make_table(" \"()*+,./:;<=>?[\\]_`", true);

bool is_word_char(unsigned char c) { return kWordChars[c]; }
bool is_separator(unsigned char c) { return kSeparators[c]; }

// The shared splitter; `query` selects the key and keeps stop words.
int split(const ByteString& text, TNapCmdList& list, int max_count, bool query) {
  int added = 0;
  if (max_count <= 0) return 0;
  const std::size_t n = text.size();
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_word) {
      // Upper-case letters are not in the table, so text must be lower-cased beforehand: "The "
      // gives "he".
      if (is_word_char(c)) {
        in_word = true;
        start = i;
      }
      continue;
    }
    if (!is_separator(c)) continue;
    in_word = false;
    std::size_t length = i - start;
    if (length < 2) continue;
    // A longer word is cut, not split: the scan already stands at its separator, so the bytes past
    // 120 are lost.
    if (length > static_cast<std::size_t>(kMaxKeywordLength)) length = kMaxKeywordLength;
    while (length >= 2 && !is_word_char(static_cast<unsigned char>(text[start + length - 1]))) --length;
    // The trim can leave too little: "a-" passes the first length test, loses its "-" and is
    // dropped here.
    if (length < 2) continue;
    const ByteString word = text.substr(start, length);
    const std::int32_t key = query ? tutil::keyword_hash_exact(word) : tutil::quick_text_key(word, false);
    // Repeats and stop words use up none of max_count. In a list that was not cleared, words from
    // earlier calls count as repeats too.
    if (list.FindItem(key, word) >= 0) continue;
    if (!query && is_stop_word(word)) continue;
    list.AddCmd(key, word);
    if (++added >= max_count) break;
  }
  return added;
}

// The integer reading of a word: optional sign, then decimal digits or, after
// x / X / 0x / 0X, hexadecimal ones; the whole word must be read and the value
// must fit 32 bits.
bool read_integer(const ByteString& word, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) {
    negative = word[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < word.size() && (word[i] == 'x' || word[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < word.size() && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= word.size()) return false;
  std::uint64_t v = 0;
  const char* first = word.data() + i;
  const char* last = word.data() + word.size();
  const auto [end, ec] = std::from_chars(first, last, v, base);
  if (ec != std::errc() || end != last) return false;
  // Hexadecimal may fill all 32 bits and is read as signed below: "xffffffff" becomes -1, while
  // decimal 4294967295 is refused.
  const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  if (v > limit) return false;
  value = base == 16 ? static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))
                     : static_cast<std::int64_t>(v);
  if (negative) value = -value;
  return true;
}

void put_field(ByteString& out, KeywordField type, const ByteString& whole) {
  // The length is one byte: a first keyword may be longer than the splitter's words.
  const ByteString word = whole.substr(0, kMaxKeywordLength);
  const std::uint16_t key = tutil::keyword_hash_exact(word);
  out.push_back(static_cast<char>(keyword_field_byte(type)));
  core::put_le16(out, key);
  out.push_back(static_cast<char>(word.size()));
  out += word;
}

}  // namespace

int extract_keywords(const ByteString& text, TNapCmdList& list, int max_count, bool clear) {
  if (clear) list.Clear();
  return split(text, list, max_count, false);
}

int extract_query_keywords(const ByteString& text, TNapCmdList& list, int max_count) {
  list.Clear();
  return split(text, list, max_count, true);
}

bool is_stop_word(const ByteString& word) {
  static const char* const kWords[] = {"the", "of",  "and",   "mp3", "mpg", "mpeg", "divx", "xvid", "vcd",
                                       "svcd", "track", "rip", "dvd", "cd",  "full", "iso",  "pc",   "xp"};
  for (const char* w : kWords) {
    if (word == w) return true;
  }
  std::int64_t value = 0;
  // Negative values pass too. "007" and "x31" (49) are stop words, "50" and "x32" (50) are not.
  return read_integer(word, value) && value < 50;
}

ByteString share_keyword_fields(TNapCmdList& work, const record_shared_file& record) {
  ByteString fields;
  int used = 0;
  bool full = false;
  auto section = [&](KeywordField type, const ByteString& text) {
    if (full || text.size() < 2) return;
    // The list is emptied for each section, so a word in both title and artist is packed twice.
    // After 30 title words the next section may add 10.
    extract_keywords(tutil::normalize_search_text_utf8(text) + " ", work, kMaxShareKeywords - used, true);
    for (int i = 0; i < work.count(); ++i) {
      put_field(fields, type, work.Item(i)->text);
      if (++used >= kMaxShareKeywords) {
        full = true;
        return;
      }
    }
  };
  section(KeywordField::title, record.title);
  if (record.media_type != MediaType::other) {
    section(KeywordField::artist, record.artist);
    if (record.media_type == MediaType::audio || record.media_type == MediaType::archive ||
        record.media_type == MediaType::image) section(KeywordField::album, record.album);
    section(KeywordField::category, record.category);
    // Language gives a single word, with no stop word test here.
    if (!full && record.media_type != MediaType::audio && record.media_type != MediaType::image && record.language.size() >= 2) {
      const ByteString word = tutil::first_keyword(tutil::normalize_search_text_utf8(record.language) + " ");
      if (word.size() >= 2) {
        put_field(fields, KeywordField::language, word);
        if (++used >= kMaxShareKeywords) full = true;
      }
    }
    // The year comes last, so its word need not be counted; once 40 fields are packed it is left
    // out.
    if (!full && record.year.size() >= 2) {
      const ByteString word = tutil::first_keyword(tutil::normalize_search_text_utf8(record.year) + " ");
      if (word.size() >= 2) put_field(fields, KeywordField::year, word);
    }
  }
  ByteString out;
  // At most 40 fields of 4 + 120 bytes, 4960 in all, so the size fits 16 bits. Without words the
  // result is two zero bytes.
  core::put_le16(out, fields.size());
  return out + fields;
}

}  // namespace nelvo::overlay
