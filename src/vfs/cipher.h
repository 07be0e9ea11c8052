// The cipher framework of the engine (unit wqz.vfs.crypto): a block cipher
// keyed from a password through a hash, with an initial vector, a feedback
// register and eight chaining modes over buffers of any length.
//
// What stored databases depend on, and so must never change:
//  1. InitKey: hash the key text, take the first min(digest, key size) bytes
//     as key, Init with the given IV, then encrypt the hash object's digest in
//     place (so it no longer holds the key in clear) and Rewind.
//  2. EndInit without an IV: vector := E(block of kVectorFillByte); with an IV:
//     the IV's bytes. Feedback := vector.
//  3. Scrub leaves vector and feedback filled with kVectorFillByte.
//  4. Mode 0 (modeXorChain) with its rule for a final partial block.
// Everything is deterministic: class, key, vector and data fix the output.
//
// State: after creation without a key text and after every Scrub the cipher is
// not initialized and every buffer operation raises ECipherException code 3.
// Init or InitKey initialize it with feedback = vector; buffer operations
// advance the feedback; Rewind returns it to the vector.
//
// Key material, key schedule and registers are wiped (OPENSSL_cleanse) when
// the cipher is scrubbed or destroyed. A cipher belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vfs/hashes.h"
#include "vfs/protection.h"

namespace nelvo::vfs {

enum class TChainMode : std::uint8_t {
  modeXorChain,
  modeCBC,
  modeCFB8,
  modeOFB8,
  modeECB,
  modeXorChainMac,
  modeCBCMac,
  modeCFB8Mac,
};
using enum TChainMode;

// The byte that fills the initial vector after a scrub. Encrypted databases
// are read back only with the vector they were written with: never change it.
constexpr std::uint8_t kVectorFillByte = 0xFF;

class ECipherException : public std::runtime_error {
 public:
  ECipherException(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}
  int code() const { return m_code; }

 private:
  int m_code;
};

[[noreturn]] void RaiseCipherError(int code, const std::string& message);

struct TCipherDimensions {
  int BlockSize = 0;
  int KeySize = 0;
  int ScheduleSize = 0;
};

class TCipher;

// A cipher class: its name, dimensions and constructor (TCipher.Create).
struct TCipherClass {
  const char* Name;
  TCipherDimensions (*Dimensions)();
  Ref<TCipher> (*Create)(std::string_view key_text, TProtection* inner);
};

class TCipher : public TProtection {
 public:
  static constexpr int kInitializedFlag = 1;

  const char* ClassName() const override { return "TCipher"; }

  TChainMode Mode() const { return m_mode; }
  void set_mode(TChainMode mode) { m_mode = mode; }
  int BlockSize() const { return m_dims.BlockSize; }
  int KeySize() const { return m_dims.KeySize; }

  virtual void ChangeFlag(int index, bool value);
  bool TestFlag(int index) const { return (m_flags >> index) & 1u; }
  bool Initialized() const { return TestFlag(kInitializedFlag); }

  virtual void TestVector() const;
  virtual void EncryptBlock(std::uint8_t*) {}
  virtual void DecryptBlock(std::uint8_t*) {}
  // `count` blocks of `in` deciphered one by one into `out` (not `in`).
  virtual void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count);
  // `count` whole blocks of mode 0 or 1 deciphered from `in` into `out` (may
  // be one buffer): the feedback advances over them, and the work block
  // ends holding the last block's decipherment before its chaining.
  virtual void DecryptChained(const std::uint8_t* in, std::uint8_t* out, std::size_t count);
  // Key is `size` bytes (cut to the key size); iv is BlockSize() bytes or none.
  virtual void Init(const void*, int, const void*) {}
  virtual void Rewind();
  virtual void Scrub();

  void InitKey(std::string_view key_text, const void* iv);
  THash* HashObject();
  void SelectHashClass(const THashClass* hash_class);
  const THashClass* HashClass() const { return m_hash_class; }

  // `source` and `dest` may be one buffer.
  void EncryptBuffer(const void* source, void* dest, std::int64_t size);
  void DecryptBuffer(const void* source, void* dest, std::int64_t size);

  std::uint8_t* Vector() { return m_vector.get(); }
  std::uint8_t* Feedback() { return m_feedback.get(); }
  std::uint8_t* WorkBlock() { return m_work.get(); }

  void StartProcessing(TProtectionAction action) override;
  void FinishProcessing(TProtectionAction action) override;
  void ProcessChunk(std::uint8_t* buffer, std::int64_t size, TProtectionAction action) override;

  // Makes a T (TCipher.Create): scrubbed, and keyed when `key_text` is not empty.
  template <class T>
  static Ref<TCipher> Make(std::string_view key_text, TProtection* inner) {
    Ref<TCipher> c(new T(inner));
    c->Setup(key_text);
    return c;
  }

 protected:
  TCipher(TCipherDimensions dims, TProtection* inner);
  ~TCipher() override;

  void Setup(std::string_view key_text);
  // Clears the initialized flag, scrubs, and clamps `size` to 0..key size.
  void BeginInit(int& size);
  void EndInit(const void* iv);
  std::uint8_t* KeySchedule() { return m_schedule.get(); }

  template <class S>
  S& Schedule() {
    static_assert(std::is_trivially_copyable_v<S>);
    return *reinterpret_cast<S*>(m_schedule.get());
  }

 private:
  void raise_not_initialized() const;
  void check_initialized() const {
    if (!Initialized()) raise_not_initialized();
  }
  void tail(const std::uint8_t* in, std::uint8_t* out, std::int64_t r);
  // Mode 3 in either direction: each whole block through `block` alone, the
  // final partial block by tail().
  void ecb(const std::uint8_t* in, std::uint8_t* out, std::int64_t size, void (TCipher::*block)(std::uint8_t*));

  TChainMode m_mode = modeXorChain;
  Ref<THash> m_hash;
  const THashClass* m_hash_class;
  TCipherDimensions m_dims;
  std::unique_ptr<std::uint8_t[]> m_work;
  std::unique_ptr<std::uint8_t[]> m_vector;
  std::unique_ptr<std::uint8_t[]> m_feedback;
  std::unique_ptr<std::uint8_t[]> m_schedule;
  std::uint32_t m_flags = 0;
};

// The cipher registry: texts "name=description", each with its class.
struct TCipherEntry {
  std::string Text;
  const TCipherClass* Class;
};
const std::vector<TCipherEntry>& CipherRegistry();
// False for no class. An empty name becomes the class name without its "T"
// and without everything up to its first "_".
bool RegisterCipher(const TCipherClass* cipher_class, std::string_view name, std::string_view description);

}  // namespace nelvo::vfs
