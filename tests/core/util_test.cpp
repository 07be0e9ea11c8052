/*
 * Checks the tutil helpers against published values, zlib, OpenSSL and tables written out by hand,
 * in sections that run from hashes and byte packing through text, number formats and paths to time
 * and code tables. Helpers that exist for wide and byte text mostly share one table, so both forms
 * must agree. Tests that depend on the locale, the time zone or the clock pin it with a scoped
 * object, because these settings belong to the whole process and would otherwise leak into later
 * tests. Random inputs use fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/util.h"
#include "support/peers.h"
#include "support/sandbox.h"

namespace nelvo::core {
namespace {

namespace fs = std::filesystem;

// Takes one generator step per byte and keeps its low 8 bits, so zero bytes and bytes above 127
// occur too. The caller's generator moves on, and two calls in a row give different text.
ByteString random_bytes(std::mt19937& rng, std::size_t len) {
  ByteString s(len, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Pins ICU's default locale (the user's locale for numbers) for one test.
class ScopedIcuLocale {
 public:
  // The old default is copied in the initializer list, before setDefault replaces it.
  explicit ScopedIcuLocale(const char* name) : m_previous(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(name), status);
  }
  // Puts back the saved locale. Objects in one scope unwind in reverse order, so nested pins end
  // at the locale that was in force before the first.
  ~ScopedIcuLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(m_previous, status);
  }

 private:
  icu::Locale m_previous;
};

// Pins the local time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied into a string because the pointer from getenv may become invalid once
    // setenv changes the variable. tzset then makes the C library read the new zone.
    if (const char* old = std::getenv("TZ")) m_previous = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An unset variable has to be unset again: TZ set to an empty string means UTC, while a
    // missing one means the system's zone.
    if (m_previous) {
      ::setenv("TZ", m_previous->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is different from holding an empty string.
  std::optional<std::string> m_previous;
};

// ---------------------------------------------------------------------------
// Hashes and digests
// ---------------------------------------------------------------------------

TEST(UtilHashTest, Crc32MatchesCheckValueAndZlib) {
  EXPECT_EQ(tutil::crc32_text(""), 0u);
  // This is the standard check value of CRC-32, the checksum of the nine digits.
  EXPECT_EQ(tutil::crc32_text("123456789"), 0xCBF43926u);
  EXPECT_EQ(tutil::crc32_hex(u"123456789"), "CBF43926");
  std::mt19937 rng(42);
  // The lengths include odd ones and one just above 65536, so a table or block-wise version is
  // tried on leftovers and on a length that needs more than 16 bits.
  for (int len : {1, 7, 64, 1000, 65537}) {
    ByteString s(len, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    EXPECT_EQ(tutil::crc32_text(s),
              ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  }
}

TEST(UtilHashTest, Crc32HexFeedsTheLowByteOfEachCharacter) {
  EXPECT_EQ(tutil::crc32_hex(u""), "00000000");
  // Characters below 256 hash like the same bytes.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const ByteString bytes = random_bytes(rng, rng() % 100);
    WideString wide;
    // Going through unsigned char makes byte 0xE9 the character U+00E9. A signed char would be
    // sign-extended to U+FFE9.
    for (unsigned char b : bytes) wide.push_back(b);
    EXPECT_EQ(tutil::crc32_hex(wide), tutil::hex32(tutil::crc32_text(bytes)));
  }
  // A character above 255 counts with its low byte only: U+0141 as 0x41 "A".
  EXPECT_EQ(tutil::crc32_hex(u"\u0141\u2042"), tutil::hex32(tutil::crc32_text("AB")));
}

TEST(UtilHashTest, Mix32KnownValues) {
  const struct {
    std::uint32_t in, out;
  } cases[] = {{0, 0x00C1800Cu}, {1, 0x0183001Du}};
  for (const auto& c : cases) EXPECT_EQ(tutil::mix32(c.in), c.out) << c.in;
}

TEST(UtilHashTest, KeywordHashMatchesPublishedQueryRoutingValues) {
  EXPECT_EQ(tutil::keyword_hash("n"), 65003);
  EXPECT_EQ(tutil::keyword_hash("ndflaleme"), 45559);
  // Dropping the three low bits of the 16-bit hash leaves its top 13 bits, and only those are
  // compared.
  EXPECT_EQ(tutil::keyword_hash("ebcklmenq") >> 3, 3527);
  EXPECT_EQ(tutil::keyword_hash("abc"), tutil::keyword_hash("ABC"));
  EXPECT_EQ(tutil::keyword_hash(""), 0);
}

TEST(UtilHashTest, KeywordHashVariantsAgreeOnCaseAndLength) {
  EXPECT_EQ(tutil::keyword_hash("NDFLALEME"), 45559);
  EXPECT_EQ(tutil::keyword_hash_exact("ndflaleme"), 45559);
  // The exact variant does not fold case, so upper-case input must miss the value that the folding
  // one reaches.
  EXPECT_NE(tutil::keyword_hash_exact("NDFLALEME"), 45559);
  // Only "A"-"Z" fold: bytes from 128 up stay as they are.
  EXPECT_EQ(tutil::keyword_hash("\xC4x"), tutil::keyword_hash_exact("\xC4x"));

  const ByteString buf(300, 'q');
  // The buffer variant takes its length modulo 256: 300 becomes 44, and 256 becomes 0, which
  // hashes like empty text.
  EXPECT_EQ(tutil::keyword_hash_buffer(buf.data(), 300), tutil::keyword_hash_exact(buf.substr(0, 44)));
  EXPECT_EQ(tutil::keyword_hash_buffer(buf.data(), 9), tutil::keyword_hash_exact(buf.substr(0, 9)));
  EXPECT_EQ(tutil::keyword_hash_buffer("NDFLALEME", 9), tutil::keyword_hash_exact("NDFLALEME"));
  EXPECT_EQ(tutil::keyword_hash_buffer(buf.data(), 0), 0);
  EXPECT_EQ(tutil::keyword_hash_buffer(buf.data(), 256), 0);
}

TEST(UtilHashTest, QuickTextKey) {
  // The key is the length times 256 plus the last byte, so "abC" gives 768 + 67 = 835, or 867 with
  // the letter lowered. A length of 256 leaves only the byte, while 65536 counts as empty text and
  // gives 0. The last byte counts as unsigned, hence 511 for "\xFF".
  const struct {
    ByteString text;
    bool lower;
    std::uint16_t key;
  } cases[] = {
      {"abC", false, 3 * 256 + 67},
      {"abC", true, 3 * 256 + 99},
      {"ab1", true, 3 * 256 + '1'},
      {"", false, 0},
      {"", true, 0},
      {ByteString(256, 'x'), false, 'x'},         // the length counts modulo 256
      {ByteString(65536, 'x'), false, 0},         // a length that is a multiple of 65536
      {ByteString(65537, 'x'), false, 256 + 'x'},
      {"\xFF", false, 256 + 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tutil::quick_text_key(c.text, c.lower), c.key) << c.text.size() << " " << c.lower;
  }
}

TEST(UtilHashTest, HashSum16) {
  // Fewer than 8 bytes give 0 and not a partial sum. Eight bytes of 0xFF give 2040, so the sum
  // needs more than 8 bits.
  EXPECT_EQ(tutil::hash_sum16(ByteString(7, '\xFF')), 0);
  EXPECT_EQ(tutil::hash_sum16(""), 0);
  EXPECT_EQ(tutil::hash_sum16(ByteString(8, '\xFF')), 8 * 255);
  ByteString hash(20, '\x01');
  hash[8] = '\x7F';  // beyond the first 8 bytes: does not count
  EXPECT_EQ(tutil::hash_sum16(hash), 8);
}

TEST(UtilHashTest, Sha1MatchesPublishedVectors) {
  const struct {
    ByteString in;
    const char* hex;
  } cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
      {ByteString(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
  };
  // The 56-letter text is the length at which the SHA-1 padding no longer fits the first 64-byte
  // block, and the million letters run through many blocks.
  for (const auto& c : cases) {
    const ByteString digest = tutil::sha1_bytes(c.in);
    EXPECT_EQ(digest.size(), 20u);
    EXPECT_EQ(tutil::bytes_to_hex(digest), c.hex) << c.in.size();
  }
}

// ---------------------------------------------------------------------------
// Integer packing
// ---------------------------------------------------------------------------

TEST(UtilPackTest, LittleEndianRoundTripAndShortInputs) {
  EXPECT_EQ(tutil::u32_to_bytes(0x01020304), ByteString("\x04\x03\x02\x01", 4));
  EXPECT_EQ(tutil::bytes_to_u32(ByteString("\x04\x03\x02\x01", 4)), 0x01020304u);
  // Input shorter than the integer gives 0 and is not read in part, so a caller cannot tell it
  // from a stored 0 without checking the length.
  EXPECT_EQ(tutil::bytes_to_u32("abc"), 0u);
  EXPECT_EQ(tutil::bytes_to_u16("a"), 0u);
  EXPECT_EQ(tutil::bytes_to_u64("1234567"), 0u);
  EXPECT_EQ(tutil::bytes_to_u64(tutil::u64_to_bytes(0x8877665544332211ull)), 0x8877665544332211ull);
  EXPECT_EQ(tutil::bytes_to_u16(tutil::u16_to_bytes(0xBEEF)), 0xBEEF);
  EXPECT_EQ(tutil::hex32(0x1A2B3C4D), "1A2B3C4D");
  // Hex output has a fixed width with leading zeros.
  EXPECT_EQ(tutil::hex16(255), "00FF");
}

TEST(UtilPackTest, RandomRoundTripsAndLongerInputsReadTheirHead) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t v = rng();
    const ByteString b64 = tutil::u64_to_bytes(v);
    ASSERT_EQ(b64.size(), 8u);
    EXPECT_EQ(tutil::bytes_to_u64(b64), v);
    EXPECT_EQ(tutil::bytes_to_u32(b64), static_cast<std::uint32_t>(v));  // the low half comes first
    EXPECT_EQ(tutil::bytes_to_u16(b64), static_cast<std::uint16_t>(v));
    EXPECT_EQ(tutil::bytes_to_u32(tutil::u32_to_bytes(static_cast<std::uint32_t>(v))),
              static_cast<std::uint32_t>(v));
    // Ties two helpers together: the low-byte-first form read backwards is the low-byte-first form
    // of the swapped number.
    EXPECT_EQ(tutil::reverse_bytes(b64), tutil::u64_to_bytes(tutil::swap64(v)));
  }
  EXPECT_EQ(tutil::u16_to_bytes(0xFF80), ByteString("\x80\xFF", 2));
  EXPECT_EQ(tutil::bytes_to_u64(ByteString(8, '\xFF')), ~0ull);
}

TEST(UtilPackTest, SwapsReverseAndByteArrays) {
  EXPECT_EQ(tutil::swap16(0x1234), 0x3412);
  EXPECT_EQ(tutil::swap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(tutil::swap64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(tutil::reverse_bytes(""), "");
  // The explicit length is needed because a plain literal would end at the zero byte.
  EXPECT_EQ(tutil::reverse_bytes(ByteString("a\0c", 3)), ByteString("c\0a", 3));
  const std::vector<std::uint8_t> raw = {0x00, 0x41, 0xFF};
  EXPECT_EQ(tutil::bytes_to_string(raw), ByteString("\x00\x41\xFF", 3));
  EXPECT_EQ(tutil::bytes_to_string({}), "");
}

// ---------------------------------------------------------------------------
// Hex and encodings
// ---------------------------------------------------------------------------

TEST(UtilHexTest, BytesToHexAndBack) {
  EXPECT_EQ(tutil::bytes_to_hex(""), "");
  EXPECT_EQ(tutil::bytes_to_hex(ByteString("\x00\x0A\xFF", 3)), "000AFF");
  const ByteString hash = tutil::sha1_bytes("x");
  EXPECT_EQ(tutil::bytes_to_hex(hash).size(), 40u);
  EXPECT_EQ(tutil::hex_to_bytes(tutil::bytes_to_hex(hash)), hash);

  // Pairs are decoded one by one, so a bad pair costs one zero byte and the pairs after it still
  // count. Callers that need strict input have to check it beforehand.
  const struct {
    ByteString hex;
    ByteString bytes;
  } cases[] = {
      {"0A0", ByteString("\x0A", 1)},        // a last unpaired character is ignored
      {"ZZ41", ByteString("\x00\x41", 2)},   // an invalid pair gives a 0 byte
      {"ff", ByteString("\xFF", 1)},
      {"", ""},
      {"A", ""},
      {"-1", ByteString("\x00", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(tutil::hex_to_bytes(c.hex), c.bytes) << c.hex;
}

TEST(UtilHexTest, HexToInt) {
  // A bad character anywhere makes the whole result 0, unlike the byte decoder above. Eight digits
  // fill the 32 bits, so "FFFFFFFF" is -1 and "100000000" is too large and gives 0. Leading zeros
  // are free: "0000000001" has ten digits and still reads as 1.
  const struct {
    ByteString text;
    std::int32_t value;
  } cases[] = {
      {"ff", 255},          {"FF", 255},         {"1g", 0},           {"", 0},
      {"FFFFFFFF", -1},     {"7fffffff", 0x7FFFFFFF},                 {"100000000", 0},
      {"0000000001", 1},    {" 1", 0},           {"$1", 0},           {"-1", 0},
      {"12AbCd", 0x12ABCD}, {"zz", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tutil::hex_to_int(c.text), c.value) << c.text;
}

// Reference: OpenSSL's Base64 encoder, broken into lines of 64 by hand.
ByteString reference_base64_no_slash(const ByteString& in) {
  // Base64 turns each started group of 3 bytes into 4 characters. The extra byte holds the
  // terminating zero that EVP_EncodeBlock writes, and the resize below cuts it off again.
  std::string enc(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  enc.resize(static_cast<std::size_t>(n));
  ByteString out;
  for (std::size_t i = 0; i < enc.size(); i += 64) {
    // The break goes before each line but the first, so the text never ends in one.
    if (i) out += "\r\n";
    out += enc.substr(i, 64);
  }
  for (auto& c : out) {
    // A space takes the place of the slash. This runs after the line breaking and leaves the line
    // lengths alone.
    if (c == '/') c = ' ';
  }
  return out;
}

TEST(UtilHexTest, Base64NoSlash) {
  // Three bytes of 0xFF encode as "////" in plain Base64, so here they come out as four spaces.
  const struct {
    ByteString in;
    ByteString out;
  } cases[] = {
      {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foobar", "Zm9vYmFy"}, {"\xFF\xFF\xFF", "    "},
  };
  for (const auto& c : cases) EXPECT_EQ(tutil::base64_no_slash(c.in), c.out) << c.in;

  // Twenty bytes make 7 groups, and 7 * 4 = 28.
  EXPECT_EQ(tutil::base64_no_slash(ByteString(20, 'h')).size(), 28u);  // a digest: one line
  EXPECT_EQ(tutil::base64_no_slash(ByteString(48, 'h')).size(), 64u);  // exactly one full line
  ByteString full_line;
  for (int i = 0; i < 16; ++i) full_line += "aGho";  // "hhh"
  // The 49th byte opens a second line, where a single "h" encodes as "aA==". With 48 bytes no
  // break may follow the full line.
  EXPECT_EQ(tutil::base64_no_slash(ByteString(49, 'h')), full_line + "\r\naA==");
  std::mt19937 rng(3);
  for (std::size_t len = 0; len < 300; len += 7) {
    const ByteString in = random_bytes(rng, len);
    EXPECT_EQ(tutil::base64_no_slash(in), reference_base64_no_slash(in)) << len;
  }
}

// Checks `text` against a shape where "X" is an upper-case hex digit, "4" the
// version digit, "V" one of 8 9 A B (the RFC 4122 variant) and anything else
// itself.
bool matches_shape(const WideString& text, std::string_view shape) {
  // Comparing lengths first keeps text[i] in range for the whole shape.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char16_t c = text[i];
    const bool hex = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
    switch (shape[i]) {
      case 'X': if (!hex) return false; break;
      case 'V': if (c != u'8' && c != u'9' && c != u'A' && c != u'B') return false; break;
      // Braces, hyphens and the version digit "4" are compared as they stand.
      default: if (c != static_cast<char16_t>(shape[i])) return false; break;
    }
  }
  return true;
}

TEST(UtilHexTest, NewGuidText) {
  std::set<WideString> seen;
  for (int i = 0; i < 50; ++i) {
    // False gives the braced form with hyphens and true the bare 32 digits. The version and
    // variant digits sit at the same places among the digits in both.
    const WideString g = tutil::new_guid_text(false);
    const WideString b = tutil::new_guid_text(true);
    EXPECT_TRUE(matches_shape(g, "{XXXXXXXX-XXXX-4XXX-VXXX-XXXXXXXXXXXX}")) << wide_to_utf8(g);
    EXPECT_TRUE(matches_shape(b, "XXXXXXXXXXXX4XXXVXXXXXXXXXXXXXXX")) << wide_to_utf8(b);
    seen.insert(g);
    seen.insert(b);
  }
  // Fifty rounds of two texts, none of them repeated.
  EXPECT_EQ(seen.size(), 100u);
}

// ---------------------------------------------------------------------------
// Text operations
// ---------------------------------------------------------------------------

TEST(UtilTextTest, DropCharsAndBytes) {
  // A count above the length leaves the text whole and does not empty it: 3 of "ab" changes
  // nothing, while 2 of "ab" removes both. Zero and negative counts change nothing.
  const struct {
    int count;
    const char* in;
    const char* out;
  } cases[] = {
      {3, "ab", "ab"}, {2, "ab", ""}, {1, "abc", "bc"}, {0, "abc", "abc"}, {-1, "abc", "abc"},
      {0, "", ""},     {1, "", ""},
  };
  for (const auto& c : cases) {
    WideString w = W(c.in);
    tutil::drop_chars(c.count, w);
    EXPECT_EQ(w, W(c.out)) << c.count << " " << c.in;
    ByteString b = c.in;
    tutil::drop_bytes(c.count, b);
    EXPECT_EQ(b, c.out) << c.count << " " << c.in;
  }
}

TEST(UtilTextTest, CutAtChar) {
  // The part before the first separator is returned and the argument keeps what follows it.
  // Without a separator the whole text is returned and the argument ends up empty. "abc" and "x:"
  // therefore both leave an empty rest, and a caller cannot see from it whether the separator was
  // there.
  const struct {
    char ch;
    const char* in;
    const char* head;
    const char* rest;
  } cases[] = {
      {':', "a:b:c", "a", "b:c"}, {':', "abc", "abc", ""}, {':', ":x", "", "x"},
      {':', "x:", "x", ""},       {':', "", "", ""},
  };
  for (const auto& c : cases) {
    WideString w = W(c.in);
    EXPECT_EQ(tutil::cut_at_char(static_cast<char16_t>(c.ch), w), W(c.head)) << c.in;
    EXPECT_EQ(w, W(c.rest)) << c.in;
    ByteString b = c.in;
    EXPECT_EQ(tutil::cut_at_char_ansi(c.ch, b), c.head) << c.in;
    EXPECT_EQ(b, c.rest) << c.in;
  }
  // Tokenizing a whole line.
  WideString line = u"a/b//c";
  // The loop ends because each cut removes at least one character from a line that is not empty.
  // Two slashes in a row give an empty part, but a slash at the very end would add none, since the
  // rest is then empty.
  std::vector<WideString> parts;
  while (!line.empty()) parts.push_back(tutil::cut_at_char(u'/', line));
  EXPECT_EQ(parts, (std::vector<WideString>{u"a", u"b", u"", u"c"}));
}

TEST(UtilTextTest, StripTags) {
  // Everything from "<" to the next ">" goes, and an unclosed "<" takes the rest of the text with
  // it. A ">" is dropped even when no tag is open, so "a>b" becomes "ab".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a<b>c</b>d", "acd"}, {"a<b", "a"},  {"a>b", "ab"},       {"<<x>y", "y"},
      {"plain", "plain"},    {"", ""},      {"<font color=red>Nelvo</font> Setup", "Nelvo Setup"},
  };
  for (const auto& c : cases) EXPECT_EQ(tutil::strip_tags(W(c.in)), W(c.out)) << c.in;
}

TEST(UtilTextTest, ByteTextFilters) {
  EXPECT_EQ(tutil::strip_quotes("\"it's\" 'x'"), "its x");
  EXPECT_EQ(tutil::from_first_digit("abc123def"), "123def");
  EXPECT_EQ(tutil::from_first_digit("abc"), "");
  EXPECT_EQ(tutil::from_first_digit(""), "");
  EXPECT_EQ(tutil::safe_file_name("a\\b/c:d*e?f\"g<h>i|j.txt"), "a_b_c_d_e_f_g_h_i_j.txt");
  // Each occurrence goes, but only in this exact case, and the spaces around it stay.
  EXPECT_EQ(tutil::remove_track_word("Track 01 - Track"), " 01 - ");
  EXPECT_EQ(tutil::remove_track_word("track"), "track");
  EXPECT_EQ(tutil::remove_track_word("TraTrackck"), "Track");  // one pass over the text
  EXPECT_EQ(tutil::capitalize("hello"), "Hello");
  EXPECT_EQ(tutil::capitalize("Hello"), "Hello");
  EXPECT_EQ(tutil::capitalize("1abc"), "1abc");
  EXPECT_EQ(tutil::capitalize(""), "");
  // Only ASCII letters are raised, so a leading byte above 127 is left alone and UTF-8 text cannot
  // be damaged.
  EXPECT_EQ(tutil::capitalize("\xE9t\xE9"), "\xE9t\xE9");
  EXPECT_EQ(tutil::reject_web_address("Artist - Title"), "Artist - Title");
  // One hit rejects the whole text, which comes back empty. The search is case-sensitive, so the
  // upper-case line below passes.
  EXPECT_EQ(tutil::reject_web_address("get it at www.example.org"), "");
  EXPECT_EQ(tutil::reject_web_address("example.com"), "");
  EXPECT_EQ(tutil::reject_web_address("EXAMPLE.COM WWW."), "EXAMPLE.COM WWW.");
  // Zero bytes are removed along with the at signs, which is why six bytes shrink to three.
  EXPECT_EQ(tutil::strip_at_signs(ByteString("a@b\0c@", 6)), "abc");
  EXPECT_EQ(tutil::leading_letters("abcDEF12x"), "abcDEF");
  EXPECT_EQ(tutil::leading_letters("abc"), "abc");
  EXPECT_EQ(tutil::leading_letters("1abc"), "");
  EXPECT_EQ(tutil::first_word("KZAR 0.0.1.3054"), "KZAR");
  // A slash ends the word just as a space does.
  EXPECT_EQ(tutil::first_word("Client/2.0 x"), "Client");
  EXPECT_EQ(tutil::first_word("single"), "single");
  EXPECT_EQ(tutil::first_word(""), "");
}

TEST(UtilTextTest, XmlUnescape) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"&amp;apos;", "&apos;"},   // apostrophes first, so this one survives
      {"&amp;amp;", "&"},         // a doubly escaped ampersand collapses
      {"&amp;amp;amp;", "&"},
      {"&apos;&apos;", "''"},
      {"rock &amp; roll", "rock & roll"},
      {"&lt;&quot;", "&lt;&quot;"},  // nothing else is unescaped
      {"&amp", "&amp"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tutil::xml_unescape(c.in), c.out) << c.in;
  // A long chain still collapses to one ampersand.
  ByteString chain = "&";
  for (int i = 0; i < 100000; ++i) chain += "amp;";
  // Each replacement turns "&amp;" into "&" and so exposes the next "amp;", 100000 times over some
  // 400 KB of text. Code that shifted the tail on each step would move about 20 GB, so the real
  // routine has to do it in far less work.
  EXPECT_EQ(tutil::xml_unescape("x" + chain + "y"), "x&y");
}

// The rule written out literally: replace the first occurrence and search
// again from the start, until none is left.
ByteString replace_until_none(ByteString text, const ByteString& from, const ByteString& to) {
  // Ends only if the replacement shortens the text or cannot form the searched word without limit.
  // Both calls below replace an entity with one character, so the text shrinks on each step.
  for (std::size_t at; (at = text.find(from)) != ByteString::npos;) text.replace(at, from.size(), to);
  return text;
}

TEST(UtilTextTest, XmlUnescapeAgreesWithTheRestartingRule) {
  std::mt19937 rng(11);
  // Built from pieces of the two entities, so that matches and near misses abound.
  const char* const pieces[] = {"&", "amp;", "apos;", "&amp;", "&apos;", "a", ";", "x", "&am"};
  // Counts the inputs that really contain the ampersand entity, for the check after the loop.
  int hits = 0;
  for (int round = 0; round < 3000; ++round) {
    // Draws 0 to 11 pieces, so empty text is tried as well.
    ByteString text;
    for (std::size_t n = rng() % 12; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    if (text.find("&amp;") != ByteString::npos) ++hits;
    // The order matters: "&amp;apos;" has no apostrophe entity in the first pass and ends as
    // "&apos;", while the reverse order would end as "'".
    const ByteString expected =
        replace_until_none(replace_until_none(text, "&apos;", "'"), "&amp;", "&");
    ASSERT_EQ(tutil::xml_unescape(text), expected) << text;
  }
  // Guards against a test that passes without testing: at least a third of the 3000 rounds must
  // have held the entity.
  EXPECT_GT(hits, 1000);
}

TEST(UtilTextTest, WideTextHelpers) {
  EXPECT_EQ(tutil::bool_to_text(true), u"true");
  EXPECT_EQ(tutil::bool_to_text(false), u"false");
  EXPECT_TRUE(tutil::text_to_bool(u"true"));
  // Only the exact lower-case word counts as true, so the digit 1 and a trailing space both give
  // false.
  for (const WideString t : {u"True", u"TRUE", u"1", u"", u"true "}) EXPECT_FALSE(tutil::text_to_bool(t));
  // One space stands in for each bracket or quote and neighbours are not merged, so the text keeps
  // its length.
  EXPECT_EQ(tutil::brackets_to_spaces(u"(a){b}[c]\"d\"'e'_f"), u" a  b  c  d  e  f");
  EXPECT_EQ(tutil::brackets_to_spaces(u""), u"");
  const struct {
    const char* in;
    const char* out;
  } groups[] = {{"ABCDEFGHI", "ABCD EFGH I"}, {"ABCD", "ABCD"}, {"", ""}, {"ABCDE", "ABCD E"},
                {"ABCDEFGHIJKLMNOPQRST", "ABCD EFGH IJKL MNOP QRST"}};
  // The space goes between groups only, so a text of exactly four characters gets none at its end.
  for (const auto& g : groups) EXPECT_EQ(tutil::group_by_four(W(g.in)), W(g.out)) << g.in;
  EXPECT_EQ(tutil::truncate10(u"0123456789ABC"), u"0123456789");
  EXPECT_EQ(tutil::truncate10(u"short"), u"short");
  for (char c : {'0', '9', 'a', 'z', 'A', 'Z'}) EXPECT_TRUE(tutil::is_alnum(c)) << c;
  // These are mostly the direct neighbours of the three ranges in ASCII, such as "/" and ":"
  // around the digits, and so catch a bound that is off by one. The last is negative where char is
  // signed.
  for (char c : {' ', '_', '@', '[', '`', '{', '/', ':', '\xC0'}) EXPECT_FALSE(tutil::is_alnum(c)) << c;
}

TEST(UtilTextTest, NormalizeSearchText) {
  // Separators become spaces, runs of them shrink to one, and both ends are trimmed. "&" and "'"
  // count as part of a word. The literals are split before the "5" because a hex escape would
  // otherwise take the digit in as well.
  const struct {
    const char* in;  // UTF-8
    const char* out;
  } cases[] = {
      {" Hello,  World! ", "hello world"},
      {"!!!", ""},
      {"", ""},
      {"Rock&Roll 'n' Blues", "rock&roll 'n' blues"},
      {"a\tb\r\nc", "a b c"},
      {"Caf\xC3\xA9  \xE2\x82\xAC" "5", "caf\xC3\xA9 \xE2\x82\xAC" "5"},  // from 128 up unchanged
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    // The wide and the UTF-8 version must give the same UTF-8 result for the same text.
    EXPECT_EQ(tutil::normalize_search_text(W(c.in)), c.out) << c.in;
    EXPECT_EQ(tutil::normalize_search_text_utf8(c.in), c.out) << c.in;
  }
}

TEST(UtilTextTest, FirstKeyword) {
  const struct {
    ByteString in;
    ByteString out;
  } cases[] = {
      {"(hello world ", "hello"},
      {"a b ", ""},          // one-byte words do not count
      {"hello", ""},         // no separator follows
      {"a hello ", "hello"}, // a short word is passed over
      {"rock'n'roll&co.", "rock'n'roll&co"},
      {"ab!! ", "ab"},       // trailing bytes outside the alphabet are stripped
      {"x!!! ", ""},         // ... but one byte always stays, and one byte is too short
      {"Hello ", "ello"},    // an upper-case letter does not start a word
      {"ab-cd ef", "ab-cd"},
      {"", ""},
      {"...", ""},
      {ByteString(150, 'k') + " ", ByteString(120, 'k')},
  };
  // A word counts only once a separator ends it, so text that stops at the word gives nothing.
  // Longer words are cut, not skipped: of 150 letters the first 120 come back.
  for (const auto& c : cases) EXPECT_EQ(tutil::first_keyword(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------
// Numbers in the user's locale
// ---------------------------------------------------------------------------

TEST(UtilFormatTest, FormatThousandsFollowsTheLocale) {
  {
    // Each locale has its own block, so the previous default is back before the next one is set.
    ScopedIcuLocale locale("en_US");
    EXPECT_EQ(tutil::format_thousands(1234567), "1,234,567");
    EXPECT_EQ(tutil::format_thousands(0), "0");
    EXPECT_EQ(tutil::format_thousands(999), "999");
    EXPECT_EQ(tutil::format_thousands(-1234), "-1,234");
    EXPECT_EQ(tutil::format_thousands(std::numeric_limits<std::int64_t>::max()),
              "9,223,372,036,854,775,807");
  }
  {
    ScopedIcuLocale locale("de_DE");
    EXPECT_EQ(tutil::format_thousands(1234567), "1.234.567");
  }
  {
    ScopedIcuLocale locale("ar_EG");  // digits stay Latin whatever the locale
    const ByteString s = tutil::format_thousands(1234567);
    // Only the middle group of 1 234 567 is searched for, because the separators of this locale
    // may vary while the digits may not.
    EXPECT_NE(s.find("234"), ByteString::npos) << s;
  }
}

TEST(UtilFormatTest, FormatSize) {
  ScopedIcuLocale locale("en_US");
  // A unit starts just above its limit: 1024 is still shown in bytes and 1025 as "1 KB", since
  // 1.00098 rounds to 1. The sign does not affect the choice of unit, so -2048 is "-2 KB". The
  // smallest value has no positive counterpart in 64 bits, so it tests that the size is taken
  // without overflow: 2^63 / 2^30 = 8589934592.
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1024, "1024 bytes"},
      {1025, "1 KB"},
      {1536, "1.5 KB"},
      {1152, "1.13 KB"},  // 1.125: halves round up
      {1048576, "1024 KB"},
      {1048577, "1 MB"},
      {1073741824, "1024 MB"},
      {1073741825, "1 GB"},
      {5368709120, "5 GB"},
      {1099511627776, "1024 GB"},
      {-2048, "-2 KB"},
      {-1, "-1 bytes"},
      {std::numeric_limits<std::int64_t>::max(), "8589934592 GB"},
      {std::numeric_limits<std::int64_t>::min(), "-8589934592 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(tutil::format_size(c.bytes), W(c.text)) << c.bytes;

  // Placed on top of the first pin and destroyed before it, so the two unwind in the right order.
  ScopedIcuLocale german("de_DE");
  EXPECT_EQ(tutil::format_size(1536), u"1,5 KB");
  EXPECT_EQ(tutil::format_size(1024 * 1024 * 3 / 2), u"1,5 MB");
  EXPECT_EQ(tutil::format_size(1024 * 1024 * 1024LL * 5 / 2), u"2,5 GB");
}

TEST(UtilFormatTest, FormatDuration) {
  // Negative durations show as zero. Hours appear from 3600 seconds on, and only then do the
  // minutes get two digits. Hours are not turned into days, so 360000 seconds read "100:00:00".
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0:00"},    {-5, "0:00"},     {5, "0:05"},         {59, "0:59"},
      {60, "1:00"},   {65, "1:05"},     {600, "10:00"},      {3599, "59:59"},
      {3600, "1:00:00"}, {3605, "1:00:05"}, {36000 + 61, "10:01:01"}, {100 * 3600, "100:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(tutil::format_duration(c.seconds), c.text) << c.seconds;
}

// ---------------------------------------------------------------------------
// Platform and build
// ---------------------------------------------------------------------------

TEST(UtilPlatformTest, NamesAndBuild) {
  EXPECT_EQ(tutil::build_bits(), static_cast<int>(sizeof(void*) * 8));
  EXPECT_EQ(tutil::arch_name(kArchX86), u"x86");
  EXPECT_EQ(tutil::arch_name(kArchX64), u"x64");
  EXPECT_EQ(tutil::arch_name(kArchArm64), u"arm64");
  EXPECT_EQ(tutil::os_family_name(kPlatformWindowsNT), u"Windows NT");
  EXPECT_EQ(tutil::os_family_name(kPlatformMacOSX), u"MacOS X");
  EXPECT_EQ(tutil::os_family_name(kPlatformLinux), u"Linux");
  // Codes without a name throw and give no placeholder, and the exact message is part of what is
  // checked.
  for (std::uint8_t unknown : {std::uint8_t{3}, std::uint8_t{255}}) {
    try {
      tutil::arch_name(unknown);
      ADD_FAILURE() << "no exception for " << int(unknown);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "UNKNOWN OS architecture");
    }
    try {
      tutil::os_family_name(unknown);
      ADD_FAILURE() << "no exception for " << int(unknown);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "UNKNOWN Platform!");
    }
  }
  EXPECT_EQ(tutil::build_number(), 3054);
  // The build is the fourth part of the version. A missing, empty, zero, negative or non-numeric
  // part falls back to 1, so the result is never 0. A fifth part is ignored, and 65535 is the
  // largest value that 16 bits hold.
  const struct {
    const char16_t* version;
    std::uint16_t build;
  } versions[] = {
      {u"0.0.1.3054", 3054}, {u"0.0.1.0", 1},  {u"0.0.1.x", 1},   {u"0.0.1", 1},
      {u"0.0.1.", 1},        {u"1.2.3.12", 12}, {u"1.2.3.65535", 65535}, {u"1.2.3.4.5", 4},
      {u"1.2.3.-4", 1},
  };
  for (const auto& v : versions) {
    EXPECT_EQ(util_detail::parse_build_number(v.version), v.build) << wide_to_utf8(v.version);
  }
}

TEST(UtilPlatformTest, PauseSleepsOneMillisecondOnTheCoreClock) {
  // With the manual clock in place the pause only moves a counter, so the test does not depend on
  // real timing.
  ScopedManualClock clock;
  const auto before = clock->ticks();
  tutil::pause();
  EXPECT_EQ(clock->slept_ms(), 1u);
  EXPECT_EQ(clock->ticks(), before + 1);
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

TEST(UtilPathTest, ExtractParts) {
  // Both kinds of slash separate, and they may be mixed. One trailing separator is dropped before
  // the split, so "C:\\dir\\" has the name "dir", but a path that is just a root keeps its slash
  // as the folder. The extension is looked up in the name alone, so the dot in "a.b\\file" does
  // not count.
  const struct {
    const char* path;
    const char* name;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"C:\\dir\\file.txt", "file.txt", "C:\\dir\\", ".txt"},
      {"C:\\dir\\", "dir", "C:\\", ""},
      {"/", "", "/", ""},
      {"\\", "", "\\", ""},
      {"file", "file", "", ""},
      {"", "", "", ""},
      {"a.tar.gz", "a.tar.gz", "", ".gz"},
      {"a.b\\file", "file", "a.b\\", ""},
      {"file.", "file.", "", "."},
      {"/opt/Nelvo/app.bin", "app.bin", "/opt/Nelvo/", ".bin"},
      {"mixed/dir\\name.x/", "name.x", "mixed/dir\\", ".x"},
      {"dir//", "", "dir/", ""},  // only one trailing separator is dropped
      {"C:", "C:", "", ""},       // a drive letter is an ordinary character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tutil::extract_file_name(W(c.path)), W(c.name)) << c.path;
    EXPECT_EQ(tutil::extract_file_path(W(c.path)), W(c.dir)) << c.path;
    EXPECT_EQ(tutil::extract_file_ext(W(c.path)), W(c.ext)) << c.path;
  }
}

// Unlike a helper that builds the path, this one needs the folder to exist already; otherwise
// nothing is written and no error is raised.
void write_file(const fs::path& p, const std::string& content = "x") {
  std::ofstream(p) << content;
}

TEST(UtilPathTest, DeleteFolderRemovesTheWholeTree) {
  testing::TempDir tmp;
  // The path passes through wide text and back to UTF-8 on its way to the file system, which the
  // accented name puts to the test.
  const fs::path root = tmp.path() / "Nelvo \xC3\xA9t\xC3\xA9";  // a UTF-8 name
  fs::create_directories(root / ".hidden" / ".deeper" / "leaf");
  fs::create_directories(root / "sub" / ".git");
  write_file(root / "a.txt");
  write_file(root / ".dotfile");
  write_file(root / ".hidden" / ".deeper" / "leaf" / "f.bin");
  write_file(root / "sub" / ".git" / "HEAD");
  // Unlinking an entry needs write permission on its folder, not on the file. Mode 0500 lacks it,
  // so for an ordinary user the walk has to change the mode before it can empty this folder.
  fs::create_directories(root / "ro");
  write_file(root / "ro" / "kept-by-mode");
  ::chmod((root / "ro").c_str(), 0500);  // a read-only folder is emptied too

  EXPECT_TRUE(tutil::delete_folder(utf8_to_wide(root.string()) + u"\\"));  // a trailing separator is fine
  // symlink_status looks at the entry itself. A plain exists call follows links and would report a
  // leftover dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST(UtilPathTest, DeleteFolderNeverFollowsLinks) {
  testing::TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "inner");
  write_file(outside / "precious.txt");
  write_file(outside / "inner" / "also.txt");

  const fs::path tree = tmp.path() / "tree";
  fs::create_directories(tree / "sub");
  // A walk that treated this link as a folder would empty the tree outside. The link must be
  // removed as an entry, and the same goes for the dangling one, which has no target to inspect.
  fs::create_directory_symlink(outside, tree / "sub" / "link-to-dir");
  fs::create_symlink(outside / "precious.txt", tree / "link-to-file");
  fs::create_symlink(tmp.path() / "missing", tree / "dangling");

  // Given with Windows separators: they become POSIX ones at the edge.
  WideString windows_style = utf8_to_wide(tree.string());
  for (auto& c : windows_style) {
    if (c == u'/') c = u'\\';
  }
  EXPECT_TRUE(tutil::delete_folder(windows_style));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "also.txt"));

  // A link given as the folder itself goes; its target stays.
  const fs::path top_link = tmp.path() / "top-link";
  fs::create_directory_symlink(outside, top_link);
  // The trailing slash is the hard part: POSIX resolves "link/" to the target folder, so the
  // separator has to go before the entry is examined or removed.
  EXPECT_TRUE(tutil::delete_folder(utf8_to_wide(top_link.string()) + u"/"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(top_link)));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "also.txt"));
}

TEST(UtilPathTest, DeleteFolderLeavesWhatIsNotAFolder) {
  testing::TempDir tmp;
  // The answer is true when nothing is left at the path, so an empty or missing one counts as
  // done. A regular file is refused and stays.
  EXPECT_TRUE(tutil::delete_folder(u""));
  EXPECT_TRUE(tutil::delete_folder(utf8_to_wide((tmp.path() / "missing").string())));
  const fs::path file = tmp.path() / "file.txt";
  write_file(file);
  EXPECT_FALSE(tutil::delete_folder(utf8_to_wide(file.string())));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST(UtilPathTest, DeleteFolderReportsWhatStayed) {
  testing::TempDir tmp;
  // Deeper than the walk goes: the bottom stays, and so does the answer.
  fs::path deep = tmp.path() / "deep";
  fs::path p = deep;
  // A tree of 140 nested folders is deeper than the walk's limit, so the call must give up with
  // false and not report success for a partly emptied tree.
  for (int i = 0; i < 140; ++i) p /= "d";
  fs::create_directories(p);
  EXPECT_FALSE(tutil::delete_folder(utf8_to_wide(deep.string())));
  EXPECT_TRUE(fs::exists(deep));

  // A file that cannot be unlinked: an immutable one (chattr +i needs root,
  // and a file system with file attributes; a folder without write rights
  // would not do, since the walk makes folders writable).
  const fs::path held = tmp.path() / "held";
  fs::create_directories(held);
  write_file(held / "pinned");
  if (std::system(("chattr +i '" + (held / "pinned").string() + "' 2>/dev/null").c_str()) != 0)
    NELVO_MISSING_PEER("chattr +i in the temporary folder") << "it needs root and file attributes";
  // The result is kept and the flag cleared before anything is checked, because the temporary
  // folder cannot be removed while the file is immutable.
  const bool all = tutil::delete_folder(utf8_to_wide(held.string()));
  std::system(("chattr -i '" + (held / "pinned").string() + "'").c_str());
  EXPECT_FALSE(all);
  EXPECT_TRUE(fs::exists(held / "pinned"));
}

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

TEST(UtilTimeTest, DateTimeConversions) {
  // Dates are counted in days, with 25569 as 1970-01-01, so half a day more is 43200 seconds. A
  // date before that wraps into the unsigned range: -86400 becomes 4294880896.
  EXPECT_EQ(tutil::datetime_to_unix(25569.5), 43200u);
  EXPECT_EQ(tutil::datetime_to_unix(25569.0), 0u);
  EXPECT_EQ(tutil::datetime_to_unix(25568.0), static_cast<std::uint32_t>(-86400));  // low 32 bits
  // Halves round to even (values whose product is exactly x.5).
  EXPECT_EQ(tutil::datetime_to_unix(25569.0 + 1.0 / 256), 338u);   // 337.5
  EXPECT_EQ(tutil::datetime_to_unix(25569.0 + 3.0 / 256), 1012u);  // 1012.5
  // Converting NaN or infinity to an integer is undefined in C++, so these have to be caught
  // before the cast.
  EXPECT_EQ(tutil::datetime_to_unix(std::nan("")), 0u);
  EXPECT_EQ(tutil::datetime_to_unix(std::numeric_limits<double>::infinity()), 0u);

  EXPECT_DOUBLE_EQ(tutil::unix_to_datetime(0), 25569.0);
  EXPECT_DOUBLE_EQ(tutil::unix_to_datetime(43200), 25569.5);
  EXPECT_DOUBLE_EQ(tutil::unix_to_datetime(-86400), 25568.0);

  // Stamps count seconds from day 1.5, so day 2.0 is 43200 and 1970-01-01 is 25567.5 * 86400 =
  // 2209032000.
  EXPECT_EQ(tutil::datetime_to_stamp(1.5), 0u);
  EXPECT_EQ(tutil::datetime_to_stamp(2.0), 43200u);
  EXPECT_EQ(tutil::datetime_to_stamp(25569.0), 2209032000u);
  EXPECT_EQ(tutil::datetime_to_stamp(1.0), static_cast<std::uint32_t>(-43200));

  EXPECT_DOUBLE_EQ(tutil::unix_to_datetime_via_filetime(0), 25569.0);
  EXPECT_DOUBLE_EQ(tutil::unix_to_datetime_via_filetime(43200), 25569.5);
  // The values sit around minute and day limits and on both sides of 2^31, up to the largest
  // 32-bit number, so a signed step in the conversion would show.
  for (std::uint32_t s : {0u, 1u, 59u, 86399u, 86400u, 1767225600u, 2147483647u, 2147483648u, 4294967295u}) {
    EXPECT_EQ(tutil::datetime_to_unix(tutil::unix_to_datetime_via_filetime(s)), s) << s;
    // A tolerance of 1e-8 days is under a millisecond, so the round trip to whole seconds cannot
    // be off.
    EXPECT_NEAR(tutil::unix_to_datetime_via_filetime(s), 25569.0 + s / 86400.0, 1e-8) << s;
  }
  // This conversion takes a signed number, so -1 is the second before 1970 and comes back as
  // 0xFFFFFFFF.
  for (std::int32_t s : {0, 1, -1, 1767225600, std::numeric_limits<std::int32_t>::max()}) {
    EXPECT_EQ(tutil::datetime_to_unix(tutil::unix_to_datetime(s)), static_cast<std::uint32_t>(s)) << s;
  }
}

TEST(UtilTimeTest, NowStampReadsTheCoreClockInLocalTime) {
  ScopedManualClock clock;  // 2026-01-01 00:00:00 UTC
  // The sum is 3976257600, which still fits 32 unsigned bits.
  const std::uint32_t utc_stamp = 1767225600u + 2209032000u;
  {
    ScopedTimeZone tz("UTC");
    EXPECT_EQ(tutil::now_stamp(), utc_stamp);
    EXPECT_EQ(tutil::now_stamp(), tutil::datetime_to_stamp(tutil::unix_to_datetime(1767225600)));
    // The steps add up: the clock stands at 0.5 s, then 1.5 s, then 1.999 s, which rounds to 0, 2
    // and 2. The later blocks start from there, hence their "+ 2".
    clock->advance(500);  // 0.5 s: halves to even
    EXPECT_EQ(tutil::now_stamp(), utc_stamp);
    clock->advance(1000);  // 1.5 s
    EXPECT_EQ(tutil::now_stamp(), utc_stamp + 2);
    clock->advance(499);  // 1.999 s
    EXPECT_EQ(tutil::now_stamp(), utc_stamp + 2);
  }
  {
    ScopedTimeZone tz("UTC-2");  // POSIX spelling of two hours east of UTC
    EXPECT_EQ(tutil::now_stamp(), utc_stamp + 2 + 7200);
  }
  {
    // The rule is spelled out in full, so the test needs no time zone database.
    ScopedTimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(tutil::now_stamp(), utc_stamp + 2 - 5 * 3600);  // winter: UTC-5
    clock->advance(181ull * 86400 * 1000);                     // 2026-07-01: summer time
    // Half a year later the offset is 4 hours and no longer 5, so the offset must be worked out
    // for the current moment and not kept from the start.
    EXPECT_EQ(tutil::now_stamp(), utc_stamp + 2 + 181 * 86400 - 4 * 3600);
  }
}

TEST(UtilTimeTest, HoursMinutesSeconds) {
  // The fractions are powers of two and exact in a float, so the products are true halves: 112.5
  // goes down to 112 and 337.5 up to 338, both even.
  const struct {
    float hours;
    std::int32_t seconds;
  } hours[] = {{1.0f, 3600}, {1.5f, 5400}, {2.0f, 7200}, {0.0f, 0}, {-1.0f, -3600},
               {1.0f / 32, 112},   // 112.5 halves to even
               {3.0f / 32, 338}};  // 337.5
  for (const auto& h : hours) EXPECT_EQ(tutil::hours_to_seconds(h.hours), h.seconds) << h.hours;
  const struct {
    float minutes;
    std::int32_t seconds;
  } minutes[] = {{1.0f, 60}, {0.5f, 30}, {90.0f, 5400}, {1.0f / 8, 8} /* 7.5 */, {3.0f / 8, 22} /* 22.5 */};
  for (const auto& m : minutes) EXPECT_EQ(tutil::minutes_to_seconds(m.minutes), m.seconds) << m.minutes;
  // NaN gives 0, as in the date conversion.
  EXPECT_EQ(tutil::hours_to_seconds(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(tutil::seconds(42), 42);
  EXPECT_EQ(tutil::seconds(-7), -7);
}

// ---------------------------------------------------------------------------
// Code tables: every input checked against the listed mapping and default
// ---------------------------------------------------------------------------

template <typename Out>
void expect_table(const char* name, Out (*fn)(std::uint8_t), const std::map<int, Out>& listed, Out fallback) {
  // All 256 codes are tried, so an extra mapping in the code fails just as a missing one does. The
  // counter is an int because an 8-bit one would never reach 256.
  for (int code = 0; code < 256; ++code) {
    const auto it = listed.find(code);
    EXPECT_EQ(fn(static_cast<std::uint8_t>(code)), it == listed.end() ? fallback : it->second)
        << name << "(" << code << ")";
  }
}

TEST(UtilCodeTableTest, EveryCodeMapsAsListed) {
  using U8 = std::uint8_t;
  // The type is given explicitly because the plain 0 at the end is an int and would not match the
  // 8-bit result type.
  expect_table<U8>("media_type_to_category", tutil::media_type_to_category,
                   {{1, 1}, {2, 1}, {4, 1}, {3, 2}, {5, 3}, {6, 4}, {7, 5}}, 0);
  // Differs from the table above in two ways: code 8 is listed with 0, and unlisted codes give
  // 255, so a caller can tell the two cases apart.
  expect_table<U8>("media_type_to_category_or_ff", tutil::media_type_to_category_or_ff,
                   {{1, 1}, {2, 1}, {4, 1}, {3, 2}, {5, 3}, {6, 4}, {7, 5}, {8, 0}}, 255);
  // Going back loses detail: media types 1, 2 and 4 share category 1, which returns as media type
  // 1.
  expect_table<U8>("category_to_media_type", tutil::category_to_media_type,
                   {{1, 1}, {2, 3}, {3, 5}, {4, 6}, {5, 7}}, 0);
  expect_table<U8>("media_type_to_dht_category", tutil::media_type_to_dht_category,
                   {{1, 3}, {2, 3}, {4, 3}, {3, 6}, {5, 4}, {6, 7}, {7, 5}}, 2);
  expect_table<ByteString>("media_type_name", tutil::media_type_name,
                           {{1, "Audio"}, {2, "Audio"}, {4, "Audio"}, {3, "Archives"},
                            {5, "Video"}, {6, "Document"}, {7, "Image"}},
                           "UID");
  expect_table<U8>("status_to_presence", tutil::status_to_presence, {{1, 1}, {2, 3}, {3, 2}, {4, 4}}, 0);
  expect_table<U8>("msg_type_to_stored", tutil::msg_type_to_stored,
                   {{1, 1}, {2, 3}, {3, 2}, {4, 5}, {5, 6}, {6, 4}, {7, 7}, {8, 8}}, 0);
  expect_table<U8>("stored_to_msg_type", tutil::stored_to_msg_type,
                   {{1, 1}, {2, 3}, {3, 2}, {4, 6}, {5, 4}, {6, 5}, {7, 7}, {8, 8}}, 0);
  // The two tables are not the same, since 4, 5 and 6 change places in a ring: type 4 is stored as
  // 5, 5 as 6 and 6 as 4. A change to one table has to be mirrored in the other, or this round
  // trip fails.
  for (U8 t = 1; t <= 8; ++t) EXPECT_EQ(tutil::stored_to_msg_type(tutil::msg_type_to_stored(t)), t);

  // In the four search tables code 0 gives 0, while codes past the list give one more step and not
  // 0: 2048 after 1280, 10240 after 20480, 7200 after 3600 and 24 after 32.
  expect_table<std::uint16_t>("search_resolution", tutil::search_resolution,
                              {{0, 0}, {1, 16}, {2, 32}, {3, 48}, {4, 80}, {5, 160}, {6, 320},
                               {7, 640}, {8, 720}, {9, 800}, {10, 1024}, {11, 1280}},
                              2048);
  expect_table<std::int64_t>("search_size_bytes", tutil::search_size_bytes,
                             {{0, 0}, {1, 1LL << 30}, {2, 500LL << 20}, {3, 200LL << 20},
                              {4, 100LL << 20}, {5, 50LL << 20}, {6, 20LL << 20}, {7, 10LL << 20},
                              {8, 5LL << 20}, {9, 2LL << 20}, {10, 1LL << 20}, {11, 512000},
                              {12, 204800}, {13, 102400}, {14, 51200}, {15, 20480}},
                             10240);
  expect_table<std::uint32_t>("search_duration_seconds", tutil::search_duration_seconds,
                              {{0, 0}, {1, 10}, {2, 30}, {3, 60}, {4, 120}, {5, 300}, {6, 600},
                               {7, 1800}, {8, 3600}},
                              7200);
  expect_table<std::uint16_t>("search_bitrate_kbps", tutil::search_bitrate_kbps,
                              {{0, 0}, {1, 320}, {2, 256}, {3, 224}, {4, 192}, {5, 160}, {6, 128},
                               {7, 112}, {8, 96}, {9, 80}, {10, 64}, {11, 56}, {12, 48}, {13, 40},
                               {14, 32}},
                              24);
}

TEST(UtilCodeTableTest, NamedCodes) {
  const char16_t* const names[] = {u"Offline", u"Online", u"Away", u"Busy", u"Invisible"};
  for (std::uint8_t p = 0; p < 5; ++p) {
    // Filled beforehand to show that a known code replaces the text. An unknown one, such as 5
    // below, leaves it as it was, so a caller has to set its own default.
    WideString out = u"previous";
    tutil::status_name(p, out);
    EXPECT_EQ(out, names[p]);
  }
  WideString untouched = u"previous";
  tutil::status_name(5, untouched);
  EXPECT_EQ(untouched, u"previous");

  const struct {
    std::uint8_t code;
    const char16_t* plain;
    const char16_t* capital;
  } vis[] = {{0, u"public", u"Public"},
             {1, u"private", u"Private"},
             {2, u"shared", u"Shared"},
             {3, u"unknown", u"Unknown"},
             {255, u"unknown", u"Unknown"}};
  for (const auto& v : vis) {
    EXPECT_EQ(tutil::visibility_name(v.code, false), v.plain);
    EXPECT_EQ(tutil::visibility_name(v.code, true), v.capital);
  }
  // Case is ignored but spaces are not: "shared " misses and falls back to 0, the code of
  // "public". A caller therefore cannot tell an unknown name from that one.
  const struct {
    const char16_t* name;
    std::uint8_t code;
  } codes[] = {{u"public", 0}, {u"PRIVATE", 1}, {u"Private", 1}, {u"SHARED", 2}, {u"shared", 2},
               {u"other", 0},  {u"", 0},        {u"shared ", 0}};
  for (const auto& c : codes) EXPECT_EQ(tutil::visibility_code(c.name), c.code) << wide_to_utf8(c.name);
}

}  // namespace
}  // namespace nelvo::core
