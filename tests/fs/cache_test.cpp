/*
 * Checks the file names the cache derives by hashing a name together with a suffix and grouping
 * the hex digits in fours. The avatar name is compared with a digest computed by OpenSSL, the
 * other kinds with the project's own hash and grouping functions. Names bound to a machine also
 * mix in its ID, which the test varies through two made-up network folders.
 */
#include "fs/cache.h"

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/os.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "support/sandbox.h"

namespace nelvo::fs {
namespace {

// Gives the hashed text as bytes, low byte first, since the hash runs over UTF-16LE.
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
  // The text itself decides which algorithm hashes it, so candidates "alice0", "alice1" and so on
  // are tried until one lands on row 0. The suffix is included in the check because it is part of
  // the hashed text.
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
    // Two bytes are four digits, so a space goes before each even byte except the first: 40 digits
    // and 9 spaces make 49 characters.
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
  // An empty name still yields a file name, because the suffix is hashed in any case.
  EXPECT_FALSE(cache.avatar_file_name(u"").empty());
}

TEST(Cache, NamesOfEachKind) {
  const tcache cache;
  const crypto::tcrypto c;
  for (const WideString& name : {WideString(u"alice@example.org"), WideString(u""), WideString(u"b\u00fcro")}) {
    EXPECT_EQ(cache.reference_file_name(name), core::tutil::group_by_four(c.hash_text(name + u"Reference")));
    EXPECT_EQ(cache.profile_file_name(name), core::tutil::group_by_four(c.hash_text(name + u"Profile")));
    EXPECT_EQ(cache.profile_file_name(name), cache.profile_file_name(name));
    const WideString key = cache.cache_key(name);
    // The key uses just the first 20 digits of the hash; in groups of four that makes 20 digits
    // and 4 spaces, 24 characters, with spaces at 4, 9, 14 and 19.
    EXPECT_EQ(key, core::tutil::group_by_four(c.hash_text(name + u"Cache").substr(0, 20)));
    ASSERT_EQ(key.size(), 24u);
    for (std::size_t at : {4u, 9u, 14u, 19u}) EXPECT_EQ(key[at], u' ') << at;
  }
}

TEST(Cache, MachineBoundNamesDifferBetweenComputers) {
  namespace stdfs = std::filesystem;
  // Builds a network folder with a single card, eth0, and points a tos object at it, so the
  // machine ID comes from the given address and not from the real computer.
  auto machine = [](const testing::TempDir& net, const char* address) {
    stdfs::create_directories(net.path() / "eth0" / "device");
    std::ofstream(net.path() / "eth0" / "address") << address << "\n";
    auto os = std::make_unique<core::tos>();
    os->set_sys_class_net(net.path());
    return os;
  };
  testing::TempDir net1, net2;
  auto one = machine(net1, "00:11:22:33:44:55");
  auto two = machine(net2, "00:11:22:33:44:56");
  // The caches get raw pointers, so the two tos objects are declared first and outlive them. Their
  // addresses differ in the last digit only, which must be enough to change the name.
  const tcache a(one.get()), b(two.get());
  const crypto::tcrypto c;
  EXPECT_EQ(a.machine_file_name(u"sharel"),
            core::tutil::group_by_four(c.hash_text(u"sharel" + one->machine_id(0))));
  EXPECT_EQ(a.machine_file_name(u"sharel"), a.machine_file_name(u"sharel"));
  EXPECT_NE(a.machine_file_name(u"sharel"), b.machine_file_name(u"sharel"));
}

}  // namespace
}  // namespace nelvo::fs
