// The upload server's sessions (reply head, then the range in chunks that
// continue the reply's key stream), the kept connections, speeds, and the
// slot and queue policy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.h"
#include "core/bytes.h"
#include "core/net.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "crypto/random.h"
#include "overlay/nodes.h"
#include "share/file_io.h"
#include "share/index.h"
#include "share/upload.h"
#include "share/upload_wire.h"

namespace nelvo::share {

namespace {

using core::tutil;

// Measured from last_activity, which a partial send does not renew, so the entire head has to
// leave within 40 s of the session's start.
constexpr std::uint32_t kHeadIdleMs = 40000;
constexpr std::uint32_t kKeptIdleMs = 15000;
constexpr std::size_t kHeadChunk = 512;
// Without a band limit one pass gives a session at most 10 chunks of 1024, or 10240 bytes, before
// the next session has its turn.
constexpr std::size_t kUnlimitedChunk = 1024;
constexpr int kUnlimitedChunks = 10;
constexpr std::size_t kSendBuffer = 1030;
// Tied to the division by 10 in send_cycle: each limited pass hands out a tenth of a second's
// bytes, so changing one means changing the other.
constexpr std::uint32_t kLimitedPassMs = 100;

// Obscures `bytes` in place as the continuation of a pair-C stream.
void continue_stream(ByteString& bytes, std::uint16_t& key) {
  // The returned key is the stream state after these bytes. Every byte has to pass through here
  // once and in sending order, or the receiver can't read anything that follows.
  key = crypto::tcrypto::scramble_in_place(
      crypto::ScramblerPair::c,
      std::span<unsigned char>(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()), key);
}

// Both in seconds; expire_queue multiplies the maximum by 1000 to compare it with the clock.
struct PollTimes {
  std::uint32_t min, max;
};

// A session that sends the reply head `text`, obscured with the requester's
// key, and then bytes of `stream`; the connection counts as active from now.
std::unique_ptr<tupload_session> sending_session(std::unique_ptr<UploadConnection>& c, std::uint16_t reply_key,
                                                 std::string_view text, platform::UniqueFd stream, std::uint32_t now) {
  auto s = std::make_unique<tupload_session>();
  // running_key comes back as the state after the last head byte, which is where send_chunks
  // continues with the first data byte.
  s->head = obscure_reply(text, reply_key, s->running_key);
  s->obscure_data = true;
  s->created = now;
  // Has to come before the move below, which leaves the caller's pointer null.
  c->last_activity = now;
  s->connection = std::move(c);
  s->stream = std::move(stream);
  return s;
}

PollTimes poll_times(std::uint32_t place, bool refresh, bool fast) {
  if (!fast) return {60, 120};
  // The rows are places up to 2, 3 to 9, 10 to 19, and 20 onwards. With fast polling, place 5 gets
  // 45 to 120 s as a new entry and 60 to 120 s on a refresh.
  const int row = place <= 2 ? 0 : place <= 9 ? 1 : place <= 19 ? 2 : 3;
  static constexpr PollTimes kNew[4] = {{25, 90}, {45, 120}, {90, 180}, {180, 300}};
  static constexpr PollTimes kRefresh[4] = {{30, 90}, {60, 120}, {120, 180}, {240, 300}};
  return refresh ? kRefresh[row] : kNew[row];
}

}  // namespace

// --- starting sessions -------------------------------------------------------------

void tupload::start_file_reply(std::unique_ptr<UploadConnection>& c, const Request& r) {
  // Resolves the asked range against the file size, opens the file and queues a session that holds
  // a slot. The connection is consumed on each path: by the session, or by a 416 or 500 reply.
  const std::uint64_t size = r.file->size;
  std::int64_t first = r.fields.first, last = r.fields.last;
  // A negative bound is an open one, so -1 and -1 select the whole file. An empty file gets first
  // 0 and last -1 and is answered with the 416 below.
  if (first < 0) first = 0;
  if (last < 0) last = static_cast<std::int64_t>(size) - 1;
  if (static_cast<std::uint64_t>(first) >= size || last < first) {
    // The key state after the reply is dropped, since no data follows a status reply.
    std::uint16_t key = 0;
    queue_reply(std::move(c), obscure_reply(status_reply_text("416 Requested Range Not Satisfiable"),
                                            r.fields.reply_key, key));
    return;
  }
  // An end beyond the file is clipped, not refused: bytes 900 to 5000 of a 1000-byte file become
  // 900 to 999.
  if (static_cast<std::uint64_t>(last) + 1 > size) last = static_cast<std::int64_t>(size) - 1;
  if (static_cast<std::uint64_t>(last - first) + 1 > kMaxRange) last = first + static_cast<std::int64_t>(kMaxRange) - 1;
  // Opened before any head is built, so a failure can still be answered with a 500 instead of a
  // success head without data.
  platform::UniqueFd fd = io::open_read(r.file->path);
  if (!fd) {
    std::uint16_t key = 0;
    queue_reply(std::move(c), obscure_reply(status_reply_text("500 Internal Server Error"), r.fields.reply_key, key));
    return;
  }
  ByteString text = reply_head(r.fields.ranged ? "206 OK" : "200 OK") + common_lines() +
                    alt_source_headers(r.fields.hash, r.address);
  // Shows the clipped bounds, both inclusive: 0-499 goes with a Content-Length of 500.
  if (r.fields.ranged)
    text += "Content-range: bytes=" + std::to_string(first) + "-" + std::to_string(last) + "/" +
            std::to_string(size) + "\r\n";
  text += "Content-Length: " + std::to_string(last - first + 1) + "\r\n\r\n";
  auto s = sending_session(c, r.fields.reply_key, text, std::move(fd), m_now);
  s->path = r.file->path;
  s->requester_address = r.address;
  s->requester_port = r.port;
  s->requester_local = r.local_address;
  s->position = s->range_first = static_cast<std::uint64_t>(first);
  s->range_last = static_cast<std::uint64_t>(last);
  s->range_length = s->range_last - s->range_first + 1;
  s->file_size = size;
  // measure_speeds takes the distance from here to position as bytes sent. Starting at 0 would
  // make a range that begins at 5000000 look like 5000000 bytes already uploaded.
  s->sample_position = s->range_first;
  s->holds_slot = true;
  m_sessions.push_back(std::move(s));
}

// Copies the file's piece table from the index into a temporary file behind a file header, then
// serves that file as an ordinary session. Each false return comes before the connection is moved,
// so the caller still owns it and can answer in another way.
bool tupload::start_piece_hash_reply(std::unique_ptr<UploadConnection>& c, const Request& r) {
  const SharedFileInfo& file = *r.file;
  platform::UniqueFd index = io::open_read(m_env.index_file);
  if (!index || m_env.transactions_folder.empty()) return false;
  const ByteString head = io::read_at(index.get(), file.piece_table_offset, kPieceHeadSize);
  // The table has to carry the requested hash at bytes 12 to 31, so an offset that points at
  // another file's table is refused.
  if (head.size() != kPieceHeadSize || core::le64_at(head, 0) != 1 || core::le32_at(head, 32) != 1 ||
      head.substr(12, 20) != r.fields.hash)
    return false;
  const std::uint32_t length = core::le32_at(head, 8);
  const std::int64_t index_size = io::size_of(index.get());
  // The length comes from the index itself, so it is checked against the real file size before
  // anything is copied.
  if (index_size < 0 ||
      static_cast<std::uint64_t>(file.piece_table_offset) + kPieceHeadSize + length > static_cast<std::uint64_t>(index_size))
    return false;
  // A name nobody else holds, made exclusively (never through a link).
  std::filesystem::path temp;
  platform::UniqueFd out;
  // Only a name already in use is worth another try; other errors give up at once. If no random
  // number is available, the attempt number still makes each try's name different.
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = m_env.transactions_folder /
           ("TempUL_" + std::to_string(crypto::random_between(0, 16777214).value_or(attempt)) + "_" +
            tutil::bytes_to_hex(r.fields.hash) + ".dat");
    out = platform::UniqueFd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return false;
  }
  if (!out) return false;
  bool ok = io::write_at(out.get(), 0, file_header("IDNX") + head);
  // Copies in parts of at most 64 KiB: 150000 bytes go as 65536, 65536 and 18928. A short read or
  // failed write stops the loop, and the partial file is removed below.
  for (std::uint64_t done = 0; ok && done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, length - done));
    const ByteString part = io::read_at(index.get(), file.piece_table_offset + kPieceHeadSize + done, n);
    ok = part.size() == n && io::write_at(out.get(), kHeaderSize + kPieceHeadSize + done, part);
    done += n;
  }
  if (!ok) {
    out.reset();
    io::remove_file(temp);
    return false;
  }
  const std::uint64_t temp_size = kHeaderSize + kPieceHeadSize + length;
  ByteString text = reply_head("200 OK");
  text += "PHashIdx: " + tutil::bytes_to_hex(r.fields.hash) + "\r\n";
  text += "PHSize: " + std::to_string(tsync::piece_size_for(static_cast<std::int64_t>(file.size))) + "\r\n";
  text += "X-ACDet: " + base64(m_env.my_address_block()) + "\r\n";
  text += "Content-Length: " + std::to_string(temp_size) + "\r\n\r\n";
  auto s = sending_session(c, r.fields.reply_key, text, std::move(out), m_now);
  s->path = temp;
  // Makes end_session delete the file, which exists for this one reply.
  s->temporary = true;
  s->range_first = s->position = 0;
  s->range_last = temp_size - 1;
  s->range_length = temp_size;
  s->file_size = temp_size;
  // Without a slot the reply does not count as an active upload, and drop_slowest_session passes
  // it over.
  s->holds_slot = false;
  m_sessions.push_back(std::move(s));
  return true;
}

