#include "vfs/disk_page_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "vfs/compression.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

std::function<void(TVFSCommitPoint)> g_commit_probe;

namespace {

// Runs `work` inside one run of the maps, which writes them once at its
// end; a failure of `work` still ends the run (its own failure then
// yields to the first) and goes on to the caller.
template <class Work>
void in_one_run(TVFSDatabaseFreeSpaceManager& maps, Work&& work) {
  maps.BeginRun();
  try {
    work();
  } catch (...) {
    try {
      maps.EndRun();
    } catch (...) {
    }
    throw;
  }
  maps.EndRun();
}

constexpr std::int32_t kJournalHeaderSize = 132;
// Version 2 adds the counter record; a journal of version 1 (page images
// only) reads the same way.
constexpr char kJournalMagic[8] = {'V', 'F', 'S', 'J', 'R', 'N', 'L', '2'};
constexpr char kJournalMagicV1[8] = {'V', 'F', 'S', 'J', 'R', 'N', 'L', '1'};
// A counter record: -1 - page number, the page's old counter, the CRC32 of
// those 8 bytes. A page record: the page number, its image, the CRC32 of both.
constexpr std::size_t kCounterRecordSize = 12;
// Data area offsets inside a page header.
constexpr int kCounterAt = 4;
constexpr int kDataCrcAt = 14;
constexpr int kCipherAt = 20;
// Where TVFSFileHeader::Pack puts the change counter and the commit state.
constexpr int kChangeCounterAt = 38;
constexpr int kCommitStateAt = 42;

// The list of a manager's uncommitted allocations: a header (the magic, the
// page size, the CRC32 of both), then records of a page number (or -1 -
// page number: the page left the list) and the CRC32 of those 4 bytes.
constexpr char kPendingMagic[8] = {'V', 'F', 'S', 'P', 'E', 'N', 'D', '1'};
constexpr std::int64_t kPendingHeaderSize = 16;
constexpr std::size_t kPendingRecordSize = 8;
constexpr const char* kPendingInfix = "-pages-";

// The counter after one more change: it wraps, never overflows.
std::int32_t next_change_counter(std::int32_t counter) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(counter) + 1u);
}

}  // namespace

const char* CommitPointName(TVFSCommitPoint point) {
  switch (point) {
    case TVFSCommitPoint::JournalCreated: return "journal created";
    case TVFSCommitPoint::JournalRecordWritten: return "journal record written";
    case TVFSCommitPoint::JournalSynced: return "journal synced";
    case TVFSCommitPoint::StateOneWritten: return "commit state 1 written";
    case TVFSCommitPoint::FreesDone: return "frees done";
    case TVFSCommitPoint::PageWritten: return "page written";
    case TVFSCommitPoint::PagesSynced: return "pages synced";
    case TVFSCommitPoint::StateTwoWritten: return "commit state 2 written";
    case TVFSCommitPoint::JournalRemoving: return "journal about to be removed";
    case TVFSCommitPoint::JournalRemoved: return "journal removed";
  }
  return "?";
}

std::string JournalName(const std::string& database_name, int slot) {
  return database_name + (slot == 0 ? "-journal" : "-journal2");
}

namespace {
bool name_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

bool JournalLeft(const std::string& database_name) {
  return name_exists(JournalName(database_name, 0)) || name_exists(JournalName(database_name, 1));
}

bool EncryptPageData(TVFSCryptoAlgorithm id, void* buffer, std::int32_t length, const TVFSPassword& password) {
  return EncryptDatabaseBuffer(id, password.Password, buffer, length);
}

bool DecryptPageData(TVFSCryptoAlgorithm id, void* buffer, std::int32_t length, const TVFSPassword& password) {
  return DecryptDatabaseBuffer(id, password.Password, buffer, length);
}

// The seam the free-space maps reach the file through.
class TVFSDiskPageManager::Owner final : public TVFSFreeSpaceOwner {
 public:
  explicit Owner(TVFSDiskPageManager& m) : m(m) {}
  std::int32_t PageSize() const override { return m.m_header.PageSize; }
  std::int32_t ExtentSize() const override { return m.m_header.ExtentSize; }
  void ReloadHeader(std::int32_t& page_count, std::int32_t& last_used) override {
    m.ReadHeader();
    page_count = m.m_header.PageCount;
    last_used = m.m_header.LastUsedPage;
  }
  void SaveHeader(std::int32_t page_count, std::int32_t last_used) override {
    if (page_count == m.m_header.PageCount && last_used == m.m_header.LastUsedPage) return;
    m.m_header.PageCount = page_count;
    m.m_header.LastUsedPage = last_used;
    m.WriteHeader();
  }
  bool LockDatabase() override { return m.LockDatabase(); }
  void UnlockDatabase() override { m.UnlockDatabase(); }
  std::int32_t GrowFile(std::int32_t pages) override { return m.AddPages(pages); }
  std::int32_t ShrinkFile(std::int32_t pages) override {
    m.RemovePages(pages);
    return m.m_header.PageCount;
  }
  void InternalReadPage(std::int32_t page, void* buffer) override {
    m.m_file.ReadBufferChecked(buffer, 10474, m.GetPagePosition(page), m.PageSize());
  }
  void InternalWritePage(std::int32_t page, const void* buffer) override {
    m.journal_guard(page);
    m.m_file.WriteBuffer(buffer, 10475, m.GetPagePosition(page), m.PageSize());
  }
  void BeforeMapsWritten() override { m.pending_before_maps(); }
  void AfterMapsWritten() override { m.pending_after_maps(); }

 private:
  TVFSDiskPageManager& m;
};

TVFSDiskPageManager::TVFSDiskPageManager() : TVFSPageManager(4096, kPageHeaderSize), m_owner(new Owner(*this)) {
  m_header = NewFileHeader(4096, 8);
  // A transaction of any size holds at most this many changed pages in
  // memory (4 MB of 4 KB pages) beside the shared cache; the rest wait in
  // the spill file.
  SpillLimit = 1024;
}

TVFSDiskPageManager::~TVFSDiskPageManager() { Close(); }

void TVFSDiskPageManager::Close() {
  journal_abort();
  // A commit without flush left its journal: it goes once the file is
  // synced. Best effort: the next opener does the same.
  if (m_file.IsOpen() && !ReadOnly() && !m_file.ConnectionLost() && JournalLeft(m_file.FileName())) {
    try {
      if (LockDatabase()) {
        try {
          ReadHeader();
          if (m_header.CommitState == TVFSCommitState::clean) remove_stale_journals();
        } catch (...) {
        }
        UnlockDatabase();
      }
    } catch (...) {
    }
  }
  pending_close();
  if (m_file.IsOpen()) {
    try {
      m_file.CloseFile();
    } catch (...) {
    }
  }
  m_free_space.reset();
  m_cipher = nullptr;
  m_lock_depth = 0;
  // Cached pages belong to the file just closed. Uncommitted ones (a
  // caller's fault, reported by the base) stay until the object goes.
  try {
    TVFSPageManager::Close();
  } catch (const sql::EVFSException&) {
  }
}

void TVFSDiskPageManager::check_open(std::int32_t code) const {
  if (!m_file.IsOpen()) Raise(code, "Error - UID file is not opened.");
}

void TVFSDiskPageManager::ReadHeader() {
  check_open(10459);
  unsigned char raw[kFileHeaderSize] = {};
  m_file.ReadBufferChecked(raw, 10464, m_base, kFileHeaderSize);
  m_header = TVFSFileHeader::Unpack(raw);
}

bool TVFSDiskPageManager::CommittedCounter(std::uint32_t& counter) {
  if (!MultiUser || !m_file.IsOpen() || m_file.ConnectionLost()) return false;
  platform::LockedFile* handle = m_file.Handle();
  if (!handle) return false;
  auto view = handle->map_head(static_cast<std::size_t>(m_base) + kFileHeaderSize);
  if (!view) return false;
  const volatile unsigned char* h = *view + m_base;
  // The state before the counter: a header write copies forward, so a state
  // seen new comes with its new counter.
  const std::uint8_t state = h[kCommitStateAt];
  std::atomic_thread_fence(std::memory_order_acquire);
  unsigned char raw[4];
  for (int i = 0; i < 4; ++i) raw[i] = h[kChangeCounterAt + i];
  std::atomic_thread_fence(std::memory_order_acquire);
  if (state != static_cast<std::uint8_t>(TVFSCommitState::clean)) return false;
  counter = core::load_le<std::uint32_t>(raw);
  return true;
}

void TVFSDiskPageManager::BeginOptimisticRead(std::uint32_t counter) {
  m_optimistic = true;
  m_optimistic_failed = false;
  m_optimistic_counter = counter;
}

void TVFSDiskPageManager::check_optimistic() {
  if (!m_optimistic) return;
  std::uint32_t counter = 0;
  if (CommittedCounter(counter) && counter == m_optimistic_counter) return;
  m_optimistic_failed = true;
  throw TVFSStaleRead{};
}

void TVFSDiskPageManager::WriteHeader() {
  check_open(10460);
  const ByteString bytes = m_header.Pack();
  m_file.WriteBuffer(bytes.data(), 10462, m_base, kFileHeaderSize);
}

void TVFSDiskPageManager::ReadInfoBlock() {
  check_open(30436);
  unsigned char raw[kInfoBlockSize] = {};
  m_file.ReadBufferChecked(raw, 30439, m_info_pos, kInfoBlockSize);
  m_info = TVFSInfoBlock::Unpack(raw);
}

void TVFSDiskPageManager::WriteInfoBlock() {
  check_open(30437);
  const ByteString bytes = m_info.Pack();
  m_file.WriteBuffer(bytes.data(), 30438, m_info_pos, kInfoBlockSize);
}

void TVFSDiskPageManager::ReadReservedLength() {
  check_open(30441);
  unsigned char raw[2] = {};
  m_file.ReadBufferChecked(raw, 30442, m_reserved_pos, 2);
  m_reserved_length = core::load_le<std::int16_t>(raw);
}

void TVFSDiskPageManager::WriteReservedArea() {
  check_open(30443);
  unsigned char raw[kReservedAreaSize] = {};
  core::store_le(raw, std::int16_t{kReservedAreaSize});
  m_reserved_length = kReservedAreaSize;
  m_file.WriteBuffer(raw, 30444, m_reserved_pos, kReservedAreaSize);
}

void TVFSDiskPageManager::setup_open_state() {
  SetPageSize(m_header.PageSize);
  m_next_id_pos = m_reserved_pos + m_reserved_length;
  m_page0_pos = m_next_id_pos + 4;
  m_cipher = IsEncrypted() ? MakeDatabaseCipher(m_password.Algorithm, m_password.Password) : nullptr;
  m_ro_offset = TVFSRandom::Instance().Next(10000);
  m_ro_count = 0;
}

void TVFSDiskPageManager::CreateDatabase(const std::string& name, const TVFSPassword& password,
                                         std::int16_t extent_size, std::int32_t page_size) {
  if (m_file.IsOpen()) RaiseFmt(10461, "Error - UID file %s is in use.", m_file.FileName());
  // The header stores the page size in 16 bits, and a page holds at least its header.
  if (page_size <= kPageHeaderSize || page_size > 65535 || extent_size < 1) Raise(20237, "Invalid UID format");
  const bool encrypted = !password.Password.empty();
  // An unknown id would store pages in the clear under an "encrypted" header.
  if (encrypted && VFSCryptoAlgorithm(password.Algorithm) == nullptr)
    RaiseFmt(20306, "Unknown cipher algorithm id: %d", password.Algorithm);
  m_password = password;
  m_base = 0;
  m_info_pos = kInfoBlockOffset;
  m_reserved_pos = kReservedAreaOffset;
  m_needs_repair = false;
  m_exclusive = true;
  m_file.CreateFile(name);
  m_header = NewFileHeader(static_cast<std::uint16_t>(page_size), static_cast<std::uint16_t>(extent_size));
  m_header.Encrypted = encrypted ? 0xFF : 0;
  m_info = TVFSInfoBlock{};
  if (encrypted) {
    m_info.CipherAlgorithm = password.Algorithm;
    for (auto& b : m_info.CheckBytes) b = static_cast<std::uint8_t>(TVFSRandom::Instance().Next(255));
    m_info.CheckCRC = CRC32(0, m_info.CheckBytes, sizeof m_info.CheckBytes);
    TVFSInfoBlock stored = m_info;
    EncryptPageData(password.Algorithm, stored.CheckBytes, sizeof stored.CheckBytes, password);
    std::swap(stored, m_info);
    WriteHeader();
    WriteInfoBlock();
    std::swap(stored, m_info);  // memory keeps the check bytes clear
  } else {
    WriteHeader();
    WriteInfoBlock();
  }
  WriteReservedArea();
  setup_open_state();
  InitNextObjectID();
  m_free_space = std::make_unique<TVFSDatabaseFreeSpaceManager>(*m_owner);
  try {
    recover_dead_allocations(false);
  } catch (const sql::EVFSException&) {
  }
}

bool TVFSDiskPageManager::IsFileReadOnly(const std::string& name, bool& multi_user) {
  // Read-only on Linux is what the permissions and the mount allow: a file
  // that cannot be opened for writing.
  const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EROFS || errno == EPERM) multi_user = false;
    return true;
  }
  ::close(fd);
  return false;
}

