/*
 * Expands keys for Rijndael, DES, triple DES, Blowfish, Twofish and Square, runs their
 * single-block transforms, and applies one of them, picked by number, to database buffers. The
 * Rijndael, DES, Twofish and Square lookup tables are computed on first use and then shared by the
 * cipher objects. An Init stores the expanded key in the object's own schedule, so it has to run
 * before the block methods, which read that schedule and rewrite the block in place. Rijndael has
 * a second path through the AES instructions, selected by a process-wide switch. The database
 * functions at the end build a cipher from a table row and a password.
 */
#include "vfs/block_ciphers.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>

#include "core/bytes.h"

namespace nelvo::vfs {

namespace {

#include "vfs/blowfish_pi.inc"

// Multiplication in GF(2^8) modulo `poly` (with its x^8 bit).
constexpr std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b, unsigned poly) {
  unsigned r = 0, x = a;
  // Shift-and-add: x doubles on each pass and is reduced as soon as bit 8 appears, so it stays
  // below 0x100. With poly 0x11B, 0x80 times 2 becomes 0x100 and then 0x1B. The loop ends once b
  // has no bits left, so b = 0 gives 0.
  while (b) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
    b >>= 1;
  }
  return static_cast<std::uint8_t>(r);
}

// Finds each inverse by trying the factors in turn, which is affordable because it runs only while
// static tables are being built. inv[0] stays 0, the value the S-box constructions need for an
// element without an inverse. The polynomial must be irreducible, or some entries would wrongly
// remain 0.
std::array<std::uint8_t, 256> gf_inverses(unsigned poly) {
  std::array<std::uint8_t, 256> inv{};
  for (unsigned x = 1; x < 256; ++x) {
    for (unsigned y = 1; y < 256; ++y) {
      if (gf_mul(std::uint8_t(x), std::uint8_t(y), poly) == 1) {
        inv[x] = std::uint8_t(y);
        break;
      }
    }
  }
  return inv;
}

// ---------------------------------------------------------------- Rijndael

struct AesTables {
  std::uint8_t sbox[256];
  std::uint8_t inv_sbox[256];
  AesTables() {
    const auto inv = gf_inverses(0x11B);
    for (int x = 0; x < 256; ++x) {
      const unsigned b = inv[x];
      unsigned s = b;
      // XORs b with itself rotated left by 1 to 4 bits, the linear part of the AES affine map. For
      // x = 1 the inverse is 1, the rotations give 0x1F, and XOR with 0x63 yields 0x7C. For x = 0
      // just the constant 0x63 is left.
      for (int k = 1; k <= 4; ++k) s ^= ((b << k) | (b >> (8 - k))) & 0xFF;
      sbox[x] = std::uint8_t(s ^ 0x63);
      inv_sbox[sbox[x]] = std::uint8_t(x);
    }
  }
};
const AesTables& aes() {
  // A function-local static is built on first call, with initialization that C++ makes
  // thread-safe, and does not depend on the order in which other globals are constructed. The
  // other table accessors here follow the same pattern.
  static const AesTables t;
  return t;
}

constexpr int kAesMaxRounds = 14;

// Sized for the longest case, 14 rounds plus the initial key. Shorter keys leave the tail of both
// arrays unused, so readers must take the round count from m_rounds.
struct RijndaelSchedule {
  std::uint8_t enc[(kAesMaxRounds + 1) * 16];
  // Decryption round keys for the AES instructions: reversed, InvMixColumns applied.
  std::uint8_t dec[(kAesMaxRounds + 1) * 16];
};

// Shared by the whole process and read on each block call, not stored per cipher. It must not
// become true on a processor without the AES instructions, because the routines it selects would
// then fault.
bool g_aes_instructions = __builtin_cpu_supports("aes");

void sub_word(std::uint8_t* w) {
  for (int i = 0; i < 4; ++i) w[i] = aes().sbox[w[i]];
}

// Writes rounds + 1 round keys of 16 bytes to out and returns the round count, so out needs room
// for up to 240 bytes. Lengths between the standard sizes are zero-padded upward: a 20-byte key is
// treated as 24 bytes, giving nk = 6, 12 rounds and 52 words. Bytes past 32 are ignored, and a
// negative length counts as 0.
int expand_rijndael(const std::uint8_t* key, int length, std::uint8_t* out) {
  length = std::clamp(length, 0, 32);
  const int nk = length <= 16 ? 4 : length <= 24 ? 6 : 8;
  const int rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  std::uint8_t w[60][4] = {};
  std::memcpy(w, key, static_cast<std::size_t>(length));
  std::uint8_t rcon = 1;
  // Returns the current round constant and doubles it in the field for the next use: 1, 2, 4 and
  // so on up to 0x80, then 0x1B, which a 16-byte key reaches because it needs ten constants.
  auto next_rcon = [&] {
    const std::uint8_t r = rcon;
    rcon = gf_mul(rcon, 2, 0x11B);
    return r;
  };
  if (nk < 8) {
    for (int i = nk; i < total; ++i) {
      std::uint8_t t[4];
      std::memcpy(t, w[i - 1], 4);
      // Once every nk words the previous word is rotated by one byte, substituted and mixed with
      // the round constant. The remaining words are the XOR of their predecessor and the word nk
      // places back.
      if (i % nk == 0) {
        const std::uint8_t t0 = t[0];
        t[0] = t[1], t[1] = t[2], t[2] = t[3], t[3] = t0;
        sub_word(t);
        t[0] ^= next_rcon();
      }
      for (int j = 0; j < 4; ++j) w[i][j] = w[i - nk][j] ^ t[j];
    }
  } else {
    // The engine's own expansion for 32-byte keys (see the header).
    for (int base = 8; base < total; base += 8) {
      std::uint8_t g[8][4];
      const std::uint8_t(*p)[4] = &w[base - 8];
      std::uint8_t t[4] = {p[7][1], p[7][2], p[7][3], p[7][0]};
      sub_word(t);
      t[0] ^= next_rcon();
      for (int j = 0; j < 4; ++j) g[0][j] = p[0][j] ^ t[j];
      // The XOR chain runs through all eight words before the second substitution is applied,
      // which sets this apart from the FIPS-197 expansion. After the two passes word 5 equals p[5]
      // ^ SubWord(g[3]), where the standard has p[5] ^ g[4]. Merging the loops would therefore
      // change the keys and make existing data undecipherable.
      for (int i = 1; i < 8; ++i)
        for (int j = 0; j < 4; ++j) g[i][j] = p[i][j] ^ g[i - 1][j];
      std::memcpy(t, g[3], 4);
      sub_word(t);
      for (int j = 0; j < 4; ++j) g[4][j] ^= t[j];
      for (int i = 5; i < 8; ++i)
        for (int j = 0; j < 4; ++j) g[i][j] ^= g[i - 1][j];
      // The 60 words are not a multiple of eight: the last group starts at word 56 and has room
      // for four, so the copy is cut to keep it inside w.
      std::memcpy(w[base], g, static_cast<std::size_t>(std::min(8, total - base)) * 4);
    }
  }
  std::memcpy(out, w, static_cast<std::size_t>(total) * 4);
  OPENSSL_cleanse(w, sizeof w);
  return rounds;
}

