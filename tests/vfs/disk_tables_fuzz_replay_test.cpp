// The table-file and whole-database fuzz corpora, replayed under the
// sanitizers.
#include <gtest/gtest.h>

#include <string_view>

// The macro has to stand before the three .cpp includes, which pull the fuzz targets in as source;
// the preprocessor shows it only to text that follows.
#define NELVO_FUZZ_REPLAY 1
#include "fuzz/vfs/table_metadata_fuzz.cpp"
#include "fuzz/vfs/table_most_updated_fuzz.cpp"
#include "fuzz/vfs/table_walk_fuzz.cpp"
#include "support/fuzz_replay.h"

namespace {

// Borrows the view's bytes without copying, so the pointer is good only while the viewed data
// lives; a view promises no terminator, so callers pass the size along.
const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(VfsDiskTablesFuzz, CorporaReplay) {
  nelvo::core::ScopedManualClock clock;
  nelvo::testing::replay_corpus("vfs", "table_metadata", [](std::string_view s) {
    fuzz_table_metadata(bytes_of(s), s.size());
  });
  nelvo::testing::replay_corpus("vfs", "table_most_updated", [](std::string_view s) {
    fuzz_table_most_updated(bytes_of(s), s.size());
  });
  nelvo::testing::replay_corpus("vfs", "table_walk", [](std::string_view s) { fuzz_table_walk(bytes_of(s), s.size()); });
}

// The seed database reads back whole through the walk.
TEST(VfsDiskTablesFuzz, SeedDatabaseWalksWhole) {
  nelvo::core::ScopedManualClock clock;
  EXPECT_EQ(nelvo::vfs::disk_fuzz::walk_database(nelvo::vfs::disk_fuzz::scratch().seed()), 3);
}

}  // namespace
