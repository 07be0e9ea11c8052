/*
 * Keeps the database's bookkeeping in two forms: lists held in memory, and lock bytes held in
 * direct files. The directory and the table list are read and written whole by Load and Save, so
 * edits stay in memory until Save and a Load discards unsaved ones. The session and table-lock
 * classes instead compute a byte position from a slot number and lock that byte, using the slot
 * count set when their file is opened or, for table locks, created. Session claims and releases go
 * through one helper that holds the whole-file lock around them.
 */
#include "vfs/control_files.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "sqlbase/excepts.h"
#include "vfs/database_file.h"
#include "vfs/disk_page_manager.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;

namespace {

// Folds ASCII letters only; bytes outside a-z are compared as they are, whatever the locale.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(const ByteString& a, const ByteString& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

// The limit of 255 is also the largest length that the single length byte of a stored table name
// can hold.
ByteString cut_name(const ByteString& name) { return name.substr(0, kMaxTableNameLength); }

// The first `size` bytes of a control file, `size` coming from its own size
// header. A damaged header may claim far more than the page chain holds, so
// the buffer grows only as far as the reads before proved the file holds (a
// read past the end of the chain fails with the engine's error): a claim
// costs at most a few times the bytes really there, never the memory it names.
std::vector<unsigned char> read_claimed(TVFSInternalDBTransactedAccessFile& file, std::int32_t size) {
  constexpr std::int32_t kFirstRead = 64 * 1024;
  std::vector<unsigned char> bytes;
  // A size of 1,000,000 is read as 65,536, then 262,144, then 1,000,000 bytes. The product is
  // formed in 64 bits because four times a large 32-bit size would overflow. The size must not be
  // negative, which callers ensure by clamping at 0.
  for (std::int32_t want = std::min(size, kFirstRead);;
       want = static_cast<std::int32_t>(std::min<std::int64_t>(size, std::int64_t{want} * 4))) {
    bytes.resize(static_cast<std::size_t>(want));
    // Each round fills the buffer from its beginning, so the last read alone supplies the full
    // contents.
    file.ReadFile(kSystemSession, bytes.data(), true, want);
    if (want == size) return bytes;
  }
}

}  // namespace

// --- system directory -----------------------------------------------------------------------

void TVFSSystemDirectory::CreateDirectory() {
  m_file.CreateFile(kSystemSession);
  // Load and Save open the directory at this fixed page, so a file created anywhere else could not
  // be found again.
  if (m_file.StartPageNo() != kStartPage)
    RaiseFmt(30392, "Error Creating SystemDirectory. SystemDirectoryPageNo=%d. Real PageNo=%d.", m_file.StartPageNo(),
             kStartPage);
}

void TVFSSystemDirectory::Load() {
  m_file.OpenFile(kStartPage);
  const std::int32_t size = m_file.GetUncompressedSize(kSystemSession);
  // An entry takes 5 bytes: the kind, then a little-endian start page. A size of 13 gives 2
  // entries, and the 3 leftover bytes are ignored.
  const std::int32_t n = std::max(size, 0) / 5;
  const std::vector<unsigned char> bytes = read_claimed(m_file, 5 * n);
  // Cleared only after the read has succeeded, so a failed read keeps the previous entries.
  m_items.clear();
  for (std::int32_t i = 0; i < n; ++i) {
    const std::size_t at = static_cast<std::size_t>(5 * i);
    m_items.push_back({bytes[at], core::load_le<std::int32_t>(&bytes[at + 1])});
  }
}

void TVFSSystemDirectory::Save() {
  std::vector<unsigned char> bytes(5 * m_items.size());
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    bytes[5 * i] = m_items[i].Kind;
    core::store_le(&bytes[5 * i + 1], m_items[i].StartPage);
  }
  // Opens the file itself, so a freshly created directory can be saved without a Load first.
  m_file.OpenFile(kStartPage);
  m_file.WriteFile(kSystemSession, bytes.data(), 0, kCompressionNone, static_cast<std::int32_t>(bytes.size()));
}

