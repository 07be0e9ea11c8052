/*
 * Checks the text conversions between UTF-8, UTF-16 and Windows-1252, with ICU as the independent
 * reference and hand-written results for malformed input.
 */
#include <gtest/gtest.h>

#include <unicode/unistr.h>

#include <random>

#include "core/types.h"

namespace nelvo {
namespace {

TEST(TypesTest, Utf8RoundTripsEveryCodePointClass) {
  const char* samples[] = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 smile",
                           "\xE4\xB8\xAD\xE6\x96\x87"};
  for (const char* s : samples) {
    EXPECT_EQ(wide_to_utf8(utf8_to_wide(s)), s) << s;
    // ICU is the outside reference for the UTF-16 side.
    icu::UnicodeString ref = icu::UnicodeString::fromUTF8(s);
    EXPECT_EQ(utf8_to_wide(s), WideString(reinterpret_cast<const char16_t*>(ref.getBuffer()),
                                          static_cast<std::size_t>(ref.length())));
  }
}

TEST(TypesTest, MalformedUtf8BecomesReplacementCharacters) {
  // A rejected sequence gives one U+FFFD as a whole, not one per byte: the three bytes ED A0 80
  // become a single character and the "x" after them survives.
  struct Case {
    std::string in;
    WideString out;
  } cases[] = {
      {"\x80", u"\uFFFD"},                    // stray continuation
      {"a\xC3", u"a\uFFFD"},                  // truncated tail
      {"\xC0\xAF", u"\uFFFD"},                // overlong "/"
      {"\xED\xA0\x80x", u"\uFFFDx"},          // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},        // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_wide(c.in), c.out);
  // The hex escape ends at "x", which is no hex digit, so the input is the unit D800 followed by a
  // letter.
  EXPECT_EQ(wide_to_utf8(u"\xD800x"), "\xEF\xBF\xBDx");  // lone surrogate
}

TEST(TypesTest, Windows1252MatchesIcuAndRoundTripsEveryByte) {
  UErrorCode status = U_ZERO_ERROR;
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  WideString wide = ansi_to_wide(all);
  // Must stop the test on failure, since the loop below indexes 256 characters.
  ASSERT_EQ(wide.size(), 256u);
  EXPECT_EQ(wide_to_ansi(wide), all);
  icu::UnicodeString ref(all.data(), static_cast<int32_t>(all.size()), "windows-1252");
  ASSERT_TRUE(U_SUCCESS(status));
  for (int b = 0; b < 256; ++b) {
    // ICU leaves the five undefined bytes unmapped; we keep them as C1 controls.
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
    EXPECT_EQ(wide[b], static_cast<char16_t>(ref.charAt(b))) << b;
  }
  // The euro sign has a place at 0x80. The other two have none and become "?", and the emoji gives
  // only one although it takes two UTF-16 units.
  EXPECT_EQ(wide_to_ansi(u"\u20AC\u4E2D\U0001F600"), "\x80??");
}

}  // namespace
}  // namespace nelvo