std::uint8_t xtime(std::uint8_t x) { return std::uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// The four inputs are copied first because c is overwritten as the results appear. The forward
// form uses a0 ^ t ^ xtime(a0 ^ a1) = 2·a0 ^ 3·a1 ^ a2 ^ a3, which saves the separate
// multiplications. For the column DB 13 53 45, t is DE and xtime(C8) is 8B, so the first result is
// DB ^ DE ^ 8B = 8E.
void mix_column(std::uint8_t* c, bool inverse) {
  const std::uint8_t a0 = c[0], a1 = c[1], a2 = c[2], a3 = c[3];
  if (!inverse) {
    const std::uint8_t t = a0 ^ a1 ^ a2 ^ a3;
    c[0] = a0 ^ t ^ xtime(a0 ^ a1);
    c[1] = a1 ^ t ^ xtime(a1 ^ a2);
    c[2] = a2 ^ t ^ xtime(a2 ^ a3);
    c[3] = a3 ^ t ^ xtime(a3 ^ a0);
  } else {
    auto m = [](std::uint8_t a, std::uint8_t b) { return gf_mul(a, b, 0x11B); };
    c[0] = m(a0, 14) ^ m(a1, 11) ^ m(a2, 13) ^ m(a3, 9);
    c[1] = m(a0, 9) ^ m(a1, 14) ^ m(a2, 11) ^ m(a3, 13);
    c[2] = m(a0, 13) ^ m(a1, 9) ^ m(a2, 14) ^ m(a3, 11);
    c[3] = m(a0, 11) ^ m(a1, 13) ^ m(a2, 9) ^ m(a3, 14);
  }
}

void add_key(std::uint8_t* s, const std::uint8_t* k) {
  for (int i = 0; i < 16; ++i) s[i] ^= k[i];
}

// State byte r + 4c is row r of column c, as FIPS-197 lays out the input.
void shift_rows(std::uint8_t* s, bool inverse) {
  std::uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      // Going forward, row r takes its byte from r columns to the right, so t[1] comes from s[5].
      // The inverse looks r columns to the left, so t[1] comes from s[13]; the + 4 keeps the
      // remainder from going negative. Row 0 does not move either way.
      const int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[r + 4 * c] = s[r + 4 * from];
    }
  std::memcpy(s, t, 16);
}

void aes_encrypt_portable(const std::uint8_t* rk, int rounds, std::uint8_t* s) {
  add_key(s, rk);
  for (int r = 1; r <= rounds; ++r) {
    for (int i = 0; i < 16; ++i) s[i] = aes().sbox[s[i]];
    shift_rows(s, false);
    // The last round has no column mixing. Decryption relies on this, since it starts by removing
    // the last key and then goes straight to the inverse row shift.
    if (r != rounds)
      for (int c = 0; c < 4; ++c) mix_column(s + 4 * c, false);
    add_key(s, rk + 16 * r);
  }
}

// Undoes encryption step by step with the encryption round keys, adding each key before the
// inverse column mix. The instruction version mixes before adding the key and so needs the
// transformed keys in dec; the two key arrays cannot be exchanged.
void aes_decrypt_portable(const std::uint8_t* rk, int rounds, std::uint8_t* s) {
  add_key(s, rk + 16 * rounds);
  for (int r = rounds - 1; r >= 0; --r) {
    shift_rows(s, true);
    for (int i = 0; i < 16; ++i) s[i] = aes().inv_sbox[s[i]];
    add_key(s, rk + 16 * r);
    if (r != 0)
      for (int c = 0; c < 4; ++c) mix_column(s + 4 * c, true);
  }
}

// The target attribute enables the AES instructions for this function alone, so the rest of the
// program can be built without them. Callers must have checked g_aes_instructions. Loads and
// stores are the unaligned kind, so neither the block nor the keys need any alignment.
__attribute__((target("aes,sse2"))) void aes_encrypt_ni(const std::uint8_t* rk, int rounds, std::uint8_t* b) {
  auto key = [rk](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)); };
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), key(0));
  for (int r = 1; r < rounds; ++r) s = _mm_aesenc_si128(s, key(r));
  s = _mm_aesenclast_si128(s, key(rounds));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), s);
}

__attribute__((target("aes,sse2"))) void aes_decrypt_ni(const std::uint8_t* dk, int rounds, std::uint8_t* b) {
  auto key = [dk](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(dk + 16 * r)); };
  __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), key(0));
  for (int r = 1; r < rounds; ++r) s = _mm_aesdec_si128(s, key(r));
  s = _mm_aesdeclast_si128(s, key(rounds));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(b), s);
}

// Whole blocks of the chained modes, eight at a time (each round's
// instructions of the eight overlap), with the chain applied in the
// registers so that each block is loaded and stored once. `feedback`
// advances (mode 0: XOR of the cipher blocks; mode 1: the last one); `last`
// gets the last block's decipherment before its chaining. The eight loads
// of a group come before its stores, so `in` may be `out`.
template <bool XorChain>
__attribute__((target("aes,sse2"))) void aes_decrypt_chain_ni(const std::uint8_t* dk, int rounds,
                                                               const std::uint8_t* in, std::uint8_t* out,
                                                               std::size_t count, std::uint8_t* feedback,
                                                               std::uint8_t* last) {
  auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  auto key = [dk, &load](int r) { return load(dk + 16 * r); };
  // Computes the next feedback value from the cipher block just consumed. XorChain is a template
  // argument, so the choice is settled at compile time and not tested for each block.
  auto chain = [](__m128i f, __m128i c) { return XorChain ? _mm_xor_si128(f, c) : c; };
  __m128i f = load(feedback);
  __m128i d = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i c[8], s[8];
    const __m128i k0 = key(0);
    for (int j = 0; j < 8; ++j) {
      // The cipher blocks stay in c because the chain still needs them after the stores below,
      // which overwrite them when in and out are the same buffer.
      c[j] = load(in + 16 * (i + j));
      s[j] = _mm_xor_si128(c[j], k0);
    }
    for (int r = 1; r < rounds; ++r) {
      const __m128i k = key(r);
      for (int j = 0; j < 8; ++j) s[j] = _mm_aesdec_si128(s[j], k);
    }
    const __m128i kl = key(rounds);
    for (int j = 0; j < 8; ++j) {
      d = _mm_aesdeclast_si128(s[j], kl);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (i + j)), _mm_xor_si128(d, f));
      f = chain(f, c[j]);
    }
  }
  // Handles the count % 8 blocks left over: for count = 19, two groups of eight run above and
  // three blocks here. The feedback f carries straight on from the last group.
  for (; i < count; ++i) {
    const __m128i c = load(in + 16 * i);
    __m128i s = _mm_xor_si128(c, key(0));
    for (int r = 1; r < rounds; ++r) s = _mm_aesdec_si128(s, key(r));
    d = _mm_aesdeclast_si128(s, key(rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(d, f));
    f = chain(f, c);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(feedback), f);
  // With count = 0 nothing was deciphered, so last keeps its contents, and the store above puts
  // back the feedback that was loaded.
  if (count > 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(last), d);
}

