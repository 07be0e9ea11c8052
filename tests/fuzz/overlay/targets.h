// The overlay's fuzz bodies: each takes outside bytes the way a link receives
// them. The libFuzzer entry files (fuzz_*.cpp) call one each; the normal
// tests replay the seed corpora and every crash found through the same
// bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nelvo::overlay::fuzz {

// The frame reader over a receive buffer fed in two pieces.
void frame_reader(std::string_view data);
// The leaf's reading of a door reply; the first two bytes pick the router port.
void door_reply(std::string_view data);
// The router's login parser, plain and challenged.
void login_parser(std::string_view data);
// The leaf's handlers of the router messages: the first byte is the id.
void leaf_handlers(std::string_view data);

}  // namespace nelvo::overlay::fuzz
