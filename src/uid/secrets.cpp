/*
 * Turns single field values into marked, authenticated text and back, using OpenSSL. A passphrase
 * goes through derive_key once to give the key that both protect and unprotect take; no key is
 * kept here. protect builds nonce, ciphertext and tag in one buffer, and unprotect cuts the same
 * layout apart, so the two must change together. Failures differ by direction: deriving and
 * protecting throw, while unprotect returns nothing.
 */
#include "uid/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "core/base64.h"

namespace nelvo::uid::secrets {

namespace {

constexpr int kNonce = 12;
constexpr int kTag = 16;

// Strict decoder: a length that is not a multiple of 4, a foreign character or misplaced padding
// gives nothing. "TWE=" yields 77 after two characters and 97 after the third, so "Ma"; the 2 bits
// left over are dropped.
std::optional<ByteString> unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  ByteString out;
  unsigned v = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    int d;
    if (c == '=') {
      // Padding may stand only in the last two places.
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else return std::nullopt;
    // v is never cleared: old bits shift off the top, and the 0xFF mask below hides the rest.
    v = (v << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

ByteString derive_key(const WideString& passphrase) {
  ByteString ikm = wide_to_utf8(passphrase);
  ByteString key(32, '\0');
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Part of the derivation: changing this text gives another key, and values already stored would
  // no longer open.
  static const char kInfo[] = "nelvo field key";
  std::size_t length = key.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) > 0 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(ikm.data()),
                                             static_cast<int>(ikm.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo),
                                              static_cast<int>(sizeof kInfo - 1)) > 0 &&
                  EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &length) > 0;
  // Wiped before the result is checked, so the throwing path leaves no copy here either.
  wipe(ikm);
  if (!ok) throw std::runtime_error("uid: the field key could not be derived");
  return key;
}

ByteString protect(const ByteString& key, const ByteString& plain) {
  // A 5-byte value makes 12 + 5 + 16 = 33 bytes, with the tag at offset 17.
  ByteString blob(static_cast<std::size_t>(kNonce) + plain.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, kNonce) != 1) throw std::runtime_error("uid: no random nonce");
  CipherCtx c;
  int n = 0;
  int tail = 0;
  // The cipher is set first without a key, because the nonce length must be known before the nonce
  // is read from the front of blob. The key must hold 32 bytes.
  const bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), out) == 1 &&
      EVP_EncryptUpdate(c.ctx, out + kNonce, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, out + kNonce + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, out + kNonce + plain.size()) == 1;
  if (!ok) throw std::runtime_error("uid: a secret could not be protected");
  return ByteString(kMark) + core::base64(blob);
}

bool is_protected(std::string_view stored) { return stored.substr(0, kMark.size()) == kMark; }

// Unmarked text also gives nothing; is_protected tells that case from a failed opening.
std::optional<ByteString> unprotect(const ByteString& key, std::string_view stored) {
  if (!is_protected(stored)) return std::nullopt;
  const auto blob = unbase64(stored.substr(kMark.size()));
  // Exactly 28 bytes is valid: an empty value.
  if (!blob || blob->size() < static_cast<std::size_t>(kNonce + kTag)) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(blob->data());
  const std::size_t length = blob->size() - kNonce - kTag;
  ByteString plain(length, '\0');
  CipherCtx c;
  int n = 0;
  int tail = 0;
  ByteString tag = blob->substr(kNonce + length);
  const bool ok =
      c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, in + kNonce,
                        static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  // The tag is checked only in the final step, so plain may already hold unverified bytes.
  if (!ok) {
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

void wipe(ByteString& text) {
  // Overwriting comes before clear(), which would set the size to 0.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(WideString& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

bool is_secret_field(std::string_view table, std::string_view field) {
  return (table == "location" && (field == "password" || field == "socks_password" || field == "secret")) ||
         (table == "crypto" && field == "key") || (table == "identity" && field == "private_key");
}

}  // namespace nelvo::uid::secrets