__attribute__((target("aes,sse2"))) void aes_decryption_keys_ni(const std::uint8_t* rk, int rounds,
                                                                 std::uint8_t* dk) {
  for (int r = 0; r <= rounds; ++r) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * (rounds - r)));
    // The first and last keys stay as they are because no column mixing lies next to them. For ten
    // rounds dk[0] is rk[10], dk[1] is the transformed rk[9], and dk[10] is rk[0]. The reversal
    // lets decryption walk the keys upward.
    if (r != 0 && r != rounds) k = _mm_aesimc_si128(k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dk + 16 * r), k);
  }
}

// -------------------------------------------------------------------- DES

constexpr std::uint8_t kDesIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                     62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                     57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                     61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr std::uint8_t kDesP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr std::uint8_t kDesPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                      10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                      63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                      14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr std::uint8_t kDesPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                      26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                      51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Total left rotation of the two 28-bit key halves at each round, counted from the start and not
// from the previous round. DesMakeSchedule thus rotates the original halves each time; the final
// 28 brings them back to where they began.
constexpr std::uint8_t kDesRotations[16] = {1, 2, 4, 6, 8, 10, 12, 14, 15, 17, 19, 21, 23, 25, 27, 28};
constexpr std::uint8_t kDesS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7, 5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5, 2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1, 7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1, 10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9, 2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4, 10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// A bit permutation evaluated bytewise: output bit k (of `out_bits`, most
// significant first) is input bit table[k] (1-based, of `in_bits`, most
// significant first).
struct BitPermutation {
  std::uint64_t t[8][256] = {};
  int in_bytes = 0;
  BitPermutation(const std::uint8_t* table, int out_bits, int in_bits) : in_bytes((in_bits + 7) / 8) {
    for (int k = 0; k < out_bits; ++k) {
      const int src = table[k] - 1;  // 0 = most significant input bit
      const int byte = src / 8, bit = 7 - src % 8;
      // Records, for each value of the input byte that has the source bit set, the output bit it
      // produces. For the first entry of kDesIP, 58, src is 57, so values of byte 7 with bit 6 set
      // contribute output bit 63.
      for (int v = 0; v < 256; ++v)
        if (v >> bit & 1) t[byte][v] |= std::uint64_t{1} << (out_bits - 1 - k);
    }
  }
  // `x` holds the input in its low in_bits bits.
  std::uint64_t operator()(std::uint64_t x, int in_bits) const {
    std::uint64_t r = 0;
    // Moves the input up so that its first bit lands on the top of a byte, as the tables expect.
    // in_bits must match the value given to the constructor. The permutation is then the OR of one
    // lookup per input byte, since different source bytes feed different output bits.
    const int pad = in_bytes * 8 - in_bits;
    x <<= pad;
    for (int j = 0; j < in_bytes; ++j) r |= t[j][(x >> (8 * (in_bytes - 1 - j))) & 0xFF];
    return r;
  }
};

struct DesTables {
  BitPermutation ip, fp, pc1, pc2;
  std::uint32_t sp[8][64];
  static std::array<std::uint8_t, 64> inverse_ip() {
    std::array<std::uint8_t, 64> fp{};
    // Output bit kDesIP[i] of the inverse comes from input bit i + 1, both counted from 1 as in
    // the other DES tables.
    for (int i = 0; i < 64; ++i) fp[kDesIP[i] - 1] = std::uint8_t(i + 1);
    return fp;
  }
  DesTables()
      : ip(kDesIP, 64, 64), fp(inverse_ip().data(), 64, 64), pc1(kDesPC1, 56, 64),
        pc2(kDesPC2, 48, 56) {
    const BitPermutation p(kDesP, 32, 32);
    for (int box = 0; box < 8; ++box)
      for (int v = 0; v < 64; ++v) {
        // The outer two bits of the six-bit input choose the row and the middle four the column.
        // For v = 27 (binary 011011) in box 0 the row is 1 and the column 13, which gives 5. The
        // result is shifted to that box's nibble and sent through P in advance, so a round needs
        // just one lookup per box.
        const int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
        const std::uint64_t s = std::uint64_t(kDesS[box][row * 16 + col]) << (28 - 4 * box);
        sp[box][v] = static_cast<std::uint32_t>(p(s, 32));
      }
  }
};
const DesTables& des() {
  static const DesTables t;
  return t;
}

// Both arrays hold the same sixteen 48-bit subkeys, in opposite orders. DES decryption is
// encryption with the subkeys reversed, so DesCryptBlock serves both directions.
struct DesSchedule {
  std::uint64_t enc[16];
  std::uint64_t dec[16];
};
// K1 encrypt, K2 decrypt, K3 encrypt; K3 decrypt, K2 encrypt, K1 decrypt.
struct TripleDesSchedule {
  std::uint64_t k[6][16];
};

void des_parts(std::uint8_t* block, int parts, const std::uint64_t* schedule) {
  for (int i = 0; i < parts; ++i) DesCryptBlock(block + 8 * i, schedule);
}

// Swaps bytes 4 to 7 with bytes 8 to 11, which mixes halves of the first two 8-byte parts and
// leaves the third part alone. Being its own inverse, it is used unchanged for decryption.
void exchange_w1_w2(std::uint8_t* block) {
  std::uint8_t t[4];
  std::memcpy(t, block + 4, 4);
  std::memcpy(block + 4, block + 8, 4);
  std::memcpy(block + 8, t, 4);
}

// Builds the three schedules for encryption, then the three for decryption, from one padded copy
// that is wiped afterwards. Key bytes past size stay zero, and K1 is not repeated as K3 for a
// 16-byte key. size must not exceed 24, the length of the local copy.
void init_triple_des(TripleDesSchedule& s, const void* key, int size) {
  std::uint8_t k[24] = {};
  std::memcpy(k, key, static_cast<std::size_t>(size));
  DesMakeSchedule(k, false, s.k[0]);
  DesMakeSchedule(k + 8, true, s.k[1]);
  DesMakeSchedule(k + 16, false, s.k[2]);
  DesMakeSchedule(k + 16, true, s.k[3]);
  DesMakeSchedule(k + 8, false, s.k[4]);
  DesMakeSchedule(k, true, s.k[5]);
  OPENSSL_cleanse(k, sizeof k);
}

// --------------------------------------------------------------- Blowfish

struct BlowfishSchedule {
  std::uint32_t p[18];
  std::uint32_t s[4][256];
};

// The order of additions and XOR matters: the additions wrap modulo 2^32 and do not commute with
// the XOR. Init fills the tables through this same function, so a change here alters the schedule
// as well as the data.
std::uint32_t blowfish_f(const BlowfishSchedule& k, std::uint32_t x) {
  return ((k.s[0][x >> 24] + k.s[1][(x >> 16) & 0xFF]) ^ k.s[2][(x >> 8) & 0xFF]) + k.s[3][x & 0xFF];
}

