/*
 * Makes, loads and writes Ed25519 keys with OpenSSL, and signs or verifies byte ranges and whole
 * files with them. Both key classes hold an EVP_PKEY behind a shared_ptr<void>, and the PEM
 * loaders check the key type before wrapping it. verify_detached and sign_detached map the file
 * into memory, hand the bytes to the key, and keep the signature in a neighbouring file. OpenSSL
 * reports errors through a queue per thread, which the code here empties after a failure so that
 * old entries don't turn up in later messages.
 */
#include "platform/signature.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace nelvo::platform {
namespace {

// Takes ownership of the key. The deleter is needed because a shared_ptr<void> made from it must
// still call EVP_PKEY_free; copies of a key object share one EVP_PKEY, and the last one frees it.
std::shared_ptr<void> wrap(EVP_PKEY* key) {
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

EVP_PKEY* raw_key(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// Takes the oldest entry of the queue, usually nearest the cause, and throws the rest away. Call
// it right after the failing OpenSSL call.
std::string openssl_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (!code) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Copies the text, because the memory belongs to the BIO and is gone after BIO_free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// The whole file, mapped read-only: Ed25519 signs the message itself, so it
// needs every byte at once, and a package can be hundreds of megabytes.
class MappedFile {
 public:
  [[nodiscard]] static std::expected<MappedFile, Error> open(const std::filesystem::path& path) {
    MappedFile m;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno, "cannot open", path));
    struct stat st;
    // The type is asked of the open descriptor, not the path, so the answer is about the very file
    // that gets mapped. A folder also opens read-only and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(Error{0, fmt::format("\"{}\" is not a regular file", path.string())});
    }
    m.m_size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file stays unmapped and view() gives an empty range,
    // which can be signed and verified like any other.
    if (m.m_size > 0) {
      void* p = ::mmap(nullptr, m.m_size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        return std::unexpected(system_error(errno, "cannot read", path));
      }
      // The mapping stays valid after the descriptor is closed.
      m.m_data = static_cast<const char*>(p);
    }
    ::close(fd);
    return m;
  }
  // Clearing the source's pointer leaves one owner, so the range is unmapped once. The moved-from
  // object then yields an empty view.
  MappedFile(MappedFile&& o) noexcept : m_data(o.m_data), m_size(o.m_size) { o.m_data = nullptr; }
  ~MappedFile() {
    if (m_data) ::munmap(const_cast<char*>(m_data), m_size);
  }
  // The view points into the mapping and must not outlive this object.
  std::string_view view() const { return m_data ? std::string_view(m_data, m_size) : std::string_view(); }

 private:
  MappedFile() = default;
  const char* m_data = nullptr;
  std::size_t m_size = 0;
};

// Appends to the full name and keeps the extension: "a.zip" becomes "a.zip.sig".
std::filesystem::path signature_path(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + std::string(kSignatureSuffix));
}

}  // namespace

std::expected<Ed25519PublicKey, Error> Ed25519PublicKey::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  // The BIO is needed only for parsing; freeing it before the checks keeps every return below free
  // of it. BIO_free accepts null.
  BIO_free(bio);
  if (!key) return std::unexpected(Error{0, "not a PEM public key: " + openssl_text()});
  // The PEM reader takes other key types too, RSA for one, so the type needs its own check.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return std::unexpected(Error{0, "the public key is not an Ed25519 key"});
  }
  return Ed25519PublicKey(wrap(key));
}

std::expected<Ed25519PublicKey, Error> Ed25519PublicKey::from_raw(std::string_view raw) {
  if (raw.size() != kEd25519PublicKeyBytes) {
    return std::unexpected(Error{0, fmt::format("an Ed25519 public key has 32 bytes, not {}", raw.size())});
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!key) return std::unexpected(Error{0, "not an Ed25519 public key: " + openssl_text()});
  return Ed25519PublicKey(wrap(key));
}

std::string Ed25519PublicKey::to_raw() const {
  std::string out(kEd25519PublicKeyBytes, '\0');
  std::size_t len = out.size();
  // len goes in as the room available and comes back as the bytes written.
  if (EVP_PKEY_get_raw_public_key(raw_key(m_key), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kEd25519PublicKeyBytes)
    return {};
  return out;
}

std::string Ed25519PublicKey::to_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, raw_key(m_key));
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

