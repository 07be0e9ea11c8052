// The resume file of a transfer: "Data/TempDl/PBTHash_<40 hex digits>.dat"
// under the data root, all integers little-endian:
//
//   header (54 bytes): 1, info hash (20), state code, total size (8),
//     piece length (4), downloaded (8), uploaded (8), piece count N (4)
//   N piece records: hash (20), verified flag (1)
//   location record: file count F (4), length L (2), location (L, UTF-8)
//   F file records: size (8), 0 (2), write time (4), name length M (2), name
//     (an older form has the name length at offset 8 and no write time)
//   tagged fields to the end: tag (1), length (2), value
//
// The reader takes outside bytes: every count is checked against what the
// file holds before it is used.
//
// Beside it, "PBTHash_<40 hex digits>.info" keeps the info dictionary, the
// bytes the info hash is the SHA-1 of. A file that claims pieces is taken
// only when that dictionary hashes to the info hash of its name and header
// and describes the same pieces and file sizes, and when its location lies
// inside the sync folder; any other is refused with the reason in
// error_text, and left on disk as it is (it may be all that says where a
// download's data lies). The resume file of a magnet link stopped before
// its metadata arrived holds no pieces and no files, and needs none.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "bt/metainfo.h"
#include "bt/transfer.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "fs/fs.h"
#include "platform/atomic_file.h"
#include "platform/locked_file.h"

