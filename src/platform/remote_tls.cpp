#include "platform/remote_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace nelvo::platform {

bool add_extra_roots(void* ssl_ctx, const std::string& extra_ca_file) {
  if (extra_ca_file.empty()) return true;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  return store != nullptr && X509_STORE_load_file(store, extra_ca_file.c_str()) == 1;
}

}  // namespace nelvo::platform
