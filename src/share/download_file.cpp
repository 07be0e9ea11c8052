// The download client's files: names and the sync-folder check, the write
// cache, the state trailer, the piece tables, the data file's opening,
// pre-sizing, completion and removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/clock.h"
#include "core/bytes.h"
#include "core/util.h"
#include "crypto/random.h"
#include "crypto/sha1.h"
#include "fs/fs.h"
#include "overlay/nodes.h"
#include "share/download_internal.h"
#include "share/file_io.h"
#include "share/index.h"

namespace nelvo::share {

namespace {

using core::tutil;

// The cast keeps bytes above 127 positive, so they compare correctly with field types, flags and
// state values.
std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Random byte 0..hi.
int random_to(int hi) { return crypto::random_between(0, hi).value_or(0); }

// Each pass draws one byte and writes it as two digits, so 0x3F gives "3F". The draw stops at 254,
// so the pair "FF" does not occur, and a failed random call gives "00".
ByteString hex4_upper() {
  static const char* const d = "0123456789ABCDEF";
  ByteString s;
  for (int i = 0; i < 2; ++i) {
    const int b = random_to(254);
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace

// --- names and paths ---------------------------------------------------------------

ByteString clean_name(std::string_view name) {
  // The filter works on single bytes: control characters, DEL and both kinds of slash are dropped,
  // while bytes of 128 and up pass through, so UTF-8 text survives. The result is one path
  // component and is not empty.
  ByteString out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/' || c == '\\') continue;
    out.push_back(c);
  }
  // These three results would name no file, the folder itself or its parent, so a plain underscore
  // takes their place.
  if (out.empty() || out == "." || out == "..") out = "_";
  if (out.size() > kMaxNameBytes) {
    out.resize(kMaxNameBytes);
    // Never leave half a UTF-8 sequence at the cut.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    // The loop above has removed the continuation bytes at the end, so a lead byte may now stand
    // there alone. It goes too, which means a multi-byte character ending exactly at the cut is
    // also dropped.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    // A name made up of nothing but continuation bytes is eaten whole by the trimming, so the
    // empty case needs handling a second time.
    if (out.empty()) out = "_";
  }
  return out;
}

// Splits at either slash and joins the kept parts again, each with a backslash in front, so
// "a/../b" becomes "\a\b". Empty input gives an empty result. delete_download_files relies on the
// leading backslash.
ByteString clean_sub_path(std::string_view sub_path) {
  ByteString out;
  std::size_t at = 0;
  while (at <= sub_path.size()) {
    std::size_t end = sub_path.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = sub_path.size();
    const std::string_view part = sub_path.substr(at, end - at);
    // A part needs at least one character that is neither a dot nor a control character. This
    // drops empty parts from doubled slashes as well as "." and "..", instead of letting
    // clean_name turn them into "_" folders.
    bool keep = false;
    for (char c : part)
      if (static_cast<unsigned char>(c) >= 32 && c != '.') keep = true;
    if (keep) out += "\\" + clean_name(part);
    at = end + 1;
  }
  return out;
}

// True when the path lies strictly below the folder and no existing component below it is a
// symbolic link. The folder's own components are not checked for links.
bool inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path) {
  // Normalizing is purely textual and resolves ".." before the comparison, so "/sync/a/../../etc"
  // is compared as "/etc" and fails. Comparing by component also keeps "/sync2" from passing as
  // part of "/sync".
  const std::filesystem::path f = folder.lexically_normal();
  const std::filesystem::path p = path.lexically_normal();
  auto fi = f.begin(), pi = p.begin();
  for (; fi != f.end(); ++fi) {
    // A trailing separator (the file service gives its folders with one)
    // names no component of the path.
    if (fi->empty()) continue;
    if (pi == p.end() || *fi != *pi) return false;
    ++pi;
  }
  while (pi != p.end() && pi->empty()) ++pi;
  if (pi == p.end()) return false;  // the folder itself
  // The rest of the path is walked one component at a time, because a link anywhere along it could
  // lead out of the folder even though the text looks right.
  std::filesystem::path walk = f;
  for (; pi != p.end(); ++pi) {
    if (*pi == ".." || *pi == ".") return false;
    walk /= *pi;
    struct stat st {};
    // lstat looks at the link itself rather than its target. A component that does not exist yet
    // makes lstat fail and is accepted, so the path of a file about to be created can pass.
    if (::lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// --- write cache ---------------------------------------------------------------------

TWriteCache::TWriteCache(int fd, std::uint64_t offset)
    : m_fd(fd), m_offset(offset), m_buffer(std::make_unique<char[]>(kSize)) {}

// A last flush for bytes still held. Its result is lost here, so a caller that must know whether
// the data was written has to call flush itself first. The descriptor must still be open at this
// point.
TWriteCache::~TWriteCache() {
  if (m_fill > 0) (void)flush();
}

// Appends at the running file position. m_offset is where the first buffered byte belongs in the
// file and m_fill is how many bytes wait there, so a write that does not fit empties the buffer
// first.
bool TWriteCache::write(std::string_view bytes) {
  if (m_fill + bytes.size() > kSize && !flush()) return false;
  // A block larger than the buffer goes straight to the file. The test above has already flushed
  // in this case, so the buffer is empty and m_offset is the right position for the block.
  if (bytes.size() > kSize) {
    if (!io::write_at(m_fd, m_offset, bytes)) return false;
    m_offset += bytes.size();
    return true;
  }
  std::copy(bytes.begin(), bytes.end(), m_buffer.get() + m_fill);
  m_fill += bytes.size();
  return true;
}

bool TWriteCache::flush() {
  if (m_fill == 0) return true;
  // On failure neither the fill nor the offset changes, so the same bytes stay buffered for the
  // same place and a later flush tries them again.
  if (!io::write_at(m_fd, m_offset, std::string_view(m_buffer.get(), m_fill))) return false;
  m_offset += m_fill;
  m_fill = 0;
  return true;
}

// --- trailer ---------------------------------------------------------------------------

namespace {

// A field is one type byte, a 16-bit little-endian length and the value, so it takes three bytes
// more than its value. parse_trailer and pack_sources step through the tail by this layout.
void put_field(ByteString& out, TrailerField type, std::string_view value) {
  out.push_back(static_cast<char>(type));
  core::put_le16(out, static_cast<std::uint16_t>(value.size()));
  out += value;
}

// The texts must come in the same order as kTypes, since they are matched by index. With first
// set, verified_bytes is written as zero whatever the session holds.
ByteString tail_fields(const tdownload_session& s, const std::vector<ByteString*>& texts, std::string_view packed,
                       bool first) {
  ByteString t;
  static constexpr TrailerField kTypes[9] = {TrailerField::text1,    TrailerField::title, TrailerField::artist,
                                             TrailerField::album,    TrailerField::category, TrailerField::date,
                                             TrailerField::language, TrailerField::text9, TrailerField::comments};
  for (int i = 0; i < 9; ++i) put_field(t, kTypes[i], *texts[static_cast<std::size_t>(i)]);
  put_field(t, TrailerField::sources, packed);
  put_field(t, TrailerField::hash, s.hash);
  put_field(t, TrailerField::sub_path, s.sub_path);
  ByteString v;
  core::put_le64(v, first ? 0 : s.verified_bytes);
  put_field(t, TrailerField::verified_bytes, v);
  v.clear();
  core::put_le32(v, s.start_date);
  put_field(t, TrailerField::start_date, v);
  return t;
}

}  // namespace

// Layout: a five-byte magic, size at 5, bytes done at 13, progress pairs from 21, then 14 fixed
// bytes, a 16-bit tail length and the tail of typed fields. With first set, progress is written as
// zero and the pause flag comes from the argument instead of the session's state.
ByteString build_trailer(tdownload_session& s, bool first, std::uint8_t paused) {
  ByteString block;
  block += "sync_";
  core::put_le64(block, s.size);
  core::put_le64(block, first ? 0 : s.bytes_done);
  // One pair of 64-bit zeros is an empty progress list: the reader stops at the first pair whose
  // second half is zero. The media byte therefore lands at offset 37 and the tail at 53.
  block += ByteString(16, '\0');
  block.push_back(static_cast<char>(overlay::media_byte(s.media_type)));
  block.push_back(static_cast<char>(first ? paused : (s.state == SessionState::paused ? 1 : 0)));
  for (std::uint32_t m : s.media) core::put_le32(block, m);
  // Sources are packed best first, so cutting the packed block from its end
  // drops the weakest; then the longest texts are shortened.
  ByteString packed;
  {
    std::vector<tdownload_resource*> v;
    for (auto& p : s.sources) v.push_back(p.get());
    // The sort puts the most failures first and the loop below walks it backwards, so the sources
    // with the fewest failures are packed first. Among equals, the one added later comes first.
    std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->failures > b->failures; });
    int n = 0;
    // At most 35 records of 17 bytes, which is 595 bytes. Bad sources and those without an address
    // are passed over and do not use up a place.
    for (auto it = v.rbegin(); it != v.rend() && n < 35; ++it) {
      const tdownload_resource& r = **it;
      if (r.bad || r.address == 0) continue;
      core::put_le32(packed, r.address);
      core::put_le16(packed, r.port);
      std::uint32_t pa = 0;
      std::uint16_t pp = 0;
      r.push_host_address(pa, pp);
      core::put_le32(packed, pa);
      core::put_le16(packed, pp);
      core::put_le32(packed, r.local_address);
      packed.push_back('\0');
      ++n;
    }
  }
  // Copies, because the loop below may shorten them to make the tail fit. The session keeps its
  // full texts.
  ByteString t1 = s.extra_text, t2 = s.title, t3 = s.artist, t4 = s.album, t5 = s.category, t6 = s.year,
             t8 = s.language, t9 = s.url, t10 = s.comments;
  std::vector<ByteString*> texts = {&t1, &t2, &t3, &t4, &t5, &t6, &t8, &t9, &t10};
  ByteString tail = tail_fields(s, texts, packed, first);
  while (tail.size() > kMaxTrailerTail) {
    if (packed.size() >= 17) {
      // One whole record goes per round, since a partly cut record could not be read back.
      packed.resize(packed.size() - 17);
    } else {
      ByteString* longest = *std::max_element(texts.begin(), texts.end(),
                                               [](auto* a, auto* b) { return a->size() < b->size(); });
      // The longest text loses exactly the excess: at 300 bytes with the tail 40 over, it keeps
      // 260. If it is shorter than the excess it becomes empty, and the next round takes from the
      // text that is then longest.
      const std::size_t over = tail.size() - kMaxTrailerTail;
      longest->resize(longest->size() > over ? longest->size() - over : 0);
    }
    tail = tail_fields(s, texts, packed, first);
  }
  core::put_le16(block, static_cast<std::uint16_t>(tail.size()));
  block += tail;
  // Zero padding brings the block to its fixed size, so the reader can find it by counting back
  // from the end of the file.
  block.resize(kTrailerSize, '\0');
  return block;
}

// Reads the trailer from the last kTrailerSize bytes of the input and returns kTrailerRead or a
// code for the part that failed. Values go into the session as they are read, so after a failure
// it may be partly filled.
std::int32_t parse_trailer(std::string_view file_tail, tdownload_session& s,
                           const std::function<void(std::string_view, bool)>& restore) {
  if (file_tail.size() < kTrailerSize) return kTrailerShort;
  const std::string_view b = file_tail.substr(file_tail.size() - kTrailerSize);
  if (b.substr(0, 5) != "sync_") return kTrailerMagic;
  s.size = core::le64_at(b, 5);
  s.bytes_done = core::le64_at(b, 13);
  std::size_t at = 21;
  while (true) {
    if (at + 16 > b.size()) return kTrailerProgress;
    // The pairs are skipped, not used: the second half of a pair only tells whether another
    // follows. The bounds check above ends the walk if no closing pair is found.
    const bool last = core::le64_at(b, at + 8) == 0;
    at += 16;
    if (last) break;
  }
  if (at + 16 > b.size()) return kTrailerFixed;
  s.media_type = overlay::media_type_of(byte_at(b, at));
  // The state is set before the tail is read because restore_sources looks at it to decide whether
  // a restored source starts idle or ready.
  s.state = byte_at(b, at + 1) == 1 ? SessionState::paused : SessionState::active;
  for (int i = 0; i < 3; ++i) s.media[i] = core::le32_at(b, at + 2 + 4 * static_cast<std::size_t>(i));
  at += 14;
  if (at + 2 > b.size()) return kTrailerTailLength;
  const std::uint16_t length = core::le16_at(b, at);
  at += 2;
  if (length == 0) return kTrailerTailZero;
  if (length > kMaxTrailerTail) return kTrailerTailLong;
  if (at + length > b.size()) return kTrailerTailShort;
  std::string_view tail = b.substr(at, length);
  for (int n = 0; n < 26 && tail.size() >= 3; ++n) {
    const auto type = static_cast<TrailerField>(byte_at(tail, 0));
    const std::size_t len = core::le16_at(tail, 1);
    // A length that runs past the tail is cut to what remains, so the last field may be short but
    // no read leaves the block. With at least three bytes consumed each round, the loop also makes
    // progress on empty fields.
    const std::string_view v = tail.substr(3, std::min(len, tail.size() - 3));
    tail.remove_prefix(3 + v.size());
    switch (type) {
      case TrailerField::text1: s.extra_text = ByteString(v); break;
      case TrailerField::title: s.title = ByteString(v); break;
      case TrailerField::artist: s.artist = ByteString(v); break;
      case TrailerField::album: s.album = ByteString(v); break;
      case TrailerField::category: s.category = ByteString(v); break;
      case TrailerField::date: s.year = ByteString(v); break;
      case TrailerField::language: s.language = ByteString(v); break;
      case TrailerField::text9: s.url = ByteString(v); break;
      case TrailerField::comments: s.comments = ByteString(v); break;
      case TrailerField::older_sources: if (restore) restore(v, false); break;
      case TrailerField::sources: if (restore) restore(v, true); break;
      case TrailerField::skipped_11:
      case TrailerField::skipped_12: break;
      case TrailerField::hash:
        s.hash = ByteString(v);
        // The key is derived from the hash, so the two must change together.
        s.hash_key = tutil::hash_sum16(s.hash);
        break;
      // The stored path is cleaned again on reading, so separators and dot parts found in the file
      // do not reach the folder handling.
      case TrailerField::sub_path: s.sub_path = clean_sub_path(v); break;
      case TrailerField::verified_bytes: s.verified_bytes = v.size() >= 8 ? core::le64_at(v, 0) : 0; break;
      case TrailerField::start_date: s.start_date = v.size() >= 4 ? core::le32_at(v, 0) : 0; break;
      default: return kTrailerRead;  // an unknown type ends the fields; the rest stays
    }
  }
  return kTrailerRead;
}

// --- piece tables ------------------------------------------------------------------------

ByteString piece_table_magic_plain() { return file_header("IDNX"); }
// The two magics tell the table forms apart. The plain form holds one 20-byte hash per piece; the
// progress form puts a verified flag and a written count before each hash.
ByteString piece_table_magic_progress() { return file_header("IDBF"); }

namespace {

// After the 14-byte magic come a 64-bit 1 at offset 14, the body length at 22, the 20-byte file
// hash at 26 and a 32-bit 1 at 46. The readers below use these offsets directly.
ByteString table_head(std::string_view magic, std::uint32_t length, const ByteString& hash) {
  ByteString h(magic);
  core::put_le64(h, 1);
  core::put_le32(h, length);
  h += hash;
  core::put_le32(h, 1);
  return h;
}

// The size test must come first, since the other tests read at fixed offsets. The expected length
// is 64 bits wide, so one too large for the 32-bit field fails to match instead of wrapping.
bool head_ok(std::string_view bytes, std::string_view magic, const tdownload_session& s, std::uint64_t length) {
  return bytes.size() >= kPieceTableHead && bytes.substr(0, 14) == magic && core::le64_at(bytes, 14) == 1 &&
         core::le32_at(bytes, 46) == 1 && bytes.substr(26, 20) == s.hash && core::le32_at(bytes, 22) == length;
}

}  // namespace

TableCheck check_received_table(std::string_view bytes, const tdownload_session& s) {
  // Nothing is judged before the whole head is there, so a table arriving in parts gets "wait"
  // rather than "bad".
  if (bytes.size() < kPieceTableHead) return TableCheck::wait;
  if (bytes.substr(0, 14) != piece_table_magic_plain() || core::le64_at(bytes, 14) != 1 ||
      core::le32_at(bytes, 46) != 1 || bytes.substr(26, 20) != s.hash)
    return TableCheck::bad;
  // A table that cannot be this file's (its length is not the piece count's)
  // is refused at once rather than waited for.
  if (core::le32_at(bytes, 22) != s.piece_count() * 20 || s.piece_count() * 20 > kMaxPieceTable) return TableCheck::bad;
  // Extra bytes make the table bad, an exact length completes it, and anything shorter waits. With
  // three pieces the body must be 60 bytes.
  if (bytes.size() > kPieceTableHead + core::le32_at(bytes, 22)) return TableCheck::bad;
  if (bytes.size() == kPieceTableHead + core::le32_at(bytes, 22)) return TableCheck::complete;
  return TableCheck::wait;
}

// Fills the session's pieces from either table form. The pieces are cleared first and resized only
// once the head and exact length agree, so a refused table leaves none behind, which callers use
// as the sign that there is no table.
bool load_pieces(std::string_view bytes, tdownload_session& s) {
  s.pieces.clear();
  const std::uint64_t count = s.piece_count();
  if (count == 0 || bytes.size() < kPieceTableHead) return false;
  const std::string_view magic = bytes.substr(0, 14);
  const bool plain = magic == piece_table_magic_plain();
  const bool progress = magic == piece_table_magic_progress();
  if (!plain && !progress) return false;
  const std::uint64_t length = count * (plain ? 20 : kProgressEntry);
  if (!head_ok(bytes, magic, s, length) || bytes.size() != kPieceTableHead + length) return false;
  s.pieces.resize(count);
  if (plain) {
    for (std::uint64_t i = 0; i < count; ++i) {
      TDownloadPiece& p = s.pieces[i];
      p.start = i * s.piece_size;
      p.written = 0;
      // A plain table knows nothing of progress, so it is derived from the verified byte count
      // taken as an unbroken run from the start. With pieces of 100 bytes and 250 verified, pieces
      // 0 and 1 count as verified and piece 2 does not.
      p.verified = s.verified_bytes >= p.start + s.piece_size;
      p.in_use = p.verified;
      p.hash = ByteString(bytes.substr(kPieceTableHead + i * 20, 20));
    }
    return true;
  }
  // The progress form records each piece, so both totals are summed anew from the table and
  // replace whatever the trailer gave.
  s.bytes_done = 0;
  s.verified_bytes = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view e = bytes.substr(kPieceTableHead + i * kProgressEntry, kProgressEntry);
    TDownloadPiece& p = s.pieces[i];
    p.start = i * s.piece_size;
    p.verified = byte_at(e, 0) == 1;
    p.written = core::le64_at(e, 1);
    p.hash = ByteString(e.substr(9, 20));
    p.in_use = p.verified;
    const std::uint64_t len = s.piece_length(i);
    // A verified piece counts with its full length whatever its written field says, since pieces
    // loaded from a plain table are marked verified with a written count of zero.
    if (p.verified) {
      s.verified_bytes += len;
      s.bytes_done += len;
    } else if (p.written > 0 && p.written < len) {
      s.bytes_done += p.written;
    } else {
      p.written = 0;  // a whole unverified piece is fetched again
    }
  }
  return true;
}

// The counterpart of the progress branch in load_pieces: the flag is at byte 0 of an entry, the
// written count at 1 and the hash at 9.
ByteString progress_form(const tdownload_session& s) {
  ByteString out = table_head(piece_table_magic_progress(),
                              static_cast<std::uint32_t>(s.pieces.size() * kProgressEntry), s.hash);
  for (const TDownloadPiece& p : s.pieces) {
    out.push_back(p.verified ? 1 : 0);
    core::put_le64(out, p.written);
    ByteString h = p.hash;
    // Entries have a fixed width, so a missing or odd-sized hash is brought to 20 bytes; otherwise
    // every later entry would be read from the wrong place.
    h.resize(20, '\0');
    out += h;
  }
  return out;
}

// SHA-1 over the piece hashes alone. The flag and written count of each entry are stepped over, so
// the result stays the same while the download advances. Input shorter than a head gives an empty
// string.
ByteString piece_table_hash_of(std::string_view progress) {
  if (progress.size() < kPieceTableHead) return {};
  crypto::TSha1 sha;
  for (std::size_t at = kPieceTableHead; at + kProgressEntry <= progress.size(); at += kProgressEntry)
    sha.Update(progress.data() + at + 9, 20);
  sha.Final();
  return sha.GetDigest();
}

// --- session records ----------------------------------------------------------------------

tdownload_session::tdownload_session() : creation_tick(static_cast<std::uint32_t>(core::ticks())) {}

// The allocator thread holds a reference to this session and uses its descriptor, so it must have
// ended before any member is destroyed.
tdownload_session::~tdownload_session() {
  if (allocator) {
    allocator->Terminate();
    allocator->WaitFor();
    allocator.reset();
  }
}

void tdownload_session::ban_source(std::uint32_t address) {
  if (!is_source_banned(address)) banned.push_back(address);
}

bool tdownload_session::is_source_banned(std::uint32_t address) const {
  return std::find(banned.begin(), banned.end(), address) != banned.end();
}

// Rounded up: a size that is an exact multiple of the piece size has no
// empty last piece, so the count matches the table the indexing side makes
// for the same file (one hash per non-empty piece) and that table loads.
std::uint64_t tdownload_session::piece_count() const {
  // No piece size means no pieces; it also keeps the division below from dividing by zero.
  if (piece_size == 0) return 0;
  return (size + piece_size - 1) / piece_size;
}

// Every piece has the full size except possibly the last: with 1000 bytes in pieces of 256, index
// 3 starts at 768 and has 232 bytes. An index past the end gives 0.
std::uint64_t tdownload_session::piece_length(std::size_t index) const {
  const std::uint64_t start = index * piece_size;
  if (start >= size) return 0;
  return std::min<std::uint64_t>(piece_size, size - start);
}

// Keeps up to five hosts as 6-byte records of address and port. With replace set, the list is
// emptied before the address is checked, so a refused address leaves it empty. A known address
// keeps its old place and port.
void tdownload_resource::add_push_host(std::uint32_t a, std::uint16_t p, bool replace) {
  if (replace) push_hosts.clear();
  if (overlay::is_private_address(a) || overlay::is_blocked_address(a)) return;
  for (const ByteString& h : push_hosts)
    if (core::le32_at(h, 0) == a) return;
  // The oldest host sits at the front and makes room. first_push_host reads that same end, so the
  // host it reports changes here.
  if (push_hosts.size() >= 5) push_hosts.erase(push_hosts.begin());
  ByteString h;
  core::put_le32(h, a);
  core::put_le16(h, p);
  push_hosts.push_back(h);
}

// Without a usable host this gives six zero bytes, so push_host_address can decode it without a
// check and reports address 0, port 0.
ByteString tdownload_resource::first_push_host() const {
  if (push_hosts.empty() || push_hosts.front().size() != 6) return ByteString(6, '\0');
  return push_hosts.front();
}

void tdownload_resource::push_host_address(std::uint32_t& a, std::uint16_t& p) const {
  const ByteString h = first_push_host();
  a = core::le32_at(h, 0);
  p = core::le16_at(h, 4);
}

// Unlike add_push_host, this keeps the first five accepted records and ignores the rest. An
// incomplete record at the end is not read.
void tdownload_resource::set_push_hosts(std::string_view packed) {
  push_hosts.clear();
  for (std::size_t at = 0; at + 6 <= packed.size() && push_hosts.size() < 5; at += 6) {
    const std::uint32_t a = core::le32_at(packed, at);
    if (overlay::is_private_address(a) || overlay::is_blocked_address(a)) continue;
    push_hosts.emplace_back(packed.substr(at, 6));
  }
}

void tdownload_resource::remove_push_host(std::uint32_t a) {
  for (auto it = push_hosts.begin(); it != push_hosts.end(); ++it)
    if (core::le32_at(*it, 0) == a) {
      push_hosts.erase(it);
      return;
    }
}

bool session_is_active(const tdownload_session& s) { return s.state == SessionState::active || s.state == SessionState::receiving; }
// A range test on the enum's numeric order, as in source_state_7_to_11. A value added or moved
// between the two ends changes the answer.
bool session_state_10_to_12(const tdownload_session& s) { return s.state >= SessionState::paused && s.state <= SessionState::queued; }
bool session_state_5_8_13(const tdownload_session& s) {
  return s.state == SessionState::completed || s.state == SessionState::inactive_8 || s.state == SessionState::inactive_13;
}
// Bit n of the mask stands for the state with number n, so state 3 matches the mask 0x0008. The
// limit of 15 keeps the shift within the mask's 16 bits.
bool source_state_in_mask(SourceState state, std::uint16_t mask) {
  const auto n = std::to_underlying(state);
  return n <= 15 && ((mask >> n) & 1);
}
bool source_state_7_to_11(SourceState state) {
  return state >= SourceState::udp_ask_push && state <= SourceState::udp_requesting;
}

// --- the allocator ----------------------------------------------------------------------

namespace {

// Sizes a large data file on its own thread, so the download thread need not wait for it. The
// session must outlive the thread, which its destructor sees to.
class tallocator : public core::Thread {
 public:
  // The first trailer is built by the download thread before the allocator
  // starts, so this thread touches nothing but the data file.
  tallocator(tdownload_session& s, ByteString trailer) : m_session(s), m_trailer(std::move(trailer)) {}
  // The wait belongs in this destructor, before m_trailer goes, because Execute still reads it.
  // Execute does not look at the terminate request, so the wait lasts until the allocation is
  // done.
  ~tallocator() override {
    Terminate();
    WaitFor();
  }

