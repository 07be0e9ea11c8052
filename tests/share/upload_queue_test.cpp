// Upload slots and the queue on the driven clock: who is served, the
// X-Queued places and poll times, the queue's limits and expiry.
#include <gtest/gtest.h>

#include "upload_fixture.h"

namespace nelvo::share::test {
namespace {

struct UploadQueue : ServerFixture {
  // A request from the requester whose stated address is `address`.
  Reply ask(const ByteString& hash, std::uint32_t address) {
    Client c(server->listening_port());
    RequestSpec spec = request_for(hash);
    spec.address = address;
    return exchange(c, frame(request_body(spec)), 0);
  }
};

TEST_F(UploadQueue, SlotsAndPlaces) {
  slot_limit = 0;
  const ByteString small = share("small.bin", 262143);
  const ByteString big = share("big.bin", 262144);
  const ByteString other = share("other.bin", 300000);
  struct Case {
    const char* name;
    ByteString hash;
    std::uint32_t address;
    const char* status;
    const char* queued;
    std::size_t queue_after;
  } cases[] = {
      {"below the small-file threshold", small, 1, "200 OK", "", 0},
      {"at the threshold, first busy reply", big, 1, "503 Busy",
       "position=1,length=1,limit=0,pollMin=25,pollMax=90", 1},
      {"the same requester again", big, 1, "503 Busy", "position=1,length=1,limit=0,pollMin=30,pollMax=90", 1},
      {"a second requester", big, 2, "503 Busy", "position=2,length=2,limit=0,pollMin=25,pollMax=90", 2},
      {"the first requester, another file", other, 1, "503 Busy",
       "position=3,length=3,limit=0,pollMin=45,pollMax=120", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = ask(c.hash, c.address);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("X-Queued"), c.queued);
    EXPECT_EQ(server->queue().size(), c.queue_after);
  }
}

TEST_F(UploadQueue, AFullQueueAndItsExpiry) {
  slot_limit = 0;
  const ByteString big = share("big.bin", 400000);
  // 100 requesters, ten connections at a time (more than ten waiting from
  // one address are refused).
  for (std::uint32_t batch = 0; batch < 10; ++batch) {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::uint32_t i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<Client>(server->listening_port()));
      RequestSpec spec = request_for(big);
      spec.address = 100 + batch * 10 + i;
      clients.back()->send(frame(request_body(spec)));
    }
    ASSERT_TRUE(pump([&] { return server->queue().size() == (batch + 1) * 10; }, 20));
  }
  EXPECT_EQ(ask(big, 999).header("X-Queued"), "position=102,length=100,limit=0,pollMin=240,pollMax=360");
  EXPECT_EQ(server->queue().size(), 100u);
  EXPECT_EQ(ask(big, 150).header("X-Queued"), "position=51,length=100,limit=0,pollMin=240,pollMax=300");

  // After 90 s the first two places are lost; the others keep their old
  // places until they ask again.
  ASSERT_TRUE(pump([&] { return server->queue().size() < 100; }, 1000));
  ASSERT_EQ(server->queue().size(), 98u);
  EXPECT_EQ(server->queue()[0].place, 3u);
  // Nobody asks again: after the longest pollMax every entry is lost.
  EXPECT_TRUE(pump([&] { return server->queue().empty(); }, 1000));
}

TEST_F(UploadQueue, AnEntryThatDoesNotPollInTimeIsLost) {
  slot_limit = 0;
  const ByteString big = share("big.bin", 400000);
  ASSERT_EQ(ask(big, 7).status, "503 Busy");
  ASSERT_EQ(server->queue().size(), 1u);
  const std::uint32_t polled = server->queue()[0].last_poll;
  // 90 s of pollMax: still there just before, gone once it has passed.
  pump([&] { return static_cast<std::uint32_t>(core::ticks()) - polled >= 89000; }, 1000);
  EXPECT_EQ(server->queue().size(), 1u);
  pump([&] { return server->queue().empty(); }, 10);
  EXPECT_GT(static_cast<std::uint32_t>(core::ticks()) - polled, 90000u);
}

TEST_F(UploadQueue, OneUploadPerUser) {
  slot_limit = 5;
  per_user = 1;
  server->refresh_settings();
  const ByteString a = share("a.bin", 20971520, 3);
  const ByteString b = share("b.bin", 300000, 4);
  // The first file runs to a reader that does not read, so it keeps its slot.
  Client first(server->listening_port());
  RequestSpec spec = request_for(a);
  spec.address = 42;
  first.send(frame(request_body(spec)));
  ASSERT_TRUE(pump([&] { return server->sessions().size() == 1; }, 5));
  const Reply r = ask(b, 42);
  EXPECT_EQ(r.status, "503 Busy");
  EXPECT_EQ(r.header("X-Queued"), "position=103,length=0,limit=5,pollMin=125,pollMax=245");
  EXPECT_TRUE(server->queue().empty());
  // Another user is served.
  EXPECT_EQ(ask(b, 43).status, "200 OK");
}

}  // namespace
}  // namespace nelvo::share::test

namespace nelvo::share::test {
namespace {

TEST_F(UploadQueue, AnUploadIdleForAMinuteEndsAndKeepsItsConnection) {
  const ByteString h = share("idle.bin", 20971520, 6);
  Client client(server->listening_port());
  client.send(frame(request_body(request_for(h))));
  ASSERT_TRUE(pump([&] { return server->sessions().size() == 1; }, 5));
  // The reader stops reading: the socket fills and the session goes quiet.
  int still = 0;
  for (int i = 0; i < 20000 && still < 20; ++i) {
    clock->advance(1);
    still = server->pass() ? 0 : still + 1;
  }
  // On a busy machine a pass can find nothing to send while the file's next
  // piece is still being read, and the session moves again after the loop
  // above: the quiet minute is counted from the session's last activity as it
  // stands, until it has lasted 59 s.
  std::uint32_t quiet_since = server->sessions()[0]->connection->last_activity;
  auto quiet = [&] { return static_cast<std::uint32_t>(core::ticks()) - quiet_since; };
  ASSERT_TRUE(pump(
      [&] {
        if (server->sessions().empty()) return true;
        quiet_since = server->sessions()[0]->connection->last_activity;
        return quiet() >= 59000;
      },
      400));
  EXPECT_EQ(server->sessions().size(), 1u);
  // The 15-s cycle after the minute ends it; its connection is kept.
  ASSERT_TRUE(pump([&] { return server->sessions().empty(); }, 40));
  EXPECT_GT(quiet(), 60000u);
  EXPECT_LE(quiet(), 76000u);
  EXPECT_EQ(server->kept_connection_count(), 1u);
}

}  // namespace
}  // namespace nelvo::share::test