void blowfish_encrypt(const BlowfishSchedule& k, std::uint32_t& l, std::uint32_t& r) {
  for (int i = 0; i < 16; ++i) {
    l ^= k.p[i];
    r ^= blowfish_f(k, l);
    std::swap(l, r);
  }
  // Cancels the swap made by the sixteenth round before the last two subkeys go in. The decryption
  // routine has the same form and takes the subkeys from 17 down to 0.
  std::swap(l, r);
  r ^= k.p[16];
  l ^= k.p[17];
}

void blowfish_decrypt(const BlowfishSchedule& k, std::uint32_t& l, std::uint32_t& r) {
  for (int i = 17; i > 1; --i) {
    l ^= k.p[i];
    r ^= blowfish_f(k, l);
    std::swap(l, r);
  }
  std::swap(l, r);
  r ^= k.p[1];
  l ^= k.p[0];
}

// ---------------------------------------------------------------- Twofish

constexpr std::uint8_t kTwofishT[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};
constexpr std::uint8_t kTwofishMDS[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr std::uint8_t kTwofishRS[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                           {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                           {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                           {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Both tables are independent of the key. The q permutations are computed from the nibble tables,
// and mds combines one byte's contribution to the four output bytes into a word, with row r in
// bits 8r to 8r + 7.
struct TwofishTables {
  std::uint8_t q[2][256];
  // mds[i][y]: column i of the MDS matrix times y, as a word.
  std::uint32_t mds[4][256];
  TwofishTables() {
    auto ror4 = [](unsigned x) { return ((x >> 1) | (x << 3)) & 15; };
    for (int n = 0; n < 2; ++n)
      for (unsigned x = 0; x < 256; ++x) {
        // Splits the byte into nibbles and runs two rounds of mixing and lookup. For n = 0 and x =
        // 0 the first lookups give a2 = 8 and b2 = 0xE, mixing gives a3 = 6 and b3 = 0xF, the
        // second lookups give 9 and 0xA, and so q is 0xA9.
        unsigned a = x >> 4, b = x & 15;
        unsigned a1 = a ^ b, b1 = (a ^ ror4(b) ^ (8 * a)) & 15;
        unsigned a2 = kTwofishT[n][0][a1], b2 = kTwofishT[n][1][b1];
        unsigned a3 = a2 ^ b2, b3 = (a2 ^ ror4(b2) ^ (8 * a2)) & 15;
        unsigned a4 = kTwofishT[n][2][a3], b4 = kTwofishT[n][3][b3];
        q[n][x] = std::uint8_t(16 * b4 + a4);
      }
    for (int i = 0; i < 4; ++i)
      for (unsigned y = 0; y < 256; ++y) {
        std::uint32_t w = 0;
        for (int r = 0; r < 4; ++r) w |= std::uint32_t(gf_mul(kTwofishMDS[r][i], std::uint8_t(y), 0x169)) << (8 * r);
        mds[i][y] = w;
      }
  }
};
const TwofishTables& twofish() {
  static const TwofishTables t;
  return t;
}

// The q chain of byte position i of h for k key words L (L[0] outermost).
std::uint8_t twofish_chain(int i, std::uint8_t y, const std::uint32_t* l, int k) {
  const auto& q = twofish().q;
  auto b = [&](int word) { return std::uint8_t(l[word] >> (8 * i)); };
  // The q of each stage for byte i: {k = 4 stage, k >= 3 stage, L1 stage, L0 stage}, then the last.
  static constexpr int kQ[4][4] = {{1, 1, 0, 0}, {0, 1, 1, 0}, {0, 0, 0, 1}, {1, 0, 1, 1}};
  static constexpr int kLast[4] = {1, 0, 1, 0};
  // Longer keys add stages in front: k = 4 enters here, k = 3 at the next line, and k = 2 skips
  // both. Each stage substitutes y and then XORs in byte i of one key word, so the
  // highest-numbered word is consumed first. l must hold k words.
  if (k == 4) y = q[kQ[i][0]][y] ^ b(3);
  if (k >= 3) y = q[kQ[i][1]][y] ^ b(2);
  y = q[kQ[i][2]][y] ^ b(1);
  y = q[kQ[i][3]][y] ^ b(0);
  return q[kLast[i]][y];
}

std::uint32_t twofish_h(std::uint32_t x, const std::uint32_t* l, int k) {
  std::uint32_t r = 0;
  for (int i = 0; i < 4; ++i) r ^= twofish().mds[i][twofish_chain(i, std::uint8_t(x >> (8 * i)), l, k)];
  return r;
}

// k[0..3] are XORed into the input, k[4..7] into the output, and k[8..39] supply two words for
// each of the sixteen rounds.
struct TwofishSchedule {
  std::uint32_t k[40];
  std::uint32_t s[4][256];  // key-dependent S-boxes folded with the MDS matrix
};

// Gives the value of twofish_h for the S-box key words with four lookups, because Init has already
// run the q chains and the MDS step for each possible byte.
std::uint32_t twofish_g(const TwofishSchedule& s, std::uint32_t x) {
  return s.s[0][x & 0xFF] ^ s.s[1][(x >> 8) & 0xFF] ^ s.s[2][(x >> 16) & 0xFF] ^ s.s[3][x >> 24];
}

// ----------------------------------------------------------------- Square

struct SquareTables {
  std::uint8_t sbox[256];
  std::uint8_t inv_sbox[256];
  std::uint8_t mul[256][256];
  std::uint8_t c[4] = {2, 1, 1, 3};
  std::uint8_t d[4] = {};  // the inverse of c(x) modulo x^4 + 1
  SquareTables() {
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) mul[a][b] = gf_mul(std::uint8_t(a), std::uint8_t(b), 0x1F5);
    // The S-box: inversion in the field, then the published affine map.
    static constexpr std::uint8_t kColumns[8] = {0x7F, 0xDA, 0xBC, 0x78, 0xF0, 0x60, 0xC0, 0x80};
    const auto inv = gf_inverses(0x1F5);
    for (int x = 0; x < 256; ++x) {
      // Starts from the constant 0xB1 and XORs in one matrix column for each set bit of the
      // inverse. x = 0 gives 0xB1 itself; x = 1 has inverse 1 and gives 0xB1 ^ 0x7F = 0xCE.
      std::uint8_t s = 0xB1;
      for (int bit = 0; bit < 8; ++bit)
        if (inv[x] >> bit & 1) s ^= kColumns[bit];
      sbox[x] = s;
      inv_sbox[s] = std::uint8_t(x);
    }
    // Invert the circulant matrix of c by Gauss-Jordan elimination.
    std::uint8_t m[4][8] = {};
    for (int r = 0; r < 4; ++r) {
      // The left half is the matrix of multiplication by c(x), whose first column is c itself; the
      // right half starts as the identity and ends up as the inverse.
      for (int i = 0; i < 4; ++i) m[r][i] = c[(r - i + 4) % 4];
      m[r][4 + r] = 1;
    }
    const auto finv = gf_inverses(0x1F5);
    for (int col = 0; col < 4; ++col) {
      int piv = col;
      while (m[piv][col] == 0) ++piv;
      std::swap(m[piv], m[col]);
      // The inverse of the pivot is taken before the row is scaled, since scaling turns the pivot
      // into 1. For the same reason g below is a copy: the first column update to change m[r][col]
      // would otherwise spoil the factor for the rest of the row.
      const std::uint8_t f = finv[m[col][col]];
      for (int j = 0; j < 8; ++j) m[col][j] = mul[m[col][j]][f];
      for (int r = 0; r < 4; ++r)
        if (r != col && m[r][col]) {
          const std::uint8_t g = m[r][col];
          for (int j = 0; j < 8; ++j) m[r][j] ^= mul[g][m[col][j]];
        }
    }
    // The inverse of a circulant matrix is circulant too, so its first column, found in column 4
    // of the augmented matrix, determines d completely.
    for (int j = 0; j < 4; ++j) d[j] = m[j][4];
  }
};
const SquareTables& square() {
  static const SquareTables t;
  return t;
}

// Every row (bytes 4i..4i+3, coefficients of x^0..x^3) times p(x) modulo x^4 + 1.
void square_theta(std::uint8_t* s, const std::uint8_t* p) {
  const auto& mul = square().mul;
  for (int row = 0; row < 4; ++row) {
    std::uint8_t* a = s + 4 * row;
    std::uint8_t b[4];
    for (int k = 0; k < 4; ++k) {
      b[k] = 0;
      // The index (k - i) modulo 4 wraps the powers, because x^4 equals 1 modulo x^4 + 1. A row 1,
      // 0, 0, 0 times c therefore gives 2, 1, 1, 3. The sums go to b because a is still being
      // read.
      for (int i = 0; i < 4; ++i) b[k] ^= mul[a[i]][p[(k - i + 4) % 4]];
    }
    std::memcpy(a, b, 4);
  }
}

// Transposes the 4 by 4 byte state. j starts above i so that each pair is swapped once; a full
// loop would swap it back. A transposition is its own inverse, so both directions call it.
void square_pi(std::uint8_t* s) {
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) std::swap(s[4 * i + j], s[4 * j + i]);
}

struct SquareSchedule {
  std::uint8_t k[9][16];
  std::uint8_t theta_k[9][16];  // θ of each round key
};

// One middle round as row words: encryption γ, π, θ through T; decryption
// π, γ⁻¹, θ⁻¹ through U (γ and π commute, and θ⁻¹(x ^ θ(k)) = θ⁻¹(x) ^ k).
// Row i of the result takes byte i of every input row j through table j.
struct SquareRoundTables {
  std::uint32_t t[4][256];
  std::uint32_t u[4][256];
  SquareRoundTables() {
    const auto& q = square();
    for (int j = 0; j < 4; ++j)
      for (int x = 0; x < 256; ++x) {
        std::uint32_t tw = 0, uw = 0;
        for (int k = 0; k < 4; ++k) {
          // Combines the S-box and the multiplication by c, with coefficient k in bits 8k to 8k +
          // 7. For j = 0 and x = 0, 0xB1 times 2, 1, 1, 3 gives the bytes 97 B1 B1 26, stored as
          // 0x26B1B197. The shift by j accounts for the input coming from coefficient j.
          tw |= std::uint32_t(q.mul[q.sbox[x]][q.c[(k - j + 4) % 4]]) << (8 * k);
          uw |= std::uint32_t(q.mul[q.inv_sbox[x]][q.d[(k - j + 4) % 4]]) << (8 * k);
        }
        t[j][x] = tw;
        u[j][x] = uw;
      }
  }
};
const SquareRoundTables& square_rounds() {
  static const SquareRoundTables t;
  return t;
}

// Byte i of the four rows feeds output row i, so the transposition happens in the indexing. The
// result is collected in out because each output row reads all four input rows. The key word must
// be loaded little-endian to line up with the byte order of the tables.
void square_round(std::uint8_t* block, const std::uint32_t (*tables)[256], const std::uint8_t* key) {
  std::uint8_t out[16];
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t w = tables[0][block[i]] ^ tables[1][block[4 + i]] ^ tables[2][block[8 + i]] ^
                            tables[3][block[12 + i]] ^ core::load_le<std::uint32_t>(key + 4 * i);
    core::store_le<std::uint32_t>(out + 4 * i, w);
  }
  std::memcpy(block, out, 16);
}

// ----------------------------------------------------------- cipher table

constexpr TVFSCryptoAlgorithmInfo kAlgorithms[kVFSCryptoAlgorithms] = {
    {"Rijndael_128", &TCipher_Rijndael::Class, &THash_RipeMD128::Class, 16},
    {"Rijndael_256", &TCipher_Rijndael::Class, &THash_RipeMD256::Class, 32},
    {"DES_Single", &TCipher_1DES::Class, &THash_RipeMD128::Class, 8},
    {"DES_Triple", &TCipher_3TDES::Class, &THash_RipeMD128::Class, 16},
    {"Blowfish", &TCipher_Blowfish::Class, &THash_RipeMD256::Class, 32},
    {"Twofish_128", &TCipher_Twofish::Class, &THash_RipeMD128::Class, 16},
    {"Twofish_256", &TCipher_Twofish::Class, &THash_RipeMD256::Class, 32},
    {"Square", &TCipher_Square::Class, &THash_RipeMD128::Class, 16},
};

}  // namespace

// ---------------------------------------------------------------- classes

const TCipherClass TCipher_Rijndael::Class{"TCipher_Rijndael", &TCipher_Rijndael::Dimensions,
                                           &TCipher::Make<TCipher_Rijndael>};
const TCipherClass TCipher_Blowfish::Class{"TCipher_Blowfish", &TCipher_Blowfish::Dimensions,
                                           &TCipher::Make<TCipher_Blowfish>};
const TCipherClass TCipher_1DES::Class{"TCipher_1DES", &TCipher_1DES::Dimensions, &TCipher::Make<TCipher_1DES>};
const TCipherClass TCipher_3DES::Class{"TCipher_3DES", &TCipher_3DES::Dimensions, &TCipher::Make<TCipher_3DES>};
const TCipherClass TCipher_3TDES::Class{"TCipher_3TDES", &TCipher_3TDES::Dimensions,
                                        &TCipher::Make<TCipher_3TDES>};
const TCipherClass TCipher_Twofish::Class{"TCipher_Twofish", &TCipher_Twofish::Dimensions,
                                          &TCipher::Make<TCipher_Twofish>};
const TCipherClass TCipher_Square::Class{"TCipher_Square", &TCipher_Square::Dimensions,
                                         &TCipher::Make<TCipher_Square>};

// The three values are the block size in bytes, the longest key in bytes and the size of the
// schedule. The sizeof must name the same type that the class's methods pass to Schedule, or they
// would read and write a wrongly sized area.
TCipherDimensions TCipher_Rijndael::Dimensions() { return {16, 32, sizeof(RijndaelSchedule)}; }
TCipherDimensions TCipher_Blowfish::Dimensions() { return {8, 56, sizeof(BlowfishSchedule)}; }
TCipherDimensions TCipher_1DES::Dimensions() { return {8, 8, sizeof(DesSchedule)}; }
TCipherDimensions TCipher_3DES::Dimensions() { return {8, 24, sizeof(TripleDesSchedule)}; }
TCipherDimensions TCipher_3TDES::Dimensions() { return {24, 24, sizeof(TripleDesSchedule)}; }
TCipherDimensions TCipher_Twofish::Dimensions() { return {16, 32, sizeof(TwofishSchedule)}; }
TCipherDimensions TCipher_Square::Dimensions() { return {16, 16, sizeof(SquareSchedule)}; }

void TCipher_Rijndael::TestVector() const {
  throw std::runtime_error("TCipher_Rijndael.TestVector not implemented 20");
}
void TCipher_Blowfish::TestVector() const {
  throw std::runtime_error("TCipher_Blowfish.TestVector not implemented 21");
}
void TCipher_1DES::TestVector() const { throw std::runtime_error("TCipher_1DES.TestVector not implemented"); }
void TCipher_3DES::TestVector() const { throw std::runtime_error("TCipher_3DES.TestVector not implemented 24"); }
void TCipher_3TDES::TestVector() const {
  throw std::runtime_error("TCipher_3TDES.TestVector not implemented 25");
}
void TCipher_Twofish::TestVector() const {
  throw std::runtime_error("TCipher_Twofish.TestVector not implemented 26");
}
void TCipher_Square::TestVector() const {
  throw std::runtime_error("TCipher_Square.TestVector not implemented 27");
}

// Rijndael

std::vector<std::uint8_t> RijndaelKeyExpansion(const std::uint8_t* key, int length) {
  std::vector<std::uint8_t> out((kAesMaxRounds + 1) * 16);
  const int rounds = expand_rijndael(key, length, out.data());
  out.resize(static_cast<std::size_t>(rounds + 1) * 16);
  return out;
}

// Returns the previous setting so that a caller can restore it later. Asking for the instructions
// on a processor that lacks them leaves the portable path selected.
bool TCipher_Rijndael::UseInstructions(bool on) {
  const bool old = g_aes_instructions;
  g_aes_instructions = on && __builtin_cpu_supports("aes");
  return old;
}

void TCipher_Rijndael::Init(const void* key, int size, const void* iv) {
  BeginInit(size);
  auto& s = Schedule<RijndaelSchedule>();
  m_rounds = expand_rijndael(static_cast<const std::uint8_t*>(key), size, s.enc);
  // Depends on the processor and not on the switch, so that dec is filled even while the portable
  // path is selected. UseInstructions can then be turned on after Init without leaving existing
  // ciphers with unusable decryption keys.
  if (__builtin_cpu_supports("aes")) aes_decryption_keys_ni(s.enc, m_rounds, s.dec);
  EndInit(iv);
}

void TCipher_Rijndael::EncryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<RijndaelSchedule>();
  if (g_aes_instructions) aes_encrypt_ni(s.enc, m_rounds, block);
  else aes_encrypt_portable(s.enc, m_rounds, block);
}

