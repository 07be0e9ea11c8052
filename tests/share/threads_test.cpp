// The share threads follow the hub's network: a start makes the upload
// server and one indexing run, which frees itself once done (so uploads stop
// answering "rehashing"); a stop ends and frees what is left.
#include "share/threads.h"

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "overlay/overlay_fixture.h"
#include "share/index.h"
#include "share/indexer.h"

namespace nelvo::share {
namespace {

class ShareThreads : public overlay::testing::OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    core::dispatcher().set_main_thread();
    index_unit_initialize();
    install_share_threads();
  }
  void TearDown() override {
    remove_share_threads();
    index_unit_finalize();
    OverlayTest::TearDown();
  }
};

TEST_F(ShareThreads, ANetworkRunMakesTheServerAndAnIndexingRunThatFreesItself) {
  overlay::tkzar hub;
  ASSERT_TRUE(hub.start_network(false));
  EXPECT_TRUE(upload_server_running());
  for (int turns = 0; indexing_running() && turns < 2000; ++turns) {
    core::dispatcher().wait_for_work(50);
    core::dispatcher().run_pending();
  }
  EXPECT_FALSE(indexing_running());
  EXPECT_FALSE(tindex::exists()) << "the upload server would answer rehashing for ever";
  EXPECT_TRUE(upload_server_running());
  hub.stop_network();
  EXPECT_FALSE(upload_server_running());

  // A stop in the middle of a run ends it; the next start makes new threads.
  ASSERT_TRUE(hub.start_network(false));
  EXPECT_TRUE(upload_server_running());
  hub.stop_network();
  EXPECT_FALSE(upload_server_running());
  EXPECT_FALSE(indexing_running());
  core::dispatcher().run_pending();  // a late notice of the stopped run frees nothing new
}

}  // namespace
}  // namespace nelvo::share
