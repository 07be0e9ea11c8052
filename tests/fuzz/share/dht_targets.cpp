/*
 * Feeds outside bytes to the DHT code and aborts when a result breaks a limit, so that the fuzzer
 * sees a crash. The datagram body keeps one node and one store for the whole process, so what an
 * input leaves behind is still there for the next one. The node file body builds a fresh node per
 * input: it writes the bytes to a per-process folder, loads them through setup and compares the
 * contact count with what the file could hold.
 */
#include "dht_targets.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/util.h"
#include "share/dht_node.h"
#include "share/dht_store.h"

namespace nelvo::share::fuzz {

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

DhtEnvironment fuzz_env(std::size_t& sent) {
  DhtEnvironment env;
  env.send = [&sent](std::uint32_t, std::uint16_t, const ByteString& d) {
    require(d.size() <= kMaxDatagram + 64);
    ++sent;
  };
  env.port = [] { return std::uint16_t{4661}; };
  env.is_blocked = [](std::uint32_t) { return false; };
  // Counts only address 0 as private, so the 127.0.0.x addresses used below do not.
  env.is_private = [](std::uint32_t ip) { return ip == 0; };
  env.seed = 7;
  return env;
}

// A node with some contacts and running lookups of every kind.
struct Node {
  // Must stay declared before node: the send callback keeps a reference to it.
  std::size_t sent = 0;
  DhtNode node{fuzz_env(sent)};
  Node() {
    node.set_clock(100000, 5000000);
    node.setup();
    for (std::uint32_t i = 1; i <= 30; ++i) {
      dht_id id = dht_id::from_bytes(core::tutil::sha1_bytes(std::to_string(i)));
      node.table().add(id, 127u | (i << 24), ContactType::veteran, 4661, 4661);
    }
    const ByteString hash = node.own_id().to_bytes() + "tail";
    node.want_hash(hash, {});
    node.start_source_search(hash);
    node.start_keyword_search(node.own_id(), plain_query_fields({"fuzz"}), 255, 10);
    node.start_node_lookup(dht_id::small(5));
  }
};

}  // namespace

void dht_datagram(std::string_view data) {
  static Node n;
  n.node.receive(data, 127u | (3u << 24), 4661);
  n.node.set_clock(100001, 5001000);
  n.node.step();
  // The readers on their own, without the gate in front.
  ResultFilters f;
  for (const auto& r : read_search_results(data, nelvo::overlay::MediaType::search_any, f)) require(r.hash.size() == 20);
  for (const auto& s : read_source_results(data, {})) require(s.router_records.size() <= 255);
  if (auto q = read_query(data)) {
    for (const auto& t : q->terms) require(t.word.size() >= 2 && t.word.size() <= 120);
  }
  static DhtStore store;
  store.store_keyword_entry(data, 1, 2, 100);
  if (auto opened = open_datagram(data)) require(opened->size() <= kMaxDatagram);
}

void dht_node_file(std::string_view data) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("nelvo-dht-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return d;
  }();
  {
    std::ofstream out(dir / "nodes", std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::size_t sent = 0;
  DhtEnvironment env = fuzz_env(sent);
  env.node_file = dir / "nodes";
  DhtNode node(std::move(env));
  node.set_clock(100000, 5000000);
  node.setup();
  // Four bytes of header, then 25 a record: 54 bytes allow 2 contacts, 53 only 1. The size test
  // keeps the unsigned subtraction from wrapping.
  const std::size_t records = data.size() >= 4 ? (data.size() - 4) / 25 : 0;
  require(node.table().contact_count() <= records);
  node.teardown();  // rewrites the file from the table
}

}  // namespace nelvo::share::fuzz