// --- sending -------------------------------------------------------------------------

bool tupload::send_cycle() {
  // Heads go first, so a session whose head is completed here can already send data in the same
  // pass.
  bool moved = send_heads();
  std::vector<tupload_session*> ended;
  if (m_band_limit == 0) {
    for (auto& s : m_sessions) {
      if (!s->connection || !s->head_sent) continue;
      const int r = send_chunks(*s, kUnlimitedChunks, kUnlimitedChunk);
      moved = moved || r > 0;
    }
  } else if (m_now - m_mark_limited >= kLimitedPassMs) {
    // The mark moves to now rather than by 100 ms, so a late pass does not make up for the time it
    // missed.
    m_mark_limited = m_now;
    // With a limit of 100 and four sessions, 10240 bytes per pass leave 2560 each; that gives n =
    // 6 and chunks of 426 bytes, 2556 in all. Sessions still sending their head count in the
    // division too.
    std::uint64_t b = static_cast<std::uint64_t>(m_band_limit) * 1024 / 10;
    if (!m_sessions.empty()) b /= m_sessions.size();
    int n = 1;
    std::size_t chunk = static_cast<std::size_t>(b);
    if (b > 512) {
      n = static_cast<int>(b / 512 + 1);
      chunk = static_cast<std::size_t>(b / static_cast<std::uint64_t>(n));
    }
    for (auto& s : m_sessions) {
      if (!s->connection || !s->head_sent) continue;
      const int r = send_chunks(*s, n, chunk);
      moved = moved || r > 0;
    }
  }
  // Erasing waits until the loops are done, because send_chunks may end a session while m_sessions
  // is being walked.
  remove_ended();
  return moved;
}

