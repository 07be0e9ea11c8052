#include "bt/transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "bt/metainfo.h"
#include "core/clock.h"
#include "core/url.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "platform/atomic_file.h"

namespace nelvo::bt {

namespace {
// This node's own address as the routers report it to the hub: a peer list
// naming it would have the engine connect to itself.
std::uint32_t own_external_address() { return overlay::g_kzar ? overlay::g_kzar->external_address() : 0; }
}  // namespace

using core::tutil;

namespace {

constexpr int kMaxFolderLevels = 101;
constexpr std::size_t kMaxComponentBytes = 240;
constexpr std::size_t kHashStep = 256 * 1024;  // larger than 1024: the digest is the same

// The local date and time now, as unix seconds of that wall-clock reading
// (the added time and the file write times are both kept that way).
std::uint32_t now_unix() {
  time_t t = static_cast<time_t>(core::clock().unix_ms() / 1000);
  struct tm local {};
  if (!localtime_r(&t, &local)) return static_cast<std::uint32_t>(t);
  return static_cast<std::uint32_t>(timegm(&local));
}

std::vector<ByteString> split_path(const ByteString& path) {
  std::vector<ByteString> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == ByteString::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

ByteString with_slash(ByteString s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

// Opens `anchor` (trusted, made when missing), then each component below it
// without following links, making missing folders when `create`. -1 with
// errno on failure.
int open_folder_chain(const ByteString& anchor, const std::vector<ByteString>& chain, bool create) {
  std::error_code ec;
  if (create) std::filesystem::create_directories(anchor, ec);
  int dir = ::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  for (const auto& part : chain) {
    if (create && ::mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      ::close(dir);
      errno = e;
      return -1;
    }
    int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    dir = next;
  }
  return dir;
}

bool name_taken(const ByteString& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;  // a link or file of that name counts as taken
}

ByteString random_hex4() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 254);
  ByteString b;
  b += static_cast<char>(pick(rng));
  b += static_cast<char>(pick(rng));
  return tutil::bytes_to_hex(b);
}

// A read or a write of up to `length` bytes at `position` of `file`, cut at
// the file's end, through `io` (the file layer's whole read or write of
// `count` bytes at file offset `at`; false with errno on failure).
template <class Io>
std::int64_t within_file(TBitTorrentFile& file, std::int64_t length, std::int64_t position, Io io) {
  if (!file.stream) {
    file.transfer->error_code = TransferError::file_not_open;
    return TBitTorrentFile::kNotOpen;
  }
  if (position < 0 || position >= file.size) return 0;
  if (position + length > file.size) length = file.size - position;
  if (length <= 0) return 0;
  if (!io(static_cast<std::size_t>(length), position)) {
    file.transfer->data_errno = errno ? errno : EIO;
    return TBitTorrentFile::kIoFailed;
  }
  return length;
}

// Runs `part` (a read or a write of up to `left` bytes at a position of one
// file) over the files that the range from `offset` spans, in order, until
// `left` is 0. The status of read_data and write_data: `past_end` when the
// range runs past the last file. The next file is taken only when the part
// reached its file's end: a part that failed or came back short stops here,
// so its bytes are never read from or written to the next file.
template <class Byte, class Part>
int across_files(tBittorrentTransfer& t, Byte* p, std::int64_t offset, std::int64_t& left, int past_end, Part part) {
  int index;
  TBitTorrentFile* file = t.file_at(offset, index);
  if (!file) return 1;
  std::int64_t at = offset - file->offset;
  while (true) {
    const std::int64_t n = part(*file, p, left, at);
    if (n == TBitTorrentFile::kNotOpen) return 4;
    const std::int64_t room = std::max<std::int64_t>(0, file->size - std::max<std::int64_t>(0, at));
    if (n < 0 || n < std::min(left, room)) {
      if (n >= 0) t.data_errno = EIO;  // the file holds fewer bytes than recorded
      t.error_code = TransferError::data_io;
      return tBittorrentTransfer::kDataIoFailed;
    }
    left -= n;
    p += n;
    if (left == 0) return 0;
    if (static_cast<std::size_t>(index + 1) >= t.files.size()) return past_end;
    file = t.files[static_cast<std::size_t>(++index)].get();
    at = 0;
  }
}

// `name` with " (n)" before its extension, cut so that it keeps to the
// same limits as any component (200 characters, kMaxComponentBytes).
ByteString numbered_name(const ByteString& name, int n) {
  const ByteString suffix = " (" + std::to_string(n) + ")";
  const auto dot = name.rfind('.');
  const ByteString ext = dot != ByteString::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : ByteString();
  const ByteString stem = name.substr(0, name.size() - ext.size());
  const std::size_t added = suffix.size() + ext.size();
  return safe_component(stem, 200 - added, kMaxComponentBytes - added) + suffix + ext;
}

// The relative path of each file of a multi-file torrent (folders, then the
// name with the "__INCOMPLETE__" prefix), every one its own (invariant 1a).
// Nothing is made here: the paths are settled before the first file is.
// A folder is known by its number (0 the torrent's folder) and a name in it
// by (folder, name), so the bookkeeping grows with the input, never with the
// square of a path's depth; each name's next number is remembered, so many
// copies of one name cost no more than as many distinct names.
std::vector<std::vector<ByteString>> plan_file_paths(const TTorrentParser& parser) {
  using Entry = std::pair<std::size_t, ByteString>;  // a folder's number, a name in it
  std::vector<std::vector<ByteString>> paths;
  std::vector<std::size_t> folder_of;
  paths.reserve(parser.file_entries.size());
  folder_of.reserve(parser.file_entries.size());
  std::map<Entry, std::size_t> folders;  // every folder, by its parent and name
  for (const auto& entry : parser.file_entries) {
    std::vector<ByteString> relative;
    std::size_t folder = 0;
    for (std::size_t k = 0; k + 1 < entry->components.size(); ++k) {
      ByteString part = safe_component(entry->components[k]);
      if (part.empty()) continue;
      folder = folders.try_emplace(Entry{folder, part}, folders.size() + 1).first->second;
      relative.push_back(std::move(part));
    }
    paths.push_back(std::move(relative));
    folder_of.push_back(folder);
  }
  // Both names of every file placed so far: while it downloads, and after.
  std::set<Entry> taken;
  std::map<Entry, int> next_number;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::size_t folder = folder_of[i];
    ByteString base = safe_component(parser.file_entries[i]->name);
    if (base.empty()) base = "_";
    auto clashes = [&](const ByteString& name) {
      for (const Entry& e : {Entry{folder, name}, Entry{folder, kIncomplete + name}})
        if (folders.count(e) || taken.count(e)) return true;
      return false;
    };
    ByteString name = base;
    if (clashes(name)) {
      int& n = next_number.try_emplace(Entry{folder, base}, 2).first->second;
      do name = numbered_name(base, n++);
      while (clashes(name));
    }
    taken.insert(Entry{folder, name});
    taken.insert(Entry{folder, kIncomplete + name});
    paths[i].push_back(kIncomplete + name);
  }
  return paths;
}

}  // namespace