void TVFSDiskPageManager::OpenDatabase(const std::string& name, const TVFSPassword& password, bool& multi_user,
                                       bool exclusive, bool& needs_repair, bool& read_only) {
  if (m_file.IsOpen()) RaiseFmt(10462, "Error - UID file %s is in use.", m_file.FileName());
  m_password = password;
  needs_repair = false;
  m_needs_repair = false;
  std::error_code error;
  if (!read_only && std::filesystem::exists(name, error)) read_only = IsFileReadOnly(name, multi_user);
  m_exclusive = exclusive;
  std::uint8_t access = 0, share = 1;
  if (!read_only) {
    access = 1;
    if (exclusive) {
      share = 0;
      multi_user = false;
    }
  }
  MultiUser = multi_user;
  m_file.OpenFile(name, access, share);

  m_base = 0;
  m_info_pos = kInfoBlockOffset;
  m_reserved_pos = kReservedAreaOffset;
  // The lock byte is taken at offset 360 to look for the database start, then
  // moved to the real base before the header is read.
  if (!TryWithRetries(4500, 20, [&] { return LockDatabase(); })) Raise(20230, "UID is locked");
  std::int64_t base = 0;
  if (!m_file.FindDatabaseStart(base)) base = 0;
  if (base != 0) {
    UnlockDatabase();
    m_base = base;
    m_info_pos = base + kInfoBlockOffset;
    m_reserved_pos = base + kReservedAreaOffset;
    if (!TryWithRetries(4500, 20, [&] { return LockDatabase(); })) Raise(20230, "UID is locked");
  }
  try {
    ReadHeader();
    if (!m_header.HasSignature()) {
      char found[17] = {};
      std::memcpy(found, m_header.Signature, 16);
      RaiseFmt(10470, "Invalid file format. Found signature: '%s', expected: '%s'", found, "VFS");
    }
    if (m_header.HeaderLength < kFileHeaderSize || m_header.PageSize <= kPageHeaderSize ||
        m_header.ExtentSize < 1)
      Raise(20237, "Invalid UID format");
    m_info_pos = m_base + m_header.HeaderLength;
    m_reserved_pos = m_info_pos + kInfoBlockSize;
    ReadInfoBlock();
    if (IsEncrypted()) {
      if (VFSCryptoAlgorithm(m_info.CipherAlgorithm) == nullptr) Raise(20237, "Invalid UID format");
      m_password.Algorithm = m_info.CipherAlgorithm;
      DecryptPageData(m_password.Algorithm, m_info.CheckBytes, sizeof m_info.CheckBytes, m_password);
      if (CRC32(0, m_info.CheckBytes, sizeof m_info.CheckBytes) != m_info.CheckCRC)
        Raise(30445, "Cannot open UID - incorrect password");
    }
    if (m_info_pos + m_info.Length != m_reserved_pos) Raise(20237, "Invalid UID format");
    ReadReservedLength();
    if (m_reserved_length < 5) Raise(20237, "Invalid UID format");  // the lock bytes live there
    setup_open_state();
    // The lock byte moves with a reserved area of another length.
    needs_repair = !RecoverLocked();
    if (m_header.PageCount < 0 || m_header.LastUsedPage >= m_header.PageCount ||
        (!needs_repair && !settle_count_past_end()))
      Raise(20237, "Invalid UID format");
    m_free_space = std::make_unique<TVFSDatabaseFreeSpaceManager>(*m_owner);
    if (!needs_repair && !ReadOnly()) {
      // Best effort: damaged maps are the check's and the repair's to find.
      settle_left_journals();
      try {
        recover_dead_allocations();
      } catch (const sql::EVFSException&) {
      }
      try {
        if (m_free_space->SettleHeader()) m_file.FlushFileBuffers();
      } catch (const sql::EVFSException&) {
      }
    }
  } catch (...) {
    m_free_space.reset();
    UnlockDatabase();
    throw;
  }
  UnlockDatabase();
}

bool TVFSDiskPageManager::settle_count_past_end() {
  const std::int64_t size = m_file.GetSize();
  const std::int64_t page0 = GetPagePosition(0);
  if (size >= page0 + static_cast<std::int64_t>(m_header.PageCount) * PageSize()) return true;
  // A power cut that kept a header's larger page count but not the file's
  // growth (an allocation's, before any commit synced it), or the cut of a
  // give-back of an older version, which cut the file before it wrote the
  // smaller count. Committed pages never lie there: a commit syncs its
  // pages, and the size with them, before its state 2. So when none of the
  // pages past the end is used, or only pages a dead writer's list names
  // (pages it took and never committed, which that give-back was giving
  // back), nothing is lost, and the count comes down to what the file
  // holds. Any other used one may be committed data a copy cut short lost:
  // refused. Only whole pages: every size this engine gives a file is one.
  if (size < page0 || (size - page0) % PageSize() != 0) return false;
  const auto in_file = static_cast<std::int32_t>((size - page0) / PageSize());
  // Every page past the end is looked at, in each map that covers it: a
  // copy cut short at a map's boundary has nothing of its last map in the
  // file, and the pages that later maps cover are just as lost.
  std::unordered_set<std::int32_t> uncommitted;
  bool listed = false;
  auto dead = [&](std::int32_t n) {
    if (!listed) {
      uncommitted = dead_listed();
      listed = true;
    }
    return uncommitted.contains(n);
  };
  const std::int32_t bits = (PageSize() - kPageHeaderSize) * 8;
  const std::int32_t first_map = in_file / bits * bits;
  std::int32_t unmapped_from = first_map;
  if (first_map < in_file) {
    // The PFS page of the file's last pages is in the file: its bits say
    // which of the pages past the end it maps are used.
    std::vector<unsigned char> pfs(static_cast<std::size_t>(PageSize()));
    m_file.ReadBufferChecked(pfs.data(), 10474, GetPagePosition(first_map), PageSize());
    for (std::int32_t n = in_file; n < std::min(m_header.PageCount, first_map + bits); ++n) {
      const std::int32_t bit = n - first_map;
      if (((pfs[static_cast<std::size_t>(kPageHeaderSize + bit / 8)] >> (bit % 8)) & 1) == 0) continue;
      if (!dead(n)) return false;
    }
    unmapped_from = first_map + bits;
  }
  // The maps that lie past the end themselves: a growth that crossed a
  // map's boundary made them, and neither they nor the growth reached the
  // disk. What they marked used cannot be read; the header's last used page
  // bounds it (written with the count, after the pages were taken), and
  // every page up to it that is not a map page must be one a dead writer's
  // list names. A copy cut there lost the committed pages those maps mark,
  // which no list names.
  if (unmapped_from < m_header.PageCount) {
    TVFSDatabaseFreeSpaceManager maps(*m_owner);
    for (std::int32_t n = unmapped_from; n <= std::min(m_header.LastUsedPage, m_header.PageCount - 1); ++n)
      if (!maps.IsMapPage(n) && !dead(n)) return false;
  }
  // A reader reads what the file holds (a page past its end is a failed
  // read); a writer writes the count, and the settling of the maps that
  // follows clears their marks past the end and finds the last used page.
  if (ReadOnly()) return true;
  m_header.PageCount = in_file;
  m_header.LastUsedPage = std::min(m_header.LastUsedPage, in_file - 1);
  WriteHeader();
  m_file.FlushFileBuffers();
  return true;
}

