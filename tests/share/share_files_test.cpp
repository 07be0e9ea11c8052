/*
 * Checks that the share list and the edited details come back from disk as they should, and that a
 * damaged file still gives the records before the damage. The round trip saves with one tsync and
 * loads with another over the same folders, so the values compared have really been through the
 * files. The damage tests build records by hand, scrambled with the keys from the peer constants,
 * and load them from memory. Appending is tested last, including after a half-written record.
 */
#include <gtest/gtest.h>

#include "core/util.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "share/file_io.h"
#include "share_fixture.h"

namespace nelvo::share {
namespace {

using core::tutil;
using test::read_file;
using test::shared;
using test::write_file;

TEST(ShareFiles, RoundTrip) {
  test::ShareDirs dirs;
  tsync out(dirs.paths());
  const ByteString h_small = test::sha1("small"), h_big = test::sha1("big"), h_kept = test::sha1("kept");
  auto small = shared(h_small, 1000, 3, "/s/Small File.PDF");
  small->title = " " + ByteString(99, 'T');
  small->artist = "Unknown";
  // Comments and url are longer than the file keeps: 300 bytes come back as 255 and 150 as 100.
  small->comments = ByteString(300, 'c');
  small->url = ByteString(150, 'u');
  small->withheld = 1;
  // Slot 1 is left alone between two set slots, so values stored without their position would come
  // back in the wrong place.
  small->media_values[0] = 7;
  small->media_values[2] = 9;
  out.current_shares().put(std::move(small));
  // Above 1024 bytes: loaded only with its piece table known.
  out.current_shares().put(shared(h_big, 2000, 1, "/s/big.mp3"));
  auto kept = shared(h_kept, 3000, 1, "/s/kept.mp3");
  kept->piece_table_hash = test::sha1("table");
  out.current_shares().put(std::move(kept));
  ASSERT_TRUE(out.save_share_list());

  // The date drives the case: the undated record is withheld and the dated one is not.
  for (const auto& [hash, date] : std::vector<std::pair<ByteString, double>>{{h_small, 0}, {h_big, 46000.25}}) {
    auto e = std::make_unique<record_edited_details>();
    e->hash = hash;
    e->key = tutil::hash_sum16(hash);
    e->artist = "UNKNOWN";
    e->title = ByteString(100, 'e');
    e->shared = 1;
    e->withheld = date == 0 ? 1 : 0;
    e->date = date;
    out.edited_details().put(std::move(e));
  }
  ASSERT_TRUE(out.save_edited_details());
  // The writer cleared "unknown" in its own records.
  EXPECT_EQ(out.find_edited_details(h_small, tutil::hash_sum16(h_small))->artist, "");

  tsync in(dirs.paths());
  // Only h_kept gets a piece index entry, and it must be there before the load. h_big, at 2000
  // bytes, has none and is left out, so 2 of the 3 saved shares return.
  auto entry = std::make_unique<record_piece_index>();
  entry->hash = h_kept;
  entry->key = tutil::hash_sum16(h_kept);
  in.piece_index().put(std::move(entry));
  const LoadReport share_report = in.load_share_list();
  EXPECT_EQ(share_report.stopped, "");
  EXPECT_EQ(share_report.records, 2);
  EXPECT_EQ(in.find_cached_share(h_big, tutil::hash_sum16(h_big)), nullptr);
  const record_shared_file* s = in.find_cached_share(h_small, tutil::hash_sum16(h_small));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->title, ByteString(63, 'T'));  // cut to 64, then trimmed (media type 3)
  // The share list keeps this word; only edited details clear it, in any letter case.
  EXPECT_EQ(s->artist, "Unknown");
  EXPECT_EQ(s->comments, ByteString(255, 'c'));
  EXPECT_EQ(s->url, ByteString(100, 'u'));
  EXPECT_EQ(s->withheld, 1);
  EXPECT_EQ(s->shared, 1);
  // The test never set an extension: it is taken from the path and put in lower case.
  EXPECT_EQ(s->extension, ".pdf");
  EXPECT_EQ(s->media_label, tutil::media_type_name(3));
  EXPECT_EQ(s->media_values[0], 7u);
  EXPECT_EQ(s->media_values[2], 9u);
  EXPECT_EQ(s->size, 1000u);
  const record_shared_file* k = in.find_cached_share(h_kept, tutil::hash_sum16(h_kept));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->piece_table_hash, test::sha1("table"));
  EXPECT_EQ(k->path, "/s/kept.mp3");

