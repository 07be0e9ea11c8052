// The upload server's fuzz bodies: each takes outside bytes the way a peer
// sends them to the listener. The libFuzzer entry files (fuzz_transfer_*.cpp)
// call one each; the normal tests replay the seed corpora and every crash
// found through the same bodies.
#pragma once

#include <string_view>

namespace nelvo::share::fuzz {

// The bytes as a binary request frame (both scrambling layers), raw and
// wrapped into a well-formed frame.
void transfer_frame(std::string_view data);
// The bytes as the typed fields of a file request and of a push greeting.
void transfer_fields(std::string_view data);
// The bytes as what a new connection opens with: probes, text openers, the
// text push and the BitTorrent handshake detection.
void transfer_opening(std::string_view data);

// The bytes as a UDP datagram to the upload server's UDP service; the
// first byte picks the sender (a keep-alive router, a pinged downloader or
// a stranger), the rest is the datagram. Replies go nowhere.
void transfer_udp(std::string_view data);

}  // namespace nelvo::share::fuzz
