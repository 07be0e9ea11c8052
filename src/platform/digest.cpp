/*
 * Computes message digests chosen by name, through one streaming interface over OpenSSL, libgcrypt
 * and a hand-written MD2. Digest::create passes the name to make_impl, which returns an Impl ready
 * to take data; Digest then forwards update, finish and size to it. Errors come out of create
 * only, since the other calls have no error result. The OpenSSL context and the libgcrypt set-up
 * are shared by the process and made on first use, while each Digest has its own hash state.
 */
#include "platform/digest.h"

#include <gcrypt.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstring>
#include <mutex>

namespace nelvo::platform {

class Digest::Impl {
 public:
  virtual ~Impl() = default;
  virtual void update(const void* data, std::size_t length) = 0;
  virtual ByteString finish() = 0;
  virtual std::size_t size() const = 0;
};

namespace {

// ---------------------------------------------------------------- OpenSSL --

// One library context with the default and legacy providers, made on first
// use and released at exit.
class OsslContext {
 public:
  OsslContext() {
    m_ctx = OSSL_LIB_CTX_new();
    if (!m_ctx) return;
    // Loading a provider by hand turns off OpenSSL's automatic fallback to the default one, so
    // both are loaded explicitly. A failed load shows up later, when make_evp cannot fetch a
    // digest.
    m_default = OSSL_PROVIDER_load(m_ctx, "default");
    m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
  }
  ~OsslContext() {
    if (m_legacy) OSSL_PROVIDER_unload(m_legacy);
    if (m_default) OSSL_PROVIDER_unload(m_default);
    if (m_ctx) OSSL_LIB_CTX_free(m_ctx);
  }
  OSSL_LIB_CTX* get() const { return m_ctx; }

 private:
  OSSL_LIB_CTX* m_ctx = nullptr;
  OSSL_PROVIDER* m_default = nullptr;
  OSSL_PROVIDER* m_legacy = nullptr;
};

OsslContext& ossl_context() {
  static OsslContext context;
  return context;
}

class EvpDigest final : public Digest::Impl {
 public:
  EvpDigest(EVP_MD* md, EVP_MD_CTX* ctx) : m_md(md), m_ctx(ctx) {}
  ~EvpDigest() override {
    EVP_MD_CTX_free(m_ctx);
    EVP_MD_free(m_md);
  }
  void update(const void* data, std::size_t length) override {
    if (length) EVP_DigestUpdate(m_ctx, data, length);
  }
  ByteString finish() override {
    // The buffer needs its full size first, as EVP_DigestFinal_ex is given no capacity; n reports
    // the bytes written, for example 36 for MD5-SHA1.
    ByteString out(static_cast<std::size_t>(EVP_MD_get_size(m_md)), '\0');
    unsigned int n = 0;
    EVP_DigestFinal_ex(m_ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
    out.resize(n);
    return out;
  }
  std::size_t size() const override { return static_cast<std::size_t>(EVP_MD_get_size(m_md)); }

 private:
  EVP_MD* m_md;
  EVP_MD_CTX* m_ctx;
};

[[nodiscard]] std::expected<std::unique_ptr<Digest::Impl>, Error> make_evp(const char* algorithm) {
  OSSL_LIB_CTX* lib = ossl_context().get();
  if (!lib) return std::unexpected(Error{0, "OpenSSL library context unavailable"});
  EVP_MD* md = EVP_MD_fetch(lib, algorithm, nullptr);
  if (!md) return std::unexpected(Error{0, std::string("OpenSSL has no digest ") + algorithm});
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Nothing else owns md and ctx until the EvpDigest exists, so this branch frees both;
  // EVP_MD_CTX_free accepts null.
  if (!ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return std::unexpected(Error{0, std::string("cannot start digest ") + algorithm});
  }
  return std::make_unique<EvpDigest>(md, ctx);
}

// -------------------------------------------------------------- libgcrypt --

void init_gcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Other code in the process may have initialised libgcrypt already; its settings are then left
    // alone. Otherwise the version check must come first and INITIALIZATION_FINISHED last, after
    // secure memory is turned off.
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_check_version(nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

class GcryDigest final : public Digest::Impl {
 public:
  GcryDigest(gcry_md_hd_t hd, int algo) : m_hd(hd), m_algo(algo) {}
  ~GcryDigest() override { gcry_md_close(m_hd); }
  void update(const void* data, std::size_t length) override {
    if (length) gcry_md_write(m_hd, data, length);
  }
  ByteString finish() override {
    // gcry_md_read finalises the hash and returns a pointer into the handle's own buffer, so the
    // bytes are copied out here.
    const unsigned char* d = gcry_md_read(m_hd, m_algo);
    return ByteString(reinterpret_cast<const char*>(d), size());
  }
  std::size_t size() const override { return gcry_md_get_algo_dlen(m_algo); }

 private:
  gcry_md_hd_t m_hd;
  int m_algo;
};

[[nodiscard]] std::expected<std::unique_ptr<Digest::Impl>, Error> make_gcry(int algo) {
  init_gcrypt();
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, algo, 0) != 0 || !hd) {
    return std::unexpected(Error{0, "libgcrypt refuses the digest"});
  }
  return std::make_unique<GcryDigest>(hd, algo);
}

// -------------------------------------------------------------------- MD2 --

// RFC 1319. The substitution table is the permutation of 0..255 built from
// the digits of pi that the RFC publishes.
constexpr std::array<unsigned char, 256> kMd2Pi = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

class Md2Digest final : public Digest::Impl {
 public:
  void update(const void* data, std::size_t length) override {
    const auto* p = static_cast<const unsigned char*>(data);
    while (length) {
      // With m_used at 10 and 20 bytes given, the first round takes 6 and absorbs the block, the
      // second takes 14. Between calls m_used is therefore 0..15.
      std::size_t take = std::min(length, 16 - m_used);
      std::memcpy(m_block.data() + m_used, p, take);
      m_used += take;
      p += take;
      length -= take;
      if (m_used == 16) {
        absorb(m_block.data());
        m_used = 0;
      }
    }
  }
  ByteString finish() override {
    // Pad with n bytes of value n (1..16) to a whole block, then the checksum.
    unsigned char pad = static_cast<unsigned char>(16 - m_used);
    // With m_used at 13 this writes three bytes of value 3; with m_used at 0 it writes a whole
    // block of sixteens, so padding is never empty.
    std::memset(m_block.data() + m_used, pad, pad);
    absorb(m_block.data());
    // Taken after the padding block, which counts towards the checksum. It goes through compress
    // alone, because absorb would change m_checksum again.
    std::array<unsigned char, 16> checksum = m_checksum;
    compress(checksum.data());
    return ByteString(reinterpret_cast<const char*>(m_x.data()), 16);
  }
  std::size_t size() const override { return 16; }

