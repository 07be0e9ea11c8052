// The share exchange's wire form: a write's bytes through the real text
// protocol between two computers, and the receiver's and sender's checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.h"
#include "overlay/share_transfer.h"
#include "tprotocol_fixture.h"

namespace nelvo::overlay {
namespace {

using namespace testing;
namespace st = share_transfer;

// Two identities of their own, unlike a pair of computers under one uid: the chunk goes from one
// contact to the other.
constexpr const char* kSender = "1a2b3c4d";
constexpr const char* kReceiver = "5e6f7g8h";
// A 32-bit field wraps at this value, so k4G + 6 and 6 look the same on the wire. The far cases
// build on that.
constexpr std::int64_t k4G = std::int64_t{1} << 32;

// Every byte value, NUL and "|" among them, in a chunk of the largest
// size, at an offset past 4 GiB: the text stays under the protocol's limit,
// passes the dispatcher, and the receiver's check gives the same bytes at
// the full offset back.
TEST(ShareTransfer, AChunkOfEveryByteValueTravelsThroughTheProtocolWhole) {
  core::ScopedManualClock clock;
  Computer a(kSender, "AAAAAAAAAAAAAAAA", new_identity_key()), b(kReceiver, "BBBBBBBBBBBBBBBB", new_identity_key());
  Relay relay;
  relay.join(a);
  relay.join(b);
  std::string bytes;
  // Seven is odd, so 256 consecutive steps give all 256 byte values: NUL comes at i = 0 and "|" at
  // i = 164 (7 * 164 = 1148, less 1024 is 124). The i / 256 part shifts each block of 256 by one.
  for (std::size_t i = 0; i < st::kChunk; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
  ASSERT_NE(bytes.find('\0'), std::string::npos);
  ASSERT_NE(bytes.find('|'), std::string::npos);
  // Close to the largest signed 64-bit number, about 9.22e18, and still valid. The chunk ends
  // exactly at the file's end.
  const std::int64_t size = 9'000'000'000'000'000'000;
  const std::int64_t offset = size - st::kChunk;
  std::vector<st::WriteCheck> got;
  // The handler gets offset, length and size as 32-bit numbers only, so check_write has to find
  // the full offset again from the asked range and the offered size.
  b.proto->on_share_write = [&](TYOXNetworkSession*, std::uint32_t o, std::uint32_t l, std::uint32_t z,
                                const ByteString& data) {
    got.push_back(st::check_write(st::Asks{{{offset, st::kChunk}}, size}, size, o, l, z, data));
  };
  TYOXNetworkSession* s = a.proto->new_session();
  s->uid_a = kSender;
  s->uid_b = kReceiver;
  const ByteString text = "share|" + s->AsText() + "|" + st::write_text(offset, bytes, size);
  EXPECT_LE(text.size(), tprotocol::kMaxText);
  a.store.send_to_contact(kReceiver, text);
  relay.pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].verdict, st::WriteCheck::Verdict::take) << got[0].why;
  EXPECT_EQ(got[0].offset, offset);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole binary chunks.
  EXPECT_TRUE(got[0].bytes == bytes);
}

// The receiver holds bytes 0..5 and 9..11 of 100 and has asked 6..8 and
// 12..14 (and, in the far cases, a range past 4 GiB).
TEST(ShareTransfer, TheReceiverTakesOnlyTheRangesItAskedAndDoesNotHold) {
  using V = st::WriteCheck::Verdict;
  const std::string abc = core::base64("abc");
  // Each pair is a start and a length, and 15 is where the asking has got to. Bytes below 15 that
  // lie in no open range count as held: 3..5 and 9..11 are repeats, while 15..17 were never asked.
  const st::Asks asks{{{6, 3}, {12, 3}}, 15};
  const st::Asks far{{{k4G + 6, 3}}, k4G + 9};
  const st::Asks last{{{97, 3}}, 100};
  struct Case {
    const char* what;
    const st::Asks& asks;
    std::int64_t size;
    // As wide as the wire's fields: k4G + 100 arrives here as 100.
    std::uint32_t offset, length, file_size;
    std::string data;
    V verdict;
    std::int64_t at;
  };
  // An open range is taken whole or not at all, so 7..8 is refused although 6..8 is open. Wire
  // offset 6 in a file of k4G + 100 bytes could mean 6 or k4G + 6, and the open range decides. Two
  // bytes fill 16 of the 18 bits in three Base64 characters, and the two spare bits must be zero.
  const std::vector<Case> cases{
      {"the first open range", asks, 100, 6, 3, 100, abc, V::take, 6},
      {"a later open range first", asks, 100, 12, 3, 100, abc, V::take, 12},
      {"the last bytes", last, 100, 97, 3, 100, abc, V::take, 97},
      {"a copy of bytes it has", asks, 100, 3, 3, 100, abc, V::repeat, 3},
      {"a copy between two open ranges", asks, 100, 9, 3, 100, abc, V::repeat, 9},
      {"bytes never asked", asks, 100, 15, 3, 100, abc, V::refuse, 0},
      {"a part of an open range", asks, 100, 7, 2, 100, core::base64("ab"), V::refuse, 0},
      {"across held and open bytes", asks, 100, 4, 3, 100, abc, V::refuse, 0},
      {"across an open range's end", asks, 100, 8, 3, 100, abc, V::refuse, 0},
      {"past the offer's end", last, 100, 98, 3, 100, abc, V::refuse, 0},
      {"far outside the offer", asks, 100, 0xFFFFFFF0u, 3, 100, abc, V::refuse, 0},
      {"another size", asks, 100, 6, 3, 101, abc, V::refuse, 0},
      {"a length its data does not have", asks, 100, 6, 4, 100, abc, V::refuse, 0},
      {"no bytes", asks, 100, 6, 0, 100, "", V::refuse, 0},
      {"more than a chunk", asks, 100'000, 0, st::kChunk + 3, 100'000,
       core::base64(std::string(st::kChunk + 3, 'x')), V::refuse, 0},
      {"data that is no Base64", asks, 100, 6, 3, 100, "YW*j", V::refuse, 0},
      {"Base64 with stray padding bits", asks, 100, 6, 2, 100, "YWJ=", V::refuse, 0},
      {"past 4 GiB, by its low bits", far, k4G + 100, 6, 3, static_cast<std::uint32_t>(k4G + 100), abc, V::take,
       k4G + 6},
      {"low bits near what is asked", asks, k4G + 100, 6, 3, static_cast<std::uint32_t>(k4G + 100), abc, V::take, 6},
  };
  for (const Case& c : cases) {
    const st::WriteCheck r = st::check_write(c.asks, c.size, c.offset, c.length, c.file_size, c.data);
    EXPECT_EQ(r.verdict, c.verdict) << c.what << ": " << r.why;
    if (c.verdict == V::refuse) {
      // A refusal has to say why. Its offset is not checked, so the 0 in those rows means nothing.
      EXPECT_STRNE(r.why, "") << c.what;
    } else {
      EXPECT_EQ(r.offset, c.at) << c.what;
    }
    if (c.verdict == V::take) {
      EXPECT_EQ(r.bytes, "abc") << c.what;
    }
  }
}

TEST(ShareTransfer, TheSenderAnswersReadsInsideTheFileAtMostAChunk) {
  struct Case {
    const char* what;
    // How far the sender has got. It settles the high bits of the 32-bit offset: with sent at k4G
    // + 10, a wire offset of 10 means k4G + 10.
    std::int64_t sent, size;
    std::uint32_t offset, length;
    bool ok;
    std::int64_t at;
    std::uint32_t answer;
  };
  // The answer is the smallest of the length asked, a chunk and what is left: 100000 - 96000 gives
  // 4000, and k4G + 90 less k4G + 10 gives 80. A read exactly at the end is valid and gets 0
  // bytes, one byte further is refused, and so is asking for 0 bytes.
  const std::vector<Case> cases{
      {"the first read", 0, 100'000, 0, 32'000, true, 0, 32'000},
      {"a read for more than a chunk", 32'000, 100'000, 32'000, 1'000'000, true, 32'000, st::kChunk},
      {"the last bytes", 96'000, 100'000, 96'000, st::kChunk, true, 96'000, 4'000},
      {"a read at the end: done", 100'000, 100'000, 100'000, st::kChunk, true, 100'000, 0},
      {"a 0-byte file", 0, 0, 0, 32'000, true, 0, 0},
      {"the same read again", 48'000, 100'000, 0, st::kChunk, true, 0, st::kChunk},
      {"past the end", 0, 100'000, 100'001, 10, false, 0, 0},
      {"no bytes", 0, 100'000, 0, 0, false, 0, 0},
      {"past 4 GiB", k4G + 10, k4G + 90, 10, st::kChunk, true, k4G + 10, 80},
  };
  for (const Case& c : cases) {
    const st::ReadCheck r = st::check_read(c.sent, c.size, c.offset, c.length);
    EXPECT_EQ(r.ok, c.ok) << c.what << ": " << r.why;
    if (!c.ok) continue;
    EXPECT_EQ(r.offset, c.at) << c.what;
    EXPECT_EQ(r.length, c.answer) << c.what;
  }
}

TEST(ShareTransfer, AnOfferNamesOnePlainFile) {
  for (const ByteString& good : std::initializer_list<ByteString>{"movie.mkv", ".hidden", "a b (1).txt", "\xd0\x9a\xd0\xbe\xd1\x82.jpg"})
    EXPECT_TRUE(st::is_plain_name(good)) << good;
  // The name with a NUL needs its length given, since a plain literal would stop at the NUL and
  // become the good name "a".
  for (const ByteString& bad : std::initializer_list<ByteString>{"", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd", "a\nb", std::string("a\0b", 3),
                               std::string(256, 'n')})
    EXPECT_FALSE(st::is_plain_name(bad)) << bad;
}

}  // namespace
}  // namespace nelvo::overlay