// Sends at most one 512-byte piece of each pending head per pass. What the socket does not take
// stays at the front of head for the next pass.
bool tupload::send_heads() {
  bool moved = false;
  for (auto& s : m_sessions) {
    if (Terminated()) break;
    if (s->head_sent || !s->connection) continue;
    if (m_now - s->connection->last_activity > kHeadIdleMs || s->head.empty()) {
      end_session(*s, false);
      continue;
    }
    auto sent = s->connection->socket.send(std::string_view(s->head).substr(0, kHeadChunk));
    if (!sent) {
      end_session(*s, false);
      continue;
    }
    if (*sent == 0) continue;
    moved = true;
    s->head.erase(0, *sent);
    if (s->head.empty()) {
      // Restarts the idle clock for the data phase, where session_over_time allows 60 s.
      s->connection->last_activity = m_now;
      s->head_sent = true;
      s->send_buffer.clear();
    }
  }
  remove_ended();
  return moved;
}

// Returns 1 if bytes left, 0 if none did, and -1 if the session was ended; its connection is then
// gone from the session and must not be used.
int tupload::send_chunks(tupload_session& s, int n, std::size_t chunk_size) {
  bool moved = false;
  for (int i = 0; i < n; ++i) {
    // position passes range_last only once the socket has taken the last byte. The connection is
    // then kept, so the requester can ask for its next range on it.
    if (s.position > s.range_last) {
      end_session(s, true);
      return -1;
    }
    // Bytes left from a partial send are already obscured and go out first. Reading them again
    // would run them through the key stream twice and break the rest of the transfer.
    if (s.send_buffer.empty()) {
      const std::uint64_t left = s.range_last - s.position + 1;
      const auto m = static_cast<std::size_t>(std::min<std::uint64_t>({chunk_size, left, kSendBuffer}));
      // m is 0 when the band limit shared among many sessions leaves less than one byte for each.
      if (s.position >= s.file_size || m == 0) return moved ? 1 : 0;
      s.send_buffer = io::read_at(s.stream.get(), s.position, m);
      // An empty read leaves the session as it is; last_activity then stands still and
      // session_over_time ends it after 60 s.
      if (s.send_buffer.empty()) return moved ? 1 : 0;
      // With a stride set, inverts the bytes at file offsets that are multiples of it: stride 1000
      // and 1024 bytes from position 2500 change offset 3000 alone. Temporary piece tables are
      // exempt.
      if (const std::uint64_t k = m_env.corrupt_stride; k != 0 && !s.temporary)
        for (std::uint64_t at = (s.position + k - 1) / k * k; at < s.position + s.send_buffer.size(); at += k)
          s.send_buffer[static_cast<std::size_t>(at - s.position)] ^= static_cast<char>(0xFF);
      if (s.obscure_data) continue_stream(s.send_buffer, s.running_key);
    }
    auto sent = s.connection->socket.send(s.send_buffer);
    if (!sent) {
      end_session(s, false);
      return -1;
    }
    if (*sent == 0) return moved ? 1 : 0;  // would block: the buffer waits
    moved = true;
    // Advances by what was sent, not by what was read, so position stays the file offset of the
    // first byte still in send_buffer.
    s.position += *sent;
    s.send_buffer.erase(0, *sent);
    s.connection->last_activity = m_now;
    m_total_uploaded += *sent;
    m_since_mib += *sent;
  }
  return moved ? 1 : 0;
}

