// The extension protocol on peer wire message 20: our handshake, metadata
// fetched with ut_metadata for transfers added by info hash alone, and new
// sources from ut_pex. We never serve metadata and never send ut_pex.
//
// What must stay true: the peer's bytes decide nothing unchecked. A metadata
// size of 0 or above kMaxMetadataSize is ignored, a data piece is written
// only inside the announced size with exactly its expected length, and the
// metadata file lives under the data root's "Data/TempDl/". Nothing is built
// from the metadata before its SHA-1 equals the info hash.
#include "bt/extensions.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <utility>

#include "bt/dht.h"
#include "bt/engine.h"
#include "core/bytes.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/util.h"

namespace nelvo::bt {

using core::tutil;

namespace {

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view marker, std::size_t max_digits) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + marker.size();
  const auto end = text.find('e', from);
  if (end == std::string_view::npos || end == from || end - from > max_digits) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + from, text.data() + end, v);
  if (ec != std::errc() || p != text.data() + end) return std::nullopt;
  return v;
}

}  // namespace

ExtensionHandshake scan_extension_handshake(std::string_view text) {
  ExtensionHandshake h;
  if (auto p = number_after(text, "1:pi", 6); p && *p > 0 && *p < 65536) h.port = static_cast<std::uint16_t>(*p);
  if (auto id = number_after(text, "11:ut_metadatai", 3); id && *id <= 255) h.ut_metadata_id = static_cast<std::uint8_t>(*id);
  if (auto size = number_after(text, "13:metadata_sizei", 10); size && *size > 0 && *size <= kMaxMetadataSize)
    h.metadata_size = static_cast<std::int32_t>(*size);
  return h;
}

std::string_view scan_pex_added(std::string_view text) {
  // "d" skipped by the caller; the first key must be "added".
  if (text.size() <= 10 || text.substr(0, 7) != "5:added") return {};
  std::size_t at = 7, len = 0, digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (++digits > 5) return {};
    len = len * 10 + static_cast<std::size_t>(text[at++] - '0');
  }
  if (digits == 0 || at >= text.size() || text[at] != ':') return {};
  ++at;
  if (len <= 5 || len > text.size() - at) return {};
  return text.substr(at, len);
}

std::optional<MetadataPiece> scan_metadata_piece(std::string_view message, std::int32_t metadata_size) {
  if (metadata_size <= 0 || message.empty() || message[0] != 'd') return std::nullopt;
  const std::size_t dict_end = bencode_value_end(message);
  if (dict_end == 0) return std::nullopt;
  const std::string_view dict = message.substr(0, dict_end);
  if (dict.find("8:msg_typei1e") == std::string_view::npos) return std::nullopt;
  auto p = number_after(dict, "5:piecei", 7);
  if (!p) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(metadata_size);
  const std::uint64_t count = (size + kMetadataPiece - 1) / kMetadataPiece;
  if (*p >= count) return std::nullopt;
  const std::uint64_t expected = *p + 1 == count ? size - *p * kMetadataPiece : kMetadataPiece;
  const std::string_view data = message.substr(dict_end);
  if (data.size() != expected) return std::nullopt;
  return MetadataPiece{static_cast<std::uint32_t>(*p), data};
}

// --- the engine's side ---------------------------------------------------------------

void ttorrent::send_extension_handshake(tBittorrentTransfer& t, tbittorrentSource& s) {
  const std::uint16_t port = engine_network().port ? engine_network().port() : 0;
  // A private torrent's peers come from its trackers only: it does not offer
  // ut_pex, so no peer sends it a list.
  const char* m = t.is_private ? "d11:ut_metadatai2ee" : "d6:ut_pexi1e11:ut_metadatai2ee";
  ByteString d = "d1:ei0e1:m" + ByteString(m) + "1:pi" + std::to_string(port) + "e1:v15:KZAR " +
                 kClientVersion + "6:yourip4:" + ByteString(reinterpret_cast<const char*>(&s.address), 4) + "e";
  queue_message(s, ByteString(1, static_cast<char>(std::to_underlying(ExtendedMessage::handshake))) + d, 0, 0, 0, false,
                PeerMessage::extended);
}

void ttorrent::request_metadata_piece(tBittorrentTransfer& t, tbittorrentSource& s) {
  if (!t.metadata_stream || s.ut_metadata_id == 0) return;
  const auto size = t.metadata_stream->size();
  if (!size) return;
  const auto piece = static_cast<std::uint64_t>(*size) / kMetadataPiece;
  queue_message(
      s, ByteString(1, static_cast<char>(s.ut_metadata_id)) + "d8:msg_typei0e5:piecei" + std::to_string(piece) + "ee",
      0, 0, 0, false, PeerMessage::extended);
}

void ttorrent::add_pex_peers(tBittorrentTransfer& t, std::string_view entries) {
  // Peers learned from other peers would leak a private torrent beyond the
  // swarm its trackers admit.
  if (t.is_private || static_cast<int>(t.sources.size()) >= kMaxSources) return;
  int taken = 0;
  for (std::size_t at = 0; at + 6 <= entries.size() && taken < 50; at += 6, ++taken) {
    if (static_cast<int>(t.sources.size()) >= kMaxSources) break;
    std::uint32_t ip = 0;
    std::memcpy(&ip, entries.data() + at, 4);
    t.add_source(ip, core::be16_at(entries, at + 4), false, "PEX", "");
  }
}

