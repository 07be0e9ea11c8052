// Validation of a TLS server's certificate, the standard way: the chain the
// server sent is used only as untrusted intermediates, the roots are the
// trusted roots given (the system's by default), the certificate must serve
// as a TLS server certificate for the host the client addressed, and it must
// be valid at the core clock's current time. Any failure answers false.
#pragma once

#include <string>
#include <vector>

#include "core/types.h"

namespace nelvo::crypto {

// roots_pem_file empty: the system's trusted roots.
bool validate_server_certificate(const std::string& host, const ByteString& certificate_der,
                                 const std::vector<ByteString>& chain_der, const std::string& roots_pem_file = {});

}  // namespace nelvo::crypto
