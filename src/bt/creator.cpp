#include "bt/creator.h"
#include "bt/seams.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "bt/engine.h"
#include "bt/metainfo.h"
#include "bt/transfer.h"
#include "core/clock.h"
#include "core/thread.h"
#include "core/util.h"
#include "crypto/sha1.h"
#include "fs/fs.h"
#include "overlay/kzar.h"
#include "share/bt_services.h"

namespace nelvo::bt {

using core::tutil;

namespace {

std::mutex g_creators_lock;
std::function<void(const ByteString&)> g_log;

void write_log(const ByteString& line) {
  if (g_log)
    g_log(line);
  else
    std::fprintf(stderr, "bittorrent: %s\n", line.c_str());
}
std::vector<std::unique_ptr<TBitTorrentTransferCreator>> g_creators;
std::function<void(tBittorrentTransfer*)> g_engine_starter;

bool file_exists(const ByteString& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

ByteString base_name_without_ext(const ByteString& path) {
  auto slash = path.rfind('/');
  ByteString name = slash == ByteString::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != ByteString::npos) name.resize(dot);
  return name;
}

// Held while a creator looks for and makes its copy in the sync folder, so
// that two creators of one file share it once.
std::mutex g_share_lock;

// Copies an accepted ".torrent" file into the sync folder, unless a file of
// its name is there already, hashes the copy and offers it: the share DHT's
// publish queue, and the hub's share list, from which the upload server
// serves it and the routers learn of it. Errors along the way are absorbed:
// the transfer does not depend on its file being shared.
void share_accepted_file(const WideString& path) {
  try {
    const ByteString source = wide_to_utf8(path);
    const ByteString sync = bt_sync_folder();
    if (sync.empty() || !fs::g_fs) return;
    auto slash = source.rfind('/');
    const ByteString file_name = slash == ByteString::npos ? source : source.substr(slash + 1);
    const ByteString copy = sync + file_name;
    {
      std::lock_guard lock(g_share_lock);
      struct stat st {};
      if (::lstat(copy.c_str(), &st) == 0) return;
      ::mkdir(sync.c_str(), 0700);
      fs::g_fs->copy_file(path, utf8_to_wide(copy), false);
    }
    const std::uint64_t size = fs::tfs::file_size(path);
    const HashedFile hashed = transfer_creation::hash_torrent_file(utf8_to_wide(copy), size);
    if (hashed.hash.size() != 20) return;

    overlay::record_shared_file record;
    record.hash = hashed.hash;
    record.key = tutil::hash_sum16(hashed.hash);
    record.piece_table_hash = hashed.piece_table_hash;
    record.path = copy;
    record.extension = ".torrent";
    ByteString title = file_name;
    while (!title.empty() && static_cast<unsigned char>(title.back()) <= ' ') title.pop_back();
    while (!title.empty() && static_cast<unsigned char>(title.front()) <= ' ') title.erase(0, 1);
    record.title = title.size() > 8 ? title.substr(0, title.size() - 8) : ByteString();
    record.size = size;
    record.date_added = local_now_unix() / 86400.0 + 25569.0;
    record.category = tutil::media_type_name(0);
    record.media_label = record.category;
    record.media_type = overlay::MediaType::other;
    record.shared = 1;
    record.catalogue = 1;  // the record's last flag
    record.piece_table_offset = hashed.piece_table_offset;

    share::tdht::publish_file(record, false);
    // The hub's share list is the main thread's: the upload server offers
    // the file from it and the routers learn of it from its catalogue.
    core::Thread::Synchronize([&record] {
      if (overlay::g_kzar) overlay::g_kzar->add_shared_record(record);
    });
  } catch (const std::exception&) {
  }
}

}  // namespace

TBitTorrentTransferCreator::TBitTorrentTransferCreator(const WideString& torrent_path,
                                                       std::function<void(const WideString&)> refused)
    : m_path(torrent_path), m_refused(std::move(refused)) {}

TBitTorrentTransferCreator::~TBitTorrentTransferCreator() {
  Terminate();
  WaitFor();
}

void TBitTorrentTransferCreator::Execute() {
  const ByteString path = wide_to_utf8(m_path);
  TTorrentParser parser;
  const bool read = parser.LoadFile(path);
  if (const WideString why = parser.refusal(); !read || !why.empty()) {
    if (m_refused) m_refused(why.empty() ? WideString(u"Error parsing file; does not appear to be valid bencoded metainfo") : why);
    return;
  }
  share_accepted_file(m_path);

  const ByteString sync = bt_sync_folder();
  if (sync.empty()) return;
  ByteString name;
  if (!choose_download_name(parser.name, base_name_without_ext(path), parser.info_hash, name)) return;

  ::mkdir(sync.c_str(), 0700);
  if (parser.file_entries.size() > 1 && ::mkdir((sync + name).c_str(), 0755) != 0) return;

  m_transfer = std::make_unique<tBittorrentTransfer>();
  try {
    m_transfer->load_from_metadata(sync + name, parser);
  } catch (const std::exception&) {
    m_transfer.reset();
    return;
  }
  if (is_resume_error(m_transfer->error_code)) {
    m_transfer.reset();
    return;
  }
  // A transfer whose files could not all be placed is dropped too; the
  // resume file was not written for it.
  if (m_transfer->error_code != TransferError::none) {
    m_transfer.reset();
    return;
  }
  tBittorrentTransfer* transfer = m_transfer.get();
  Synchronize([transfer] { transfer->make_status_row(); });
  for (auto& f : transfer->files) {
    for (int tries = 0; !f->is_open() && tries < 500 && !Terminated(); ++tries) {
      if (!f->reopen(false)) core::sleep_ms(10);
    }
  }
  transfer->state = TransferState::downloading;
  tBittorrentTransfer* handed = m_transfer.release();
  Synchronize([handed] { transfer_creation::hand_over(handed); });
}

namespace transfer_creation {

void set_engine_starter(std::function<void(tBittorrentTransfer*)> starter) { g_engine_starter = std::move(starter); }

void set_log(std::function<void(const ByteString& line)> log) { g_log = std::move(log); }

}  // namespace transfer_creation

bool seams::engine_starter_filled() { return static_cast<bool>(g_engine_starter); }

namespace transfer_creation {

void hand_over(tBittorrentTransfer* transfer) {
  {
    std::lock_guard lock(hand_over_lock());
    auto& hub = hand_over_lists();
    if (!hub.new_transfers) hub.new_transfers = std::make_unique<core::TSafeList>();
    if (!hub.bt_sockets) hub.bt_sockets = std::make_unique<core::TSafeList>();
    if (hub.new_transfers->IndexOf(transfer) < 0) hub.new_transfers->Add(transfer);
  }
  if (g_engine_starter) g_engine_starter(transfer);
}

void wait_for_creators() {
  std::vector<std::unique_ptr<TBitTorrentTransferCreator>> all;
  {
    std::lock_guard lock(g_creators_lock);
    all.swap(g_creators);
  }
  for (auto& c : all) c->WaitFor();
}

HashedFile hash_torrent_file(const WideString& path, std::uint64_t expected_size) {
  HashedFile out;
  int fd = ::open(wide_to_utf8(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < expected_size) {
    ::close(fd);
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint32_t piece = size > 1024 ? share::tsync_pieces::piece_size_for(size) : 0;
  // The piece table is built in memory (20 bytes a piece: 80 KiB for a
  // 16 GiB file): "hash.tmp" belongs to the indexing run, which may be
  // hashing another file at this moment.
  ByteString table;
  crypto::TSha1 whole;
  auto piece_sha = std::make_unique<crypto::TSha1>();
  std::uint64_t in_piece = 0;
  std::vector<char> buffer(64 * 1024);
  auto flush_piece = [&] {
    piece_sha->Final();
    table += piece_sha->GetDigest();
    piece_sha = std::make_unique<crypto::TSha1>();
    in_piece = 0;
  };
  bool read_failed = false;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed = true;
    if (n <= 0) break;
    whole.Update(buffer.data(), static_cast<std::size_t>(n));
    if (piece) {
      std::size_t at = 0;
      while (at < static_cast<std::size_t>(n)) {
        std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n) - at, piece - in_piece);
        piece_sha->Update(buffer.data() + at, take);
        in_piece += take;
        at += take;
        if (in_piece == piece) flush_piece();
      }
    }
  }
  ::close(fd);
  // A read error is no hash: the hash of what was read before it would name
  // a file that does not exist.
  if (read_failed) return out;
  whole.Final();
  out.hash = whole.GetDigest();
  if (piece) {
    if (in_piece > 0) flush_piece();
    out.piece_table_hash = crypto::TSha1::hash(table);
    out.piece_table_offset = share::tsync_pieces::append_piece_table(out.hash, table);
  }
  return out;
}

void add_torrent_file(const WideString& path, std::function<void(const WideString&)> refused) {
  try {
    if (!file_exists(wide_to_utf8(path))) return;
    // The creator decides: only a file it accepts is copied and shared
    // (share_accepted_file), so a refused one leaves nothing behind.
    std::lock_guard lock(g_creators_lock);
    std::erase_if(g_creators, [](const auto& c) { return c->Finished(); });
    g_creators.push_back(std::make_unique<TBitTorrentTransferCreator>(path, std::move(refused)));
    g_creators.back()->Start();
  } catch (const std::exception&) {
    // Errors along the way are absorbed: the caller relies on nothing.
  }
}

int scan_resume_files() {
  const ByteString data = bt_data_folder();
  if (data.empty()) return 0;
  const ByteString folder = data + "Data/TempDl/";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  std::vector<ByteString> names;
  while (dirent* e = ::readdir(dir)) {
    ByteString n = e->d_name;
    if (n == "." || n == ".." || n.size() < 12) continue;
    if (n.compare(0, 8, "PBTHash_") != 0 || n.compare(n.size() - 4, 4, ".dat") != 0) continue;
    struct stat st {};
    if (::lstat((folder + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(n);
  }
  ::closedir(dir);

  int counted = 0, handed = 0;
  for (const auto& n : names) {
    if (counted > 500) break;
    const ByteString hex = n.substr(8, n.size() - 12);
    ++counted;
    if (hex.size() != 40) continue;
    auto transfer = std::make_unique<tBittorrentTransfer>();
    transfer->info_hash = tutil::hex_to_bytes(hex);
    transfer->load_resume();
    if (is_resume_error(transfer->error_code)) {
      // Freed; its resume file stays as it is.
      if (!transfer->error_text.empty()) write_log(transfer->error_text);
      --counted;
      continue;
    }
    tBittorrentTransfer* t = transfer.release();
    if (!core::Thread::Synchronize([t] {
          t->make_status_row();
          hand_over(t);
        }))
      delete t;
    ++handed;
  }
  return handed;
}

}  // namespace transfer_creation
}  // namespace nelvo::bt
