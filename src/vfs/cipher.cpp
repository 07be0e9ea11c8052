/*
 * Runs a block cipher over buffers of arbitrary length in several chaining modes, and keeps a list
 * of cipher classes. The block transforms and the key setup come from elsewhere; the code here
 * owns the start vector, the running feedback, a scratch block and the key schedule's storage. A
 * key must be set before data passes through, which leaves the feedback equal to the start vector.
 * Buffer calls then advance the feedback, so consecutive calls continue one message until Rewind
 * returns to the start vector. Processing by action wraps this: start rewinds, chunks are
 * transformed in place, finish rewinds again.
 */
#include "vfs/cipher.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "vfs/block_ciphers.h"
#include "vfs/formats.h"

namespace nelvo::vfs {

namespace {

// Null until CipherRegistry is first called, and again after cipher_unit_finalize.
std::unique_ptr<std::vector<TCipherEntry>> g_ciphers;

// dest may be the same buffer as a or b, because both operands are loaded before the store. memcpy
// keeps the 8-byte steps free of alignment demands; n = 20 takes two such steps and four single
// bytes.
void xor_into(std::uint8_t* dest, const std::uint8_t* a, const std::uint8_t* b, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(dest + i, &x, 8);
  }
  for (; i < n; ++i) dest[i] = a[i] ^ b[i];
}

// Shifts the register one byte towards its start and appends `b`.
void shift_in(std::uint8_t* reg, int n, std::uint8_t b) {
  std::memmove(reg, reg + 1, static_cast<std::size_t>(n - 1));
  reg[n - 1] = b;
}

}  // namespace

void RaiseCipherError(int code, const std::string& message) { throw ECipherException(code, message); }

TCipher::TCipher(TCipherDimensions dims, TProtection* inner)
    : TProtection(inner), m_hash_class(DefaultKeyHash()), m_dims(dims) {
  // At least one byte is allocated even for a dimension of 0, so the buffers exist for any
  // dimensions.
  const auto b = static_cast<std::size_t>(std::max(dims.BlockSize, 1));
  m_work = std::make_unique<std::uint8_t[]>(b);
  m_vector = std::make_unique<std::uint8_t[]>(b);
  m_feedback = std::make_unique<std::uint8_t[]>(b);
  m_schedule = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(std::max(dims.ScheduleSize, 1)));
}

// Scrub leaves the vector and feedback holding the fill byte, so they are wiped here.
// OPENSSL_cleanse is used because a plain memset just before the memory is freed could be
// optimized away.
TCipher::~TCipher() {
  Scrub();
  const auto b = static_cast<std::size_t>(std::max(m_dims.BlockSize, 1));
  OPENSSL_cleanse(m_work.get(), b);
  OPENSSL_cleanse(m_vector.get(), b);
  OPENSSL_cleanse(m_feedback.get(), b);
}

// An empty key text leaves the cipher uninitialized. With a null vector, EndInit derives the start
// vector from the key.
void TCipher::Setup(std::string_view key_text) {
  Scrub();
  if (!key_text.empty()) InitKey(key_text, nullptr);
}

void TCipher::ChangeFlag(int index, bool value) {
  if (value) m_flags |= 1u << index;
  else m_flags &= ~(1u << index);
}

void TCipher::TestVector() const { throw std::runtime_error("Not implemented 14"); }

void TCipher::raise_not_initialized() const {
  RaiseCipherError(3, fmt::format("{} is not initialized call Init() or InitKey() before.", ClassName()));
}

// Drops the key and the chaining state. The vector and feedback must end at kVectorFillByte, not
// zero: EndInit enciphers that block when the caller gives no start vector.
void TCipher::Scrub() {
  ChangeFlag(kInitializedFlag, false);
  const auto b = static_cast<std::size_t>(m_dims.BlockSize);
  const auto k = static_cast<std::size_t>(m_dims.ScheduleSize);
  for (std::uint8_t v : {std::uint8_t{0xAA}, std::uint8_t{0x55}}) {
    std::memset(m_vector.get(), v, b);
    std::memset(m_feedback.get(), v, b);
    std::memset(m_work.get(), v, b);
    std::memset(m_schedule.get(), v, k);
  }
  std::memset(m_vector.get(), kVectorFillByte, b);
  std::memset(m_feedback.get(), kVectorFillByte, b);
  OPENSSL_cleanse(m_work.get(), b);
  OPENSSL_cleanse(m_schedule.get(), k);
}

