// DHT nodes together on a driven clock: publishing and its gates, the node
// file, the answer limit for unproven senders, and twenty nodes that find
// each other's files by keyword and by hash.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "share/dht_fixture.h"
#include "core/bytes.h"
#include "share/dht_torrents.h"

namespace nelvo::share {
namespace {

using namespace testing;

std::vector<std::uint8_t> tail_types(const ByteString& e) {
  const std::size_t L = core::le16_at(e, 20);
  std::vector<std::uint8_t> types;
  for (std::size_t at = 39 + L; at + 2 <= e.size(); at += 2 + static_cast<std::uint8_t>(e[at]))
    types.push_back(static_cast<std::uint8_t>(e[at + 1]));
  return types;
}

TEST(DhtPublishing, EntriesCarryOnlyWhatTheFileHas) {
  auto song = make_file("first song", "", 1);
  song->extra_text = "related";
  song->media_values[1] = 7;
  const auto types = tail_types(build_publish_entry(*song));
  EXPECT_EQ(types, (std::vector<std::uint8_t>{1, 10, 11, 7})) << "no artist: no type-2 field";
  auto video = make_file("a film", "someone", 3);
  video->extra_text = "never sent";
  EXPECT_EQ(tail_types(build_publish_entry(*video)), (std::vector<std::uint8_t>{1, 10, 2}));
  auto long_title = make_file(ByteString(300, 't'));
  const ByteString e = build_publish_entry(*long_title);
  const std::size_t L = core::le16_at(e, 20);
  EXPECT_EQ(static_cast<std::uint8_t>(e[39 + L]), 255) << "a text is cut at 255 bytes";
}

TEST(DhtPublishing, NewestFirstAndTheThrottle) {
  SimNet net;
  SimNode& a = net.add(2);
  auto first = make_file("older file");
  auto second = make_file("newer file");
  const ByteString newest = second->hash;
  a.share(std::move(first));
  a.share(std::move(second));
  a.node->publish_next_hash();
  ASSERT_EQ(a.node->lookups().size(), 1u);
  EXPECT_EQ(a.node->lookups()[0]->target, hash_id(newest));

  auto fill = [&](int publications, int total) {
    a.node->lookups().clear();
    for (int i = 0; i < total; ++i) {
      auto q = std::make_unique<tenquiry>();
      q->type = i < publications ? tenquiry::keyword_publication : tenquiry::node;
      q->target = dht_id::small(static_cast<std::uint32_t>(i + 1));
      q->created = net.now();
      a.node->lookups().push_back(std::move(q));
    }
  };
  const std::size_t queued = a.queues.keyword_count();
  ASSERT_GT(queued, 1u);
  fill(3, 6);
  a.node->publish_next_keyword();
  EXPECT_EQ(a.queues.keyword_count(), queued) << "3 keyword publications and 6 lookups: wait";
  fill(3, 5);
  a.node->publish_next_keyword();
  EXPECT_EQ(a.queues.keyword_count(), queued - 1);
  EXPECT_EQ(a.node->count_lookups_of_type(tenquiry::keyword_publication), 4u);
}

TEST(DhtPublishing, AFirewalledNodeWaitsForThreeReachedTests) {
  SimNet net;
  SimNode& a = net.add(2);
  a.keepalive = false;
  a.firewalled = true;
  a.share(make_file("waiting file"));
  net.run(180000);
  EXPECT_EQ(a.node->count_lookups_of_type(tenquiry::source_publication), 0u);
  // Reports from addresses the node never asked count for nothing.
  for (int i = 0; i < 3; ++i) net.inject(a, loop_ip(40 + i), plain(dht_firewall_check_res, ByteString("\x01\x7f\0\0\x02", 5)));
  net.inject(a, loop_ip(40), plain(dht_firewall_check_address, ByteString("\x01\x02\x03\x04\x10\x20", 6)));
  EXPECT_EQ(a.node->firewall_answers(), 0u);
  EXPECT_EQ(a.node->external_ipv4(), 0u);
  EXPECT_TRUE(a.firewalled);
  answer_firewall_tests(net, {&a}, 1);
  EXPECT_EQ(net.sent_to(loop_ip(200), dht_firewall_check_req).size(), 1u);
  EXPECT_FALSE(a.firewalled) << "three reached tests clear the flag";
  EXPECT_EQ(a.node->external_ipv4(), a.ipv4) << "an asked tester tells the address";
  EXPECT_EQ(a.node->count_lookups_of_type(tenquiry::source_publication), 1u);
}

TEST(DhtBootstrap, OneHelloPerReportedContactAtMostEvery16Seconds) {
  SimNet net;
  SimNode& a = net.add(2);
  // The hub reports a contact; a later report replaces it.
  a.bootstrap = std::make_pair(loop_ip(40), kSimPort);
  net.run(1000);
  EXPECT_EQ(net.sent_to(loop_ip(40), dht_bootstrap_req).size(), 1u);
  a.bootstrap = std::make_pair(loop_ip(41), kSimPort);
  net.run(14000);
  EXPECT_TRUE(net.sent_to(loop_ip(41), dht_bootstrap_req).empty()) << "not within 15 s of the last";
  net.run(2000);
  EXPECT_EQ(net.sent_to(loop_ip(41), dht_bootstrap_req).size(), 1u);
  // With more than 9 answers and recent traffic no hello goes out.
  for (int i = 0; i < 10; ++i)
    net.inject(a, loop_ip(50 + i), plain(dht_node_res, dht_id::small(1).to_bytes() + ByteString(1, '\0')));
  a.bootstrap = std::make_pair(loop_ip(42), kSimPort);
  net.run(20000);
  EXPECT_TRUE(net.sent_to(loop_ip(42), dht_bootstrap_req).empty());
}

TEST(DhtBootstrap, ALostFirstHelloIsSentAgainUntilTheContactAnswers) {
  SimNet net;
  SimNode& a = net.add(2);
  SimNode& b = net.add(5);
  // The hub hands each contact over once and clears it. Neither contact
  // runs a DHT yet: the first hellos are lost.
  a.bootstrap = std::make_pair(loop_ip(3), kSimPort);
  b.bootstrap = std::make_pair(loop_ip(60), kSimPort);
  net.run(1000);
  a.bootstrap.reset();
  b.bootstrap.reset();
  EXPECT_EQ(net.sent_to(loop_ip(3), dht_bootstrap_req).size(), 1u);
  net.run(16000);
  EXPECT_EQ(net.sent_to(loop_ip(3), dht_bootstrap_req).size(), 2u) << "asked again 16 s later";
  // The contact comes up and answers the next hello: the node has its
  // first contact and asks no more.
  net.add(3);
  net.run(17000);
  const std::size_t hellos = net.sent_to(loop_ip(3), dht_bootstrap_req).size();
  EXPECT_EQ(hellos, 3u);
  EXPECT_GE(a.node->table().contact_count(), 1u);
  net.run(120000);
  EXPECT_EQ(net.sent_to(loop_ip(3), dht_bootstrap_req).size(), hellos);
  // A contact that never answers is asked a bounded number of times.
  EXPECT_EQ(net.sent_to(loop_ip(60), dht_bootstrap_req).size(), 5u);
}

TEST(DhtNodeFile, RoundTripDamageAndTheOwnId) {
  nelvo::testing::TempDir dir;
  dht_id id;
  {
    SimNet net(dir.path());
    SimNode& a = net.add(2);
    id = a.node->own_id();
    for (int i = 0; i < 5; ++i) {
      dht_id other = id;
      other.w[0] ^= 0x40000000u + static_cast<std::uint32_t>(i);
      other.w[3] ^= 0x40000000u;
      ASSERT_TRUE(a.node->table().add(other, loop_ip(30 + i), ContactType::veteran, kSimPort, kSimPort));
    }
    net.run(1000);
    a.node->teardown();  // written at close, seconds after the start
  }
  const auto file = dir.path() / "2" / "dhtnodes.pgp";
  ASSERT_EQ(std::filesystem::file_size(file), 4u + 5u * 25u);
  {
    SimNet net(dir.path());
    SimNode& a = net.add(2, 12345);
    EXPECT_EQ(a.node->own_id(), id) << "the own id is kept beside the node file";
    EXPECT_EQ(a.node->table().contact_count(), 5u);
  }
  // A count of 1000 over 3 records, one of type 4 and one private, and a
  // record cut short.
  ByteString bytes;
  core::put_le32(bytes, 1000);
  dht_id other = id;
  other.w[0] ^= 0x50000000u;
  other.w[2] ^= 0x50000000u;
  bytes += contact_bytes(other, loop_ip(60), kSimPort, 1);
  other.w[1] ^= 0x50000000u;
  bytes += contact_bytes(other, loop_ip(61), kSimPort, 4);
  other.w[1] ^= 0x20000000u;
  bytes += contact_bytes(other, loop_ip(62), kSimPort, 0);
  bytes += contact_bytes(other, loop_ip(63), kSimPort, 0).substr(0, 10);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  SimNet net(dir.path());
  net.private_ips.insert(loop_ip(62));
  SimNode& a = net.add(2);
  EXPECT_EQ(a.node->table().contact_count(), 1u);
  EXPECT_NE(a.node->table().find_by_ip(loop_ip(60)), nullptr);
}

TEST(DhtAmplification, UnprovenSendersGetAtMost1400Bytes) {
  SimNet net;
  SimNode& a = net.add(2);
  SimNode& b = net.add(3);
  // A hash within tolerance of a's id, with 150 sources of 36 bytes.
  const ByteString hash = a.node->own_id().to_bytes() + "tail";
  for (int i = 0; i < 150; ++i)
    net.inject(a, loop_ip(100) + (static_cast<std::uint32_t>(i) << 8), plain(dht_publish_source_req, hash + ByteString(36, 's')));
  ASSERT_EQ(a.node->store().source_count(hash), 150u);
  const ByteString request = plain(dht_find_sources_req, hash + ByteString("\x10\x20", 2) + ByteString(11, '\0'));
  ASSERT_EQ(request.size(), 35u);

  const std::uint32_t forged = loop_ip(99);
  net.inject(a, forged, request);
  net.run(6000);
  std::size_t bytes = 0;
  for (const auto& s : net.sent_to(forged)) bytes += s.opcode() == dht_hello_req ? 0 : s.datagram.size();
  EXPECT_GT(bytes, 0u);
  EXPECT_LE(bytes, kUnprovenAnswer);
  EXPECT_EQ(net.sent_to(forged, dht_hello_req).size(), 1u);

  // A real node answers the hello and gets the whole answer.
  net.inject(a, b.ipv4, request);
  net.run(1000);
  std::size_t largest = 0;
  for (const auto& s : net.sent_to(b.ipv4, dht_find_sources_res)) largest = std::max(largest, s.datagram.size());
  EXPECT_EQ(largest, 24u + 150u * 41u);
  EXPECT_TRUE(a.node->proven(b.ipv4, kSimPort));
}

TEST(DhtNetwork, TwentyNodesFindEachOthersFilesByKeywordAndByHash) {
  nelvo::testing::TempDir dir;
  SimNet net(dir.path());
  net.latency_ms = 50;
  const int count = 20;
  for (int i = 0; i < count; ++i) {
    SimNode& n = net.add(2 + i);
    if (i > 0) n.bootstrap = std::make_pair(loop_ip(2), kSimPort);
  }
  net.run(3 * 60 * 1000);
  // Publishing waits for three answered firewall tests, which a node asks
  // for only in answer to its own hellos: in a network this small some nodes
  // never probe a bin. Their tests are answered here, as peers would.
  std::vector<SimNode*> all;
  for (auto& n : net.nodes) {
    EXPECT_GT(n->node->table().contact_count(), 0u);
    all.push_back(n.get());
  }
  answer_firewall_tests(net, all, 1);
  // Stores take publications only within 2^24 of their id (word 0); with
  // twenty random ids most targets have no node that near. Each file's
  // keyword and hash are chosen near some other node's id.
  auto near = [](const dht_id& id, const dht_id& target) { return (id.w[0] ^ target.w[0]) <= (1u << 24); };
  std::vector<ByteString> words, hashes;
  for (int i = 0; i < count; ++i) {
    const dht_id keyword_home = net.nodes[static_cast<std::size_t>((i + 7) % count)]->node->own_id();
    const dht_id hash_home = net.nodes[static_cast<std::size_t>((i + 3) % count)]->node->own_id();
    ByteString word;
    for (int k = 0;; ++k) {
      word = "tune" + std::to_string(i) + "x" + std::to_string(k);
      if (near(keyword_home, keyword_id(word))) break;
    }
    auto f = make_file(word + " live", "band");
    for (int k = 0; !near(hash_home, hash_id(f->hash)); ++k) f->hash = core::tutil::sha1_bytes(word + std::to_string(k));
    f->key = core::tutil::hash_sum16(f->hash);
    words.push_back(word);
    hashes.push_back(f->hash);
    net.nodes[static_cast<std::size_t>(i)]->share(std::move(f));
  }
  net.run(5 * 60 * 1000);

  auto search_all = [&](SimNode& n, int skip) {
    for (int j = 0; j < count; ++j) {
      if (j == skip) continue;
      n.node->want_hash(hashes[j], DownloadSessionRef{reinterpret_cast<void*>(static_cast<std::uintptr_t>(j + 1))});
      n.node->start_keyword_search(keyword_id(words[j]), plain_query_fields({words[j]}), 255, 10);
      n.node->start_source_search(hashes[j]);
      net.run(2000);
    }
    net.run(60000);
  };
  for (int i = 0; i < count; ++i) {
    SimNode& n = *net.nodes[static_cast<std::size_t>(i)];
    search_all(n, i);
    std::set<ByteString> by_keyword, by_hash;
    for (const auto& r : n.results) by_keyword.insert(r.hash);
    for (const auto& s : n.sources) {
      const auto j = reinterpret_cast<std::uintptr_t>(s.session.session) - 1;
      if (s.publisher_ipv4 == loop_ip(2 + static_cast<int>(j))) by_hash.insert(hashes[j]);
    }
    for (int j = 0; j < count; ++j) {
      if (j == i) continue;
      EXPECT_TRUE(by_keyword.count(hashes[static_cast<std::size_t>(j)])) << i << " by keyword " << j;
      EXPECT_TRUE(by_hash.count(hashes[static_cast<std::size_t>(j)])) << i << " by hash " << j;
    }
  }

  // A node restarted with its node file rejoins without a bootstrap contact.
  SimNode& r = *net.nodes[5];
  r.node->teardown();
  r.node.reset();
  r.results.clear();
  r.sources.clear();
  r.bootstrap.reset();
  net.run(1000);
  net.start(r, 4242);
  EXPECT_GT(r.node->table().contact_count(), 0u);
  net.run(30000);
  r.node->start_keyword_search(keyword_id(words[9]), plain_query_fields({words[9]}), 255, 10);
  net.run(30000);
  bool found = false;
  for (const auto& x : r.results) found |= x.hash == hashes[9];
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nelvo::share

namespace nelvo::share {
namespace {

using namespace testing;

TEST(DhtTorrentStore, OldRecordsAndDuplicatesAreDroppedAndTheFileRewritten) {
  nelvo::testing::TempDir dir;
  const auto file = dir.path() / "TorrentH.dat";
  const std::uint32_t now = 1'800'000'000;
  const ByteString a = core::tutil::sha1_bytes("a"), b = core::tutil::sha1_bytes("b");
  const ByteString trackers("udp://t1\0udp://t2\0", 18);
  {
    std::ofstream out(file, std::ios::binary);
    out << kTorrentStoreHeader
        << torrent_store_record(now - 121 * 86400, overlay::MediaType::archive, 700, 5, a, "old film", trackers)
        << torrent_store_record(now - 10, overlay::MediaType::archive, 800, 6, b, "first b", trackers)
        << torrent_store_record(now - 5, overlay::MediaType::archive, 900, 7, b, "later b", trackers)
        << torrent_store_record(now - 3, overlay::media_type_of(9), 900, 7, a, "media type 9", trackers);
  }
  auto kept = load_torrent_hashes(file, now);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->title, "later b");
  EXPECT_EQ(kept[0]->comments, trackers);
  EXPECT_EQ(kept[0]->media_values[1], 7u);
  EXPECT_EQ(kept[0]->url, magnet_tag(b, 900, "c:\\smplayer.magnet"));
  // Rewritten with the one record; reading it again changes nothing.
  auto again = load_torrent_hashes(file, now);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->title, "later b");
  EXPECT_EQ(std::filesystem::file_size(file), 14u + 39u + 3u * 3u + 7u + 18u + 20u);

  // Another header: ignored and left as it is.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "__KZARDB1.01H_" << torrent_store_record(now, overlay::MediaType::archive, 1, 1, a, "x", "");
  }
  const auto size = std::filesystem::file_size(file);
  EXPECT_TRUE(load_torrent_hashes(file, now).empty());
  EXPECT_EQ(std::filesystem::file_size(file), size);

  // A node publishes the kept magnet records like shared files; a searcher
  // turns them into magnet links.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << kTorrentStoreHeader << torrent_store_record(now, overlay::MediaType::archive, 900, 7, b, "later b", trackers);
  }
  const ByteString entry = build_publish_entry(*load_torrent_hashes(file, now)[0]);
  DhtStore store;
  ASSERT_TRUE(store.store_keyword_entry(entry, loop_ip(9), 4661, 100));
  ByteString q(1, '\xFF');
  core::put_le16(q, 3);
  q += plain_query_fields({"later"});
  const auto answers = store.answer_keyword_search(plain(dht_keyword_search_req, q), 0);
  ASSERT_EQ(answers.size(), 1u);
  ResultFilters f;
  const auto results = read_search_results(answers[0], nelvo::overlay::MediaType::search_any, f);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].is_magnet);
  EXPECT_EQ(results[0].magnet, "magnet:?xt=urn:btih:" + core::tutil::bytes_to_hex(b) +
                                   "&dn=later%20b&tr=udp://t1&tr=udp://t2&sm=3");
  EXPECT_EQ(results[0].file_name, "later b.torrent");
}

