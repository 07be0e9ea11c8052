// The overlay DHT's fuzz bodies: outside bytes as one received datagram (the
// framing, inflation, every opcode's reader and the store behind them) and
// as the node file. The libFuzzer entry files call one each; the normal
// tests replay the seed corpora through the same bodies.
#pragma once

#include <string_view>

namespace nelvo::share::fuzz {

// The bytes as a datagram to a node with contacts, stored entries and
// running lookups, and through the result and query readers directly.
void dht_datagram(std::string_view data);
// The bytes as the node file of a starting node.
void dht_node_file(std::string_view data);

}  // namespace nelvo::share::fuzz
