// The BitTorrent fuzz targets' bodies, shared by the libFuzzer entry points
// beside this file and by the corpus replay of the normal tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <sys/stat.h>

#include <unistd.h>

#include "bt/bencode.h"
#include "bt/dht.h"
#include "bt/dht_table.h"
#include "bt/extensions.h"
#include "bt/engine.h"
#include "bt/metainfo.h"
#include "bt/tracker.h"
#include "bt/transfer.h"
#include "crypto/sha1.h"

namespace nelvo::bt::fuzz {

inline void bencode_one(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  BencodeStream stream(in);
  auto v = DecodeBencodedValue(stream);
  // What the decoder counted stays within its bound, refused or not.
  if (stream.allocated() > stream.allocation_limit()) __builtin_trap();
  // A decode that gave a tree stayed within its token budget.
  if (v && stream.tokens_spent() > kMaxTokens) __builtin_trap();
  if (auto* d = dynamic_cast<TObjectHash*>(v.get())) {
    if (d->Exists("_info_start")) {
      // The span must lie inside the input.
      auto start = as_int(d->Get("_info_start"));
      auto length = as_int(d->Get("_info_length"));
      if (start < 0 || length < 0 || static_cast<std::uint64_t>(start + length) > size) __builtin_trap();
    }
  }
}

inline void metainfo_one(const std::uint8_t* data, std::size_t size) {
  TTorrentParser parser;
  parser.Load(std::string_view(reinterpret_cast<const char*>(data), size));
}

// An HTTP announce reply, then the same bytes as a scrape reply; the peers
// go through the admission rules of a transfer.
inline void tracker_one(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tBittorrentTransfer transfer;
  transfer.info_hash = ByteString(20, 'h');
  TBitTorrentTracker tracker("http://127.0.0.1:1/announce", &transfer);
  tracker.parse_announce_reply(in);
  tracker.parse_scrape_reply(in);
}

inline void client_name_one(const std::uint8_t* data, std::size_t size) {
  PeerIdToClientName(std::string_view(reinterpret_cast<const char*>(data), size));
}

// A resume file: the input is written as the resume file of the info hash
// its header names, then read back. An input that starts with "INFO", a
// 16-bit little-endian length and that many bytes carries the info
// dictionary kept beside the file as well: the rest is the resume file, its
// header's info hash made the dictionary's SHA-1, so the reader gets past
// its check and on to the pieces, the location and the file records. Needs
// the file service (fs::g_fs) set up on a sandboxed data root.
inline void resume_one(const std::uint8_t* data, std::size_t size) {
  ByteString bytes(reinterpret_cast<const char*>(data), size);
  ByteString info;
  if (bytes.size() >= 6 && bytes.compare(0, 4, "INFO") == 0) {
    const std::size_t length = static_cast<unsigned char>(bytes[4]) | static_cast<std::size_t>(static_cast<unsigned char>(bytes[5])) << 8;
    info = bytes.substr(6, length);
    bytes = bytes.substr(std::min(bytes.size(), 6 + length));
    if (bytes.size() >= 21) bytes.replace(1, 20, crypto::TSha1::hash(info));
  }
  tBittorrentTransfer writer;
  writer.info_hash = bytes.size() >= 21 ? bytes.substr(1, 20) : ByteString(20, '\0');
  const ByteString name = writer.resume_file_name();
  if (name.empty()) return;
  ::mkdir((bt_data_folder() + "Data").c_str(), 0700);
  ::mkdir((bt_data_folder() + "Data/TempDl").c_str(), 0700);
  auto put = [](const ByteString& path, const ByteString& content) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
  };
  put(name, bytes);
  if (!info.empty()) put(writer.info_file_name(), info);
  {
    tBittorrentTransfer reader;
    reader.info_hash = writer.info_hash;
    reader.load_resume();
  }
  ::unlink(name.c_str());
  ::unlink(writer.info_file_name().c_str());
}

// A peer's byte stream after the handshake, fed to a connected source of a
// transfer with eight pieces (the last one short) and no data files: the
// framing limits, every message kind, and what the engine queues in reply.
inline void peer_wire_one(const std::uint8_t* data, std::size_t size) {
  ttorrent engine;
  tBittorrentTransfer t;
  t.state = TransferState::downloading;
  t.piece_length = 32768;
  t.total_size = 7 * 32768 + 1000;
  t.info_hash = ByteString(20, 'h');
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto p = std::make_unique<TBitTorrentChunk>(&t, i, i == 7 ? 1000u : 32768u, std::int64_t{i} * 32768);
    p->in_file = 1;
    p->verified = i % 3 == 0;
    t.pieces.push_back(std::move(p));
  }
  t.add_source(0x0200007F, 6881, false, "Fuzz", ByteString(20, 'p'));
  if (t.sources.empty()) return;
  auto& s = *t.sources.back();
  engine.establish(t, s);
  s.outbox.clear();  // nothing is sent: the source has no socket
  s.state = SourceState::connected;
  s.am_choking = data && size % 2 == 0;  // half the inputs are served
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && s.state == SourceState::connected) {
    const std::size_t n = std::min(in.size(), ttorrent::bytes_wanted(s));
    if (engine.take_bytes(t, s, in.substr(0, n)) < 0) break;
    in.remove_prefix(n);
    if (s.outbox.size() > 1000) __builtin_trap();  // every reply is bounded by what was asked
  }
  for (const auto& r : t.requests)
    if (r.piece_index >= t.pieces.size() || r.block_length > kBlockSize) __builtin_trap();
}

