/*
 * Checks a server certificate with OpenSSL. The DER inputs are parsed, a store of roots and a
 * verification context are built, and the context gets its purpose, time and host before the chain
 * is verified. A step that fails answers false, and on_certificate_validate turns exceptions into
 * the same answer.
 */
#include "crypto/certificate.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/clock.h"
#include "crypto/crypto.h"

namespace nelvo::crypto {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_der(const ByteString& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

bool validate_server_certificate(const std::string& host, const ByteString& certificate_der,
                                 const std::vector<ByteString>& chain_der, const std::string& roots_pem_file) {
  // OpenSSL takes an empty name to mean no host check at all, so an empty host has to be refused
  // here.
  if (host.empty()) return false;
  X509Ptr leaf = parse_der(certificate_der);
  if (!leaf) return false;

  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  if (!untrusted) return false;
  for (const ByteString& der : chain_der) {
    X509Ptr cert = parse_der(der);
    if (!cert) return false;
    if (!sk_X509_push(untrusted.get(), cert.get())) return false;
    // The stack owns the certificate once the push has succeeded. Releasing it earlier would leak
    // it on a failed push, and keeping it would free it twice.
    cert.release();
  }

  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return false;
  const int loaded = roots_pem_file.empty()
                         ? X509_STORE_set_default_paths(store.get())
                         : X509_STORE_load_file(store.get(), roots_pem_file.c_str());
  if (loaded != 1) return false;

  // The context only borrows the store, the leaf and the stack, so it is declared last and thus
  // destroyed first.
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return false;

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(core::clock().unix_ms() / 1000));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return false;

  // Errors can come back as negative values, so only 1 counts as verified.
  return X509_verify_cert(ctx.get()) == 1;
}

void tcrypto::on_certificate_validate(const ServerCertificate& server, bool& valid) {
  try {
    valid = validate_server_certificate(server.host, server.certificate_der, server.chain_der);
  } catch (...) {
    valid = false;
  }
}

}  // namespace nelvo::crypto