 protected:
  void Execute() override {
    const auto length = static_cast<off_t>(m_session.size + kTrailerSize);
    const int fd = m_session.data.get();
    // posix_fallocate reserves the blocks; a file system without it still
    // gets its length.
    int error = 0;
    // posix_fallocate returns its error instead of setting errno, so the errno kept here is that
    // of the ftruncate that followed it.
    if (::posix_fallocate(fd, 0, length) != 0 && ::ftruncate(fd, length) != 0) error = errno;
    if (error == 0 && !io::write_at(fd, m_session.size, m_trailer)) error = errno ? errno : EIO;
    // The download thread reads the error only after it sees the new state.
    if (error != 0) m_session.error = error;
    // The state changes on failure as well, so whoever waits for it must then look at the
    // session's error.
    m_session.state = SessionState::allocated;
  }

 private:
  tdownload_session& m_session;
  ByteString m_trailer;
};

}  // namespace

// --- data file ------------------------------------------------------------------------------

bool tdownload::path_allowed(tdownload_session& s, const std::filesystem::path& p) {
  // Without a sync folder every path is refused; an empty folder has no components to compare and
  // so cannot serve as a limit.
  if (m_env.sync_folder.empty() || !inside_folder(m_env.sync_folder, p)) {
    s.state = SessionState::open_failed;
    s.error = kPathOutside;
    return false;
  }
  return true;
}

bool tdownload::prepare_data_file(tdownload_session& s) {
  s.bytes_done = 0;
  return open_data_file(s);
}

// An existing file is resumed from its own trailer and piece table; otherwise a new one is
// created, sized and given a first trailer. On success the descriptor is open, though a large new
// file may still be allocating.
bool tdownload::open_data_file(tdownload_session& s) {
  // A data file whose folder is gone goes into the sync folder itself.
  if (!s.data_path.has_parent_path() || !std::filesystem::is_directory(s.data_path.parent_path()))
    s.data_path = m_env.sync_folder / s.data_path.filename();
  if (!path_allowed(s, s.data_path)) return false;
  struct stat st {};
  if (::lstat(s.data_path.c_str(), &st) == 0) {
    s.data = platform::UniqueFd(::open(s.data_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!s.data || !S_ISREG(st.st_mode)) {
      s.state = SessionState::open_failed;
      // errno is read before the descriptor is reset, since closing could change it. A file that
      // opened but is not a regular one has no errno of its own and gets EINVAL.
      s.error = s.data ? EINVAL : errno;
      s.data.reset();
      return false;
    }
    // The trailer supplies the size, so it has to be read before the length check and the piece
    // size below, which both depend on it.
    if (!read_sync_trailer(s)) return false;
    const std::int64_t length = io::size_of(s.data.get());
    if (length >= 0 && static_cast<std::uint64_t>(length) != s.size + kTrailerSize &&
        ::ftruncate(s.data.get(), static_cast<off_t>(s.size + kTrailerSize)) != 0) {
      fail_data_write(s);
      s.state = SessionState::open_failed;
      s.data.reset();
      return false;
    }
    s.piece_size = tsync::piece_size_for(static_cast<std::int64_t>(s.size));
    if (s.piece_size > 0) {
      load_piece_table(s);
      // Without a table nobody can tell which unverified bytes are good, so the count of bytes
      // done falls back to the verified ones.
      if (s.pieces.empty()) s.bytes_done = s.verified_bytes;
    }
    return true;
  }
  // O_EXCL makes the open fail if something appeared under this name since the lstat, rather than
  // taking over a file that was never examined.
  s.data = platform::UniqueFd(::open(s.data_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!s.data) {
    s.state = SessionState::open_failed;
    s.error = errno;
    return false;
  }
  // The start date must be set before the trailer is built, because it is one of the trailer's
  // fields.
  s.start_date = static_cast<std::uint32_t>(core::clock().unix_ms() / 1000);
  s.piece_size = tsync::piece_size_for(static_cast<std::int64_t>(s.size));
  if (s.size > kDirectSizingLimit) {
    // The state is set before the thread starts, as the thread ends by storing "allocated", which
    // must not be overwritten. While it allocates, update_sync_trailer refuses to write.
    s.state = SessionState::allocating;
    s.allocator = std::make_unique<tallocator>(s, build_trailer(s, true, 0));
    s.allocator->Start();
  } else {
    if (::ftruncate(s.data.get(), static_cast<off_t>(s.size + kTrailerSize)) != 0 || !write_sync_trailer(s, 0)) {
      // The file made a moment ago holds nothing yet: it goes.
      fail_data_write(s);
      s.state = SessionState::open_failed;
      s.data.reset();
      io::remove_file(s.data_path);
      return false;
    }
  }
  return true;
}

// Keeps the first error, so a later failure does not hide the cause. It returns false so that
// callers can pass its result straight on.
bool tdownload::fail_data_write(tdownload_session& s) {
  // errno of the call that failed; a write that moved nothing leaves none.
  if (s.error == 0) s.error = errno ? errno : EIO;
  return false;
}

bool tdownload::write_sync_trailer(tdownload_session& s, std::uint8_t paused) {
  if (!s.data) return false;
  // Cleared so that a write which fails without setting errno is reported as EIO and not with the
  // leftover of an earlier call.
  errno = 0;
  if (!io::write_at(s.data.get(), s.size, build_trailer(s, true, paused))) return fail_data_write(s);
  return true;
}

bool tdownload::update_sync_trailer(tdownload_session& s) {
  // During allocation the allocator thread writes a trailer to the same offset, so an update now
  // could be overwritten by that first, empty one.
  if (!s.data || s.state == SessionState::allocating) return false;
  errno = 0;
  if (!io::write_at(s.data.get(), s.size, build_trailer(s, false, 0))) return fail_data_write(s);
  return true;
}

// The block is taken from the end of the file as it is, since the size that places it is known
// only from the block itself. On failure the file is closed and the parse code becomes the
// session's error.
bool tdownload::read_sync_trailer(tdownload_session& s) {
  const std::int64_t length = io::size_of(s.data.get());
  std::int32_t code = kTrailerOther;
  if (length >= 0 && static_cast<std::uint64_t>(length) < kTrailerSize) {
    code = kTrailerShort;
  } else if (length >= 0) {
    const ByteString block = io::read_at(s.data.get(), static_cast<std::uint64_t>(length) - kTrailerSize, kTrailerSize);
    code = parse_trailer(block, s, [&](std::string_view packed, bool newer) { restore_sources(s, packed, newer); });
  }
  if (code != kTrailerRead) {
    s.data.reset();
    s.error = code;
    return false;
  }
  return true;
}

// --- piece table file -----------------------------------------------------------------------

std::filesystem::path tdownload::piece_table_path(const ByteString& hash) const {
  return m_env.transactions_folder / ("hash_" + tutil::bytes_to_hex(hash) + ".tmp");
}

// The table is stored and then loaded back from its file, so it passes the same checks as one from
// an earlier run. The fetch is marked as over either way; the return value tells whether pieces
// came out of it.
bool tdownload::adopt_received_table(tdownload_session& s, tdownload_resource& r) {
  std::error_code ec;
  std::filesystem::create_directories(m_env.transactions_folder, ec);
  (void)platform::replace_file(piece_table_path(s.hash), r.buffer, 0600);
  r.piece_hash_fetcher = false;
  s.piece_hash_request = false;
  s.piece_table.reset();
  r.buffer.clear();
  load_piece_table(s);
  return !s.pieces.empty();
}

void tdownload::load_piece_table(tdownload_session& s) {
  ByteString bytes;
  // The progress form is the larger of the two, so it sets the limit, with one byte to spare.
  // load_pieces insists on the exact length.
  const std::uint64_t limit = kPieceTableHead + s.piece_count() * kProgressEntry + 1;
  if (s.hash.size() != 20 || !io::read_file(piece_table_path(s.hash), bytes, limit)) return;
  const bool plain = bytes.substr(0, 14) == piece_table_magic_plain();
  if (!load_pieces(bytes, s)) {
    s.pieces.clear();
    return;
  }
  // A plain table is rewritten in the progress form at once, so the next start finds the state of
  // each piece and need not derive it from the verified byte count.
  if (plain) save_piece_progress(s);
}

bool tdownload::save_piece_progress(tdownload_session& s) {
  if (s.pieces.empty() || s.hash.size() != 20) return false;
  // The table marks pieces as verified: their bytes reach the disk first,
  // so after a power cut it never vouches for data that is not there. The
  // data's own sync is enough (with the size, should the file have grown):
  // its times need no journal commit of their own, which would hold up
  // every source of the thread while other writers fill the journal.
  if (s.data && ::fdatasync(s.data.get()) != 0) return fail_data_write(s);
  std::error_code ec;
  std::filesystem::create_directories(m_env.transactions_folder, ec);
  // A piece still being received counts only what its source's cache has
  // written to the file, so a kill never leaves progress ahead of the data.
  std::vector<std::uint64_t> kept;
  // The real counts are set aside because the loop below lowers them in the live pieces just for
  // the saved copy. They are put back as soon as the bytes are built.
  for (const auto& p : s.pieces) kept.push_back(p.written);
  for (const auto& r : s.sources)
    if (r->piece && r->cache && !r->piece->verified) {
      // The cache's offset is the next file position it will write, so the distance from the
      // piece's start is what has left the cache. For a piece starting at 1000 with 500 received
      // and the offset at 1200, 200 is saved.
      const std::uint64_t on_disk = r->cache->offset() > r->piece->start ? r->cache->offset() - r->piece->start : 0;
      r->piece->written = std::min(r->piece->written, on_disk);
    }
  const ByteString bytes = progress_form(s);
  for (std::size_t i = 0; i < kept.size(); ++i) s.pieces[i].written = kept[i];
  if (auto saved = platform::replace_file(piece_table_path(s.hash), bytes, 0600); !saved) {
    // The error from the replace is handed over through errno, which is where fail_data_write
    // looks for it.
    errno = saved.error().code;
    return fail_data_write(s);
  }
  return true;
}

// Hashes the piece as it stands in the file, so bytes still in the source's write cache must be
// flushed before the call or the check fails.
bool tdownload::verify_piece(tdownload_session& s, tdownload_resource& r) {
  TDownloadPiece* p = r.piece;
  if (!p || !s.data) return false;
  // The index comes from pointer arithmetic, so the source's piece must point into this session's
  // vector; resizing that vector makes such pointers invalid.
  const std::size_t index = static_cast<std::size_t>(p - s.pieces.data());
  const std::uint64_t length = s.piece_length(index);
  crypto::TSha1 sha;
  for (std::uint64_t done = 0; done < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, length - done));
    const ByteString part = io::read_at(s.data.get(), p->start + done, n);
    // A read that returns nothing ends the loop early. The hash then covers too few bytes and does
    // not match, so a read failure is treated like bad data.
    if (part.empty()) break;
    sha.Update(part.data(), part.size());
    done += part.size();
  }
  sha.Final();
  if (sha.GetDigest() == p->hash) {
    p->verified = true;
    r.bad = false;
    s.verified_bytes += length;
    return true;
  }
  // A failed piece starts over from zero and its length is taken off the bytes done, but not below
  // zero. The source's mark also keeps it out of the packed sources in later trailers.
  r.bad = true;
  p->written = 0;
  s.bytes_done = s.bytes_done > length ? s.bytes_done - length : 0;
  return false;
}

// --- completion and removal -----------------------------------------------------------------

bool tdownload::rename_completed_download(tdownload_session& s) {
  const std::filesystem::path folder = s.data_path.parent_path();
  const ByteString file = s.data_path.filename().string();
  ByteString stem = file, ext;
  const std::size_t dot = file.find_last_of('.');
  // A dot in first place does not start an extension, so ".abcdefg" is all stem.
  if (dot != ByteString::npos && dot > 0) {
    stem = file.substr(0, dot);
    ext = file.substr(dot);
  }
  // The first five characters of the stem are dropped: "abcdesong.mp3" becomes "song.mp3". A stem
  // of five or fewer leaves nothing, so "_" is used.
  stem = stem.size() > 5 ? stem.substr(5) : ByteString("_");
  auto try_name = [&](const ByteString& name) {
    const std::filesystem::path target = folder / clean_name(name);
    if (!inside_folder(m_env.sync_folder, target)) return false;
    // An existing file of that name is kept: the rename never replaces.
    if (::renameat2(AT_FDCWD, s.data_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      // A file system without the no-replace rename: link, then unlink.
      if (errno != EINVAL && errno != ENOSYS) return false;
      // link also fails when the target exists, so this path keeps the rule against replacing. If
      // it fails, the file still has its old name.
      if (::link(s.data_path.c_str(), target.c_str()) != 0) return false;
      (void)::unlink(s.data_path.c_str());
    }
    // The session follows the file as soon as it has moved. A failure to sync the folder
    // afterwards is recorded as an error but still returns true, because the rename itself has
    // happened.
    s.data_path = target;
    // The new name must be on disk before the file is indexed under it.
    if (auto synced = platform::sync_folder_of(target); !synced) {
      errno = synced.error().code;
      fail_data_write(s);
    }
    return true;
  };
  if (try_name(stem + ext) || try_name(stem + ext)) return true;
  // When the plain name cannot be had, up to ten tries add a number from 0 to 499 between stem and
  // extension, with a short pause after each failure.
  for (int i = 0; i < 10; ++i) {
    if (try_name(stem + std::to_string(random_to(499)) + ext)) return true;
    core::sleep_ms(50);
  }
  return false;
}

void tdownload::delete_download_files(tdownload_session& s) {
  // Emptying the file first gives its space back even if the removal below is refused or fails.
  if (s.data) (void)::ftruncate(s.data.get(), 0);
  s.data.reset();
  if (inside_folder(m_env.sync_folder, s.data_path)) io::remove_file(s.data_path);
  if (s.hash.size() == 20) io::remove_file(piece_table_path(s.hash));
  // The sub path starts with a backslash, so two characters are the least that name a folder. For
  // "\a\b" the clean-up starts at "a", the topmost folder under the sync folder.
  if (s.sub_path.size() >= 2) {
    const ByteString rest = s.sub_path.substr(1);
    const ByteString first = rest.substr(0, rest.find('\\'));
    const std::filesystem::path top = m_env.sync_folder / clean_name(first);
    if (inside_folder(m_env.sync_folder, top) && std::filesystem::is_directory(top))
      fs::tfs::remove_empty_folders(utf8_to_wide(top.string()));
  }
}

// Nick of a restored source: "nelvo_" and four upper-case hex digits.
ByteString restored_nick() { return "nelvo_" + hex4_upper() + "@????"; }

// Rebuilds sources from a trailer field. Older records have 12 bytes: address, port, push address
// and push port. Newer ones have 17, with the local address at 12 and a last byte that is not
// read. An incomplete record at the end is ignored.
void tdownload::restore_sources(tdownload_session& s, std::string_view packed, bool newer) {
  const std::size_t record = newer ? 17 : 12;
  int made = 0;
  for (std::size_t at = 0; at + record <= packed.size() && made < 70; at += record) {
    const std::string_view r = packed.substr(at, record);
    const std::uint32_t address = core::le32_at(r, 0);
    const std::uint16_t port = core::le16_at(r, 4);
    const std::uint32_t push = core::le32_at(r, 6);
    const std::uint16_t push_port = core::le16_at(r, 10);
    // A source needs an address and a port to be of use. A zero push address is allowed, since
    // build_trailer writes zeros for a source without a push host.
    if (address == 0 || port == 0 || overlay::is_blocked_address(address) ||
        (push != 0 && overlay::is_blocked_address(push)))
      continue;
    auto src = std::make_unique<tdownload_resource>();
    src->state = s.state == SessionState::paused ? SourceState::idle : SourceState::ready;
    src->nick = restored_nick();
    src->address = address;
    src->port = port;
    src->add_push_host(push, push_port, false);
    if (newer) src->local_address = core::le32_at(r, 12);
    // The source points back to the session that owns it, so the session must not move in memory
    // while it has sources.
    src->session = &s;
    src->producer_session = &s;
    s.sources.push_back(std::move(src));
    ++made;
  }
}

// Builds a complete trailer and cuts the sources out of it, so the order, the limit of 35 and any
// shortening for the tail size are the same as in the file.
ByteString tdownload::pack_sources(tdownload_session& s) {
  ByteString block = build_trailer(s, false, 0);
  // The packed sources are the sources field of the tail.
  std::size_t at = 21;
  while (core::le64_at(block, at + 8) != 0) at += 16;
  // Steps over the closing progress pair, the 14 fixed bytes and the tail length. With the single
  // zero pair that build_trailer writes, this arrives at 21 + 32 = 53, the first field.
  at += 16 + 14 + 2;
  for (int n = 0; n < 26 && at + 3 <= block.size(); ++n) {
    const auto type = static_cast<TrailerField>(byte_at(block, at));
    const std::size_t len = core::le16_at(block, at + 1);
    if (type == TrailerField::sources) return block.substr(at + 3, len);
    at += 3 + len;
  }
  return {};
}

}  // namespace nelvo::share