// Releases what the session holds but leaves it in m_sessions, so it can be called while that list
// is walked; remove_ended must follow to erase it.
void tupload::end_session(tupload_session& s, bool keep) {
  s.stream.reset();
  if (s.temporary && !s.path.empty()) io::remove_file(s.path);
  s.path.clear();
  if ((keep || s.temporary) && s.connection) {
    // The buffer may still hold the last request's body, which read_frame would otherwise take for
    // the start of the next frame.
    s.connection->buffer.clear();
    s.connection->last_activity = m_now;
    m_kept.push_back(std::move(s.connection));
  }
  s.connection.reset();
  s.head.clear();
  s.head_sent = true;
  s.holds_slot = false;
  s.temporary = false;
}

// An ended session has neither connection nor stream.
void tupload::remove_ended() {
  std::erase_if(m_sessions, [](const auto& s) { return !s->connection && !s->stream; });
}

// True means that buffer now holds the body of a complete file request. On false, a null c means
// closed and a remaining c means that more bytes are awaited.
bool tupload::read_next_request(std::unique_ptr<UploadConnection>& c) {
  char chunk[kReceiveChunk];
  auto r = c->socket.receive(std::span<char>(chunk, sizeof chunk));
  // Tested before appending, so the buffer never grows past the limit.
  if (!r || c->buffer.size() + *r > kMaxBufferedOpening) {
    c.reset();
    return false;
  }
  if (*r == 0) return false;
  c->buffer.append(chunk, *r);
  c->last_activity = m_now;
  // The frame's fixed parts alone take 5 bytes: two random ones, the filler count and a two-byte
  // length.
  if (c->buffer.size() <= 5) return false;
  const Frame f = read_frame(c->buffer);
  if (f.status == FrameStatus::need_more) return false;
  if (f.status == FrameStatus::close || !is_file_request(f.kind)) {
    c.reset();
    return false;
  }
  c->buffer = f.body;
  return true;
}

void tupload::poll_kept_connections() {
  // The list is taken out first because connections that stay are pushed onto m_kept inside the
  // loop, which would upset a walk over m_kept itself.
  auto list = std::move(m_kept);
  m_kept.clear();
  for (auto& c : list) {
    if (m_now - c->last_activity > kKeptIdleMs) continue;  // closed
    if (!c->socket.readable()) {
      m_kept.push_back(std::move(c));
      continue;
    }
    if (read_next_request(c)) {
      handle_request(std::move(c), true);
    } else if (c) {
      m_kept.push_back(std::move(c));
    }
  }
}