void TCipher_Rijndael::DecryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<RijndaelSchedule>();
  if (g_aes_instructions) aes_decrypt_ni(s.dec, m_rounds, block);
  else aes_decrypt_portable(s.enc, m_rounds, block);
}

// Falls back to the base class when the instructions are off. Otherwise the feedback block is
// advanced in place and the work block receives the last decipherment before chaining; both hold
// 16 bytes here.
void TCipher_Rijndael::DecryptChained(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
  if (!g_aes_instructions) return TCipher::DecryptChained(in, out, count);
  const std::uint8_t* dk = Schedule<RijndaelSchedule>().dec;
  if (Mode() == modeXorChain) aes_decrypt_chain_ni<true>(dk, m_rounds, in, out, count, Feedback(), WorkBlock());
  else aes_decrypt_chain_ni<false>(dk, m_rounds, in, out, count, Feedback(), WorkBlock());
}

// DES

void DesCryptBlock(std::uint8_t* block, const std::uint64_t* schedule) {
  const auto& t = des();
  const std::uint64_t x = t.ip(core::load_be<std::uint64_t>(block), 64);
  std::uint32_t l = std::uint32_t(x >> 32), r = std::uint32_t(x);
  for (int i = 0; i < 16; ++i) {
    // Expansion group g is input bits 4g..4g+5 (bit 0 meaning bit 32): R turned right by 27 - 4g.
    const std::uint64_t k = schedule[i];
    std::uint32_t f = 0;
    // Each six-bit group is XORed with its subkey bits, the first group using the top six of the
    // 48. For g = 0, turning right by 27 brings bits 32 and 1 to 5 of R, counted from the top,
    // into the low six. For g = 7 the count is -1, which has to act as a right turn by 31.
    for (int g = 0; g < 8; ++g) f |= t.sp[g][(RotR32(r, unsigned(27 - 4 * g)) ^ unsigned(k >> (42 - 6 * g))) & 63];
    l ^= f;
    std::swap(l, r);
  }
  // The halves are joined in reversed order, which cancels the swap of the last round. Without
  // this, running the reversed schedule would not undo encryption.
  const std::uint64_t y = t.fp((std::uint64_t(r) << 32) | l, 64);
  core::store_be<std::uint64_t>(block, y);
}