// --- pages -------------------------------------------------------------------------

std::int64_t TVFSDiskPageManager::GetPagePosition(std::int32_t page_no) const {
  if (page_no < 0) RaiseFmt(10471, "Invalid PageNo = %d", page_no);
  return m_page0_pos + static_cast<std::int64_t>(page_no) * PageSize();
}

void TVFSDiskPageManager::ReadPageBytes(void* buffer, std::int32_t page_no, std::uint16_t count,
                                        std::uint16_t offset) {
  if (offset + count > PageSize())
    RaiseFmt(10476, "Error - invalid page offset = %d, page size = %d", offset + count, PageSize());
  m_file.ReadBufferChecked(buffer, 10474, GetPagePosition(page_no) + offset, count);
  check_optimistic();
}

void TVFSDiskPageManager::WritePageBytes(const void* buffer, std::int32_t page_no, std::uint16_t count,
                                         std::uint16_t offset) {
  if (offset + count > PageSize())
    RaiseFmt(10477, "Error - invalid page offset = %d, page size = %d", offset + count, PageSize());
  journal_guard(page_no);
  m_file.WriteBuffer(buffer, 10475, GetPagePosition(page_no) + offset, count);
}

bool TVFSDiskPageManager::IsPageInFile(std::int32_t page_no) {
  return page_no >= 0 && GetPagePosition(page_no) + PageSize() <= m_file.GetSize();
}

std::int32_t TVFSDiskPageManager::ReadPageCounter(std::int32_t page_no) {
  if (!MultiUser) return 0;
  unsigned char raw[4];
  try {
    m_file.ReadBufferChecked(raw, 20197, GetPagePosition(page_no) + kCounterAt, 4);
  } catch (const sql::EVFSException&) {
    check_optimistic();
    return kDeadPageCounter;
  }
  check_optimistic();
  return core::load_le<std::int32_t>(raw);
}

void TVFSDiskPageManager::WritePageCounter(std::int32_t page_no, std::int32_t value) {
  journal_counter_guard(page_no);
  unsigned char raw[4];
  core::store_le(raw, value);
  m_file.WriteBuffer(raw, 20198, GetPagePosition(page_no) + kCounterAt, 4);
}

std::int32_t TVFSDiskPageManager::AddPages(std::int32_t n) {
  if (n < 1) return m_header.PageCount;
  // From the header's count, never from the file's size: the two must not drift.
  const std::int32_t count = m_header.PageCount + n;
  // A file longer than its count (a cut kept a smaller count but not the
  // cut of the file) loses that tail first: every page a growth adds reads
  // as zeros, a page no commit wrote, which needs no dead mark.
  const std::int64_t end = GetPagePosition(0) + static_cast<std::int64_t>(m_header.PageCount) * PageSize();
  if (m_file.GetSize() > end) m_file.SetSize(end);
  m_file.SetSize(GetPagePosition(0) + static_cast<std::int64_t>(count) * PageSize());
  m_header.PageCount = count;
  return count;
}

void TVFSDiskPageManager::RemovePages(std::int32_t n) {
  if (n < 1 || m_header.PageCount - n < 0) return;
  const std::int32_t count = m_header.PageCount - n;
  if (!m_journal || !m_committing) {
    // No journal covers the cut (a give-back, a session's rollback, a
    // truncation): the smaller count is on the disk before the pages go.
    // The other order, cut between the two, would leave a header counting
    // pages past the end of the file; this one leaves a file longer than
    // its count, which the next growth takes over.
    m_header.PageCount = count;
    WriteHeader();
    m_file.FlushFileBuffers();
    m_file.SetSize(GetPagePosition(0) + static_cast<std::int64_t>(count) * PageSize());
    return;
  }
  {
    // A rollback gives the old size back with zeros: a page cut off here
    // whose counter alone the journal holds (one this commit freed), and a
    // map page (the maps' pages must stay whole), need their whole image
    // there first. The other pages cut off are free: their bytes matter to
    // nobody.
    bool added = false;
    for (std::int32_t page = count; page < m_header.PageCount; ++page) {
      if ((!m_counters_journaled.contains(page) && !is_map_page(page)) || !journal_needs(page)) continue;
      journal_page(page);
      added = true;
    }
    if (added)
      if (auto r = m_journal->sync(); !r) raise_journal(r.error().code);
  }
  m_file.SetSize(GetPagePosition(0) + static_cast<std::int64_t>(count) * PageSize());
  m_header.PageCount = count;
  WriteHeader();
}

void TVFSDiskPageManager::TruncateFile() {
  const std::int32_t n = m_header.PageCount - 1 - m_header.LastUsedPage;
  if (n > 0) RemovePages(n);
}

std::int32_t TVFSDiskPageManager::GetPageCount() {
  // Single-user: the file changes only through this object, which keeps its
  // header copy current (every header change here reloads or writes it), as
  // its page cache already assumes. Only a shared file is asked again.
  if (!MultiUser && m_file.IsOpen() && !m_file.ConnectionLost()) return m_header.PageCount;
  if (!LockDatabase()) Raise(20236, "UID is locked");
  try {
    ReadHeader();
  } catch (...) {
    UnlockDatabase();
    throw;
  }
  UnlockDatabase();
  return m_header.PageCount;
}

bool TVFSDiskPageManager::is_map_page(std::int32_t page_no) const {
  return m_free_space && m_free_space->IsMapPage(page_no);
}

bool TVFSDiskPageManager::crypt_data(bool encrypt, unsigned char* data) {
  if (!m_cipher) return false;
  return DatabaseCryptBuffer(*m_cipher, encrypt, data, PageSize() - kPageHeaderSize);
}

void TVFSDiskPageManager::SpillCrypt(bool encrypt, TVFSPage& page) {
  // A spilled page of an encrypted database never lies in the clear.
  if (IsEncrypted() && m_cipher && page.Buffer && !crypt_data(encrypt, page.Buffer + kPageHeaderSize))
    Raise(30446, "Cannot encrypt a spilled page");
}

void TVFSDiskPageManager::InternalAllocatePage(TVFSPage& page) {
  if (!m_free_space) Raise(10459, "Error - UID file is not opened.");
  if (m_committing) {
    // Taken inside a commit: the journal holds the maps and the header as
    // they were, so a rollback gives the page back by itself.
    page.PageNo = m_free_space->AllocatePage();
    page.AllocBuffer();
    m_new_pages.insert(page.PageNo);
    return;
  }
  // One run of the maps (or a step of the caller's run): the maps change in
  // memory, the list names the page, and only then, when the run ends, do
  // the maps reach the file. So
  // whoever takes the database lock finds every page a living session holds
  // in that session's list, and a kill at any step leaves no page taken
  // that no list names.
  // Nothing is written to the page: a free page carries the dead mark
  // every free writes, or is zeros from the file's growth (never written).
  m_free_space->BeginRun();  // 20231 when the lock is not had
  std::int32_t page_no = -1;
  try {
    page_no = m_free_space->AllocatePage();
    pending_add(page_no);
  } catch (...) {
    if (page_no >= 0) {
      pending_forget(page_no);
      try {
        m_free_space->FreePage(page_no);
      } catch (...) {
      }
    }
    try {
      m_free_space->EndRun();
    } catch (...) {
    }
    throw;
  }
  try {
    m_free_space->EndRun();
  } catch (...) {
    // The list may name it: a page the maps have free is never given back.
    pending_forget(page_no);
    throw;
  }
  page.PageNo = page_no;
  page.AllocBuffer();
}

void TVFSDiskPageManager::InternalFreePage(std::int32_t page_no) {
  if (!m_free_space) Raise(10459, "Error - UID file is not opened.");
  if (m_committing || !m_pending.contains(page_no)) {
    WritePageCounter(page_no, kDeadPageCounter);
    m_free_space->FreePage(page_no);
    return;
  }
  // A session's rollback: the page goes back to the maps, and leaves the
  // list only once the maps have it free (within a run, once the run has
  // written them). It carries the dead mark, or no header, already.
  if (m_free_space->InRun()) {
    m_free_space->FreePage(page_no);
    m_rolled_back.push_back(page_no);
    return;
  }
  m_free_space->FreePage(page_no);
  pending_remove({page_no});
}

void TVFSDiskPageManager::RollbackSession(std::int32_t session) {
  const SessionInfo* s = find_session(session);
  if (!m_free_space || m_committing || !s || s->allocated.Count() == 0) {
    TVFSPageManager::RollbackSession(session);
    return;
  }
  // The session's pages go back in one run of the maps; the list drops
  // them once the run (or the caller's, when this one is a step of it) has
  // written the maps.
  in_one_run(*m_free_space, [&] { TVFSPageManager::RollbackSession(session); });
}

bool TVFSDiskPageManager::InternalReadPage(TVFSPage& page) {
  const bool fresh = !page.Buffer;
  if (fresh) {
    page.Buffer = TakePageBuffer(false);  // the read fills it whole, or it is cleared below
    page.OwnsBuffer = true;
    page.BufferSize = PageSize();
  }
  const std::int64_t at = GetPagePosition(page.PageNo);
  bool ok = false;
  try {
    // A page that ends past the end of the file is a failed read, never
    // stale buffer bytes: the read must return the whole page (a read stops
    // short only at the end of the file).
    ok = m_file.ReadBuffer(page.Buffer, at, PageSize()) && m_file.GetPosition() == at + PageSize();
  } catch (const sql::EVFSException&) {
    ok = false;
  }
  page.JustRead = true;
  if (ok && m_optimistic) {
    try {
      check_optimistic();
    } catch (const TVFSStaleRead&) {
      // Possibly torn: the next look reads it again.
      core::store_le(page.Buffer + kCounterAt, kDeadPageCounter);
      throw;
    }
  }
  if (!ok) {
    check_optimistic();
    if (fresh) std::memset(page.Buffer, 0, PageSize());
    core::store_le(page.Buffer + kCounterAt, kDeadPageCounter);
    return false;
  }
  if (IsEncrypted() && !is_map_page(page.PageNo)) {
    unsigned char* data = page.Buffer + kPageHeaderSize;
    crypt_data(false, data);
    if (!SuspendChecks && CRC32(0, data, static_cast<std::uint32_t>(PageSize() - kPageHeaderSize)) !=
                              core::load_le<std::uint32_t>(page.Buffer + kDataCrcAt))
      RaiseFmt(30446, "Decrypt page error. Check CRC failed. PageNo: %d", page.PageNo);
  }
  return true;
}