  EXPECT_EQ(in.load_edited_details().records, 2);
  const record_edited_details* e0 = in.find_edited_details(h_small, tutil::hash_sum16(h_small));
  const record_edited_details* e1 = in.find_edited_details(h_big, tutil::hash_sum16(h_big));
  ASSERT_TRUE(e0 && e1);
  EXPECT_EQ(e0->date, 0);
  EXPECT_EQ(e0->withheld, 1);
  EXPECT_EQ(e0->artist, "");
  EXPECT_EQ(e0->title, ByteString(64, 'e'));
  // Dates are compared as Unix time because a fraction of a day need not come back as the same
  // double.
  EXPECT_EQ(tutil::datetime_to_unix(e1->date), tutil::datetime_to_unix(46000.25));
  EXPECT_EQ(e1->withheld, 0);
  // No type-11 field without a date.
  record_edited_details undated = *e1;
  undated.date = 0;
  // A date adds 7 bytes to a record, so leaving it out must shorten the record by exactly that.
  EXPECT_EQ(tsync::edited_details_record(undated).size() + 7, tsync::edited_details_record(*e1).size());
}

// A share-list record whose head says `tail_length` and whose tail is `tail`.
ByteString raw_record(const ByteString& hash, std::uint64_t size, std::uint16_t tail_length, const ByteString& tail) {
  // The head has a fixed size of 20 + 1 + 4 + 8 + 12 + 2 = 47 bytes, with the tail length last.
  // The length is passed separately from the tail so that the two can disagree.
  ByteString head = hash;
  head.push_back('\0');
  core::put_le32(head, 0);
  core::put_le64(head, size);
  for (int i = 0; i < 3; ++i) core::put_le32(head, 0);
  core::put_le16(head, tail_length);
  const auto& pc = crypto::peer_constants();
  // Head and tail are scrambled separately, each with its own key, so the loader can read the
  // length before it touches the tail.
  return crypto::tcrypto::scramble_a(head, pc.share_head_key) + crypto::tcrypto::scramble_a(tail, pc.share_tail_key);
}

TEST(ShareFiles, DamagedShareLists) {
  record_shared_file one = *shared(test::sha1("1"), 100, 0, "/a/one.zip");
  record_shared_file two = *shared(test::sha1("2"), 200, 0, "/a/two.zip");
  const ByteString good1 = tsync::share_list_record(one), good2 = tsync::share_list_record(two);
  const ByteString header = file_header("IDMD");
  ByteString bad14 = header;
  bad14[13] = '\x01';
  struct Case {
    const char* name;
    ByteString file;
    int records;
    bool stopped;
  };
  // A tail of 0 skips that one record and loading goes on, but a tail of 2049 ends the load, so
  // the good record behind it is lost. 2048 is the largest tail that is read. Cut records end the
  // load too and keep those before them.
  const std::vector<Case> cases = {
      {"header alone", header, 0, false},
      {"bad 14th byte", bad14 + good1, 0, true},
      {"the edited-details magic", file_header("IDTM") + good1, 0, true},
      {"tail of 0", header + raw_record(test::sha1("z"), 10, 0, "") + good2, 1, false},
      {"tail of 2049", header + good1 + raw_record(test::sha1("z"), 10, 2049, ByteString(2049, 'x')) + good2, 1, true},
      {"a tail of 2048 is read", header + raw_record(test::sha1("z"), 10, 2048, ByteString(2048, 'x')) + good2, 2, false},
      {"record cut short", header + good1 + good2.substr(0, good2.size() - 1), 1, true},
      {"head cut short", header + good1 + good2.substr(0, 30), 1, true},
  };
  for (const Case& c : cases) {
    // The temporary folder is gone after this statement, which does no harm because the records
    // are loaded from memory.
    tsync s(test::ShareDirs().paths());
    const LoadReport r = s.load_share_list_bytes(c.file);
    EXPECT_EQ(r.records, c.records) << c.name;
    EXPECT_EQ(s.cached_shares().size(), static_cast<std::size_t>(c.records)) << c.name;
    EXPECT_EQ(r.stopped.empty(), !c.stopped) << c.name << ": " << r.stopped;
  }
}

