// The OpenPGP armour writer and reader: the published CRC-24 check value,
// the exact layout of what we write, and the ways a text can be wrong.
#include "platform/armor.h"

#include <gtest/gtest.h>

#include <string>

#include "fuzz/platform/armor_fuzz.h"
#include "support/fuzz_replay.h"

namespace nelvo::platform {
namespace {

TEST(Armor, Crc24CheckValues) {
  // With no input the checksum is just its starting value, so this checks that constant by itself.
  EXPECT_EQ(crc24(""), 0xB704CEu);
  // The check value of CRC-24/OPENPGP over "123456789".
  EXPECT_EQ(crc24("123456789"), 0x21CF02u);
}

TEST(Armor, WritesSixtyFourColumnLinesHeadersAndChecksum) {
  std::string data;
  // 37 is odd, so the 100 values all differ modulo 256, and many are above 127, where a sign
  // mistake in the encoder would show.
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 37);
  // The blanks at the end of the first key are deliberate: they must be written as they stand and
  // come back from the reader.
  auto text = armor_encode(data, "PGP MESSAGE", {{"Software  ", "Nelvo Setup"}, {"Comment", "-"}});
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // 100 bytes: two lines of 48 bytes (64 characters) and one of 4 bytes.
  const std::string expected_start =
      "-----BEGIN PGP MESSAGE-----\r\nSoftware  : Nelvo Setup\r\nComment: -\r\n\r\n";
  ASSERT_EQ(text->substr(0, expected_start.size()), expected_start);
  std::string rest = text->substr(expected_start.size());
  std::vector<std::string> lines;
  for (std::size_t p = 0; p < rest.size();) {
    const std::size_t e = rest.find("\r\n", p);
    // Every line, the last included, must end in CR LF. This also keeps the loop finite, since
    // npos + 2 would wrap round to 1.
    ASSERT_NE(e, std::string::npos);
    lines.push_back(rest.substr(p, e - p));
    p = e + 2;
  }
  // Three lines of data, the checksum line and the END line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].size(), 64u);
  EXPECT_EQ(lines[1].size(), 64u);
  // Four bytes are one full group of three, giving 4 characters, and one byte over, giving 2
  // characters and "==".
  EXPECT_EQ(lines[2].size(), 8u);
  EXPECT_EQ(lines[2].substr(6), "==");
  // An equals sign and then the 24-bit checksum as four characters of 6 bits.
  EXPECT_EQ(lines[3].size(), 5u);
  EXPECT_EQ(lines[3][0], '=');
  EXPECT_EQ(lines[4], "-----END PGP MESSAGE-----");

  auto back = armor_decode(*text, "PGP MESSAGE");
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->data, data);
  EXPECT_EQ(back->headers, (ArmorHeaders{{"Software  ", "Nelvo Setup"}, {"Comment", "-"}}));
}

TEST(Armor, RoundTripsEveryTailLengthAndBothLineEnds) {
  // 1, 2 and 3 cover the possible padding, 47 to 49 lie around the 48 bytes of a full line, 0 has
  // no data and 4096 fills many lines.
  for (std::size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 4096u}) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + 7);
    auto text = armor_encode(data, "PGP MESSAGE", {});
    ASSERT_TRUE(text.has_value());
    std::string lf = *text;
    // Erases one character at each match, the CR, and so leaves plain LF line ends.
    for (std::size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
    for (const std::string* t : {&*text, &lf}) {
      // Text around the armour must be skipped. Both parts leave the BEGIN and END lines on lines
      // of their own.
      auto back = armor_decode("some mail text first\n" + *t + "trailing", "PGP MESSAGE");
      ASSERT_TRUE(back.has_value()) << n << ": " << back.error().message;
      EXPECT_EQ(back->data, data) << n;
    }
  }
}

TEST(Armor, BadTextsAreErrors) {
  const std::string good = *armor_encode("hello, armour", "PGP MESSAGE", {{"Comment", "x"}});
  // Changes the first match only. A pattern that is absent makes std::string::replace throw, so a
  // case cannot quietly test the unchanged text.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Points just past the "=" of the checksum line. The 13 bytes of data fit on one line, so no
  // data line can start with "=" and be found instead.
  const std::size_t crc_at = good.find("\r\n=") + 3;
  std::string bad_crc = good;
  // Swaps in another legal letter, so the reader fails on the checksum and not on a bad character.
  bad_crc[crc_at] = bad_crc[crc_at] == 'A' ? 'B' : 'A';
  std::string flipped = good;
  const std::size_t data_at = good.find("\r\n\r\n") + 4;
  flipped[data_at] = flipped[data_at] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  // The cuts count back from the end: the END line is 25 characters and CR LF, so 27 removes it
  // whole, while 12 leaves "-----END PGP ME". The long line has 4016 characters, 4000 put in place
  // of 4 of its 20.
  const Case cases[] = {
      {"no begin line", "hello", "no BEGIN"},
      {"truncated", good.substr(0, good.size() - 27), "no END"},
      {"cut in the END line", good.substr(0, good.size() - 12), "END line does not match"},
      {"cut in the headers", good.substr(0, good.find("\r\n\r\n") + 2), "headers"},
      {"bad checksum", bad_crc, "checksum does not match"},
      {"flipped data", flipped, "checksum does not match"},
      {"no checksum", replace(good.substr(crc_at - 1, 7), ""), "no checksum"},
      {"other boundary", replace("BEGIN PGP MESSAGE", "BEGIN PGP SIGNATURE"), "not a PGP MESSAGE"},
      {"end mismatch", replace("END PGP MESSAGE", "END PGP SIGNATURE"), "END line does not match"},
      {"separator header", replace("Comment: x", "-"), "Key: Value"},
      {"header without blank", replace("Comment: x", "Comment:x"), "Key: Value"},
      {"bad character", replace(good.substr(data_at, 2), "*!"), "outside radix-64"},
      {"data after padding", replace("\r\n=", "=AA\r\n="), "padding"},
      {"long line", replace(good.substr(data_at, 4), std::string(4000, 'A')), "too long"},
  };
  for (const Case& c : cases) {
    auto r = armor_decode(c.text, "PGP MESSAGE");
    ASSERT_FALSE(r.has_value()) << c.what;
    // The message must name the fault in question, so a case cannot pass by failing for some other
    // reason.
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.what << ": " << r.error().message;
  }
  // The data cap holds before the whole text is decoded.
  auto capped = armor_decode(*armor_encode(std::string(5000, 'z'), "PGP MESSAGE", {}), "PGP MESSAGE", 4096);
  ASSERT_FALSE(capped.has_value());
  // 5000 bytes against a cap of 4096; the kind tells this apart from a malformed text.
  EXPECT_EQ(capped.error().kind, ErrorKind::too_large);
  // Headers the writer refuses.
  EXPECT_FALSE(armor_encode("x", "PGP MESSAGE", {{"Key:", "v"}}).has_value());
  // Written as it stands, this value would break its line and leave "b" as a header line of its
  // own.
  EXPECT_FALSE(armor_encode("x", "PGP MESSAGE", {{"Key", "a\r\nb"}}).has_value());
  EXPECT_FALSE(armor_encode("x", "PGP MESSAGE", {{"", "v"}}).has_value());
}

TEST(Armor, ReplaysTheFuzzCorpus) {
  testing::replay_corpus("platform", "armor", [](std::string_view bytes) {
    fuzz::armor_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  });
}

}  // namespace
}  // namespace nelvo::platform
