/*
 * Checks the share store's in-memory records and the keyword lists built from shared files. The
 * lookup and merge tests each make their own tsync, put records straight into its collections and
 * query them through the finders, so nothing carries over between tests. The keyword tests need no
 * store: they hand records to the static add_file_keywords, which adds to a list the caller owns
 * and may pass in again for the next file.
 */
#include <gtest/gtest.h>

#include "core/util.h"
#include "share/index.h"
#include "share_fixture.h"

namespace nelvo::share {
namespace {

using core::tutil;
using test::shared;

// Hashes made with the same first byte differ only in byte 19, so a comparison that stops early
// would mix them up.
ByteString hash_with(char first, char last) {
  ByteString h(20, '\x11');
  h[0] = first;
  h[19] = last;
  return h;
}

TEST(ShareStore, LookupsByHash) {
  tsync s(test::ShareDirs().paths());
  const ByteString a = hash_with('\x42', 'a');
  const ByteString b = hash_with('\x42', 'b');
  s.current_shares().put(shared(a, 10, 1));
  s.current_shares().put(shared(b, 20, 1));
  EXPECT_TRUE(s.has_current_share(a, tutil::hash_sum16(a)));
  EXPECT_TRUE(s.has_current_share(b, tutil::hash_sum16(b)));
  // The key belongs to a stored record but the hash does not, so a match on the key alone must not
  // count.
  EXPECT_FALSE(s.has_current_share(hash_with('\x42', 'c'), tutil::hash_sum16(a)));
  EXPECT_FALSE(s.has_current_share(a, static_cast<std::uint16_t>(tutil::hash_sum16(a) + 1)));  // key first

  auto e = std::make_unique<record_edited_details>();
  e->hash = a;
  e->key = tutil::hash_sum16(a);
  s.edited_details().put(std::move(e));
  EXPECT_NE(s.find_edited_details(a, tutil::hash_sum16(a)), nullptr);
  // The key is right but the hash is one byte short; a 19-byte prefix must not match the 20-byte
  // hash.
  EXPECT_EQ(s.find_edited_details(a.substr(0, 19), tutil::hash_sum16(a)), nullptr);
}

TEST(ShareStore, PathLookupIgnoresCaseOnlyWithTheSameSize) {
  tsync s(test::ShareDirs().paths());
  s.cached_shares().put(shared(hash_with('\x01', 'x'), 5000, 1, "/data/Sync/Song.MP3"));
  EXPECT_NE(s.find_cached_share_by_path("/data/sync/song.mp3", 5000), nullptr);
  EXPECT_EQ(s.find_cached_share_by_path("/data/sync/song.mp3", 5001), nullptr);
  EXPECT_EQ(s.find_cached_share_by_path("/data/sync/song.mp", 5000), nullptr);
  // Path and size both match below, yet a record whose hash is not 20 bytes long is not returned.
  s.cached_shares().put(shared(ByteString(19, 'h'), 7, 1, "/short/hash"));
  EXPECT_EQ(s.find_cached_share_by_path("/short/hash", 7), nullptr);
}

TEST(ShareStore, MergingEditedDetails) {
  tsync s(test::ShareDirs().paths());
  const ByteString h = hash_with('\x07', 'm');
  // Dereferencing copies the record, so the merge changes only this local one. No details are
  // stored for its hash, and the merge then resets both flags: withheld to 0 and shared to 1.
  record_shared_file plain = *shared(hash_with('\x08', 'n'), 1, 1);
  plain.withheld = 1;
  plain.shared = 0;
  s.apply_edited_details(plain);
  EXPECT_EQ(plain.withheld, 0);
  EXPECT_EQ(plain.shared, 1);

  auto e = std::make_unique<record_edited_details>();
  e->hash = h;
  e->key = tutil::hash_sum16(h);
  e->title = " Title ";
  e->artist = " Artist ";
  e->album = " Album ";
  e->category = "Rock";
  e->url = "http://x";
  e->date = 45000.5;
  e->withheld = 1;
  e->shared = 0;
  s.edited_details().put(std::move(e));
  // Only type 3 has the spaces around title and artist trimmed; type 1 takes them as stored. Each
  // round starts from a fresh record, so the first merge cannot hide a fault in the second.
  for (std::uint8_t type : {3, 1}) {
    record_shared_file r = *shared(h, 1, type);
    s.apply_edited_details(r);
    EXPECT_EQ(r.title, type == 3 ? "Title" : " Title ") << int(type);
    EXPECT_EQ(r.artist, type == 3 ? "Artist" : " Artist ") << int(type);
    EXPECT_EQ(r.category, "Rock");
    EXPECT_EQ(r.url, "http://x");
    EXPECT_EQ(r.date_added, 45000.5);
    EXPECT_EQ(r.withheld, 1);
    EXPECT_EQ(r.shared, 0);
  }
}

std::vector<ByteString> words_of(const std::vector<record_keyword>& list) {
  std::vector<ByteString> out;
  for (const auto& k : list) out.push_back(k.word);
  return out;
}

TEST(ShareStore, KeywordCollectionByMediaType) {
  struct Case {
    std::uint8_t type;
    std::vector<ByteString> words;  // in the order the list gets them
  };
  const std::vector<Case> cases = {
      {0, {"title"}},
      {5, {"artist", "title"}},
      {1, {"album", "artist", "title"}},
      {3, {"album", "artist", "title"}},
      {7, {"album", "artist", "title"}},
  };
  for (const Case& c : cases) {
    record_shared_file r = *shared(hash_with('\x01', static_cast<char>(c.type)), 1, c.type);
    r.title = "Title";
    r.artist = "Artist";
    r.album = "Album";
    std::vector<record_keyword> list;
    tsync::add_file_keywords(r, list);
    EXPECT_EQ(words_of(list), c.words) << int(c.type);
    for (const auto& k : list) EXPECT_EQ(k.key, tutil::keyword_hash(k.word));
  }
}

TEST(ShareStore, KeywordCapAndHashesOnce) {
  record_shared_file r = *shared(hash_with('\x01', 'q'), 1, 1);
  // Makes 40 distinct words: i = 0 gives "waa", 25 gives "waz", 26 gives "wba" and 39 gives "wbn".
  // They fill the list by themselves, so artist and album get no place.
  for (int i = 0; i < 40; ++i) r.title += ByteString("w") + static_cast<char>('a' + i / 26) + static_cast<char>('a' + i % 26) + " ";
  r.artist = "Artist";
  r.album = "Album";
  std::vector<record_keyword> list;
  tsync::add_file_keywords(r, list);
  EXPECT_EQ(list.size(), 40u);
  for (const auto& k : list) EXPECT_EQ(k.word[0], 'w') << k.word;

  record_shared_file one = *shared(hash_with('\x02', 'a'), 1, 0);
  one.title = "Blue the blue";
  record_shared_file two = *shared(hash_with('\x03', 'b'), 1, 0);
  two.title = "Blue";
  std::vector<record_keyword> words;
  tsync::add_file_keywords(one, words);
  // Adding the same file again must not repeat its hash under "blue", while a second file with
  // that word adds its own hash after the first.
  tsync::add_file_keywords(one, words);
  tsync::add_file_keywords(two, words);
  ASSERT_EQ(words_of(words), std::vector<ByteString>{"blue"});
  EXPECT_EQ(words[0].hashes, (std::vector<ByteString>{one.hash, two.hash}));
}

}  // namespace
}  // namespace nelvo::share
