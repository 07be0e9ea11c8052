// The text command protocol's fuzz bodies: each takes outside bytes the way
// the dispatcher receives them. The libFuzzer entry files
// (fuzz_tprotocol_*.cpp) call one each; the normal tests replay the seed
// corpora and every crash found through the same bodies.
#pragma once

#include <string_view>

namespace nelvo::overlay::fuzz {

// The field reader and the session head reader.
void tprotocol_head(std::string_view data);
// A whole command text from a contact: the first byte picks the sender (the
// local uid or a contact), the rest is the text.
void tprotocol_dispatch(std::string_view data);
// The location record after "kzar|<head>|info|", correctly signed.
void tprotocol_record(std::string_view data);
// A "razk" answer ("<sub>|<key>|..."), correctly signed, with an adapter
// waiting for its key.
void tprotocol_answer(std::string_view data);

}  // namespace nelvo::overlay::fuzz
