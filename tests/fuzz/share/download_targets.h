// The download client's fuzz bodies: each takes outside bytes the way a
// source's reply or a file on disk brings them. The libFuzzer entry files
// (fuzz_download_*.cpp) call one each; the normal tests replay the seed
// corpora and every crash found through the same bodies.
#pragma once

#include <string_view>

namespace nelvo::share::fuzz {

// The bytes as a reply head (plain, or obscured under the key of their
// first two bytes), its headers, the content range and the Base64 blocks.
void download_reply(std::string_view data);
// The bytes as the end of a data file: the state trailer and its sources.
void download_trailer(std::string_view data);
// The bytes as a piece table, received (plain) and loaded (both forms).
void download_piece_table(std::string_view data);
// The bytes as alternate-source blocks and texts.
void download_alt(std::string_view data);

// The bytes as a UDP data answer (opcode 21) from a source.
void download_udp_answer(std::string_view data);

}  // namespace nelvo::share::fuzz