void TVFSDiskPageManager::InternalWritePage(TVFSPage& page) {
  if (m_committing && !m_frees_probed) {
    m_frees_probed = true;
    end_free_run();
    probe(TVFSCommitPoint::FreesDone);
  }
  core::store_le(page.Buffer + kCounterAt, NextWriteCounter(core::load_le<std::int32_t>(page.Buffer + kCounterAt)));
  unsigned char* data = page.Buffer + kPageHeaderSize;
  const bool encrypt = IsEncrypted() && !is_map_page(page.PageNo) && page.Encrypt && m_cipher;
  if (encrypt) {
    page.Buffer[kCipherAt] = m_password.Algorithm;
    core::store_le(page.Buffer + kDataCrcAt, CRC32(0, data, static_cast<std::uint32_t>(PageSize() - kPageHeaderSize)));
    crypt_data(true, data);
  }
  try {
    journal_guard(page.PageNo);
    if (m_committing) {
      constexpr std::int32_t kRunPages = 64;
      if (m_write_count > 0 && (page.PageNo != m_write_first + m_write_count || m_write_count == kRunPages))
        flush_write_run();
      if (m_write_count == 0) m_write_first = page.PageNo;
      m_write_run.insert(m_write_run.end(), page.Buffer, page.Buffer + PageSize());
      ++m_write_count;
    } else {
      m_file.WriteBuffer(page.Buffer, 10469, GetPagePosition(page.PageNo), PageSize());
    }
  } catch (...) {
    if (encrypt) crypt_data(false, data);
    throw;
  }
  if (encrypt) crypt_data(false, data);
  // A commit's page counts as written once its run reached the file
  // (flush_write_run).
}

void TVFSDiskPageManager::RefreshIfChanged(TVFSPage& page) {
  if (!MultiUser || page.Dirty || page.UseCount > 0 || !page.Buffer) return;
  const std::int32_t counter = ReadPageCounter(page.PageNo);
  if (counter == kDeadPageCounter) {
    core::store_le(page.Buffer + kCounterAt, counter);
    return;
  }
  if (counter == core::load_le<std::int32_t>(page.Buffer + kCounterAt)) return;
  BumpChangeStamp();
  if (!InternalReadPage(page)) RaiseFmt(20299, "Error reading UID file page. Page No: %d, type %d", page.PageNo, 0);
}

bool TVFSDiskPageManager::IsPageCurrent(std::int32_t session, TVFSPage& page) {
  if (!MultiUser) return true;
  std::int32_t state = -1, stamp = -1;
  return TablePagesCache.GetCurrentTableState(session, state) && page.GetTableState(session, stamp) &&
         stamp == state;
}

void TVFSDiskPageManager::MarkPageCurrent(std::int32_t session, TVFSPage& page) {
  std::int32_t state = -1;
  if (MultiUser && TablePagesCache.GetCurrentTableState(session, state)) page.SetTableState(session, state);
}

void TVFSDiskPageManager::FreePage(std::int32_t session, std::int32_t page_no) {
  if (m_free_space) m_free_space->CheckNotMapPage(page_no);
  TVFSPageManager::FreePage(session, page_no);
}

TVFSPage* TVFSDiskPageManager::GetPage(std::int32_t session, std::int32_t page_no, bool check, std::uint16_t type) {
  if (m_free_space) m_free_space->CheckNotMapPage(page_no);
  return TVFSPageManager::GetPage(session, page_no, check, type);
}

// --- locks and object ids --------------------------------------------------------------

bool TVFSDiskPageManager::LockTablesByte() { return m_file.LockByte(1, m_reserved_pos + 3); }
bool TVFSDiskPageManager::UnlockTablesByte() { return m_file.UnlockByte(1, m_reserved_pos + 3); }

bool TVFSDiskPageManager::LockDatabase() {
  if (m_lock_depth > 0) {
    ++m_lock_depth;
    return true;
  }
  if (!m_file.LockByte(1, m_reserved_pos + 4)) return false;
  m_db_lock_pos = m_reserved_pos + 4;
  m_lock_depth = 1;
  return true;
}

bool TVFSDiskPageManager::UnlockDatabase() {
  if (m_lock_depth <= 0) return false;
  if (--m_lock_depth > 0) return true;
  return m_file.UnlockByte(1, m_db_lock_pos);
}

bool TVFSDiskPageManager::LockNextObjectID() { return m_file.LockByte(1, m_next_id_pos); }
bool TVFSDiskPageManager::UnlockNextObjectID() { return m_file.UnlockByte(1, m_next_id_pos); }

bool TVFSDiskPageManager::LockPageByte(std::int32_t page_no, std::int32_t offset) {
  return m_file.LockByte(1, GetPagePosition(page_no) + offset);
}
bool TVFSDiskPageManager::UnlockPageByte(std::int32_t page_no, std::int32_t offset) {
  return m_file.UnlockByte(1, GetPagePosition(page_no) + offset);
}
bool TVFSDiskPageManager::IsPageByteLocked(std::int32_t page_no, std::int32_t offset) {
  return m_file.IsByteLocked(GetPagePosition(page_no) + offset);
}
bool TVFSDiskPageManager::IsPageRegionLocked(std::int32_t page_no, std::int32_t offset, std::int32_t count) {
  return m_file.IsRegionLocked(count, GetPagePosition(page_no) + offset);
}

std::int32_t TVFSDiskPageManager::GetNextObjectID() {
  check_open(30399);
  if (!TryWithRetries(4500, 20, [&] { return LockNextObjectID(); }))
    Raise(30401, "Cannot get NextObjectID. File area is Locked.");
  std::int32_t value = 0;
  try {
    unsigned char raw[4];
    m_file.ReadBufferChecked(raw, 30400, m_next_id_pos, 4);
    value = core::load_le<std::int32_t>(raw) + 1;
    if (!ReadOnly()) {
      core::store_le(raw, value);
      m_file.WriteBuffer(raw, 30404, m_next_id_pos, 4);
    } else {
      // Processes sharing a read-only file start at different offsets; one
      // process counts on from its own, so it never repeats an id.
      value += static_cast<std::int32_t>((m_ro_offset + m_ro_count++) % 10000);
    }
  } catch (...) {
    UnlockNextObjectID();
    throw;
  }
  UnlockNextObjectID();
  return value;
}

void TVFSDiskPageManager::InitNextObjectID() {
  if (!TryWithRetries(4500, 20, [&] { return LockNextObjectID(); })) return;
  try {
    if (!ReadOnly()) {
      unsigned char raw[4] = {};
      m_file.WriteBuffer(raw, 30406, m_next_id_pos, 4);
    }
  } catch (...) {
    UnlockNextObjectID();
    throw;
  }
  UnlockNextObjectID();
}

// --- commit ------------------------------------------------------------------------------

void TVFSDiskPageManager::probe(TVFSCommitPoint point) {
  if (g_commit_probe) g_commit_probe(point);
}