TEST(ShareFiles, DamagedEditedDetails) {
  record_edited_details e;
  e.hash = test::sha1("e");
  e.key = tutil::hash_sum16(e.hash);
  e.title = "t";
  const ByteString good = tsync::edited_details_record(e);
  const ByteString header = file_header("IDTM");
  // This head is shorter than a share-list head: hash, one byte and a 2-byte length, 23 bytes in
  // all.
  ByteString over = e.hash;
  over.push_back('\x01');
  core::put_le16(over, 1025);
  // Only the head is scrambled, since the length of 1025 alone has to end the load; the good
  // record behind it is not counted.
  over = crypto::tcrypto::scramble_a(over, crypto::peer_constants().share_head_key) + ByteString(1025, 'x');
  struct Case {
    const char* name;
    ByteString file;
    int records;
  };
  for (const Case& c : std::vector<Case>{{"header alone", header, 0},
                                         {"share-list magic", file_header("IDMD") + good, 0},
                                         {"one record", header + good, 1},
                                         {"tail of 1025", header + good + over + good, 1},
                                         {"record cut short", header + good + good.substr(0, 40), 1}}) {
    tsync s(test::ShareDirs().paths());
    EXPECT_EQ(s.load_edited_details_bytes(c.file).records, c.records) << c.name;
  }
}

TEST(ShareFiles, AppendKeepsWholeRecordsAndFlagsWritten) {
  test::ShareDirs dirs;
  tsync sync(dirs.paths());
  std::vector<std::unique_ptr<record_shared_file>> hub;
  hub.push_back(shared(test::sha1("a"), 10, 1, "/s/a.mp3"));
  hub.push_back(shared(test::sha1("b"), 20, 1, "/s/b.mp3"));
  // `catalogue` marks a record as waiting to be written. The append clears it, so the same list
  // appended again has nothing to do and returns false.
  hub[0]->catalogue = 1;
  hub[0]->artist = "unknown";
  EXPECT_TRUE(sync.append_catalog_records(hub));
  EXPECT_EQ(hub[0]->catalogue, 0);
  EXPECT_EQ(hub[0]->artist, "");
  EXPECT_FALSE(sync.append_catalog_records(hub));  // nothing pending
  // A crash in the middle of an append left half a record: the next append
  // cuts it off, so every whole record stays readable.
  const auto share_file = dirs.cache / "sharel.pgp";
  const std::string whole = read_file(share_file);
  // Skipping the 14-byte header, this repeats 30 bytes of the first record, not even its whole
  // 47-byte head.
  write_file(share_file, whole + whole.substr(14, 30));
  hub[1]->catalogue = 1;
  EXPECT_TRUE(sync.append_catalog_records(hub));
  const LoadReport r = sync.load_share_list();
  EXPECT_EQ(r.records, 2);
  EXPECT_EQ(r.stopped, "");
  // Each append also wrote a record to the edited-details file, so that file holds two as well.
  EXPECT_EQ(sync.load_edited_details().records, 2);
}

}  // namespace
}  // namespace nelvo::share