bool choose_download_name(const ByteString& name, const ByteString& fallback, const ByteString& info_hash,
                          ByteString& out) {
  const ByteString sync = bt_sync_folder();
  out = safe_component(name, 199);
  if (out.empty()) out = safe_component(fallback, 199);
  if (out.empty() || sync.empty()) return false;
  if (name_taken(sync + out)) {
    tBittorrentTransfer probe;
    probe.info_hash = info_hash;
    struct stat st {};
    if (::stat(probe.resume_file_name().c_str(), &st) == 0 && S_ISREG(st.st_mode)) return false;
    out = safe_component(out, 195, 236) + random_hex4();
  }
  while (name_taken(sync + out)) out = out.substr(0, out.size() - 4) + random_hex4();
  return true;
}

std::uint32_t local_now_unix() { return now_unix(); }

ByteString bt_sync_folder() {
  return fs::g_fs ? with_slash(wide_to_utf8(fs::g_fs->sync_folder())) : ByteString();
}

ByteString bt_data_folder() {
  return fs::g_fs ? with_slash(wide_to_utf8(fs::g_fs->data_folder())) : ByteString();
}

ByteString safe_component(const ByteString& name, std::size_t max_chars, std::size_t max_bytes) {
  ByteString s = tutil::safe_file_name(name);
  std::replace(s.begin(), s.end(), '\0', '_');  // a NUL would cut the path short
  if (s.empty() || s == "." || s == "..") return {};
  std::size_t chars = 0, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // Continuation bytes of this character (malformed input counts bytes).
    std::size_t k = 1;
    while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    if (chars + 1 > max_chars || i + k > std::min(max_bytes, kMaxComponentBytes)) break;
    i += k;
    end = i;
    ++chars;
  }
  s.resize(end);
  if (s == "." || s == "..") return {};
  return s;
}

