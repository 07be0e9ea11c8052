// Shares and searches without sockets: the share record and its bundle (one
// inflated by Python's zlib), message 18 in both forms, the search query and
// its terms, the router's share index and the router's search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/util.h"
#include "overlay/leaf_shares.h"
#include "overlay/router_search.h"
#include "overlay/router_shares.h"
#include "overlay/share_wire.h"

namespace nelvo::overlay {
namespace {

using core::tutil;

// The same number always gives the same 20-byte hash, so a test can publish one file from several
// owners by repeating n, and can name a record again later without keeping it.
ByteString hash_of(int n) { return tutil::sha1_bytes("file " + std::to_string(n)); }

// Builds a complete audio record whose title, path, hash and size all depend on n. The size is
// 4000000 + n, so ordering by size is the same as ordering by n; the publishing test relies on
// this to know which record must come first.
record_shared_file audio(int n) {
  record_shared_file r;
  r.hash = hash_of(n);
  r.extension = ".mp3";
  r.title = "Blue Harbour " + std::to_string(n);
  r.artist = "Nora Vale";
  r.album = "Tides";
  r.category = "Jazz";
  r.path = "/music/nora/blue-harbour-" + std::to_string(n) + ".mp3";
  r.media_type = nelvo::overlay::MediaType::audio;
  r.media_values[0] = 192;
  r.media_values[2] = 241;
  r.size = 4000000 + n;
  r.shared = 1;
  return r;
}

// A payload of message 105 with a keyword block of our own.
ByteString payload_105(const ByteString& block, std::uint8_t media_type, std::uint32_t size, const ByteString& hash) {
  // The layout is a 2-byte little-endian block length, the keyword block, 12 zero bytes, the media
  // type, a 4-byte little-endian size, the 20-byte hash, then the extension and a tagged title,
  // both ended by a zero byte. Tests that cut a hash or a published part out of a record count on
  // the same offsets.
  ByteString p;
  p.push_back(static_cast<char>(block.size() & 0xFF));
  p.push_back(static_cast<char>(block.size() >> 8));
  p += block;
  p.append(12, '\0');
  p.push_back(static_cast<char>(media_type));
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
  p += hash;
  p += ".avi";
  p.push_back('\0');
  p += ByteString("\1Some title\0", 12);
  // Everything but the block takes 56 bytes, so a block under 14 bytes needs filling up. The block
  // for "sea" is 7 bytes, which makes 63, and 7 zeros bring it to 70.
  if (p.size() < 70) p.append(70 - p.size(), '\0');
  return p;
}

// Makes one entry of a share's keyword block: type, 2-byte little-endian key, length byte, then
// the word. A length of 0 writes the word's real size. Entries are simply joined to make a longer
// block.
ByteString word(std::uint8_t type, const ByteString& w, std::size_t length = 0) {
  ByteString e(1, static_cast<char>(type));
  const std::uint16_t key = tutil::keyword_hash_exact(w);
  e.push_back(static_cast<char>(key & 0xFF));
  e.push_back(static_cast<char>(key >> 8));
  e.push_back(static_cast<char>(length ? length : w.size()));
  return e + w;
}

// Inflates with Python's zlib, so that deflated output is checked against an independent reader.
// It needs python3 on the path; if the command fails the result is empty or short, and the
// caller's comparison fails.
ByteString python_inflate(const ByteString& zlib_bytes) {
  const auto in = std::filesystem::temp_directory_path() / ("nelvo-bundle-" + std::to_string(::getpid()));
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before Python opens it.
  std::ofstream(in, std::ios::binary) << zlib_bytes;
  const std::string cmd =
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\").read()))' " +
      in.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ByteString out;
  char buf[4096];
  // A null pipe ends the loop before the first read, so a failed popen gives an empty string.
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  std::filesystem::remove(in);
  return out;
}

// Makes the owner part of a reply: seven fixed bytes, the nick with "@Nelvo" and a closing zero. A
// search result carries five more bytes after that; a source reply goes straight on to the hash,
// so the flag must fit the kind of reply being built.
ByteString owner_record(const ByteString& nick, bool result) {
  // Bytes 39 30 are the port in little-endian order, 0x3039 = 12345, which the round trip test
  // reads back. The "a" is a literal of its own because "\x30a" would be taken as one longer hex
  // escape.
  ByteString r("\x7f\x00\x03\x01\x39\x30" "a", 7);
  r += nick + "@Nelvo";
  r.push_back('\0');
  if (result) r += ByteString("\x10\x00\x01\x05\x02", 5);
  return r;
}

// Takes three records the whole way: record, frame, bundle, inflated frames, then the published
// part inside message 18 and back to a result. Each step feeds the next, so the ASSERT lines stop
// the test before a broken value is indexed or dereferenced.
TEST(ShareWire, RecordTravelsThroughBundleAndMessage18) {
  TNapCmdList work;
  record_shared_file big = audio(1);
  // 3 GiB is 3221225472, above the signed 32-bit limit of 2147483647, so a size that passes
  // through a signed 32-bit value on the way would not come back equal.
  big.size = 3ull << 30;
  big.piece_table_hash = hash_of(99);
  record_shared_file video = audio(2);
  video.media_type = nelvo::overlay::MediaType::video;
  video.extension = ".mkv";
  video.category = "Drama";
  video.album = "Season One";
  for (const auto& r : {audio(0), big, video}) {
    SCOPED_TRACE(r.title);
    const ByteString record = build_share_record(work, r);
    const ByteString frame = build_share_frame(record);
    // A frame is the record behind a 3-byte head. The bundle has a head of the same length with
    // its id in the third byte, which is why the deflated data starts at offset 3.
    ASSERT_EQ(frame.size(), record.size() + 3);
    // The bundle inflates with a zlib we did not write, into the inner frame.
    const ByteString bundle = build_bundle(frame);
    ASSERT_EQ(static_cast<unsigned char>(bundle[2]), 110);
    EXPECT_EQ(python_inflate(bundle.substr(3)), frame);
    auto frames = read_bundle(bundle.substr(3));
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].id, 105);