namespace nelvo::bt {

using core::tutil;

namespace {

// Reads up to `length` bytes at `at` and moves `at` past them; a failed
// read gives nothing, which the reader takes for a file cut short.
ByteString read_up_to(platform::LockedFile& file, std::int64_t& at, std::size_t length) {
  ByteString out(length, '\0');
  const auto got = file.read_at(out.data(), length, at);
  out.resize(got ? *got : 0);
  at += static_cast<std::int64_t>(out.size());
  return out;
}

// The tag of a tagged field. The bytes are in every saved resume file and
// must never change; a reader skips a tag it does not know.
enum class ResumeTag : std::uint8_t {
  only_tracker = 2,    // the tracker of a transfer that has exactly one
  comment = 3,
  creation_date = 4,   // 32-bit
  added_time = 5,      // 32-bit
  tracker = 6,         // one of several trackers, in order
  seconds_active = 7,  // 32-bit
};

void put_tag(ByteString& out, ResumeTag tag, const ByteString& value) {
  const ByteString v = value.substr(0, 0xFFFF);
  core::put_u8(out, static_cast<std::uint8_t>(tag));
  core::put_le16(out, static_cast<std::uint16_t>(v.size()));
  out += v;
}
void put_tag(ByteString& out, ResumeTag tag, std::uint32_t value) {
  ByteString v;
  core::put_le32(v, value);
  put_tag(out, tag, v);
}

// The header's state byte: a transfer comes back complete, stopped, or
// active whatever it was doing.
enum class ResumeCode : std::uint8_t { active = 0, stopped = 1, complete = 2 };

std::int64_t file_length(platform::LockedFile& file) {
  const auto size = file.size();
  return size ? *size : -1;
}

// True when `location` names a place below the sync folder: its path
// starts with the sync folder and none of the components after it is
// empty, "." or "..".
bool inside_sync_folder(const ByteString& location) {
  const ByteString sync = bt_sync_folder();
  if (sync.empty() || location.size() <= sync.size() || location.compare(0, sync.size(), sync) != 0) return false;
  std::size_t start = sync.size();
  while (start <= location.size()) {
    auto slash = location.find('/', start);
    if (slash == ByteString::npos) slash = location.size();
    const ByteString part = location.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The info dictionary kept beside a resume file, read whole (at most
// kMaxMetainfoSize bytes); false when it is missing or cannot be read.
bool read_info_file(const ByteString& name, ByteString& out) {
  auto opened = platform::LockedFile::open_plain(name, platform::FileAccess::Read);
  if (!opened) return false;
  const auto size = (*opened)->size();
  if (!size || *size <= 0 || static_cast<std::uint64_t>(*size) > kMaxMetainfoSize) return false;
  out.resize(static_cast<std::size_t>(*size));
  const auto got = (*opened)->read_at(out.data(), out.size(), 0);
  return got && *got == out.size();
}

}  // namespace

std::uint8_t ResumeStateCode(TransferState state) {
  switch (state) {
    case TransferState::complete: return std::to_underlying(ResumeCode::complete);
    case TransferState::stopped: return std::to_underlying(ResumeCode::stopped);
    default: return std::to_underlying(ResumeCode::active);
  }
}

TransferState StateFromResumeCode(std::uint8_t code) {
  switch (code) {
    case std::to_underlying(ResumeCode::stopped): return TransferState::stopped;
    case std::to_underlying(ResumeCode::complete): return TransferState::complete;
    default: return TransferState::downloading;
  }
}

ByteString tBittorrentTransfer::resume_file_name() const {
  const ByteString data = bt_data_folder();
  if (data.empty()) return {};
  return data + "Data/TempDl/PBTHash_" + tutil::bytes_to_hex(info_hash) + ".dat";
}

ByteString tBittorrentTransfer::info_file_name() const {
  const ByteString data = bt_data_folder();
  if (data.empty()) return {};
  return data + "Data/TempDl/PBTHash_" + tutil::bytes_to_hex(info_hash) + ".info";
}

bool tBittorrentTransfer::save_resume() {
  // A magnet link keeps no resume file while it fetches its metadata; one
  // it has (it was stopped before) follows it back to fetching.
  if (state == TransferState::fetching_metadata && !resume_file) return true;
  const ByteString data = bt_data_folder();
  const ByteString name = resume_file_name();
  if (name.empty()) return true;
  auto failed = [this](int error) {
    resume_write_error = error ? error : EIO;
    resume_dirty = 1;  // tried again at the next cycle
    return false;
  };
  for (const ByteString& folder : {data + "Data", data + "Data/TempDl"})
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);

  // The file claims pieces as verified: their bytes reach the disk first, so
  // after a power cut the file never promises data that is not there.
  for (const auto& f : files) {
    int error = 0;
    if (!f->sync(error)) return failed(error);
  }

  ByteString out;
  out += '\x01';
  out += info_hash.substr(0, 20);
  out.resize(21, '\0');
  // A magnet link stopped because its metadata could not be read comes
  // back fetching it: the restart is the retry.
  const bool without_metadata = pieces.empty() && files.empty();
  out += static_cast<char>(without_metadata && error_code == TransferError::data_io
                               ? std::to_underlying(ResumeCode::active)
                               : ResumeStateCode(state));
  core::put_le64(out, static_cast<std::uint64_t>(total_size));
  core::put_le32(out, static_cast<std::uint32_t>(piece_length));
  core::put_le64(out, static_cast<std::uint64_t>(downloaded));
  core::put_le64(out, static_cast<std::uint64_t>(uploaded));
  core::put_le32(out, static_cast<std::uint32_t>(pieces.size()));
  for (const auto& p : pieces) {
    ByteString h = p->hash.substr(0, 20);
    h.resize(20, '\0');
    out += h;
    out += static_cast<char>(p->verified ? 1 : 0);
  }
  const ByteString loc = location.substr(0, 0xFFFF);
  core::put_le32(out, static_cast<std::uint32_t>(files.size()));
  core::put_le16(out, static_cast<std::uint16_t>(loc.size()));
  out += loc;
  for (const auto& f : files) {
    ByteString rel;
    if (files.size() == 1) {
      auto slash = f->path.rfind('/');
      rel = slash == ByteString::npos ? f->path : f->path.substr(slash + 1);
    } else {
      rel = f->path.compare(0, location.size() + 1, location + "/") == 0 ? f->path.substr(location.size() + 1)
                                                                          : f->path;
    }
    rel = rel.substr(0, 0xFFFF);
    core::put_le64(out, static_cast<std::uint64_t>(f->size));
    core::put_le16(out, 0);
    core::put_le32(out, f->write_time);
    core::put_le16(out, static_cast<std::uint16_t>(rel.size()));
    out += rel;
  }
  for (const auto& t : trackers)
    put_tag(out, trackers.size() == 1 ? ResumeTag::only_tracker : ResumeTag::tracker, t->url);
  put_tag(out, ResumeTag::comment, comment);
  put_tag(out, ResumeTag::creation_date, creation_date);
  put_tag(out, ResumeTag::added_time, added_time);
  put_tag(out, ResumeTag::seconds_active, static_cast<std::uint32_t>(seconds_active));

  // The whole file is replaced at once (a temporary file beside it, synced,
  // renamed over it, the folder synced): a crash or a full disk leaves the
  // previous file whole, never a file cut short.
  if (auto written = platform::replace_file(name, out, 0600); !written) return failed(written.error().code);
  // The open descriptor follows the file now on disk: emptying it (an error
  // found later, the transfer removed) must reach this file.
  auto opened = platform::LockedFile::open_plain(name, platform::FileAccess::ReadWrite);
  if (!opened) return failed(opened.error().code);
  resume_file = std::move(*opened);
  resume_owned = true;
  resume_write_error = 0;
  return true;
}

void tBittorrentTransfer::fail_resume(TransferError code) {
  error_code = code;
  // No refused file is emptied or deleted: one cut short, misnamed or
  // changed may be the only record of where a download's data lies, and a
  // person can still mend or remove it. error_text says why it was refused.
  if (error_text.empty() && code != TransferError::no_resume_file)
    error_text = "The resume file \"" + resume_file_name() + "\" cannot be read (error " +
                 std::to_string(std::to_underlying(code)) + "); it is left as it is.";
  if (code >= TransferError::resume_pieces_short) free_pieces();
  if (code > TransferError::resume_location_short) free_files(false);
}

void tBittorrentTransfer::empty_resume_file() {
  if (resume_file && resume_file->truncate(0)) resume_owned = true;
}

void tBittorrentTransfer::close_resume_file() {
  const bool empty = resume_file && file_length(*resume_file) == 0;
  resume_file.reset();
  // Only a file this object made, or emptied itself, may go: a file that
  // exists but could not be opened, or belongs to another object, stays.
  if (resume_owned && empty) {
    const ByteString name = resume_file_name();
    if (!name.empty()) (void)platform::remove_file(name);  // a name already gone is no loss
    // The info dictionary vouched for that file alone.
    if (const ByteString info = info_file_name(); !info.empty()) (void)platform::remove_file(info);
  }
  resume_owned = false;
}

void tBittorrentTransfer::load_resume() {
  const ByteString name = resume_file_name();
  struct stat st {};
  if (name.empty() || ::lstat(name.c_str(), &st) != 0) return fail_resume(TransferError::no_resume_file);
  resume_file.reset();
  auto opened = platform::LockedFile::open_plain(name, platform::FileAccess::ReadWrite);
  if (!opened) return fail_resume(TransferError::resume_unopenable);
  resume_file = std::move(*opened);
  platform::LockedFile& fd = *resume_file;
  std::int64_t read_at = 0;

  const ByteString head = read_up_to(fd, read_at, 54);
  if (head.size() < 54) return fail_resume(TransferError::resume_header_short);
  const ByteString hex = tutil::bytes_to_hex(info_hash);
  auto refuse = [&](TransferError code, const ByteString& why) {
    error_text = "The resume file \"" + name + "\" " + why + "; it is left as it is.";
    fail_resume(code);
  };
  if (head.substr(1, 20) != info_hash)
    return refuse(TransferError::resume_other_transfer,
                  "names the info hash " + tutil::bytes_to_hex(head.substr(1, 20)) + " in its header, not " + hex);
  state = StateFromResumeCode(static_cast<std::uint8_t>(head[21]));
  if (state == TransferState::complete) is_complete = 1;
  total_size = static_cast<std::int64_t>(core::le64_at(head, 22));
  piece_length = static_cast<std::int32_t>(core::le32_at(head, 30));
  uploaded = static_cast<std::int64_t>(core::le64_at(head, 42));
  const std::int32_t count = static_cast<std::int32_t>(core::le32_at(head, 50));
  downloaded = 0;
  // A magnet link's transfer saved before its metadata came: no pieces.
  const bool without_metadata = count == 0 && piece_length == 0 && total_size == 0;
  // It comes back fetching its metadata, unless the user had stopped it.
  auto fetch_metadata_again = [this] {
    is_complete = 0;
    if (state != TransferState::stopped) state = TransferState::fetching_metadata;
  };

  // A count the file cannot hold is short piece records, without allocating.
  const std::int64_t length = file_length(fd);
  if (!without_metadata && (count < 0 || piece_length <= 0 || total_size < 0 ||
                            static_cast<std::int64_t>(count) * 21 > length - 54))
    return fail_resume(TransferError::resume_pieces_short);
  pieces.clear();
  const ByteString records = read_up_to(fd, read_at, static_cast<std::size_t>(count) * 21);
  if (records.size() < static_cast<std::size_t>(count) * 21) return fail_resume(TransferError::resume_pieces_short);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int64_t off = static_cast<std::int64_t>(i) * piece_length;
    std::int64_t size = piece_length;
    if (i + 1 == count && off + size > total_size) size = std::max<std::int64_t>(0, total_size - off);
    auto p = std::make_unique<TBitTorrentChunk>(this, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(size), off);
    p->hash = records.substr(static_cast<std::size_t>(i) * 21, 20);
    if (records[static_cast<std::size_t>(i) * 21 + 20] == 1) {
      p->verified = 1;
      std::fill(p->blocks.begin(), p->blocks.end(), 1);
      p->bytes_received = static_cast<std::int32_t>(size);
      downloaded += size;
    }
    pieces.push_back(std::move(p));
  }
  received = downloaded;

  // The pieces are this info hash's only when the info dictionary kept
  // beside the file hashes to it and lists the same pieces; its file sizes
  // are compared with the file records below, before any file is opened.
  std::vector<std::int64_t> sizes;
  if (!without_metadata) {
    ByteString info;
    if (!read_info_file(info_file_name(), info))
      return refuse(TransferError::resume_refused,
                    "has no readable info dictionary beside it (\"" + info_file_name() + "\") to tie its pieces to " + hex);
    if (crypto::TSha1::hash(info) != info_hash)
      return refuse(TransferError::resume_refused,
                    "has an info dictionary beside it whose SHA-1 is " + tutil::bytes_to_hex(crypto::TSha1::hash(info)) +
                        ", not " + hex);
    TTorrentParser parser;
    bool same = parser.Load(info) && parser.refusal(true).empty() && parser.piece_length == piece_length &&
                parser.total_size == total_size && parser.pieces.size() == pieces.size();
    for (std::size_t i = 0; same && i < pieces.size(); ++i) same = parser.pieces[i].hash == pieces[i]->hash;
    if (!same)
      return refuse(TransferError::resume_refused, "lists other pieces than the info dictionary of " + hex);
    for (const auto& entry : parser.file_entries) sizes.push_back(entry->length);
  }

  const ByteString loc_head = read_up_to(fd, read_at, 6);
  if (loc_head.size() < 6) return fail_resume(TransferError::resume_location_short);
  const std::int32_t file_count = static_cast<std::int32_t>(core::le32_at(loc_head, 0));
  const std::uint16_t loc_length = core::le16_at(loc_head, 4);
  location = read_up_to(fd, read_at, loc_length);
  if (location.size() < loc_length) return fail_resume(TransferError::resume_location_short);
  if (location.find('/') == ByteString::npos) location = bt_sync_folder() + location;
  if (!inside_sync_folder(location))
    return refuse(TransferError::resume_refused,
                  "places the download at \"" + location + "\", outside the sync folder \"" + bt_sync_folder() + "\"");
  if (without_metadata) {
    if (file_count != 0) return refuse(TransferError::resume_refused, "lists files but no pieces");
  } else if (file_count < 0 || static_cast<std::size_t>(file_count) != sizes.size()) {
    return refuse(TransferError::resume_refused, "lists other files than the info dictionary of " + hex);
  }

  files.clear();
  files_built = true;
  std::int64_t running = 0;
  for (std::int32_t i = 0; i < file_count; ++i) {
    ByteString rec = read_up_to(fd, read_at, 10);
    if (rec.size() < 10) return fail_resume(TransferError::resume_files_bad);
    const std::int64_t size = static_cast<std::int64_t>(core::le64_at(rec, 0));
    if (size != sizes[static_cast<std::size_t>(i)])
      return refuse(TransferError::resume_refused, "lists other file sizes than the info dictionary of " + hex);
    std::uint16_t name_length = core::le16_at(rec, 8);
    std::uint32_t write_time = 0;
    if (name_length == 0) {
      ByteString more = read_up_to(fd, read_at, 6);
      if (more.size() < 6) return fail_resume(TransferError::resume_files_bad);
      write_time = core::le32_at(more, 0);
      name_length = core::le16_at(more, 4);
    }
    const ByteString file_name = read_up_to(fd, read_at, name_length);
    if (file_name.size() < name_length) return fail_resume(TransferError::resume_files_bad);
    // The names were written by this program; they are still checked, so a
    // changed file cannot point outside the transfer's folder.
    std::vector<ByteString> relative;
    ByteString base;
    std::size_t start = 0;
    while (start <= file_name.size()) {
      auto slash = file_name.find('/', start);
      if (slash == ByteString::npos) slash = file_name.size();
      ByteString part = file_name.substr(start, slash - start);
      if (!part.empty()) {
        if (part == "." || part == "..") return fail_resume(TransferError::resume_files_bad);
        relative.push_back(part);
      }
      start = slash + 1;
    }
    if (file_count == 1) {
      auto slash = location.rfind('/');
      base = slash == ByteString::npos ? location : location.substr(0, slash);
    } else {
      base = location;
    }
    auto file = std::make_unique<TBitTorrentFile>(base, write_time, false, this, size, running, relative);
    if (error_code == TransferError::file_missing || error_code == TransferError::file_size) return;
    running += size;
    files.push_back(std::move(file));
  }

  const ByteString tags = read_up_to(fd, read_at, 1024);
  if (tags.size() <= 1) {
    // The file ends before its tagged fields (an older writer's file cut
    // short by a crash, or a failing disk). Everything needed to run the
    // transfer was read, so it stays: its trackers are lost, its pieces are
    // checked against the data again, and the next save writes the file
    // whole.
    recheck_loaded_pieces();
    map_pieces_to_files();
    if (without_metadata) fetch_metadata_again();
    return;
  }
  std::size_t at = 0;
  while (tags.size() - at > 2) {
    const auto tag = static_cast<std::uint8_t>(tags[at]);
    const std::uint16_t len = core::le16_at(tags, at + 1);
    at += 3;
    const ByteString value = tags.substr(std::min(at, tags.size()), len);
    at += value.size();
    switch (static_cast<ResumeTag>(tag)) {
      case ResumeTag::only_tracker:
      case ResumeTag::tracker: add_tracker(value); break;
      case ResumeTag::comment: comment = value; break;
      case ResumeTag::creation_date: creation_date = core::le32_at(value, 0); break;
      case ResumeTag::added_time: added_time = core::le32_at(value, 0); break;
      case ResumeTag::seconds_active: seconds_active = static_cast<std::int32_t>(core::le32_at(value, 0)); break;
      default: break;
    }
  }
  map_pieces_to_files();
  if (without_metadata) fetch_metadata_again();
}

void tBittorrentTransfer::recheck_loaded_pieces() {
  downloaded = 0;
  last_resume_save_tick = core::ticks();  // no save from within the check
  for (auto& p : pieces) {
    if (!p->verified) continue;
    p->verified = 0;
    p->Check();  // counts a good piece into `downloaded`, clears a bad one
  }
  // map_pieces_to_files counts the verified pieces into the files afresh.
  for (auto& f : files) f->bytes_done = 0;
  received = downloaded;
  if (state == TransferState::complete && !is_finished()) {
    state = TransferState::downloading;
    is_complete = 0;
  }
  resume_dirty = 1;
}

void tBittorrentTransfer::remove() {
  empty_resume_file();
  close_resume_file();
  const bool several = files.size() > 1;
  free_files(true);
  if (several) fs::tfs::clear_folder_tree(utf8_to_wide(location));
}

}  // namespace nelvo::bt
