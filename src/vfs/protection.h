// Protection base of the engine's hashes and ciphers (unit wqz.util.vfs).
//
// A TProtection transforms bytes for one of five actions and may wrap an
// inner protection: an encrypting run hands every chunk to the innermost
// protection first and to the outer ones after, a decrypting run the other
// way round. Runs go over a memory buffer, a stream, a file or a text.
//
// What must stay true:
//  1. Protections are reference counted (intrusive): the owner holds one
//     reference, an outer protection holds one on its inner. A chain never
//     observes a freed object, so "not a live instance" means only "none" or
//     "of another class".
//  2. A chain never loops: SetInner refuses a value whose chain reaches this
//     object and leaves the chain as it was.
//  3. Streams and files are processed in chunks of kProtectionChunk bytes
//     through one buffer per run; source and destination may be one stream
//     (coding in place) because each read and write restores its own position.
//
// A protection belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace nelvo::vfs {

// An intrusive reference: takes one reference on construction, drops it on
// destruction. T provides AddRef() and Release() (Release frees at zero).
template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  Ref(const Ref& o) : Ref(o.m_p) {}
  Ref(Ref&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& o) : Ref(static_cast<T*>(o.get())) {}
  ~Ref() {
    if (m_p) m_p->Release();
  }
  Ref& operator=(Ref o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};

enum class TProtectionAction : std::uint8_t { actEncrypt, actDecrypt, actOverwrite, actDigest, actErase };
using enum TProtectionAction;

// A set of actions, one bit per action.
using TProtectionActions = std::uint8_t;
constexpr TProtectionActions ActionBit(TProtectionAction a) {
  return static_cast<TProtectionActions>(1u << static_cast<unsigned>(a));
}
constexpr TProtectionActions kAllProtectionActions = 0x1F;

constexpr std::int64_t kProtectionChunk = 4096;

class EProtection : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The byte source and sink of a protection run: a memory block or a file.
// Failures throw std::runtime_error naming the file.
class TProtectionStream {
 public:
  virtual ~TProtectionStream() = default;
  virtual std::int64_t Size() = 0;
  virtual std::int64_t Position() = 0;
  virtual void Seek(std::int64_t position) = 0;
  // Reads up to `count` bytes; answers how many were read (0 at the end).
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  virtual void Write(const void* buffer, std::int64_t count) = 0;
};

// A growable memory block.
class TMemoryProtectionStream final : public TProtectionStream {
 public:
  TMemoryProtectionStream() = default;
  explicit TMemoryProtectionStream(std::string bytes) : m_bytes(std::move(bytes)) {}
  std::int64_t Size() override { return static_cast<std::int64_t>(m_bytes.size()); }
  std::int64_t Position() override { return m_position; }
  void Seek(std::int64_t position) override { m_position = position < 0 ? 0 : position; }
  std::int64_t Read(void* buffer, std::int64_t count) override;
  void Write(const void* buffer, std::int64_t count) override;
  const std::string& bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
  std::int64_t m_position = 0;
};

class TProtection {
 public:
  TProtection(const TProtection&) = delete;
  TProtection& operator=(const TProtection&) = delete;

  void AddRef() { ++m_refs; }
  void Release() {
    if (--m_refs == 0) delete this;
  }
  int RefCount() const { return m_refs; }

  // The class name, as messages show it.
  virtual const char* ClassName() const { return "TProtection"; }

  TProtection* GetInner() const { return m_inner.get(); }
  // Raises EProtection when `value`'s chain reaches this object.
  void SetInner(TProtection* value);

  TProtectionActions Actions() const { return m_actions; }
  void SetActions(TProtectionActions actions) { m_actions = actions; }
  bool HasAction(TProtectionAction a) const { return (m_actions & ActionBit(a)) != 0; }

  virtual void StartProcessing(TProtectionAction action);
  virtual void FinishProcessing(TProtectionAction action);
  virtual void ProcessChunk(std::uint8_t* buffer, std::int64_t size, TProtectionAction action);

  // Size < 0: the whole of `source` from its start. No `dest`: `source` itself.
  void ProcessStream(TProtectionStream* source, TProtectionStream* dest, TProtectionAction action,
                     std::int64_t size);
  // Codes a file into another, or in place when both name one file (by
  // identity, not by name) or when `dest_name` is blank for an action that
  // writes. actDigest only reads the source.
  void ProcessFile(const std::string& source_name, const std::string& dest_name, TProtectionAction action);
  // actDecrypt takes text in format `format_id` and answers the bytes; every
  // other action takes bytes and answers text in that format.
  std::string ProcessText(std::string_view text, TProtectionAction action, int format_id);
  std::int64_t ProcessBuffer(void* buffer, std::int64_t size, TProtectionAction action);

 protected:
  explicit TProtection(TProtection* inner = nullptr);
  virtual ~TProtection();

 private:
  int m_refs = 0;
  Ref<TProtection> m_inner;
  TProtectionActions m_actions = kAllProtectionActions;
};

// Add or drop one reference when `object` is present; answer the new count
// (0 for none).
int AcquireProtection(TProtection* object);
int ReleaseProtection(TProtection* object);

// True when `p` is present and an instance of T or of a descendant.
template <class T, class U>
bool IsLiveInstance(const U* p) {
  return p != nullptr && dynamic_cast<const T*>(p) != nullptr;
}

// Byte routines of the ciphers.
int CompareBytes(const void* a, const void* b, std::int64_t n);
void XorBytes(const void* a, const void* b, std::int64_t n, void* dest);
constexpr std::uint32_t SwapBytes32(std::uint32_t w) { return __builtin_bswap32(w); }
constexpr std::uint32_t RotL32(std::uint32_t w, unsigned n) {
  n &= 31;
  return n == 0 ? w : (w << n) | (w >> (32 - n));
}
constexpr std::uint32_t RotR32(std::uint32_t w, unsigned n) {
  n &= 31;
  return n == 0 ? w : (w >> n) | (w << (32 - n));
}
int GetCPUType();

// The process-wide progress callback of protection runs; none by default.
using TProgressCallback = void (*)(void* receiver, TProtection* sender, std::int64_t position,
                                   std::int64_t total);
void SetProgressCallback(TProgressCallback callback, void* receiver);
void ReportProgress(TProtection* sender, std::int64_t position, std::int64_t total);

}  // namespace nelvo::vfs