// Brings size into 0..KeySize for the caller too, as it is a reference: with KeySize 32, 40
// becomes 32 and -1 becomes 0. The schedule is wiped here, so it must be filled after this call.
void TCipher::BeginInit(int& size) {
  ChangeFlag(kInitializedFlag, false);
  Scrub();
  size = std::clamp(size, 0, m_dims.KeySize);
}

// The key schedule must be complete before this call, since a null iv enciphers the fill block
// left by Scrub. A given iv must supply BlockSize bytes.
void TCipher::EndInit(const void* iv) {
  const auto b = static_cast<std::size_t>(m_dims.BlockSize);
  if (iv != nullptr) {
    std::memmove(m_vector.get(), iv, b);
  } else {
    EncryptBlock(m_vector.get());
  }
  std::memcpy(m_feedback.get(), m_vector.get(), b);
  ChangeFlag(kInitializedFlag, true);
}

// Returns the feedback to the start vector and leaves the old feedback in m_work. When the two are
// already equal, m_work keeps what it had.
void TCipher::Rewind() {
  const int b = m_dims.BlockSize;
  if (CompareBytes(m_vector.get(), m_feedback.get(), b) != 0) {
    std::memcpy(m_work.get(), m_feedback.get(), static_cast<std::size_t>(b));
    std::memcpy(m_feedback.get(), m_vector.get(), static_cast<std::size_t>(b));
  }
}

THash* TCipher::HashObject() {
  if (!m_hash) m_hash = (m_hash_class ? m_hash_class : DefaultKeyHash())->Create();
  return m_hash.get();
}

// Null selects the default. A change drops the existing hash object, so HashObject creates one of
// the new class on its next call; a key already set up stays as it is.
void TCipher::SelectHashClass(const THashClass* hash_class) {
  if (hash_class == nullptr) hash_class = DefaultKeyHash();
  if (hash_class == m_hash_class) return;
  m_hash = nullptr;
  m_hash_class = hash_class;
}

void TCipher::InitKey(std::string_view key_text, const void* iv) {
  THash* h = HashObject();
  h->Start();
  h->Feed(key_text.data(), static_cast<std::int64_t>(key_text.size()));
  h->Finish();
  // The key is as long as the shorter of the two: a 20-byte digest with KeySize 32 gives a 20-byte
  // key.
  const int n = std::min(h->DigestLength(), m_dims.KeySize);
  Init(h->Digest(), n, iv);
  // Enciphering the digest in place overwrites the key bytes held by the hash object, in the modes
  // that write output. It also advances the feedback, so Rewind has to follow or the first message
  // would start from a different chaining value.
  EncryptBuffer(h->Digest(), h->Digest(), h->DigestLength());
  Rewind();
}

// The final r bytes (0 < r < B) of modes 0, 1 and 4, both directions:
// XORed with E(F), and F advanced by the same block.
void TCipher::tail(const std::uint8_t* in, std::uint8_t* out, std::int64_t r) {
  const int b = m_dims.BlockSize;
  std::uint8_t* w = m_work.get();
  std::uint8_t* f = m_feedback.get();
  std::memcpy(w, f, static_cast<std::size_t>(b));
  EncryptBlock(w);
  xor_into(out, in, w, static_cast<int>(r));
  // The feedback takes the whole block even when r is small: with B = 16 and r = 5, five bytes are
  // output but all 16 of F change. F never depends on the text here, so both directions stay in
  // step.
  xor_into(f, f, w, b);
}

void TCipher::ecb(const std::uint8_t* in, std::uint8_t* out, std::int64_t size,
                  void (TCipher::*block)(std::uint8_t*)) {
  const int b = m_dims.BlockSize;
  // With 16-byte blocks and size 37, 32 bytes go through the block function and 5 through tail.
  // The whole blocks leave the feedback alone.
  const std::int64_t whole = size - size % b;
  for (std::int64_t i = 0; i < whole; i += b) {
    std::memmove(out + i, in + i, static_cast<std::size_t>(b));
    (this->*block)(out + i);
  }
  if (size > whole) tail(in + whole, out + whole, size - whole);
}

