/*
 * Enciphers and deciphers whole 16-byte blocks, each on its own, under a key given as text. The
 * buffer calls go straight to run, and the stream calls reach it through run_stream one piece at a
 * time. run takes the lock, expands the key and then chooses between the processor's AES
 * instructions and the table rounds. The table rounds work on the members state, keyshedule128 and
 * keyCounter, so expand_key must come before them and the lock must be held throughout.
 */
#include "crypto/aes128.h"

#include <array>
#include <cstring>
#include <iostream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define NELVO_AES_X86 1
#endif

namespace nelvo::crypto {

namespace {

// GF(2^8) tables, built from the field's definition (FIPS-197 4.2) at compile
// time: antilogarithms of the generator 3 stored twice over, so that a sum of
// two logarithms indexes them without a reduction mod 255.
struct FieldTables {
  std::array<std::uint8_t, 256> log{};
  std::array<std::uint8_t, 510> alog{};
  std::array<std::uint8_t, 256> sbox{};
  std::array<std::uint8_t, 256> inv_sbox{};
};

// Walks the powers of 3, which reach each of the 255 nonzero field values once, to fill the
// logarithm tables. Only then can the second loop find inverses through them and derive both
// S-boxes.
constexpr FieldTables make_tables() {
  FieldTables t;
  std::uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    t.alog[i] = t.alog[i + 255] = x;
    t.log[x] = static_cast<std::uint8_t>(i);
    const auto xtime = static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
    x = static_cast<std::uint8_t>(x ^ xtime);  // x * 3
  }
  for (int a = 0; a < 256; ++a) {
    // The inverse of 3^n is 3^(255 - n). For a = 1 the logarithm is 0 and the index 255, which the
    // doubled table holds as 1 again. Zero has no inverse and maps to 0, so sbox[0] is 0x63.
    const std::uint8_t inv = a == 0 ? 0 : t.alog[255 - t.log[a]];
    std::uint8_t s = inv;
    for (int r = 1; r <= 4; ++r) s ^= static_cast<std::uint8_t>((inv << r) | (inv >> (8 - r)));
    s ^= 0x63;
    t.sbox[a] = s;
    t.inv_sbox[s] = static_cast<std::uint8_t>(a);
  }
  return t;
}

constexpr FieldTables kTables = make_tables();
static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xED && kTables.inv_sbox[0x63] == 0x00);

// Multiplies by adding logarithms; the largest sum is 254 + 254 = 508, inside the 510 entries.
// Without the zero test, log[0] = 0 would make gmul(0, b) return b.
inline std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kTables.alog[kTables.log[a] + kTables.log[b]];
}

constexpr std::uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

int key_value(char16_t ch) {
  if (ch >= u'0' && ch <= u'9') return ch - u'0';
  if (ch >= u'a' && ch <= u'f') return ch - u'a' + 10;
  return 255;
}

#ifdef NELVO_AES_X86
bool cpu_has_aes() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & (1u << 25)) && (d & (1u << 26));  // AES-NI, SSE2
  }();
  return has;
}

// Call this only after cpu_has_aes has answered true: the target attribute makes the compiler emit
// these instructions whatever the build's flags are. Loads and stores are unaligned, and a block
// is loaded before its place is written, so in and out may be the same array.
__attribute__((target("aes,sse2"))) void ecb_ni(const std::uint8_t* schedule, const std::uint8_t* in,
                                                std::uint8_t* out, std::size_t blocks, bool enc) {
  __m128i k[11];
  for (int r = 0; r < 11; ++r) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 16 * r));
  if (!enc) {
    // The equivalent inverse cipher: round keys in reverse, the inner ones
    // through the inverse column mix.
    __m128i d[11];
    d[0] = k[10];
    // The aesdec instruction mixes the columns before it adds the round key, so an inner key needs
    // the same mix. The first and last keys meet no column mix and stay as they are.
    for (int r = 1; r < 10; ++r) d[r] = _mm_aesimc_si128(k[10 - r]);
    d[10] = k[0];
    for (int r = 0; r < 11; ++r) k[r] = d[r];
  }
  auto load = [&](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)); };
  auto store = [&](std::size_t i, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), v); };
  std::size_t i = 0;
  // Blocks do not depend on one another, so eight share each round to keep the processor's
  // pipeline busy. With 19 blocks, two batches cover 0 to 15 and the loop below takes 16 to 18.
  for (; i + 8 <= blocks; i += 8) {
    __m128i b[8];
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(load(i + j), k[0]);
    for (int r = 1; r < 10; ++r) {
      for (int j = 0; j < 8; ++j) b[j] = enc ? _mm_aesenc_si128(b[j], k[r]) : _mm_aesdec_si128(b[j], k[r]);
    }
    for (int j = 0; j < 8; ++j) {
      store(i + j, enc ? _mm_aesenclast_si128(b[j], k[10]) : _mm_aesdeclast_si128(b[j], k[10]));
    }
  }
  for (; i < blocks; ++i) {
    __m128i b = _mm_xor_si128(load(i), k[0]);
    for (int r = 1; r < 10; ++r) b = enc ? _mm_aesenc_si128(b, k[r]) : _mm_aesdec_si128(b, k[r]);
    store(i, enc ? _mm_aesenclast_si128(b, k[10]) : _mm_aesdeclast_si128(b, k[10]));
  }
}
#endif

}  // namespace