// --- Pieces --------------------------------------------------------------------

TBitTorrentChunk::TBitTorrentChunk(tBittorrentTransfer* owner, std::uint32_t index_, std::uint32_t size_,
                                   std::int64_t offset_)
    : blocks((size_ + kBlockSize - 1) / kBlockSize, 0), transfer(owner), offset(offset_), size(size_),
      index(index_) {}

void TBitTorrentChunk::clear_blocks() { std::fill(blocks.begin(), blocks.end(), 0); }

bool TBitTorrentChunk::Check() {
  crypto::TSha1 sha;
  std::vector<char> buffer(std::min<std::size_t>(kHashStep, size ? size : 1));
  std::int64_t done = 0;
  while (done < size) {
    std::int64_t step = std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), size - done);
    std::int64_t left = 0;
    transfer->read_data(buffer.data(), step, offset + done, left);
    if (left != 0) {
      verified = 0;
      clear_blocks();
      bytes_received = 0;
      return false;
    }
    sha.Update(buffer.data(), static_cast<std::size_t>(step));
    done += step;
  }
  sha.Final();
  if (sha.GetDigest() == hash) {
    verified = 1;
    transfer->downloaded += size;
    transfer->add_piece_bytes_to_files(*this);
    std::uint64_t now = core::ticks();
    if (now - transfer->last_resume_save_tick > 300000) {
      transfer->save_resume();
      transfer->last_resume_save_tick = now;
    }
    return true;
  }
  verified = 0;
  clear_blocks();
  bytes_received = 0;
  return false;
}

// --- Data files ------------------------------------------------------------------

TBitTorrentFile::TBitTorrentFile(const ByteString& base_folder, std::uint32_t recorded_write_time, bool create,
                                 tBittorrentTransfer* owner, std::int64_t size_, std::int64_t offset_,
                                 const std::vector<ByteString>& relative)
    : offset(offset_), size(size_), transfer(owner) {
  const ByteString base = with_slash(base_folder);
  path = base;
  for (std::size_t i = 0; i < relative.size(); ++i) path += (i ? "/" : "") + relative[i];
  if (relative.empty()) {
    transfer->error_code = TransferError::file_missing;
    transfer->needs_recheck = 1;
    return;
  }

  // The sync folder is ours; below it no link is followed.
  ByteString anchor = base;
  std::vector<ByteString> chain;
  const ByteString sync = bt_sync_folder();
  if (!sync.empty() && base.compare(0, sync.size(), sync) == 0) {
    anchor = sync;
    chain = split_path(base.substr(sync.size()));
  }
  chain.insert(chain.end(), relative.begin(), relative.end() - 1);
  if (static_cast<int>(chain.size()) > kMaxFolderLevels) {
    transfer->error_code = TransferError::file_missing;
    transfer->needs_recheck = 1;
    return;
  }
  int dir = open_folder_chain(anchor, chain, create);
  if (dir < 0) {
    transfer->error_code = TransferError::file_missing;
    transfer->needs_recheck = 1;
    return;
  }
  const ByteString& name = relative.back();
  struct stat st {};
  bool exists = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    ::close(dir);
    transfer->error_code = TransferError::file_missing;  // a link or a folder in the file's place
    transfer->needs_recheck = 1;
    return;
  }
  if (exists) {
    auto opened = platform::LockedFile::open_plain_at(dir, name, platform::FileAccess::ReadWrite);
    ::close(dir);
    if (!opened) throw std::runtime_error("Cannot open file \"" + path + "\"");
    stream = std::move(*opened);
    if (st.st_size != size) {
      transfer->error_code = TransferError::file_size;
      close();
      if (!create) transfer->needs_recheck = 1;
      return;
    }
    if (create) {
      stamp_write_time();
    } else {
      write_time = recorded_write_time;
      if (transfer->state == TransferState::complete && fs::tfs::file_time_by_search(utf8_to_wide(path)) != write_time)
        transfer->needs_recheck = 1;
    }
    return;
  }
  if (!create) {
    ::close(dir);
    transfer->error_code = TransferError::file_missing;
    transfer->needs_recheck = 1;
    return;
  }
  auto made = platform::LockedFile::create_plain_at(dir, name, platform::LockedFile::Plain::New, 0644);
  if (!made) {
    ::close(dir);
    throw std::runtime_error("Cannot create file \"" + path + "\"");
  }
  stream = std::move(*made);
  // The name is made durable before any resume file can name the file.
  const bool sized = static_cast<bool>(stream->truncate(size));
  const bool named = sized && static_cast<bool>(platform::sync_folder_at(dir));
  ::close(dir);
  if (!named) {
    close();
    throw std::runtime_error("Cannot set the size of \"" + path + "\"");
  }
  stamp_write_time();
}

