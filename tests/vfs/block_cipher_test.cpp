/*
 * Checks the block ciphers against published vectors, Crypto++ and references built by hand, both
 * where they follow a standard and where the engine departs from it. Keys and blocks start as hex
 * text or seeded random bytes, go into a freshly keyed cipher, and run through it one block at a
 * time. Some Rijndael tests run on two code paths, chosen by a class-wide switch that the fixture
 * puts back afterwards. Twofish is also tested through a subclass that can turn on the published
 * subkey rule, so that the engine's rule can be set against it.
 */
#include <gtest/gtest.h>

#include <cryptopp/blowfish.h>
#include <cryptopp/square.h>
#include <cryptopp/twofish.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "vfs/block_ciphers.h"
#include "vfs/crypto_test_util.h"
#include "support/source_paths.h"

namespace nelvo::vfs {
namespace {

using test::hex;
using test::unhex;

// A cipher keyed with raw key bytes (no hash), without an IV.
Ref<TCipher> keyed(const TCipherClass& cls, std::string_view key) {
  // The key goes in as pointer and length, so zero bytes inside it count as key bytes.
  Ref<TCipher> c = cls.Create("", nullptr);
  c->Init(key.data(), static_cast<int>(key.size()), nullptr);
  return c;
}

// Works on its own copy, because EncryptBlock overwrites the buffer in place and callers use their
// plaintext again. EncryptBlock is given no length, so the string must hold one whole block of the
// cipher: 8 bytes for DES, 24 for 3TDES.
std::string encrypt_block(TCipher& c, std::string block) {
  c.EncryptBlock(test::bytes(block));
  return block;
}

// Copies like encrypt_block, so one ciphertext can be both decrypted and compared.
std::string decrypt_block(TCipher& c, std::string block) {
  c.DecryptBlock(test::bytes(block));
  return block;
}

// One known answer, all in hex. The plain and cipher fields are compared as text with the output
// of hex(), so they must be lower case without separators.
struct Kat {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Keys a new cipher for each row, so no state passes from one vector to the next. Decryption
// starts from the expected ciphertext, not from the one just computed; a fault in one direction
// therefore cannot hide behind the same fault in the other.
void check_kats(const TCipherClass& cls, std::initializer_list<Kat> kats) {
  for (const auto& k : kats) {
    SCOPED_TRACE(k.key);
    Ref<TCipher> c = keyed(cls, unhex(k.key));
    EXPECT_EQ(hex(encrypt_block(*c, unhex(k.plain))), k.cipher);
    EXPECT_EQ(hex(decrypt_block(*c, unhex(k.cipher))), k.plain);
  }
}

// Runs each test once per parameter: true asks for the AES instructions, false for the portable
// code. The switch is static and outlives the cipher objects, so SetUp keeps the value
// UseInstructions returns and TearDown sets it again; otherwise later tests would run on whichever
// path came last.
class RijndaelPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { m_old = TCipher_Rijndael::UseInstructions(GetParam()); }
  void TearDown() override { TCipher_Rijndael::UseInstructions(m_old); }
  bool m_old = true;
};

// FIPS-197 appendix C.1 and C.2, through the AES instructions and the portable code.
TEST_P(RijndaelPaths, Fips197) {
  check_kats(TCipher_Rijndael::Class,
             {{"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
               "69c4e0d86a7b0430d8cdb78070b4c55a"},
              {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
               "dda97ca4864cdfe06eaf70a0ec0d7191"}});
}

// 32-byte keys: the engine's expansion, so not FIPS-197 C.3, and every block decrypts back.
TEST_P(RijndaelPaths, VariantKeyDecryptsBack) {
  const std::string key = unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Ref<TCipher> c = keyed(TCipher_Rijndael::Class, key);
  // The cast holds because the object came from TCipher_Rijndael::Class. A 32-byte key keeps the
  // usual 14 rounds; only the expansion differs.
  EXPECT_EQ(static_cast<TCipher_Rijndael&>(*c).Rounds(), 14);
  const std::string ct = encrypt_block(*c, unhex("00112233445566778899aabbccddeeff"));
  // This is the C.3 ciphertext for the same key and block, so a match would mean that the standard
  // expansion had been used.
  EXPECT_NE(hex(ct), "8ea2b7ca516745bfeafc49904b496089");
  // With no published answer for this variant, the round trip has to show that both directions
  // agree. The fixed seed lets a failing block be reproduced.
  std::mt19937 rng(197);
  for (int i = 0; i < 200; ++i) {
    const std::string p = test::random_bytes(rng, 16);
    EXPECT_EQ(decrypt_block(*c, encrypt_block(*c, p)), p);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, RijndaelPaths, ::testing::Values(true, false));

// The 60 words equal the fixture that scripts/vfs/rijndael256_expansion.py
// computes from the expansion's four steps.
TEST(VfsBlockCipher, RijndaelVariantExpansionFixture) {
  std::ifstream in(nelvo::testing::source_dir().string() + "/tests/vfs/data/rijndael256_expansion.txt");
  ASSERT_TRUE(in);
  std::string key, words;
  int lines = 0;
  // Each entry is a key and its expanded words, both in hex and split by white space. The loop
  // ends at the end of the file or at a key without words.
  while (in >> key >> words) {
    const std::string k = unhex(key);
    const auto w = RijndaelKeyExpansion(reinterpret_cast<const std::uint8_t*>(k.data()), 32);
    EXPECT_EQ(hex(w.data(), w.size()), words) << key;
    ++lines;
  }
  // An empty or shortened fixture would compare little or nothing and still pass the loop, so a
  // minimum number of entries is required.
  EXPECT_GE(lines, 8);

  // FIPS-197 A.3: words 8 to 11 are AES-256's, word 12 is not.
  const std::string k = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto w = RijndaelKeyExpansion(reinterpret_cast<const std::uint8_t*>(k.data()), 32);
  // 14 rounds need 15 round keys of 16 bytes: 240 bytes, or 60 words. The test must stop here on a
  // wrong size, since the next lines read at fixed offsets.
  ASSERT_EQ(w.size(), 240u);
  // Word n starts at byte 4 * n, so words 8 to 11 are the 16 bytes from offset 32, and word 12 is
  // the 4 bytes from offset 48.
  EXPECT_EQ(hex(w.data() + 32, 16), "9ba354118e6925afa51a8b5f2067fcde");
  EXPECT_NE(hex(w.data() + 48, 4), "a8b09c1a");
}

TEST(VfsBlockCipher, ShortKeysAreZeroExtended) {
  std::mt19937 rng(10);
  const std::string plain = test::random_bytes(rng, 16);
  const std::string k10 = test::random_bytes(rng, 10);
  Ref<TCipher> a = keyed(TCipher_Rijndael::Class, k10);
  // 10 key bytes and 6 zeros make 16. The 10 rounds checked below show that a short key goes up to
  // the next key length, 16, and not to the full 32.
  Ref<TCipher> b = keyed(TCipher_Rijndael::Class, k10 + std::string(6, '\0'));
  EXPECT_EQ(static_cast<TCipher_Rijndael&>(*a).Rounds(), 10);
  EXPECT_EQ(encrypt_block(*a, plain), encrypt_block(*b, plain));

  const std::string k20 = test::random_bytes(rng, 20);
  a = keyed(TCipher_Twofish::Class, k20);
  // For Twofish, 20 bytes grow to 24, the middle one of its three key lengths.
  b = keyed(TCipher_Twofish::Class, k20 + std::string(4, '\0'));
  EXPECT_EQ(encrypt_block(*a, plain), encrypt_block(*b, plain));

  // A key longer than the key size is cut.
  const std::string k40 = test::random_bytes(rng, 40);
  a = keyed(TCipher_Rijndael::Class, k40);
  // Rijndael's key size is 32, so the last 8 of the 40 bytes must have no effect.
  b = keyed(TCipher_Rijndael::Class, k40.substr(0, 32));
  EXPECT_EQ(encrypt_block(*a, plain), encrypt_block(*b, plain));
}

TEST(VfsBlockCipher, DesPublishedVectors) {
  // The last two keys give DES the same subkey in every round, so encryption and decryption
  // coincide there; only the first two rows can show a wrong subkey order.
  check_kats(TCipher_1DES::Class, {{"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
                                   {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
                                   {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
                                   {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"}});
}

// With three equal keys, encrypt, decrypt, encrypt comes down to a single encryption. This fixes
// the middle stage as a decryption: three encryptions in a row would not match plain DES.
TEST(VfsBlockCipher, TripleDesWithOneKeyIsDes) {
  std::mt19937 rng(3);
  for (int i = 0; i < 20; ++i) {
    const std::string k = test::random_bytes(rng, 8), p = test::random_bytes(rng, 8);
    Ref<TCipher> des = keyed(TCipher_1DES::Class, k);
    Ref<TCipher> tdes = keyed(TCipher_3DES::Class, k + k + k);
    EXPECT_EQ(encrypt_block(*tdes, p), encrypt_block(*des, p));
    EXPECT_EQ(decrypt_block(*tdes, encrypt_block(*tdes, p)), p);
  }
}

// 3TDES: three DES stages over the three parts with w1 and w2 exchanged in
// between; a 16-byte key makes the third DES key eight zero bytes.
TEST(VfsBlockCipher, TripleTdesStagesAndExchanges) {
  std::mt19937 rng(25);
  const std::string key = test::random_bytes(rng, 16);
  const std::string plain = test::random_bytes(rng, 24);
  Ref<TCipher> c = keyed(TCipher_3TDES::Class, key);
  const std::string ct = encrypt_block(*c, plain);
  EXPECT_EQ(decrypt_block(*c, ct), plain);

  // Runs one DES key over the three 8-byte parts separately, so nothing moves between parts inside
  // a stage.
  auto stage = [&](std::string block, const std::string& k, bool enc) {
    Ref<TCipher> d = keyed(TCipher_1DES::Class, k);
    for (int i = 0; i < 3; ++i) {
      const std::string part = block.substr(8 * i, 8);
      block.replace(8 * i, 8, enc ? encrypt_block(*d, part) : decrypt_block(*d, part));
    }
    return block;
  };
  // Swaps two 32-bit words by their index in the 24-byte block. Words 1 and 2 are bytes 4 to 7 and
  // 8 to 11, so the swap crosses from the first part into the second.
  auto exchange = [](std::string b, int i, int j) {
    for (int n = 0; n < 4; ++n) std::swap(b[4 * i + n], b[4 * j + n]);
    return b;
  };
  const std::string k1 = key.substr(0, 8), k2 = key.substr(8, 8), k3(8, '\0');
  const std::string s1 = stage(plain, k1, true);
  // Read from the inside out: encrypt with k1, swap, decrypt with k2, swap again, encrypt with k3.
  const std::string want = stage(exchange(stage(exchange(s1, 1, 2), k2, false), 1, 2), k3, true);
  EXPECT_EQ(hex(ct), hex(want));
  // The same chain with words 3 and 4 swapped too, which would also mix the third part in. The
  // cipher must not match it: its third part goes through the stages alone.
  const std::string other =
      stage(exchange(exchange(stage(exchange(exchange(s1, 1, 2), 3, 4), k2, false), 1, 2), 3, 4), k3, true);
  EXPECT_NE(hex(ct), hex(other));
}

TEST(VfsBlockCipher, BlowfishPublishedVectorsAndCryptopp) {
  check_kats(TCipher_Blowfish::Class, {{"0000000000000000", "0000000000000000", "4ef997456198dd78"},
                                       {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
                                       {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
                                       {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"}});
  // The published rows have 8-byte keys; Crypto++ serves as the reference for 32-byte ones.
  std::mt19937 rng(21);
  for (int i = 0; i < 20; ++i) {
    const std::string k = test::random_bytes(rng, 32), p = test::random_bytes(rng, 8);
    CryptoPP::Blowfish::Encryption ref(reinterpret_cast<const CryptoPP::byte*>(k.data()), k.size());
    std::string want(8, '\0');
    ref.ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(p.data()), test::bytes(want));
    Ref<TCipher> c = keyed(TCipher_Blowfish::Class, k);
    EXPECT_EQ(hex(encrypt_block(*c, p)), hex(want));
    EXPECT_EQ(decrypt_block(*c, want), p);
  }
  Ref<TCipher> c = TCipher_Blowfish::Class.Create("", nullptr);
  // Blowfish repeats the key bytes over its subkeys, and an empty key has nothing to repeat, so
  // Init must refuse it.
  EXPECT_THROW(c->Init("", 0, nullptr), std::invalid_argument);
}

// Twofish with the published odd-subkey rule switched on, for comparing only.
class PublishedTwofish : public TCipher_Twofish {
 public:
  // The flag is set in the constructor so that it is in place before Init expands the key.
  explicit PublishedTwofish(TProtection* inner, bool published) : TCipher_Twofish(inner) {
    m_published_odd_subkeys = published;
  }
  // Reads one of the 40 subkeys from the schedule, which is filled only after Init. The index is
  // not checked and must be 0 to 39; memcpy avoids any demand on alignment.
  std::uint32_t Subkey(int i) {
    std::uint32_t w;
    std::memcpy(&w, KeySchedule() + 4 * i, 4);
    return w;
  }
};

// Constructs the subclass directly, since the class factory offers no way to choose the rule.
Ref<PublishedTwofish> twofish(std::string_view key, bool published) {
  Ref<PublishedTwofish> c(new PublishedTwofish(nullptr, published));
  c->Init(key.data(), static_cast<int>(key.size()), nullptr);
  return c;
}

// The known-answer tables of the Twofish paper.
TEST(VfsBlockCipher, TwofishPublishedRule) {
  // The first three rows form a chain: each ciphertext is the next row's plaintext, and the third
  // key is the first ciphertext. The last two rows cover 24-byte and 32-byte keys.
  const Kat kats[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {"00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a",
       "d491db16e7b1c39e86cb086b789f5419"},
      {"9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419",
       "019f9809de1711858faac3a3ba20fbc3"},
      {"0123456789abcdeffedcba98765432100011223344556677", "00000000000000000000000000000000",
       "cfd1d2e5a9be9cdf501f13b892bd2248"},
      {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
       "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
  };
  for (const auto& k : kats) {
    SCOPED_TRACE(k.key);
    auto c = twofish(unhex(k.key), true);
    EXPECT_EQ(hex(encrypt_block(*c, unhex(k.plain))), k.cipher);
    EXPECT_EQ(hex(decrypt_block(*c, unhex(k.cipher))), k.plain);
  }
  std::mt19937 rng(26);
  for (int len : {16, 24, 32}) {
    for (int i = 0; i < 10; ++i) {
      const std::string key = test::random_bytes(rng, static_cast<std::size_t>(len));
      const std::string p = test::random_bytes(rng, 16);
      CryptoPP::Twofish::Encryption ref(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
      std::string want(16, '\0');
      ref.ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(p.data()), test::bytes(want));
      auto c = twofish(key, true);
      EXPECT_EQ(hex(encrypt_block(*c, p)), hex(want)) << len;
    }
  }
}

// The engine's rule: even subkeys as published, odd ones not; other
// ciphertext that still decrypts back.
TEST(VfsBlockCipher, TwofishEngineRule) {
  std::mt19937 rng(5);
  for (int len : {16, 32}) {
    const std::string key = test::random_bytes(rng, static_cast<std::size_t>(len));
    auto published = twofish(key, true);
    auto engine = twofish(key, false);
    for (int i = 0; i < 40; i += 2) EXPECT_EQ(engine->Subkey(i), published->Subkey(i)) << i;
    int odd_differ = 0;
    for (int i = 1; i < 40; i += 2) odd_differ += engine->Subkey(i) != published->Subkey(i);
    // All 20 odd subkeys must differ, not just some of them.
    EXPECT_EQ(odd_differ, 20);
    const std::string p = test::random_bytes(rng, 16);
    EXPECT_NE(encrypt_block(*engine, p), encrypt_block(*published, p));
    EXPECT_EQ(decrypt_block(*engine, encrypt_block(*engine, p)), p);
  }
  // The database cipher class uses the engine's rule.
  const std::string key = unhex("00000000000000000000000000000000");
  // Made by the factory without touching the flag, so this checks the default. The value is the
  // first published ciphertext for the same zero key and block.
  Ref<TCipher> c = keyed(TCipher_Twofish::Class, key);
  EXPECT_NE(hex(encrypt_block(*c, std::string(16, '\0'))), "9f589f5cf6122c32b6bfec2f2ae8c35a");
}

TEST(VfsBlockCipher, SquareEqualsCryptopp) {
  std::mt19937 rng(27);
  for (int i = 0; i < 50; ++i) {
    const std::string key = test::random_bytes(rng, 16), p = test::random_bytes(rng, 16);
    CryptoPP::Square::Encryption ref(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    std::string want(16, '\0');
    ref.ProcessBlock(reinterpret_cast<const CryptoPP::byte*>(p.data()), test::bytes(want));
    Ref<TCipher> c = keyed(TCipher_Square::Class, key);
    // Stops at the first mismatch, as a wrong table or round would fail all 50 passes alike.
    ASSERT_EQ(hex(encrypt_block(*c, p)), hex(want)) << i;
    EXPECT_EQ(decrypt_block(*c, want), p);
  }
}

TEST(VfsBlockCipher, ClassTable) {
  // The key column is the size a cipher reports before any key is set, not the only length it
  // takes: Rijndael reports 32 and also runs with 16.
  struct {
    const TCipherClass* cls;
    int block, key;
    const char* message;
  } rows[] = {
      {&TCipher_Rijndael::Class, 16, 32, "TCipher_Rijndael.TestVector not implemented 20"},
      {&TCipher_Blowfish::Class, 8, 56, "TCipher_Blowfish.TestVector not implemented 21"},
      {&TCipher_1DES::Class, 8, 8, "TCipher_1DES.TestVector not implemented"},
      {&TCipher_3DES::Class, 8, 24, "TCipher_3DES.TestVector not implemented 24"},
      {&TCipher_3TDES::Class, 24, 24, "TCipher_3TDES.TestVector not implemented 25"},
      {&TCipher_Twofish::Class, 16, 32, "TCipher_Twofish.TestVector not implemented 26"},
      {&TCipher_Square::Class, 16, 16, "TCipher_Square.TestVector not implemented 27"},
  };
  for (const auto& r : rows) {
    Ref<TCipher> c = r.cls->Create("", nullptr);
    EXPECT_STREQ(c->ClassName(), r.cls->Name);
    EXPECT_EQ(c->BlockSize(), r.block) << r.cls->Name;
    EXPECT_EQ(c->KeySize(), r.key) << r.cls->Name;
    // Returning normally counts as a failure. The message is compared in full, and the 1DES text
    // is the one without a number at its end.
    try {
      c->TestVector();
      ADD_FAILURE() << r.cls->Name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

}  // namespace
}  // namespace nelvo::vfs
