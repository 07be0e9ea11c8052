/*
 * Builds Error values for failed system calls, gives error kinds a readable text, and ends the
 * process when an invariant is broken.
 */
#include "platform/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nelvo::platform {
Error system_error(int code, const std::string& what, const std::filesystem::path& where) {
  std::string message = what;
  if (!where.empty()) message += " \"" + where.string() + "\"";
  // Code 0 means there is no errno, so no system text is added; the two-argument Error constructor
  // below then sets the kind to content instead of system.
  if (code != 0) message += std::string(": ") + std::strerror(code);
  return Error{code, message};
}

const char* to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::system: return "system call failed";
    case ErrorKind::content: return "bad content";
    case ErrorKind::invalid_request: return "invalid request";
    case ErrorKind::connect: return "cannot connect";
    case ErrorKind::tls: return "TLS or certificate failure";
    case ErrorKind::timeout: return "timed out";
    case ErrorKind::http_status: return "unexpected reply status";
    case ErrorKind::truncated: return "reply truncated";
    case ErrorKind::length_mismatch: return "unexpected length";
    case ErrorKind::too_large: return "too large";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::transport: return "transfer failed";
    case ErrorKind::busy: return "busy";
    case ErrorKind::refused: return "refused";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new kind has no text.
  return "unknown";
}

void assertion_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace nelvo::platform