// With several entries of one kind the first wins; -1 means there is none.
std::int32_t TVFSSystemDirectory::FindFile(std::uint8_t kind) const {
  for (const auto& item : m_items)
    if (item.Kind == kind) return item.StartPage;
  return -1;
}

// --- active sessions -----------------------------------------------------------------------------

std::int32_t TVFSActiveSessionsFile::CreateFile(std::int32_t slot_count) {
  // Uses a temporary handle, so the object is still closed afterwards and needs OpenFile with the
  // returned page.
  TVFSInternalDBDirectAccessFile f(m_pm, ptActiveSessionList);
  f.CreateFile(slot_count);
  return f.StartPageNo();
}

void TVFSActiveSessionsFile::OpenFile(std::int32_t start_page) {
  auto f = std::make_unique<TVFSInternalDBDirectAccessFile>(m_pm, ptActiveSessionList);
  f->OpenFile(start_page);
  // The slot count is limited to what can be addressed, even if the file's recorded size is
  // larger.
  m_slots = std::min(f->GetSize(), f->AddressableSize());
  m_file = std::move(f);
}

// The body's result is taken while the lock is held and returned only after the release succeeds.
// The void case needs its own branch because there is no result to store.
template <typename Body>
auto TVFSActiveSessionsFile::locked(std::int32_t unlock_code, Body&& body) {
  if (!m_file) Raise(unlock_code, "Cannot unlock sessions file");
  if (!TryWithRetries(4500, 20, [&] { return m_file->LockFile(); })) Raise(unlock_code, "Cannot unlock sessions file");
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      if (!m_file->UnlockFile()) Raise(unlock_code, "Cannot unlock sessions file");
    } else {
      auto result = body();
      if (!m_file->UnlockFile()) Raise(unlock_code, "Cannot unlock sessions file");
      return result;
    }
  } catch (...) {
    // Reached when the body throws or when the release above fails. The outcome of this unlock is
    // ignored so that the first error is the one that propagates.
    m_file->UnlockFile();
    throw;
  }
}

// The claim is the slot's locked byte, which stays locked after the whole-file lock is released.
// If slots 0 and 1 are taken, the result is 2. In single-user mode no file is touched and the slot
// is 0.
std::int32_t TVFSActiveSessionsFile::ConnectSession() {
  if (!m_pm.MultiUser) return 0;
  return locked(20093, [&] {
    for (std::int32_t s = 0; s < m_slots; ++s)
      if (m_file->LockByte(s)) return s;
    Raise(20094, "Cannot connect session. Maximum connections quantity exceeded or UID is open in single-user mode");
  });
}

void TVFSActiveSessionsFile::DisconnectSession(std::int32_t slot) {
  if (!m_pm.MultiUser) return;
  locked(20096, [&] {
    if (!m_file->UnlockByte(slot)) Raise(20095, "Cannot disconnect session");
  });
}

bool TVFSActiveSessionsFile::LockAllSessions() {
  return locked(20240, [&] {
    // The test and the locking share one whole-file lock, so no ConnectSession can claim a slot
    // between them. The count test avoids asking about an empty region.
    if (m_slots > 0 && m_file->IsRegionLocked(0, m_slots)) return false;
    for (std::int32_t s = 0; s < m_slots; ++s) m_file->LockByte(s);
    return true;
  });
}

bool TVFSActiveSessionsFile::LockOtherSessions(std::int32_t own) {
  return locked(20240, [&] {
    // All other slots are tested before any is locked, so a false result leaves no partial claim
    // to undo. With 5 slots and own = 2, slots 0, 1, 3 and 4 are tested.
    for (std::int32_t s = 0; s < m_slots; ++s)
      if (s != own && m_file->IsByteLocked(s)) return false;
    for (std::int32_t s = 0; s < m_slots; ++s)
      if (s != own) m_file->LockByte(s);
    return true;
  });
}

