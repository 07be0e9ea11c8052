#include "vfs/hashes.h"
#include "core/bytes.h"

#include <bit>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace nelvo::vfs {

static_assert(std::endian::native == std::endian::little, "digests are the state words in memory order");

namespace {

constexpr std::uint32_t rol(std::uint32_t x, unsigned n) { return std::rotl(x, static_cast<int>(n)); }

// The two lines of RIPEMD-128 and RIPEMD-256: message-word order, rotation
// amounts and constants per step, left (L) and right (R).
constexpr std::uint8_t kOrderL[64] = {
    0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 7, 4,  13, 1,  10, 6,
    15, 3, 12, 0,  9,  5,  2,  14, 11, 8,  3,  10, 14, 4,  9,  15, 8, 1,  2,  7,  0,  6,
    13, 11, 5, 12, 1,  9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15, 14, 5, 6,  2};
constexpr std::uint8_t kOrderR[64] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12, 6,  11, 3, 7, 0,  13,
    5,  10, 14, 15, 8, 12, 4,  9,  1,  2,  15, 5,  1,  3,  7,  14, 6,  9,  11, 8, 12, 2,
    10, 0,  4,  13, 8, 6,  4,  1,  3,  11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr std::uint8_t kShiftL[64] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6, 7,  9,  8,  7,  6,  8,  13, 11, 9,
    7,  15, 7,  12, 15, 9,  11, 7,  13, 12, 11, 13, 6, 7,  14, 9,  13, 15, 14, 8,  13, 6,
    5,  12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9, 14, 5,  6,  8,  6,  5,  12};
constexpr std::uint8_t kShiftR[64] = {
    8, 9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,
    9, 11, 7,  7,  12, 7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6, 6,  14, 12, 13, 5,  14,
    13, 13, 7, 5,  15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9, 12, 5,  15, 8};