 private:
  void absorb(const unsigned char* block) {
    // The last checksum byte of the previous block chains the blocks. On a fresh object a first
    // byte of 1 gives kMd2Pi[1] = 46 for m_checksum[0] and l; a second byte of 0 then looks up
    // kMd2Pi[46] = 229.
    unsigned char l = m_checksum[15];
    for (int j = 0; j < 16; ++j) {
      m_checksum[j] ^= kMd2Pi[block[j] ^ l];
      l = m_checksum[j];
    }
    compress(block);
  }
  void compress(const unsigned char* block) {
    // m_x has three 16-byte parts: the carried state, the block, and the XOR of the two. Only the
    // first part matters to the next call, and finish returns it.
    for (int j = 0; j < 16; ++j) {
      m_x[16 + j] = block[j];
      m_x[32 + j] = static_cast<unsigned char>(m_x[16 + j] ^ m_x[j]);
    }
    unsigned t = 0;
    for (unsigned j = 0; j < 18; ++j) {
      // t is both the byte just written and the index of the next lookup, so the steps must run in
      // order. The mask below keeps it within 0..255.
      for (int k = 0; k < 48; ++k) t = m_x[k] ^= kMd2Pi[t];
      t = (t + j) & 0xFF;
    }
  }

  std::array<unsigned char, 16> m_block{};
  std::size_t m_used = 0;
  std::array<unsigned char, 16> m_checksum{};
  std::array<unsigned char, 48> m_x{};
};

// Names match exactly, case included. A name added here must also go into the list in
// digest_known.
[[nodiscard]] std::expected<std::unique_ptr<Digest::Impl>, Error> make_impl(std::string_view name) {
  if (name == "SHA1") return make_evp("SHA1");
  if (name == "MD5") return make_evp("MD5");
  if (name == "MD2") return std::make_unique<Md2Digest>();
  if (name == "SHA256") return make_evp("SHA256");
  if (name == "SHA384") return make_evp("SHA384");
  if (name == "SHA512") return make_evp("SHA512");
  if (name == "SHA224") return make_evp("SHA224");
  if (name == "RIPEMD160") return make_evp("RIPEMD160");
  if (name == "SSL3") return make_evp("MD5-SHA1");
  if (name == "R3411_1994") return make_gcry(GCRY_MD_GOSTR3411_CP);
  if (name == "WHIRLPOOL") return make_evp("WHIRLPOOL");
  return std::unexpected(Error{0, "unknown digest name \"" + std::string(name) + "\""});
}

}  // namespace

Digest::Digest(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Digest
// holds a null m_impl and may only be assigned to or destroyed.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

std::expected<Digest, Error> Digest::create(std::string_view name) {
  NELVO_TRY(impl, make_impl(name));
  return Digest(std::move(impl));
}

void Digest::update(const void* data, std::size_t length) { m_impl->update(data, length); }
ByteString Digest::finish() { return m_impl->finish(); }
std::size_t Digest::size() const { return m_impl->size(); }

std::expected<ByteString, Error> digest(std::string_view name, std::string_view data) {
  NELVO_TRY(d, Digest::create(name));
  d.update(data);
  return d.finish();
}

// Checks the name alone; create can still fail for a known name when the back end refuses it.
bool digest_known(std::string_view name) {
  for (std::string_view known : {"SHA1", "MD5", "MD2", "SHA256", "SHA384", "SHA512", "SHA224",
                                 "RIPEMD160", "SSL3", "R3411_1994", "WHIRLPOOL"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace nelvo::platform
