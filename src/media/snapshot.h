// Webcam snapshots of a call: the frame scaled to 320x200, encoded as JPEG,
// and cut into packets for the call's RTP stream (payload type 113).
//
// Packet layout (one RTP payload each):
//   0  2  length, 16-bit little-endian: in the head packet the size of the
//         whole JPEG (its low 16 bits), in a data packet its payload bytes
//   2  1  sequence: 0 in the head packet, then 1, 2, 3 ... (wrapping at 256)
//   3  6  "STREAM"
//   9  n  head packet: kSnapshotMarker; data packet: the next n <= 3800
//         bytes of the JPEG
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "media/inputs.h"

namespace nelvo::media {

// Shared by both ends of a snapshot stream; exactly 73 characters.
inline constexpr std::string_view kSnapshotMarker =
    "NELVO WEBCAM SNAPSHOT 1: a JPEG of 320x200 pixels follows in data packets";
static_assert(kSnapshotMarker.size() == 73);
inline constexpr std::size_t kSnapshotChunk = 3800;
inline constexpr int kSnapshotWidth = 320;
inline constexpr int kSnapshotHeight = 200;

// The head packet and the data packets of one JPEG.
std::vector<std::string> SnapshotPackets(std::string_view jpeg);

// Scales the surface in place to width x height (libswscale, bicubic);
// false when it is empty or cannot be mapped.
bool ResizeSurface(TMediaSurface& surface, int width, int height);
// The surface's picture as a baseline JPEG (libjpeg-turbo, quality 75);
// empty when it is empty or cannot be mapped.
std::string EncodeJpeg(TMediaSurface& surface, int quality = 75);
// Mirrors the picture left to right.
void MirrorSurface(TMediaSurface& surface);

}  // namespace nelvo::media
