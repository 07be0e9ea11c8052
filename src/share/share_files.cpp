// The share list file ("IDMD") and the edited-details file ("IDTM").
//
// Share list record:    head [hash 20][media type 1][zero 4][size 8]
//                       [media values 3 x 4][tail length 2] = 47 bytes
// Edited-details record: head [hash 20][shared flag 1][tail length 2] = 23 bytes
// Tail: typed fields [type 1][length 2][value]. Head and tail are each
// scrambled with pair A, the head from the share head key and the tail from
// the share tail key.
#include <fcntl.h>
#include <unistd.h>

#include "core/util.h"
#include "core/bytes.h"
#include "crypto/crypto.h"
#include "crypto/peer_constants.h"
#include "share/file_io.h"
#include "share/index.h"

namespace nelvo::share {

namespace {

using core::tutil;

// rewrite collects whole records and writes once the buffer has grown past this many bytes, so a
// write is a little longer than the limit and does not split a record.
constexpr std::size_t kChunkBytes = 2500;
// The reader's field limits leave room above what the writers emit: a share list tail has 11
// fields, or 12 when withheld, and an edited-details tail has 8, plus one each for a date and the
// withheld mark.
constexpr int kShareFieldLimit = 15;
constexpr int kEditedFieldLimit = 12;

// These values are written to disk and both files use the same numbering, so an existing number
// cannot change its meaning without misreading saved files. The loaders pass over a type they do
// not handle, which lets a new one be added.
enum FieldType : std::uint8_t {
  kPath = 1,
  kTitle = 2,
  kArtist = 3,
  kAlbum = 4,
  kCategory = 5,
  kYear = 6,
  kFormat = 7,
  kLanguage = 8,
  kUrl = 9,
  kComments = 10,
  kDate = 11,
  kWithheld = 17,
  kPieceTableHash = 18,
};

std::uint16_t head_key() { return crypto::peer_constants().share_head_key; }
std::uint16_t tail_key() { return crypto::peer_constants().share_tail_key; }

// Writes one field in the form for_each_field reads: type 2 with the value "ab" becomes the five
// bytes 2, 2, 0, 'a', 'b'. The length is narrowed to 16 bits, so callers keep values short; the
// path is not cut, but an overlong one makes the tail too large and share_list_record then drops
// the record.
void put_field(ByteString& tail, std::uint8_t type, std::string_view value) {
  tail.push_back(static_cast<char>(type));
  core::put_le16(tail, static_cast<std::uint16_t>(value.size()));
  tail.append(value);
}

// Compares in ASCII only and independently of the locale. The callers blank such a placeholder
// before saving, so it is not stored as if it were a real artist, category or album.
bool is_unknown(const ByteString& s) {
  if (s.size() != 7) return false;
  ByteString lower;
  for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return lower == "unknown";
}

// The limit counts bytes, not characters.
ByteString cut(const ByteString& s, std::size_t limit) { return s.size() > limit ? s.substr(0, limit) : s; }

// Strips spaces only, not tabs or other white space; a text of nothing but spaces becomes empty.
ByteString trim_blanks(const ByteString& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// The result keeps its dot: "music/Song.MP3" gives ".mp3". A dot that belongs to a directory does
// not count, so "v1.2/readme" gives an empty extension. Both slash styles are treated as
// separators.
ByteString lower_extension(const ByteString& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot == ByteString::npos || (slash != ByteString::npos && dot < slash)) return {};
  ByteString ext = path.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return ext;
}

// Walks the typed fields of an unscrambled tail: at most `limit` fields, each
// value cut to what remains when its length runs past the tail.
template <class F>
void for_each_field(std::string_view tail, int limit, F&& take) {
  std::size_t pos = 0;
  // A field needs three bytes for its type and length, so one or two left over bytes end the walk.
  // The subtraction cannot wrap, because pos never moves beyond the end of the tail.
  for (int n = 0; n < limit && tail.size() - pos >= 3; ++n) {
    const auto type = static_cast<std::uint8_t>(tail[pos]);
    const std::uint16_t length = core::le16_at(tail, pos + 1);
    pos += 3;
    // A field that claims 10 bytes when 4 remain is handed over with those 4, and the walk ends
    // there.
    const std::size_t take_length = std::min<std::size_t>(length, tail.size() - pos);
    take(type, tail.substr(pos, take_length));
    pos += take_length;
  }
}

std::string at(std::size_t pos) { return " at offset " + std::to_string(pos); }

}  // namespace

record_edited_details tsync::details_of(const record_shared_file& r) {
  record_edited_details d;
  // Assigns the whole MediaDescription base in one step, so the descriptive texts need no list
  // here; what lies outside the base is copied one by one below.
  static_cast<MediaDescription&>(d) = r;
  d.extra_text.clear();  // never edited
  d.hash = r.hash;
  d.key = r.key;
  d.withheld = r.withheld;
  d.shared = r.shared;
  d.date = r.date_added;
  return d;
}

// Builds one scrambled record, or an empty string when the hash is not 20 bytes or the tail is too
// long. Callers must take the empty string as "leave this file out" and not write it.
ByteString tsync::share_list_record(const record_shared_file& r) {
  if (r.hash.size() != 20) return {};
  // Texts go out at most as long as the reader takes them back.
  ByteString tail;
  put_field(tail, kPath, r.path);
  put_field(tail, kTitle, cut(r.title, kShortTextLimit));
  put_field(tail, kArtist, cut(r.artist, kShortTextLimit));
  put_field(tail, kAlbum, cut(r.album, kShortTextLimit));
  put_field(tail, kCategory, cut(r.category, kShortTextLimit));
  put_field(tail, kYear, cut(r.year, kShortTextLimit));
  put_field(tail, kFormat, cut(r.format, kShortTextLimit));
  put_field(tail, kLanguage, cut(r.language, kShortTextLimit));
  put_field(tail, kUrl, cut(r.url, kUrlLimit));
  put_field(tail, kComments, cut(r.comments, kCommentsLimit));
  // The field is written even when there is no valid hash, with an empty value.
  put_field(tail, kPieceTableHash, r.piece_table_hash.size() == 20 ? r.piece_table_hash : ByteString());
  // The mark works by its presence: the loader sets withheld when it meets this type and does not
  // look at the value.
  if (r.withheld) put_field(tail, kWithheld, r.hash);
  // A tail above the reader's limit would end every later load at this
  // record (a very long path): such a file is left out and hashed again.
  if (tail.size() > kShareTailLimit) return {};
  // The loader reads the head by fixed offsets, so the order and widths here must match it: hash
  // at 0, media type at 20, four zero bytes at 21, size at 25, media values at 33, 37 and 41, tail
  // length at 45.
  ByteString head = r.hash;
  head.push_back(static_cast<char>(overlay::media_byte(r.media_type)));
  core::put_le32(head, 0);
  core::put_le64(head, r.size);
  for (std::uint32_t v : r.media_values) core::put_le32(head, v);
  core::put_le16(head, static_cast<std::uint16_t>(tail.size()));
  // Head and tail are scrambled separately because a reader has to decode the fixed-size head
  // first to learn how long the tail is.
  return crypto::tcrypto::scramble_a(head, head_key()) + crypto::tcrypto::scramble_a(tail, tail_key());
}

ByteString tsync::edited_details_record(const record_edited_details& r) {
  if (r.hash.size() != 20) return {};
  ByteString tail;
  put_field(tail, kTitle, cut(r.title, kShortTextLimit));
  put_field(tail, kArtist, cut(r.artist, kShortTextLimit));
  put_field(tail, kAlbum, cut(r.album, kShortTextLimit));
  put_field(tail, kCategory, cut(r.category, kShortTextLimit));
  put_field(tail, kYear, cut(r.year, kShortTextLimit));
  put_field(tail, kLanguage, cut(r.language, kShortTextLimit));
  put_field(tail, kUrl, cut(r.url, kUrlLimit));
  put_field(tail, kComments, cut(r.comments, kCommentsLimit));
  // A zero date means none was set, so the field is left out; the loader starts from a zero date
  // and gets the same result back.
  if (static_cast<std::int64_t>(r.date) != 0) {
    ByteString v;
    core::put_le32(v, tutil::datetime_to_unix(r.date));
    put_field(tail, kDate, v);
  }
  if (r.withheld) put_field(tail, kWithheld, r.hash);
  ByteString head = r.hash;
  head.push_back(static_cast<char>(r.shared));
  core::put_le16(head, static_cast<std::uint16_t>(tail.size()));
  return crypto::tcrypto::scramble_a(head, head_key()) + crypto::tcrypto::scramble_a(tail, tail_key());
}

// Replaces a whole file through a temporary one. The produce callback is handed an emit function
// and calls it once for each finished record. False means there was no path, the writer could not
// be created, or a write or the commit failed.
bool tsync::rewrite(const std::filesystem::path& file, std::string_view magic,
                    const std::function<bool(const std::function<void(const ByteString&)>&)>& produce) {
  if (file.empty()) return false;
  std::error_code ec;
  // The error is not looked at here: if the directory is really missing, creating the writer below
  // fails and ends the call.
  std::filesystem::create_directories(file.parent_path(), ec);
  auto writer = platform::AtomicFileWriter::create(file, 0600);
  if (!writer) return false;
  // The buffer starts with the header, so a run that emits no records still leaves a valid file
  // that loads as an empty list.
  ByteString buffer = file_header(magic);
  bool ok = true;
  auto flush = [&] {
    // After a failed write the later chunks are thrown away, but the buffer is still emptied, so
    // it does not grow with the rest of the list.
    if (ok && !buffer.empty()) {
      ok = static_cast<bool>(writer->write(buffer));
      if (m_write_hook) m_write_hook(platform::ReplaceStage::temp_half_written);
    }
    buffer.clear();
  };
  produce([&](const ByteString& record) {
    buffer += record;
    if (buffer.size() > kChunkBytes) flush();
  });
  flush();
  // The commit is reached only when every write succeeded, so a partly written temporary file does
  // not take the place of the real one.
  return ok && static_cast<bool>(writer->commit(m_write_hook));
}

// Writes m_current, whereas load_share_list fills m_cached: what is loaded is not what is saved
// unless it has got into m_current in between.
bool tsync::save_share_list() {
  return rewrite(share_list_file(), "IDMD", [&](const auto& emit) {
    m_current.for_each([&](const record_shared_file& r) {
      const ByteString rec = share_list_record(r);
      if (!rec.empty()) emit(rec);
    });
    return true;
  });
}

bool tsync::save_edited_details() {
  return rewrite(edited_details_file(), "IDTM", [&](const auto& emit) {
    // The records are taken by non-const reference because the placeholders are blanked in memory
    // too, not just in the file.
    m_edited.for_each([&](record_edited_details& r) {
      if (is_unknown(r.artist)) r.artist.clear();
      if (is_unknown(r.category)) r.category.clear();
      if (is_unknown(r.album)) r.album.clear();
      const ByteString rec = edited_details_record(r);
      if (!rec.empty()) emit(rec);
    });
    return true;
  });
}

namespace {

// Opens a share file for appending: created with its header when missing or
// empty, a file whose header is wrong starts again (nothing in it could be
// read), and a torn last record is cut off. Returns the append position, 0
// when the file cannot be used.
std::uint64_t prepare_share_append(int fd, std::string_view magic, std::size_t head_size, std::size_t tail_limit,
                                   std::uint16_t key) {
  // Zero can stand for failure in the result because a usable append position is never below the
  // header size.
  const std::int64_t size = io::size_of(fd);
  if (size < 0) return 0;
  const ByteString header = file_header(magic);
  if (size < static_cast<std::int64_t>(kHeaderSize) || io::read_at(fd, 0, kHeaderSize) != header) {
    if (::ftruncate(fd, 0) != 0 || !io::write_at(fd, 0, header) || ::fsync(fd) != 0) return 0;
    return kHeaderSize;
  }
  std::uint64_t pos = kHeaderSize;
  const auto end = static_cast<std::uint64_t>(size);
  // Steps from record to record using the heads alone; the tails are not decoded. With 47-byte
  // heads, a whole record with a 100-byte tail moves pos by 147, and 30 stray bytes after it are
  // too few for another head and are cut off.
  while (pos + head_size <= end) {
    const ByteString head = crypto::tcrypto::unscramble_a(io::read_at(fd, pos, head_size), key);
    // In both record layouts the tail length is the last two bytes of the head, at 45 of 47 and at
    // 21 of 23, so one walk serves both files.
    const std::uint16_t tail = core::le16_at(head, head_size - 2);
    if (tail > tail_limit || pos + head_size + tail > end) break;
    pos += head_size + tail;
  }
  // The remainder has to go before anything is appended: a loader stops at a broken record and
  // would not reach records behind it.
  if (pos < end && ::ftruncate(fd, static_cast<off_t>(pos)) != 0) return 0;
  return pos;
}

}  // namespace

// Adds newly catalogued files to the end of both files without rewriting them. True means that at
// least one record reached at least one file, not that all of them did.
bool tsync::append_catalog_records(std::vector<std::unique_ptr<record_shared_file>>& records) {
  const std::filesystem::path edited_path = edited_details_file();
  const std::filesystem::path share_path = share_list_file();
  if (edited_path.empty() || share_path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(edited_path.parent_path(), ec);
  platform::UniqueFd edited = io::open_update(edited_path);
  platform::UniqueFd share = io::open_update(share_path);
  // The two files are independent: one that cannot be opened or prepared has the end position 0
  // and is passed over, while the other is still written.
  std::uint64_t edited_end = edited ? prepare_share_append(edited.get(), "IDTM", kEditedHeadSize, kEditedTailLimit, head_key()) : 0;
  std::uint64_t share_end = share ? prepare_share_append(share.get(), "IDMD", kShareHeadSize, kShareTailLimit, head_key()) : 0;
  if (edited_end == 0 && share_end == 0) return false;
  bool wrote = false;
  for (auto& r : records) {
    if (!r || !r->catalogue || r->hash.size() != 20) continue;
    // The mark is cleared before the writes, so a record is tried once and a second call with the
    // same list does not append it again.
    r->catalogue = 0;
    if (is_unknown(r->artist)) r->artist.clear();
    if (is_unknown(r->category)) r->category.clear();
    if (is_unknown(r->album)) r->album.clear();
    // Each record is flushed on its own, so that it survives a crash right
    // after it.
    if (edited_end != 0) {
      const ByteString rec = edited_details_record(details_of(*r));
      if (!rec.empty() && io::write_at(edited.get(), edited_end, rec) && ::fdatasync(edited.get()) == 0) {
        // The position moves only after the write and the sync have both succeeded, so the next
        // record is written over a failed one rather than behind it.
        edited_end += rec.size();
        wrote = true;
      }
    }
    if (share_end != 0) {
      const ByteString rec = share_list_record(*r);
      if (!rec.empty() && io::write_at(share.get(), share_end, rec) && ::fdatasync(share.get()) == 0) {
        share_end += rec.size();
        wrote = true;
      }
    }
  }
  return wrote;
}

LoadReport tsync::load_share_list() {
  m_cached.clear();
  ByteString bytes;
  if (!io::read_file(share_list_file(), bytes, kShareFileReadLimit)) return {};
  LoadReport report = load_share_list_bytes(bytes);
  // A file that fills the limit exactly is taken as cut off by the read. A reason the parser gave
  // earlier is kept, because it names the actual record.
  if (report.stopped.empty() && bytes.size() == kShareFileReadLimit)
    report.stopped = "share list: file larger than the read limit";
  return report;
}

// Rebuilds m_cached from the file's bytes. Records read before a fault stay loaded, and
// report.stopped says why and where reading ended. The piece index must be filled beforehand,
// since the larger files are looked up in it.
LoadReport tsync::load_share_list_bytes(std::string_view file) {
  LoadReport report;
  m_cached.clear();
  if (file.size() < kHeaderSize || file.substr(0, kHeaderSize) != file_header("IDMD")) {
    // A missing or empty file is a normal first start and gives no message; only bytes with the
    // wrong header do.
    if (!file.empty()) report.stopped = "share list: header is not IDMD";
    return report;
  }
  std::size_t pos = kHeaderSize;
  while (pos < file.size()) {
    if (file.size() - pos < kShareHeadSize) {
      report.stopped = "share list: record head cut short" + at(pos);
      break;
    }
    if (file.size() - pos == kShareHeadSize) {
      report.stopped = "share list: record without a tail" + at(pos);
      break;
    }
    const ByteString head = crypto::tcrypto::unscramble_a(ByteString(file.substr(pos, kShareHeadSize)), head_key());
    // pos is about to move past the head, so the record's start is kept for the messages.
    const std::size_t record_at = pos;
    pos += kShareHeadSize;
    const std::uint16_t tail_length = core::le16_at(head, 45);
    // pos already stands behind the head, so a record with an empty tail is passed over and the
    // next one is read.
    if (tail_length == 0) continue;
    if (tail_length > kShareTailLimit) {
      report.stopped = "share list: tail of " + std::to_string(tail_length) + " bytes above 2048" + at(record_at);
      break;
    }
    if (file.size() - pos < tail_length) {
      report.stopped = "share list: record tail cut short" + at(record_at);
      break;
    }
    const ByteString tail = crypto::tcrypto::unscramble_a(ByteString(file.substr(pos, tail_length)), tail_key());
    // Moved on before the checks below, so a record skipped by them does not put the next one out
    // of step.
    pos += tail_length;
    const ByteString hash = head.substr(0, 20);
    const std::uint16_t key = tutil::hash_sum16(hash);
    const std::uint64_t size = core::le64_at(head, 25);
    // A shared file's piece hashes must be known; without them it is
    // hashed again by the indexing run.
    if (size > 1024 && !find_piece_index(hash, key)) continue;
    // Appending can leave several records for one hash. The last one wins: the cached record is
    // reset in place, so no field of the earlier one survives even if the later tail lacks it.
    record_shared_file* r = find_cached_share(hash, key);
    if (r) {
      *r = record_shared_file{};
    } else {
      auto fresh = std::make_unique<record_shared_file>();
      fresh->hash = hash;
      r = m_cached.put(std::move(fresh));
    }
    r->hash = hash;
    r->key = key;
    r->date_added = 0;
    r->media_type = overlay::media_type_of(static_cast<std::uint8_t>(head[20]));
    r->size = size;
    // The file holds no shared flag, so each loaded record starts as shared; the flag itself is
    // kept in the edited-details file.
    r->shared = 1;
    for (int i = 0; i < 3; ++i) r->media_values[i] = core::le32_at(head, 33 + 4 * static_cast<std::size_t>(i));
    r->media_label = tutil::media_type_name(overlay::media_byte(r->media_type));
    r->withheld = 0;
    for_each_field(tail, kShareFieldLimit, [&](std::uint8_t type, std::string_view v) {
      switch (type) {
        case kPath: r->path = v; break;
        case kTitle: r->title = v; break;
        case kArtist: r->artist = v; break;
        case kAlbum: r->album = v; break;
        case kCategory: r->category = v; break;
        case kYear: r->year = v; break;
        case kFormat: r->format = v; break;
        case kLanguage: r->language = v; break;
        case kUrl: r->url = v; break;
        case kComments: r->comments = v; break;
        case kWithheld: r->withheld = 1; break;
        case kPieceTableHash: r->piece_table_hash = v; break;
        default: break;
      }
    });
    // The extension is not stored but derived from the path, so this has to come after the fields
    // are read.
    r->extension = lower_extension(r->path);
    for (ByteString* s : {&r->title, &r->artist, &r->album, &r->category, &r->language, &r->year})
      *s = cut(*s, kShortTextLimit);
    r->comments = cut(r->comments, kCommentsLimit);
    r->url = cut(r->url, kUrlLimit);
    if (r->media_type == overlay::MediaType::archive) {
      r->title = trim_blanks(r->title);
      r->artist = trim_blanks(r->artist);
      r->album = trim_blanks(r->album);
    }
    // Counts accepted records, not distinct files: a hash that occurs twice counts twice, and a
    // skipped record does not count.
    ++report.records;
  }
  return report;
}

LoadReport tsync::load_edited_details() {
  m_edited.clear();
  ByteString bytes;
  if (!io::read_file(edited_details_file(), bytes, kShareFileReadLimit)) return {};
  LoadReport report = load_edited_details_bytes(bytes);
  if (report.stopped.empty() && bytes.size() == kShareFileReadLimit)
    report.stopped = "edited details: file larger than the read limit";
  return report;
}

// Follows the same plan as load_share_list_bytes, with a 23-byte head and m_edited as the target,
// but needs no piece index: details are kept for files without piece hashes as well.
LoadReport tsync::load_edited_details_bytes(std::string_view file) {
  LoadReport report;
  m_edited.clear();
  if (file.size() < kHeaderSize || file.substr(0, kHeaderSize) != file_header("IDTM")) {
    if (!file.empty()) report.stopped = "edited details: header is not IDTM";
    return report;
  }
  std::size_t pos = kHeaderSize;
  while (pos < file.size()) {
    if (file.size() - pos < kEditedHeadSize) {
      report.stopped = "edited details: record head cut short" + at(pos);
      break;
    }
    // Stops when fewer than two bytes follow the head. A written record does not run into this,
    // since its eight text fields take at least 8 x 3 = 24 bytes even when they are empty.
    if (file.size() - pos <= kEditedHeadSize + 1) {
      report.stopped = "edited details: record without a tail" + at(pos);
      break;
    }
    const ByteString head = crypto::tcrypto::unscramble_a(ByteString(file.substr(pos, kEditedHeadSize)), head_key());
    const std::size_t record_at = pos;
    pos += kEditedHeadSize;
    const std::uint16_t tail_length = core::le16_at(head, 21);
    if (tail_length == 0) continue;
    if (tail_length > kEditedTailLimit) {
      report.stopped = "edited details: tail of " + std::to_string(tail_length) + " bytes above 1024" + at(record_at);
      break;
    }
    if (file.size() - pos < tail_length) {
      report.stopped = "edited details: record tail cut short" + at(record_at);
      break;
    }
    const ByteString tail = crypto::tcrypto::unscramble_a(ByteString(file.substr(pos, tail_length)), tail_key());
    pos += tail_length;
    const ByteString hash = head.substr(0, 20);
    const std::uint16_t key = tutil::hash_sum16(hash);
    record_edited_details* r = find_edited_details(hash, key);
    if (r) {
      *r = record_edited_details{};
    } else {
      auto fresh = std::make_unique<record_edited_details>();
      fresh->hash = hash;
      r = m_edited.put(std::move(fresh));
    }
    r->hash = hash;
    r->date = 0;
    r->key = key;
    // Only the exact value 1 loads as shared; any other byte counts as not shared.
    r->shared = head[20] == 1 ? 1 : 0;
    r->withheld = 0;
    for_each_field(tail, kEditedFieldLimit, [&](std::uint8_t type, std::string_view v) {
      switch (type) {
        case kTitle: r->title = v; break;
        case kArtist: r->artist = v; break;
        case kAlbum: r->album = v; break;
        case kCategory: r->category = v; break;
        case kYear: r->year = v; break;
        case kLanguage: r->language = v; break;
        case kUrl: r->url = v; break;
        case kComments: r->comments = v; break;
        case kDate:
          // A value shorter than four bytes is ignored and leaves the date at zero.
          if (v.size() >= 4) r->date = tutil::unix_to_datetime(static_cast<std::int32_t>(core::le32_at(v, 0)));
          break;
        case kWithheld: r->withheld = 1; break;
        default: break;
      }
    });
    for (ByteString* s : {&r->title, &r->artist, &r->album, &r->category, &r->language, &r->year})
      *s = cut(*s, kShortTextLimit);
    r->comments = cut(r->comments, kCommentsLimit);
    r->url = cut(r->url, kUrlLimit);
    ++report.records;
  }
  return report;
}

}  // namespace nelvo::share
