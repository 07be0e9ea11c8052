#include "fs/cache.h"

#include <openssl/sha.h>

#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace nelvo::fs {
namespace {

std::string utf16le(const WideString& w) {
  std::string out;
  for (char16_t c : w) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(Cache, AvatarNameIsTheGroupedHashOfNameAndSuffix) {
  tcache cache;
  const crypto::tcrypto c;
  // Find a name whose text picks SHA-1, so OpenSSL can give the reference.
  WideString name;
  for (int i = 0; i < 1000 && name.empty(); ++i) {
    WideString candidate = utf8_to_wide("alice" + std::to_string(i));
    if (c.hash_row_for(candidate + u"Avatar") == 0) name = candidate;
  }
  ASSERT_FALSE(name.empty());
  const std::string bytes = utf16le(name + u"Avatar");
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string expected;
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    if (i > 0 && i % 2 == 0) expected += ' ';
    static const char* hex = "0123456789ABCDEF";
    expected += hex[digest[i] >> 4];
    expected += hex[digest[i] & 15];
  }
  const WideString got = cache.avatar_file_name(name);
  EXPECT_EQ(wide_to_utf8(got), expected);
  EXPECT_EQ(got.size(), 49u);  // 40 digits in ten groups
  EXPECT_EQ(cache.avatar_file_name(name), got);
  EXPECT_NE(cache.avatar_file_name(name + u"x"), got);
  EXPECT_FALSE(cache.avatar_file_name(u"").empty());
}

}  // namespace
}  // namespace nelvo::fs
