/*
 * Checks how a text is turned into a digest: its CRC-32 picks the hash row with the nearest name
 * key, and that row's algorithm then hashes the text's UTF-16LE bytes. The helpers at the top
 * rebuild each stage with zlib, OpenSSL or platform::digest, so expected values don't come from
 * the selection code under test. The tests move from the tables themselves to the selection's
 * edges, which are exact hits, ties, a CRC of zero and a CRC near 2^32, and end with the
 * byte-level digest helpers.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include "core/types.h"
#include "crypto/crypto.h"
#include "crypto/test_util.h"
#include "platform/digest.h"

namespace nelvo::crypto {
namespace {

// Only the low byte of each UTF-16 unit enters the CRC, so U+0161 counts as 0x61, the same as "a".
std::uint32_t zlib_crc(std::u16string_view name) {
  std::string low;
  for (char16_t c : name) low.push_back(static_cast<char>(c & 0xFF));
  return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(low.data()), static_cast<uInt>(low.size())));
}

// Writes the low byte first by shifting, whatever the host's byte order: u"a" becomes 61 00.
ByteString utf16le(const WideString& text) {
  ByteString out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// toupper is undefined for negative values, hence the cast to unsigned char before the call.
WideString upper_hex(const ByteString& raw) {
  std::string h = test::hex(raw);
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return utf8_to_wide(h);
}

// Row order is part of the contract, because ties and fallbacks are settled by index. Each key
// must equal the CRC-32 of the row's own name.
TEST(TcryptoTablesTest, RowsInOrderWithIdsAndCrcKeys) {
  const tcrypto crypto;
  const std::pair<const char16_t*, std::uint32_t> hashes[] = {
      {u"SHA1", 0x7101},   {u"MD5", 0x7102},    {u"MD2", 0x7103},    {u"SHA256", 0x7104},
      {u"SHA384", 0x7105}, {u"SHA512", 0x7106}, {u"SHA224", 0x7107}, {u"RIPEMD160", 0x7109},
      {u"SSL3", 0x710B},   {u"R3411_1994", 0x710C}, {u"WHIRLPOOL", 0x710D}};
  const std::pair<const char16_t*, std::uint32_t> ciphers[] = {
      {u"RC4", 0x7001},         {u"DES", 0x7002},         {u"3DES", 0x7003},        {u"RC2", 0x7004},
      {u"AES128", 0x7005},      {u"AES192", 0x7006},      {u"AES256", 0x7007},      {u"IDENTITY", 0x700A},
      {u"BLOWFISH", 0x7010},    {u"TWOFISH", 0x7011},     {u"CAMELLIA", 0x7012},    {u"CAST128", 0x7013},
      {u"IDEA", 0x7014},        {u"SERPENT", 0x7015},     {u"TWOFISH128", 0x7016},  {u"TWOFISH192", 0x7017},
      {u"TWOFISH256", 0x7018},  {u"CAMELLIA128", 0x7019}, {u"CAMELLIA192", 0x701A}, {u"CAMELLIA256", 0x701B},
      {u"SERPENT128", 0x701C},  {u"SERPENT192", 0x701D},  {u"SERPENT256", 0x701E},  {u"SEED", 0x7020},
      {u"RABBIT", 0x7021},      {u"SYMMETRIC", 0x7022},   {u"GOST_28147_1989", 0x7023}};
  ASSERT_EQ(crypto.hash_table().size(), std::size(hashes));
  ASSERT_EQ(crypto.cipher_table().size(), std::size(ciphers));
  // Makes sure at least one key is 0x80000000 or above; otherwise the tables would not exercise
  // the unsigned handling at all.
  bool saw_top_bit = false;
  auto check = [&](const std::vector<TSecurityItem>& table, const auto& rows) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].name, rows[i].first);
      EXPECT_EQ(table[i].algorithm, rows[i].second);
      EXPECT_EQ(table[i].name_key, zlib_crc(rows[i].first)) << wide_to_utf8(table[i].name);
      EXPECT_FALSE(table[i].flag);
      saw_top_bit |= (table[i].name_key & 0x80000000u) != 0;
    }
  };
  check(crypto.hash_table(), hashes);
  check(crypto.cipher_table(), ciphers);
  EXPECT_EQ(crypto.hash_table()[0].name_key, 0x3EC9DD56u);
  EXPECT_TRUE(saw_top_bit) << "a key with its top bit set keeps its bit pattern";
}

TEST(TcryptoHashTextTest, EmptyTextIsSha1OfNothing) {
  EXPECT_EQ(tcrypto().hash_text(u""), u"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(TcryptoHashTextTest, AbcSelectsSha256OverUtf16le) {
  const tcrypto crypto;
  EXPECT_EQ(crypto.hash_table()[crypto.hash_row_for(u"abc")].name, u"SHA256");
  // SHA-256 of 61 00 62 00 63 00.
  unsigned char d[SHA256_DIGEST_LENGTH];
  // The length is given because the literal holds zero bytes; without it the string would end
  // after the first "a".
  const ByteString bytes("a\0b\0c\0", 6);
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  EXPECT_EQ(crypto.hash_text(u"abc"), upper_hex(ByteString(reinterpret_cast<char*>(d), sizeof d)));
}

// A row's own name has the row's key as its CRC (distance 0): each text picks
// its row, and the digest length follows the row.
TEST(TcryptoHashTextTest, EachRowNameSelectsItsRowWithItsLength) {
  const tcrypto crypto;
  const std::pair<const char16_t*, std::size_t> lengths[] = {
      {u"SHA1", 40},   {u"MD5", 32},    {u"MD2", 32},       {u"SHA256", 64}, {u"SHA384", 96},        {u"SHA512", 128},
      {u"SHA224", 56}, {u"RIPEMD160", 40}, {u"SSL3", 72}, {u"R3411_1994", 64}, {u"WHIRLPOOL", 128}};
  // Lengths are in hex digits, twice the digest's bytes: SSL3's 72 digits are 36 bytes, as many as
  // MD5's 16 and SHA-1's 20 together.
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const WideString name = lengths[i].first;
    EXPECT_EQ(crypto.hash_row_for(name), i) << wide_to_utf8(name);
    const WideString h = crypto.hash_text(name);
    EXPECT_EQ(h.size(), lengths[i].second) << wide_to_utf8(name);
    EXPECT_EQ(h, upper_hex(*platform::digest(wide_to_utf8(name), utf16le(name))));
  }
}

TEST(TcryptoHashTextTest, CrcNearTopFallsBackToSha1) {
  const tcrypto crypto;
  std::uint32_t nearest_top = 0;
  // For a CRC above the highest key, the row with that key is the nearest, so one comparison
  // against it stands for all rows.
  for (auto& row : crypto.hash_table()) nearest_top = std::max(nearest_top, row.name_key);
  // A text whose CRC lies so near 2^32 that 2^32 - c is below every row's
  // distance: the bound keeps row 0.
  for (int i = 0;; ++i) {
    const WideString text = utf8_to_wide("n" + std::to_string(i));
    // In unsigned arithmetic 0u - c is 2^32 - c: for c = 0xFFFFFF00 it is 0x100.
    const std::uint32_t c = zlib_crc(text);
    if (c > nearest_top && 0u - c < c - nearest_top) {
      EXPECT_EQ(crypto.hash_row_for(text), 0u);
      EXPECT_EQ(crypto.hash_text(text).size(), 40u);
      break;
    }
  }
}

// Appends four bytes to `prefix` so that the CRC-32 of the whole is `target`
// (the CRC is linear: the register is walked back from the target).
WideString with_crc(const std::string& prefix, std::uint32_t target) {
  // The usual byte-wise table of the reflected CRC-32, the same polynomial zlib uses.
  std::uint32_t table[256];
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  std::uint32_t reg = ~zlib_crc(utf8_to_wide(prefix));  // register after the prefix
  std::uint32_t back = ~target;
  // A forward step is (reg >> 8) ^ table[index], and the shifted register has a zero top byte. The
  // result's top byte therefore comes from the table entry alone, and since those 256 top bytes
  // are distinct, the search finds exactly one index for each step back.
  for (int i = 0; i < 4; ++i) {
    std::uint32_t j = 0;
    while ((table[j] >> 24) != (back >> 24)) ++j;
    back = ((back ^ table[j]) << 8) | j;
  }
  const std::uint32_t word = back ^ reg;
  WideString text = utf8_to_wide(prefix);
  // The CRC takes the lowest byte first. Each byte becomes its own character below 0x100, so
  // zlib_crc reads it back unchanged.
  for (int i = 0; i < 4; ++i) text.push_back(static_cast<char16_t>((word >> (8 * i)) & 0xFF));
  return text;
}

// Equal distances keep the earlier row; a CRC of 0 (not only the empty
// text's) leaves the bound at 0, so row 0 stays.
TEST(TcryptoHashTextTest, TiesKeepTheEarlierRowAndCrcZeroKeepsRowZero) {
  const tcrypto crypto;
  const WideString zero = with_crc("forged", 0);
  ASSERT_EQ(zlib_crc(zero), 0u);
  EXPECT_EQ(crypto.hash_row_for(zero), 0u);
  EXPECT_EQ(crypto.hash_text(zero).size(), 40u);

  const auto& rows = crypto.hash_table();
  int ties = 0;
  // For each pair of rows, looks for a CRC exactly midway. Keys 100 and 110 give mid 105 and d 5;
  // an odd gap has no midpoint and is passed over.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const std::uint32_t lo = std::min(rows[i].name_key, rows[j].name_key);
      const std::uint32_t hi = std::max(rows[i].name_key, rows[j].name_key);
      if ((hi - lo) % 2) continue;
      const std::uint32_t mid = lo + (hi - lo) / 2, d = (hi - lo) / 2;
      bool nearer = false;  // some row nearer than the pair, or the bound lower
      for (auto& r : rows) nearer |= (r.name_key > mid ? r.name_key - mid : mid - r.name_key) < d;
      // The pair decides only if no third row is closer and 2^32 - mid lies beyond d; otherwise
      // another row, or the bound that keeps row 0, would settle it.
      if (nearer || 0u - mid <= d) continue;
      const WideString text = with_crc("tie", mid);
      ASSERT_EQ(zlib_crc(text), mid);
      EXPECT_EQ(crypto.hash_row_for(text), i) << "rows " << i << " and " << j;
      ++ties;
    }
  }
  // Guards against a table in which no pair qualifies, where the loop would check nothing.
  EXPECT_GT(ties, 0);
}

TEST(TcryptoHashTextTest, HighCharactersPickByLowByteButHashBothBytes) {
  const tcrypto crypto;
  const WideString high = u"\u0161bc";  // low byte 0x61, "a"
  EXPECT_EQ(crypto.hash_row_for(high), crypto.hash_row_for(u"abc"));
  EXPECT_NE(crypto.hash_text(high), crypto.hash_text(u"abc"));
  // The literal is split because "\x01b" would be read as a single hex escape.
  EXPECT_EQ(crypto.hash_text(high), upper_hex(*platform::digest("SHA256", ByteString("\x61\x01" "b\0c\0", 6))));
}

// The first byte of the input is replaced by 0xFF before the text is repeated 32 times: "abc\0"
// becomes FF 62 63 00, 128 bytes in all. The zero byte counts like the others.
TEST(TcryptoDigestHelpersTest, Sha32CopiesAndDigestBytes) {
  EXPECT_EQ(tcrypto::sha1_32_copies("x"), *platform::digest("SHA1", ByteString(32, '\xFF')));
  ByteString expected_input;
  for (int i = 0; i < 32; ++i) expected_input += ByteString("\xFF" "bc\0", 4);
  EXPECT_EQ(tcrypto::sha1_32_copies(ByteString("abc\0", 4)), *platform::digest("SHA1", expected_input));

  // Each word is written most significant byte first, so 0xA9993E36 gives a9 99 3e 36.
  const std::uint32_t words[5] = {0xA9993E36, 0x4706816A, 0xBA3E2571, 0x7850C26C, 0x9CD0D89D};
  EXPECT_EQ(test::hex(tcrypto::digest_words_to_bytes(words)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  unsigned char raw[20] = {0, 1, 2, 0, 4};
  const ByteString text = tcrypto::digest_to_text(raw);
  EXPECT_EQ(text.size(), 20u);
  EXPECT_EQ(text, ByteString(reinterpret_cast<char*>(raw), 20));
}

}  // namespace
}  // namespace nelvo::crypto
