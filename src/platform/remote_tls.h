// Certificate trust shared by the remote-location clients (ftp, webdav): the
// system's roots plus the extra CA file of the system store.
#pragma once

#include <string>

namespace nelvo::platform {

// Adds the certificates of `extra_ca_file` (PEM) to the trust store of an
// OpenSSL context (an SSL_CTX*) that libcurl already filled from the system
// bundle. Empty file name: nothing to add. False when the file cannot be
// read: the caller fails the connection rather than trust less or more.
bool add_extra_roots(void* ssl_ctx, const std::string& extra_ca_file);

}  // namespace nelvo::platform