void TVFSActiveSessionsFile::UnlockAllSessions(std::int32_t kept) {
  locked(20241, [&] {
    // The default kept value of -1 matches no slot, so all of them are unlocked.
    for (std::int32_t s = 0; s < m_slots; ++s)
      if (s != kept) m_file->UnlockByte(s);
  });
}

std::int32_t TVFSActiveSessionsFile::GetActiveSessionCount() {
  return locked(30484, [&] {
    std::int32_t n = 0;
    for (std::int32_t s = 0; s < m_slots; ++s)
      if (m_file->IsByteLocked(s)) ++n;
    return n;
  });
}

// --- table list ------------------------------------------------------------------------------------

void TVFSTableListFile::check_open(const char* operation) const {
  if (!m_file) RaiseFmt(30389, "Cannot perform this operation (%s) on closed internal file", operation);
}

std::int32_t TVFSTableListFile::CreateFile() {
  TVFSInternalDBTransactedAccessFile f(m_pm, ptTableList);
  f.CreateFile(kSystemSession);
  return f.StartPageNo();
}

void TVFSTableListFile::OpenFile(std::int32_t start_page) {
  // An open list must be closed with CloseFile before it can be opened again.
  if (m_file) Raise(30393, "Table list file already opened.");
  m_file = std::make_unique<TVFSInternalDBTransactedAccessFile>(m_pm, ptTableList);
  m_file->OpenFile(start_page);
}

void TVFSTableListFile::Load() {
  check_open("ReadFile");
  const std::int32_t n = std::max(m_file->GetUncompressedSize(kSystemSession), 0) / kTableListItemSize;
  const std::vector<unsigned char> bytes = read_claimed(*m_file, n * kTableListItemSize);
  m_items.clear();
  for (std::int32_t i = 0; i < n; ++i) {
    const unsigned char* p = &bytes[static_cast<std::size_t>(i) * kTableListItemSize];
    TVFSTableListItem item;
    // The record is a length byte, up to 255 name bytes, then four 4-byte integers at 256, 260,
    // 264 and 268, which makes 272 bytes.
    item.Name.assign(reinterpret_cast<const char*>(p + 1), p[0]);
    item.TableId = core::load_le<std::int32_t>(p + 256);
    item.MetadataStart = core::load_le<std::int32_t>(p + 260);
    item.MostUpdatedStart = core::load_le<std::int32_t>(p + 264);
    item.TableLocksStart = core::load_le<std::int32_t>(p + 268);
    m_items.push_back(std::move(item));
  }
}

void TVFSTableListFile::Save() {
  check_open("WriteFile");
  // The buffer starts zeroed, so the unused part of a name field is written as zeros: a 5-byte
  // name fills bytes 0 to 5 and leaves 6 to 255 at zero.
  std::vector<unsigned char> bytes(m_items.size() * kTableListItemSize);
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    unsigned char* p = &bytes[i * kTableListItemSize];
    // Cutting keeps the length within its one byte and stops the copy before the table id at
    // offset 256.
    const ByteString name = cut_name(m_items[i].Name);
    p[0] = static_cast<unsigned char>(name.size());
    std::memcpy(p + 1, name.data(), name.size());
    core::store_le(p + 256, m_items[i].TableId);
    core::store_le(p + 260, m_items[i].MetadataStart);
    core::store_le(p + 264, m_items[i].MostUpdatedStart);
    core::store_le(p + 268, m_items[i].TableLocksStart);
  }
  m_file->WriteFile(kSystemSession, bytes.data(), 0, kCompressionNone, static_cast<std::int32_t>(bytes.size()));
}

