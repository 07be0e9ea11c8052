// The engine's seven block ciphers and the database cipher table (unit
// wqz.vfs.crypto).
//
// Published algorithms, with three deliberate differences that stored
// databases depend on (pages written with them are read back only by the
// same transform, so they must stay exactly as they are):
//  - TCipher_Rijndael with a key of 25 to 32 bytes (id 1) uses its own key
//    expansion (RijndaelKeyExpansion); 16 and 24-byte keys are AES-128/192.
//  - TCipher_Twofish (ids 5 and 6) makes its odd subkeys as
//    ROL(A + (B >> 1), 9) instead of ROL(A + 2B, 9).
//  - TCipher_3TDES (id 3) is triple DES over 24-byte blocks, exchanging
//    words 1 and 2 between the stages, keyed with 16 bytes so that its third
//    DES key is eight zero bytes.
//
// The page encryption of the database format is weak by construction: the key
// is one unsalted hash of the password, every page starts from the same fixed
// vector, and nothing guards integrity. It is kept only because stored
// databases depend on it; build nothing new on it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vfs/cipher.h"

namespace nelvo::vfs {

class TCipher_Rijndael : public TCipher {
 public:
  static const TCipherClass Class;
  static TCipherDimensions Dimensions();
  const char* ClassName() const override { return "TCipher_Rijndael"; }
  void TestVector() const override;
  void EncryptBlock(std::uint8_t* block) override;
  void DecryptBlock(std::uint8_t* block) override;
  void DecryptChained(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
  void Init(const void* key, int size, const void* iv) override;
  int Rounds() const { return m_rounds; }

  // Whether blocks go through the processor's AES instructions where it has
  // them (the default) or through the portable code; answers the old setting.
  static bool UseInstructions(bool on);

  explicit TCipher_Rijndael(TProtection* inner) : TCipher(Dimensions(), inner) {}

 private:
  int m_rounds = 0;
};

// The round keys of TCipher_Rijndael for `length` key bytes (cut to 32,
// zero-extended to 16, 24 or 32): 4 x (rounds + 1) words, 16 bytes per round.
std::vector<std::uint8_t> RijndaelKeyExpansion(const std::uint8_t* key, int length);

class TCipher_Blowfish : public TCipher {
 public:
  static const TCipherClass Class;
  static TCipherDimensions Dimensions();
  const char* ClassName() const override { return "TCipher_Blowfish"; }
  void TestVector() const override;
  void EncryptBlock(std::uint8_t* block) override;
  void DecryptBlock(std::uint8_t* block) override;
  // An empty key is refused (std::invalid_argument).
  void Init(const void* key, int size, const void* iv) override;
  explicit TCipher_Blowfish(TProtection* inner) : TCipher(Dimensions(), inner) {}
};

class TCipher_1DES : public TCipher {
 public:
  static const TCipherClass Class;
  static TCipherDimensions Dimensions();
  const char* ClassName() const override { return "TCipher_1DES"; }
  void TestVector() const override;
  void EncryptBlock(std::uint8_t* block) override;
  void DecryptBlock(std::uint8_t* block) override;
  void Init(const void* key, int size, const void* iv) override;
  explicit TCipher_1DES(TProtection* inner) : TCipher(Dimensions(), inner) {}

 protected:
  TCipher_1DES(TCipherDimensions dims, TProtection* inner) : TCipher(dims, inner) {}
};

class TCipher_3DES : public TCipher_1DES {
 public:
  static const TCipherClass Class;
  static TCipherDimensions Dimensions();
  const char* ClassName() const override { return "TCipher_3DES"; }
  void TestVector() const override;
  void EncryptBlock(std::uint8_t* block) override;
  void DecryptBlock(std::uint8_t* block) override;
  void Init(const void* key, int size, const void* iv) override;
  explicit TCipher_3DES(TProtection* inner) : TCipher_1DES(Dimensions(), inner) {}

 protected:
  TCipher_3DES(TCipherDimensions dims, TProtection* inner) : TCipher_1DES(dims, inner) {}
};

class TCipher_3TDES : public TCipher_3DES {
 public:
  static const TCipherClass Class;
  static TCipherDimensions Dimensions();
  const char* ClassName() const override { return "TCipher_3TDES"; }
  void TestVector() const override;
  void EncryptBlock(std::uint8_t* block) override;
  void DecryptBlock(std::uint8_t* block) override;
  explicit TCipher_3TDES(TProtection* inner) : TCipher_3DES(Dimensions(), inner) {}
};

class TCipher_Twofish : public TCipher {
 public:
  static const TCipherClass Class;
  static TCipherDimensions Dimensions();
  const char* ClassName() const override { return "TCipher_Twofish"; }
  void TestVector() const override;
  void EncryptBlock(std::uint8_t* block) override;
  void DecryptBlock(std::uint8_t* block) override;
  void Init(const void* key, int size, const void* iv) override;
  explicit TCipher_Twofish(TProtection* inner) : TCipher(Dimensions(), inner) {}

 protected:
  // The published odd-subkey rule, for comparing with published Twofish only:
  // databases use the engine's rule.
  bool m_published_odd_subkeys = false;
};

class TCipher_Square : public TCipher {
 public:
  static const TCipherClass Class;
  static TCipherDimensions Dimensions();
  const char* ClassName() const override { return "TCipher_Square"; }
  void TestVector() const override;
  void EncryptBlock(std::uint8_t* block) override;
  void DecryptBlock(std::uint8_t* block) override;
  void Init(const void* key, int size, const void* iv) override;
  explicit TCipher_Square(TProtection* inner) : TCipher(Dimensions(), inner) {}
};

// One DES pass over an 8-byte block with 16 subkeys (48 bits each).
void DesCryptBlock(std::uint8_t* block, const std::uint64_t* schedule);
// The 16 subkeys of an 8-byte key, in decryption order when `decrypt`.
void DesMakeSchedule(const std::uint8_t* key, bool decrypt, std::uint64_t* schedule);

// The database cipher table: the one-byte id stored in an encrypted database.
using TVFSCryptoAlgorithm = std::uint8_t;
struct TVFSCryptoAlgorithmInfo {
  const char* Name;
  const TCipherClass* Cipher;
  const THashClass* Hash;
  int KeyBytes;
};
constexpr int kVFSCryptoAlgorithms = 8;
// None for an id outside 0..7.
const TVFSCryptoAlgorithmInfo* VFSCryptoAlgorithm(int id);

// The cipher of id `id` set up for `password` as the database format wants it:
// key from the id's hash, vector = feedback = B copies of kVectorFillByte.
// None for an id outside 0..7. One set-up serves any number of buffers
// through DatabaseCryptBuffer.
Ref<TCipher> MakeDatabaseCipher(int id, std::string_view password);
// Encrypts or decrypts one buffer in place in mode 0 from the fixed vector.
// False when a step failed (the buffer may be partly processed).
bool DatabaseCryptBuffer(TCipher& cipher, bool encrypt, void* buffer, std::int64_t size);
// The whole set-up for one buffer; true without a change for an id outside 0..7.
bool EncryptDatabaseBuffer(int id, std::string_view password, void* buffer, std::int64_t size);
bool DecryptDatabaseBuffer(int id, std::string_view password, void* buffer, std::int64_t size);

}  // namespace nelvo::vfs
