/*
 * Turns magnet data into shared-file records and keeps them in a scrambled file of variable-length
 * records. Loading walks the file head by head, uses each head's stated length to find the next
 * one, and drops records that are too old or fail their hash check. Survivors are built by the
 * same function that serves callers directly, and are written back through the record encoder if
 * the load dropped or replaced something. The keys and tag words come from one process-wide set,
 * copied under a lock, so reading and writing must use the same set to understand each other.
 */
#include "share/dht_torrents.h"

#include <fstream>
#include <mutex>

#include "core/bytes.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "platform/atomic_file.h"
#include "share/dht_wire.h"

namespace nelvo::share {

namespace {

// 4 + 1 + 8 + 4 + 20 + 2 bytes: time, media type, size, media value, hash and tail length.
constexpr std::size_t kHead = 39;
constexpr std::size_t kHeader = 14;

std::mutex g_constants_lock;
TorrentStoreConstants g_constants;

// The type byte of a record's tail fields; stored, so the values never change.
enum class TailField : std::uint8_t {
  display_name = 1,
  trackers = 2,   // each address ended by a NUL
  info_hash = 3,  // the head's hash again
};

// The stated length and the appended bytes are clipped to the same 65535, so they agree: a
// 70000-byte value is stored as its first 65535 bytes and the next field still starts where the
// length says.
void field(ByteString& out, TailField type, const ByteString& value) {
  out.push_back(static_cast<char>(type));
  core::put_le16(out, static_cast<std::uint16_t>(std::min<std::size_t>(value.size(), 0xFFFF)));
  out.append(value, 0, 0xFFFF);
}

}  // namespace

TorrentStoreConstants torrent_store_constants() {
  std::lock_guard lock(g_constants_lock);
  return g_constants;
}

void set_torrent_store_constants(const TorrentStoreConstants& constants) {
  std::lock_guard lock(g_constants_lock);
  g_constants = constants;
}

// SHA-1 over the hash, tag word 5, the size in decimal, tag word 4 and the path, in that order.
// Both words come from one copy of the constants, so a concurrent change cannot mix two sets.
ByteString magnet_tag(const ByteString& info_hash, std::uint64_t size, const ByteString& path) {
  const TorrentStoreConstants c = torrent_store_constants();
  return core::tutil::sha1_bytes(info_hash + c.tag_word_5 + std::to_string(size) + c.tag_word_4 + path);
}

// The path is the same for every record, so under one set of constants the tag in url varies only
// with hash and size. The key is derived from the hash, which lets lookups compare 16 bits before
// the whole hash.
std::unique_ptr<overlay::record_shared_file> make_magnet_record(std::uint32_t made, overlay::MediaType media_type,
                                                                std::uint64_t size, std::uint32_t value2,
                                                                const ByteString& info_hash,
                                                                const ByteString& display_name,
                                                                const ByteString& trackers) {
  auto r = std::make_unique<overlay::record_shared_file>();
  r->path = "c:\\smplayer.magnet";
  r->extension = ".magnet";
  r->hash = info_hash;
  r->key = core::tutil::hash_sum16(info_hash);
  r->title = display_name;
  r->comments = trackers;
  r->size = size;
  r->media_values[1] = value2;
  r->media_type = media_type;
  r->date_added = core::tutil::unix_to_datetime(static_cast<std::int32_t>(made));
  r->media_label = core::tutil::media_type_name(overlay::media_byte(media_type));
  r->shared = 1;
  r->catalogue = 1;
  r->url = magnet_tag(info_hash, size, r->path);
  return r;
}

// Builds the tail first because the head must state its length. A 5-byte name, 10 bytes of
// trackers and a 20-byte hash give a tail of 8 + 13 + 23 = 44 bytes, and a record of 83.
ByteString torrent_store_record(std::uint32_t made, overlay::MediaType media_type, std::uint64_t size,
                                std::uint32_t value2, const ByteString& info_hash, const ByteString& display_name,
                                const ByteString& trackers) {
  ByteString tail;
  field(tail, TailField::display_name, display_name);
  field(tail, TailField::trackers, trackers);
  field(tail, TailField::info_hash, info_hash);
  ByteString head;
  core::put_le32(head, made);
  head.push_back(static_cast<char>(overlay::media_byte(media_type)));
  core::put_le64(head, size);
  core::put_le32(head, value2);
  head += info_hash.substr(0, 20);
  // The hash starts at offset 17; padding to 37 keeps the tail length in its place even when the
  // hash is shorter than 20 bytes.
  head.resize(37, '\0');
  core::put_le16(head, static_cast<std::uint16_t>(tail.size()));
  const TorrentStoreConstants c = torrent_store_constants();
  return crypto::tcrypto::scramble_a(head, c.head_key) + crypto::tcrypto::scramble_a(tail, c.tail_key);
}

std::vector<std::unique_ptr<overlay::record_shared_file>> load_torrent_hashes(const std::filesystem::path& file,
                                                                              std::uint32_t now) {
  std::vector<std::unique_ptr<overlay::record_shared_file>> kept;
  std::ifstream in(file, std::ios::binary);
  if (!in) return kept;
  const ByteString bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < kHeader || bytes.compare(0, kHeader, kTorrentStoreHeader) != 0) return kept;
  const TorrentStoreConstants c = torrent_store_constants();
  bool rewrite = false;
  std::size_t at = kHeader;
  // The position never passes the end, because the tail length is checked before it advances; the
  // unsigned subtraction therefore cannot wrap.
  while (bytes.size() - at >= kHead) {
    const ByteString head = crypto::tcrypto::unscramble_a(bytes.substr(at, kHead), c.head_key);
    const std::size_t tail_length = core::le16_at(head, 37);
    // A tail cut short ends the walk, since no later record boundary can be found. Records read
    // before it are kept.
    if (bytes.size() - at - kHead < tail_length) break;
    const std::size_t tail_at = at + kHead;
    // Advances before the tests below, so each continue lands on the next head.
    at = tail_at + tail_length;
    const std::uint32_t made = core::le32_at(head, 0);
    // The first comparison guards the unsigned subtraction: a record dated in the future is kept
    // instead of seeming very old. The limit is 120 * 86400 = 10368000 seconds, and a record of
    // exactly that age stays.
    if (now > made && now - made > kTorrentRecordDays * 86400u) {
      rewrite = true;
      continue;
    }
    const ByteString tail = crypto::tcrypto::unscramble_a(bytes.substr(tail_at, tail_length), c.tail_key);
    const ByteString hash = head.substr(17, 20);
    ByteString name, trackers;
    bool hash_seen = false;
    std::size_t p = 0;
    // Each field needs its 3-byte prefix. A length that overruns the tail stops the walk but keeps
    // the fields already read, and unknown types are stepped over by their length. A repeated
    // field takes its last value.
    while (tail.size() - p >= 3) {
      const auto type = static_cast<TailField>(tail[p]);
      const std::size_t n = core::le16_at(tail, p + 1);
      if (n > tail.size() - p - 3) break;
      const ByteString value = tail.substr(p + 3, n);
      p += 3 + n;
      if (type == TailField::display_name) name = value;
      if (type == TailField::trackers) trackers = value;
      // The repeated hash ties the tail to its head: a tail unscrambled with a different key would
      // not be expected to reproduce it.
      if (type == TailField::info_hash && value == hash) hash_seen = true;
    }
    if (!hash_seen) {
      rewrite = true;
      continue;
    }
    const auto media_type = overlay::media_type_of(static_cast<std::uint8_t>(head[4]));
    // Skipped without setting rewrite, so such a record alone does not cause the file to be
    // written.
    if (media_type > overlay::kLastFileMediaType) continue;
    auto record = make_magnet_record(made, media_type, core::le64_at(head, 5), core::le32_at(head, 13),
        hash, name, trackers);
    bool replaced = false;
    // The newer record takes the older one's slot, so the order of first appearance is kept and
    // each hash occurs once.
    for (auto& k : kept)
      if (k->key == record->key && k->hash == record->hash) {
        k = std::move(record);
        replaced = true;
        break;
      }
    if (replaced)
      rewrite = true;
    else
      kept.push_back(std::move(record));
  }
  // Writes only what was kept, encoded afresh with the current constants. The result of the write
  // is ignored because the returned list is the same either way.
  if (rewrite) {
    ByteString out = kTorrentStoreHeader;
    for (const auto& k : kept)
      out += torrent_store_record(core::tutil::datetime_to_unix(k->date_added), k->media_type, k->size,
                                  k->media_values[1], k->hash, k->title, k->comments);
    (void)platform::replace_file(file, out, 0600);
  }
  return kept;
}

}  // namespace nelvo::share