TBitTorrentFile::~TBitTorrentFile() { close(); }

void TBitTorrentFile::close() { stream.reset(); }

void TBitTorrentFile::close_and_delete() {
  close();
  (void)platform::remove_file(path);  // a file already gone is no error
}

bool TBitTorrentFile::reopen(bool read_only) {
  close();
  auto opened =
      platform::LockedFile::open_plain(path, read_only ? platform::FileAccess::Read : platform::FileAccess::ReadWrite);
  if (opened) stream = std::move(*opened);
  return stream != nullptr;
}

bool TBitTorrentFile::sync(int& error) {
  if (!stream) return true;
  auto synced = stream->sync();
  if (!synced) error = synced.error().code;
  return static_cast<bool>(synced);
}

void TBitTorrentFile::stamp_write_time() { write_time = fs::tfs::file_time_by_search(utf8_to_wide(path)); }

std::int64_t TBitTorrentFile::ReadAt(void* buffer, std::int64_t length, std::int64_t position) {
  return within_file(*this, length, position, [&](std::size_t count, std::int64_t at) {
    auto n = stream->read_at(buffer, count, at);
    if (!n) errno = n.error().code;
    else if (*n != count) errno = EIO;  // the file ends before its recorded size
    return n && *n == count;
  });
}

std::int64_t TBitTorrentFile::WriteAt(const void* buffer, std::int64_t length, std::int64_t position) {
  return within_file(*this, length, position, [&](std::size_t count, std::int64_t at) {
    auto done = stream->write_at(buffer, count, at);
    if (!done) errno = done.error().code;
    return static_cast<bool>(done);
  });
}

// --- Peer helpers ------------------------------------------------------------------

void TBittorrentBitField::SetFromBytes(const ByteString& body) {
  if (body.empty() || bits.empty()) return;
  if ((body.size() - 1) * 8 > bits.size() - 1) return;  // longer than the flags need
  for (std::size_t i = 0; i < bits.size() && i / 8 < body.size(); ++i)
    bits[i] = (static_cast<unsigned char>(body[i / 8]) >> (7 - i % 8)) & 1;
}

int BitFieldPercent(const TBittorrentBitField& field) {
  if (field.bits.empty()) return 0;
  std::size_t set = std::count(field.bits.begin(), field.bits.end(), 1);
  return static_cast<int>(set * 100 / field.bits.size());
}

int CopyBitFieldPercent(const TBittorrentBitField& from, std::vector<std::uint8_t>& to) {
  to = from.bits;
  if (to.empty()) return 0;
  std::size_t set = std::count(to.begin(), to.end(), 1);
  return static_cast<int>((set * 100 + to.size() / 2) / to.size());
}

tbittorrentSource::tbittorrentSource() = default;
tbittorrentSource::~tbittorrentSource() = default;

void tbittorrentSource::queue_packet(std::unique_ptr<TBitTorrentOutPacket> packet) {
  if (!packet->priority) {
    outbox.push_back(std::move(packet));
    return;
  }
  std::size_t at = 0;
  for (std::size_t i = 0; i < outbox.size(); ++i)
    if (outbox[i]->priority || outbox[i]->started) at = i + 1;
  if (at == 0) at = outbox.size();  // none: at the end
  outbox.insert(outbox.begin() + static_cast<std::ptrdiff_t>(at), std::move(packet));
}

// --- Transfer ---------------------------------------------------------------------

tBittorrentTransfer::tBittorrentTransfer() : added_time(now_unix()), ban_reset_tick(core::ticks()) {}

tBittorrentTransfer::~tBittorrentTransfer() {
  pieces.clear();
  free_files(false);
  close_resume_file();
  trackers.clear();
  sources.clear();
  metadata_stream.reset();
  if (!metadata_file.empty()) (void)platform::remove_file(metadata_file);  // one already gone is no loss
}