// Ignores ASCII case. The returned position holds only until the list is changed or loaded again.
std::int32_t TVFSTableListFile::IndexOfTable(const ByteString& name) const {
  // Names are stored cut to 255 characters, so they are looked up cut too.
  const ByteString key = cut_name(name);
  for (std::size_t i = 0; i < m_items.size(); ++i)
    if (same_name(m_items[i].Name, key)) return static_cast<std::int32_t>(i);
  return -1;
}

void TVFSTableListFile::AddTable(std::int32_t table_id, const ByteString& name, std::int32_t metadata_start,
                                 std::int32_t most_updated_start, std::int32_t table_locks_start) {
  // The stored name is the cut one; the cut one is what must be unique.
  const ByteString stored = cut_name(name);
  if (IndexOfTable(stored) >= 0) RaiseFmt(30395, "Cannot create table. Table '%s' already exists", name);
  m_items.push_back({stored, table_id, metadata_start, most_updated_start, table_locks_start});
}

// Returns a copy, which stays valid when the list changes later.
TVFSTableListItem TVFSTableListFile::GetTableInfo(const ByteString& name) const {
  const std::int32_t i = IndexOfTable(name);
  if (i < 0) RaiseFmt(30396, "Table '%s' not exists.", name);
  return m_items[static_cast<std::size_t>(i)];
}

void TVFSTableListFile::DeleteTable(const ByteString& name) {
  const std::int32_t i = IndexOfTable(name);
  if (i < 0) RaiseFmt(30405, "Table '%s' not exists.", name);
  m_items.erase(m_items.begin() + i);
}

// Changes the name alone; the table id and start pages stay, so the table's own files need not
// move.
void TVFSTableListFile::RenameTable(const ByteString& name, const ByteString& new_name) {
  const std::int32_t i = IndexOfTable(name);
  if (i < 0) RaiseFmt(30397, "Table '%s' not exists.", name);
  m_items[static_cast<std::size_t>(i)].Name = cut_name(new_name);
}

void TVFSTableListFile::GetTableNames(std::vector<ByteString>& names) {
  // The cast gives null for a page manager that isn't a disk one, and the load then runs without a
  // database lock.
  auto* disk = dynamic_cast<TVFSDiskPageManager*>(&m_pm);
  if (disk && !TryWithRetries(4500, 20, [&] { return disk->LockDatabase(); })) Raise(20230, "UID is locked");
  try {
    Load();
  } catch (...) {
    if (disk) disk->UnlockDatabase();
    throw;
  }
  if (disk) disk->UnlockDatabase();
  // The caller's list is replaced only after a successful load. The names come from memory, so the
  // database lock is no longer needed.
  names.clear();
  for (const auto& item : m_items) names.push_back(item.Name);
}

// --- table locks ------------------------------------------------------------------------------

TVFSInternalDBDirectAccessFile& TVFSTableLocksFile::file(std::int32_t code) const {
  // The code differs by calling method, so the error number tells which operation was tried on a
  // closed file.
  if (!m_file) Raise(code, "Nil pointer occured");
  return *m_file;
}

std::int32_t TVFSTableLocksFile::CreateFile(std::int32_t slots) {
  auto f = std::make_unique<TVFSInternalDBDirectAccessFile>(m_pm, ptTableLocks);
  // Per slot: a lock byte of each kind but the whole-file lock, and its
  // locked record id.
  f->CreateFile((tlkExclusive + kRecordIdSize) * slots);
  // Unlike the other control files, this one stays open after creation, ready for locking.
  m_file = std::move(f);
  m_slots = slots;
  return m_file->StartPageNo();
}

void TVFSTableLocksFile::OpenFile(std::int32_t start_page) {
  auto f = std::make_unique<TVFSInternalDBDirectAccessFile>(m_pm, ptTableLocks);
  f->OpenFile(start_page);
  // A slot accounts for 12 bytes, 6 lock bytes and a 6-byte record id, so a file of 120 bytes
  // serves 10 slots.
  m_slots = f->GetSize() / 12;
  m_file = std::move(f);
}