void TVFSDiskPageManager::CommitSession(std::int32_t session, bool flush) {
  BumpSessionEndStamp();
  SessionInfo* s = find_session(session);
  if (!s || (s->freed.Count() == 0 && s->allocated.Count() == 0 && s->changed.Count() == 0 && s->spilled.empty()))
    return;
  for (std::int32_t i = 0; i < SharedCache.Count(); ++i) {
    const TVFSPage* p = SharedCache.At(i);
    if (p->OwnerSession == session && p->UseCount > 0) Raise(20152, "Some session pages not released");
  }
  if (!TryWithRetries(4500, 20, [&] { return LockDatabase(); })) Raise(20213, "UID is locked");
  try {
    RecoverLocked();
    ReadHeader();
    // Every page the commit overwrites: its changed pages and the map pages
    // that record the frees; and the pages it frees, whose counters alone
    // change (a freed page's changed or spilled copy is dropped unwritten).
    std::vector<std::int32_t> pages, freed;
    std::set<std::int32_t> allocated;
    m_frees_probed = false;
    for (std::int32_t i = 0; i < s->allocated.Count(); ++i) allocated.insert(s->allocated[i]);
    pages.reserve(static_cast<std::size_t>(s->changed.Count()) + s->spilled.size() +
                  2 * static_cast<std::size_t>(s->freed.Count()));
    freed.reserve(static_cast<std::size_t>(s->freed.Count()));
    // Entry, not At: the list need not be put in order for this.
    for (std::int32_t i = 0; i < s->changed.Count(); ++i) pages.push_back(s->changed.Entry(i)->PageNo);
    s->spilled.each([&](std::int32_t page_no, const TVFSSpillMap::Spilled&) { pages.push_back(page_no); });
    const std::int32_t p = m_free_space->PagesPerPFS(), q = m_free_space->PagesPerEAM();
    for (std::int32_t i = 0; i < s->freed.Count(); ++i) {
      const std::int32_t n = s->freed[i];
      freed.push_back(n);
      pages.push_back(n / p * p);
      const std::int64_t eam = static_cast<std::int64_t>(n / q) * q;
      pages.push_back(static_cast<std::int32_t>(eam % p == 0 ? eam + 1 : eam));
    }
    const auto ascending_once = [](std::vector<std::int32_t>& list) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    };
    ascending_once(pages);
    ascending_once(freed);
    std::erase_if(pages, [&](std::int32_t n) { return std::binary_search(freed.begin(), freed.end(), n); });
    // The session's pages in this manager's list leave it once the commit is.
    std::vector<std::int32_t> listed;
    for (const std::int32_t n : allocated)
      if (m_pending.contains(n)) listed.push_back(n);
    m_new_pages = std::move(allocated);
    journal_begin(pages, freed);
    pages = {};  // only the journal needed the lists
    freed = {};
    // `writing` is on the disk before any page changes: whoever finds it
    // rolls back with the journal, which is on the disk already.
    m_header.CommitState = TVFSCommitState::writing;
    m_state_one_written = true;
    WriteHeader();
    m_file.FlushFileBuffers();
    // State 1 with this commit's counter is on the disk: the journal of the
    // commit before can no longer be asked for.
    if (!m_previous_journal.empty()) {
      (void)platform::remove_file(m_previous_journal);
      m_previous_journal.clear();
    }
    probe(TVFSCommitPoint::StateOneWritten);
    m_committing = true;
    {
      // The header writes before and after the pages ask whether the file
      // was replaced under the handle; its pages need not ask one by one.
      struct Deferred {
        TVFSDatabaseFile& f;
        ~Deferred() { f.DeferIdentityChecks = false; }
      } deferred{m_file};
      m_file.DeferIdentityChecks = true;
      // The frees run first inside the base commit; the first page write marks their end.
      if (s->freed.Count() > 0) {
        m_free_space->BeginRun();
        m_free_run = true;
      }
      TVFSPageManager::CommitSession(session);
      end_free_run();
      flush_write_run();
    }
    if (!m_frees_probed) probe(TVFSCommitPoint::FreesDone);
    // The pages are on the disk before `clean` can be: a disk writes back
    // in any order, and `clean` makes the journal stale.
    m_file.FlushFileBuffers();
    probe(TVFSCommitPoint::PagesSynced);
    m_committing = false;
    m_header.ChangeCounter = next_change_counter(m_header.ChangeCounter);
    m_header.CommitState = TVFSCommitState::clean;
    WriteHeader();
    if (flush) m_file.FlushFileBuffers();
    probe(TVFSCommitPoint::StateTwoWritten);
    journal_end(flush);
    // The commit wrote them: the list no longer needs them. A power cut
    // that takes the commit back finds them named in its journal.
    pending_remove(listed);
  } catch (...) {
    m_committing = false;
    // Pages not yet written stay unwritten: the journal gives back the rest.
    m_write_run.clear();
    m_write_count = 0;
    try {
      end_free_run();
    } catch (...) {
    }
    // Undo what reached the file while the lock is still held. A journal
    // that could not be copied back stays for the next opener: state 1 may
    // be in the file already.
    bool rolled_back = !m_state_one_written;
    if (m_journal && m_state_one_written) {
      try {
        bool found = false;
        rolled_back = rollback_journal(found);
      } catch (...) {
      }
    }
    if (rolled_back) {
      m_state_one_written = false;
      journal_abort();
    } else {
      m_journal.reset();
      m_journaled.clear();
      m_counters_journaled.clear();
      m_new_pages.clear();
    }
    UnlockDatabase();
    throw;
  }
  UnlockDatabase();
}

void TVFSDiskPageManager::flush_write_run() {
  if (m_write_count == 0) return;
  const std::int32_t count = m_write_count;
  m_write_count = 0;
  struct Clear {
    std::vector<unsigned char>& run;
    ~Clear() { run.clear(); }
  } clear{m_write_run};
  m_file.WriteBuffer(m_write_run.data(), 10469, GetPagePosition(m_write_first), count * PageSize());
  for (std::int32_t i = 0; i < count; ++i) probe(TVFSCommitPoint::PageWritten);
}

void TVFSDiskPageManager::end_free_run() {
  if (!m_free_run) return;
  m_free_run = false;
  m_free_space->EndRun();
}

[[noreturn]] void TVFSDiskPageManager::raise_journal(int error) {
  (void)error;
  RaiseFmt(20305, "Cannot write UID commit journal '%s'",
           m_journal_name.empty() ? JournalName(m_file.FileName()) : m_journal_name);
}

void TVFSDiskPageManager::journal_begin(const std::vector<std::int32_t>& pages,
                                        const std::vector<std::int32_t>& freed) {
  // The slot: the one not holding the journal of the commit before, which
  // a commit without flush left and which stays needed until this commit's
  // state 1 is on the disk. When both are there, the one whose counter is
  // one behind the header's is that journal; the other is stale.
  const std::string& db = m_file.FileName();
  const std::string names[2] = {JournalName(db, 0), JournalName(db, 1)};
  const bool left[2] = {name_exists(names[0]), name_exists(names[1])};
  int slot = 0;
  if (left[0] && !left[1]) {
    slot = 1;
  } else if (left[0] && left[1]) {
    std::int32_t counter = 0;
    slot = journal_counter(names[0], counter) && next_change_counter(counter) == m_header.ChangeCounter ? 1 : 0;
  }
  m_journal_name = names[slot];
  m_previous_journal = left[1 - slot] ? names[1 - slot] : std::string();
  const std::string& name = m_journal_name;
  struct stat st{};
  if (::stat(m_file.FileName().c_str(), &st) != 0) raise_journal(errno);
  const mode_t mode = st.st_mode & 07777;
  auto made = platform::LockedFile::create_plain(name, platform::LockedFile::Plain::New, mode);
  if (!made && made.error().code == EEXIST) {
    // Under the lock with state 2 (RecoverLocked ran): what is left is stale.
    if (auto r = platform::remove_file(name); !r) raise_journal(r.error().code);
    made = platform::LockedFile::create_plain(name, platform::LockedFile::Plain::New, mode);
  }
  if (!made) raise_journal(made.error().code);
  m_journal = std::move(*made);
  m_state_one_written = false;
  m_journaled.clear();
  m_counters_journaled.clear();
  m_journal_end = kJournalHeaderSize;
  m_journal_limit = m_header.PageCount;
  // Same owner and mode as the database (the umask must not widen or narrow it).
  if (auto r = m_journal->set_owner_and_mode(st.st_uid, st.st_gid, mode); !r) {
    journal_abort();
    raise_journal(r.error().code);
  }
  probe(TVFSCommitPoint::JournalCreated);
  unsigned char head[kJournalHeaderSize] = {};
  std::memcpy(head, kJournalMagic, 8);
  std::memcpy(head + 8, m_header.Signature, 16);
  // Bytes 24..39 are reserved (zero): a journal is known by the signature
  // and the counter of the header it holds, not by where the file lies.
  core::store_le(head + 40, m_base);
  core::store_le(head + 48, static_cast<std::uint32_t>(PageSize()));
  TVFSFileHeader old = m_header;
  old.CommitState = TVFSCommitState::clean;
  const ByteString packed = old.Pack();
  std::memcpy(head + 52, packed.data(), kFileHeaderSize);
  core::store_le(head + 128, CRC32(0, head, 128));
  if (auto r = m_journal->write_at(head, sizeof head, 0); !r) {
    journal_abort();
    raise_journal(r.error().code);
  }
  probe(TVFSCommitPoint::JournalRecordWritten);
  try {
    journal_pages(pages, false);
    journal_pages(freed, true);
    // The pages this manager's list holds (the session's own new pages
    // among them) carry the dead mark, or no header, until a commit writes
    // them: the journal names them with that mark, so that a rollback puts
    // it back and the recovery after a power cut gives them back even when
    // the list (never synced) is lost while the maps that took them are on
    // the disk. The mark is known; nothing is read.
    std::vector<unsigned char> marks;
    for (const auto& [n, holders] : m_pending) {
      if (n >= m_journal_limit || m_counters_journaled.contains(n)) continue;
      unsigned char record[kCounterRecordSize];
      core::store_le(record, -1 - n);
      core::store_le(record + 4, kDeadPageCounter);
      core::store_le(record + 8, CRC32(0, record, 8));
      marks.insert(marks.end(), record, record + sizeof record);
    }
    if (!marks.empty()) journal_append(marks.data(), marks.size());
  } catch (...) {
    journal_abort();
    throw;
  }
  // The journal and its name are on the disk before state 1 is written:
  // a journal is made anew for every commit, so its folder is synced every
  // time.
  std::filesystem::path folder = std::filesystem::path(name).parent_path();
  if (folder.empty()) folder = ".";
  auto synced = m_journal->sync();
  if (synced) synced = platform::sync_folder(folder);
  if (!synced) {
    journal_abort();
    raise_journal(synced.error().code);
  }
  probe(TVFSCommitPoint::JournalSynced);
}

// The records of a commit's pages, in page order, as journal_page (or
// journal_counter_guard) would append them one by one; read in runs of
// neighbouring pages and written many records at a time. The journal holds
// the same records either way.
void TVFSDiskPageManager::journal_pages(const std::vector<std::int32_t>& pages, bool counters_only) {
  constexpr std::size_t kBatch = 64;
  const auto page_size = static_cast<std::size_t>(PageSize());
  const std::size_t record_size = counters_only ? kCounterRecordSize : page_size + 8;
  std::vector<std::int32_t> batch;
  batch.reserve(kBatch);
  std::vector<unsigned char> records;
  // Sized once for a whole batch and kept: a run's read fills what it uses
  // (no zeroing of a buffer that grows and shrinks with every run, and no
  // fresh memory for every commit).
  std::vector<unsigned char>& run = m_journal_run;
  if (run.size() < kBatch * page_size) run.resize(kBatch * page_size);
  const auto write_batch = [&] {
    if (batch.empty()) return;
    records.resize(batch.size() * record_size);
    for (std::size_t i = 0; i < batch.size();) {
      // Neighbouring page numbers lie side by side in the file: one read.
      std::size_t j = i + 1;
      while (j < batch.size() && batch[j] == batch[j - 1] + 1) ++j;
      const std::size_t run_size = (j - i) * page_size;
      m_file.ReadBufferChecked(run.data(), 10474, GetPagePosition(batch[i]), static_cast<std::int32_t>(run_size));
      for (std::size_t k = i; k < j; ++k) {
        unsigned char* record = records.data() + k * record_size;
        const unsigned char* image = run.data() + (k - i) * page_size;
        if (counters_only) {
          core::store_le(record, -1 - batch[k]);
          std::memcpy(record + 4, image + kCounterAt, 4);
          core::store_le(record + 8, CRC32(0, record, 8));
        } else {
          core::store_le(record, batch[k]);
          std::memcpy(record + 4, image, page_size);
          core::store_le(record + 4 + page_size, CRC32(0, record, static_cast<std::uint32_t>(page_size + 4)));
        }
      }
      i = j;
    }
    journal_append(records.data(), records.size());
    for (const std::int32_t n : batch) {
      (counters_only ? m_counters_journaled : m_journaled).insert(n);
      probe(TVFSCommitPoint::JournalRecordWritten);
    }
    batch.clear();
  };
  for (const std::int32_t n : pages) {
    if (!journal_needs(n) || (counters_only && m_counters_journaled.contains(n))) continue;
    batch.push_back(n);
    if (batch.size() == kBatch) write_batch();
  }
  write_batch();
}