void DesMakeSchedule(const std::uint8_t* key, bool decrypt, std::uint64_t* schedule) {
  const auto& t = des();
  const std::uint64_t k = t.pc1(core::load_be<std::uint64_t>(key), 64);
  const std::uint32_t c = std::uint32_t(k >> 28) & 0xFFFFFFF, d = std::uint32_t(k) & 0xFFFFFFF;
  auto rot28 = [](std::uint32_t v, int n) { return ((v << n) | (v >> (28 - n))) & 0xFFFFFFF; };
  for (int i = 0; i < 16; ++i) {
    const std::uint64_t cd = (std::uint64_t(rot28(c, kDesRotations[i])) << 28) | rot28(d, kDesRotations[i]);
    // The permuted choice picks 48 of the 56 rotated bits. Storing from the end for decryption
    // gives the same subkeys in reverse order.
    schedule[decrypt ? 15 - i : i] = t.pc2(cd, 56);
  }
}

void TCipher_1DES::Init(const void* key, int size, const void* iv) {
  BeginInit(size);
  std::uint8_t k[8] = {};
  std::memcpy(k, key, static_cast<std::size_t>(size));
  auto& s = Schedule<DesSchedule>();
  DesMakeSchedule(k, false, s.enc);
  DesMakeSchedule(k, true, s.dec);
  OPENSSL_cleanse(k, sizeof k);
  EndInit(iv);
}

void TCipher_1DES::EncryptBlock(std::uint8_t* block) { DesCryptBlock(block, Schedule<DesSchedule>().enc); }
void TCipher_1DES::DecryptBlock(std::uint8_t* block) { DesCryptBlock(block, Schedule<DesSchedule>().dec); }

void TCipher_3DES::Init(const void* key, int size, const void* iv) {
  BeginInit(size);
  init_triple_des(Schedule<TripleDesSchedule>(), key, size);
  EndInit(iv);
}

void TCipher_3DES::EncryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<TripleDesSchedule>();
  for (int i = 0; i < 3; ++i) DesCryptBlock(block, s.k[i]);
}

void TCipher_3DES::DecryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<TripleDesSchedule>();
  for (int i = 3; i < 6; ++i) DesCryptBlock(block, s.k[i]);
}

