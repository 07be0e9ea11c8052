// Ed25519 package signatures: RFC 8032 test vectors and detached files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "platform/signature.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032, section 7.1, TEST 1 to 3.
struct Vector {
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// The vector's secret as a PEM private key, made with OpenSSL directly.
std::string private_pem(const std::string& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

TEST(Ed25519, MatchesThePublishedVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.public_key);
    const std::string message = unhex(v.message);
    const std::string signature = unhex(v.signature);
    auto pub = Ed25519PublicKey::from_raw(unhex(v.public_key));
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(pub->verify(message, signature).has_value());

    auto priv = Ed25519PrivateKey::from_pem(private_pem(unhex(v.secret)));
    ASSERT_TRUE(priv.has_value()) << priv.error().message;
    EXPECT_EQ(priv->sign(message).value(), signature);  // Ed25519 is deterministic
    EXPECT_EQ(priv->public_key().to_pem(), pub->to_pem());

    // Any changed bit is refused.
    std::string bad_signature = signature;
    bad_signature[10] ^= 0x01;
    EXPECT_FALSE(pub->verify(message, bad_signature).has_value());
    EXPECT_FALSE(pub->verify(message + "x", signature).has_value());
    EXPECT_FALSE(pub->verify(message, signature.substr(0, 63)).has_value());
    EXPECT_FALSE(pub->verify(message, signature + std::string(1, '\0')).has_value());
  }
  auto other = Ed25519PublicKey::from_raw(unhex(kVectors[1].public_key));
  EXPECT_FALSE(other->verify("", unhex(kVectors[0].signature)).has_value());
}

TEST(Ed25519, KeysRoundTripThroughPemAndBadKeysAreRefused) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  auto again = Ed25519PrivateKey::from_pem(key->to_pem());
  ASSERT_TRUE(again.has_value());
  auto pub = Ed25519PublicKey::from_pem(key->public_key().to_pem());
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(pub->verify("package", again->sign("package").value()).has_value());
  EXPECT_NE(key->public_key().to_pem().find("BEGIN PUBLIC KEY"), std::string::npos);

  EXPECT_FALSE(Ed25519PublicKey::from_pem("").has_value());
  EXPECT_FALSE(Ed25519PublicKey::from_pem(key->to_pem()).has_value());  // a private key is no public key
  EXPECT_FALSE(Ed25519PublicKey::from_raw(std::string(31, 'k')).has_value());
  EXPECT_FALSE(Ed25519PrivateKey::from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").has_value());
}

TEST(Ed25519, DetachedSignaturesOfFiles) {
  testing::TempDir dir;
  auto key = Ed25519PrivateKey::generate().value();
  const auto pub = key.public_key();
  for (const std::string& content : {std::string(), std::string("PK\x03\x04 a package"), std::string(5 << 20, 'p')}) {
    SCOPED_TRACE(content.size());
    const auto file = dir.path() / "pkg.zip";
    const auto sig = dir.path() / "pkg.zip.sig";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    ASSERT_TRUE(sign_detached(file, key).has_value());
    EXPECT_EQ(std::filesystem::file_size(sig), kEd25519SignatureBytes);
    EXPECT_TRUE(verify_detached(file, pub).has_value());

    std::ofstream(file, std::ios::binary | std::ios::app) << "x";  // the package changed
    EXPECT_FALSE(verify_detached(file, pub).has_value());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    std::ofstream(sig, std::ios::binary | std::ios::app) << "x";   // a longer signature file
    EXPECT_FALSE(verify_detached(file, pub).has_value());
    std::filesystem::remove(sig);
    auto missing = verify_detached(file, pub);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message.find("no signature"), std::string::npos);
  }
  EXPECT_FALSE(verify_detached(dir.path() / "absent.zip", pub).has_value());
}

}  // namespace
}  // namespace nelvo::platform
