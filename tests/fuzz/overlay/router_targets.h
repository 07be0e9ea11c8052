// The router's fuzz bodies: each takes outside bytes the way the router
// receives them. The libFuzzer entry files (fuzz_router_*.cpp,
// fuzz_uid_proof.cpp) call one each; the normal tests replay the seed
// corpora and every crash found through the same bodies.
#pragma once

#include <string_view>

namespace nelvo::overlay::fuzz {

// The front door's first read, the leaf opener and the seeded form.
void router_opener(std::string_view data);
// The login as the router reads it, with its contact text.
void router_login(std::string_view data);
// The router's leaf-message dispatcher: the first byte picks the id, the
// second whether the leaf is proven; the rest is the payload.
void router_dispatch(std::string_view data);
// The UDP datagram kinds.
void router_udp(std::string_view data);
// A caller's first frame of a push relay or a call tunnel: the first byte
// is the frame id, the rest its payload.
void router_push(std::string_view data);
// The extended 181 and its check.
void uid_proof(std::string_view data);

}  // namespace nelvo::overlay::fuzz