    // The router keeps the record from its media type on and sends it back.
    const std::size_t block = static_cast<unsigned char>(record[0]) | (static_cast<unsigned char>(record[1]) << 8);
    // Skips the 2-byte length, the keyword block and the 12 bytes after it, so the published part
    // starts at the media type.
    const ByteString published = record.substr(2 + block + 12);
    const ByteString msg = build_search_result(0x1234, 0x0102007F, 4000, owner_record("nora", true), published);
    auto reply = read_search_reply(msg);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->search_id, 0x1234);
    EXPECT_EQ(reply->router_ipv4, 0x0102007Fu);
    EXPECT_EQ(reply->router_port, 4000);
    EXPECT_EQ(reply->owner.port, 12345);
    EXPECT_EQ(reply->owner.text, "nora@Nelvo");
    auto result = read_search_result(*reply);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->hash, r.hash);
    EXPECT_EQ(result->size, r.size);
    // Title, artist and album come back capitalized, while the category is expected exactly as it
    // was set and the file name is the part of the path after the last slash.
    EXPECT_EQ(result->title, tutil::capitalize(r.title));
    EXPECT_EQ(result->artist, tutil::capitalize(r.artist));
    EXPECT_EQ(result->album, tutil::capitalize(r.album));
    EXPECT_EQ(result->category, r.category);
    EXPECT_EQ(result->file_name, r.path.substr(r.path.rfind('/') + 1));
    if (r.media_type == nelvo::overlay::MediaType::video) {
      EXPECT_EQ(result->media_values[0], 192u);
    }
  }
}