void TVFSDiskPageManager::PageBits::insert(std::int32_t n) {
  if (n < 0 || contains(n)) return;
  const auto w = static_cast<std::size_t>(n) >> 6;
  if (w >= m_bits.size()) m_bits.resize(w + 1, 0);
  m_bits[w] |= std::uint64_t{1} << (n & 63);
  ++m_count;
}

// Whether a write to the page needs its old image first: not for a page the
// commit made, nor one past the old end, nor one the journal holds whole.
bool TVFSDiskPageManager::journal_needs(std::int32_t n) const {
  return n >= 0 && n < m_journal_limit && !m_new_pages.contains(n) && !m_journaled.contains(n);
}

void TVFSDiskPageManager::journal_append(const void* records, std::size_t size) {
  if (auto r = m_journal->write_at(records, size, m_journal_end); !r) raise_journal(r.error().code);
  m_journal_end += static_cast<std::int64_t>(size);
}

// Appends the page's current image; pages the commit made need none. A
// counter record of the page may come before it: the first record wins.
void TVFSDiskPageManager::journal_page(std::int32_t n) {
  if (!journal_needs(n)) return;
  std::vector<unsigned char> record(static_cast<std::size_t>(PageSize()) + 8);
  core::store_le(record.data(), n);
  m_file.ReadBufferChecked(record.data() + 4, 10474, GetPagePosition(n), PageSize());
  core::store_le(record.data() + 4 + PageSize(), CRC32(0, record.data(), static_cast<std::uint32_t>(PageSize() + 4)));
  journal_append(record.data(), record.size());
  m_journaled.insert(n);
  probe(TVFSCommitPoint::JournalRecordWritten);
}

// Before any write during a commit: a page not yet in the journal goes there
// first, synced, so the journal on the disk always holds the old image of
// what is about to change.
void TVFSDiskPageManager::journal_guard(std::int32_t n) {
  if (!m_journal || !m_committing || !journal_needs(n)) return;
  journal_page(n);
  if (auto r = m_journal->sync(); !r) raise_journal(r.error().code);
}

void TVFSDiskPageManager::journal_counter_guard(std::int32_t n) {
  if (!m_journal || !m_committing || !journal_needs(n) || m_counters_journaled.contains(n)) return;
  unsigned char record[kCounterRecordSize];
  core::store_le(record, -1 - n);
  m_file.ReadBufferChecked(record + 4, 10474, GetPagePosition(n) + kCounterAt, 4);
  core::store_le(record + 8, CRC32(0, record, 8));
  journal_append(record, sizeof record);
  m_counters_journaled.insert(n);
  probe(TVFSCommitPoint::JournalRecordWritten);
  if (auto r = m_journal->sync(); !r) raise_journal(r.error().code);
}

void TVFSDiskPageManager::journal_end(bool flush) {
  probe(TVFSCommitPoint::JournalRemoving);
  m_journal.reset();
  m_state_one_written = false;
  // Only a synced state 2 makes the journal stale on the disk. Without
  // flush it stays for the next commit, the close or the next open (a
  // removal that fails is as harmless: the header's counter tells).
  if (flush) (void)platform::remove_file(m_journal_name);
  m_journaled.clear();
  m_counters_journaled.clear();
  m_new_pages.clear();
  probe(TVFSCommitPoint::JournalRemoved);
}

void TVFSDiskPageManager::journal_abort() {
  m_previous_journal.clear();
  if (!m_journal) {
    m_new_pages.clear();
    return;
  }
  m_journal.reset();
  (void)platform::remove_file(m_journal_name);
  m_journaled.clear();
  m_counters_journaled.clear();
  m_new_pages.clear();
}

namespace {
// How a journal fits a database: it is the database's (its signature,
// start and page size), the header it holds is the one before the commit
// that the database's header names (the same change counter), or not.
enum class JournalFit { Fits, Damaged, OtherFile, OtherCommit };

// Reads the journal's header whole into `head` and tells how it fits the
// database with `header` at `base`.
JournalFit journal_fit(platform::LockedFile& journal, const TVFSFileHeader& header, std::int64_t base,
                       unsigned char (&head)[kJournalHeaderSize]) {
  auto r = journal.read_at(head, sizeof head, 0);
  if (!r || *r != sizeof head ||
      (std::memcmp(head, kJournalMagic, 8) != 0 && std::memcmp(head, kJournalMagicV1, 8) != 0) ||
      core::load_le<std::uint32_t>(head + 128) != CRC32(0, head, 128))
    return JournalFit::Damaged;
  if (std::memcmp(head + 8, header.Signature, 16) != 0 || core::load_le<std::int64_t>(head + 40) != base ||
      core::load_le<std::uint32_t>(head + 48) != header.PageSize)
    return JournalFit::OtherFile;
  const TVFSFileHeader old = TVFSFileHeader::Unpack(head + 52);
  if (old.PageCount < 0 || old.PageSize != header.PageSize) return JournalFit::Damaged;
  return old.ChangeCounter == header.ChangeCounter ? JournalFit::Fits : JournalFit::OtherCommit;
}
}  // namespace

std::string JournalRefusal(const std::string& database_name) {
  std::string out;
  try {
    TVFSDatabaseFile file;
    file.OpenFile(database_name, 0, 1);
    std::int64_t base = 0;
    if (!file.FindDatabaseStart(base)) base = 0;
    unsigned char raw[kFileHeaderSize] = {};
    file.ReadBufferChecked(raw, 10464, base, kFileHeaderSize);
    file.CloseFile();
    const TVFSFileHeader header = TVFSFileHeader::Unpack(raw);
    if (header.CommitState == TVFSCommitState::clean) return {};
    for (int slot = 0; slot < 2; ++slot) {
      const std::string name = JournalName(database_name, slot);
      if (!name_exists(name)) continue;
      auto opened = platform::LockedFile::open_plain(name);
      unsigned char head[kJournalHeaderSize];
      const JournalFit fit = opened ? journal_fit(**opened, header, base, head) : JournalFit::Damaged;
      const char* why = fit == JournalFit::OtherFile     ? "belongs to another database file"
                        : fit == JournalFit::OtherCommit ? "belongs to another commit of the file"
                        : fit == JournalFit::Damaged     ? "is damaged"
                                                         : nullptr;
      if (!why) return {};  // one that fits: a writable opener copies it back
      if (!out.empty()) out += "; ";
      out += "the journal '" + name + "' of its cut commit " + why;
    }
  } catch (const sql::EVFSException&) {
    return {};
  }
  return out;
}

bool TVFSDiskPageManager::journal_counter(const std::string& name, std::int32_t& counter) {
  auto opened = platform::LockedFile::open_plain(name);
  if (!opened) return false;
  unsigned char head[kJournalHeaderSize];
  const JournalFit fit = journal_fit(**opened, m_header, m_base, head);
  if (fit != JournalFit::Fits && fit != JournalFit::OtherCommit) return false;
  counter = TVFSFileHeader::Unpack(head + 52).ChangeCounter;
  return true;
}

void TVFSDiskPageManager::remove_stale_journals() {
  const std::string& db = m_file.FileName();
  if (ReadOnly() || !JournalLeft(db)) return;
  m_file.FlushFileBuffers();
  for (int slot = 0; slot < 2; ++slot) (void)platform::remove_file(JournalName(db, slot));
}

