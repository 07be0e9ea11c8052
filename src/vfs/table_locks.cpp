#include "vfs/table_locks.h"

#include "core/clock.h"
#include "sqlbase/excepts.h"
#include "vfs/database_file.h"
#include "vfs/disk_page_manager.h"
#include "vfs/file_format.h"

namespace nelvo::vfs {

using sql::Raise;

namespace {

constexpr bool kCompatible[kTableLockKinds][kTableLockKinds] = {
    {1, 1, 1, 1, 1, 1, 0}, {1, 1, 1, 1, 0, 1, 0}, {1, 1, 1, 0, 1, 1, 0}, {1, 1, 0, 0, 0, 1, 0},
    {1, 0, 1, 0, 0, 1, 0}, {1, 1, 1, 1, 1, 1, 0}, {0, 0, 0, 0, 0, 0, 0},
};

constexpr std::int32_t kReleaseTries = 4500;
constexpr std::uint32_t kReleasePause = 20;
}  // namespace

bool LocksCompatible(std::int32_t held, std::int32_t requested) {
  if (held < 0 || held >= kTableLockKinds || requested < 0 || requested >= kTableLockKinds) return false;
  return kCompatible[held][requested];
}

bool TVFSTableLocksFile::CanSetLock(std::int32_t slot, std::int32_t kind, bool flag) {
  for (std::int32_t i = 0; i < kTableLockKinds; ++i) {
    if (LocksCompatible(i, kind)) continue;
    if (i == tlkWrite && kind == tlkTransactionWrite && flag) continue;
    if (IsLockedByOthers(slot, i)) return false;
  }
  return true;
}

// --- lock lists ---------------------------------------------------------------------------

void TVFSTableLockList::CheckEmpty() const {
  if (!m_entries.empty()) Raise(20201, "Some table locks still exist");
}

bool TVFSTableLockList::LockCovers(std::int32_t a, std::int32_t b) {
  for (std::int32_t x = 0; x < kTableLockKinds; ++x)
    if (LocksCompatible(a, x) && !LocksCompatible(b, x)) return false;
  return true;
}

TVFSTableLockList::Entry* TVFSTableLockList::FindLock(std::uint8_t kind, std::int32_t table) {
  for (auto& e : m_entries)
    if (e.Kind == kind && e.Table == table) return &e;
  return nullptr;
}

TVFSTableLockList::Entry* TVFSTableLockList::FindLockWithFlag(std::uint8_t kind, std::int32_t table, bool flag) {
  for (auto& e : m_entries)
    if (e.Kind == kind && e.Table == table && e.Flag == flag) return &e;
  return nullptr;
}

void TVFSTableLockList::AddLock(std::uint8_t kind, std::int32_t table, bool placed, bool flag) {
  if (Entry* e = FindLock(kind, table)) {
    ++e->Count;
    return;
  }
  m_entries.push_back({kind, table, 1, placed, flag});
}

bool TVFSTableLockList::RemoveLock(std::uint8_t kind, std::int32_t table, bool force, bool& removed) {
  removed = false;
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->Kind != kind || it->Table != table) continue;
    if (--it->Count > 0 && !force) return false;
    const bool placed = it->Placed;
    m_entries.erase(it);
    removed = true;
    return placed;
  }
  return false;
}

bool TVFSTableLockList::HasCoveringLock(std::uint8_t kind, std::int32_t table) const {
  for (const auto& e : m_entries)
    if (e.Table == table && e.Kind != kind && LockCovers(e.Kind, kind)) return true;
  return false;
}

// --- the manager --------------------------------------------------------------------------

TVFSDatabaseTableLockManager::TVFSDatabaseTableLockManager(std::int32_t slots, TVFSDiskPageManager& page_manager)
    : m_lists(static_cast<std::size_t>(std::max(slots, 0))), m_slots(slots), m_pm(page_manager) {}

TVFSDatabaseTableLockManager::~TVFSDatabaseTableLockManager() = default;  // byte locks end with the handle

TVFSTableLockList& TVFSDatabaseTableLockManager::List(std::int32_t slot) {
  if (slot < 0 || slot >= m_slots)
    Raise(20200, "Cannot set table lock. Try to repair UID or to increase number of allowed connections");
  return m_lists[static_cast<std::size_t>(slot)];
}

