// The leaf's publishing and searches against scripted routers on the driven
// clock: when a link gets the share list, the empty 103 before a second
// pass, search starts on every link and their stop when an entry leaves.
#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "core/failure.h"
#include "core/util.h"
#include "overlay/kzar.h"
#include "overlay/leaf_shares.h"
#include "overlay/peer.h"
#include "overlay_fixture.h"
#include "scripted_router.h"

namespace nelvo::overlay {
namespace {

using testing::OverlayTest;
using testing::ScriptedRouter;

// Loopback addresses of this test: the leaf binds to 1, the routers take 2 and up.
platform::Ipv4 at(int last) { return platform::Ipv4::from(127, 0, 5, static_cast<std::uint8_t>(last)); }

// Runs a real hub and leaf against scripted routers in the test's own thread. The test calls the
// leaf's setup and turn itself, so network work advances in step with the driven clock.
class LeafShares : public OverlayTest {
 protected:
  // The network stops before the hub is destroyed. The search list is shared by the whole process,
  // so it is emptied here or its entries would reach the next test.
  void TearDown() override {
    if (hub) hub->stop_network();
    hub.reset();
    {
      std::lock_guard l(search_list().lock);
      search_list().active.clear();
    }
    search_list().changed = false;
    OverlayTest::TearDown();
  }

  // Brings up the given number of routers and returns once the leaf is logged in to all of them.
  // The profile must hold the routers and the port before the hub starts, since the hub takes its
  // settings from there.
  void start(int router_count) {
    for (int i = 0; i < router_count; ++i) routers.push_back(std::make_unique<ScriptedRouter>(at(2 + i), testing::RouterScript{}));
    const auto now = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
    profile.routers.clear();
    for (auto& r : routers) profile.routers.push_back({r->address().text(), r->port(), 0, 0, 0, now - 100, now - 100, 0});
    profile.config["port_0"] = 0x1389;
    hub = std::make_unique<tkzar>();
    ASSERT_TRUE(hub->start_network(false));
    leaf = hub->leaf();
    leaf->set_bind_address(at(1));
    leaf->setup();
    ASSERT_TRUE(drive([&] { return leaf->logged_in_count() == router_count; }));
  }

  // Each step moves the clock 334 ms, gives the leaf a turn and then lets the routers read and
  // answer, so an answer reaches the leaf in a later turn at the earliest. The default 60 steps
  // cover about 20 s. A predicate that stays false simply lets time pass: 5 steps are 1.67 s.
  template <class Pred>
  bool drive(Pred pred, int steps = 60) {
    for (int i = 0; i < steps; ++i) {
      clock->advance(334);
      leaf->turn();
      for (auto& r : routers) r->pump();
      if (pred()) return true;
    }
    return false;
  }

  // Lists the publishing frames a router has received since it started, skipping other ids. They
  // come connection by connection, so the result is in order of arrival only within one
  // connection.
  std::vector<std::uint8_t> ids(ScriptedRouter& r) {
    std::vector<std::uint8_t> out;
    for (auto& c : r.conns())
      for (auto& f : c.frames)
        if (f.id == msg_bundle || f.id == msg_unpublish_all) out.push_back(f.id);
    return out;
  }