TEST(ShareWire, LimitsAndRefusals) {
  TNapCmdList work;
  record_shared_file r = audio(3);
  r.extra_text.assign(480, 'x');
  EXPECT_GE(build_share_record(work, r).size(), kMaxShareRecord);
  // An oversized record gives an empty frame and no other sign, so a caller has to test for empty
  // before sending or bundling it.
  EXPECT_TRUE(build_share_frame(build_share_record(work, r)).empty());

  const ByteString frame = build_share_frame(build_share_record(work, audio(4)));
  // The cases below are mostly this good stream or its frame with one change. The check after the
  // loop shows that the unchanged stream is read, so a refusal comes from the change. In "inner
  // frame head cut" a whole frame is followed by a single byte, too little for a 3-byte head.
  const ByteString ok = deflate_text(frame);
  struct Case {
    const char* name;
    ByteString zlib;
  } cases[] = {
      {"not zlib", "garbage bytes"},
      {"cut short", ok.substr(0, ok.size() - 5)},
      {"inflates to nothing", deflate_text("")},
      {"inner frame runs past the end", deflate_text(frame.substr(0, frame.size() - 1))},
      {"inner frame head cut", deflate_text(frame + "\x05")},
      {"past 64 KiB", deflate_text(ByteString(kMaxInflated + 1, 'a'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_bundle(c.zlib)) << c.name;
  EXPECT_TRUE(read_bundle(ok));

  // A host's file category that disagrees with the media type drops it.
  {
    const ByteString rec = build_share_record(work, audio(5));
    const std::size_t block = static_cast<unsigned char>(rec[0]) | (static_cast<unsigned char>(rec[1]) << 8);
    auto reply = read_search_reply(build_search_result(1, 1, 1, owner_record("x", true), rec.substr(2 + block + 12)));
    ASSERT_TRUE(reply);
    // The record is audio, so a callback answering 1 agrees with it and the result stays; 6
    // disagrees and the result is dropped.
    EXPECT_TRUE(read_search_result(*reply, [](const ByteString&) { return std::uint8_t{1}; }));
    EXPECT_FALSE(read_search_result(*reply, [](const ByteString&) { return std::uint8_t{6}; }));
  }
  // Message 18 too short or of an unknown form.
  EXPECT_FALSE(read_search_reply(ByteString(32, '\0')));
  EXPECT_FALSE(read_search_reply("\x02" + ByteString(40, 'a')));
}

TEST(ShareWire, SourceReplyCarriesOwnerAndHash) {
  const ByteString msg = build_source_reply(0x0302007F, 4100, owner_record("ann", false), hash_of(5));
  auto r = read_search_reply(msg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->form, 1);
  EXPECT_EQ(r->router_ipv4, 0x0302007Fu);
  EXPECT_EQ(r->router_port, 4100);
  EXPECT_EQ(r->owner.text, "ann@Nelvo");
  EXPECT_EQ(r->hash, hash_of(5));
}

TEST(ShareWire, QueryTermsAndCriteria) {
  // Keyword form as the leaf writes it, read by the router.
  SearchEntry e;
  e.id = 77;
  e.media_type = nelvo::overlay::MediaType::audio;
  e.query = "Blue HARBOUR";
  const ByteString q = build_search_query(e);
  // The head is the category 1 for audio, the byte 0x0F and the search id 77 as 4D 00. The terms
  // start at offset 4, which is why the parsers here get the query without its first four bytes.
  EXPECT_EQ(q.substr(0, 4), ByteString("\x01\x0F\x4D\x00", 4));
  QueryTerms t;
  parse_query_terms(std::string_view(q).substr(4), t);
  // The query is split at the space and lower-cased. Words of the general query land in list 0,
  // while those of fields[0] in the text form land in list 1.
  ASSERT_EQ(t.lists[0].count(), 2);
  EXPECT_EQ(t.lists[0].Str(0), "blue");
  EXPECT_EQ(t.lists[0].Id(0), tutil::keyword_hash_exact("blue"));
  EXPECT_TRUE(t.general);
  // The forwarded form reads back the same.
  QueryTerms again;
  parse_query_terms(build_query_terms(t), again);
  EXPECT_EQ(again.lists[0].Str(1), "harbour");

  // Text form with a size criterion.
  SearchEntry f;
  f.media_type = nelvo::overlay::MediaType::video;
  f.text_form = true;
  f.fields[0] = "Harbour";
  f.size = {Comparison::at_least, 10};  // 1 MiB
  const ByteString tq = build_search_query(f);
  QueryTerms tt;
  parse_query_text(std::string_view(tq).substr(4), tt);
  ASSERT_EQ(tt.lists[1].count(), 1);
  // A field named three times with 100 words each keeps the typed form's limit.
  ByteString repeated;
  // Writes w0 to w299 in three blocks that all carry tag 1, each closed by a zero byte.
  for (int r = 0; r < 3; ++r) {
    repeated += '\x01';
    for (int i = 0; i < 100; ++i) repeated += "w" + std::to_string(r * 100 + i) + " ";
    repeated += '\0';
  }
  QueryTerms many;
  parse_query_text(repeated, many);
  EXPECT_EQ(static_cast<std::size_t>(many.lists[1].count()), kMaxTerms);
  // The second block runs from w100 to w199, so finding w117 at index 117 shows that a repeated
  // field adds to the list in order and that the limit counts over all the blocks together.
  EXPECT_EQ(many.lists[1].Str(117), "w117");
  const SearchCriteria c = parse_criteria(tt.criteria);
  EXPECT_EQ(c.size_op, Comparison::at_least);
  EXPECT_EQ(c.size, 1048576u);

  // Each text is a run of one-byte tags followed by little-endian values; E8 03 00 00 is 1000. In
  // the last case tag 0A has only three bytes left. Reading must stop there, for going on would
  // take 05 80 00 as a criterion and set value1_op.
  struct Case {
    ByteString text;
    Comparison size_op, value1_op, value3_op;
  } cases[] = {
      {ByteString("\x02\xE8\x03\x00\x00", 5), Comparison::about, Comparison::none, Comparison::none},
      {ByteString("\x05\x80\x00\x0B\x10\x00\x00\x00", 8), Comparison::none, Comparison::about,
       Comparison::about},
      {ByteString("\x09\x01\xE8\x03\x00\x00", 6), Comparison::at_most, Comparison::none,
       Comparison::none},                                                                   // unknown tag skipped
      {ByteString("\x02\xE8", 2), Comparison::none, Comparison::none, Comparison::none},  // too short
      // A known tag without room for its value ends the text.
      {ByteString("\x0A\x05\x80\x00", 4), Comparison::none, Comparison::none, Comparison::none},
  };
  for (const auto& k : cases) {
    const SearchCriteria got = parse_criteria(k.text);
    EXPECT_EQ(got.size_op, k.size_op);
    EXPECT_EQ(got.value1_op, k.value1_op);
    EXPECT_EQ(got.value3_op, k.value3_op);
  }
  const SearchCriteria about = parse_criteria(ByteString("\x02\xE8\x03\x00\x00", 5));
  // "About" spans a tenth to each side: 1000 gives 900 to 1100.
  EXPECT_EQ(about.size_low, 900u);
  EXPECT_EQ(about.size_high, 1100u);
}

// A search by year and language reads its words with the keys the shares
// publish them under, so the router's index finds them.
TEST(ShareWire, YearAndLanguageSearchUsesThePublishedKeys) {
  TNapCmdList work;
  record_shared_file film = audio(9);
  film.extension = ".avi";
  film.media_type = nelvo::overlay::MediaType::video;
  film.year = "1987";
  film.language = "English";
  const ByteString rec = build_share_record(work, film);
  const std::size_t block_length = static_cast<unsigned char>(rec[0]) | (static_cast<unsigned char>(rec[1]) << 8);
  const std::string_view block = std::string_view(rec).substr(2, block_length);
  // Key and word are kept as a pair, since a search finds a share only if both agree with what was
  // published.
  std::set<std::pair<std::uint16_t, ByteString>> published;
  // Walks the block entry by entry: type, 2-byte key, length, word. The condition makes sure that
  // the 4-byte head is there before the length at offset 3 is read; the step is then 4 plus that
  // length.
  for (std::size_t at = 0; at + 4 <= block.size();) {
    const std::size_t length = static_cast<unsigned char>(block[at + 3]);
    published.insert({static_cast<std::uint16_t>(static_cast<unsigned char>(block[at + 1]) |
                                                 (static_cast<unsigned char>(block[at + 2]) << 8)),
                      ByteString(block.substr(at + 4, length))});
    at += 4 + length;
  }

  SearchEntry e;
  e.media_type = nelvo::overlay::MediaType::video;
  e.text_form = true;
  // Fields 4 and 5 are the year and the language, and the parser returns them as word5 and word6.
  // The language is typed in lower case while the film has "English", so both sides must bring it
  // to the same form.
  e.fields[4] = "1987";
  e.fields[5] = "english";
  const ByteString q = build_search_query(e);
  QueryTerms t;
  parse_query_text(std::string_view(q).substr(4), t);
  ASSERT_FALSE(t.word5.empty());
  ASSERT_FALSE(t.word6.empty());
  for (const auto& [key, word] : {std::pair{t.key5, t.word5}, std::pair{t.key6, t.word6}})
    EXPECT_TRUE(published.contains({key, word})) << word << " under " << key;
}

// Covers both sides of the 750-record limit. Three records are made unfit first: one not shared,
// one with a one-letter title and one album art image. They are left out of the bundles but still
// count towards the limit that decides on sorting.
TEST(ShareWire, PublishingPassFramesAndReorders) {
  std::vector<std::unique_ptr<record_shared_file>> list;
  for (int i = 0; i < 751; ++i) list.push_back(std::make_unique<record_shared_file>(audio(i)));
  list[5]->shared = 0;
  list[6]->title = "x";
  list[7]->media_type = nelvo::overlay::MediaType::image;
  list[7]->title = "AlbumArt_small";
  auto hashes_of = [](const std::vector<ByteString>& bundles) {
    std::vector<ByteString> out;
    for (const auto& b : bundles) {
      // Two bounds hold for each bundle: at most 1200 bytes as sent, and less than 1300 bytes of
      // inflated frames, each counted with its 3-byte head.
      EXPECT_LE(b.size(), 1200u);
      auto frames = read_bundle(b.substr(3));
      EXPECT_TRUE(frames);
      if (!frames) continue;
      std::size_t raw = 0;
      for (const auto& f : *frames) {
        raw += f.payload.size() + 3;
        const std::size_t block = static_cast<unsigned char>(f.payload[0]) | (static_cast<unsigned char>(f.payload[1]) << 8);
        // The hash follows the block length, the block, the 12 bytes, the media type and the
        // 4-byte size, hence the further 5.
        out.push_back(f.payload.substr(2 + block + 12 + 5, 20));
      }
      EXPECT_LT(raw, 800u + 500u);
    }
    return out;
  };
  // 751 records, sorted by size: the largest first, 750 of the 748 usable.
  auto sorted = hashes_of(publishing_pass(list, [] { return true; }));
  // 751 less the three unfit records is 748. Record 750 is the largest at 4000750 bytes, so it
  // leads.
  ASSERT_EQ(sorted.size(), 748u);
  EXPECT_EQ(sorted.front(), hash_of(750));
  // 750 records: the list's own order.
  list.pop_back();
  auto plain = hashes_of(publishing_pass(list, [] { return true; }));
  ASSERT_EQ(plain.size(), 747u);
  // Record 0 is the smallest, so it comes first only if no sorting took place. It also means that
  // the earlier sorted pass must leave the caller's list in its own order.
  EXPECT_EQ(plain.front(), hash_of(0));
}

// --- the router's index ---

class ShareIndex : public ::testing::Test {
 protected:
  // gtest builds the fixture anew for each test, so every test starts with an empty index.
  RouterShareIndex index;
  // All shares have the word "harbour" and one of three "nora" words, while the hash depends on n
  // alone. The same n under another owner is therefore a further source of the same file.
  ByteString share(int n, std::uint8_t media_type = 1, std::uint32_t size = 1000) {
    return payload_105(word(1, "harbour") + word(2, "nora" + std::to_string(n % 3)), media_type, size, hash_of(n));
  }
};

TEST_F(ShareIndex, Limits) {
  using P = RouterShareIndex::Publish;
  // Per owner: the 750th is taken, the 751st is not.
  for (int i = 0; i < 750; ++i) ASSERT_EQ(index.publish(1, 0x0100007F, share(i)), P::taken) << i;
  EXPECT_EQ(index.publish(1, 0x0100007F, share(750)), P::refused);
  EXPECT_EQ(index.owner_count(1), 750u);
  EXPECT_EQ(index.owner_bytes(1), 750u * 1000);

  // A second leaf of the same address is no new source; 30 sources at most.
  EXPECT_EQ(index.publish(2, 0x0100007F, share(3)), P::refused);
  // Adding o << 24 changes the top byte only, giving 29 different addresses from 0x0200007F to
  // 0x1E00007F. With owner 1 from the loop above, file 3 then has 30 sources.
  for (int o = 0; o < 29; ++o) EXPECT_EQ(index.publish(10 + o, 0x0200007F + (o << 24), share(3)), P::taken);
  // Both the owner and the address are new here, so the source limit is what refuses it.
  EXPECT_EQ(index.publish(99, 0x7F00007F, share(3)), P::refused);
  EXPECT_EQ(index.find_hash(hash_of(3))->shares.size(), 30u);

  // Removing an owner empties its entries.
  index.clear_owner(1, true);
  for (int o = 0; o < 29; ++o) index.clear_owner(10 + o, true);
  EXPECT_EQ(index.total(), 0u);
  // Keyword and hash entries must go together with their last share, or a long-running index would
  // keep growing with empty ones.
  EXPECT_EQ(index.keyword_entries(), 0u);
  EXPECT_EQ(index.hash_entries(), 0u);

  // The router as a whole stops at 150000.
  for (std::uintptr_t o = 0; o < 200; ++o)
    for (int i = 0; i < 750; ++i)
      index.publish(1000 + o, static_cast<std::uint32_t>(o + 1), share(static_cast<int>(o * 750 + i)));
  // 200 owners with 750 files each make exactly 150000. The loop doesn't check its answers, so
  // this total is what shows that every share was taken.
  EXPECT_EQ(index.total(), 150000u);
  // Owner 5000 has no shares and the file is new, so neither the owner limit nor the source limit
  // applies, only the total.
  EXPECT_EQ(index.publish(5000, 0x0A0B0C0D, share(999999)), P::refused);
}

TEST_F(ShareIndex, KeywordBlocks) {
  using P = RouterShareIndex::Publish;
  // A word that is too long is passed over and reading goes on, while a 1-byte word or an unknown
  // type ends the block. Words read before that point still count; with none the share is refused.
  // Album art words refuse an image even after a good word, but not an audio file.
  struct Case {
    const char* name;
    ByteString block;
    std::uint8_t media_type;
    bool taken;
    std::vector<ByteString> indexed;
  } cases[] = {
      {"121 bytes skipped", word(1, ByteString(121, 'k')) + word(1, "harbour"), 1, true, {"harbour"}},
      {"1 byte ends the block", word(1, "harbour") + word(2, "n", 1) + word(2, "nora"), 1, true, {"harbour"}},
      {"only a 1-byte word", word(1, "n", 1) + word(1, "harbour"), 1, false, {}},
      {"unknown type ends", word(1, "harbour") + word(9, "nora"), 1, true, {"harbour"}},
      {"albumart image", word(1, "sea") + word(1, "albumart"), 7, false, {}},
      {"albumart 13", word(1, "albumartsmall"), 7, false, {}},
      {"albumart in audio", word(1, "albumart"), 1, true, {"albumart"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new index for each case, so the entry count below covers this block alone.
    RouterShareIndex fresh;
    const auto got = fresh.publish(7, 1, payload_105(c.block, c.media_type, 1000, hash_of(++n)));
    EXPECT_EQ(got == P::taken, c.taken) << c.name;
    EXPECT_EQ(fresh.keyword_entries(), c.indexed.size()) << c.name;
    for (const auto& w : c.indexed) EXPECT_TRUE(fresh.find_keyword(tutil::keyword_hash_exact(w), w)) << c.name;
  }
  // Bad fixed fields.
  EXPECT_EQ(index.publish(1, 1, payload_105(word(1, "sea"), 8, 1000, hash_of(1))), P::refused);
  EXPECT_EQ(index.publish(1, 1, payload_105(word(1, "sea"), 1, 0, hash_of(1))), P::refused);
  EXPECT_EQ(index.publish(1, 1, ByteString(64, '\0')), P::refused);
  ByteString long_block = payload_105(ByteString(401, '\1'), 1, 10, hash_of(1));
  EXPECT_EQ(index.publish(1, 1, long_block), P::refused);
}

TEST_F(ShareIndex, TooManyLargeVideosBarTheLeaf) {
  using P = RouterShareIndex::Publish;
  index.publish(1, 1, share(0));
  // The size is one byte more than 700 MiB (700 * 1048576 = 734003200), and exactly 100 such
  // shares are still accepted.
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(index.publish(1, 1, share(i, 5, 734003201)), P::taken);
  EXPECT_EQ(index.publish(1, 1, share(101, 5, 734003201)), P::barred_now);
  // The bar takes away everything the owner had published, including the small audio share from
  // the start, and it leaves nothing behind in the total.
  EXPECT_EQ(index.owner_count(1), 0u);
  EXPECT_EQ(index.total(), 0u);
  // Even an ordinary small share is refused while the bar stands.
  EXPECT_EQ(index.publish(1, 1, share(200)), P::refused);
  index.clear_owner(1, false);  // unpublishing keeps the bar
  EXPECT_TRUE(index.barred(1));
  index.clear_owner(1, true);   // reconnecting ends it
  EXPECT_EQ(index.publish(1, 1, share(200)), P::taken);
}

// --- the router's search ---

ByteString keyword_query(std::uint8_t category, std::uint16_t id, const std::vector<std::pair<std::uint8_t, ByteString>>& words,
                         const ByteString& criteria = {}) {
  // The head is the category, 0x0F and the little-endian search id, the same four bytes that
  // build_search_query writes.
  ByteString q;
  q.push_back(static_cast<char>(category));
  q.push_back('\x0F');
  q.push_back(static_cast<char>(id & 0xFF));
  q.push_back(static_cast<char>(id >> 8));
  // A query entry puts the length before the key, while a share entry has the key first. The type
  // and the key are therefore cut out of word() and joined again around the length byte.
  for (const auto& [type, w] : words) q += word(type, w).substr(0, 1) + ByteString(1, static_cast<char>(w.size())) + word(type, w).substr(1, 2) + w;
  if (!criteria.empty()) q += "\x07" + ByteString(1, static_cast<char>(criteria.size())) + criteria;
  return q;
}

TEST(RouterSearchTest, QueriesAgainstTheIndex) {
  RouterShareIndex index;
  // 250 audio shares of "harbour" (sizes 800..1299) and one video.
  for (int i = 0; i < 250; ++i)
    index.publish(1 + i / 100, 1 + i / 100, payload_105(word(1, "harbour") + word(2, "nora"), 1, 800 + 2 * i, hash_of(i)));
  index.publish(9, 9, payload_105(word(1, "harbour"), 5, 5000, hash_of(900)));
  index.publish(9, 9, payload_105(word(1, "plain"), 0, 5000, hash_of(901)));
  RouterSearch search(index);
  // Runs one query in the order the search needs: load, pick, walk. No value means that the query
  // was refused, which is different from 0, a valid query without a match.
  auto run = [&](const ByteString& q, std::uintptr_t exclude = 0) -> std::optional<std::size_t> {
    if (!search.load_leaf_query(q)) return std::nullopt;
    // The answer is left unread on purpose of the "not indexed" case: with a term the index lacks,
    // walk must still report 0.
    search.pick_rarest();
    return search.walk(RouterSearch::kLeafQuota, exclude, false, [](const RouterShare&) {}, {});
  };
  // The shares sit with owners 1, 2 and 3 as 100, 100 and 50. "harbour" matches 251 with the
  // video, which the quota cuts to 200. Audio sizes are 800 + 2 * i, so 900 to 1100 takes i from
  // 50 to 150, which is 101 shares.
  struct Case {
    const char* name;
    ByteString query;
    std::optional<std::size_t> found;
  } cases[] = {
      {"general, any category: up to 200", keyword_query(0, 1, {{20, "harbour"}}), 200},
      {"category 0 byte is any", keyword_query(0, 1, {{1, "harbour"}, {2, "nora"}}), 200},
      {"108 reads as 8 (category 0)", keyword_query(108, 1, {{20, "plain"}}), 1},
      {"108 finds no audio", keyword_query(108, 1, {{20, "harbour"}}), 0},
      {"video only", keyword_query(5, 1, {{1, "harbour"}}), 1},
      {"field mismatch", keyword_query(0, 1, {{2, "harbour"}}), 0},
      {"not indexed", keyword_query(0, 1, {{20, "harbour"}, {20, "absent"}}), 0},
      {"about 1000: 900..1100", keyword_query(1, 1, {{1, "harbour"}}, ByteString("\x02\xE8\x03\x00\x00", 5)), 101},
      {"no usable term", keyword_query(0, 1, {{1, "x"}}), std::nullopt},
  };
  // One search object serves all cases, so loading a query must clear the terms and criteria of
  // the one before.
  for (const auto& c : cases) EXPECT_EQ(run(c.query), c.found) << c.name;
  // The searching leaf's own shares are not sent back.
  EXPECT_EQ(run(keyword_query(0, 1, {{20, "harbour"}}), 1), 151u);
  // A linked router's query: limit byte 4, at most 20.
  std::size_t limit = 0;
  // The forwarded query is made from the one loaded last, the "harbour" search just above, so a
  // run put in between would change what is forwarded.
  ByteString rq = search.forward_payload(3);
  // Asks for 50 results; loading lowers this to 20 and hands it back through limit, which the
  // caller must then pass to walk itself.
  rq[4] = 50;
  ASSERT_TRUE(search.load_router_query(rq, limit));
  EXPECT_EQ(limit, 20u);
  ASSERT_TRUE(search.pick_rarest());
  EXPECT_EQ(search.walk(limit, 0, true, [](const RouterShare&) {}, {}), 20u);
}

// Checks the two limits on a leaf's searches: the gap between starts and the number of results
// from each link.
TEST(RouterSearchTest, LeafSearchBookkeeping) {
  LeafSearches s;
  EXPECT_TRUE(s.may_start(1000));
  // A new start needs a gap of 500 after the last accepted one. The refusal at 1499 doesn't begin
  // a new wait, or 1500 would be refused as well.
  EXPECT_FALSE(s.may_start(1499));
  EXPECT_TRUE(s.may_start(1500));
  s.open.push_back({7, {}});
  // Only the addresses of these two variables matter; they stand for two different links.
  int link_a = 0, link_b = 0;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(s.count_result(7, &link_a));
  // The count is kept for each link within a search, so a link that has used up its 20 doesn't
  // hold back results from another.
  EXPECT_FALSE(s.count_result(7, &link_a));  // the 21st from one link
  EXPECT_TRUE(s.count_result(7, &link_b));
  EXPECT_FALSE(s.count_result(8, &link_b));  // no such search
}

}  // namespace
}  // namespace nelvo::overlay