// A chunked HTTP body as a tracker sends it.
inline void chunked_one(const std::uint8_t* data, std::size_t size) {
  ByteString out;
  const int r = DecodeChunked(std::string_view(reinterpret_cast<const char*>(data), size), out);
  if (out.size() > size || (r == 1 && out.size() > kMaxTrackerReply)) __builtin_trap();
}

// A KRPC datagram from 5.6.7.8:6881 to a node that knows a few contacts and
// waits for answers (t 0 to 3: ping, find_node of a search, get_peers,
// announce_peer) from that address. Whatever comes in, the bounds hold.
inline void krpc_one(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  KrpcMessage m;
  if (parse_krpc(in, m) && (m.values.size() > 200 || m.id.size() > size)) __builtin_trap();
  mdht_id own;
  own.w = {0x80000000u, 1, 2, 3, 4};
  TMdht node(own, 1000000);
  const std::uint32_t from = 0x08070605;  // 5.6.7.8
  for (std::uint32_t i = 1; i <= 12; ++i) {
    mdht_id id;
    id.w = {i << 27, 0x11111111u * i, 0x22222222u, 0x33333333u, 0x44444444u + i};
    node.table.add(id, 0x01000005u + (i << 16), static_cast<std::uint16_t>(6000 + i), 1000000);
  }
  node.table.add(mdht_id::from_bytes(ByteString(20, 'N')), from, 6881, 1000000);
  node.send_ping(from, 6881, 1000000);
  node.start_search(SearchKind::node, own, 1000000);
  node.pending.clear();
  node.transaction = 0;
  node.send_ping(from, 6881, 1000000);
  node.send_find_node(from, 6881, own, node.searches.empty() ? 0 : node.searches[0]->serial, 1000000);
  node.searches[0]->asked.push_back(node.table.find_by_address(from));
  node.send_get_peers(from, 6881, ByteString(20, 'h'), 0, 1000000);
  node.send_announce(from, 6881, ByteString(20, 'h'), "12345678", 1000000);
  node.queue.clear();
  node.handle_datagram(in, from, 6881, 1000001);
  if (node.queue.size() > 16 || node.store.size() > 1) __builtin_trap();
  for (const auto& d : node.queue)
    if (d.bytes.size() > 2000) __builtin_trap();
  node.dht_upkeep(1000002);
}

// An extension message body: the handshake scan, the ut_pex list and a
// ut_metadata data piece against a size taken from the input's first byte.
inline void extension_one(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const ExtensionHandshake h = scan_extension_handshake(in);
  if (h.metadata_size < 0 || static_cast<std::uint64_t>(h.metadata_size) > kMaxMetadataSize) __builtin_trap();
  const std::string_view added = scan_pex_added(in);
  if (!added.empty() && (added.data() < in.data() || added.data() + added.size() > in.data() + in.size()))
    __builtin_trap();
  const std::int32_t metadata_size = size ? 1 + static_cast<std::int32_t>(data[0]) * 300 : 0;
  if (auto piece = scan_metadata_piece(in, metadata_size)) {
    const std::uint64_t start = std::uint64_t{piece->number} * kMetadataPiece;
    if (start >= static_cast<std::uint64_t>(metadata_size) ||
        start + piece->data.size() > static_cast<std::uint64_t>(metadata_size) ||
        piece->data.data() + piece->data.size() != in.data() + in.size())
      __builtin_trap();
  }
  if (bencode_value_end(in) > size) __builtin_trap();
}

// A node file's bytes loaded into an empty routing table.
inline void node_file_one(const std::uint8_t* data, std::size_t size) {
  mdht_id own;
  own.w = {0x12345678u, 1, 2, 3, 4};
  TMDHTRoutingTable table(own, 1000000);
  const int added = load_dht_nodes_bytes(std::string_view(reinterpret_cast<const char*>(data), size), table, 1000000);
  if (added < 0 || static_cast<std::size_t>(added) > size / kNodeRecordSize || table.count() > static_cast<std::size_t>(added))
    __builtin_trap();
  // Below depth 5 only one leaf per zone is saved: at most every contact, at most 200.
  const std::size_t saved = save_dht_nodes_bytes(table).size();
  if ((saved - 4) % kNodeRecordSize != 0 || saved > 4 + kNodeRecordSize * std::min<std::size_t>(table.count(), kMaxSavedNodes))
    __builtin_trap();
}

}  // namespace nelvo::bt::fuzz
