// Certificate trust shared by the remote-location clients (ftp, webdav): the
// system's roots plus the extra CA file of the system store.
#pragma once

#include <curl/curl.h>

#include <string>

namespace nelvo::platform {

// Adds the certificates of `extra_ca_file` (PEM) to the trust store of an
// OpenSSL context (an SSL_CTX*), beside the system's roots that libcurl
// gives it (from their bundle or their folder). The file is read once, and
// again once it was replaced. Empty file name: nothing to add. False when
// the file cannot be read or holds no certificate: the caller fails the
// connection rather than trust less or more.
bool add_extra_roots(void* ssl_ctx, const std::string& extra_ca_file);

// The extra CA file of one transfer, and whether adding it failed.
struct ExtraRoots {
  std::string extra_ca_file;
  bool failed = false;
};

// libcurl's CURLOPT_SSL_CTX_FUNCTION, with an ExtraRoots as its
// CURLOPT_SSL_CTX_DATA: a file that cannot be read fails the connection and
// marks `failed`, so that the caller reports the file, not the handshake.
CURLcode add_extra_roots_to_context(CURL* curl, void* ssl_ctx, void* extra_roots);

}  // namespace nelvo::platform
