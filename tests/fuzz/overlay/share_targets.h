// The fuzz bodies of shares and searches: each takes outside bytes the way a
// leaf or a router receives them. The libFuzzer entry files
// (fuzz_share_*.cpp, fuzz_search_*.cpp, fuzz_router_link.cpp) call one each;
// the normal tests replay the seed corpora through the same bodies.
#pragma once

#include <string_view>

namespace nelvo::overlay::fuzz {

// A publishing payload (the first byte picks 105 or 104) into a share index.
void share_record(std::string_view data);
// A bundle's compressed bytes: inflated, split, each inner frame published.
void share_bundle(std::string_view data);
// A search query as a leaf (first byte even) or a linked router sends it,
// run against a small index; its terms and criteria read on their own too.
void search_query(std::string_view data);
// Message 18 in both forms, and the leaf's reading of a result.
void search_reply(std::string_view data);
// A router link: the handshake bodies and received frames (first byte: id).
void router_link(std::string_view data);

}  // namespace nelvo::overlay::fuzz
