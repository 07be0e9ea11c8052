/*
 * Checks how text is split into search keywords, which words are skipped, and how a shared file's
 * texts are packed into typed fields. The table-driven test runs one of two splitters per row and
 * compares words, order, returned count and item keys. The packing test decodes the bytes with
 * parse_fields before comparing. The splitters fill a list in place, so earlier items affect the
 * result unless the call clears them.
 */
#include "overlay/keywords.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/util.h"

namespace nelvo::overlay {
namespace {

using core::tutil;

std::vector<ByteString> words_of(const TNapCmdList& list) {
  std::vector<ByteString> out;
  for (int i = 0; i < list.count(); ++i) out.push_back(list.Str(i));
  return out;
}

struct SplitCase {
  const char* name;
  ByteString text;
  bool query;
  int max;
  std::vector<ByteString> words;
};

TEST(Keywords, SplitterCases) {
  // Ten letters more than the 120 a word keeps; the surplus is dropped and does not return as a
  // second word.
  const ByteString letters130(130, 'q');
  const std::vector<SplitCase> cases = {
      {"worked example", "the red - open! ", false, 40, {"red", "open"}},
      {"worked example, query keeps the", "the red - open! ", true, 40, {"the", "red", "open"}},
      {"integers below 50 are stop words", "x1f 50 0x40 007 49 7 ", false, 40, {"50", "0x40"}},
      {"no trailing separator", "red open", false, 40, {"red"}},
      {"one-letter words", "a b ok e ", false, 40, {"ok"}},
      {"a 130-letter run", letters130 + " ", false, 40, {ByteString(120, 'q')}},
      {"maximum of 3", "one two three four five ", false, 3, {"one", "two", "three"}},
      {"a word twice", "red red ", false, 40, {"red"}},
      {"capitals stay inside a word", "xRay ", false, 40, {"xRay"}},
  };
  for (const SplitCase& c : cases) {
    TNapCmdList list;
    // This leftover shows that both splitters empty the list: the query one unasked, the other
    // because its last argument is true.
    list.AddCmd(1, "kept unless cleared");
    const int added = c.query ? extract_query_keywords(c.text, list, c.max) : extract_keywords(c.text, list, c.max, true);
    EXPECT_EQ(words_of(list), c.words) << c.name;
    EXPECT_EQ(added, static_cast<int>(c.words.size())) << c.name;
    for (int i = 0; i < list.count(); ++i) {
      const ByteString& w = list.Str(i);
      const std::int32_t key = c.query ? tutil::keyword_hash(w) : tutil::quick_text_key(w, false);
      EXPECT_EQ(list.Id(i), key) << c.name << " " << w;
    }
  }
}

TEST(Keywords, SameTextUnderAnotherKeyIsAnotherItem) {
  TNapCmdList list;
  EXPECT_EQ(extract_keywords("red ", list, 40, true), 1);
  // With false the list is kept, so "red" is found under its own key and nothing is added.
  EXPECT_EQ(extract_keywords("red ", list, 40, false), 0);
  list.AddCmd(tutil::keyword_hash_exact("blue"), "blue");
  // The plain splitter keys by length and last character: another key.
  EXPECT_EQ(extract_keywords("blue ", list, 40, false), 1);
  EXPECT_EQ(list.count(), 3);
}

TEST(Keywords, StopWords) {
  // Integers below 50 count in decimal and in hexadecimal: 007 is 7, x1f is 31, X10 is 16.
  for (const char* w : {"the", "of", "mp3", "xp", "7", "007", "49", "x1f", "0x1F", "X10"}) EXPECT_TRUE(is_stop_word(w)) << w;
  // Case matters, so "The" is no stop word; nor is a prefix without digits or a number too large
  // for 32 bits.
  for (const char* w : {"50", "0x40", "The", "red", "x", "0x", "99999999999", "1e3"}) EXPECT_FALSE(is_stop_word(w)) << w;
}

struct Field {
  int type;
  std::uint16_t key;
  ByteString word;
};

std::vector<Field> parse_fields(const ByteString& packed) {
  std::vector<Field> out;
  EXPECT_GE(packed.size(), 2u);
  // The length is stored low byte first and does not count its own two bytes.
  const std::size_t length = static_cast<unsigned char>(packed[0]) | (static_cast<unsigned char>(packed[1]) << 8);
  EXPECT_EQ(length, packed.size() - 2);
  std::size_t pos = 2;
  // A field is a type byte, a two-byte key, a length byte and the word, so "red" takes 7 bytes. A
  // word length running past the end leaves pos beyond the size and fails the check after the
  // loop.
  while (pos + 4 <= packed.size()) {
    Field f;
    f.type = static_cast<unsigned char>(packed[pos]);
    f.key = static_cast<std::uint16_t>(static_cast<unsigned char>(packed[pos + 1]) |
                                       (static_cast<unsigned char>(packed[pos + 2]) << 8));
    const std::size_t n = static_cast<unsigned char>(packed[pos + 3]);
    f.word = packed.substr(pos + 4, n);
    pos += 4 + n;
    out.push_back(f);
  }
  EXPECT_EQ(pos, packed.size());
  return out;
}

TEST(Keywords, PackedFields) {
  TNapCmdList work;
  record_shared_file video;
  video.media_type = nelvo::overlay::MediaType::video;
  video.title = "Red Open";
  video.artist = "Band";
  // The expected list below has no album word, because a video's album is not packed.
  video.album = "Not For Video";
  video.language = "English";
  video.year = "2001";
  const auto fields = parse_fields(share_keyword_fields(work, video));
  std::vector<std::pair<int, ByteString>> got;
  for (const Field& f : fields) {
    got.emplace_back(f.type, f.word);
    EXPECT_EQ(f.key, tutil::keyword_hash(f.word)) << f.word;
  }
  const std::vector<std::pair<int, ByteString>> want = {{1, "red"}, {1, "open"}, {2, "band"}, {5, "english"}, {6, "2001"}};
  EXPECT_EQ(got, want);

  record_shared_file audio = video;
  audio.media_type = nelvo::overlay::MediaType::audio;
  bool has_language = false;
  for (const Field& f : parse_fields(share_keyword_fields(work, audio))) has_language = has_language || f.type == 5;
  EXPECT_FALSE(has_language);

  record_shared_file other = video;
  other.media_type = nelvo::overlay::MediaType::other;
  for (const Field& f : parse_fields(share_keyword_fields(work, other))) EXPECT_EQ(f.type, 1) << f.word;

  record_shared_file many;
  many.media_type = nelvo::overlay::MediaType::audio;
  // Makes 45 different words, kaa to kbs, so the title alone uses up the 40 fields and artist,
  // album and year get none.
  for (int i = 0; i < 45; ++i) many.title += ByteString("k") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26) + " ";
  many.artist = "Someone";
  many.album = "Something";
  many.year = "1999";
  const auto capped = parse_fields(share_keyword_fields(work, many));
  EXPECT_EQ(capped.size(), 40u);
  for (const Field& f : capped) EXPECT_EQ(f.type, 1) << f.word;
}

}  // namespace
}  // namespace nelvo::overlay