std::array<std::uint8_t, 16> TBTAES128::key_bytes(std::u16string_view key_text) {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = 2 * i < key_text.size() ? key_value(key_text[2 * i]) : 255;
    const int lo = 2 * i + 1 < key_text.size() ? key_value(key_text[2 * i + 1]) : 255;
    // Good digits combine as usual: "2b" gives 0x20 ^ 0x0B = 0x2B. A bad low digit also flips the
    // high half: "1A" gives 0x10 ^ 0xFF = 0xEF. Stored data depends on these exact bytes.
    key[i] = static_cast<std::uint8_t>(((hi * 16) % 256) ^ lo);
  }
  return key;
}

void TBTAES128::expand_key(std::u16string_view key) {
  const auto bytes = key_bytes(key);
  std::memcpy(initialKey, bytes.data(), 16);
  std::memcpy(keyshedule128, initialKey, 16);
  for (int i = 4; i < 44; ++i) {
    std::uint8_t t[4];
    std::memcpy(t, keyshedule128 + 4 * (i - 1), 4);
    // Word 4 takes kRcon[0] and word 40 takes kRcon[9], the last entry. The old t[0] is kept aside
    // because it is overwritten before t[3] needs it.
    if (i % 4 == 0) {
      const std::uint8_t first = t[0];
      t[0] = static_cast<std::uint8_t>(kTables.sbox[t[1]] ^ kRcon[i / 4 - 1]);
      t[1] = kTables.sbox[t[2]];
      t[2] = kTables.sbox[t[3]];
      t[3] = kTables.sbox[first];
    }
    for (int j = 0; j < 4; ++j) keyshedule128[4 * i + j] = keyshedule128[4 * (i - 4) + j] ^ t[j];
  }
}

// keyCounter counts 4-byte words, so 4 * keyCounter is a byte offset. Each call leaves the counter
// at the following round key.
void TBTAES128::add_round_key() {
  for (int i = 0; i < 16; ++i) state[i] ^= keyshedule128[4 * keyCounter + i];
  keyCounter += 4;
}

void TBTAES128::encipher_state() {
  keyCounter = 0;
  add_round_key();
  for (int round = 1; round <= 10; ++round) {
    std::uint8_t s[16];
    for (int i = 0; i < 16; ++i) s[i] = kTables.sbox[state[i]];
    // Row r moves left by r columns.
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) state[r + 4 * c] = s[r + 4 * ((c + r) % 4)];
    }
    if (round != 10) {
      for (int c = 0; c < 4; ++c) {
        std::uint8_t* col = state + 4 * c;
        const std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = gmul(2, a0) ^ gmul(3, a1) ^ a2 ^ a3;
        col[1] = a0 ^ gmul(2, a1) ^ gmul(3, a2) ^ a3;
        col[2] = a0 ^ a1 ^ gmul(2, a2) ^ gmul(3, a3);
        col[3] = gmul(3, a0) ^ a1 ^ a2 ^ gmul(2, a3);
      }
    }
    add_round_key();
  }
}

// Undoes the rounds from the last round key back to the first. The key is added before the inverse
// column mix, so the schedule serves unchanged, unlike in ecb_ni.
void TBTAES128::decipher_state() {
  keyCounter = 40;
  add_round_key();
  for (int round = 1; round <= 10; ++round) {
    std::uint8_t s[16];
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) s[r + 4 * ((c + r) % 4)] = state[r + 4 * c];
    }
    for (int i = 0; i < 16; ++i) state[i] = kTables.inv_sbox[s[i]];
    if (round != 10) {
      // add_round_key has moved the counter 4 words past the key it used, so going back 8 reaches
      // the key before it: the first pass goes from 44 to 36.
      keyCounter -= 8;
      add_round_key();
      for (int c = 0; c < 4; ++c) {
        std::uint8_t* col = state + 4 * c;
        const std::uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = gmul(14, a0) ^ gmul(11, a1) ^ gmul(13, a2) ^ gmul(9, a3);
        col[1] = gmul(9, a0) ^ gmul(14, a1) ^ gmul(11, a2) ^ gmul(13, a3);
        col[2] = gmul(13, a0) ^ gmul(9, a1) ^ gmul(14, a2) ^ gmul(11, a3);
        col[3] = gmul(11, a0) ^ gmul(13, a1) ^ gmul(9, a2) ^ gmul(14, a3);
      }
    } else {
      keyCounter = 0;
      add_round_key();
    }
  }
}