  std::vector<std::unique_ptr<ScriptedRouter>> routers;
  std::unique_ptr<tkzar> hub;
  // Borrowed from the hub, which gives it up when the network stops; not to be used after
  // stop_network.
  tpeer* leaf = nullptr;
};

TEST_F(LeafShares, ListOncePerShareSetAndAnEmpty103BeforeTheNext) {
  start(1);
  for (int i = 0; i < 30; ++i) {
    auto r = std::make_unique<record_shared_file>();
    r->hash = core::tutil::sha1_bytes("leaf " + std::to_string(i));
    r->extension = ".pdf";
    r->title = "Tide tables " + std::to_string(i);
    r->path = "/docs/tides-" + std::to_string(i) + ".pdf";
    r->media_type = nelvo::overlay::MediaType::document;
    r->size = 20000 + i;
    r->shared = 1;
    hub->shares.list.push_back(std::move(r));
  }
  hub->shares.generation = 7;
  auto& r = *routers[0];
  // No shares before the router names the leaf's address.
  drive([] { return false; }, 5);
  // The link is logged in and the records are waiting, so the missing address alone holds the list
  // back.
  EXPECT_TRUE(ids(r).empty());
  // The explicit length is needed because the literal contains zero bytes, where a plain C string
  // would end.
  r.send(0, msg_own_address, ByteString("\xcb\x00\x71\x05\x00\x89\x13\x07", 8));
  // The share set did not change, yet the new link gets the list once.
  ASSERT_TRUE(drive([&] { return !ids(r).empty(); }));
  drive([] { return false; }, 10);
  const auto first = ids(r);
  // Thirty records are spread over at least two bundles, and the ten extra steps let the later
  // ones arrive.
  EXPECT_GE(first.size(), 2u);
  for (auto id : first) EXPECT_EQ(id, msg_bundle);
  // A new share set: an empty 103, then the list again.
  hub->shares.generation = 8;
  drive([] { return false; }, 10);
  const auto second = ids(r);
  // The received frames accumulate, so the second reading begins with the whole first pass. Beyond
  // it there must be the 103 and at least one bundle.
  ASSERT_GT(second.size(), first.size() + 1);
  EXPECT_EQ(second[first.size()], msg_unpublish_all);
  for (std::size_t i = first.size() + 1; i < second.size(); ++i) EXPECT_EQ(second[i], msg_bundle);
  for (auto& c : r.conns())
    for (auto& f : c.frames)
      if (f.id == msg_unpublish_all) {
        EXPECT_TRUE(f.payload.empty());
      }
}

// A share record that fails to build is left out of the list and traced;
// the rest still go out. Out of memory it is passed on to the loop that owns
// the link thread.
TEST_F(LeafShares, AFailingShareRecordIsTracedAndLeftOut) {
  start(1);
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_unique<record_shared_file>();
    r->hash = core::tutil::sha1_bytes("record " + std::to_string(i));
    r->extension = ".pdf";
    r->title = "Charts " + std::to_string(i);
    r->path = "/docs/charts-" + std::to_string(i) + ".pdf";
    r->media_type = nelvo::overlay::MediaType::document;
    r->size = 30000 + i;
    r->shared = 1;
    hub->shares.list.push_back(std::move(r));
  }
  hub->shares.generation = 3;
  auto& r = *routers[0];
  const char* const site = "overlay leaf links: share record";
  // The count belongs to the process and may already be above zero, so the checks below compare
  // against this starting value.
  const std::uint64_t before = core::failure_count(site);
  ::testing::internal::CaptureStderr();
  // The armed fault fires once: one of the three records is lost, and the others still produce a
  // bundle.
  core::arm_failure(site, core::Fault::Error);
  r.send(0, msg_own_address, ByteString("\xcb\x00\x71\x05\x00\x89\x13\x07", 8));
  ASSERT_TRUE(drive([&] { return !ids(r).empty(); }));
  EXPECT_FALSE(core::failure_armed());
  EXPECT_EQ(core::failure_count(site), before + 1);

  // The changed generation makes the leaf build its records again, which is what reaches the armed
  // fault.
  core::arm_failure(site, core::Fault::OutOfMemory);
  hub->shares.generation = 4;
  bool passed_on = false;
  // This loop stands in for drive, which would let the exception escape and end the test. It stops
  // as soon as the fault has fired, or after 40 steps.
  for (int i = 0; i < 40 && core::failure_armed(); ++i) {
    clock->advance(334);
    try {
      leaf->turn();
    } catch (const std::bad_alloc&) {
      passed_on = true;
    }
    r.pump();
  }
  // If the fault never fired it would otherwise stay armed and hit a later test.
  core::disarm_failure();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "nelvo: overlay leaf links: share record: armed fault; dropped, going on\n"
            "nelvo: overlay leaf links: share record: out of memory; the thread's work ends\n");
  EXPECT_EQ(core::failure_count(site), before + 2);
  EXPECT_TRUE(passed_on);
}

TEST_F(LeafShares, SearchesStartOnEveryLinkAndStopWhenRemoved) {
  start(2);
  SearchEntry e;
  e.id = 0x0102;
  e.media_type = nelvo::overlay::MediaType::audio;
  e.query = "harbour lights";
  {
    std::lock_guard l(search_list().lock);
    search_list().active.push_back(e);
  }
  // Set after the entry is in the list, so a leaf that notices the flag finds the new search
  // there.
  search_list().changed = true;
  const ByteString query = build_search_query(e);
  auto payloads = [&](ScriptedRouter& r, std::uint8_t id) {
    std::vector<ByteString> out;
    for (auto& c : r.conns())
      for (auto& f : c.frames)
        if (f.id == id) out.push_back(f.payload);
    return out;
  };
  ASSERT_TRUE(drive([&] { return !payloads(*routers[0], 100).empty() && !payloads(*routers[1], 100).empty(); }));
  // The further turns give a repeated start the time to show up; the comparison below accepts
  // exactly one.
  drive([] { return false; }, 5);
  for (auto& r : routers) {
    EXPECT_EQ(payloads(*r, 100), std::vector<ByteString>{query});
    EXPECT_TRUE(payloads(*r, 101).empty());
  }
  {
    std::lock_guard l(search_list().lock);
    search_list().active.clear();
  }
  search_list().changed = true;
  ASSERT_TRUE(drive([&] { return !payloads(*routers[0], 101).empty() && !payloads(*routers[1], 101).empty(); }));
  drive([] { return false; }, 5);
  // The stop carries just the search id, low byte first: 0x0102 becomes 02 01.
  for (auto& r : routers) EXPECT_EQ(payloads(*r, 101), std::vector<ByteString>{ByteString("\x02\x01", 2)});
}

}  // namespace
}  // namespace nelvo::overlay