void ttorrent::handle_extended_message(tBittorrentTransfer& t, tbittorrentSource& s, const ByteString& payload) {
  if (!s.supports_extensions) {
    s.state = SourceState::to_disconnect;
    return;
  }
  if (payload.size() <= 1) return;
  const auto ext = static_cast<ExtendedMessage>(payload[0]);
  const std::string_view text = std::string_view(payload).substr(1);
  switch (ext) {
    case ExtendedMessage::handshake: {
      const ExtensionHandshake h = scan_extension_handshake(text);
      // A peer that dialled in is known by the port it dialled from until it
      // names the one it listens on; only that one is ever dialled.
      if ((s.port == 0 || !s.listens_on_port) && h.port != 0) {
        s.port = h.port;
        s.listens_on_port = true;
      }
      s.ut_metadata_id = h.ut_metadata_id;
      if (t.metadata_size == 0 && h.metadata_size > 0) t.metadata_size = h.metadata_size;
      if (t.state != TransferState::fetching_metadata || t.metadata_size <= 0) break;
      if (!t.metadata_stream && !t.open_metadata_file()) break;
      request_metadata_piece(t, s);
      break;
    }
    case ExtendedMessage::ut_pex:
      if (auto added = scan_pex_added(text.substr(1)); !added.empty()) add_pex_peers(t, added);
      break;
    case ExtendedMessage::ut_metadata: {
      if (t.state != TransferState::fetching_metadata || !t.metadata_stream) break;
      auto piece = scan_metadata_piece(text, t.metadata_size);
      if (!piece) break;
      const auto at = static_cast<std::int64_t>(piece->number) * static_cast<std::int64_t>(kMetadataPiece);
      if (!t.metadata_stream->write_at(piece->data.data(), piece->data.size(), at)) break;
      const auto size = t.metadata_stream->size();
      if (!size) break;
      if (*size < t.metadata_size) {
        request_metadata_piece(t, s);
        break;
      }
      t.metadata_received();
      if (t.state == TransferState::fetching_metadata) break;  // the SHA-1 check failed: the next handshake starts over
      if (t.error_code == TransferError::data_io) {
        // The disk failed the read: the transfer stopped (its peers go at
        // their next message); starting it again fetches the metadata anew.
        core::Thread::Synchronize([&t] {
          if (t.status_row) t.status_row->state = t.state;
        });
        break;
      }
      apply_held_bits(t);
      // The rows are rebuilt in place: the user interface keeps pointers to them.
      core::Thread::Synchronize([&t] {
        auto row = std::move(t.status_row);
        t.make_status_row();
        if (row) {
          *row = std::move(*t.status_row);
          t.status_row = std::move(row);
        }
        t.status_row->source_count = static_cast<std::uint16_t>(t.sources.size());
        for (auto& o : t.sources) {
          auto source_row = std::move(o->status_row);
          t.create_source_row(*o);
          if (source_row) {
            *source_row = std::move(*o->status_row);
            o->status_row = std::move(source_row);
          }
        }
      });
      break;
    }
    default:
      break;
  }
}

// --- magnet links ----------------------------------------------------------------------

namespace {

ByteString url_decode(std::string_view v) {
  ByteString out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out += tutil::hex_to_bytes(ByteString(v.substr(i + 1, 2)));
      i += 2;
    } else if (v[i] == '%') {
      return {};
    } else {
      out += v[i];
    }
  }
  return out;
}

ByteString base32_decode(std::string_view v) {
  ByteString out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : v) {
    int x;
    if (c >= 'A' && c <= 'Z') x = c - 'A';
    else if (c >= 'a' && c <= 'z') x = c - 'a';
    else if (c >= '2' && c <= '7') x = c - '2' + 26;
    else return {};
    buffer = (buffer << 5) | static_cast<std::uint32_t>(x);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

ByteString parse_magnet_link(std::string_view text, MagnetLink& out) {
  out = MagnetLink{};
  constexpr std::string_view kPrefix = "magnet:?";
  if (text.size() > 8192) return "The magnet link is too long.";
  if (text.substr(0, kPrefix.size()) != kPrefix) return "Not a magnet link.";
  std::string_view rest = text.substr(kPrefix.size());
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (key == "xt") {
      constexpr std::string_view kUrn = "urn:btih:";
      if (value.substr(0, kUrn.size()) != kUrn || !out.info_hash.empty()) continue;
      const std::string_view hash = value.substr(kUrn.size());
      ByteString bytes;
      if (hash.size() == 40 && hash.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos)
        bytes = tutil::hex_to_bytes(ByteString(hash));
      else if (hash.size() == 32)
        bytes = base32_decode(hash);
      if (bytes.size() != 20) return "The magnet link's info hash is not 40 hex or 32 base32 characters.";
      out.info_hash = bytes;
    } else if (key == "tr") {
      ByteString url = url_decode(value);
      if (url.empty()) return "The magnet link holds a malformed tracker address.";
      if (out.trackers.size() < 64) out.trackers.push_back(url);
    } else if (key == "dn") {
      out.name = url_decode(value);
    }
  }
  if (out.info_hash.empty()) return "The magnet link holds no BitTorrent info hash (xt=urn:btih:).";
  return {};
}

ByteString ttorrent::add_magnet_link(std::string_view text) {
  MagnetLink link;
  ByteString error = parse_magnet_link(text, link);
  if (!error.empty()) return error;
  auto t = std::make_unique<tBittorrentTransfer>();
  t->state = TransferState::fetching_metadata;
  t->info_hash = link.info_hash;
  for (const auto& url : link.trackers) t->add_tracker(url);
  // Shown until the metadata names the download.
  ByteString shown = safe_component(link.name);
  if (shown.empty()) shown = tutil::bytes_to_hex(link.info_hash);
  t->location = bt_sync_folder() + shown;
  hand_over(t.release());
  return {};
}

}  // namespace nelvo::bt