bool TBTAES128::run(std::u16string_view key, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                    bool enc) {
  std::lock_guard lock(m_lock);
  const std::size_t blocks = in.size() / 16;
  if (out.size() < blocks * 16) return false;
  byteCounter = 0;
  if (blocks == 0) return true;
  expand_key(key);
#ifdef NELVO_AES_X86
  if (m_rounds == Rounds::automatic && cpu_has_aes()) {
    ecb_ni(keyshedule128, in.data(), out.data(), blocks, enc);
    byteCounter = static_cast<std::int32_t>(blocks * 16);
    return true;
  }
#endif
  for (std::size_t i = 0; i < blocks; ++i) {
    std::memcpy(state, in.data() + 16 * i, 16);
    enc ? encipher_state() : decipher_state();
    std::memcpy(out.data() + 16 * i, state, 16);
  }
  byteCounter = static_cast<std::int32_t>(blocks * 16);
  return true;
}

bool TBTAES128::encrypt(std::u16string_view k, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return run(k, in, out, true);
}
bool TBTAES128::decrypt(std::u16string_view k, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return run(k, in, out, false);
}

bool TBTAES128::encrypt(std::u16string_view k, ByteString& buffer) {
  auto* p = reinterpret_cast<std::uint8_t*>(buffer.data());
  return run(k, {p, buffer.size()}, {p, buffer.size()}, true);
}
bool TBTAES128::decrypt(std::u16string_view k, ByteString& buffer) {
  auto* p = reinterpret_cast<std::uint8_t*>(buffer.data());
  return run(k, {p, buffer.size()}, {p, buffer.size()}, false);
}

bool TBTAES128::run_stream(std::u16string_view key, std::istream& in, std::ostream& out, bool enc) {
  // Pieces of 1 MiB, a multiple of the block size, so a piece never splits a block.
  ByteString piece(1 << 20, '\0');
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A short final read sets eofbit and failbit, which is the normal end here, so only badbit
    // counts as a read failure.
    if (in.bad()) return false;
    auto* p = reinterpret_cast<std::uint8_t*>(piece.data());
    if (!run(key, {p, got}, {p, got}, enc)) return false;
    // All bytes read are written, not just the whole blocks: a last piece of 40 bytes goes out as
    // 32 processed bytes and 8 untouched ones.
    out.write(piece.data(), static_cast<std::streamsize>(got));
    if (!out) return false;
    // When the input is an exact multiple of 1 MiB, one more read yields 0 bytes; run accepts
    // that, nothing is written and the loop ends here.
    if (got < piece.size()) return true;
  }
}

bool TBTAES128::encrypt(std::u16string_view k, std::istream& in, std::ostream& out) {
  return run_stream(k, in, out, true);
}
bool TBTAES128::decrypt(std::u16string_view k, std::istream& in, std::ostream& out) {
  return run_stream(k, in, out, false);
}

// Nothing is compared here: a reader has to check that the second line repeats the input bytes.
void TBTAES128::selfTest(std::ostream& out) {
  // FIPS-197 Appendix B: key 2b7e1516 28aed2a6 abf71588 09cf4f3c.
  const std::u16string_view key = u"2b7e151628aed2a6abf7158809cf4f3c";
  const std::uint8_t input[16] = {0x32, 0x43, 0xf6, 0xa8, 0x88, 0x5a, 0x30, 0x8d,
                                  0x31, 0x31, 0x98, 0xa2, 0xe0, 0x37, 0x07, 0x34};
  std::uint8_t cipher[16], plain[16];
  encrypt(key, input, cipher);
  decrypt(key, cipher, plain);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t* line : {cipher, plain}) {
    out << '\n';
    for (int i = 0; i < 16; ++i) out << kHex[line[i] >> 4] << kHex[line[i] & 0xF] << ' ';
  }
}

void TBTAES128::selfTest() { selfTest(std::cout); }

}  // namespace nelvo::crypto
