// The engine's message digests (unit wqz.vfs.crypto): MD4, RIPEMD-128 and
// RIPEMD-256, exactly as published. Their main use is the key set-up of the
// ciphers, which hashes the password text and takes the key from the digest.
//
// Framing (Merkle-Damgard, 64-byte blocks, little-endian words): Feed
// compresses whole blocks straight from the caller's data and keeps only an
// incomplete block; Finish pads with 0x80, zeros and the bit length and leaves
// the digest in the state words. Finish does not reset: Start does.
//
// A hash belongs to one thread at a time. Destroying it wipes its state.
#pragma once

#include <cstdint>
#include <string_view>

#include "vfs/protection.h"

namespace nelvo::vfs {

class THash;

// A hash class: what the cipher set-up needs to make and size one.
struct THashClass {
  const char* Name;
  int DigestLength;
  Ref<THash> (*Create)();
};

class THash : public TProtection {
 public:
  const char* ClassName() const override { return "THash"; }

  virtual void Start() {}
  virtual void Feed(const void* data, std::int64_t length);
  virtual void Finish() {}
  // The digest bytes, DigestLength() of them; the base class raises.
  virtual std::uint8_t* Digest();
  virtual int DigestLength() const { return 0; }
  // No class carries test data: every class raises.
  virtual void TestVector() const;

  void StartProcessing(TProtectionAction action) override;
  void FinishProcessing(TProtectionAction action) override;
  void ProcessChunk(std::uint8_t* buffer, std::int64_t size, TProtectionAction action) override;

 protected:
  explicit THash(TProtection* inner = nullptr) : TProtection(inner) {}
};

// MD4 (RFC 1320) and the framing shared by the family.
class THash_MD4 : public THash {
 public:
  static const THashClass Class;
  static Ref<THash> Create();

  const char* ClassName() const override { return "THash_MD4"; }
  void Start() override;
  void Feed(const void* data, std::int64_t length) override;
  void Finish() override;
  std::uint8_t* Digest() override;
  int DigestLength() const override { return 16; }
  void TestVector() const override;

 protected:
  THash_MD4() = default;
  ~THash_MD4() override;
  virtual void Compress(const std::uint8_t* block);

  std::uint64_t m_count = 0;
  std::uint8_t m_buffer[64] = {};
  std::uint32_t m_state[8] = {};
};

// RIPEMD-128 (Dobbertin, Bosselaers, Preneel): two parallel lines of four rounds.
class THash_RipeMD128 : public THash_MD4 {
 public:
  static const THashClass Class;
  static Ref<THash> Create();
  const char* ClassName() const override { return "THash_RipeMD128"; }
  void TestVector() const override;

 protected:
  void Compress(const std::uint8_t* block) override;
};

// RIPEMD-256: RIPEMD-128's lines, exchanging one chaining word after each pass.
class THash_RipeMD256 : public THash_MD4 {
 public:
  static const THashClass Class;
  static Ref<THash> Create();
  const char* ClassName() const override { return "THash_RipeMD256"; }
  void Start() override;
  int DigestLength() const override { return 32; }
  void TestVector() const override;

 protected:
  void Compress(const std::uint8_t* block) override;
};

// The hash of the cipher key set-up unless a cipher selects another.
const THashClass* DefaultKeyHash();

}  // namespace nelvo::vfs
