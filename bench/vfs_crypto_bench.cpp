// Engine crypto speed: the database cipher set-up reused over 4056-byte page
// buffers (id 0 against OpenSSL AES-128-CBC encryption of the same bytes,
// the same chained structure; target at least 0.5), RIPEMD-128 and RIPEMD-256
// on 1 MiB against Crypto++ (target at least 0.7), and ids 1, 3, 4, 6 and 7
// for reference.
#include <benchmark/benchmark.h>
#include <cryptopp/ripemd.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "vfs/block_ciphers.h"

namespace {

using namespace nelvo::vfs;

// Seeded alike on each call, so rival benchmarks work on the same bytes.
std::string random_data(std::size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Not a whole number of 16-byte blocks: 253 blocks make 4048 bytes, and 8 are left over.
constexpr std::size_t kPage = 4056;

void BM_VfsDatabaseCipher(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  std::string page = random_data(kPage);
  // Made once outside the loop, so deriving the key from the password isn't timed.
  Ref<TCipher> c = MakeDatabaseCipher(id, "benchmark password");
  for (auto _ : state) {
    // Works in place, so each iteration enciphers the previous one's output. The contents change,
    // the length doesn't.
    DatabaseCryptBuffer(*c, true, page.data(), static_cast<std::int64_t>(kPage));
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
  state.SetLabel(VFSCryptoAlgorithm(id)->Name);
}
BENCHMARK(BM_VfsDatabaseCipher)->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Arg(6)->Arg(7);

// The read side of a page: its decipherment (the chained modes decipher
// many blocks at once, where enciphering goes one block after another).
void BM_VfsDatabaseDecipher(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  std::string page = random_data(kPage);
  Ref<TCipher> c = MakeDatabaseCipher(id, "benchmark password");
  for (auto _ : state) {
    // The buffer was never enciphered; it is random bytes deciphered over and over, which is
    // enough to measure speed.
    DatabaseCryptBuffer(*c, false, page.data(), static_cast<std::int64_t>(kPage));
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
  state.SetLabel(VFSCryptoAlgorithm(id)->Name);
}
BENCHMARK(BM_VfsDatabaseDecipher)->Arg(0);

void BM_OpensslAes128Cbc(benchmark::State& state) {
  std::string page = random_data(kPage);
  const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
  // Without padding the update writes the 4048 bytes of whole blocks and holds back the last 8, as
  // no final call follows.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(kPage, '\0');
  for (auto _ : state) {
    int len = 0;
    // Null cipher and key keep the key schedule from the first call. Only the IV is set again,
    // which restarts the chain and drops the bytes held back.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(page.data()), static_cast<int>(kPage));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPage));
}
BENCHMARK(BM_OpensslAes128Cbc);

template <class H>
void BM_VfsHash(benchmark::State& state) {
  const std::string data = random_data(1 << 20);
  Ref<THash> h = H::Create();
  for (auto _ : state) {
    // One hash object serves all iterations, so Start has to come before Feed each time, and
    // Digest is read only after Finish.
    h->Start();
    h->Feed(data.data(), static_cast<std::int64_t>(data.size()));
    h->Finish();
    benchmark::DoNotOptimize(h->Digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_VfsHash<THash_RipeMD128>);
BENCHMARK(BM_VfsHash<THash_RipeMD256>);

template <class H>
void BM_CryptoppHash(benchmark::State& state) {
  const std::string data = random_data(1 << 20);
  H h;
  // Sized for the larger digest: RIPEMD-256 fills all 32 bytes, RIPEMD-128 the first 16.
  CryptoPP::byte digest[32];
  for (auto _ : state) {
    // Hashes the whole input and leaves the object ready for a new message, so h can be reused
    // without a restart.
    h.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CryptoppHash<CryptoPP::RIPEMD128>);
BENCHMARK(BM_CryptoppHash<CryptoPP::RIPEMD256>);

}  // namespace