void tupload::measure_speeds() {
  if (m_sessions.empty()) {
    m_total_speed = 0;
    return;
  }
  // Also keeps elapsed from being 0 in the division below.
  if (m_now == m_mark_1s) return;
  const std::uint32_t elapsed = m_now - m_mark_1s;
  m_total_speed = 0;
  m_remote_speed = 0;
  for (auto& s : m_sessions) {
    const std::uint64_t delta = s->position - s->sample_position;
    const auto sample = static_cast<std::uint32_t>(std::min<std::uint64_t>(delta * 1000 / elapsed, 0xFFFFFFFFu));
    // A running average with one third of the new sample: at a steady 50000 a session starting
    // from 0 shows 16666, then 27776. Dividing before adding keeps the sum within 32 bits.
    s->speed = sample / 3 + (s->speed / 3) * 2;
    s->sample_position = s->position;
    if (s->speed > 0) {
      m_total_speed += s->speed;
      // Transfers to our own external address or to private addresses count in the total but not
      // in the peak.
      if (s->connection && s->connection->address != m_external_text &&
          !m_env.is_private_address_text(s->connection->address))
        m_remote_speed += s->speed;
    }
  }
  if (m_remote_speed > m_peak_copy) m_peak_copy = m_remote_speed;
  if (m_since_mib >= 1048576) {
    on_main([this] {
      if (core::g_net) ++core::g_net->m_mib_sent;
    });
    m_since_mib = 0;
  }
}

// --- slots and queue --------------------------------------------------------------------

std::uint32_t tupload::count_active_uploads() const {
  std::uint32_t n = 0;
  for (const auto& s : m_sessions) n += s->holds_slot ? 1 : 0;
  return n + static_cast<std::uint32_t>(m_udp_sessions.size());  // UDP sessions hold slots
}

// A user is address, port and local address together, so two clients behind one public address are
// counted apart if their ports or local addresses differ.
std::uint32_t tupload::count_user_sessions(std::uint32_t address, std::uint16_t port, std::uint32_t local) const {
  std::uint32_t n = 0;
  for (const auto& s : m_sessions)
    n += s->holds_slot && s->requester_address == address && s->requester_port == port && s->requester_local == local
             ? 1
             : 0;
  return n;
}

std::uint32_t tupload::count_user_queue_entries(std::uint32_t address, std::uint16_t port,
                                               std::uint32_t local) const {
  std::uint32_t n = 0;
  for (const auto& e : m_queue) n += e.address == address && e.port == port && e.local_address == local ? 1 : 0;
  return n;
}

bool tupload::user_slot_free(const Request& r) const {
  // A limit of 0 means no limit per user.
  return m_per_user == 0 || count_user_sessions(r.address, r.port, r.local_address) < m_per_user;
}

bool tupload::decide_slot(const Request& r, bool kept) const {
  // Small files skip both the total and the per-user limit.
  if (r.file->size < m_env.small_file_threshold) return true;
  // Kept connections count as taken, so a newcomer cannot get the place of a requester between two
  // ranges. With a limit of 4, three active and one kept, a new request is refused while one on
  // the kept connection passes this test.
  if (!kept && count_active_uploads() + m_kept.size() >= m_env.limit_upload()) return false;
  return user_slot_free(r);
}

// Reads e.place, so the place has to be set before the call.
void tupload::set_poll_times(UploadQueueEntry& e, bool refresh) const {
  const PollTimes t = poll_times(e.place, refresh, m_env.fast_poll);
  e.poll_min = t.min;
  e.poll_max = t.max;
}