bool tBittorrentTransfer::open_metadata_file() {
  const ByteString data = bt_data_folder();
  if (data.empty()) return false;
  ::mkdir((data + "Data").c_str(), 0700);
  ::mkdir((data + "Data/TempDl").c_str(), 0700);
  metadata_file = data + "Data/TempDl/META_" + tutil::bytes_to_hex(info_hash) + ".dat";
  auto opened = platform::LockedFile::create_plain(metadata_file, platform::LockedFile::Plain::Truncate, 0600);
  if (!opened) return false;
  metadata_stream = std::move(*opened);
  return true;
}

void tBittorrentTransfer::restart_metadata() {
  // A file that cannot be emptied is overwritten from its start by the
  // next pieces; its size no longer counts once metadata_size is 0.
  if (metadata_stream) (void)metadata_stream->truncate(0);
  metadata_size = 0;
}

void tBittorrentTransfer::metadata_received() {
  state = TransferState::preparing;
  error_code = TransferError::none;
  error_text.clear();
  ByteString bytes;
  if (metadata_stream && metadata_size > 0) {
    bytes.resize(static_cast<std::size_t>(metadata_size));
    auto n = metadata_stream->read_at(bytes.data(), bytes.size(), 0);
    if (!n) {
      // Not the metadata, and not a reason to throw the file away: the
      // transfer stops until the user starts it again.
      data_errno = n.error().code;
      error_code = TransferError::data_io;
      error_text = "Cannot read the metadata in \"" + metadata_file + "\": " + std::strerror(data_errno ? data_errno : EIO);
      state = TransferState::stopped;
      // Kept across a restart, which fetches the metadata again (the
      // resume file of a transfer without it: no pieces, no files).
      save_resume();
      return;
    }
    bytes.resize(*n);
  }
  if (crypto::TSha1::hash(bytes) != info_hash) {
    state = TransferState::fetching_metadata;
    restart_metadata();
    return;
  }
  TTorrentParser parser;
  const bool read = parser.Load(bytes);
  auto close_metadata = [this] { metadata_stream.reset(); };
  if (!read || !parser.refusal(true).empty()) {
    // Metadata that matches the hash but cannot describe its files: no
    // files are made, and the transfer stays stopped.
    close_metadata();
    state = TransferState::stopped;
    return;
  }
  ByteString name;
  if (!choose_download_name(parser.name, tutil::bytes_to_hex(info_hash), info_hash, name)) {
    close_metadata();  // a duplicate of a known transfer
    return;
  }
  const ByteString sync = bt_sync_folder();
  ::mkdir(sync.c_str(), 0700);
  if (parser.file_entries.size() > 1) ::mkdir((sync + name).c_str(), 0755);
  close_metadata();
  load_from_metadata(sync + name, parser);
  if (error_code == TransferError::data_io) {
    state = TransferState::stopped;  // the info file could not be kept: nothing may claim pieces
    return;
  }
  for (auto& f : files) {
    for (int tries = 0; !f->is_open() && tries < 500; ++tries)
      if (!f->reopen(false)) core::sleep_ms(10);
  }
  state = TransferState::downloading;
  // The connections stay: the engine applies the bit fields their peers sent
  // while the piece count was unknown (a peer that dialled in may be one we
  // could never reach ourselves).
  if (!metadata_file.empty()) (void)platform::remove_file(metadata_file);
  metadata_file.clear();
}

