#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vfs/block_ciphers.h"
#include "vfs/crypto_test_util.h"

namespace nelvo::vfs {
namespace {

using test::hex;

const TCipherClass* const kClasses[] = {&TCipher_Rijndael::Class, &TCipher_Blowfish::Class, &TCipher_1DES::Class,
                                        &TCipher_3DES::Class,     &TCipher_3TDES::Class,    &TCipher_Twofish::Class,
                                        &TCipher_Square::Class};

std::string encrypted(TCipher& c, std::string data) {
  c.EncryptBuffer(data.data(), data.data(), static_cast<std::int64_t>(data.size()));
  return data;
}

std::string decrypted(TCipher& c, std::string data) {
  c.DecryptBuffer(data.data(), data.data(), static_cast<std::int64_t>(data.size()));
  return data;
}

std::string feedback(TCipher& c) { return std::string(reinterpret_cast<char*>(c.Feedback()), c.BlockSize()); }

TEST(VfsCipher, EveryModeEveryLengthRoundTrips) {
  std::mt19937 rng(5135);
  for (const TCipherClass* cls : kClasses) {
    Ref<TCipher> c = cls->Create("a password", nullptr);
    for (int m = 0; m < 8; ++m) {
      const auto mode = static_cast<TChainMode>(m);
      c->set_mode(mode);
      for (int n = 0; n <= 100; ++n) {
        SCOPED_TRACE(::testing::Message() << cls->Name << " mode " << m << " length " << n);
        const std::string data = test::random_bytes(rng, static_cast<std::size_t>(n));
        c->Rewind();
        const std::string ct = encrypted(*c, data);
        const std::string mac = feedback(*c);
        c->Rewind();
        const std::string back = decrypted(*c, ct);
        if (m <= 4) {
          ASSERT_EQ(back, data);
          if (n >= c->BlockSize()) {
            EXPECT_NE(ct, data);
          }
          continue;
        }
        // Authentication modes leave the data alone; both directions give one value,
        // and every byte enters it.
        ASSERT_EQ(ct, data);
        ASSERT_EQ(feedback(*c), mac);
        if (n > 0) {
          std::string changed = data;
          changed.back() ^= 1;
          c->Rewind();
          encrypted(*c, changed);
          EXPECT_NE(feedback(*c), mac);
        }
      }
    }
  }
}

// Shorter than a block in modes 0 and 1: only the tail step, in XOR E(F).
TEST(VfsCipher, ShortBufferIsTheTailRule) {
  for (const TCipherClass* cls : kClasses) {
    Ref<TCipher> c = cls->Create("tail", nullptr);
    const int b = c->BlockSize();
    std::string e_f(reinterpret_cast<char*>(c->Vector()), b);
    c->EncryptBlock(test::bytes(e_f));
    for (auto mode : {modeXorChain, modeCBC}) {
      c->set_mode(mode);
      c->Rewind();
      const std::string data(static_cast<std::size_t>(b - 1), 'x');
      const std::string ct = encrypted(*c, data);
      for (int i = 0; i < b - 1; ++i) EXPECT_EQ(ct[i], char(data[i] ^ e_f[i])) << cls->Name;
    }
  }
}

// Whole blocks first, the rest after: the same bytes as one call. Rewind
// between the calls restarts from the vector; size 0 changes nothing.
TEST(VfsCipher, CallsChainUntilRewind) {
  std::mt19937 rng(2);
  for (const TCipherClass* cls : kClasses) {
    Ref<TCipher> c = cls->Create("chain", nullptr);
    const auto b = static_cast<std::size_t>(c->BlockSize());
    const std::string data = test::random_bytes(rng, 5 * b + 3);
    for (int m = 0; m < 5; ++m) {
      c->set_mode(static_cast<TChainMode>(m));
      c->Rewind();
      const std::string whole = encrypted(*c, data);
      c->Rewind();
      std::string split = encrypted(*c, data.substr(0, 2 * b));
      const std::string before = feedback(*c);
      encrypted(*c, std::string());
      EXPECT_EQ(feedback(*c), before);
      split += encrypted(*c, data.substr(2 * b));
      EXPECT_EQ(hex(split), hex(whole)) << cls->Name << " mode " << m;
      c->Rewind();
      const std::string first = encrypted(*c, data.substr(0, 2 * b));
      c->Rewind();
      EXPECT_EQ(encrypted(*c, data.substr(0, 2 * b)), first);
    }
  }
}

TEST(VfsCipher, NotInitializedRaisesCode3) {
  for (const TCipherClass* cls : kClasses) {
    Ref<TCipher> c = cls->Create("", nullptr);
    std::uint8_t buf[8] = {};
    EXPECT_THROW(c->EncryptBuffer(buf, buf, 8), ECipherException);
    c->InitKey("key", nullptr);
    c->EncryptBuffer(buf, buf, 8);
    c->Scrub();
    try {
      c->EncryptBuffer(buf, buf, 8);
      ADD_FAILURE() << cls->Name;
    } catch (const ECipherException& e) {
      EXPECT_EQ(e.code(), 3);
      EXPECT_EQ(std::string(e.what()),
                std::string(cls->Name) + " is not initialized call Init() or InitKey() before.");
    }
    EXPECT_THROW(c->ProcessBuffer(buf, 8, actEncrypt), ECipherException);
    EXPECT_THROW(c->DecryptBuffer(buf, buf, 8), ECipherException);
  }
}

// The key is the digest of the key text (cut to the key size); the vector is
// E(fill block) without an IV and the fill block with the cipher's own vector
// as IV; the hash object no longer holds the digest in clear.
TEST(VfsCipher, InitKeyDerivation) {
  const std::string text = "correct horse";
  for (const TCipherClass* cls : kClasses) {
    SCOPED_TRACE(cls->Name);
    Ref<THash> h = THash_RipeMD256::Create();
    h->Start();
    h->Feed(text.data(), static_cast<std::int64_t>(text.size()));
    h->Finish();
    const std::string digest(reinterpret_cast<char*>(h->Digest()), 32);

    Ref<TCipher> c = cls->Create(text, nullptr);
    Ref<TCipher> raw = cls->Create("", nullptr);
    raw->Init(digest.data(), std::min(32, raw->KeySize()), nullptr);
    const int b = c->BlockSize();
    std::string fill(static_cast<std::size_t>(b), char(kVectorFillByte));
    EXPECT_EQ(hex(c->Vector(), b), hex(raw->Vector(), b));
    raw->EncryptBlock(test::bytes(fill));
    EXPECT_EQ(hex(c->Vector(), b), hex(fill));
    EXPECT_EQ(feedback(*c), std::string(reinterpret_cast<char*>(c->Vector()), b));
    EXPECT_NE(hex(c->HashObject()->Digest(), 32), hex(digest));

    c->InitKey(text, c->Vector());
    EXPECT_EQ(hex(c->Vector(), b), hex(std::string(static_cast<std::size_t>(b), char(kVectorFillByte))));
  }
  // An empty text derives the key from the digest of nothing.
  Ref<TCipher> a = TCipher_Square::Class.Create("", nullptr);
  a->InitKey("", nullptr);
  Ref<TCipher> b = TCipher_Square::Class.Create("", nullptr);
  b->InitKey("", nullptr);
  EXPECT_EQ(encrypted(*a, std::string(40, 'q')), encrypted(*b, std::string(40, 'q')));
}

TEST(VfsCipher, SelectHashClass) {
  Ref<TCipher> c = TCipher_Rijndael::Class.Create("pw", nullptr);
  EXPECT_EQ(static_cast<TCipher_Rijndael&>(*c).Rounds(), 14);
  THash* first = c->HashObject();
  c->SelectHashClass(&THash_RipeMD256::Class);
  EXPECT_EQ(c->HashObject(), first);
  c->SelectHashClass(&THash_RipeMD128::Class);
  c->InitKey("pw", nullptr);
  EXPECT_EQ(static_cast<TCipher_Rijndael&>(*c).Rounds(), 10);
  EXPECT_STREQ(c->HashObject()->ClassName(), "THash_RipeMD128");
}

// A chain of protections: encryption runs the inner one first, decryption undoes both.
TEST(VfsCipher, ProtectionChain) {
  Ref<TCipher> inner = TCipher_Blowfish::Class.Create("inner", nullptr);
  Ref<TCipher> outer = TCipher_Twofish::Class.Create("outer", inner.get());
  std::mt19937 rng(7);
  const std::string data = test::random_bytes(rng, 1000);
  std::string buf = data;
  outer->ProcessBuffer(buf.data(), 1000, actEncrypt);
  std::string by_hand = encrypted(*inner, data);
  inner->Rewind();
  by_hand = encrypted(*outer, by_hand);
  outer->Rewind();
  EXPECT_EQ(hex(buf), hex(by_hand));
  outer->ProcessBuffer(buf.data(), 1000, actDecrypt);
  EXPECT_EQ(buf, data);
  EXPECT_THROW(outer->ProcessBuffer(buf.data(), 1000, actErase), std::runtime_error);
}

// ------------------------------------------------------------ database set-up

// Every length up to 1100 (each remainder of every block size many times
// over) and the page-sized ones: the DES and Square ids are too slow under the
// sanitizers for every length up to 4096 in a test.
TEST(VfsDatabaseCipher, EveryIdEveryLengthRoundTrips) {
  std::mt19937 rng(4096);
  const std::string data = test::random_bytes(rng, 4096);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 1100; ++n) lengths.push_back(n);
  for (std::size_t n : {2047u, 2048u, 4055u, 4056u, 4057u, 4095u, 4096u}) lengths.push_back(n);
  for (int id = 0; id < kVFSCryptoAlgorithms; ++id) {
    Ref<TCipher> c = MakeDatabaseCipher(id, "secret");
    ASSERT_TRUE(c);
    for (std::size_t n : lengths) {
      std::string buf = data.substr(0, n);
      ASSERT_TRUE(DatabaseCryptBuffer(*c, true, buf.data(), static_cast<std::int64_t>(n)));
      if (n >= 8) {
        ASSERT_NE(buf, data.substr(0, n)) << id;
      }
      ASSERT_TRUE(DatabaseCryptBuffer(*c, false, buf.data(), static_cast<std::int64_t>(n)));
      ASSERT_EQ(buf, data.substr(0, n)) << "id " << id << " length " << n;
    }
  }
}

// A set-up kept for many buffers gives the bytes of a fresh set-up per buffer,
// and the same password and id give the same bytes every time.
TEST(VfsDatabaseCipher, ReusedSetUpEqualsFresh) {
  std::mt19937 rng(11);
  for (int id = 0; id < kVFSCryptoAlgorithms; ++id) {
    Ref<TCipher> c = MakeDatabaseCipher(id, "pw");
    for (std::size_t n : {1u, 15u, 16u, 100u, 4056u}) {
      const std::string data = test::random_bytes(rng, n);
      std::string fresh = data, reused = data, again = data;
      ASSERT_TRUE(EncryptDatabaseBuffer(id, "pw", fresh.data(), static_cast<std::int64_t>(n)));
      ASSERT_TRUE(EncryptDatabaseBuffer(id, "pw", again.data(), static_cast<std::int64_t>(n)));
      ASSERT_TRUE(DatabaseCryptBuffer(*c, true, reused.data(), static_cast<std::int64_t>(n)));
      EXPECT_EQ(fresh, reused) << id;
      EXPECT_EQ(fresh, again) << id;
      ASSERT_TRUE(DecryptDatabaseBuffer(id, "pw", fresh.data(), static_cast<std::int64_t>(n)));
      EXPECT_EQ(fresh, data);
    }
  }
  std::string buf = "unchanged";
  EXPECT_TRUE(EncryptDatabaseBuffer(8, "pw", buf.data(), 9));
  EXPECT_TRUE(EncryptDatabaseBuffer(-1, "pw", buf.data(), 9));
  EXPECT_EQ(buf, "unchanged");
  EXPECT_EQ(MakeDatabaseCipher(8, "pw").get(), nullptr);
}

// Id 0 is AES-128 (OpenSSL) keyed with RIPEMD-128 of the password, chained
// from a vector of fill bytes: C1 = AES(P1 ^ V), F = C1 ^ V, C2 = AES(P2 ^ F).
TEST(VfsDatabaseCipher, IdZeroIsAes128FromRipemd128) {
  const std::string password = "page password";
  Ref<THash> h = THash_RipeMD128::Create();
  h->Start();
  h->Feed(password.data(), static_cast<std::int64_t>(password.size()));
  h->Finish();
  std::uint8_t key[16];
  std::memcpy(key, h->Digest(), 16);

  std::mt19937 rng(0);
  const std::string plain = test::random_bytes(rng, 32);
  std::string buf = plain;
  ASSERT_TRUE(EncryptDatabaseBuffer(0, password, buf.data(), 32));

  auto aes = [&](const std::uint8_t* in, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &len, in, 16);
    EVP_CIPHER_CTX_free(ctx);
  };
  std::uint8_t f[16], block[16], c1[16], c2[16];
  std::memset(f, kVectorFillByte, 16);
  for (int i = 0; i < 16; ++i) block[i] = std::uint8_t(plain[i]) ^ f[i];
  aes(block, c1);
  for (int i = 0; i < 16; ++i) f[i] ^= c1[i];
  for (int i = 0; i < 16; ++i) block[i] = std::uint8_t(plain[16 + i]) ^ f[i];
  aes(block, c2);
  EXPECT_EQ(hex(buf), hex(c1, 16) + hex(c2, 16));
}