// Answers 503 with the requester's queue position. A known entry is refreshed and a new one is
// added if there is room; otherwise fixed figures go out and nothing is stored.
void tupload::send_busy(std::unique_ptr<UploadConnection> c, const Request& r) {
  ByteString queued;
  auto found = std::find_if(m_queue.begin(), m_queue.end(), [&](const UploadQueueEntry& e) {
    return e.address == r.address && e.port == r.port && e.path_key == r.path_key && e.path == r.file->path;
  });
  auto line = [&](std::uint32_t place, std::uint32_t min, std::uint32_t max) {
    return "X-Queued: position=" + std::to_string(place) + ",length=" + std::to_string(m_queue.size()) +
           ",limit=" + std::to_string(m_env.limit_upload()) + ",pollMin=" + std::to_string(min) +
           ",pollMax=" + std::to_string(max) + "\r\n";
  };
  bool added = false;
  if (found != m_queue.end()) {
    // Computed anew from the index, since entries ahead may have left since the last poll.
    found->place = static_cast<std::uint32_t>(found - m_queue.begin()) + 1;
    set_poll_times(*found, true);
    // Restarts the time that expire_queue measures.
    found->last_poll = m_now;
    queued = line(found->place, found->poll_min, found->poll_max);
  } else if (m_queue.size() >= kMaxQueue) {
    queued = line(102, 240, 360);
  } else if (m_per_user != 0 && count_user_sessions(r.address, r.port, r.local_address) +
                                        count_user_queue_entries(r.address, r.port, r.local_address) >=
                                    m_per_user) {
    // Running and queued files count together: with a limit of 2, one upload and one queued file
    // already bring a third file here.
    queued = line(103, 125, 245);
  } else {
    UploadQueueEntry e;
    e.place = static_cast<std::uint32_t>(m_queue.size()) + 1;
    e.last_poll = e.created = m_now;
    e.address = r.address;
    e.port = r.port;
    e.local_address = r.local_address;
    e.path = r.file->path;
    e.path_key = r.path_key;
    set_poll_times(e, false);
    m_queue.push_back(e);
    // The length counts the new entry, so a first entry reads 1 of 1.
    queued = line(e.place, e.poll_min, e.poll_max);
    added = true;
  }
  ByteString text = reply_head("503 Busy") + common_lines() + queued + alt_source_headers(r.fields.hash, r.address) + "\r\n";
  std::uint16_t key = 0;
  queue_reply(std::move(c), obscure_reply(text, r.fields.reply_key, key));
  if (added) publish_counts();
}

UploadFigures tupload::figures() const {
  UploadFigures f;
  // Keeps the low 8 bits only; queue_entries carries the full count.
  f.queue_length = static_cast<std::uint8_t>(m_queue.size() & 0xFF);
  f.slot_uploads = count_active_uploads();
  f.queue_entries = static_cast<std::uint32_t>(m_queue.size());
  f.total_speed = m_total_speed;
  f.peak_speed = m_peak_copy;
  f.total_uploaded = m_total_uploaded;
  return f;
}

void tupload::publish_counts() {
  const UploadFigures f = figures();
  on_main([&] { m_env.publish(f); });
}

void tupload::expire_queue() {
  const std::size_t before = m_queue.size();
  // The remaining entries keep their old place until their next poll, when send_busy works it out
  // again.
  std::erase_if(m_queue, [&](const UploadQueueEntry& e) {
    // Wrap-safe "last poll + pollMax s is earlier than now".
    return m_now - e.last_poll > e.poll_max * 1000;
  });
  if (m_queue.size() != before) publish_counts();
}

bool tupload::session_over_time(const tupload_session& s) const {
  if (!s.connection) return false;
  if (m_now - s.connection->last_activity > 60000) return true;
  // The age limits below apply only when the sessions have reached the upload limit; until then a
  // session may run on as long as it is not idle.
  if (m_sessions.size() < m_env.limit_upload()) return false;
  const std::uint32_t ran = m_now - s.created;
  // Faster sessions may stay longer: 2 minutes up to 5000 bytes per second, then 10, 20 and 30
  // minutes. Exactly 20000 still gets 10.
  std::uint32_t allowed = 120000;
  if (s.speed > 50000) allowed = 1800000;
  else if (s.speed > 20000) allowed = 1200000;
  else if (s.speed > 5000) allowed = 600000;
  return ran > allowed;
}

void tupload::apply_time_limits() {
  for (auto& s : m_sessions)
    if (s->connection && session_over_time(*s)) end_session(*s, true);
  remove_ended();
}

void tupload::drop_slowest_session() {
  tupload_session* slowest = nullptr;
  for (auto& s : m_sessions) {
    // Sessions under 10 s old are spared, because their averaged speed has had few samples to
    // rise.
    if (!s->holds_slot || m_now - s->created <= 9999) continue;
    if (!slowest || s->speed < slowest->speed) slowest = s.get();
  }
  if (!slowest) return;
  end_session(*slowest, true);
  remove_ended();
}

}  // namespace nelvo::share