void tBittorrentTransfer::load_from_metadata(const ByteString& loc, const TTorrentParser& parser) {
  state = TransferState::preparing;
  error_code = TransferError::none;
  error_text.clear();
  location = loc;
  if (parser.announce_list.empty()) {
    add_tracker(parser.announce);
  } else {
    for (const auto& url : parser.announce_list) add_tracker(url);
  }
  comment = parser.comment;
  piece_length = parser.piece_length;
  total_size = parser.total_size;
  info_hash = parser.info_hash;
  is_private = parser.is_private;
  creation_date = parser.creation_unix;

  pieces.clear();
  if (piece_length > 0) {
    for (std::size_t i = 0; i < parser.pieces.size(); ++i) {
      std::int64_t off = static_cast<std::int64_t>(i) * piece_length;
      std::int64_t sz = piece_length;
      if (i + 1 == parser.pieces.size() && off + piece_length > total_size) sz = std::max<std::int64_t>(0, total_size - off);
      auto piece = std::make_unique<TBitTorrentChunk>(this, static_cast<std::uint32_t>(i),
                                                      static_cast<std::uint32_t>(sz), off);
      piece->hash = parser.pieces[i].hash;
      pieces.push_back(std::move(piece));
    }
  }

  files.clear();
  files_built = true;
  const ByteString sync = bt_sync_folder();
  if (parser.file_entries.size() == 1) {
    // One file: it lies at `location` itself, so its folder components are
    // not used (the resume file finds it there again).
    auto slash = location.rfind('/');
    ByteString name = slash == ByteString::npos ? location : location.substr(slash + 1);
    ByteString base = slash == ByteString::npos ? sync : location.substr(0, slash + 1);
    auto file = std::make_unique<TBitTorrentFile>(base, 0, true, this, parser.file_entries[0]->length, 0,
                                                  std::vector<ByteString>{ByteString(kIncomplete).append(name)});
    if (error_code == TransferError::none) {
      files.push_back(std::move(file));
      if (!save_info_file(parser.info_bytes)) return;
      save_resume();
      map_pieces_to_files();
    }
    return;
  }
  const auto paths = plan_file_paths(parser);
  for (std::size_t i = 0; i < parser.file_entries.size(); ++i) {
    const auto& entry = parser.file_entries[i];
    auto file = std::make_unique<TBitTorrentFile>(location, 0, true, this, entry->length, entry->offset, paths[i]);
    if (error_code != TransferError::none) return;
    files.push_back(std::move(file));
  }
  if (!save_info_file(parser.info_bytes)) return;
  save_resume();
  map_pieces_to_files();
}

bool tBittorrentTransfer::save_info_file(const ByteString& info) {
  // Durable before the resume file that it vouches for names the pieces.
  const ByteString name = info_file_name();
  if (name.empty() || info.empty()) return true;
  const ByteString data = bt_data_folder();
  ::mkdir((data + "Data").c_str(), 0700);
  ::mkdir((data + "Data/TempDl").c_str(), 0700);
  if (auto written = platform::replace_file(name, info, 0600); !written) {
    error_code = TransferError::data_io;
    data_errno = written.error().code ? written.error().code : EIO;
    error_text = "Cannot write \"" + name + "\": " + std::strerror(data_errno);
    return false;
  }
  return true;
}

TBitTorrentFile* tBittorrentTransfer::file_at(std::int64_t offset, int& index) const {
  index = -1;
  TBitTorrentFile* found = nullptr;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i]->offset <= offset) {
      found = files[i].get();
      index = static_cast<int>(i);
    }
  }
  return found;
}

int tBittorrentTransfer::read_data(void* buffer, std::int64_t length, std::int64_t offset, std::int64_t& left) {
  left = length;
  return across_files(*this, static_cast<char*>(buffer), offset, left, 2,
                      [](TBitTorrentFile& f, char* p, std::int64_t n, std::int64_t at) { return f.ReadAt(p, n, at); });
}

int tBittorrentTransfer::write_data(const void* buffer, std::int64_t length, std::int64_t offset,
                                    std::int64_t& left) {
  left = length;
  return across_files(*this, static_cast<const char*>(buffer), offset, left, 3,
                      [](TBitTorrentFile& f, const char* p, std::int64_t n, std::int64_t at) {
                        return f.WriteAt(p, n, at);
                      });
}

bool tBittorrentTransfer::has_source(std::uint32_t ip) const {
  for (const auto& s : sources)
    if (s->address == ip) return true;
  return false;
}

bool tBittorrentTransfer::source_allowed(std::uint32_t ip, std::uint16_t port) const {
  return !has_source(ip) && ip != own_external_address() && !overlay::is_blocked_address(ip) && ip != 0 && port != 0 &&
         !is_banned(ip);
}

void tBittorrentTransfer::append_source(std::uint32_t ip, const ByteString& address_text, std::uint16_t port,
                                        const ByteString& found_by, const ByteString& peer_id) {
  auto s = std::make_unique<tbittorrentSource>();
  s->address = ip;
  s->address_text = address_text;
  s->port = port;
  s->peer_id = peer_id;
  s->found_by = found_by;
  sources.push_back(std::move(s));
  create_source_row(*sources.back());
}

bool tBittorrentTransfer::add_source(std::uint32_t ip, std::uint16_t port, bool prefer, const ByteString& found_by,
                                     const ByteString& peer_id) {
  if (!source_allowed(ip, port)) return false;
  if (prefer) {
    drop_one_source();
  } else if (static_cast<int>(sources.size()) >= kMaxSources) {
    return false;
  }
  append_source(ip, core::turl::ip_to_text(ip), port, found_by, peer_id);
  return true;
}

