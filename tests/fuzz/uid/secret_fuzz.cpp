// Fuzz target: the protected form of a secret field as read back from a
// database file. Any stored text either opens under the key or is refused;
// a text that opens must seal again to a form that opens to the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "uid/secrets.h"

int fuzz_secret(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::uid;
  static const nelvo::ByteString key = secrets::derive_key(u"fuzz passphrase");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size > 4096) return 0;  // columns hold at most 256 characters
  const std::string marked = std::string(secrets::kMark) + std::string(text);
  for (const std::string_view stored : {text, std::string_view(marked)}) {
    const auto plain = secrets::unprotect(key, stored);
    if (!plain) continue;
    if (secrets::unprotect(key, secrets::protect(key, *plain)) != plain) __builtin_trap();
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_secret(data, size); }
#endif