// The MAC modes leave dest unwritten; their result is the feedback. When a message is split over
// several calls in a block mode, each part but the last must be a multiple of BlockSize, because a
// partial block is closed by tail or zero completion. The byte modes can be split anywhere.
void TCipher::EncryptBuffer(const void* source, void* dest, std::int64_t size) {
  check_initialized();
  if (size <= 0) return;
  const auto* in = static_cast<const std::uint8_t*>(source);
  auto* out = static_cast<std::uint8_t*>(dest);
  const int b = m_dims.BlockSize;
  const auto bs = static_cast<std::size_t>(b);
  std::uint8_t* w = m_work.get();
  std::uint8_t* f = m_feedback.get();
  const std::int64_t whole = size - size % b;
  const std::int64_t r = size - whole;
  switch (m_mode) {
    case modeXorChain:
    case modeCBC:
    case modeXorChainMac:
    case modeCBCMac: {
      const bool mac = m_mode == modeXorChainMac || m_mode == modeCBCMac;
      const bool xor_chain = m_mode == modeXorChain || m_mode == modeXorChainMac;
      for (std::int64_t i = 0; i < whole; i += b) {
        xor_into(w, in + i, f, b);
        EncryptBlock(w);
        if (!mac) std::memcpy(out + i, w, bs);
        // Modes differ just in the feedback: CBC takes the cipher block itself, the XOR chain
        // accumulates it into the old feedback.
        if (xor_chain) xor_into(f, f, w, b);
        else std::memcpy(f, w, bs);
      }
      if (r == 0) break;
      if (!mac) {
        tail(in + whole, out + whole, r);
      } else {
        // The tail enters the value as a block completed with zero bytes.
        std::memcpy(w, f, bs);
        xor_into(w, w, in + whole, static_cast<int>(r));
        EncryptBlock(w);
        if (xor_chain) xor_into(f, f, w, b);
        else std::memcpy(f, w, bs);
      }
      break;
    }
    case modeECB:
      ecb(in, out, size, &TCipher::EncryptBlock);
      break;
    case modeCFB8:
    case modeOFB8:
    case modeCFB8Mac:
      // Costs one block encryption per byte, using the first byte of the result. OFB8 shifts that
      // key byte into the register, the others the cipher byte. c is computed before out[i] is
      // written, so in and out may be one buffer.
      for (std::int64_t i = 0; i < size; ++i) {
        std::memcpy(w, f, bs);
        EncryptBlock(w);
        const std::uint8_t c = in[i] ^ w[0];
        if (m_mode != modeCFB8Mac) out[i] = c;
        shift_in(f, b, m_mode == modeOFB8 ? w[0] : c);
      }
      break;
  }
}

void TCipher::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  const auto bs = static_cast<std::size_t>(m_dims.BlockSize);
  for (std::size_t i = 0; i < count; ++i, in += bs, out += bs) {
    std::memmove(out, in, bs);
    DecryptBlock(out);
  }
}

void TCipher::DecryptChained(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  // The feedback depends on the cipher text alone, so the blocks of a run
  // are deciphered together first (DecryptBlocks may overlap them) and
  // chained after. The run's cipher text is kept aside: `in` and `out` may
  // be one buffer. 512 bytes: sixteen of the largest block (32).
  const int b = m_dims.BlockSize;
  const auto bs = static_cast<std::size_t>(b);
  std::uint8_t* w = m_work.get();
  std::uint8_t* f = m_feedback.get();
  const bool xor_chain = m_mode == modeXorChain;
  std::uint8_t c[512];
  const std::size_t whole = count * bs;
  // The largest multiple of the block size that fits: 512 for 16-byte blocks, 504 for 24. A block
  // larger than c would make this 0 and the loop would not advance.
  const std::size_t run = sizeof c / bs * bs;
  for (std::size_t i = 0; i < whole; i += run) {
    const std::size_t n = std::min(run, whole - i);
    std::memcpy(c, in + i, n);
    DecryptBlocks(c, out + i, n / bs);
    for (std::size_t j = 0; j < n; j += bs) {
      std::uint8_t* o = out + i + j;
      if (j + bs == n) std::memcpy(w, o, bs);
      // The old feedback must be applied before the next lines replace it. The cipher text comes
      // from c, since out may already have overwritten in.
      xor_into(o, o, f, b);
      if (xor_chain) xor_into(f, f, c + j, b);
      else std::memcpy(f, c + j, bs);
    }
  }
}