void TVFSDatabaseTableLockManager::pause(std::uint32_t ms) {
  m_lock.unlock();
  core::sleep_ms(ms);
  m_lock.lock();
}

void TVFSDatabaseTableLockManager::recover_if_needed() {
  if (!m_pm.MultiUser) return;
  m_pm.ReadHeader();
  if (m_pm.GetFileHeader().CommitState == TVFSCommitState::clean) return;
  // State 1: a live committer holds the database lock until it writes state
  // 2; whoever gets the lock and still reads state 1 finds a dead one.
  if (!TryWithRetries(4500, 20, [&] { return m_pm.LockDatabase(); })) Raise(20230, "UID is locked");
  try {
    m_pm.RecoverLocked();
  } catch (...) {
    m_pm.UnlockDatabase();
    throw;
  }
  m_pm.UnlockDatabase();
}

bool TVFSDatabaseTableLockManager::LockTable(std::int32_t slot, std::uint8_t kind, TVFSTableLocksFile& file,
                                             std::int32_t tries, std::uint32_t delay_ms, bool holds_manager_lock,
                                             bool flag) {
  if (m_pm.Exclusive()) return true;
  std::unique_lock guard(m_lock, std::defer_lock);
  if (!holds_manager_lock) guard.lock();
  TVFSTableLockList& list = List(slot);
  const std::int32_t table = file.GetStartPageNo();
  if (TVFSTableLockList::Entry* e = list.FindLock(kind, table)) {
    if (kind == tlkWrite) return false;  // a slot does not take the write lock twice
    ++e->Count;
    return true;
  }
  if (list.HasCoveringLock(kind, table)) {
    list.AddLock(kind, table, false, true);
    return true;
  }
  bool done = false;
  if (kind == tlkRead && tries > 0 && try_read_without_file(slot, file)) {
    list.AddLock(kind, table, true, flag);
    done = true;
  }
  for (std::int32_t attempt = 0; attempt < tries && !done; ++attempt) {
    if (file.LockFile()) {
      bool keep_file_lock = false;
      try {
        if (file.CanSetLock(slot, kind, flag)) {
          if (kind == tlkExclusive) {
            keep_file_lock = true;
          } else if (!file.SetLockByte(slot, kind)) {
            Raise(20203, "Cannot set table lock");
          }
          list.AddLock(kind, table, true, flag);
          done = true;
        }
      } catch (...) {
        file.UnlockFile();
        throw;
      }
      if (!keep_file_lock) file.UnlockFile();
    }
    if (done) break;
    const std::uint32_t half = delay_ms / 2;
    if (holds_manager_lock) {
      core::sleep_ms(TVFSRandom::Instance().Next(half) + half);
    } else {
      guard.unlock();
      core::sleep_ms(TVFSRandom::Instance().Next(half) + half);
      guard.lock();
    }
  }
  if (done) recover_if_needed();
  return done;
}

// Every taker of a kind that excludes a read (commit, exclusive) checks the
// read bytes and sets its own byte while it holds the lock file, and the
// exclusive kind is that file lock itself. A reader that sets its byte
// first, then finds the lock file free, then no commit byte, cannot miss
// one: a taker whose hold of the lock file ended before the reader's look
// at it had set its commit byte already (the reader sees it), and one that
// took the lock file after that look checks the read bytes after the
// reader's was set (the taker sees it). Anything else is a look at a held
// lock file, and the reader falls back to taking it. Three calls instead
// of four, and the check-then-set of other takers is unchanged.
bool TVFSDatabaseTableLockManager::try_read_without_file(std::int32_t slot, TVFSTableLocksFile& file) {
  if (!file.SetLockByte(slot, tlkRead)) return false;
  bool clear = false;
  try {
    clear = !file.IsFileLocked() && file.CanSetLock(slot, tlkRead, false);
  } catch (...) {
    file.ClearLockByte(slot, tlkRead);
    throw;
  }
  if (clear) return true;
  if (!file.ClearLockByte(slot, tlkRead)) Raise(20203, "Cannot set table lock");
  return false;
}

bool TVFSDatabaseTableLockManager::has_covered_unplaced(TVFSTableLockList& list, std::int32_t table,
                                                        std::uint8_t kind) {
  for (const auto& e : list.Entries())
    if (e.Table == table && TVFSTableLockList::NeedsPlacing(e, kind)) return true;
  return false;
}

