// Peer crypto speed: TSha1 against OpenSSL's SHA-1, TBTAES128 on 1 MiB
// pieces against OpenSSL's AES-128-ECB, the scramblers, the mixing chain.
// Targets: TSha1 at least 0.7 of OpenSSL, TBTAES128 at least 0.5, the
// scramblers at least 300 MB/s.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <random>

#include "crypto/aes128.h"
#include "crypto/crypto.h"
#include "crypto/sha1.h"

namespace {

using namespace nelvo;
using namespace nelvo::crypto;

// The generator is seeded with a constant, so equal sizes give equal bytes in every run and both
// sides of a comparison work on the same input. Each byte keeps the low 8 bits of one 32-bit draw.
ByteString random_data(std::size_t n) {
  std::mt19937 rng(1);
  ByteString s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void BM_TSha1(benchmark::State& state) {
  const ByteString data = random_data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    TSha1 sha;
    sha.Update(data.data(), data.size());
    sha.Final();
    benchmark::DoNotOptimize(sha.GetDigest());
  }
  // Passes times size gives the bytes-per-second figure: 1000 passes over 4096 bytes count as
  // 4,096,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Small inputs show the fixed cost per digest: SHA-1 pads 64 bytes with at least 9 more, so it
// hashes two 64-byte blocks for one block of data. At 1 MiB that extra block vanishes in the
// total.
BENCHMARK(BM_TSha1)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_OpensslSha1(benchmark::State& state) {
  const ByteString data = random_data(static_cast<std::size_t>(state.range(0)));
  unsigned char d[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    // The one-shot call sets up, hashes and finishes in each pass, matching the new TSha1 object
    // per pass in BM_TSha1.
    EVP_Digest(data.data(), data.size(), d, nullptr, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpensslSha1)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_TBTAES128_1MiB(benchmark::State& state) {
  ByteString piece = random_data(1 << 20);
  // Argument 1 forces the table rounds and 0 asks for the automatic choice; the label set at the
  // end tells the two results apart.
  TBTAES128 aes(state.range(0) ? TBTAES128::Rounds::table : TBTAES128::Rounds::automatic);
  for (auto _ : state) {
    aes.encrypt(u"0123456789abcdef0123456789abcdef", piece);
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetBytesProcessed(state.iterations() * piece.size());
  state.SetLabel(state.range(0) ? "table rounds" : "automatic");
}
BENCHMARK(BM_TBTAES128_1MiB)->Arg(0)->Arg(1);

void BM_OpensslAes128Ecb_1MiB(benchmark::State& state) {
  ByteString piece = random_data(1 << 20);
  const unsigned char key[16] = {1, 2, 3};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // Key set up per piece, as TBTAES128 does.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // 1 MiB is exactly 65,536 blocks of 16 bytes, so without padding the single update writes the
    // whole output and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    auto* p = reinterpret_cast<unsigned char*>(piece.data());
    // Input and output are the same buffer, so each pass encrypts the ciphertext of the pass
    // before.
    EVP_EncryptUpdate(ctx, p, &n, p, static_cast<int>(piece.size()));
    benchmark::DoNotOptimize(piece.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * piece.size());
}
BENCHMARK(BM_OpensslAes128Ecb_1MiB);

void BM_Scramble(benchmark::State& state) {
  ByteString text = random_data(static_cast<std::size_t>(state.range(0)));
  // The span is a view into text's own buffer, so text must not be resized while it is in use.
  std::span<unsigned char> bytes(reinterpret_cast<unsigned char*>(text.data()), text.size());
  for (auto _ : state) {
    tcrypto::scramble_in_place(ScramblerPair::d, bytes, 0x1234);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Scramble)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_ScrambleCopy(benchmark::State& state) {
  const ByteString text = random_data(static_cast<std::size_t>(state.range(0)));
  // The input is const and stays the same for every pass; producing the returned result is part of
  // the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(tcrypto::scramble_a(text, 0x1234));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScrambleCopy)->Arg(4096)->Arg(1 << 20);

void BM_Unscramble(benchmark::State& state) {
  ByteString text = random_data(static_cast<std::size_t>(state.range(0)));
  std::span<unsigned char> bytes(reinterpret_cast<unsigned char*>(text.data()), text.size());
  for (auto _ : state) {
    // This runs on plain random bytes with pair c, while BM_Scramble uses pair d, so the two do
    // not form a round trip.
    tcrypto::unscramble_in_place(ScramblerPair::c, bytes, 0x1234);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Unscramble)->Arg(4096)->Arg(1 << 20);

void BM_MixChain(benchmark::State& state) {
  // The state lives outside the loop, so what one call leaves in it is the next call's input. No
  // byte count is set, so the result is time per call.
  std::array<unsigned char, kMixStateSize> s{};
  for (auto _ : state) {
    tcrypto::mix_challenge(s);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_MixChain);

}  // namespace