constexpr std::uint32_t kConstL[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr std::uint32_t kConstR[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

// The sum `s` plus the step function of `x`, `y`, `z`. `x` is the word the
// step before made, so each form keeps what waits on it short: the last
// function's two halves have no bits in common, so their OR is a sum, and the
// half without `x` goes into `s` first.
template <int J>
constexpr std::uint32_t add_f(std::uint32_t s, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if constexpr (J == 0) return s + (x ^ (y ^ z));
  else if constexpr (J == 1) return s + (((y ^ z) & x) ^ z);
  else if constexpr (J == 2) return s + ((x | ~y) ^ z);
  else return (s + (y & ~z)) + (x & z);
}

// Step I of pass P on both lines. The four words stay in place and their
// roles turn by one each step (A := D, B := T, C := B, D := C), so after a
// pass of 16 steps every word is back in its role.
template <int P, int I>
[[gnu::always_inline]] inline void ripemd_step(std::uint32_t* l, std::uint32_t* r, const std::uint32_t* x) {
  constexpr int i = P * 16 + I;
  constexpr int a = (16 - I) & 3, b = (17 - I) & 3, c = (18 - I) & 3, d = (19 - I) & 3;
  // The sum of the word, the message word and the constant does not wait on
  // the step before; only f and one add stand between two steps.
  const std::uint32_t sl = l[a] + x[kOrderL[i]] + kConstL[P];
  const std::uint32_t sr = r[a] + x[kOrderR[i]] + kConstR[P];
  l[a] = rol(add_f<P>(sl, l[b], l[c], l[d]), kShiftL[i]);
  r[a] = rol(add_f<3 - P>(sr, r[b], r[c], r[d]), kShiftR[i]);
}

template <int P, std::size_t... I>
[[gnu::always_inline]] inline void ripemd_pass(std::uint32_t* l, std::uint32_t* r, const std::uint32_t* x,
                                               std::index_sequence<I...>) {
  (ripemd_step<P, static_cast<int>(I)>(l, r, x), ...);
}

template <int P>
[[gnu::always_inline]] inline void ripemd_pass(std::uint32_t* l, std::uint32_t* r, const std::uint32_t* x) {
  ripemd_pass<P>(l, r, x, std::make_index_sequence<16>{});
}

void load_block(const std::uint8_t* block, std::uint32_t* x) {
  for (int i = 0; i < 16; ++i) x[i] = core::load_le<std::uint32_t>(block + 4 * i);
}

// The four double passes of RIPEMD-128 and RIPEMD-256 over one block, the
// lines starting from `l` and `r`. RIPEMD-256 swaps one chaining word
// between the lines after each pass: A, then B, C and D. The block's words
// are wiped after.
template <bool SwapLines>
void ripemd_block(const std::uint8_t* block, std::uint32_t* l, std::uint32_t* r) {
  std::uint32_t x[16];
  load_block(block, x);
  ripemd_pass<0>(l, r, x);
  if constexpr (SwapLines) std::swap(l[0], r[0]);
  ripemd_pass<1>(l, r, x);
  if constexpr (SwapLines) std::swap(l[1], r[1]);
  ripemd_pass<2>(l, r, x);
  if constexpr (SwapLines) std::swap(l[2], r[2]);
  ripemd_pass<3>(l, r, x);
  if constexpr (SwapLines) std::swap(l[3], r[3]);
  OPENSSL_cleanse(x, sizeof x);
}

}  // namespace

void THash::Feed(const void*, std::int64_t) {}

std::uint8_t* THash::Digest() { throw std::runtime_error("Not implemented 14"); }

void THash::TestVector() const { throw std::runtime_error("Not implemented 14"); }

void THash::StartProcessing(TProtectionAction action) {
  Start();
  if (action == actErase) throw std::runtime_error("Not implemented 12");
  TProtection::StartProcessing(action);
}

void THash::FinishProcessing(TProtectionAction action) {
  TProtection::FinishProcessing(action);
  if (action == actDigest) Finish();
  else Start();
}

void THash::ProcessChunk(std::uint8_t* buffer, std::int64_t size, TProtectionAction action) {
  if (action != actDecrypt) TProtection::ProcessChunk(buffer, size, action);
  if (HasAction(action) && buffer != nullptr) {
    const std::int64_t n = DigestLength();
    switch (action) {
      case actDigest: Feed(buffer, size); break;
      case actOverwrite:
      case actErase:
        for (std::int64_t i = 0; i < size; i += n) {
          const std::int64_t piece = std::min(n, size - i);
          Feed(buffer + i, piece);
          Finish();
          std::memcpy(buffer + i, Digest(), static_cast<std::size_t>(piece));
        }
        break;
      case actEncrypt:
      case actDecrypt:
        // The key stream: each piece is XORed with the digest of the previous digest.
        for (std::int64_t i = 0; i < size; i += n) {
          const std::int64_t piece = std::min(n, size - i);
          Feed(Digest(), n);
          Finish();
          XorBytes(buffer + i, Digest(), piece, buffer + i);
        }
        break;
    }
  }
  if (action == actDecrypt && buffer != nullptr) TProtection::ProcessChunk(buffer, size, action);
}

const THashClass THash_MD4::Class{"THash_MD4", 16, &THash_MD4::Create};
const THashClass THash_RipeMD128::Class{"THash_RipeMD128", 16, &THash_RipeMD128::Create};
const THashClass THash_RipeMD256::Class{"THash_RipeMD256", 32, &THash_RipeMD256::Create};

Ref<THash> THash_MD4::Create() { return Ref<THash>(new THash_MD4()); }
Ref<THash> THash_RipeMD128::Create() { return Ref<THash>(new THash_RipeMD128()); }
Ref<THash> THash_RipeMD256::Create() { return Ref<THash>(new THash_RipeMD256()); }

THash_MD4::~THash_MD4() {
  OPENSSL_cleanse(m_state, sizeof m_state);
  OPENSSL_cleanse(m_buffer, sizeof m_buffer);
}

void THash_MD4::TestVector() const { throw std::runtime_error("THash_MD4.TestVector not implemented 28"); }
void THash_RipeMD128::TestVector() const {
  throw std::runtime_error("THash_RipeMD128.TestVector not implemented 30");
}
void THash_RipeMD256::TestVector() const {
  throw std::runtime_error("THash_RipeMD256.TestVector not implemented 31");
}

void THash_MD4::Start() {
  OPENSSL_cleanse(m_buffer, sizeof m_buffer);
  std::memset(m_state, 0, sizeof m_state);
  m_state[0] = 0x67452301;
  m_state[1] = 0xEFCDAB89;
  m_state[2] = 0x98BADCFE;
  m_state[3] = 0x10325476;
  m_count = 0;
}

void THash_RipeMD256::Start() {
  THash_MD4::Start();
  m_state[4] = 0x76543210;
  m_state[5] = 0xFEDCBA98;
  m_state[6] = 0x89ABCDEF;
  m_state[7] = 0x01234567;
}

void THash_MD4::Feed(const void* data, std::int64_t length) {
  if (length <= 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  const auto r = static_cast<std::size_t>(m_count % 64);
  m_count += static_cast<std::uint64_t>(length);
  auto left = static_cast<std::size_t>(length);
  if (r > 0) {
    const std::size_t take = std::min(left, 64 - r);
    std::memcpy(m_buffer + r, p, take);
    if (r + take < 64) return;
    Compress(m_buffer);
    p += take;
    left -= take;
  }
  for (; left >= 64; left -= 64, p += 64) Compress(p);
  if (left > 0) std::memcpy(m_buffer, p, left);
}

void THash_MD4::Finish() {
  std::size_t r = static_cast<std::size_t>(m_count % 64);
  m_buffer[r++] = 0x80;
  if (r > 56) {
    std::memset(m_buffer + r, 0, 64 - r);
    Compress(m_buffer);
    r = 0;
  }
  std::memset(m_buffer + r, 0, 64 - r);
  const std::uint64_t bits = m_count * 8;
  std::memcpy(m_buffer + 56, &bits, 8);
  Compress(m_buffer);
  OPENSSL_cleanse(m_buffer, sizeof m_buffer);
}

std::uint8_t* THash_MD4::Digest() { return reinterpret_cast<std::uint8_t*>(m_state); }

void THash_MD4::Compress(const std::uint8_t* block) {
  std::uint32_t x[16];
  load_block(block, x);
  std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  constexpr int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
  constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  auto step = [](std::uint32_t& w, std::uint32_t v, int s) { w = rol(w + v, static_cast<unsigned>(s)); };
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t v = x[i] + ((b & c) | (~b & d));
    step(a, v, s1[i % 4]);
    const std::uint32_t t = d; d = c; c = b; b = a; a = t;
  }
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t v = x[(i % 4) * 4 + i / 4] + ((b & c) | (b & d) | (c & d)) + 0x5A827999;
    step(a, v, s2[i % 4]);
    const std::uint32_t t = d; d = c; c = b; b = a; a = t;
  }
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t v = x[o3[i]] + (b ^ c ^ d) + 0x6ED9EBA1;
    step(a, v, s3[i % 4]);
    const std::uint32_t t = d; d = c; c = b; b = a; a = t;
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  OPENSSL_cleanse(x, sizeof x);
}

void THash_RipeMD128::Compress(const std::uint8_t* block) {
  std::uint32_t l[4] = {m_state[0], m_state[1], m_state[2], m_state[3]};
  std::uint32_t r[4] = {m_state[0], m_state[1], m_state[2], m_state[3]};
  ripemd_block<false>(block, l, r);
  const std::uint32_t t = m_state[1] + l[2] + r[3];
  m_state[1] = m_state[2] + l[3] + r[0];
  m_state[2] = m_state[3] + l[0] + r[1];
  m_state[3] = m_state[0] + l[1] + r[2];
  m_state[0] = t;
}

void THash_RipeMD256::Compress(const std::uint8_t* block) {
  std::uint32_t l[4] = {m_state[0], m_state[1], m_state[2], m_state[3]};
  std::uint32_t r[4] = {m_state[4], m_state[5], m_state[6], m_state[7]};
  ripemd_block<true>(block, l, r);
  for (int i = 0; i < 4; ++i) {
    m_state[i] += l[i];
    m_state[4 + i] += r[i];
  }
}

const THashClass* DefaultKeyHash() { return &THash_RipeMD256::Class; }

}  // namespace nelvo::vfs
