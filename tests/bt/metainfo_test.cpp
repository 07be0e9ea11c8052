/*
 * Feeds hand-written bencoded strings to the metainfo parser and checks the fields, error texts
 * and info hash it leaves behind. Small inputs come from one helper that builds an info
 * dictionary, which a test wraps in a root dictionary or passes bare. The string lengths in these
 * literals are counted by hand, so a changed name, URL or key needs its prefix changed too. The
 * last test generates its input instead, to load a metainfo that nearly fills the size limit.
 */
#include <gtest/gtest.h>

#include "bt/metainfo.h"
#include "crypto/sha1.h"

namespace nelvo::bt {
namespace {

// The length is repeated as "pieces45:" in info(), so the two must change together.
const std::string kPieces45(45, 'P');

// Returns a complete info dictionary whose exact bytes a test can hash. `extra` goes after
// "pieces" and must be whole bencoded key and value pairs; "private" also keeps the keys in sorted
// order there.
std::string info(const std::string& name, const std::string& extra = "") {
  return "d6:lengthi5e4:name" + std::to_string(name.size()) + ":" + name +
         "12:piece lengthi16384e6:pieces45:" + kPieces45 + extra + "e";
}

TEST(MetainfoTest, SingleFileFieldsAndInfoHash) {
  const std::string inf = info("film.torrent", "7:privatei2e");
  const std::string input = "d8:announce20:http://127.0.0.1:1/a7:comment2:hi13:creation datei0e4:info" + inf + "e";
  TTorrentParser p;
  ASSERT_TRUE(p.Load(input));
  EXPECT_TRUE(p.errors.empty());
  EXPECT_EQ(p.name, "film");
  EXPECT_EQ(p.announce, "http://127.0.0.1:1/a");
  EXPECT_EQ(p.comment, "hi");
  EXPECT_EQ(p.pieces.size(), 2u);  // 45 bytes: two hashes, 5 bytes ignored
  EXPECT_EQ(p.is_private, 0);      // only exactly 1 is private
  EXPECT_EQ(p.piece_length, 16384);
  EXPECT_EQ(p.total_size, 5);
  ASSERT_EQ(p.file_entries.size(), 1u);
  EXPECT_EQ(p.file_entries[0]->name, "film");
  // The hash covers the info value's bytes exactly as they stand in the input, including the
  // "private" key.
  EXPECT_EQ(p.info_hash, crypto::TSha1::hash(inf));

  // The ".torrent" ending is cut from the name only in lower case.
  TTorrentParser upper;
  ASSERT_TRUE(upper.Load("d8:announce20:http://127.0.0.1:1/a4:info" + info("FILM.TORRENT") + "e"));
  EXPECT_EQ(upper.name, "FILM.TORRENT");
}

TEST(MetainfoTest, MultiFileOffsetsAndPaths) {
  const std::string input =
      "d8:announce20:http://127.0.0.1:1/a4:infod5:filesld6:lengthi10e4:pathl1:xeed6:lengthi20e4:pathl1:a1:b5:c.txteee"
      "4:name1:t12:piece lengthi16e6:pieces0:ee";
  TTorrentParser p;
  ASSERT_TRUE(p.Load(input));
  EXPECT_EQ(p.multi_file, 1);
  ASSERT_EQ(p.file_count, 2);
  EXPECT_EQ(p.file_entries[0]->offset, 0);
  // An offset is the sum of the lengths before it: the first file has 10 bytes, so the second
  // starts at 10 and the total is 30.
  EXPECT_EQ(p.file_entries[1]->offset, 10);
  // The last path element becomes the name; the folders before it are joined with backslashes, one
  // trailing.
  EXPECT_EQ(p.file_entries[1]->path, "a\\b\\");
  EXPECT_EQ(p.file_entries[1]->name, "c.txt");
  EXPECT_EQ(p.total_size, 30);
}

TEST(MetainfoTest, ErrorTexts) {
  // The result and the errors are checked apart, because Load can return true and still list
  // missing segments.
  struct Case {
    std::string input;
    bool result;
    std::vector<std::u16string> errors;
    bool has_hash;
  };
  const std::string bare = info("x");
  // Without "announce" the root itself is read as the info dictionary, which is why the fourth
  // input misses every info field although a full one is nested in it. In the fifth, the empty
  // dictionary yields the files[0] errors, then the integer after it ends the load; the errors
  // found so far are kept.
  const Case cases[] = {
      {"garbage", false, {u"Error parsing file; does not appear to be valid bencoded metainfo"}, false},
      {"d8:announce20:http://127.0.0.1:1/ae", true, {}, false},
      {bare, true, {u"Corrupt File: Missing \"announce\" segment"}, true},
      {"d4:info" + bare + "e",
       true,
       {u"Corrupt File: Missing \"announce\" segment", u"Corrupt File: Missing \"info.name\" segment",
        u"Corrupt File: Missing \"info.piece length\" segment", u"Corrupt File: Missing \"info.pieces\" segment",
        u"Corrupt File: Missing both \"info.length\" and \"info.files\" segments (should have one or the other)"},
       true},
      {"d8:announce1:a4:infod5:filesldei0eeee",
       false,
       {u"Corrupt File: Missing \"info.name\" segment", u"Corrupt File: Missing \"info.piece length\" segment",
        u"Corrupt File: Missing \"info.pieces\" segment", u"Corrupt File: files[0] is missing a \"length\" segment",
        u"Corrupt File: files[0] is missing a \"path\" segment",
        u"Something bad happened while trying to load the file, probably corrupt metainfo"},
       false},
      {"d8:announce1:a13:announce-listlleee",
       false,
       {u"Something bad happened while trying to load the file, probably corrupt metainfo"},
       false},
  };
  for (const auto& c : cases) {
    TTorrentParser p;
    EXPECT_EQ(p.Load(c.input), c.result) << c.input;
    EXPECT_EQ(p.errors, c.errors) << c.input;
    EXPECT_EQ(p.info_hash.size() == 20, c.has_hash) << c.input;
  }
  // A bare info dictionary hashes the whole input; a root without announce
  // but with "info" still hashes only that value.
  TTorrentParser p;
  p.Load(bare);
  EXPECT_EQ(p.info_hash, crypto::TSha1::hash(bare));
  p.Load("d4:info" + bare + "e");
  EXPECT_EQ(p.info_hash, crypto::TSha1::hash(bare));
  std::string big(kMaxMetainfoSize + 1, 'x');
  EXPECT_FALSE(p.Load(big));
  // The same parser held other errors after the load before, so finding this text first also shows
  // that Load starts a new list.
  EXPECT_EQ(p.errors.at(0), u"Error parsing file; does not appear to be valid bencoded metainfo");
}

// The decoder's limits leave room for the largest metainfo a real torrent
// has within the 64 MiB limit: 150,000 files in folders two deep (the
// densest part, about one token per six bytes) and the hashes of the
// pieces filling the rest.
TEST(MetainfoTest, AMetainfoJustUnderTheSizeLimitStillLoads) {
  std::string files = "5:filesl";
  std::int64_t total = 0;
  for (int i = 0; i < 150000; ++i) {
    const std::string dir = "d" + std::to_string(i / 1000), sub = "s" + std::to_string(i % 7);
    const std::string name = "file" + std::to_string(i) + ".dat";
    const std::int64_t length = 1000 + i % 977;
    files += "d6:lengthi" + std::to_string(length) + "e4:pathl" + std::to_string(dir.size()) + ":" + dir +
             std::to_string(sub.size()) + ":" + sub + std::to_string(name.size()) + ":" + name + "ee";
    total += length;
  }
  files += "e";
  const std::string head = "d8:announce27:http://127.0.0.1:1/announce4:infod" + files + "4:name3:big";
  // Pieces as many as the room left allows, and a piece length to match.
  const std::size_t room = kMaxMetainfoSize - head.size() - 64;
  // Rounding the piece length up keeps the hashes within the room: for 100 bytes and room for 30
  // hashes, the piece length is 4 and 25 are needed. The 64 bytes held back cover the remaining
  // keys, numbers and closing marks.
  const std::size_t count = room / 20;
  const std::int64_t piece = (total + static_cast<std::int64_t>(count) - 1) / static_cast<std::int64_t>(count);
  const std::size_t needed = static_cast<std::size_t>((total + piece - 1) / piece);
  const std::string pieces(needed * 20, 'h');
  const std::string metainfo = head + "12:piece lengthi" + std::to_string(piece) + "e6:pieces" +
                               std::to_string(pieces.size()) + ":" + pieces + "ee";
  ASSERT_LE(metainfo.size(), kMaxMetainfoSize);
  // Rounding the piece length up leaves some room unused, hence the margin of 1 MiB.
  ASSERT_GT(metainfo.size(), kMaxMetainfoSize - (1u << 20));
  TTorrentParser p;
  ASSERT_TRUE(p.Load(metainfo));
  EXPECT_EQ(p.refusal(), u"");
  EXPECT_EQ(p.file_entries.size(), 150000u);
  EXPECT_EQ(p.pieces.size(), needed);
}

}  // namespace
}  // namespace nelvo::bt
