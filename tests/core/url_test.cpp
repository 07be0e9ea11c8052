/*
 * Exercises the URL helpers with tables of inputs and expected outputs: host extraction, percent
 * coding, IPv4 texts and the nicknames made from them. The last test covers the id check, which
 * depends on a lookup function installed for the whole process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

#include "core/url.h"

namespace nelvo::core {
namespace {

TEST(UrlTest, HostOf) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://update.nelvo.example:8443/software/sync.php?x=1", "update.nelvo.example:8443"},
      {"http://host", "host"},
      {"bare.host.example", "bare.host.example"},
      {"/software/updates/x.zip", ""},
      {"", ""},
      {"ftp://user@host/a://b", "user@host"},
      {"a/b://c/d", "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(turl::host_of(c.url), c.host) << c.url;
}

TEST(UrlTest, EncodeAndDecode) {
  struct Case {
    ByteString plain;
    const char* encoded;
  };
  const Case cases[] = {
      {" ", "%20"},
      {"~", "%7E"},
      {"\xE9", "%E9"},
      {"(a)[b]_-.", "(a)[b]_-."},
      {"AZaz09", "AZaz09"},
      {"a+b=c&d/e", "a%2Bb%3Dc%26d%2Fe"},
      {ByteString("\0\xFF", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(turl::encode(c.plain), c.encoded);
    EXPECT_EQ(turl::decode(c.encoded), c.plain);
  }
  struct Odd {
    const char* in;
    ByteString out;
  };
  // Decoding takes up to two characters after "%" and never fails. "%4" gives 0x04, an invalid
  // pair gives a 0 byte, and "%%41" spends "%4" as the bad pair and leaves "1". A plus sign is not
  // turned into a space.
  const Odd odd[] = {
      {"%41%2", ByteString("A\x02", 2)},
      {"%ZZ", ByteString(1, '\0')},
      {"%", ByteString(1, '\0')},
      {"%4", ByteString(1, '\x04')},
      {"a+b", "a+b"},
      {"%e9%E9", "\xE9\xE9"},
      {"%-1x", ByteString("\0x", 2)},
      {"%%41", ByteString("\0" "1", 2)},
  };
  for (const auto& c : odd) EXPECT_EQ(turl::decode(c.in), c.out) << c.in;
}

TEST(UrlTest, AddressTexts) {
  // The first octet sits in the lowest byte, so this value is 0x0100A8C0, and the hex form writes
  // the low byte first.
  const std::uint32_t ip = 192u | (168u << 8) | (0u << 16) | (1u << 24);
  EXPECT_EQ(turl::ip_to_text(ip), "192.168.0.1");
  EXPECT_EQ(turl::int_to_hex_le(ip), "c0a80001");
  EXPECT_EQ(turl::ip_to_text(0), "0.0.0.0");
  EXPECT_EQ(turl::ip_to_text(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(turl::int_to_hex_le(0x12AB34CDu), "cd34ab12");

  // The address that the socket library reads, shown the way it stores it.
  const in_addr_t parsed = inet_addr("192.168.0.1");
  std::uint32_t value = 0;
  std::memcpy(&value, &parsed, 4);
  EXPECT_EQ(turl::ip_to_text(value), "192.168.0.1");

  struct Case {
    const char* dotted;
    const char* nickname;
  };
  // Text that inet_addr rejects gives its error value, all bits set. In "1.2.3" the last number
  // fills two octets, hence 01020003.
  const Case cases[] = {
      {"192.168.0.1", "nelvo_c0a80001"},
      {"10.0.0.255", "nelvo_0a0000ff"},
      {"1.2.3", "nelvo_01020003"},  // the socket library's short form
      {"0x7f.1", "nelvo_7f000001"},
      {"not an address", "nelvo_ffffffff"},
      {"256.1.1.1", "nelvo_ffffffff"},
      {"", "nelvo_ffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(turl::ip_nickname(c.dotted), c.nickname) << c.dotted;
}

TEST(UrlTest, IsIpv4Text) {
  struct Case {
    const char* text;
    bool ipv4;
  };
  // The rule looks at shape only: digits and exactly three dots. Empty groups and 999 therefore
  // pass.
  const Case cases[] = {
      {"...", true},          {"1.2.3.4", true},  {"999.1.1.1", true}, {"1.2.3.4.5", false},
      {"", false},            {"1.2.3", false},   {"1.2.3.a", false},  {" 1.2.3.4", false},
      {"1.2.3.4\n", false},   {"-1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(turl::is_ipv4_text(c.text), c.ipv4) << c.text;
}

TEST(UrlTest, IsKnownIdAsksTheInstalledLookup) {
  turl::set_known_id_lookup(nullptr);
  EXPECT_FALSE(turl::is_known_id(5));

  // A result of 0 or above means known, so 0 must not be read as false.
  turl::set_known_id_lookup([](std::int32_t id) { return id == 5 ? 0 : id == 7 ? 3 : -1; });
  EXPECT_TRUE(turl::is_known_id(5));
  EXPECT_TRUE(turl::is_known_id(7));
  EXPECT_FALSE(turl::is_known_id(6));

  // An exception from the lookup counts as unknown and must not reach the caller.
  turl::set_known_id_lookup([](std::int32_t) -> int { throw std::runtime_error("list gone"); });
  EXPECT_FALSE(turl::is_known_id(5));
  // The lookup outlives the test unless it is taken out again.
  turl::set_known_id_lookup(nullptr);
}

}  // namespace
}  // namespace nelvo::core
