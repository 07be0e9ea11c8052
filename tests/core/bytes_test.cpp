#include "core/bytes.h"
#include "core/base64.h"

#include <endian.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace nelvo::core {
namespace {

// glibc's byte-order functions are the outside reference: a value packed
// by our helpers has the bytes that htole/htobe put in memory.
template <typename T>
std::string memory_of(T v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(Bytes, PackedBytesMatchGlibcInBothOrders) {
  const std::uint64_t value = 0x0102030405060708ULL;
  std::string s;
  put_le16(s, static_cast<std::uint16_t>(value));
  EXPECT_EQ(s, memory_of(htole16(static_cast<std::uint16_t>(value))));
  s.clear();
  put_le32(s, static_cast<std::uint32_t>(value));
  EXPECT_EQ(s, memory_of(htole32(static_cast<std::uint32_t>(value))));
  s.clear();
  put_le64(s, value);
  EXPECT_EQ(s, memory_of(htole64(value)));
  s.clear();
  put_be16(s, static_cast<std::uint16_t>(value));
  EXPECT_EQ(s, memory_of(htobe16(static_cast<std::uint16_t>(value))));
  s.clear();
  put_be32(s, static_cast<std::uint32_t>(value));
  EXPECT_EQ(s, memory_of(htobe32(static_cast<std::uint32_t>(value))));
  s.clear();
  put_be64(s, value);
  EXPECT_EQ(s, memory_of(htobe64(value)));

  // Reading back at an offset, and the raw page forms, agree.
  const std::string page = "xx" + memory_of(htobe64(value)) + memory_of(htole64(value));
  EXPECT_EQ(be64_at(page, 2), value);
  EXPECT_EQ(le64_at(page, 10), value);
  EXPECT_EQ(be32_at(page, 2), 0x01020304u);
  EXPECT_EQ(le32_at(page, 10), 0x05060708u);
  EXPECT_EQ(be16_at(page, 2), 0x0102u);
  EXPECT_EQ(be24_at(page, 2), be32_at(page, 2) >> 8);
  EXPECT_EQ(le16_at(page, 10), 0x0708u);
  EXPECT_EQ(load_be<std::uint64_t>(page.data() + 2), value);
  EXPECT_EQ(load_le<std::uint64_t>(page.data() + 10), value);
  char raw[8];
  store_be<std::uint32_t>(raw, 0xA1B2C3D4u);
  EXPECT_EQ(std::string(raw, 4), memory_of(htobe32(0xA1B2C3D4u)));
  store_le<std::int32_t>(raw, -2);
  EXPECT_EQ(load_le<std::int32_t>(raw), -2);
}

TEST(Bytes, ShortInputsReadAsZeroAndNeverPastTheEnd) {
  // Each view is cut out of a longer buffer, so a read past the view's end
  // would see the 0xFF bytes after it and give a non-zero value.
  const std::string backing = std::string("\x01\x02\x03", 3) + std::string(16, '\xFF');
  const std::string_view three(backing.data(), 3);
  struct Case {
    std::size_t at;
    std::uint64_t le16, le32, le64;
  } cases[] = {
      {0, 0x0201, 0, 0},
      {1, 0x0302, 0, 0},
      {2, 0, 0, 0},
      {3, 0, 0, 0},
      {~std::size_t{0}, 0, 0, 0},  // an offset that would wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le16_at(three, c.at), c.le16) << c.at;
    EXPECT_EQ(le32_at(three, c.at), c.le32) << c.at;
    EXPECT_EQ(le64_at(three, c.at), c.le64) << c.at;
    EXPECT_EQ(be16_at(three, c.at), c.le16 ? static_cast<std::uint16_t>((c.le16 >> 8) | (c.le16 << 8)) : 0) << c.at;
  }
  EXPECT_EQ(be24_at(three, 0), 0x010203u);
  EXPECT_EQ(be24_at(three, 1), 0u);
  EXPECT_EQ(u8_at(three, 2), 3);
  EXPECT_EQ(u8_at(three, 3), 0);

  std::string patch = "abcd";
  EXPECT_TRUE(set_be<std::uint16_t>(patch, 2, 0x4142));
  EXPECT_EQ(patch, "abAB");
  EXPECT_FALSE(set_le<std::uint32_t>(patch, 1, 0));
  EXPECT_EQ(patch, "abAB");
}

TEST(Bytes, ReaderFailsOnceAndStaysFailed) {
  std::string s;
  put_u8(s, 7);
  put_be16(s, 0x1234);
  put_le32(s, 0xDEADBEEF);
  s += "tail";
  ByteReader r(s);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.be16(), 0x1234);
  EXPECT_EQ(r.le32(), 0xDEADBEEFu);
  EXPECT_EQ(r.remaining(), 4u);
  EXPECT_EQ(r.rest(), "tail");
  EXPECT_EQ(r.bytes(4), "tail");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u8(), 0);
  EXPECT_FALSE(r.ok());
  // A failed reader gives nothing more, even where bytes would fit.
  ByteReader short_read(s);
  EXPECT_EQ(short_read.bytes(100), "");
  EXPECT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.u8(), 0);
  EXPECT_EQ(short_read.remaining(), 0u);
  EXPECT_FALSE(ByteReader(s, s.size() + 1).ok());
}

// coreutils' base64 is the outside reference: every length from 0 to 70
// covers each padding case many times over, and the bytes run through every
// value so that each alphabet position shows up.
std::string coreutils_base64(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("base64 -w 0 '" + path + "' 2>&1").c_str(), "r");
  if (!p) return "(base64 could not be started)";
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) out = "(base64 failed: missing outside peer base64 (coreutils)?) " + out;
  return out;
}

TEST(Base64, EncodesAndDecodesAsCoreutilsOnEveryLengthUpTo70) {
  char dir[] = "/tmp/nelvo-base64-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/in";
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>((i * 37 + n * 11) & 0xFF));
    { std::ofstream(file, std::ios::binary) << data; }
    const std::string text = coreutils_base64(file);
    EXPECT_EQ(base64(data), text) << "length " << n;
    EXPECT_EQ(base64_decode(text), data) << "length " << n;
  }
  std::filesystem::remove_all(dir);
}

TEST(Base64, DecodesOnlyWhatTheEncoderWrites) {
  for (const std::string& bad : std::initializer_list<std::string>{"A", "QQ=", "QQ=A", "Q===", "====", "QR==", "QUJ=", "QU=C", "QU D", "QUJD\n",
                                "QUJD====", "-_==", std::string("QU\0D", 4)})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("QQ=="), "A");
  EXPECT_EQ(base64_decode("QUI="), "AB");
}

TEST(Base64, AppendsAfterWhatIsAlreadyThere) {
  std::string out = "head:";
  base64_append(out, "\xFF\xFE");
  base64_append(out, "M");
  EXPECT_EQ(out, "head://4=TQ==");
}

}  // namespace
}  // namespace nelvo::core
