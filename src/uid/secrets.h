// Protection of the store's secret fields.
//
// A protected value is "~P1~" followed by the Base64 text of a 12-byte
// random nonce, the AES-256-GCM ciphertext of the value's UTF-8 bytes and
// the 16-byte tag. The key is derived with HKDF-SHA-256 (info "nelvo field
// key", no salt) from the profile passphrase, so a profile restored from its
// backup on another disk opens its secrets with the same passphrase.
#pragma once

#include <optional>
#include <string_view>

#include "core/types.h"

namespace nelvo::uid::secrets {

inline constexpr std::string_view kMark = "~P1~";

// The 32-byte field key of a passphrase.
ByteString derive_key(const WideString& passphrase);
// The protected form of a value (UTF-8 bytes).
ByteString protect(const ByteString& key, const ByteString& plain);
bool is_protected(std::string_view stored);
// The value of a protected form; nothing when it does not open under the
// key (damaged, or another passphrase).
std::optional<ByteString> unprotect(const ByteString& key, std::string_view stored);
// Overwrites the text's memory, then empties it.
void wipe(ByteString& text);
void wipe(WideString& text);

// Secret fields: location.password, location.socks_password,
// location.secret, crypto.key, identity.private_key.
bool is_secret_field(std::string_view table, std::string_view field);

}  // namespace nelvo::uid::secrets