void TCipher_3TDES::EncryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<TripleDesSchedule>();
  des_parts(block, 3, s.k[0]);
  exchange_w1_w2(block);
  // The middle pass uses the decryption schedule of K2, with the words exchanged before and after
  // it. DecryptBlock applies the inverse passes in the opposite order, with the same exchanges
  // between them. The third 8-byte part takes no part in the exchange and goes through the three
  // passes by itself.
  des_parts(block, 3, s.k[1]);
  exchange_w1_w2(block);
  des_parts(block, 3, s.k[2]);
}

void TCipher_3TDES::DecryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<TripleDesSchedule>();
  des_parts(block, 3, s.k[3]);
  exchange_w1_w2(block);
  des_parts(block, 3, s.k[4]);
  exchange_w1_w2(block);
  des_parts(block, 3, s.k[5]);
}

// Blowfish

void TCipher_Blowfish::Init(const void* key, int size, const void* iv) {
  BeginInit(size);
  // An empty key has to be refused before the loop below, where j is reduced modulo size and zero
  // would be a division by zero.
  if (size == 0) throw std::invalid_argument("Blowfish needs a key of 1 to 56 bytes");
  const auto* k = static_cast<const std::uint8_t*>(key);
  auto& s = Schedule<BlowfishSchedule>();
  std::memcpy(s.p, kBlowfishP, sizeof s.p);
  std::memcpy(s.s, kBlowfishS, sizeof s.s);
  for (int i = 0, j = 0; i < 18; ++i) {
    std::uint32_t data = 0;
    // Reads the key cyclically, four bytes per subkey, most significant first. With a 5-byte key
    // the first word is k0 k1 k2 k3 and the second k4 k0 k1 k2.
    for (int n = 0; n < 4; ++n, j = (j + 1) % size) data = (data << 8) | k[j];
    s.p[i] ^= data;
  }
  // l and r are never reset: each encryption takes the previous output as its input and runs with
  // the entries replaced so far. The order of the 9 calls for p and the 512 for the S-boxes is
  // therefore part of the result.
  std::uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    blowfish_encrypt(s, l, r);
    s.p[i] = l;
    s.p[i + 1] = r;
  }
  for (auto& box : s.s)
    for (int i = 0; i < 256; i += 2) {
      blowfish_encrypt(s, l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  EndInit(iv);
}

void TCipher_Blowfish::EncryptBlock(std::uint8_t* block) {
  std::uint32_t l = core::load_be<std::uint32_t>(block), r = core::load_be<std::uint32_t>(block + 4);
  blowfish_encrypt(Schedule<BlowfishSchedule>(), l, r);
  core::store_be<std::uint32_t>(block, l);
  core::store_be<std::uint32_t>(block + 4, r);
}

void TCipher_Blowfish::DecryptBlock(std::uint8_t* block) {
  std::uint32_t l = core::load_be<std::uint32_t>(block), r = core::load_be<std::uint32_t>(block + 4);
  blowfish_decrypt(Schedule<BlowfishSchedule>(), l, r);
  core::store_be<std::uint32_t>(block, l);
  core::store_be<std::uint32_t>(block + 4, r);
}

// Twofish

void TCipher_Twofish::Init(const void* key, int size, const void* iv) {
  BeginInit(size);
  // Rounds the key up to 16, 24 or 32 bytes with zero padding, so a 20-byte key is handled as 24
  // bytes and k = 3. Here k counts 8-byte units, each giving one even word, one odd word and one
  // S-box word.
  const int len = size <= 16 ? 16 : size <= 24 ? 24 : 32;
  const int k = len / 8;
  std::uint8_t m[32] = {};
  std::memcpy(m, key, static_cast<std::size_t>(size));
  std::uint32_t me[4] = {}, mo[4] = {}, sv[4] = {};
  for (int i = 0; i < k; ++i) {
    me[i] = core::load_le<std::uint32_t>(m + 8 * i);
    mo[i] = core::load_le<std::uint32_t>(m + 8 * i + 4);
    std::uint32_t w = 0;
    for (int r = 0; r < 4; ++r) {
      std::uint8_t acc = 0;
      // Multiplies eight key bytes by the RS matrix, in a field with a different polynomial from
      // the one used for the MDS matrix.
      for (int j = 0; j < 8; ++j) acc ^= gf_mul(kTwofishRS[r][j], m[8 * i + j], 0x14D);
      w |= std::uint32_t(acc) << (8 * r);
    }
    sv[k - 1 - i] = w;  // g takes the words in reverse order
  }
  auto& s = Schedule<TwofishSchedule>();
  constexpr std::uint32_t rho = 0x01010101;
  for (std::uint32_t i = 0; i < 20; ++i) {
    // Multiplying by rho repeats the index in all four bytes: for i = 3 the inputs are 0x06060606
    // and 0x07070707. The even key words feed the first call and the odd ones the second.
    const std::uint32_t a = twofish_h(2 * i * rho, me, k);
    const std::uint32_t b = RotL32(twofish_h((2 * i + 1) * rho, mo, k), 8);
    s.k[2 * i] = a + b;
    // The flag chooses between doubling b and halving it: b = 0x80000001 contributes 2 in the
    // first case and 0x40000000 in the second. Half the subkeys depend on this, so data must be
    // decrypted with the setting it was encrypted with, and the flag has to be set before Init.
    s.k[2 * i + 1] = RotL32(a + (m_published_odd_subkeys ? 2 * b : b >> 1), 9);
  }
  const auto& t = twofish();
  // Runs the q chain once for each byte value and position, so the key words in sv are not needed
  // after Init and can be wiped.
  for (int i = 0; i < 4; ++i)
    for (int x = 0; x < 256; ++x) s.s[i][x] = t.mds[i][twofish_chain(i, std::uint8_t(x), sv, k)];
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(me, sizeof me);
  OPENSSL_cleanse(mo, sizeof mo);
  OPENSSL_cleanse(sv, sizeof sv);
  EndInit(iv);
}

void TCipher_Twofish::EncryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<TwofishSchedule>();
  std::uint32_t r[4];
  for (int i = 0; i < 4; ++i) r[i] = core::load_le<std::uint32_t>(block + 4 * i) ^ s.k[i];
  for (int round = 0; round < 16; ++round) {
    const std::uint32_t t0 = twofish_g(s, r[0]);
    const std::uint32_t t1 = twofish_g(s, RotL32(r[1], 8));
    // r[2] is rotated after the XOR and r[3] before it. DecryptBlock must mirror that difference:
    // it rotates r[2] left before its XOR and r[3] right after it.
    r[2] = RotR32(r[2] ^ (t0 + t1 + s.k[2 * round + 8]), 1);
    r[3] = RotL32(r[3], 1) ^ (t0 + 2 * t1 + s.k[2 * round + 9]);
    std::swap(r[0], r[2]);
    std::swap(r[1], r[3]);
  }
  // The loop swaps after the last round as well, so r[2] and r[3] come first in the output.
  // DecryptBlock loads the words back into those same places and swaps at the start of each round.
  core::store_le<std::uint32_t>(block, r[2] ^ s.k[4]);
  core::store_le<std::uint32_t>(block + 4, r[3] ^ s.k[5]);
  core::store_le<std::uint32_t>(block + 8, r[0] ^ s.k[6]);
  core::store_le<std::uint32_t>(block + 12, r[1] ^ s.k[7]);
}