bool TVFSDatabaseTableLockManager::place_covered_locks(std::int32_t slot, std::uint8_t kind, TVFSTableLocksFile& file) {
  if (kind != tlkExclusive) {
    bool had = false;
    for (std::int32_t i = 0; i < kReleaseTries && !had; ++i) {
      had = file.LockFile();
      if (!had) pause(kReleasePause);
    }
    if (!had) return false;
  }
  bool result = true;
  try {
    const std::int32_t table = file.GetStartPageNo();
    for (auto& e : List(slot).Entries()) {
      if (e.Table != table || !TVFSTableLockList::NeedsPlacing(e, kind)) continue;
      // Kind 5's byte is the slot's record-lock byte; its record id stays as written.
      result = file.SetLockByte(slot, e.Kind);
      TVFSTableLockList::SetPlaced(e);
    }
  } catch (...) {
    if (kind != tlkExclusive) file.UnlockFile();
    throw;
  }
  if (kind != tlkExclusive) file.UnlockFile();
  return result;
}

bool TVFSDatabaseTableLockManager::UnlockTable(std::int32_t slot, std::uint8_t kind, bool force, bool only_if_held,
                                               TVFSTableLocksFile& file) {
  if (m_pm.Exclusive()) return true;
  std::lock_guard guard(m_lock);
  TVFSTableLockList& list = List(slot);
  const std::int32_t table = file.GetStartPageNo();
  TVFSTableLockList::Entry* held = list.FindLock(kind, table);
  if (only_if_held && !held) return true;
  const bool flag = held ? held->Flag : true;
  bool removed = false;
  const bool placed = list.RemoveLock(kind, table, force, removed);
  if (!removed || !placed) return true;
  if (kind == tlkRead && !has_covered_unplaced(list, table, kind)) {
    // The hot release of a shared read: nothing to place, so the byte goes
    // without the file lock (one call instead of five). Only a taker needs
    // the file lock, for its check-then-set; a byte that goes while another
    // process checks under it is either seen (it retries, as it would a
    // moment earlier) or not (it was gone), and nothing is taken without it.
    if (file.ClearLockByte(slot, kind)) return true;
    list.AddLock(kind, table, true, flag);
    Raise(20204, "Cannot unlock table");
  }
  bool released = place_covered_locks(slot, kind, file);
  if (released) {
    released = false;
    for (std::int32_t i = 0; i < kReleaseTries && !released; ++i) {
      if (kind == tlkExclusive) {
        released = file.UnlockFile();
      } else if (file.LockFile()) {
        const bool cleared = file.ClearLockByte(slot, kind);
        file.UnlockFile();
        if (!cleared) {
          list.AddLock(kind, table, true, flag);
          Raise(20204, "Cannot unlock table");
        }
        released = true;
      }
      if (!released) pause(kReleasePause);
    }
  }
  if (!released) list.AddLock(kind, table, true, true);
  return released;
}

bool TVFSDatabaseTableLockManager::LockRecord(std::int32_t slot, TVFSTableLocksFile& file, std::uint32_t delay_ms,
                                              std::int32_t tries, TVFSRecordId record) {
  const std::uint64_t start = core::ticks();
  std::lock_guard guard(m_lock);
  TVFSTableLockList& list = List(slot);
  const std::int32_t table = file.GetStartPageNo();
  if (list.HasLock(tlkRecord, table)) return false;  // one record lock per slot and table
  if (list.HasLock(tlkExclusive, table) || list.HasLockWithFlag(tlkTransactionWrite, table, false)) {
    list.AddLock(tlkRecord, table, false, true);
    return true;
  }
  bool done = false;
  for (std::int32_t attempt = 0; attempt < tries && !done; ++attempt) {
    if (file.LockFile()) {
      try {
        if (!file.IsRecordLockedByOthers(slot, record)) {
          if (!file.SetRecordLock(slot, record)) Raise(20205, "Cannot lock record");
          list.AddLock(tlkRecord, table, true, true);
          done = true;
        }
      } catch (...) {
        file.UnlockFile();
        throw;
      }
      file.UnlockFile();
    }
    if (done) break;
    pause(delay_ms);
    if (core::ticks() - start >= static_cast<std::uint64_t>(delay_ms) * static_cast<std::uint64_t>(tries)) break;
  }
  return done;
}

