// Detached Ed25519 signatures of packages, on OpenSSL.
//
// A package F is accepted when F + ".sig" holds exactly the 64-byte Ed25519
// signature (RFC 8032, pure: over the whole file, no prehash) of F's bytes
// under the trusted public key. Keys travel as PEM: the public key as
// SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----"), the private key as
// unencrypted PKCS #8, so `openssl pkey` and `openssl pkeyutl -rawin` read
// and make the same keys and signatures.
//
// Only tools/pkgsign and tests hold private keys; the program itself only
// verifies.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/paths.h"  // Error

namespace nelvo::platform {

inline constexpr std::string_view kSignatureSuffix = ".sig";
inline constexpr std::size_t kEd25519SignatureBytes = 64;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;

class Ed25519PublicKey {
 public:
  [[nodiscard]] static std::expected<Ed25519PublicKey, Error> from_pem(std::string_view pem);
  [[nodiscard]] static std::expected<Ed25519PublicKey, Error> from_raw(std::string_view raw);

  std::string to_pem() const;
  // The 32 raw key bytes (RFC 8032); empty only if OpenSSL fails.
  std::string to_raw() const;
  // Succeeds only when `signature` is a valid signature of `data`.
  [[nodiscard]] std::expected<void, Error> verify(std::string_view data, std::string_view signature) const;

 private:
  friend class Ed25519PrivateKey;
  explicit Ed25519PublicKey(std::shared_ptr<void> key) : m_key(std::move(key)) {}
  std::shared_ptr<void> m_key;  // EVP_PKEY
};

class Ed25519PrivateKey {
 public:
  [[nodiscard]] static std::expected<Ed25519PrivateKey, Error> generate();
  [[nodiscard]] static std::expected<Ed25519PrivateKey, Error> from_pem(std::string_view pem);

  std::string to_pem() const;
  Ed25519PublicKey public_key() const;
  [[nodiscard]] std::expected<std::string, Error> sign(std::string_view data) const;

 private:
  explicit Ed25519PrivateKey(std::shared_ptr<void> key) : m_key(std::move(key)) {}
  std::shared_ptr<void> m_key;  // EVP_PKEY
};

// Checks `file` against the signature in `file` + ".sig".
[[nodiscard]] std::expected<void, Error> verify_detached(const std::filesystem::path& file, const Ed25519PublicKey& key);
// Writes the signature of `file` to `file` + ".sig", replacing an older one.
[[nodiscard]] std::expected<void, Error> sign_detached(const std::filesystem::path& file, const Ed25519PrivateKey& key);

}  // namespace nelvo::platform
