// The share threads follow the hub's network: a start makes the upload
// server and one indexing run, which frees itself once done (so uploads stop
// answering "rehashing"); a stop ends and frees what is left.
#include "share/threads.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/dispatcher.h"
#include "overlay/overlay_fixture.h"
#include "share/bt_services.h"
#include "share/dht_thread.h"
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

// "more_resource_use_on_idle" lends the upload server four more slots than
// "limit_upload" says, once: a sign-out and a sign-in in the same process
// (a new server over the same hub) lend them again to the stored value, not
// on top of the last run's raised one.
TEST_F(ShareThreads, TheIdleSlotRaiseIsLentOncePerRunNotAddedUp) {
  ASSERT_EQ(profile.location["limit_upload"], 25);
  ASSERT_EQ(profile.location["more_resource_use_on_idle"], 1);
  overlay::tkzar hub;
  // The process's hub, as the runtime sets it: the server reads it.
  overlay::g_kzar = &hub;
  struct Unset {
    ~Unset() { overlay::g_kzar = nullptr; }
  } unset;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    // The server's settings refresh ends by publishing its queue length:
    // a value it never has marks that this run's refresh is still to come.
    hub.m_upload_queue_length = 0xEE;
    ASSERT_TRUE(hub.start_network(false));
    ASSERT_TRUE(upload_server_running());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((hub.m_upload_queue_length == 0xEE || indexing_running()) && std::chrono::steady_clock::now() < give_up) {
      core::dispatcher().wait_for_work(50);
      core::dispatcher().run_pending();
    }
    ASSERT_NE(hub.m_upload_queue_length, 0xEE);
    EXPECT_EQ(hub.get_limit_upload(), 29);
    hub.stop_network();
    hub.on_network_down();
  }
}

// A file the catalogue or the torrent creator publishes waits on the DHT's
// queues while the process's DHT runs: its hash and the share index's
// keywords of it. Nothing is queued while no DHT runs, and the network's
// stop empties the queues.
TEST_F(ShareThreads, APublishedFileWaitsOnTheDhtQueuesUntilTheNetworkStops) {
  overlay::record_shared_file record;
  record.hash = ByteString(20, '\x5a');
  record.title = "Harbour Lights";
  record.artist = "Night Ferry";
  record.media_type = nelvo::overlay::MediaType::video;
  std::vector<overlay::record_keyword> expected;
  tsync::add_file_keywords(record, expected);
  ASSERT_FALSE(expected.empty());
  auto& queues = hub_publish_queues();

  tdht::publish_file(record, false);
  EXPECT_EQ(queues.hash_count() + queues.keyword_count(), 0u);

  overlay::tkzar hub;
  ASSERT_TRUE(hub.start_network(false));
  ASSERT_NE(DhtThread::running(), nullptr);
  // The indexing run empties the queues when it starts; it has none to add.
  for (int turns = 0; indexing_running() && turns < 2000; ++turns) {
    core::dispatcher().wait_for_work(50);
    core::dispatcher().run_pending();
  }
  ASSERT_FALSE(indexing_running());
  tdht::publish_file(record, false);
  EXPECT_EQ(queues.hash_count(), 1u);
  std::vector<ByteString> words;
  for (const auto& k : queues.keywords_copy()) words.push_back(k.word);
  std::vector<ByteString> wanted;
  for (const auto& k : expected) wanted.push_back(k.word);
  EXPECT_EQ(words, wanted);

  hub.stop_network();
  EXPECT_EQ(queues.hash_count() + queues.keyword_count(), 0u);
}

}  // namespace
}  // namespace nelvo::share