void TCipher_Twofish::DecryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<TwofishSchedule>();
  std::uint32_t r[4];
  r[2] = core::load_le<std::uint32_t>(block) ^ s.k[4];
  r[3] = core::load_le<std::uint32_t>(block + 4) ^ s.k[5];
  r[0] = core::load_le<std::uint32_t>(block + 8) ^ s.k[6];
  r[1] = core::load_le<std::uint32_t>(block + 12) ^ s.k[7];
  for (int round = 15; round >= 0; --round) {
    std::swap(r[0], r[2]);
    std::swap(r[1], r[3]);
    const std::uint32_t t0 = twofish_g(s, r[0]);
    const std::uint32_t t1 = twofish_g(s, RotL32(r[1], 8));
    r[2] = RotL32(r[2], 1) ^ (t0 + t1 + s.k[2 * round + 8]);
    r[3] = RotR32(r[3] ^ (t0 + 2 * t1 + s.k[2 * round + 9]), 1);
  }
  for (int i = 0; i < 4; ++i) core::store_le<std::uint32_t>(block + 4 * i, r[i] ^ s.k[i]);
}

// Square

void TCipher_Square::Init(const void* key, int size, const void* iv) {
  BeginInit(size);
  auto& s = Schedule<SquareSchedule>();
  std::memset(s.k[0], 0, 16);
  std::memcpy(s.k[0], key, static_cast<std::size_t>(size));
  std::uint8_t constant = 1;
  for (int t = 1; t <= 8; ++t) {
    const std::uint8_t* p = s.k[t - 1];
    std::uint8_t* n = s.k[t];
    // The last row of the previous key, rotated by one byte, starts the new key, and each further
    // row is XORed with the new row above it. Rows must thus be computed from top to bottom. The
    // constant doubles each time: 1 for the first derived key, 0x80 for the eighth.
    const std::uint8_t rotated[4] = {p[13], p[14], p[15], p[12]};
    for (int j = 0; j < 4; ++j) n[j] = p[j] ^ rotated[j];
    n[0] ^= constant;
    constant = square().mul[constant][2];
    for (int row = 1; row < 4; ++row)
      for (int j = 0; j < 4; ++j) n[4 * row + j] = p[4 * row + j] ^ n[4 * (row - 1) + j];
  }
  for (int t = 0; t <= 8; ++t) {
    std::memcpy(s.theta_k[t], s.k[t], 16);
    // θ is linear, so adding θ(k) after the combined table lookup equals adding k before θ.
    // Encryption uses these transformed keys in its middle rounds, while decryption uses the plain
    // ones there.
    square_theta(s.theta_k[t], square().c);
  }
  EndInit(iv);
}

// P ^ θ(k0); seven rounds of γ, π, θ and θ(kt); then γ, π and k8.
void TCipher_Square::EncryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<SquareSchedule>();
  const auto& t = square();
  for (int i = 0; i < 16; ++i) block[i] ^= s.theta_k[0][i];
  for (int round = 1; round < 8; ++round) square_round(block, square_rounds().t, s.theta_k[round]);
  // The last round has no θ, so it cannot use the combined tables; it substitutes and transposes
  // separately and adds the plain key 8.
  for (int i = 0; i < 16; ++i) block[i] = t.sbox[block[i]];
  square_pi(block);
  for (int i = 0; i < 16; ++i) block[i] ^= s.k[8][i];
}

// C ^ k8; seven rounds of π, γ⁻¹, θ⁻¹ and kt; then π, γ⁻¹ and θ(k0).
void TCipher_Square::DecryptBlock(std::uint8_t* block) {
  const auto& s = Schedule<SquareSchedule>();
  const auto& t = square();
  for (int i = 0; i < 16; ++i) block[i] ^= s.k[8][i];
  for (int round = 7; round >= 1; --round) square_round(block, square_rounds().u, s.k[round]);
  square_pi(block);
  for (int i = 0; i < 16; ++i) block[i] = t.inv_sbox[block[i]];
  for (int i = 0; i < 16; ++i) block[i] ^= s.theta_k[0][i];
}

// The database cipher table

const TVFSCryptoAlgorithmInfo* VFSCryptoAlgorithm(int id) {
  // The id is a direct index into kAlgorithms, so reordering its rows would change which cipher an
  // existing id means. Ids outside the table give null, which the callers here treat as no cipher.
  return id >= 0 && id < kVFSCryptoAlgorithms ? &kAlgorithms[id] : nullptr;
}

Ref<TCipher> MakeDatabaseCipher(int id, std::string_view password) {
  const TVFSCryptoAlgorithmInfo* info = VFSCryptoAlgorithm(id);
  if (info == nullptr) return nullptr;
  Ref<TCipher> cipher = info->Cipher->Create(password, nullptr);
  // Cipher class and hash class come from the same table row, and the hash is selected before
  // InitKey processes the password. The cipher's own vector is passed back as the initial vector.
  // An unknown id has already returned null above.
  cipher->SelectHashClass(info->Hash);
  cipher->InitKey(password, cipher->Vector());
  return cipher;
}

bool DatabaseCryptBuffer(TCipher& cipher, bool encrypt, void* buffer, std::int64_t size) {
  try {
    // Rewinding first makes the result independent of whatever the cipher processed before,
    // including a call that ended in an exception and skipped the second rewind. Buffers can thus
    // be handled in any order with one cipher.
    cipher.Rewind();
    if (encrypt) cipher.EncryptBuffer(buffer, buffer, size);
    else cipher.DecryptBuffer(buffer, buffer, size);
    cipher.Rewind();
    return true;
  } catch (...) {
    // Exceptions become false here. The work is done in place, so after a failure the buffer
    // should not be assumed to hold its original contents.
    return false;
  }
}

namespace {
bool database_buffer(int id, std::string_view password, void* buffer, std::int64_t size, bool encrypt) {
  // An id outside the table counts as success and leaves the buffer untouched. The check also
  // guarantees that the cipher dereferenced below is not the null that MakeDatabaseCipher returns
  // for such an id.
  if (VFSCryptoAlgorithm(id) == nullptr) return true;
  try {
    Ref<TCipher> cipher = MakeDatabaseCipher(id, password);
    return DatabaseCryptBuffer(*cipher, encrypt, buffer, size);
  } catch (...) {
    return false;
  }
}
}  // namespace

// Builds a new cipher, with its full key setup, on each call. For many buffers under one password
// it is cheaper to keep a cipher from MakeDatabaseCipher and pass it to DatabaseCryptBuffer.
bool EncryptDatabaseBuffer(int id, std::string_view password, void* buffer, std::int64_t size) {
  return database_buffer(id, password, buffer, size, true);
}

bool DecryptDatabaseBuffer(int id, std::string_view password, void* buffer, std::int64_t size) {
  return database_buffer(id, password, buffer, size, false);
}

}  // namespace nelvo::vfs