bool tBittorrentTransfer::add_source_text(const ByteString& address, std::uint16_t port, const ByteString& found_by,
                                          const ByteString& peer_id) {
  in_addr parsed{};
  std::uint32_t ip = ::inet_aton(address.c_str(), &parsed) ? parsed.s_addr : 0;
  if (!source_allowed(ip, port)) return false;
  if (static_cast<int>(sources.size()) > kMaxSources - 1 && !drop_one_source()) return false;
  append_source(ip, address, port, found_by, peer_id);
  return true;
}

bool tBittorrentTransfer::drop_one_source() {
  if (static_cast<int>(sources.size()) <= kMaxSources - 1) return false;
  const bool finished = is_finished();
  std::stable_sort(sources.begin(), sources.end(), [finished](const auto& a, const auto& b) {
    auto ka = static_cast<std::uint32_t>(finished ? a->uploaded : a->downloaded);
    auto kb = static_cast<std::uint32_t>(finished ? b->uploaded : b->downloaded);
    return ka < kb;
  });
  for (auto& s : sources) {
    if (s->state != SourceState::connected && s->state != SourceState::to_remove) {
      s->state = SourceState::to_remove;
      return true;
    }
  }
  return false;
}

void tBittorrentTransfer::ban_address(std::uint32_t ip) {
  if (!banned_addresses) banned_addresses = std::make_unique<std::vector<ByteString>>();
  banned_addresses->push_back(tutil::u32_to_bytes(ip));
}

bool tBittorrentTransfer::is_banned(std::uint32_t ip) const {
  if (!banned_addresses) return false;
  return std::find(banned_addresses->begin(), banned_addresses->end(), tutil::u32_to_bytes(ip)) !=
         banned_addresses->end();
}

void tBittorrentTransfer::count_seeds_and_leeches() {
  seed_count = leech_count = 0;
  for (const auto& s : sources) {
    if (s->state != SourceState::connected) continue;
    if (s->progress >= 100) ++seed_count;
    else ++leech_count;
  }
}

bool tBittorrentTransfer::is_end_game() const {
  const std::int64_t remaining = total_size - downloaded;
  return remaining < total_size / 100 || remaining < 0x190000;
}

ByteString tBittorrentTransfer::bitfield_bytes() const {
  ByteString body((pieces.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i]->verified) body[i / 8] = static_cast<char>(body[i / 8] | (0x80 >> (i % 8)));
  return body;
}

void tBittorrentTransfer::map_pieces_to_files() {
  for (auto& p : pieces) {
    p->requested = 0;
    p->in_file = 0;
  }
  if (piece_length <= 0) return;
  for (auto& f : files) {
    std::int64_t running = 0;
    const std::int64_t f_end = f->offset + f->size;
    std::size_t first = static_cast<std::size_t>(f->offset / piece_length);
    for (std::size_t i = first; i < pieces.size(); ++i) {
      auto& p = *pieces[i];
      if (p.offset > f_end) break;
      const std::int64_t p_end = p.offset + p.size;
      if (p_end < f->offset) continue;
      const std::int64_t overlap = std::max<std::int64_t>(0, std::min(p_end, f_end) - std::max(p.offset, f->offset));
      if (p.verified) f->bytes_done += overlap;
      p.in_file = 1;
      if (running < 0x500000) {
        p.priority = 1;
        running += overlap;
      }
    }
  }
}

void tBittorrentTransfer::add_piece_bytes_to_files(const TBitTorrentChunk& piece) {
  const std::int64_t p_end = piece.offset + piece.size;
  for (auto& f : files) {
    const std::int64_t overlap =
        std::min(p_end, f->offset + f->size) - std::max(piece.offset, f->offset);
    if (overlap > 0) f->bytes_done += overlap;
  }
}

void tBittorrentTransfer::next_tracker() {
  ++current_tracker;
  if (current_tracker >= static_cast<std::int32_t>(trackers.size())) current_tracker = 0;
}

void tBittorrentTransfer::add_tracker(const ByteString& url) {
  if (url.size() <= 9) return;
  for (const auto& t : trackers)
    if (t->url == url) return;
  trackers.push_back(std::make_unique<TBitTorrentTracker>(url, this));
  if (trackers.size() > 1) overlay::shuffle_from(trackers, 0);
}

