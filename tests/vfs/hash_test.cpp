/*
 * Checks the MD4, RIPEMD-128 and RIPEMD-256 classes against fixed digests and against Crypto++,
 * then their state rules and in-place buffer runs. A hash object is made from its class descriptor
 * and driven in the order Start, Feed, Finish, Digest; the digest comes out as raw bytes and is
 * compared as hex text. Input may arrive whole or in pieces with the same result. ProcessBuffer is
 * the other way in and needs no Start from the caller.
 */
#include <gtest/gtest.h>

// Must come before md4.h, which reads it: Crypto++ keeps MD4 in its Weak namespace and warns when
// the macro is not set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md4.h>
#include <cryptopp/ripemd.h>

#include <cstring>
#include <random>
#include <string>

#include "vfs/crypto_test_util.h"
#include "vfs/hashes.h"

namespace nelvo::vfs {
namespace {

using test::hex;

std::string digest_of(const THashClass& cls, std::string_view data) {
  Ref<THash> h = cls.Create();
  h->Start();
  h->Feed(data.data(), static_cast<std::int64_t>(data.size()));
  h->Finish();
  return hex(h->Digest(), static_cast<std::size_t>(h->DigestLength()));
}

// 62 bytes: with the padding byte and the 8-byte length it no longer fits one 64-byte block, so
// Finish has to process a second.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
std::string digits80() {
  std::string s;
  for (int i = 0; i < 8; ++i) s += "1234567890";
  return s;
}

struct Vector {
  std::string message;
  const char* md4;
  const char* ripemd128;
  const char* ripemd256;
};

// RFC 1320 appendix A.5, and the RIPEMD-128/256 vectors of their authors.
TEST(VfsHash, PublishedVectors) {
  const Vector vectors[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0", "cdf26213a150dc3ecb610f18f6b38b46",
       "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24", "86be7afa339d0fc7cfc785e72f578d33",
       "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d", "c14a12199c66e4ba84636b0f69144c77",
       "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
      {"message digest", "d9130a8164549fe818874806e1c7014b", "9e327b3d6e523062afc1132d7df9d1b8",
       "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9", "fd2aa607f71dc8f510714922b371834e",
       "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
      {kAlnum, "043f8582f241db351ce627e153e7f0e4", "d1e959eb179c911faea4624c60c5c702",
       "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
      {digits80(), "e33b4ddc9c38f2199c3e7b164fcc0536", "3f45ef194732c2dbb2c4a2c769795fa3",
       "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.message);
    EXPECT_EQ(digest_of(THash_MD4::Class, v.message), v.md4);
    EXPECT_EQ(digest_of(THash_RipeMD128::Class, v.message), v.ripemd128);
    EXPECT_EQ(digest_of(THash_RipeMD256::Class, v.message), v.ripemd256);
  }
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding fills a block of its own.
  const std::string million(1000000, 'a');
  EXPECT_EQ(digest_of(THash_RipeMD128::Class, million), "4a7f5723f954eba1216c9d8f6320431f");
  EXPECT_EQ(digest_of(THash_RipeMD256::Class, million),
            "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978");
}

template <class H>
std::string cryptopp_digest(std::string_view data) {
  H h;
  std::string out(h.DigestSize(), '\0');
  h.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(out.data()),
                    reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  return hex(out);
}

// Random inputs of every length 0..1000 (55, 56, 63, 64, 65 among them), fed
// whole and in random pieces, equal Crypto++.
TEST(VfsHash, EqualsCryptoppOnRandomInputs) {
  std::mt19937 rng(1320);
  for (std::size_t len = 0; len <= 1000; ++len) {
    const std::string data = test::random_bytes(rng, len);
    const std::string want[3] = {cryptopp_digest<CryptoPP::Weak::MD4>(data),
                                 cryptopp_digest<CryptoPP::RIPEMD128>(data),
                                 cryptopp_digest<CryptoPP::RIPEMD256>(data)};
    const THashClass* classes[3] = {&THash_MD4::Class, &THash_RipeMD128::Class, &THash_RipeMD256::Class};
    for (int c = 0; c < 3; ++c) {
      ASSERT_EQ(digest_of(*classes[c], data), want[c]) << classes[c]->Name << " length " << len;
      Ref<THash> h = classes[c]->Create();
      h->Start();
      std::size_t at = 0;
      while (at < len) {
        // Pieces run from 0 to 129 bytes, so one can be empty, end inside a block or span two
        // whole blocks. An empty piece leaves at unchanged and the loop draws again.
        const std::size_t piece = std::min<std::size_t>(len - at, rng() % 130);
        h->Feed(data.data() + at, static_cast<std::int64_t>(piece));
        at += piece;
      }
      // Zero and negative lengths must add nothing; placed before Finish, any byte they took in
      // would change the digest.
      h->Feed(data.data(), 0);
      h->Feed(data.data(), -5);
      h->Finish();
      ASSERT_EQ(hex(h->Digest(), static_cast<std::size_t>(h->DigestLength())), want[c])
          << classes[c]->Name << " in pieces, length " << len;
    }
  }
}

TEST(VfsHash, ClassTableAndRefusals) {
  EXPECT_EQ(THash_MD4::Class.DigestLength, 16);
  EXPECT_EQ(THash_RipeMD128::Class.DigestLength, 16);
  EXPECT_EQ(THash_RipeMD256::Class.DigestLength, 32);
  // Compares addresses: the default is the very descriptor object, not an equal copy.
  EXPECT_EQ(DefaultKeyHash(), &THash_RipeMD256::Class);
  struct {
    const THashClass* cls;
    const char* message;
  } cases[] = {{&THash_MD4::Class, "THash_MD4.TestVector not implemented 28"},
               {&THash_RipeMD128::Class, "THash_RipeMD128.TestVector not implemented 30"},
               {&THash_RipeMD256::Class, "THash_RipeMD256.TestVector not implemented 31"}};
  for (const auto& c : cases) {
    Ref<THash> h = c.cls->Create();
    try {
      // A normal return reaches ADD_FAILURE; the expected path is the throw, whose text must match
      // exactly.
      h->TestVector();
      ADD_FAILURE() << c.cls->Name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    std::uint8_t data[8] = {};
    EXPECT_THROW(h->ProcessBuffer(data, 8, actErase), std::runtime_error);
  }
}

// Finish leaves the digest readable and does not reset; Start does.
TEST(VfsHash, FinishKeepsStateStartResets) {
  Ref<THash> h = THash_RipeMD128::Class.Create();
  h->Start();
  h->Feed("abc", 3);
  h->Finish();
  EXPECT_EQ(hex(h->Digest(), 16), "c14a12199c66e4ba84636b0f69144c77");
  // No Start here, so these bytes join the state left by the first Finish and the digest differs
  // from that of "abc" alone.
  h->Feed("abc", 3);
  h->Finish();
  EXPECT_NE(hex(h->Digest(), 16), "c14a12199c66e4ba84636b0f69144c77");
  h->Start();
  h->Feed("abc", 3);
  h->Finish();
  EXPECT_EQ(hex(h->Digest(), 16), "c14a12199c66e4ba84636b0f69144c77");
}

// Protection runs of a hash: digest leaves data alone, encrypt then decrypt
// restores it, overwrite replaces each piece by its digest.
TEST(VfsHash, ProtectionRuns) {
  std::mt19937 rng(5136);
  const std::string data = test::random_bytes(rng, 100);
  Ref<THash> h = THash_RipeMD256::Class.Create();

  std::string buf = data;
  // No Start is called first: the digest still equals that of the 100 bytes alone, so
  // ProcessBuffer sets up the state itself.
  h->ProcessBuffer(buf.data(), 100, actDigest);
  EXPECT_EQ(buf, data);
  EXPECT_EQ(hex(h->Digest(), 32), digest_of(THash_RipeMD256::Class, data));

  // 100 is no multiple of the 32-byte digest, so the round trip also covers an uneven length.
  h->ProcessBuffer(buf.data(), 100, actEncrypt);
  EXPECT_NE(buf, data);
  h->ProcessBuffer(buf.data(), 100, actDecrypt);
  EXPECT_EQ(buf, data);

  buf = data;
  // The run covers 40 of the 100 bytes: the first 32 become the digest of their old content, the
  // next 8 are a shorter piece, and bytes from 40 on lie outside the run and must stay as they
  // were.
  h->ProcessBuffer(buf.data(), 40, actOverwrite);
  EXPECT_EQ(hex(buf.substr(0, 32)), digest_of(THash_RipeMD256::Class, data.substr(0, 32)));
  EXPECT_EQ(buf.substr(40), data.substr(40));
}

}  // namespace
}  // namespace nelvo::vfs
