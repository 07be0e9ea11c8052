// digest: the hash functions that the vendor kit's hash objects gave the
// system, chosen by name. Streaming (create, update any number of times,
// finish once) or in one call.
//
// Names and what stands behind them (the names are stored: they are the rows
// of the peer-crypto hash table, and digests made under them are kept on disk
// as names of files and stores, so each choice here is fixed for good):
//
// | name         | digest                                   | bytes | built on                     |
// |--------------|------------------------------------------|-------|------------------------------|
// | "SHA1"       | SHA-1 (FIPS 180-4)                       | 20    | OpenSSL EVP                  |
// | "MD5"        | MD5 (RFC 1321)                           | 16    | OpenSSL EVP                  |
// | "MD2"        | MD2 (RFC 1319)                           | 16    | own code (OpenSSL 3 has none)|
// | "SHA256"     | SHA-256                                  | 32    | OpenSSL EVP                  |
// | "SHA384"     | SHA-384                                  | 48    | OpenSSL EVP                  |
// | "SHA512"     | SHA-512                                  | 64    | OpenSSL EVP                  |
// | "SHA224"     | SHA-224                                  | 28    | OpenSSL EVP                  |
// | "RIPEMD160"  | RIPEMD-160                               | 20    | OpenSSL EVP (legacy provider)|
// | "SSL3"       | MD5 digest followed by SHA-1 digest      | 36    | OpenSSL EVP "MD5-SHA1"       |
// | "R3411_1994" | GOST R 34.11-94, CryptoPro parameter set | 32    | libgcrypt GOSTR3411_CP       |
// | "WHIRLPOOL"  | Whirlpool (ISO/IEC 10118-3)              | 64    | OpenSSL EVP (legacy provider)|
//
// The OpenSSL rows run in a library context of their own that loads the
// default and the legacy providers, so loading legacy here never changes
// what the rest of the process gets from OpenSSL.
//
// A Digest belongs to one thread at a time; different objects run in
// parallel freely.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/types.h"
#include "platform/paths.h"  // Error

namespace nelvo::platform {

class Digest {
 public:
  // An unknown name, or a back end that refuses the algorithm, is an error.
  [[nodiscard]] static std::expected<Digest, Error> create(std::string_view name);

  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  ~Digest();

  void update(const void* data, std::size_t length);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The raw digest; called once, after the last update.
  ByteString finish();
  // Length of the digest in bytes.
  std::size_t size() const;

  class Impl;

 private:
  explicit Digest(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// The digest of `data` under `name` in one call.
[[nodiscard]] std::expected<ByteString, Error> digest(std::string_view name, std::string_view data);

// True for the names in the table above.
bool digest_known(std::string_view name);

}  // namespace nelvo::platform