bool TVFSDiskPageManager::rollback_journal(bool& found, const std::string& name) {
  found = false;
  std::unique_ptr<platform::LockedFile> opened;
  // The journal of the commit under way is this file's for certain; one
  // found beside the file must show that it undoes the commit the header
  // names.
  platform::LockedFile* journal = name.empty() ? m_journal.get() : nullptr;
  const bool own = journal != nullptr;
  if (!journal) {
    auto r = platform::LockedFile::open_plain(name.empty() ? m_journal_name : name);
    if (!r) return false;
    opened = std::move(*r);
    journal = opened.get();
  }
  found = true;
  const auto read_all = [&](void* data, std::size_t size, std::int64_t at) -> ssize_t {
    auto r = journal->read_at(data, size, at);
    return r ? static_cast<ssize_t>(*r) : -1;
  };
  unsigned char head[kJournalHeaderSize];
  // Only a journal of this very file, intact, is copied back: the same
  // signature, start and page size, and the counter of the header as it
  // was before the dead commit, which the header still holds in state 1.
  ReadHeader();
  const std::int32_t current_counter = m_header.ChangeCounter;
  const JournalFit fit = journal_fit(*journal, m_header, m_base, head);
  if (fit == JournalFit::Damaged || fit == JournalFit::OtherFile ||
      (!own && (m_header.CommitState == TVFSCommitState::clean || fit != JournalFit::Fits)))
    return false;
  const TVFSFileHeader old = TVFSFileHeader::Unpack(head + 52);
  // Restore the old size first: the commit may have shrunk the file.
  m_file.SetSize(GetPagePosition(0) + static_cast<std::int64_t>(old.PageCount) * PageSize());
  // The records, as far as they are whole. A page may have two: its counter
  // (freed by the commit), then its whole image (cut off with the end of
  // the file, the counter already dead). They are copied back last to
  // first, so that what the earliest record holds is what stays; a later
  // record of a kind the page has already is passed over, so the list
  // holds at most two a page of the old file.
  struct Record {
    std::int64_t at;
    std::int32_t page_no;
    bool counter;
  };
  std::vector<Record> records;
  // By the records found, not by page number: the journal's header may
  // claim any page count.
  std::unordered_set<std::int32_t> counters, images;
  std::vector<unsigned char> record(static_cast<std::size_t>(PageSize()) + 8);
  for (std::int64_t at = kJournalHeaderSize;;) {
    // A torn last record was cut while being appended: its page was not yet
    // touched, because a page is only written once its record is complete.
    if (read_all(record.data(), kCounterRecordSize, at) != static_cast<ssize_t>(kCounterRecordSize)) break;
    std::int32_t n = core::load_le<std::int32_t>(record.data());
    const bool counter = n < 0;
    if (counter) {
      n = -1 - n;
      if (core::load_le<std::uint32_t>(record.data() + 8) != CRC32(0, record.data(), 8) || n >= old.PageCount) break;
      if (counters.insert(n).second) records.push_back({at, n, true});
      at += static_cast<std::int64_t>(kCounterRecordSize);
      continue;
    }
    const std::size_t rest = record.size() - kCounterRecordSize;
    if (read_all(record.data() + kCounterRecordSize, rest, at + static_cast<std::int64_t>(kCounterRecordSize)) !=
            static_cast<ssize_t>(rest) ||
        core::load_le<std::uint32_t>(record.data() + 4 + PageSize()) !=
            CRC32(0, record.data(), static_cast<std::uint32_t>(PageSize() + 4)) ||
        n >= old.PageCount)
      break;
    if (images.insert(n).second) records.push_back({at, n, false});
    at += static_cast<std::int64_t>(record.size());
  }
  std::vector<std::int32_t> restored;
  restored.reserve(records.size());
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const std::size_t size = it->counter ? kCounterRecordSize : record.size();
    // It read whole a moment ago: a failure now leaves the journal for the
    // next opener, which copies every record back again.
    if (read_all(record.data(), size, it->at) != static_cast<ssize_t>(size)) return false;
    if (it->counter)
      m_file.WriteBuffer(record.data() + 4, 10475, GetPagePosition(it->page_no) + kCounterAt, 4);
    else
      m_file.WriteBuffer(record.data() + 4, 10475, GetPagePosition(it->page_no), PageSize());
    restored.push_back(it->page_no);
  }
  // The old pages are on the disk before the header that makes the journal
  // stale can be: a cut inside one sync of both could keep the header and
  // lose pages, and the file would hold a mix of the two states with no
  // journal left to tell. Cut before the header is, the next opener copies
  // everything back again.
  m_file.FlushFileBuffers();
  BumpChangeStamp();
  BumpSessionEndStamp();
  m_header = old;
  // The pages went back to what they held, but a reader may have looked at
  // them while the dead commit wrote (or after its state 2, when only its
  // sync failed): the counter moves on from the newest the file showed.
  m_header.ChangeCounter = next_change_counter(current_counter);
  m_header.CommitState = TVFSCommitState::clean;
  WriteHeader();
  m_file.FlushFileBuffers();
  // Copies of restored pages that this process read while the dead commit
  // was writing are stale.
  for (const std::int32_t n : restored)
    if (TVFSPage* page = SharedCache.GetPage(n); page && page->UseCount == 0) remove_page(SharedCache, n);
  return true;
}

// --- the list of uncommitted allocations ------------------------------------------------

namespace {
std::atomic<std::uint32_t> g_pending_lists{0};

void pending_record(unsigned char* record, std::int32_t value) {
  core::store_le(record, value);
  core::store_le(record + 4, CRC32(0, record, 4));
}

// The pages a list holds: its records replayed as far as they are whole,
// only pages of the file's count. A list never holds more records than a
// few for each page of the file (its writer compacts it): the reading stops
// there. False when it is no list of a file with this page size.
bool read_pending_list(platform::LockedFile& file, std::int32_t page_size, std::int32_t page_count,
                       std::unordered_set<std::int32_t>& pages) {
  unsigned char head[kPendingHeaderSize];
  auto r = file.read_at(head, sizeof head, 0);
  if (!r || *r != sizeof head || std::memcmp(head, kPendingMagic, 8) != 0 ||
      core::load_le<std::uint32_t>(head + 12) != CRC32(0, head, 12) ||
      core::load_le<std::int32_t>(head + 8) != page_size)
    return false;
  std::vector<unsigned char> records(64 * 1024);
  std::int64_t at = kPendingHeaderSize;
  const std::int64_t limit =
      kPendingHeaderSize + (8 * static_cast<std::int64_t>(std::max(page_count, 0)) + 16384) * kPendingRecordSize;
  while (at < limit) {
    auto got = file.read_at(records.data(), records.size(), at);
    if (!got || *got < kPendingRecordSize) break;
    const std::size_t whole = *got / kPendingRecordSize * kPendingRecordSize;
    for (std::size_t i = 0; i < whole; i += kPendingRecordSize) {
      const unsigned char* record = records.data() + i;
      // A torn last record was being appended when its writer died.
      if (core::load_le<std::uint32_t>(record + 4) != CRC32(0, record, 4)) return true;
      const std::int32_t value = core::load_le<std::int32_t>(record);
      if (value >= 0 && value < page_count) pages.insert(value);
      else if (value < 0) pages.erase(-1 - value);
    }
    at += static_cast<std::int64_t>(whole);
    if (*got < records.size()) break;
  }
  return true;
}

// The lists beside a database file: the file's name + the infix + digits.
std::vector<std::filesystem::path> pending_lists_of(const std::string& database_name) {
  namespace fs = std::filesystem;
  const fs::path db(database_name);
  fs::path folder = db.parent_path();
  if (folder.empty()) folder = ".";
  const std::string prefix = db.filename().string() + kPendingInfix;
  std::vector<fs::path> lists;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.find_first_not_of("0123456789-", prefix.size()) == std::string::npos)
      lists.push_back(it->path());
  }
  return lists;
}
}  // namespace

void TVFSDiskPageManager::pending_open() {
  if (m_pending_log) return;
  const std::string& db = m_file.FileName();
  struct stat st{};
  if (::stat(db.c_str(), &st) != 0) RaiseFmt(20305, "Cannot write UID commit journal '%s'", db + kPendingInfix);
  const mode_t mode = st.st_mode & 07777;
  for (int attempt = 0; attempt < 64 && !m_pending_log; ++attempt) {
    // A name of a dead process with the same id may be left: the next one.
    const std::string name = db + kPendingInfix + std::to_string(::getpid()) + "-" +
                             std::to_string(g_pending_lists.fetch_add(1, std::memory_order_relaxed));
    auto made = platform::LockedFile::create_plain(name, platform::LockedFile::Plain::New, mode);
    if (!made) {
      if (made.error().code == EEXIST) continue;
      RaiseFmt(20305, "Cannot write UID commit journal '%s'", name);
    }
    // The lock says the list's owner lives: held until the handle closes.
    auto taken = (*made)->lock(0, 1);
    unsigned char head[kPendingHeaderSize] = {};
    std::memcpy(head, kPendingMagic, 8);
    core::store_le(head + 8, static_cast<std::int32_t>(PageSize()));
    core::store_le(head + 12, CRC32(0, head, 12));
    if (!taken || !*taken || !(*made)->write_at(head, sizeof head, 0)) {
      made->reset();
      (void)platform::remove_file(name);
      RaiseFmt(20305, "Cannot write UID commit journal '%s'", name);
    }
    m_pending_log = std::move(*made);
    m_pending_name = name;
    m_pending_end = kPendingHeaderSize;
    m_pending_records = 0;
  }
  if (!m_pending_log) RaiseFmt(20305, "Cannot write UID commit journal '%s'", db + kPendingInfix);
}

void TVFSDiskPageManager::pending_add(std::int32_t page_no) {
  const std::size_t at = m_pending_out.size();
  m_pending_out.resize(at + kPendingRecordSize);
  pending_record(m_pending_out.data() + at, page_no);
  ++m_pending[page_no];
  // A long run (a bulk load's) writes its records in pieces: any time
  // before its maps will do.
  if (m_pending_out.size() >= 64 * 1024) pending_flush();
}

void TVFSDiskPageManager::pending_forget(std::int32_t page_no) {
  // Only the memory: the list may go on naming the page, which the maps
  // have free (or will have once the run is undone), and a free page is
  // never given back.
  const auto it = m_pending.find(page_no);
  if (it != m_pending.end() && --it->second <= 0) m_pending.erase(it);
}

void TVFSDiskPageManager::pending_before_maps() {
  try {
    pending_flush();
  } catch (...) {
    // The run writes nothing of its maps: what it freed stays used, and
    // listed.
    m_rolled_back.clear();
    throw;
  }
  m_unlist_after_maps = std::move(m_rolled_back);
  m_rolled_back.clear();
}

void TVFSDiskPageManager::pending_after_maps() {
  if (m_unlist_after_maps.empty()) return;
  std::vector<std::int32_t> gone;
  gone.swap(m_unlist_after_maps);
  pending_remove(gone);
}

void TVFSDiskPageManager::pending_flush() {
  if (m_pending_out.empty()) return;
  pending_open();
  if (auto r = m_pending_log->write_at(m_pending_out.data(), m_pending_out.size(), m_pending_end); !r)
    RaiseFmt(20305, "Cannot write UID commit journal '%s'", m_pending_name);
  m_pending_end += static_cast<std::int64_t>(m_pending_out.size());
  m_pending_records += static_cast<std::int64_t>(m_pending_out.size() / kPendingRecordSize);
  m_pending_out.clear();
}