void TVFSTableLocksFile::DeleteFile() {
  if (m_file) m_file->DeleteFile();
  m_file.reset();
}

std::int32_t TVFSTableLocksFile::GetStartPageNo() const { return file(10483).StartPageNo(); }

bool TVFSTableLocksFile::SetLockByte(std::int32_t slot, std::int32_t kind) {
  auto& f = file(10489);
  // The exclusive kind has no bytes here: with 10 slots its position would be 60, where the first
  // record id begins.
  if (kind == tlkExclusive) return false;
  // A slot past the end would land on another kind's byte: with 10 slots, slot 10 of kind 2 is
  // byte 30, which belongs to slot 0 of kind 3.
  if (slot >= m_slots)
    Raise(20200, "Cannot set table lock. Try to repair UID or to increase number of allowed connections");
  return f.LockByte(GetLockBytePosition(slot, kind));
}

bool TVFSTableLocksFile::ClearLockByte(std::int32_t slot, std::int32_t kind) {
  auto& f = file(10494);
  if (kind == tlkExclusive) return false;
  return f.UnlockByte(GetLockBytePosition(slot, kind));
}

// Checks the bytes on either side of the caller's own: with 10 slots and slot 3, that is 3 bytes
// from first and 6 from first + 4. Empty sides are skipped for the first and last slot. Callers
// must have checked that the file is open.
bool TVFSTableLocksFile::others_locked(std::int32_t first, std::int32_t slot) {
  if (slot > 0 && m_file->IsRegionLocked(first, slot)) return true;
  return slot + 1 < m_slots && m_file->IsRegionLocked(first + slot + 1, m_slots - slot - 1);
}

bool TVFSTableLocksFile::IsLockedByOthers(std::int32_t slot, std::int32_t kind) {
  file(10490);
  if (kind == tlkExclusive) return false;
  return others_locked(GetLockBytePosition(0, kind), slot);
}

bool TVFSTableLocksFile::SetRecordLock(std::int32_t slot, TVFSRecordId record) {
  auto& f = file(10491);
  // The byte is locked before the id is written, so a failed claim leaves the stored id as it was.
  if (!f.LockByte(GetRecordLockBytePosition(slot))) return false;
  unsigned char raw[kRecordIdSize];
  // The fields are stored one by one as 4 + 2 bytes, because the struct in memory may contain
  // padding.
  core::store_le(raw, record.PageNo);
  core::store_le(raw + 4, record.Index);
  f.DirectWriteBuffer(raw, kRecordIdSize, GetRecordIdPosition(slot));
  return true;
}

// The record id stays in the file; it no longer counts, since IsRecordLockedByOthers reads ids of
// locked slots only.
bool TVFSTableLocksFile::ClearRecordLock(std::int32_t slot) {
  return file(10492).UnlockByte(GetRecordLockBytePosition(slot));
}

bool TVFSTableLocksFile::IsRecordLockedByOthers(std::int32_t slot, TVFSRecordId record) {
  auto& f = file(10493);
  // One test over the other slots' lock bytes settles the common case without reading any record
  // id.
  if (!others_locked(GetRecordLockBytePosition(0), slot)) return false;
  for (std::int32_t s = 0; s < m_slots; ++s) {
    if (s == slot || !f.IsByteLocked(GetRecordLockBytePosition(s))) continue;
    unsigned char raw[kRecordIdSize];
    f.DirectReadBuffer(raw, kRecordIdSize, GetRecordIdPosition(s));
    if (TVFSRecordId{core::load_le<std::int32_t>(raw), core::load_le<std::int16_t>(raw + 4)} == record) return true;
  }
  return false;
}

// A closed file gives false here and in UnlockFile, where most other operations raise.
bool TVFSTableLocksFile::LockFile() { return m_file && m_file->LockFile(); }
bool TVFSTableLocksFile::UnlockFile() { return m_file && m_file->UnlockFile(); }

}  // namespace nelvo::vfs