// Needs the whole message in one call, since Ed25519 has no step-by-step form here. A wrong
// signature length gets its own message before OpenSSL is asked.
std::expected<void, Error> Ed25519PublicKey::verify(std::string_view data, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureBytes) {
    return std::unexpected(
        Error{0, fmt::format("an Ed25519 signature has 64 bytes, this one {}", signature.size())});
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument stays null because Ed25519 does its own hashing. A failed allocation
  // leaves ok at 0 and ends as a refusal.
  int ok = ctx ? EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, raw_key(m_key)) : 0;
  if (ok == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  // Only 1 means valid; 0 and negative results both end here.
  if (ok != 1) return std::unexpected(Error{0, "the signature does not match"});
  return {};
}

std::expected<Ed25519PrivateKey, Error> Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return std::unexpected(Error{0, "cannot make an Ed25519 key: " + openssl_text()});
  return Ed25519PrivateKey(wrap(key));
}

std::expected<Ed25519PrivateKey, Error> Ed25519PrivateKey::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // No password callback: an encrypted key fails instead of prompting.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                      : nullptr;
  BIO_free(bio);
  if (!key) return std::unexpected(Error{0, "not an unencrypted PEM private key: " + openssl_text()});
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return std::unexpected(Error{0, "the private key is not an Ed25519 key"});
  }
  return Ed25519PrivateKey(wrap(key));
}

std::string Ed25519PrivateKey::to_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no password: the key is written unencrypted, the form from_pem reads back. Treat
  // the returned text as a secret.
  PEM_write_bio_PrivateKey(bio, raw_key(m_key), nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = bio_text(bio);
  BIO_free(bio);
  return out;
}

// Builds a new key from the 32 public bytes instead of sharing m_key, so the result carries no
// private part.
Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  unsigned char raw[kEd25519PublicKeyBytes];
  std::size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(raw_key(m_key), raw, &len);
  return Ed25519PublicKey(
      wrap(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, len)));
}

std::expected<std::string, Error> Ed25519PrivateKey::sign(std::string_view data) const {
  std::string signature(kEd25519SignatureBytes, '\0');
  std::size_t len = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  int ok = ctx ? EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, raw_key(m_key)) : 0;
  if (ok == 1) {
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  EVP_MD_CTX_free(ctx);
  // A signature of any other length would be refused by verify, so it counts as a failure here.
  if (ok != 1 || len != kEd25519SignatureBytes) {
    return std::unexpected(Error{0, "cannot sign: " + openssl_text()});
  }
  return signature;
}

std::expected<void, Error> verify_detached(const std::filesystem::path& file, const Ed25519PublicKey& key) {
  const auto sig_path = signature_path(file);
  // The signature is read first, so a missing one is reported without mapping the package.
  std::ifstream in(sig_path, std::ios::binary);
  if (!in) return std::unexpected(Error{0, fmt::format("no signature \"{}\"", sig_path.string())});
  // One byte more than a signature has, so that a longer file is noticed.
  std::string signature(kEd25519SignatureBytes + 1, '\0');
  in.read(signature.data(), static_cast<std::streamsize>(signature.size()));
  // Cuts the buffer to what was read. A 10-byte file leaves 10 and a 70-byte file leaves 65;
  // verify refuses both by length.
  signature.resize(static_cast<std::size_t>(in.gcount()));
  NELVO_TRY(mapped, MappedFile::open(file));
  auto ok = key.verify(mapped.view(), signature);
  if (!ok) return std::unexpected(Error{0, fmt::format("\"{}\": {}", file.string(), ok.error().message)});
  return {};
}

std::expected<void, Error> sign_detached(const std::filesystem::path& file, const Ed25519PrivateKey& key) {
  NELVO_TRY(mapped, MappedFile::open(file));
  // Signing comes before the output is opened, so a failure here leaves an older signature file as
  // it was.
  NELVO_TRY(signature, key.sign(mapped.view()));
  const auto sig_path = signature_path(file);
  std::ofstream out(sig_path, std::ios::binary | std::ios::trunc);
  out.write(signature.data(), static_cast<std::streamsize>(signature.size()));
  // Closing flushes the buffered bytes, so a late write error shows in the check that follows.
  out.close();
  if (!out) return std::unexpected(Error{0, fmt::format("cannot write \"{}\"", sig_path.string())});
  return {};
}

}  // namespace nelvo::platform
