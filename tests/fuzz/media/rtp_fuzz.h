// The call's datagrams against hostile bytes: RTP headers, compound RTCP
// reports, STUN answers, snapshot-stream addresses. Whatever parses builds
// again into what parses the same.
// Shared by the libFuzzer target and the corpus replay of the normal tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/rtp.h"
#include "media/stun.h"

namespace nelvo::media::fuzz {

inline int rtp_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view d(reinterpret_cast<const char*>(data), size);
  if (auto p = ParseRtp(d)) {
    if (p->payload.data() < d.data() || p->payload.data() + p->payload.size() > d.data() + d.size()) __builtin_trap();
    const std::string built = BuildRtp(*p);
    auto again = ParseRtp(built);
    if (!again || again->payload != p->payload || again->sequence != p->sequence || again->ssrc != p->ssrc)
      __builtin_trap();
  }
  if (auto reports = ParseRtcp(d)) {
    for (const auto& r : *reports) {
      auto again = ParseRtcp(BuildRtcp(r, "fuzz"));
      if (r.blocks.size() <= 31 && (!again || again->empty() || again->front().ssrc != r.ssrc)) __builtin_trap();
    }
  }
  StunTransactionId id{};
  if (d.size() >= 20) std::copy(d.begin() + 8, d.begin() + 20, id.begin());
  (void)ParseStunBindingResponse(d, id);
  (void)ParseRtpUri(d);
  return 0;
}

}  // namespace nelvo::media::fuzz