void TVFSDiskPageManager::pending_remove(const std::vector<std::int32_t>& pages) {
  std::vector<std::int32_t> gone;
  for (const std::int32_t n : pages) {
    // A page leaves the list only when no transaction of this manager
    // that took it still holds it.
    const auto it = m_pending.find(n);
    if (it == m_pending.end()) continue;
    if (--it->second > 0) continue;
    m_pending.erase(it);
    gone.push_back(n);
  }
  if (gone.empty()) return;
  // Best effort: an entry left behind names a page that the checks of the
  // give-back keep (committed, free again, or in a living list).
  try {
    pending_flush();
  } catch (const sql::EVFSException&) {
    return;
  }
  if (!m_pending_log) return;
  // No page left: the list is emptied, and stays for the manager's next
  // allocations.
  if (m_pending.empty()) {
    if (m_pending_log->truncate(kPendingHeaderSize)) {
      m_pending_end = kPendingHeaderSize;
      m_pending_records = 0;
    }
    return;
  }
  std::vector<unsigned char> records;
  std::int64_t at = m_pending_end;
  const auto held = static_cast<std::int64_t>(m_pending.size());
  if (m_pending_records + static_cast<std::int64_t>(gone.size()) > 4 * held + 4096) {
    // Emptied first, then the pages still held: a kill in between only
    // leaves pages allocated.
    if (!m_pending_log->truncate(kPendingHeaderSize)) return;
    m_pending_end = at = kPendingHeaderSize;
    m_pending_records = 0;
    for (const auto& [n, holders] : m_pending) {
      records.resize(records.size() + kPendingRecordSize);
      pending_record(records.data() + records.size() - kPendingRecordSize, n);
    }
  } else {
    for (const std::int32_t n : gone) {
      records.resize(records.size() + kPendingRecordSize);
      pending_record(records.data() + records.size() - kPendingRecordSize, -1 - n);
    }
  }
  if (records.empty()) return;
  if (!m_pending_log->write_at(records.data(), records.size(), at)) return;
  m_pending_end = at + static_cast<std::int64_t>(records.size());
  m_pending_records += static_cast<std::int64_t>(records.size() / kPendingRecordSize);
}

void TVFSDiskPageManager::pending_close() {
  if (m_pending_log) {
    // Pages still listed belong to sessions that never ended: the list
    // stays, and the next open gives them back.
    try {
      pending_flush();
    } catch (const sql::EVFSException&) {
    }
    if (m_pending.empty()) (void)platform::remove_file(m_pending_name);
    m_pending_log.reset();
  }
  m_pending.clear();
  m_pending_out.clear();
  m_rolled_back.clear();
  m_unlist_after_maps.clear();
  m_pending_name.clear();
  m_pending_end = 0;
  m_pending_records = 0;
}

bool TVFSDiskPageManager::never_committed(std::int32_t page_no) {
  // Every page a commit writes starts with the page signature and carries
  // a counter that is never the dead mark.
  unsigned char head[8] = {};
  m_file.ReadBufferChecked(head, 10474, GetPagePosition(page_no), sizeof head);
  return std::memcmp(head, "VFSP", 4) != 0 || core::load_le<std::int32_t>(head + kCounterAt) == kDeadPageCounter;
}

std::unordered_set<std::int32_t> TVFSDiskPageManager::dead_listed() {
  std::unordered_set<std::int32_t> dead;
  for (const auto& path : pending_lists_of(m_file.FileName())) {
    if (path.string() == m_pending_name) continue;
    auto opened = platform::LockedFile::open_plain(path, platform::FileAccess::ReadWrite);
    if (!opened) continue;
    auto taken = (*opened)->lock(0, 1);
    if (!taken || !*taken) continue;  // its owner lives
    std::unordered_set<std::int32_t> pages;
    if (read_pending_list(**opened, PageSize(), m_header.PageCount, pages)) dead.insert(pages.begin(), pages.end());
  }
  return dead;
}

std::unordered_set<std::int32_t> TVFSDiskPageManager::living_listed() {
  std::unordered_set<std::int32_t> living;
  for (const auto& path : pending_lists_of(m_file.FileName())) {
    if (path.string() == m_pending_name) continue;
    auto opened = platform::LockedFile::open_plain(path, platform::FileAccess::ReadWrite);
    if (!opened) continue;
    auto taken = (*opened)->lock(0, 1);
    if (!taken || *taken) continue;  // held by nobody: its owner died
    std::unordered_set<std::int32_t> pages;
    if (read_pending_list(**opened, PageSize(), m_header.PageCount, pages)) living.insert(pages.begin(), pages.end());
  }
  return living;
}

bool TVFSDiskPageManager::give_back(std::vector<std::int32_t> candidates,
                                    const std::unordered_set<std::int32_t>& living) {
  if (candidates.empty()) return false;
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  bool freed = false;
  in_one_run(*m_free_space, [&] {
    for (const std::int32_t n : candidates) {
      if (living.contains(n) || m_pending.contains(n) || n < 0 || n >= m_header.PageCount ||
          m_free_space->IsMapPage(n) || !m_free_space->IsPageUsed(n) || !never_committed(n))
        continue;
      m_free_space->FreePage(n);
      freed = true;
    }
  });
  return freed;
}

void TVFSDiskPageManager::recover_dead_allocations(bool give_back_pages) {
  namespace fs = std::filesystem;
  const std::vector<fs::path> lists = pending_lists_of(m_file.FileName());
  if (lists.empty()) return;
  // Every list is read under the database lock, which every allocation,
  // commit and give-back holds: none changes meanwhile.
  std::unordered_set<std::int32_t> living, dead;
  std::vector<std::unique_ptr<platform::LockedFile>> claimed;
  std::vector<fs::path> dead_lists;
  for (const fs::path& path : lists) {
    if (path.string() == m_pending_name) continue;
    auto opened = platform::LockedFile::open_plain(path, platform::FileAccess::ReadWrite);
    if (!opened) continue;
    auto taken = (*opened)->lock(0, 1);
    if (!taken) continue;
    std::unordered_set<std::int32_t> pages;
    const bool ours = read_pending_list(**opened, PageSize(), m_header.PageCount, pages);
    if (!*taken) {
      if (ours) living.insert(pages.begin(), pages.end());  // its owner lives
      continue;
    }
    if (ours) dead.insert(pages.begin(), pages.end());
    claimed.push_back(std::move(*opened));
    dead_lists.push_back(path);
  }
  if (dead_lists.empty()) return;
  // The maps that give the pages back are on the disk before the lists go
  // (a list found again gives back nothing twice: its pages are free, or
  // someone's).
  if (give_back_pages && give_back(std::vector<std::int32_t>(dead.begin(), dead.end()), living))
    m_file.FlushFileBuffers();
  for (const fs::path& path : dead_lists) (void)platform::remove_file(path);
  claimed.clear();
}

std::vector<std::int32_t> TVFSDiskPageManager::journal_listed(const std::string& name) {
  std::vector<std::int32_t> pages;
  auto opened = platform::LockedFile::open_plain(name);
  if (!opened) return pages;
  unsigned char head[kJournalHeaderSize];
  const JournalFit fit = journal_fit(**opened, m_header, m_base, head);
  if (fit == JournalFit::Damaged || fit == JournalFit::OtherFile) return pages;
  const TVFSFileHeader old = TVFSFileHeader::Unpack(head + 52);
  // The records as far as they are whole, read in large pieces; a page
  // image is passed over.
  const auto image_record = static_cast<std::int64_t>(PageSize()) + 8;
  std::vector<unsigned char> buffer(256 * 1024);
  std::int64_t at = kJournalHeaderSize, buffer_at = 0, buffer_size = 0;
  const auto bytes_at = [&](std::int64_t from, std::size_t size) -> const unsigned char* {
    if (from < buffer_at || from + static_cast<std::int64_t>(size) > buffer_at + buffer_size) {
      auto got = (*opened)->read_at(buffer.data(), buffer.size(), from);
      buffer_at = from;
      buffer_size = got ? static_cast<std::int64_t>(*got) : 0;
      if (static_cast<std::int64_t>(size) > buffer_size) return nullptr;
    }
    return buffer.data() + (from - buffer_at);
  };
  for (;;) {
    const unsigned char* record = bytes_at(at, kCounterRecordSize);
    if (!record) break;
    std::int32_t n = core::load_le<std::int32_t>(record);
    if (n >= 0) {
      // An image: checked whole, then passed over.
      record = bytes_at(at, static_cast<std::size_t>(image_record));
      if (!record || n >= old.PageCount ||
          core::load_le<std::uint32_t>(record + 4 + PageSize()) !=
              CRC32(0, record, static_cast<std::uint32_t>(PageSize() + 4)))
        break;
      at += image_record;
      continue;
    }
    if (core::load_le<std::uint32_t>(record + 8) != CRC32(0, record, 8)) break;
    n = -1 - n;
    if (n >= old.PageCount) break;
    if (core::load_le<std::int32_t>(record + 4) == kDeadPageCounter) pages.push_back(n);
    at += static_cast<std::int64_t>(kCounterRecordSize);
    // A journal holds at most one counter record a page of the old file.
    if (pages.size() > static_cast<std::size_t>(old.PageCount)) break;
  }
  return pages;
}

void TVFSDiskPageManager::settle_left_journals() {
  const std::string& db = m_file.FileName();
  if (ReadOnly() || !JournalLeft(db)) return;
  std::vector<std::int32_t> listed;
  for (int slot = 0; slot < 2; ++slot) {
    const std::vector<std::int32_t> pages = journal_listed(JournalName(db, slot));
    listed.insert(listed.end(), pages.begin(), pages.end());
  }
  // The pages go back, the maps and the state 2 that made the journals
  // stale reach the disk, and only then do the journals go. A give-back
  // that failed leaves them for the next opener.
  try {
    if (!listed.empty()) give_back(std::move(listed), living_listed());
  } catch (const sql::EVFSException&) {
    return;
  }
  remove_stale_journals();
}

bool TVFSDiskPageManager::RecoverLocked() {
  ReadHeader();
  // State 2: any journal left is stale, but it goes only after a sync of
  // the file (remove_stale_journals, at open and close; a commit replaces
  // them).
  if (m_header.CommitState == TVFSCommitState::clean) {
    m_needs_repair = false;
    return true;
  }
  // State 1 under the lock: the committer died. Its journal is the one,
  // in either slot, whose counter is the header's.
  if (!ReadOnly()) {
    for (int slot = 0; slot < 2; ++slot) {
      const std::string name = JournalName(m_file.FileName(), slot);
      if (!name_exists(name)) continue;
      bool found = false;
      if (rollback_journal(found, name)) {
        // The rollback synced state 2: every journal beside the file is
        // stale. A committer gives back what the dead one's journal names
        // and removes them; an opener does so once its maps are there.
        m_needs_repair = false;
        if (m_free_space) settle_left_journals();
        return true;
      }
      ReadHeader();
    }
  }
  m_needs_repair = true;
  return false;
}

}  // namespace nelvo::vfs
