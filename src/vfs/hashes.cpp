#include "vfs/hashes.h"

#include <bit>
#include <cstring>

#include <openssl/crypto.h>

namespace nelvo::vfs {

static_assert(std::endian::native == std::endian::little, "digests are the state words in memory order");

namespace {

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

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

constexpr std::uint32_t f(int j, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    default: return (x & z) | (y & ~z);
  }
}

struct Line {
  std::uint32_t a, b, c, d;
};

// One pass (16 steps) of each line; the right line takes the functions in reverse.
void ripemd_pass(int pass, const std::uint32_t* x, Line& l, Line& r) {
  for (int i = pass * 16; i < pass * 16 + 16; ++i) {
    std::uint32_t t = rol(l.a + f(pass, l.b, l.c, l.d) + x[kOrderL[i]] + kConstL[pass], kShiftL[i]);
    l = {l.d, t, l.b, l.c};
    t = rol(r.a + f(3 - pass, r.b, r.c, r.d) + x[kOrderR[i]] + kConstR[pass], kShiftR[i]);
    r = {r.d, t, r.b, r.c};
  }
}

void load_block(const std::uint8_t* block, std::uint32_t* x) {
  for (int i = 0; i < 16; ++i) x[i] = load32(block + 4 * i);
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
  std::uint32_t x[16];
  load_block(block, x);
  Line l{m_state[0], m_state[1], m_state[2], m_state[3]};
  Line r = l;
  for (int pass = 0; pass < 4; ++pass) ripemd_pass(pass, x, l, r);
  const std::uint32_t t = m_state[1] + l.c + r.d;
  m_state[1] = m_state[2] + l.d + r.a;
  m_state[2] = m_state[3] + l.a + r.b;
  m_state[3] = m_state[0] + l.b + r.c;
  m_state[0] = t;
  OPENSSL_cleanse(x, sizeof x);
}

void THash_RipeMD256::Compress(const std::uint8_t* block) {
  std::uint32_t x[16];
  load_block(block, x);
  Line l{m_state[0], m_state[1], m_state[2], m_state[3]};
  Line r{m_state[4], m_state[5], m_state[6], m_state[7]};
  for (int pass = 0; pass < 4; ++pass) {
    ripemd_pass(pass, x, l, r);
    switch (pass) {
      case 0: std::swap(l.a, r.a); break;
      case 1: std::swap(l.b, r.b); break;
      case 2: std::swap(l.c, r.c); break;
      default: std::swap(l.d, r.d); break;
    }
  }
  m_state[0] += l.a;
  m_state[1] += l.b;
  m_state[2] += l.c;
  m_state[3] += l.d;
  m_state[4] += r.a;
  m_state[5] += r.b;
  m_state[6] += r.c;
  m_state[7] += r.d;
  OPENSSL_cleanse(x, sizeof x);
}

const THashClass* DefaultKeyHash() { return &THash_RipeMD256::Class; }

}  // namespace nelvo::vfs
