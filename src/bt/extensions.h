// The scans of extension-protocol messages from peers (extension handshake,
// ut_pex "added" list, ut_metadata data piece). They read outside bytes:
// every number and length is bounded before use.
//
// Stateless: no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nelvo::bt {

// The byte after a peer wire message of id extended: 0 is the handshake;
// the others are the ids our handshake gives ut_pex and ut_metadata.
enum class ExtendedMessage : std::uint8_t { handshake = 0, ut_pex = 1, ut_metadata = 2 };

inline constexpr std::uint32_t kMetadataPiece = 16384;
inline constexpr std::uint64_t kMaxMetadataSize = 16u << 20;

// What a peer's extension handshake tells; zeros where it tells nothing
// usable (a metadata size of 0 or above kMaxMetadataSize is ignored).
struct ExtensionHandshake {
  std::uint16_t port = 0;
  std::uint8_t ut_metadata_id = 0;
  std::int32_t metadata_size = 0;
};
ExtensionHandshake scan_extension_handshake(std::string_view text);

// The string of 6-byte peers after a leading "5:added" key (the dictionary's
// "d" already skipped); empty when the message does not qualify.
std::string_view scan_pex_added(std::string_view text);

// A ut_metadata data message ("d...e" then the bytes): the piece and its
// bytes, only when the piece lies inside `metadata_size` and the bytes are
// exactly 16384 long, or exactly the remainder for the last piece.
struct MetadataPiece {
  std::uint32_t number = 0;
  std::string_view data;
};
std::optional<MetadataPiece> scan_metadata_piece(std::string_view message, std::int32_t metadata_size);

}  // namespace nelvo::bt
