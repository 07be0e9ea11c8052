#include "platform/remote_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace nelvo::platform {

bool add_extra_roots(void* ssl_ctx, const std::string& extra_ca_file) {
  if (extra_ca_file.empty()) return true;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return store != nullptr && X509_STORE_load_file(store, extra_ca_file.c_str()) == 1;
}

CURLcode add_extra_roots_to_context(CURL*, void* ssl_ctx, void* extra_roots) {
  auto* roots = static_cast<ExtraRoots*>(extra_roots);
  if (!add_extra_roots(ssl_ctx, roots->extra_ca_file)) {
    roots->failed = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace nelvo::platform
