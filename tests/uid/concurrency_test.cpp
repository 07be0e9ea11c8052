// Four threads on the store at once: every accessor holds the store's lock
// for its whole run, so the values stay consistent.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

using testing::StoreTest;

// Four threads write and read back through one shared store, each under its own config key and its
// own location, so a value that reads back wrong points to interference between them. The threads
// only count mismatches in an atomic; the assertions run after the joins, on the totals and on the
// last value of each key.
class UidThreads : public StoreTest {};

TEST_F(UidThreads, FourThreadsLeaveEveryValueConsistent) {
  tuid store;
  store.open_profile();
  store.state = TUIDState::signed_in;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int n = 0; n < 4; ++n) {
    // n is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([&, n] {
      const std::string key = "top_" + std::to_string(n + 1);
      const WideString location = u"L" + utf8_to_wide(std::to_string(n));
      for (int i = 0; i < kRounds; ++i) {
        store.set_config_value(key, std::int64_t{i});
        // An integer config value reads back as text: 7 returns as u"7". The location's port below
        // stays an integer.
        if (store.config_value(key) != Variant(utf8_to_wide(std::to_string(i)))) ++mismatches;
        store.set_location_value(location, "port", std::int64_t{1000 + i});
        if (store.location_value(location, "port") != Variant(std::int64_t{1000 + i})) ++mismatches;
        (void)store.location_count();
        (void)store.location_value_at(i % 4, "location_id");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(store.location_count(), 4);
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(store.config_value("top_" + std::to_string(n + 1)), Variant(utf8_to_wide(std::to_string(kRounds - 1))));
    EXPECT_EQ(store.location_value(u"L" + utf8_to_wide(std::to_string(n)), "port"),
              Variant(std::int64_t{1000 + kRounds - 1}));
  }
  // The lock is held while the table pointer is in use.
  auto guard = store.lock();
  EXPECT_EQ(store.table_at(store.table_index("config"))->record_count(), 4);
}

}  // namespace
}  // namespace nelvo::uid
