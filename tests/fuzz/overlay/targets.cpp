/*
 * Checks the readers of the link layer and the leaf's message handlers against outside bytes,
 * aborting when a result disagrees with the input's size. The bodies hold no state between calls.
 * Where a body needs a choice, such as a split point, a port or a handler, it takes it from the
 * first bytes, so the fuzzer can steer it.
 */
#include "targets.h"

#include <cstdlib>

#include "overlay/link.h"
#include "overlay/messages.h"

namespace nelvo::overlay::fuzz {

namespace {

// A broken promise of a parser is a crash, so the fuzzer reports it.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

void frame_reader(std::string_view data) {
  // Any split from 0 to the full size can occur: with 4 bytes and a first byte of 7, 7 % 5 cuts
  // after 2. The first byte also stays part of the stream.
  const std::size_t cut = data.empty() ? 0 : static_cast<std::uint8_t>(data[0]) % (data.size() + 1);
  ByteString buffer(data.substr(0, cut));
  Frame f;
  auto drain = [&] {
    for (;;) {
      const std::size_t before = buffer.size();
      const FrameStatus st = take_frame(buffer, f);
      if (st != FrameStatus::frame) {
        // Without a complete frame the buffer must stay untouched, because the second piece is
        // appended to what is left.
        check(buffer.size() == before);
        return;
      }
      check(f.payload.size() <= kMaxFramePayload);
      // A taken frame removes exactly its payload and 3 header bytes, which also guarantees that
      // the loop ends.
      check(buffer.size() + f.payload.size() + 3 == before);
    }
  };
  drain();
  buffer.append(data.substr(cut));
  drain();
}

void door_reply(std::string_view data) {
  if (data.size() < 2) return;
  // Low byte first: 0x90 0x1F becomes 0x1F90, port 8080.
  const auto port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[0]) |
                                               (static_cast<std::uint8_t>(data[1]) << 8));
  const auto r = parse_door_reply(data.substr(2), port);
  check(r.consumed <= data.size() - 2);
  if (r.kind == DoorReply::open) {
    check(r.token.size() == 16);
    check(r.routers.size() <= kMaxDoorReply / 6);
  }
}

void login_parser(std::string_view data) {
  for (bool challenged : {false, true}) {
    const auto l = parse_login(data, challenged);
    if (!l) continue;
    check(data.size() >= kMinLoginPayload && data.size() <= kMaxLoginPayload);
    check(l->proof.size() == (challenged ? 23u : 20u));
  }
}

void leaf_handlers(std::string_view data) {
  if (data.empty()) return;
  const auto id = static_cast<std::uint8_t>(data[0]);
  const std::string_view p = data.substr(1);
  // The remainder folds all 256 ids onto the eight branches, so id 9 reaches the same handler as
  // id 1.
  switch (id % 8) {
    case 0:
      if (auto r = read_push_request(p)) check(r->text.size() == 20 + (p.size() - 27));
      break;
    case 1:
      check(read_router_list(p).size() <= kRouterListMaxAdded);
      break;
    case 2:
      // The token must be present exactly when the payload has 9 bytes or more; 4 to 8 bytes give
      // an address alone.
      if (auto a = read_own_address(p)) check(p.size() >= 4 && (a->token.has_value() == (p.size() >= 9)));
      break;
    case 3:
      check(read_firewall_test(p).has_value() == (p.size() > 5));
      break;
    case 4:
      if (auto v = read_firewall_verdict(p)) check(v->token >= -1 && v->token <= 0xFFFF);
      break;
    case 5: {
      const auto d = read_text_delivery(p);
      check(d.sender.size() + d.text.size() <= p.size());
      break;
    }
    case 6:
      check(read_router_records(p, 0).size() <= p.size() / 6);
      break;
    default: {
      LinkKeys keys{static_cast<std::uint16_t>(p.size()), static_cast<std::uint8_t>(id), false, false};
      (void)reveal_payload(keys, ByteString(p));
      break;
    }
  }
}

}  // namespace nelvo::overlay::fuzz
