// The share index's fuzz bodies: each takes outside bytes the way the index
// reads them from disk (the share files, index.db and local_index.db) or as a
// text to split. The libFuzzer entry files (fuzz_*.cpp) call one each; the
// normal tests replay the seed corpora and every crash found through the
// same bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nelvo::share::fuzz {

// The share list file; every record read back is written and read again.
void share_list(std::string_view data);
// The edited-details file, the same way.
void edited_details(std::string_view data);
// The bytes as index.db and as local_index.db: the load, then an append to
// the local index, whose result must load whole.
void index_db(std::string_view data);
// The keyword splitters and the packed fields over hostile text.
void keywords(std::string_view data);

}  // namespace nelvo::share::fuzz
