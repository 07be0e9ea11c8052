#include "platform/remote_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

namespace nelvo::platform {

namespace {

// The certificates of the extra CA file, read once and read again only when
// the file changed: a session makes a connection (and a trust store) for
// every file it moves, and parsing the file for each of them costs more than
// the rest of a small file's handshake.
struct RootsCache {
  std::mutex lock;
  std::string path;
  struct stat seen {};
  std::vector<X509*> certs;
  ~RootsCache() { clear(); }
  void clear() {
    for (X509* cert : certs) X509_free(cert);
    certs.clear();
    path.clear();
  }
};

RootsCache& roots_cache() {
  static RootsCache cache;
  return cache;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Every certificate of a PEM file; none (an unreadable file, or one without a
// certificate) is a failure.
bool read_roots(const std::string& file, std::vector<X509*>& certs) {
  BIO* in = BIO_new_file(file.c_str(), "r");
  if (in == nullptr) return false;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(in);
  // The read that ended the loop left its "no start line" behind.
  ERR_clear_error();
  return !certs.empty();
}

}  // namespace

bool add_extra_roots(void* ssl_ctx, const std::string& extra_ca_file) {
  if (extra_ca_file.empty()) return true;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return false;
  struct stat now {};
  if (::stat(extra_ca_file.c_str(), &now) != 0) return false;
  RootsCache& cache = roots_cache();
  std::lock_guard guard(cache.lock);
  if (cache.path != extra_ca_file || !same_file(cache.seen, now)) {
    cache.clear();
    std::vector<X509*> certs;
    if (!read_roots(extra_ca_file, certs)) {
      for (X509* cert : certs) X509_free(cert);
      return false;
    }
    cache.certs = std::move(certs);
    cache.path = extra_ca_file;
    cache.seen = now;
  }
  // The store takes its own reference to each; one it holds already stays.
  for (X509* cert : cache.certs) {
    if (X509_STORE_add_cert(store, cert) != 1) return false;
  }
  return true;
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