bool TVFSDatabaseTableLockManager::UnlockRecord(std::int32_t slot, TVFSTableLocksFile& file, TVFSRecordId) {
  std::lock_guard guard(m_lock);
  TVFSTableLockList& list = List(slot);
  const std::int32_t table = file.GetStartPageNo();
  if (!list.HasLock(tlkRecord, table)) return false;
  bool removed = false;
  if (!list.RemoveLock(tlkRecord, table, false, removed)) return true;
  for (std::int32_t i = 0; i < kReleaseTries; ++i) {
    if (file.LockFile()) {
      const bool cleared = file.ClearRecordLock(slot);
      file.UnlockFile();
      if (!cleared) Raise(20206, "Cannot unlock record");
      return true;
    }
    pause(kReleasePause);
  }
  list.AddLock(tlkRecord, table, true, true);
  return false;
}

bool TVFSDatabaseTableLockManager::IsRecordLocked(std::int32_t slot, TVFSTableLocksFile& file, TVFSRecordId record) {
  std::lock_guard guard(m_lock);
  return file.IsRecordLockedByOthers(slot, record);
}

bool TVFSDatabaseTableLockManager::LockModifiedTables(std::int32_t slot) {
  std::lock_guard guard(m_lock);
  TVFSTableLockList& list = List(slot);
  if (list.Entries().empty()) return true;
  std::vector<std::int32_t> tables;
  for (const auto& e : list.Entries())
    if (e.Kind == tlkTransactionWrite) tables.push_back(e.Table);
  bool ok = true;
  for (const std::int32_t table : tables) {
    if (list.HasLock(tlkCommit, table) || list.HasCoveringLock(tlkCommit, table)) continue;
    TVFSTableLocksFile f(m_pm);
    f.OpenFile(table);
    if (!LockTable(slot, tlkCommit, f, 900, 100, true, true)) {
      ok = false;
      break;
    }
  }
  if (ok) return true;
  std::vector<std::int32_t> commits;
  for (const auto& e : list.Entries())
    if (e.Kind == tlkCommit) commits.push_back(e.Table);
  for (const std::int32_t table : commits) {
    TVFSTableLocksFile f(m_pm);
    f.OpenFile(table);
    UnlockTable(slot, tlkCommit, false, false, f);
    if (list.HasLock(tlkCommit, table)) Raise(20234, "Some table locks still exist");
  }
  return false;
}

bool TVFSDatabaseTableLockManager::ensure_write_locks(std::int32_t slot) {
  TVFSTableLockList& list = List(slot);
  if (list.Entries().empty()) return true;
  std::vector<std::int32_t> tables;
  for (const auto& e : list.Entries())
    if (e.Kind == tlkRecord) tables.push_back(e.Table);
  for (const std::int32_t table : tables) {
    if (!list.HasLock(tlkExclusive, table) && list.HasLock(tlkWrite, table)) continue;
    TVFSTableLocksFile f(m_pm);
    f.OpenFile(table);
    if (!LockTable(slot, tlkWrite, f, 900, 100, true, true)) return false;
  }
  return true;
}

bool TVFSDatabaseTableLockManager::UnlockTransactionTables(std::int32_t slot) {
  std::lock_guard guard(m_lock);
  if (!ensure_write_locks(slot)) return false;
  TVFSTableLockList& list = List(slot);
  // One pass: an entry whose release fails stays recorded and the failure is
  // reported; a lost handle has dropped the lock already, so its entry goes.
  std::vector<TVFSTableLockList::Entry> work;
  for (const auto& e : list.Entries())
    if (e.Kind == tlkTransactionWrite || e.Kind == tlkCommit) work.push_back(e);
  bool ok = true;
  for (const auto& e : work) {
    TVFSTableLocksFile f(m_pm);
    f.OpenFile(e.Table);
    if (!UnlockTable(slot, e.Kind, true, false, f)) {
      if (m_pm.File().ConnectionLost()) {
        bool removed = false;
        list.RemoveLock(e.Kind, e.Table, true, removed);
      } else {
        ok = false;
      }
    }
  }
  if (!ok) Raise(20204, "Cannot unlock table");
  return true;
}

}  // namespace nelvo::vfs