// Long buffers decipher in runs of blocks at once: AES-128-CBC as OpenSSL
// enciphers it, and the engine's own chain, give the same bytes through the
// AES instructions and the portable code, in place or not, over lengths
// across the runs and with a partial last block.
TEST(VfsCipher, LongBuffersDecipherAsOpenSslAndThePortableCodeDo) {
  std::mt19937 rng(4093);
  const std::string key = test::random_bytes(rng, 16);
  const std::string iv = test::random_bytes(rng, 16);
  const bool old = TCipher_Rijndael::UseInstructions(true);
  for (const std::size_t n : {16u, 112u, 128u, 496u, 512u, 528u, 1040u, 4096u, 4077u}) {
    SCOPED_TRACE(::testing::Message() << "length " << n);
    const std::string plain = test::random_bytes(rng, n);
    const std::size_t whole = n - n % 16;
    // OpenSSL's AES-128-CBC of the whole blocks.
    std::string reference(whole, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(reference.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(whole));
    EVP_CIPHER_CTX_free(ctx);
    for (const TChainMode mode : {modeCBC, modeXorChain}) {
      std::string results[2][2];
      std::string feedbacks[2];
      for (const bool instructions : {true, false}) {
        TCipher_Rijndael::UseInstructions(instructions);
        Ref<TCipher> c = TCipher_Rijndael::Class.Create("", nullptr);
        c->Init(key.data(), 16, iv.data());
        c->set_mode(mode);
        const std::string ct = mode == modeCBC ? reference : encrypted(*c, plain);
        c->Rewind();
        results[instructions][0] = decrypted(*c, ct);
        const std::string after = feedback(*c);
        c->Rewind();
        std::string out(ct.size(), '\0');
        c->DecryptBuffer(ct.data(), out.data(), static_cast<std::int64_t>(ct.size()));
        results[instructions][1] = out;
        EXPECT_EQ(feedback(*c), after);
        feedbacks[instructions] = after;
      }
      // The chain goes on from where both paths leave it.
      EXPECT_EQ(hex(feedbacks[1]), hex(feedbacks[0])) << "mode " << int(mode);
      const std::string& expected = mode == modeCBC ? plain.substr(0, whole) : plain;
      for (const auto& by_path : results)
        for (const std::string& r : by_path) EXPECT_EQ(hex(r), hex(expected)) << "mode " << int(mode);
    }
  }
  TCipher_Rijndael::UseInstructions(old);
}

// Frozen ciphertext per id: guards the stored format against any change.
TEST(VfsDatabaseCipher, FrozenVectors) {
  const char* const frozen[kVFSCryptoAlgorithms] = {
      "1da6d9fc5b8697eb5bafc7bff285bc748051070b661f5860bf09743a13f6c559a3a72d0d4e6810ac5c29b99046",
      "53ce78b1cc3554ba59a2f1d3df3c43ab2bcee71f8e299b9efc95d10dd26530b2df33ab78f3fb4f60efecf7efed",
      "ce005160a1987ef1485f5c0444e116ffcc4700840b627725601eaacaa15be899282b56d547793950a0bc60f30a",
      "371ddc98f90c92c34441cf46c67cba8db099127bb79d9346dfa483b5448afa660b7418ca0861d5f86f2e52c423",
      "9000481f834457c684ea92c173564af0438d9850724cf9a480923a33b11a2db67d86c9438ae87609e736f37bea",
      "865e4249459de397752584f1827fb27042febd7921545ed02bffa0dd25df9691885f95959c08ef533ad04497a5",
      "8310dc1c354efaffb1d42c0bab36db07e49428feab1de70f6d6bdb62a2de5c2afc82f288b4c58e372e92b57e9c",
      "bc247a1b49525f6b974b248aa4b985bf2fc73aeceb06a2f2867fce253fbec37ee784a27ae3b1a8295818f58f41",
  };
  std::string plain;
  for (int i = 0; i < 45; ++i) plain += char(i * 7 + 1);
  for (int id = 0; id < kVFSCryptoAlgorithms; ++id) {
    std::string buf = plain;
    ASSERT_TRUE(EncryptDatabaseBuffer(id, "Frozen Password 1", buf.data(), 45));
    EXPECT_EQ(hex(buf), frozen[id]) << VFSCryptoAlgorithm(id)->Name;
  }
}

}  // namespace
}  // namespace nelvo::vfs