bool tBittorrentTransfer::complete() {
  // The final name of each file that still has its temporary one; empty
  // for a file renamed already.
  std::vector<ByteString> finals(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = *files[i];
    const auto slash = f.path.rfind('/');
    const std::size_t at = f.path.find(kIncomplete, slash == ByteString::npos ? 0 : slash);
    if (f.final_name || slash == ByteString::npos || at != slash + 1) continue;
    finals[i] = f.path;
    finals[i].erase(at, sizeof(kIncomplete) - 1);
  }
  auto failed = [](const ByteString& from, const ByteString& to, int error) {
    return "Cannot rename \"" + from + "\" to \"" + to + "\": " + std::strerror(error);
  };
  // Something already at a final name is somebody's: it is never replaced,
  // and then no file is renamed, so the download stays whole under its
  // temporary names until the way is clear.
  ByteString failure;
  for (std::size_t i = 0; i < files.size() && failure.empty(); ++i) {
    struct stat st {};
    if (!finals[i].empty() && ::lstat(finals[i].c_str(), &st) == 0) failure = failed(files[i]->path, finals[i], EEXIST);
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& f = *files[i];
    f.close();
    f.stamp_write_time();
    if (failure.empty() && !finals[i].empty()) {
      const auto slash = f.path.rfind('/');
      const ByteString folder = f.path.substr(0, slash + 1);
      int error = 0;
      const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        error = errno;
      } else {
        // Never over anything (a name taken since the look above).
        if (auto moved = platform::rename_new_file_at(dir, f.path.substr(slash + 1), dir, finals[i].substr(slash + 1));
            !moved) {
          error = moved.error().code ? moved.error().code : EIO;
        } else {
          f.path = finals[i];
          f.final_name = true;
          // The resume file saved next names the file without the prefix.
          (void)platform::sync_folder_at(dir);
        }
        ::close(dir);
      }
      if (error) failure = failed(f.path, finals[i], error);
    }
    f.reopen(true);
  }
  if (!failure.empty()) {
    // Not complete: a file under its temporary name is no finished download.
    state = TransferState::stopped;
    error_code = TransferError::rename_failed;
    error_text = failure;
    save_resume();
    return false;
  }
  state = TransferState::complete;
  if (error_code == TransferError::rename_failed) {
    error_code = TransferError::none;
    error_text.clear();
  }
  save_resume();
  return true;
}

void tBittorrentTransfer::free_files(bool delete_them) {
  for (auto& f : files) {
    if (delete_them) f->close_and_delete();
    else f->close();
  }
  files.clear();
}

void tBittorrentTransfer::copy_piece_flags_to_row() {
  if (!status_row || status_row->piece_flags.size() != pieces.size()) return;
  for (std::size_t i = 0; i < pieces.size(); ++i) status_row->piece_flags[i] = pieces[i]->verified;
}

void tBittorrentTransfer::make_status_row() {
  auto row = std::make_unique<TransferStatusRow>();
  row->transfer = this;
  auto slash = location.rfind('/');
  row->display_name = slash == ByteString::npos ? location : location.substr(slash + 1);
  row->location = files.size() == 1 ? files[0]->path : location;
  if (!trackers.empty()) {
    const auto i = static_cast<std::size_t>(std::max(0, current_tracker));
    row->tracker_text = trackers[std::min(i, trackers.size() - 1)]->url;
  }
  row->total_size = total_size;
  row->downloaded = received;
  row->uploaded = uploaded;
  row->info_hash = info_hash;
  row->hash_key = tutil::hash_sum16(info_hash);
  row->state = state;
  row->piece_flags.assign(pieces.size(), 0);
  row->piece_length = piece_length;
  row->seconds_active = seconds_active;
  row->error_text = error_text;
  status_row = std::move(row);
  copy_piece_flags_to_row();
}

void tBittorrentTransfer::create_source_row(tbittorrentSource& source) {
  auto row = std::make_unique<SourceStatusRow>();
  row->source = &source;
  row->address_text = source.address_text;
  row->port = source.port;
  row->peer_id = source.peer_id;
  row->found_by = source.found_by;
  row->state = source.state;
  row->bitfield = std::make_unique<TBittorrentBitField>(pieces.size());
  row->total_size = total_size;
  row->piece_length = piece_length;
  source.status_row = std::move(row);
}

}  // namespace nelvo::bt
