// Deflated DHT datagrams as sent (a keyword publication, a search answer)
// inflate with Python's zlib into the payloads the node meant.
#include <gtest/gtest.h>

#include <fstream>

#include "../dht_fixture.h"
#include "support/child_process.h"

namespace nelvo::share {
namespace {

using namespace testing;

// Sets up a lookup by hand that is ready to publish, lets one upkeep pass send the datagram, and
// gives its compressed part to an independent zlib.
TEST(DhtZlibInterop, PythonInflatesWhatTheNodeDeflates) {
  SimNet net;
  SimNode& a = net.add(2);
  const dht_id target = keyword_id("interop");
  dht_id id = target;
  // Changes only low bits of the last word, so the contact's id lies very near the keyword's
  // without being equal to it.
  id.w[3] ^= 0x777;
  ASSERT_TRUE(a.node->table().add(id, loop_ip(30), ContactType::veteran, kSimPort, kSimPort));
  auto q = std::make_unique<tenquiry>();
  q->type = tenquiry::keyword_publication;
  q->target = target;
  q->created = net.now();
  // Twelve similar entries repeat much of their text, so the payload is worth deflating.
  for (int i = 0; i < 12; ++i) q->entries.push_back(build_publish_entry(*make_file("interop song " + std::to_string(i))));
  TContact* c = a.node->table().find_by_ip(loop_ip(30));
  q->candidates = q->tried = q->responded = q->in_use = {c};
  // The contact's own counter has to agree with its place in the query's in_use list.
  ++c->in_use;
  a.node->lookups().push_back(std::move(q));
  a.node->lookup_upkeep();
  const auto sent = net.sent_to(loop_ip(30), dht_publish_keyword_req);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(static_cast<std::uint8_t>(sent[0].datagram[0]), kFrameDeflated);

  nelvo::testing::TempDir dir;
  const auto packed = dir.path() / "payload.z";
  const auto plain_file = dir.path() / "payload";
  {
    std::ofstream out(packed, std::ios::binary);
    // Two header bytes come before the zlib stream. plain() has them as well, hence the same cut
    // in the comparison below.
    out << sent[0].datagram.substr(2);
  }
  const auto r = nelvo::testing::run_program(
      {"python3", "-c",
       "import sys, zlib; open(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read()))",
       packed.string(), plain_file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::ifstream in(plain_file, std::ios::binary);
  const ByteString inflated((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(inflated, sent[0].plain().substr(2));
  EXPECT_GT(inflated.size(), 200u);
}

}  // namespace
}  // namespace nelvo::share
