// stun: one RFC 5389 binding request to the configured server, and the
// reading of its answer (the mapped address, XOR-MAPPED-ADDRESS preferred).
//
// Message layout: 0 type(16) 2 length(16, of the attributes) 4 magic cookie
// 0x2112A442 8 transaction id(96) 20 attributes: type(16) length(16) value,
// each padded to 4 bytes. The answer is outside input: every length is
// checked, at most kStunMaxAttributes attributes are looked at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace nelvo::media {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr int kStunMaxAttributes = 64;
inline constexpr std::uint16_t kStunDefaultPort = 3478;
// The attribute types read from an answer.
enum class StunAttribute : std::uint16_t { mapped_address = 0x0001, xor_mapped_address = 0x0020 };

using StunTransactionId = std::array<std::uint8_t, 12>;

StunTransactionId NewStunTransactionId();
std::string BuildStunBindingRequest(const StunTransactionId& id);
// Whether the datagram looks like a STUN message (top bits 00, the cookie).
bool IsStunMessage(std::string_view datagram);
// The mapped address of a binding success answer to `id`; nothing for any
// other message or a malformed one.
std::optional<platform::Endpoint> ParseStunBindingResponse(std::string_view datagram, const StunTransactionId& id);
// "host" or "host:port" of the setting; nothing when it does not resolve.
std::optional<platform::Endpoint> ResolveStunServer(const std::string& setting);

}  // namespace nelvo::media