// A setting may replace the store's constants while nodes read them: every
// reader holds one whole set, never part of the old and part of the new.
// The words of the second set are long enough to live on the heap, so a
// reader that copied them while they were replaced would also read freed
// memory.
TEST(DhtTorrentStore, ConstantsReadWhileReplacedAreOneWholeSet) {
  const TorrentStoreConstants first = torrent_store_constants();
  const TorrentStoreConstants second{0x1234, 0x4321, ByteString(64, 'w'), ByteString(300, 's')};
  const auto same = [](const TorrentStoreConstants& a, const TorrentStoreConstants& b) {
    return a.head_key == b.head_key && a.tail_key == b.tail_key && a.tag_word_5 == b.tag_word_5 &&
           a.tag_word_4 == b.tag_word_4;
  };
  std::atomic<bool> read_enough{false};
  std::thread setting([&] {
    for (int i = 0; !read_enough.load(); ++i) set_torrent_store_constants(i % 2 == 0 ? second : first);
  });
  constexpr int kReads = 100'000;
  int torn = 0;
  for (int i = 0; i < kReads; ++i) {
    const TorrentStoreConstants c = torrent_store_constants();
    if (!same(c, first) && !same(c, second)) ++torn;
  }
  read_enough = true;
  setting.join();
  set_torrent_store_constants(first);
  EXPECT_EQ(torn, 0) << "of " << kReads << " reads";
}

}  // namespace
}  // namespace nelvo::share
