// The process-wide random source of the peer crypto (salts, fillers, the
// random bytes of request fields): the operating system's generator through
// OpenSSL, safe on any thread.
#pragma once

#include <optional>

namespace nelvo::crypto {

// Uniform in lo..hi (inclusive); nothing when the random source fails.
std::optional<int> random_between(int lo, int hi);

}  // namespace nelvo::crypto