void TCipher::DecryptBuffer(const void* source, void* dest, std::int64_t size) {
  check_initialized();
  if (size <= 0) return;
  // A MAC is computed from the text in the same direction whether reading or writing.
  if (m_mode == modeXorChainMac || m_mode == modeCBCMac || m_mode == modeCFB8Mac) {
    EncryptBuffer(source, dest, size);
    return;
  }
  const auto* in = static_cast<const std::uint8_t*>(source);
  auto* out = static_cast<std::uint8_t*>(dest);
  const int b = m_dims.BlockSize;
  const auto bs = static_cast<std::size_t>(b);
  std::uint8_t* w = m_work.get();
  std::uint8_t* f = m_feedback.get();
  const std::int64_t whole = size - size % b;
  const std::int64_t r = size - whole;
  switch (m_mode) {
    case modeXorChain:
    case modeCBC:
      DecryptChained(in, out, static_cast<std::size_t>(whole / b));
      if (r > 0) tail(in + whole, out + whole, r);
      break;
    case modeECB:
      ecb(in, out, size, &TCipher::DecryptBlock);
      break;
    case modeCFB8:
    case modeOFB8:
      for (std::int64_t i = 0; i < size; ++i) {
        std::memcpy(w, f, bs);
        // The byte modes encrypt the register when deciphering too, so both sides produce the same
        // key bytes. The cipher byte is saved first because out[i] may overwrite it, and CFB8
        // still has to shift it in.
        EncryptBlock(w);
        const std::uint8_t c = in[i];
        out[i] = c ^ w[0];
        shift_in(f, b, m_mode == modeOFB8 ? w[0] : c);
      }
      break;
    default: break;
  }
}

void TCipher::StartProcessing(TProtectionAction action) {
  check_initialized();
  if (action == actErase) throw std::runtime_error("Not implemented 12");
  // A digest pass continues from the current feedback instead of starting over.
  if (action != actDigest) Rewind();
  TProtection::StartProcessing(action);
}

void TCipher::FinishProcessing(TProtectionAction action) {
  TProtection::FinishProcessing(action);
  if (action == actDigest) return;
  if (action == actErase) throw std::runtime_error("Not implemented 12");
  Rewind();
}

void TCipher::ProcessChunk(std::uint8_t* buffer, std::int64_t size, TProtectionAction action) {
  // Decryption undoes the steps in reverse: writing runs the base class's step and then this
  // cipher, so reading must remove this cipher first.
  if (action == actDecrypt) {
    if (HasAction(action)) DecryptBuffer(buffer, buffer, size);
    TProtection::ProcessChunk(buffer, size, action);
    return;
  }
  TProtection::ProcessChunk(buffer, size, action);
  if (HasAction(action)) EncryptBuffer(buffer, buffer, size);
}

const std::vector<TCipherEntry>& CipherRegistry() {
  if (!g_ciphers) g_ciphers = std::make_unique<std::vector<TCipherEntry>>();
  return *g_ciphers;
}

bool RegisterCipher(const TCipherClass* cipher_class, std::string_view name, std::string_view description) {
  if (cipher_class == nullptr) return false;
  // Called for its side effect: it creates the list that is dereferenced below.
  CipherRegistry();
  auto trim = [](std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
  };
  std::string entry_name(trim(name));
  if (entry_name.empty()) {
    // Without a given name, one is derived from the class name: TCipher_Rijndael loses its T, then
    // everything through the first underscore, leaving Rijndael.
    std::string_view n = cipher_class->Name;
    if (!n.empty() && (n.front() == 'T' || n.front() == 't')) n.remove_prefix(1);
    if (const auto cut = n.find('_'); cut != std::string_view::npos) n.remove_prefix(cut + 1);
    entry_name = n;
  }
  std::string text = entry_name + "=" + std::string(description);
  // A class has one entry; registering it again replaces the text and keeps its position.
  for (auto& e : *g_ciphers) {
    if (e.Class == cipher_class) {
      e.Text = std::move(text);
      return true;
    }
  }
  g_ciphers->push_back({std::move(text), cipher_class});
  return true;
}

// Compares with the class's own Name, case-sensitively, not with the name stored in Text.
bool CipherRegistered(std::string_view class_name) {
  if (!g_ciphers) return false;
  return std::any_of(g_ciphers->begin(), g_ciphers->end(),
                     [&](const TCipherEntry& e) { return class_name == e.Class->Name; });
}

void cipher_unit_initialize() { RegisterCipher(&TCipher_Rijndael::Class, "", ""); }

// References obtained from CipherRegistry are invalid after this; a later call starts an empty
// list.
void cipher_unit_finalize() { g_ciphers.reset(); }

}  // namespace nelvo::vfs
