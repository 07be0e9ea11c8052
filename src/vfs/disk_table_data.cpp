/*
 * Keeps one table of a database file usable: its definitions, its state (auto-increment values and
 * the record manager's counters), and its record, index and BLOB managers, all over the database's
 * page manager. The first cursor to attach opens the table; the last to detach closes it or leaves
 * it loaded for the next one. Multi-user reads run in a frame that loads the state under the
 * table's read lock or proves the copy in memory still holds. A change works on a current state,
 * writes it back after the rows, and is then committed or discarded for its session. Structure
 * changes also hold the database's table-list lock.
 */
#include "vfs/disk_table_data.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sqlbase/streams.h"
#include "sqlbase/types.h"
#include "vfs/local_blob_stream.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSCursor;

namespace {

// Delays are in milliseconds. If every try waits its delay, opening gives up after about 50 x 100
// ms = 5 s, and a read after 2250 x 40 ms = 90 s.
constexpr std::int32_t kOpenLockTries = 50;
constexpr std::uint32_t kOpenLockDelay = 100;
constexpr std::int32_t kReadLockTries = 2250;
constexpr std::uint32_t kReadLockDelay = 40;
// Used for the metadata alone. The state goes out with level 0 and kCompressionNone, because
// LoadMostUpdated refuses a state whose stored size differs from its plain size.
constexpr std::int32_t kMetadataLevel = 1;
constexpr TVFSCompressionAlgorithm kMetadataAlgorithm = 1;

// The text of an engine error without its "; UID error: n" tail.
std::string bare_text(const std::exception& e) {
  // Cuts at the last occurrence, so the same words earlier in a message stay: "Bad page; UID
  // error: 7" becomes "Bad page". raise_damaged can then add the table name without the tail
  // landing in the middle of its text.
  std::string text = e.what();
  const auto at = text.rfind("; UID error:");
  if (at != std::string::npos) text.resize(at);
  return text;
}

// Whether wide is exactly ansi_to_wide(ansi), without making that string.
bool same_name(const WideString& wide, std::string_view ansi) {
  // Each byte stands for exactly one wide character, so names of different lengths cannot match.
  if (wide.size() != ansi.size()) return false;
  for (std::size_t i = 0; i < ansi.size(); ++i) {
    // Plain char may be signed; without the cast a byte such as 0xE9 would be negative and miss
    // both the range test and its character.
    const auto c = static_cast<unsigned char>(ansi[i]);
    // Only 0x80 to 0x9F need the table, indexed from 0x80: byte 0x85 reads entry 5. Other bytes
    // are their own code, so 0xE9 gives U+00E9.
    const char16_t w = c >= 0x80 && c < 0xA0 ? text_detail::kCp1252High[c - 0x80] : static_cast<char16_t>(c);
    if (wide[i] != w) return false;
  }
  return true;
}

// Runs a restore step on every path out of a scope.
template <typename F>
class Finally {
 public:
  explicit Finally(F f) : m_f(std::move(f)) {}
  // Destructors are noexcept by default; without noexcept(false), a restore step that fails on the
  // normal path would end the process instead of reaching the caller.
  ~Finally() noexcept(false) {
    // More exceptions in flight than at construction means this scope is being left by a throw,
    // and a second exception would end the process, so the step's own error is dropped. Comparing
    // with the earlier count, not with zero, keeps this right for an object made while another
    // exception is already unwinding.
    if (std::uncaught_exceptions() > m_unwinding) {
      try {
        m_f();
      } catch (...) {
      }
    } else {
      m_f();
    }
  }
  // A copy would run the restore step a second time.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F m_f;
  int m_unwinding = std::uncaught_exceptions();
};

}  // namespace

// --- the multi-user read frame ---------------------------------------------------------

// A reading operation runs under the table's read lock, with the table's
// state loaded under it, so it never sees a commit half-written and sees
// every commit made before it began. A cursor's step (optimistic) may keep
// that promise without the lock: when its last full frame's look holds (the
// state in memory is the one loaded then) and either the session still
// holds a lock on the table, or the header still holds the change counter
// that frame found under its lock (nothing was committed since). Pages then
// come from the cache as found current under that state, or from the file
// with the header checked after every read; a commit that began meanwhile
// raises TVFSStaleRead, and the step is done again under the lock.
class TVFSDiskTableData::ReadFrame {
 public:
  // Tries the ways in from cheapest to dearest: single user, with the table data's lock alone; a
  // fast frame that reuses the state in memory; a full frame that takes the read lock and loads
  // the state. A refused lock is not raised here: the caller must ask Refused() before it reads.
  ReadFrame(TVFSDiskTableData& t, TVFSCursor* cursor, Frame kind, bool optimistic = false)
      : m_t(t), m_lock(t), m_cursor(cursor), m_kind(kind) {
    if (!t.MultiUser()) {
      m_single = true;
      return;
    }
    m_unwinding = std::uncaught_exceptions();
    m_session = CursorSessionID(cursor);
    TVFSDiskPageManager& pm = t.DiskDatabase.DiskPages();
    // Only a full frame with a cursor may go without the lock, since note_look records just such
    // frames and there is otherwise nothing to compare with.
    if (optimistic && cursor && kind == Frame::Full && t.look_holds(m_session, *cursor)) {
      // The session already holds a read or commit lock, so no other can commit to the table and
      // the header's counter need not be asked. If the cache does not know the state, the frame
      // falls through to the full path.
      if (t.state_locked(m_session)) {
        m_fast = pm.TablePagesCache.IsStateKnown(m_session, t.TableID);
      } else if (std::uint32_t counter = 0;
                 t.m_look.CounterKnown && pm.CommittedCounter(counter) && counter == t.m_look.Counter) {
        // Counts a read lock in the cache without taking one in the file, so that state_locked and
        // state_known answer for this step as they would under a real lock. release takes the
        // count back through m_counted.
        pm.TablePagesCache.IncReadLocks(m_session, t.TableID);
        m_counted = true;
        pm.TablePagesCache.SetState(m_session, t.TableID, t.m_look.State);
        // Begins with the counter just compared. If the look recorded 41 and the header still says
        // 41, the step runs without the lock; with 42 the frame takes the lock and loads.
        pm.BeginOptimisticRead(counter);
        m_optimistic = true;
        m_counter_known = true;
        m_counter = counter;
        m_fast = true;
      }
      if (m_fast) {
        // An exception leaving a constructor means the destructor will not run, so what was taken
        // so far has to be given back here.
        try {
          keep_copies(true);
          pm.TablePagesCache.PushCurrentTable(m_session, t.TableID);
          m_pushed = true;
          t.refresh_temporary_indexes(*cursor, true);
        } catch (...) {
          release(false);
          throw;
        }
        return;
      }
    }
    // The state in memory could not be shown to hold, so a page copy left by an earlier frame may
    // be out of date as well.
    if (t.Records()) t.Records()->DropPageCopy();
    if (!t.LockTable(m_session, tlkRead, false, kReadLockDelay, kReadLockTries)) {
      m_refused = true;
      return;
    }
    m_locked = true;
    try {
      keep_copies(true);
      // Under the lock nothing commits to this table: the counter found now
      // stands for the state loaded next.
      m_counter_known = pm.CommittedCounter(m_counter);
      // Loading also ends the earlier look; a full frame that completes records a new one in
      // release.
      t.LoadMostUpdated(m_session);
      // A short frame wants only the state just loaded (GetRecordCount) and reads no table pages
      // after it, so the table is not made the session's current one.
      if (kind != Frame::Short) {
        pm.TablePagesCache.PushCurrentTable(m_session, t.TableID);
        m_pushed = true;
      }
      if (kind == Frame::Full && cursor) t.refresh_temporary_indexes(*cursor, true);
    } catch (...) {
      release(false);
      throw;
    }
  }
  ~ReadFrame() noexcept(false) {
    // A frame of a file this process alone uses takes nothing but the lock.
    if (m_single) return;
    // As in Finally: during unwinding, errors of the release are dropped; on a normal exit they
    // reach the caller.
    if (std::uncaught_exceptions() > m_unwinding) {
      try {
        release(false);
      } catch (...) {
      }
    } else {
      release(true);
    }
  }
  ReadFrame(const ReadFrame&) = delete;
  ReadFrame& operator=(const ReadFrame&) = delete;
  bool Refused() const { return m_refused; }
  // An optimistic read that a commit overtook: its answer must not be used.
  bool Stale() const { return m_optimistic && m_t.DiskDatabase.DiskPages().OptimisticReadFailed(); }

 private:
  // The record manager's page copy is trusted only inside a frame.
  void keep_copies(bool on) {
    m_copies = on;
    if (m_t.Records()) m_t.Records()->FrameKeepsCopies = on;
  }
  // Undoes exactly what the flags say was taken. completed is false when the frame ends through an
  // exception, and then neither the page copy nor the look may outlive it.
  void release(bool completed) {
    TVFSDiskPageManager& pm = m_t.DiskDatabase.DiskPages();
    // Asked first, because Stale() looks at m_optimistic, which is cleared further down.
    const bool stale = Stale();
    if (m_copies) {
      keep_copies(false);
      // A step that broke off or was overtaken may have left a copy that does not match the state,
      // so the next frame has to read the page again.
      if (!completed || stale) m_t.Records()->DropPageCopy();
    }
    if (m_optimistic) {
      m_optimistic = false;
      pm.EndOptimisticRead();
    }
    if (m_t.MultiUser() && !m_refused) {
      // The look is recorded while the read lock, if there is one, is still held, so no commit can
      // slip in between the state and the stamps noted with it. Shorter frames record none, which
      // sends the next step through the lock.
      if (completed && !stale && m_kind == Frame::Full && m_cursor && (m_locked || m_fast))
        m_t.note_look(m_session, *m_cursor, m_counter_known, m_counter);
      else if (!completed || stale)
        m_t.m_look.Valid = false;
    }
    if (m_pushed) {
      m_pushed = false;
      pm.TablePagesCache.PopCurrentTable(m_session, m_t.TableID);
    }
    if (m_counted) {
      m_counted = false;
      pm.TablePagesCache.DecReadLocks(m_session, m_t.TableID);
    }
    // Last, so that everything above still happens under the lock.
    if (m_locked) {
      m_locked = false;
      m_t.UnlockTable(m_session, tlkRead, false);
    }
  }
  TVFSDiskTableData& m_t;
  TVFSTableDataLock m_lock;
  TVFSCursor* m_cursor;
  Frame m_kind;
  std::int32_t m_session = kSystemSession;
  // Each of these except m_refused marks something release must give back, so a frame that failed
  // half-way returns only what it took. m_counted is the cache's count without a lock in the file,
  // m_locked a real lock.
  bool m_refused = false, m_locked = false, m_pushed = false, m_counted = false;
  // m_fast covers both ways in without a new lock; m_optimistic only the one that relies on the
  // header's counter.
  bool m_fast = false, m_optimistic = false, m_counter_known = false, m_copies = false;
  std::uint32_t m_counter = 0;
  // When set, the constructor stopped before it filled in the session or the exception count, so
  // the destructor must leave at once.
  bool m_single = false;
  int m_unwinding = 0;
};

// True when nothing that could change the answer has moved since the look was noted: same session,
// same cursor (by address), same page-manager stamps, same structure and same table state. A look
// noted at state 7 fails once another load has brought LastUpdateCounter to 8.
bool TVFSDiskTableData::look_holds(std::int32_t session, const TVFSCursor& cursor) const {
  const TVFSDiskPageManager& pm = DiskDatabase.DiskPages();
  return m_look.Valid && m_look.Session == session && m_look.Cursor == &cursor && m_look.Changes == pm.ChangeStamp &&
         m_look.Ends == pm.SessionEndStamp && m_look.Structure == StructureStamp() &&
         m_look.State == LastUpdateCounter;
}

// Takes the stamps as they stand at the end of a frame. counter_known may be false, for instance
// when a commit elsewhere in the file was under way; the look then helps only a session that
// already holds a lock on the table.
void TVFSDiskTableData::note_look(std::int32_t session, const TVFSCursor& cursor, bool counter_known,
                                  std::uint32_t counter) {
  const TVFSDiskPageManager& pm = DiskDatabase.DiskPages();
  m_look = {true, session, &cursor, counter_known, counter, pm.ChangeStamp, pm.SessionEndStamp, StructureStamp(),
            LastUpdateCounter};
}

// --- life -------------------------------------------------------------------------------

TVFSDiskTableData::TVFSDiskTableData(TVFSDiskDatabaseBase& database_data)
    : TVFSTableData(database_data), DiskDatabase(database_data) {
  // Borrowed: the database data owns the page manager, so this object must go before it.
  PageManager = database_data.PageManager.get();
}

TVFSDiskTableData::~TVFSDiskTableData() {
  TVFSDatabaseDataLock lock(DatabaseData);
  try {
    free_managers();
  } catch (...) {
  }
  FreeTableFiles();
}

// On true the object has deleted itself, so it must live on the heap and the caller may not touch
// it again. The inner scope lets go of the table data's lock before the delete, since that lock
// belongs to the object. A kept table counts as used until DiscardKept closes it.
bool TVFSDiskTableData::FreeIfUnused() {
  {
    TVFSTableDataLock lock(*this);
    if (!Cursors.empty() || m_kept) return false;
  }
  delete this;
  return true;
}

// Keeps an engine error's own code and falls back to 20164 for other exceptions. For a table T,
// "Bad page; UID error: 7" is raised again as: Bad page. Table name: "T".
[[noreturn]] void TVFSDiskTableData::raise_damaged(const std::exception& e) const {
  const auto* engine = dynamic_cast<const sql::EVFSException*>(&e);
  RaiseFmt(engine ? engine->ErrorCode : 20164, "%s. Table name: \"%s\"", bare_text(e), wide_to_ansi(TableName));
}

// --- definitions --------------------------------------------------------------------------

void TVFSDiskTableData::CreateRecordManager() {
  // The field definitions and TableID must be in place by now: the manager is built over the field
  // manager, and the record sizes come from its definitions.
  RecordManager.reset();
  auto records = std::make_unique<TVFSDiskRecordManager>(*PageManager, *FieldManager);
  records->TableObjectID = TableID;
  records->Initialize(GetMemoryRecordSize(), GetStoredRecordSize(), FieldManager->FieldDefs.GetCount());
  RecordManager = std::move(records);
}

void TVFSDiskTableData::SetFieldDefs(sql::TVFSFieldDefs& defs) {
  FieldManager = std::make_unique<TVFSBaseFieldManager>(this);
  TVFSTableData::SetFieldDefs(defs);
}

void TVFSDiskTableData::SetIndexDefs(sql::TVFSIndexDefs& defs) {
  // The index manager was given a plain pointer to the temporary page manager, so it has to go
  // before that one is replaced.
  IndexManager.reset();
  TemporaryPageManager = std::make_unique<TVFSTemporaryPageManager>(KeepTemporaryDataInMemory);
  IndexManager = std::make_unique<TVFSBaseIndexManager>(*this, TemporaryPageManager.get());
  TVFSTableData::SetIndexDefs(defs);
}

void TVFSDiskTableData::SetConstraintDefs(sql::TVFSConstraintDefs& defs) {
  // All types are checked before anything is replaced, so a refused definition leaves the present
  // constraint manager as it was.
  for (std::int32_t i = 0; i < defs.GetCount(); ++i) {
    switch (defs.GetItem(i)->ConstraintType) {
      case sql::ck::Primary: case sql::ck::Unique: case sql::ck::NotNull: case sql::ck::Check: break;
      default: Raise(30040, "Not implemented yet");
    }
  }
  ConstraintManager = std::make_unique<TVFSBaseConstraintManager>(*this);
  TVFSTableData::SetConstraintDefs(defs);
}

// Outside a transaction, postponed page counts and index appends are settled first and the held
// state is written next, so that they become part of what the base class then commits. Inside a
// transaction they stay postponed, since more changes may follow.
void TVFSDiskTableData::CommitChanges(std::int32_t session, bool in_transaction) {
  if (!in_transaction && RecordManager) Records()->SettlePageCounts();
  if (!in_transaction && IndexManager) IndexManager->SettleAppends();
  if (!in_transaction && m_hold.Unsaved && m_hold.Session == session) write_held_state();
  TVFSTableData::CommitChanges(session, in_transaction);
  // Every stored row comes by here, nearly always with nothing in the
  // temporary indexes' pages to commit. No temporary index keeps a memo of
  // its tree that a commit which changed nothing would have to end.
  if (TemporaryPageManager && !TemporaryPageManager->SessionUnchanged(session))
    TemporaryPageManager->CommitSession(session);
}

void TVFSDiskTableData::DiscardChanges(std::int32_t session, bool in_transaction) {
  if (!in_transaction && m_hold.Session == session) m_hold.Unsaved = false;  // gone with the rows
  // Postponed work is dropped rather than settled, because the rows it counts are about to be
  // rolled back.
  if (!in_transaction && RecordManager) Records()->DropPageCounts();
  if (!in_transaction && IndexManager) IndexManager->DropAppends();
  TVFSTableData::DiscardChanges(session, in_transaction);
  if (TemporaryPageManager) TemporaryPageManager->RollbackSession(session);
}

// --- files ----------------------------------------------------------------------------------

void TVFSDiskTableData::CreateTableFiles() {
  // The metadata and state files are written for the system session, so rolling that session back
  // undoes them with the rest of a failed CreateTable. The locks file gets room for every session
  // slot and works on the disk page manager itself.
  FreeTableFiles();
  LocksFile = std::make_unique<TVFSTableLocksFile>(DiskDatabase.DiskPages());
  MetadataFile = std::make_unique<TVFSInternalDBTransactedAccessFile>(*PageManager, ptTableMetaData);
  MostUpdatedFile = std::make_unique<TVFSInternalDBTransactedAccessFile>(*PageManager, ptTableMostUpdated);
  LocksFile->CreateFile(DiskDatabase.SessionSlotCount());
  MetadataFile->CreateFile(kSystemSession);
  MostUpdatedFile->CreateFile(kSystemSession);
}

// The start pages are those the table list stores for the table. They come in as metadata, state,
// locks, all of one type, so a swapped pair would compile.
void TVFSDiskTableData::OpenTableFiles(std::int32_t metadata_start, std::int32_t most_updated_start,
                                       std::int32_t locks_start) {
  FreeTableFiles();
  LocksFile = std::make_unique<TVFSTableLocksFile>(DiskDatabase.DiskPages());
  MetadataFile = std::make_unique<TVFSInternalDBTransactedAccessFile>(*PageManager, ptTableMetaData);
  MostUpdatedFile = std::make_unique<TVFSInternalDBTransactedAccessFile>(*PageManager, ptTableMostUpdated);
  LocksFile->OpenFile(locks_start);
  MetadataFile->OpenFile(metadata_start);
  MostUpdatedFile->OpenFile(most_updated_start);
}

// Gives the files' pages back but keeps the objects; FreeTableFiles does the opposite and touches
// nothing on disk. Files that are not open are passed over.
void TVFSDiskTableData::DeleteTableFiles() {
  if (LocksFile && LocksFile->IsOpen()) LocksFile->DeleteFile();
  if (MetadataFile && MetadataFile->IsOpen()) MetadataFile->DeleteFile(kSystemSession);
  if (MostUpdatedFile && MostUpdatedFile->IsOpen()) MostUpdatedFile->DeleteFile(kSystemSession);
}

void TVFSDiskTableData::FreeTableFiles() {
  LocksFile.reset();
  MetadataFile.reset();
  MostUpdatedFile.reset();
}

// Writes field, index and constraint definitions, then the roots of the record and BLOB page
// indexes. LoadMetadata reads the same sequence, so the two must change together, and a root that
// moves (a rebuild, a new table) needs a new save.
void TVFSDiskTableData::SaveMetadata(std::int32_t session) {
  sql::TBytesStream stream;
  FieldManager->SaveToStream(stream);
  IndexManager->SaveToStream(stream);
  ConstraintManager->SaveToStream(stream);
  Records()->SaveIndexRoot(stream, 20164);
  if (BlobManager && FieldManager->HasBlobFields()) {
    BlobManager->SaveIndexRoot(stream, 20164);
  } else {
    // Holds the place of the BLOB root, so that the stream has one layout with or without BLOB
    // fields; LoadMetadata reads the number and drops it.
    sql::SaveValue<std::int32_t>(stream, -1, 20164);
  }
  const ByteString& bytes = stream.Bytes();
  // The same limit that LoadMetadata applies, checked before the write so that no table is saved
  // that could not be opened again.
  if (bytes.size() > static_cast<std::size_t>(kMaxTableMetadataSize)) Raise(20164, "Invalid table header data");
  MetadataFile->WriteFile(session, bytes.data(), kMetadataLevel, kMetadataAlgorithm,
                          static_cast<std::int32_t>(bytes.size()));
}

void TVFSDiskTableData::LoadMetadata(std::int32_t session) {
  try {
    const auto size = MetadataFile->GetSize(session, true);
    // The sizes come from the file and decide how much memory is allocated next, so negative and
    // oversized values are refused first.
    if (size.Uncompressed < 0 || size.Uncompressed > kMaxTableMetadataSize || size.Stored < 0 ||
        size.Stored > kMaxTableMetadataSize)
      Raise(20164, "Invalid table header data");
    ByteString bytes(static_cast<std::size_t>(size.Uncompressed), '\0');
    MetadataFile->ReadFile(session, bytes.data(), true, size.Uncompressed);
    sql::TBytesStream stream(std::move(bytes));
    FieldManager->LoadFromStream(stream);
    IndexManager->LoadFromStream(stream);
    ConstraintManager->LoadFromStream(stream);
    Records()->LoadIndexRoot(stream, 20164);
    // Relies on the field definitions read a few lines earlier, which is why they come first in
    // the stream.
    if (FieldManager->HasBlobFields()) {
      BlobManager->LoadIndexRoot(stream, 20164);
    } else {
      (void)sql::LoadValue<std::int32_t>(stream, 20164);
    }
  } catch (const sql::EVFSException& e) {
    raise_damaged(e);
  }
}

// Puts the auto-increment values and the record manager's state into one uncompressed file, then
// marks the copy in memory as current. It does not commit: the write belongs to the session.
void TVFSDiskTableData::SaveMostUpdated(std::int32_t session) {
  m_hold.Unsaved = false;  // whatever was held goes with this write
  m_look.Valid = false;
  const std::int32_t fields = FieldManager->FieldDefs.GetCount();
  // Room for 32 bytes for each field and 32 more: 3 fields give 32 x 4 = 128. Only the bytes up to
  // position are written.
  const std::int64_t capacity = 32 * (static_cast<std::int64_t>(fields) + 1);
  // Written on every change: a buffer the table keeps, zeroed as a new one.
  std::vector<unsigned char>& buffer = m_state_buffer;
  buffer.assign(static_cast<std::size_t>(capacity), 0);
  std::int64_t position = 0;
  FieldManager->SaveAutoincValues(buffer.data(), capacity, position);
  if (capacity - position < TVFSDiskRecordManager::kStateSize) Raise(20164, "Invalid table header data");
  Records()->SaveState(buffer.data() + position);
  position += TVFSDiskRecordManager::kStateSize;
  // Cleared before the write and set again by note_state after it, so a write that fails leaves
  // the state to be loaded afresh.
  m_state_current = false;
  MostUpdatedFile->WriteFile(session, buffer.data(), 0, kCompressionNone, static_cast<std::int32_t>(position));
  LastUpdateCounter = Records()->UpdateCounter;
  note_state(session);
}

// Whether the state in memory can stand in for the one in the file without a read. In multi-user
// mode the answer is no, since another process may have committed; otherwise the session, the page
// manager's session-end stamp and the structure must be those of the last load or save.
bool TVFSDiskTableData::state_current(std::int32_t session) const {
  return m_state_current && KeepStateInMemory && !MultiUser() && m_state_session == session && PageManager &&
         m_state_ends == PageManager->SessionEndStamp && m_state_structure == StructureStamp();
}

// Records for whom, and at which stamps, memory and file agree. Call it only after a load or a
// save, or for a held state that will be written later.
void TVFSDiskTableData::note_state(std::int32_t session) {
  m_state_session = session;
  m_state_ends = PageManager ? PageManager->SessionEndStamp : 0;
  m_state_structure = StructureStamp();
  m_state_current = PageManager != nullptr && !MultiUser();
}

// Marks the state as not current even when no load was needed: the change about to begin alters
// memory first, and until it is saved, or if it fails, the file's state is the one that counts.
void TVFSDiskTableData::LoadMostUpdatedForChange(std::int32_t session) {
  if (!state_current(session)) LoadMostUpdated(session);
  m_state_current = false;
}

// From here to EndHeldState, this session's record changes mark the state unsaved instead of
// writing it each time. In multi-user mode the call does nothing, as other processes need the
// state in the file with each commit.
void TVFSDiskTableData::HoldState(std::int32_t session) {
  TVFSTableDataLock lock(*this);
  if (MultiUser() || !MostUpdatedFile || !RecordManager) return;
  // m_hold is about to be overwritten; an earlier hold's unsaved state would be lost with it.
  if (m_hold.Unsaved) write_held_state();
  m_hold = {true, false, session};
  Records()->DeferPageCounts(true);
  if (IndexManager) IndexManager->DeferAppends(true);
}

// Copies what it needs and clears the hold first, then ends the postponing, and writes the state
// last. The write is not committed here; it goes with the session's next commit or rollback.
void TVFSDiskTableData::EndHeldState() {
  TVFSTableDataLock lock(*this);
  const bool unsaved = m_hold.Unsaved;
  const std::int32_t session = m_hold.Session;
  m_hold = {};
  if (RecordManager) Records()->DeferPageCounts(false);
  if (IndexManager) IndexManager->DeferAppends(false);
  if (unsaved) SaveMostUpdated(session);
}

void TVFSDiskTableData::write_held_state() {
  const std::int32_t session = m_hold.Session;
  SaveMostUpdated(session);
}

// Replaces the state in memory with the file's, as the session sees it. An error of the engine is
// raised again with the table's name.
void TVFSDiskTableData::LoadMostUpdated(std::int32_t session) {
  if (!MostUpdatedFile) Raise(20176, "Pointer is nil");
  // A load replaces the state in memory, which the file must hold first.
  if (m_hold.Unsaved) write_held_state();
  m_look.Valid = false;
  m_state_current = false;
  // A state known under a lock needs no further check of its pages against the file.
  const bool check = !state_known(session);
  try {
    const std::int32_t fields = FieldManager->FieldDefs.GetCount();
    const std::int32_t expected = MostUpdatedSize(fields);
    // The state usually lies on the file's first page: one visit of it
    // (one check against the file) reads the size and the state.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(expected));
    TVFSInternalDBTransactedAccessFile::TSize size;
    const bool whole = MostUpdatedFile->ReadFirstPage(session, check, size, buffer.data(), expected);
    // The size follows from the number of fields alone, so any other size, or a compressed state,
    // belongs to other definitions or is damaged.
    if (size.Algorithm != kCompressionNone || size.Uncompressed != expected || size.Stored != expected)
      RaiseFmt(20164, "Invalid table header data");
    // Only a state that did not fit on the first page is read a second time in full.
    if (!whole) MostUpdatedFile->ReadFile(session, buffer.data(), check, expected);
    std::int32_t n = 0;
    // The state begins with the field count it was written for: a state of 4 fields is refused for
    // a table whose definitions have 3, before any value is taken over.
    std::memcpy(&n, buffer.data(), 4);
    if (n != fields) Raise(20164, "Invalid table header data");
    std::int64_t position = 0;
    FieldManager->LoadAutoincValues(buffer.data(), expected, position);
    // position now stands behind the auto-increment values, where SaveMostUpdated put the record
    // manager's state.
    Records()->LoadState(buffer.data() + position);
  } catch (const sql::EVFSException& e) {
    raise_damaged(e);
  }
  LastUpdateCounter = Records()->UpdateCounter;
  note_state(session);
  // The state stays known only while a read or commit lock keeps others
  // from changing it; a load outside them is checked against the file again.
  if (MultiUser() && state_locked(session))
    DiskDatabase.DiskPages().TablePagesCache.SetState(session, TableID, LastUpdateCounter);
}

// Goes by the cache's counts, which LockTable and UnlockTable keep and which an optimistic read
// frame raises for its duration.
bool TVFSDiskTableData::state_locked(std::int32_t session) {
  const TVFSDTPCTableInfo& t = DiskDatabase.DiskPages().TablePagesCache.GetSessionInfo(session).FindTable(TableID);
  return t.ReadLocks + t.CommitLocks > 0;
}

bool TVFSDiskTableData::state_known(std::int32_t session) {
  return MultiUser() && state_locked(session) &&
         DiskDatabase.DiskPages().TablePagesCache.IsStateKnown(session, TableID);
}

void TVFSDiskTableData::ResetMostUpdatedFile(std::int32_t session) {
  // Neither the look nor the state mark may vouch for a file whose contents were reset.
  m_look.Valid = false;
  m_state_current = false;
  MostUpdatedFile->ResetFile(session);
}

std::int32_t TVFSDiskTableData::GetStoredRecordSize() const {
  if (!FieldManager || FieldManager->FieldDefs.GetCount() == 0)
    Raise(20142, "Error creating table - no fields were specified");
  return FieldManager->StoredRecordSize();
}

void TVFSDiskTableData::CheckRecordPageIndex(std::int32_t session) { Records()->CheckRecordPageIndex(session); }

void TVFSDiskTableData::RepairRecordPageIndex(std::int32_t session) {
  // Refuses a record that does not fit into one page's body. With a page of 4096 bytes and a
  // header of 96, stored sizes of 4000 and more are refused.
  if (GetStoredRecordSize() >= PageManager->PageSize() - PageManager->HeaderSize())
    RaiseFmt(10512, "Cannot repair page index for large table. Table name: \"%s\"", wide_to_ansi(TableName));
  Records()->RebuildRecordPageIndex(session);
}

// Keeps a state that loads and a page index that passes its check; any failure there leads to the
// repair, and the first error is dropped. An error in the repair discards its changes and is
// raised to open_table, which closes the table.
void TVFSDiskTableData::LoadStateWithRepair(TVFSCursor& cursor) {
  const std::int32_t session = CursorSessionID(&cursor);
  try {
    LoadMostUpdated(session);
    CheckRecordPageIndex(session);
    return;
  } catch (const std::exception&) {
  }
  try {
    RepairRecordPageIndex(session);
    // The metadata holds the root of the page index, which the rebuild may have moved, so it is
    // saved after the rebuild and in the same commit.
    SaveMetadata(session);
    ResetMostUpdatedFile(session);
    SaveMostUpdated(session);
    CommitChanges(session, false);
  } catch (...) {
    DiscardChanges(session, false);
    throw;
  }
}

// --- managers ---------------------------------------------------------------------------------

void TVFSDiskTableData::make_managers() {
  // Builds the managers in the order they need each other: the index manager takes the temporary
  // page manager, the BLOB manager the record and field managers. TableID must be set. The record
  // manager gets its sizes later, once LoadMetadata has brought the field definitions.
  TouchStructure();
  m_state_current = false;
  FieldManager = std::make_unique<TVFSBaseFieldManager>(this);
  TemporaryPageManager = std::make_unique<TVFSTemporaryPageManager>(KeepTemporaryDataInMemory);
  IndexManager = std::make_unique<TVFSBaseIndexManager>(*this, TemporaryPageManager.get());
  ConstraintManager = std::make_unique<TVFSBaseConstraintManager>(*this);
  auto records = std::make_unique<TVFSDiskRecordManager>(*PageManager, *FieldManager);
  records->TableObjectID = TableID;
  RecordManager = std::move(records);
  BlobManager = std::make_unique<TVFSDiskBlobManager>(*PageManager, *RecordManager, *FieldManager);
}

void TVFSDiskTableData::free_managers() {
  TouchStructure();
  m_state_current = false;
  // The BLOB manager reports live cache items; the cursors' buffers give
  // theirs back before they detach, and the managers go whatever it says.
  std::unique_ptr<TVFSDiskBlobManager> blobs = std::move(BlobManager);
  RecordManager.reset();
  ConstraintManager.reset();
  IndexManager.reset();
  TemporaryPageManager.reset();
  FieldManager.reset();
  blobs.reset();
}

// Used by handlers that raise the first error again, so errors in here are dropped. The pages go
// back first, then the table list is read again so that memory matches them; a failed rollback
// does not stop the reload.
void TVFSDiskTableData::undo_system_change() {
  try {
    PageManager->RollbackSession(kSystemSession);
  } catch (...) {
  }
  try {
    DiskDatabase.ReloadTableList();
  } catch (...) {
  }
}

// --- create, open, close ------------------------------------------------------------------------

void TVFSDiskTableData::CreateTable(TVFSCursor& cursor, const sql::TVFSFieldDefs& fields,
                                    const sql::TVFSIndexDefs& indexes, const sql::TVFSConstraintDefs& constraints) {
  TVFSTableDataLock lock(*this);
  // A table kept loaded under this name is gone (another process dropped it).
  DiscardKept();
  if (fields.GetCount() < 1) Raise(20128, "Error creating table - no fields were specified");
  TableName = ansi_to_wide(cursor.TableName);
  KeepTemporaryDataInMemory = cursor.DisableTempFiles;
  // Taken before the managers are made, since the record manager is stamped with it.
  TableID = DatabaseData.GetNextObjectID();
  DiskDatabase.LockTables();
  Finally unlock_tables([&] { DiskDatabase.UnlockTables(); });
  try {
    // Inside the try block, so on failure the file objects are gone before the handler rolls back
    // the pages they stood on.
    Finally free_files([&] { FreeTableFiles(); });
    CreateTableFiles();
    SetDefinitions(fields, indexes, constraints);
    CreateRecordManager();
    BlobManager = std::make_unique<TVFSDiskBlobManager>(*PageManager, *RecordManager, *FieldManager);
    SaveMostUpdated(kSystemSession);
    Records()->CreateIndexRoot();
    if (FieldManager->HasBlobFields()) BlobManager->CreateIndexRoot();
    IndexManager->BuildAllIndexes(nullptr);
    // After the record, BLOB and index structures exist, because the metadata stores where they
    // begin.
    SaveMetadata(kSystemSession);
    DiskDatabase.AddTable(TableID, cursor.TableName, MetadataFile->StartPageNo(), MostUpdatedFile->StartPageNo(),
                          LocksFile->GetStartPageNo());
    // Files, roots, indexes and the table-list entry were all written for the system session, so
    // this one commit makes the whole table appear, or none of it.
    PageManager->CommitSession(kSystemSession);
    if (TemporaryPageManager) TemporaryPageManager->CommitSession(kSystemSession);
  } catch (...) {
    undo_system_change();
    try {
      free_managers();
    } catch (...) {
    }
    throw;
  }
  // The table is left closed: the first cursor that attaches opens it.
  free_managers();
}

// Tells whether the cursor was granted its table lock. This differs from being attached: a cursor
// whose lock was refused is attached without a mark.
bool TVFSDiskTableData::holds_table_lock(const TVFSCursor& cursor) const {
  return std::find(m_table_locked.begin(), m_table_locked.end(), &cursor) != m_table_locked.end();
}

void TVFSDiskTableData::set_table_lock_mark(const TVFSCursor& cursor, bool held) {
  // Removing first keeps a cursor in the list at most once, however often it is marked.
  std::erase(m_table_locked, &cursor);
  if (held) m_table_locked.push_back(&cursor);
}

// Goes from the table list to the files, the managers, the definitions, the record sizes and then
// the state; each step needs the one before it. A failure anywhere closes the table again, so no
// half-open table is left.
void TVFSDiskTableData::open_table(TVFSCursor& cursor) {
  TouchStructure();
  KeepTemporaryDataInMemory = cursor.DisableTempFiles;
  TableName = ansi_to_wide(cursor.TableName);
  const TVFSTableListItem info = DiskDatabase.GetTableInfo(cursor.TableName);
  TableID = info.TableId;
  try {
    OpenTableFiles(info.MetadataStart, info.MostUpdatedStart, info.TableLocksStart);
    make_managers();
    LoadMetadata(CursorSessionID(&cursor));
    try {
      // Possible only now: both record sizes are worked out from the definitions just loaded.
      Records()->Initialize(GetMemoryRecordSize(), GetStoredRecordSize(), FieldManager->FieldDefs.GetCount());
    } catch (const sql::EVFSException& e) {
      raise_damaged(e);
    }
    if (RepairOnOpen) LoadStateWithRepair(cursor);
    else LoadMostUpdated(CursorSessionID(&cursor));
    OpenedExclusive = cursor.Exclusive;
  } catch (...) {
    close_table();
    throw;
  }
}

// Tries to save what is still postponed, then lets the managers and files go. Each attempt has its
// own handler, so one that fails does not keep the next from running or the table from closing.
void TVFSDiskTableData::close_table() {
  try {
    if (RecordManager) Records()->DeferPageCounts(false);
  } catch (...) {
  }
  try {
    if (IndexManager) IndexManager->DeferAppends(false);
  } catch (...) {
  }
  if (m_hold.Unsaved) {
    try {
      write_held_state();
    } catch (...) {
    }
  }
  m_hold = {};
  m_kept = false;
  free_managers();
  FreeTableFiles();
  OpenedExclusive = false;
}

// Closes a table that is loaded only for reuse; with a cursor attached it does nothing.
void TVFSDiskTableData::DiscardKept() {
  TVFSTableDataLock lock(*this);
  if (m_kept && Cursors.empty()) close_table();
}

bool TVFSDiskTableData::keepable(const TVFSCursor& cursor) const {
  // Structure changes, exclusive and repair opens leave the table closed as
  // they always did; temporary indexes live only while the table is open,
  // and BLOB values a caller left cached go (reported) with the close.
  if (BlobManager && BlobManager->Cache().Count() > 0) return false;
  if (StructureChange || cursor.Exclusive || OpenedExclusive || RepairOnOpen) return false;
  if (!MetadataFile || !MostUpdatedFile || !LocksFile || !RecordManager || !IndexManager || !FieldManager)
    return false;
  const auto& defs = IndexManager->IndexDefs;
  for (std::int32_t i = 0; i < defs.GetCount(); ++i)
    if (static_cast<const sql::TVFSIndexDef*>(defs.GetItem(i))->Temporary) return false;
  return true;
}

std::int32_t TVFSDiskTableData::file_change_counter() {
  TVFSDiskPageManager& pages = DiskDatabase.DiskPages();
  unsigned char raw[kFileHeaderSize] = {};
  // Read from the file and not from the header in memory, because another process may have
  // committed since that was loaded.
  pages.File().ReadBufferChecked(raw, 10464, pages.Base(), kFileHeaderSize);
  return TVFSFileHeader::Unpack(raw).ChangeCounter;
}

// Takes up a table left loaded by DetachCursor. False means the table is closed and AttachCursor
// has to open it; an error here also ends that way, so the caller gets a fresh open and not the
// failure.
bool TVFSDiskTableData::reuse_kept(TVFSCursor& cursor) {
  m_kept = false;
  try {
    // The counter belongs to the whole file, so in multi-user mode a commit to any table ends the
    // reuse: kept at 12 and found at 13, this table is opened anew, since its definitions may have
    // changed.
    if (cursor.Exclusive || StructureChange || RepairOnOpen || KeepTemporaryDataInMemory != cursor.DisableTempFiles ||
        (MultiUser() && file_change_counter() != m_kept_counter)) {
      close_table();
      return false;
    }
    // Mostly the name it has already (a cursor taken up again).
    if (!same_name(TableName, cursor.TableName)) TableName = ansi_to_wide(cursor.TableName);
    // What other sessions committed since, and this session's own view
    // (in memory already when nothing has moved since it was read).
    if (!state_current(CursorSessionID(&cursor))) LoadMostUpdated(CursorSessionID(&cursor));
    OpenedExclusive = false;
    return true;
  } catch (...) {
    close_table();
    return false;
  }
}

void TVFSDiskTableData::AttachCursor(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  // The table-structure lock keeps other processes' structure changes out
  // while the table list and definitions are read; a table kept loaded in
  // single-user mode reads neither.
  const bool single_user_reuse = Cursors.empty() && m_kept && !MultiUser() && !cursor.Exclusive && !RepairOnOpen &&
                                 KeepTemporaryDataInMemory == cursor.DisableTempFiles;
  const auto attach = [&] {
    const bool attached = std::find(Cursors.begin(), Cursors.end(), &cursor) != Cursors.end();
    // A newcomer that wants the table alone is refused while other cursors have it open in shared
    // mode. The check needs no lock in the file, as those cursors are in this list.
    if (!Cursors.empty() && !attached && cursor.Exclusive && !OpenedExclusive)
      RaiseFmt(20242, "Cannot access table '%s' in exclusive mode. Table is open by another cursors",
               wide_to_ansi(TableName));
    if (Cursors.empty() && !(m_kept && reuse_kept(cursor))) open_table(cursor);
    // This table data's lock is held: the list changes without taking it again.
    add_cursor_locked(cursor);
    // An attached cursor that has its table lock does not take it twice.
    if (holds_table_lock(cursor)) return;
    const std::int32_t session = CursorSessionID(&cursor);
    if (cursor.Exclusive) {
      if (!LockTable(session, tlkExclusive, false, kOpenLockDelay, kOpenLockTries))
        RaiseFmt(20208, "Cannot access table '%s' in exclusive mode. Table is open by another user",
                 wide_to_ansi(TableName));
    } else if (!LockTable(session, tlkOpen, false, kOpenLockDelay, kOpenLockTries)) {
      RaiseFmt(20209, "Cannot open table '%s'. Table is locked", wide_to_ansi(TableName));
    }
    // Set only once the lock is granted, so DetachCursor gives back no lock the cursor did not
    // get.
    set_table_lock_mark(cursor, true);
  };
  // Without the structure lock nothing has to be undone at the end.
  if (StructureChange || single_user_reuse) {
    attach();
    return;
  }
  DiskDatabase.LockTables();
  Finally unlock_tables([&] { DiskDatabase.UnlockTables(); });
  attach();
}

void TVFSDiskTableData::attach_for_change(TVFSCursor& cursor) {
  // Noted before the attempt, so that a failure detaches only a cursor this call brought in.
  const bool was_attached = std::find(Cursors.begin(), Cursors.end(), &cursor) != Cursors.end();
  try {
    AttachCursor(cursor);
  } catch (...) {
    // A refused table lock leaves the cursor attached; a change it was
    // attached for does not keep it.
    if (!was_attached) {
      try {
        DetachCursor(cursor);
      } catch (...) {
      }
    }
    throw;
  }
}

void TVFSDiskTableData::DetachCursor(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  const bool attached = std::find(Cursors.begin(), Cursors.end(), &cursor) != Cursors.end();
  if (attached && LocksFile && holds_table_lock(cursor)) {
    set_table_lock_mark(cursor, false);
    // The kind is worked out from cursor.Exclusive, which must therefore still have the value it
    // had when the lock was taken; callers that switch it for a change detach before they put it
    // back.
    UnlockTable(CursorSessionID(&cursor), cursor.Exclusive ? tlkExclusive : tlkOpen, false);
  }
  // The cursor's buffers give back their cached BLOB values before the
  // BLOB manager may go with the last cursor (by owner: the buffers are not
  // read, a caller may have freed them already).
  if (attached && BlobManager) {
    BlobManager->ReleaseRecordBlobs(cursor.RecordBuffer);
    BlobManager->ReleaseRecordBlobs(cursor.OldRecordBuffer);
  }
  remove_cursor_locked(cursor);
  if (!Cursors.empty()) return;
  if (!keepable(cursor)) {
    close_table();
    return;
  }
  try {
    // Remembered for reuse_kept to compare. In single-user mode nothing is compared, so 0 will do.
    m_kept_counter = MultiUser() ? file_change_counter() : 0;
    m_kept = true;
  } catch (...) {
    // Without a counter there would be no way to tell later whether the table had changed.
    close_table();
  }
}

// --- table-level changes ------------------------------------------------------------------------

void TVFSDiskTableData::DropTable(TVFSCursor* cursor, bool force) {
  TVFSTableDataLock lock(*this);
  TVFSTableData::DropTable(cursor, force);
  if (!cursor) Raise(20137, "Nil pointer occured");
  DiskDatabase.LockTables();
  Finally unlock_tables([&] { DiskDatabase.UnlockTables(); });
  const bool old_exclusive = cursor->Exclusive;
  const bool old_structure = StructureChange;
  // Tells AttachCursor that the table-list lock is held already, and keeps DetachCursor from
  // leaving the dropped table loaded.
  StructureChange = true;
  cursor->Exclusive = true;
  Finally restore([&] {
    cursor->Exclusive = old_exclusive;
    StructureChange = old_structure;
  });
  attach_for_change(*cursor);
  // Taken while the table is open, for the table-list entry that is removed after its files.
  const ByteString name = wide_to_ansi(TableName);
  try {
    // Pages, files and the table-list entry go in one change of the system
    // session: either all of it is committed or none.
    DropAllIndexes(nullptr);
    BlobManager->DropBlobs(kSystemSession);
    Records()->DropStorage(kSystemSession);
    // The exclusive lock goes before its table-locks file does.
    if (holds_table_lock(*cursor)) {
      set_table_lock_mark(*cursor, false);
      UnlockTable(CursorSessionID(cursor), tlkExclusive, false);
    }
    DeleteTableFiles();
    DiskDatabase.DeleteTable(name);
    PageManager->CommitSession(kSystemSession);
  } catch (...) {
    // The pages and the table list go back before the cursor detaches; the original error then
    // goes on to the caller.
    undo_system_change();
    DetachCursor(*cursor);
    throw;
  }
  DetachCursor(*cursor);
}

void TVFSDiskTableData::EmptyTable(TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  if (!cursor) Raise(20137, "Nil pointer occured");
  const bool old_exclusive = cursor->Exclusive;
  cursor->Exclusive = true;
  Finally restore([&] { cursor->Exclusive = old_exclusive; });
  // A cursor that has the table open already keeps it open afterwards.
  const bool was_attached = std::find(Cursors.begin(), Cursors.end(), cursor) != Cursors.end();
  attach_for_change(*cursor);
  const std::int32_t session = CursorSessionID(cursor);
  // Declared after restore, so it runs before it: the cursor detaches while Exclusive is still
  // set, and the lock is given back as the kind that was taken.
  Finally detach([&] {
    if (!was_attached) DetachCursor(*cursor);
  });
  m_state_current = false;
  try {
    TVFSTableData::EmptyTable(cursor);
    BlobManager->EmptyBlobs(session);
    Records()->EmptyTable(session);
    SaveMostUpdated(session);
    CommitChanges(session, false);
  } catch (...) {
    DiscardChanges(session, false);
    // Memory may already show an empty table when the change fails. DiscardChanges has brought the
    // pages back, so the state is read again from them.
    ReloadState(session);
    throw;
  }
}

void TVFSDiskTableData::RenameTable(const WideString& new_name, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  TouchStructure();
  if (!cursor) Raise(20137, "Nil pointer occured");
  DiskDatabase.LockTables();
  Finally unlock_tables([&] { DiskDatabase.UnlockTables(); });
  const bool old_exclusive = cursor->Exclusive;
  cursor->Exclusive = true;
  StructureChange = true;
  Finally restore([&] {
    cursor->Exclusive = old_exclusive;
    StructureChange = false;
  });
  // Attaching in exclusive mode is the test that nobody else is using the table. No row is read
  // through it.
  attach_for_change(*cursor);
  const ByteString name = wide_to_ansi(TableName);
  // The table is closed before its name changes: with StructureChange set, the last cursor to
  // detach does not leave it loaded under the old name.
  DetachCursor(*cursor);
  StructureChange = false;
  try {
    DiskDatabase.RenameTable(name, wide_to_ansi(new_name));
    PageManager->CommitSession(kSystemSession);
  } catch (...) {
    undo_system_change();
    throw;
  }
}

void TVFSDiskTableData::RenameField(const std::string& old_name, const std::string& new_name) {
  TVFSTableDataLock lock(*this);
  TVFSTableData::RenameField(old_name, new_name);
  try {
    // Field definitions live in the metadata, so nothing else is written here.
    SaveMetadata(kSystemSession);
    PageManager->CommitSession(kSystemSession);
  } catch (...) {
    PageManager->RollbackSession(kSystemSession);
    throw;
  }
}

void TVFSDiskTableData::CreateIndex(sql::TVFSIndexDef& def, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  const std::int32_t session = CursorSessionID(cursor);
  const bool in_transaction = cursor && CursorInTransaction(*cursor);
  try {
    TVFSTableData::CreateIndex(def, cursor);
    SaveMetadata(session);
    CommitChanges(session, in_transaction);
  } catch (...) {
    // Inside a transaction nothing is discarded here: that is left to the transaction's own
    // rollback, since earlier changes of the session are waiting too.
    if (!in_transaction) DiscardChanges(session, false);
    throw;
  }
}

void TVFSDiskTableData::DropIndex(std::int32_t index_id, TVFSCursor* cursor) {
  TVFSTableDataLock lock(*this);
  // Looked up before the drop, after which the definition can no longer be asked.
  const auto* def = static_cast<const sql::TVFSIndexDef*>(IndexManager->IndexDefs.FindByObjectID(index_id));
  const bool temporary = def && def->Temporary;
  TVFSTableData::DropIndex(index_id, cursor);
  // Without a cursor nothing is saved or committed here; DropTable, which passes none, commits the
  // whole drop itself.
  if (!cursor) return;
  const std::int32_t session = CursorSessionID(cursor);
  if (!temporary) SaveMetadata(session);
  CommitChanges(session, CursorInTransaction(*cursor));
}

// --- record ids and bitmaps -----------------------------------------------------------------------

std::int64_t TVFSDiskTableData::GetBitmapSize(std::int32_t session) {
  // Bits needed to give every record place of the table one: with the last page at index 2 and 20
  // records a page, (2 + 1) x 20 = 60. A table without pages gives 1, so the bitmap is not empty.
  std::int32_t last = -1;
  if (!Records() || !Records()->PageIndex().GetLastPage(session, last) || last < 0) return 1;
  return (static_cast<std::int64_t>(last) + 1) * Records()->RecordsPerPage();
}

// Numbers record places page after page: with 20 records a page, page 3 and place 5 give 3 x 20 +
// 5 = 65. The product is made in 64 bits, so a number too large is seen and refused instead of
// wrapping.
std::int64_t TVFSDiskTableData::RecordIDToBitIndex(const TVFSRecordID& id) {
  // B is a signed 16-bit field. Read as unsigned, a place above 32767, which is stored as a
  // negative number, still counts upwards.
  const std::int64_t n = static_cast<std::int64_t>(id.A) * Records()->RecordsPerPage() + static_cast<std::uint16_t>(id.B);
  if (id.A < 0 || n > std::numeric_limits<std::int32_t>::max()) Raise(20113, "Record number out of range");
  return n;
}

void TVFSDiskTableData::BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) {
  const std::int32_t per_page = Records()->RecordsPerPage();
  // The reverse of RecordIDToBitIndex: with 20 records a page, bit 65 gives 65 / 20 = page 3 and
  // 65 % 20 = place 5.
  id = {static_cast<std::int32_t>(bit / per_page), static_cast<std::int16_t>(bit % per_page)};
}

// --- reading --------------------------------------------------------------------------------------

void TVFSDiskTableData::refresh_temporary_indexes(TVFSCursor& cursor, bool commit) {
  // commit is true for reads, which have no commit of their own to carry the rebuilt pages.
  // Changes pass false, and CommitChanges or DiscardChanges settles those pages with the rest.
  bool rebuilt = false;
  IndexManager->RefreshTemporaryIndexes(cursor, rebuilt);
  if (rebuilt && commit && TemporaryPageManager) TemporaryPageManager->CommitSession(CursorSessionID(&cursor));
}

// A record read into a buffer overwrites the references of the BLOB values
// cached for it, which would then stay until the table closes: every read
// into the cursor's buffer (navigation, the re-reads of edit, post, delete
// and BLOB opening, locate) first lets the buffer's unmodified values go.
// Modified ones are an edit's new values and stay; the re-reads of an edit
// put the buffer back around them.
std::uint8_t TVFSDiskTableData::GetRecord(TVFSCursor& cursor, std::uint8_t mode) {
  // A step that nothing restricts changes the cursor only once it has read
  // its record, so one overtaken by a commit is simply done again.
  if (MultiUser() && !cursor.IsRestricted()) {
    try {
      ReadFrame frame(*this, &cursor, Frame::Full, true);
      if (frame.Refused()) return grNotFound;
      if (BlobManager) BlobManager->FreeRecordBlobCaches(cursor.RecordBuffer);
      const std::uint8_t result = TVFSTableData::GetRecord(cursor, mode);
      // A TVFSStaleRead may have been caught further down, so an ordinary return is no proof. A
      // stale answer is dropped, and this frame ends before the locked one begins.
      if (!frame.Stale()) return result;
    } catch (const TVFSStaleRead&) {
    }
  }
  // Reached in single-user mode, for a restricted cursor, or after an overtaken step. It may take
  // the read lock but does not read optimistically, so it needs no third try.
  ReadFrame frame(*this, &cursor, Frame::Full);
  if (frame.Refused()) return grNotFound;
  if (BlobManager) BlobManager->FreeRecordBlobCaches(cursor.RecordBuffer);
  return TVFSTableData::GetRecord(cursor, mode);
}

bool TVFSDiskTableData::LocateRecord(TVFSCursor& cursor, sql::TVFSExpression* condition) {
  ReadFrame frame(*this, &cursor, Frame::Full);
  // A search must not answer "not found" for a table it could not read, so a refused lock is
  // raised, where GetRecord returns grNotFound.
  if (frame.Refused()) Raise(20214, "Table is locked");
  if (BlobManager) BlobManager->FreeRecordBlobCaches(cursor.RecordBuffer);
  return TVFSTableData::LocateRecord(cursor, condition);
}

bool TVFSDiskTableData::FindKey(TVFSCursor& cursor, std::uint8_t condition_type) {
  ReadFrame frame(*this, &cursor, Frame::Full);
  if (frame.Refused()) Raise(20215, "Table is locked");
  return TVFSTableData::FindKey(cursor, condition_type);
}

void TVFSDiskTableData::SetRecNo(TVFSCursor& cursor, std::int64_t rec_no) {
  ReadFrame frame(*this, &cursor, Frame::Full);
  if (frame.Refused()) Raise(20216, "Table is locked");
  TVFSTableData::SetRecNo(cursor, rec_no);
}

std::int64_t TVFSDiskTableData::GetRecNo(TVFSCursor& cursor) {
  ReadFrame frame(*this, &cursor, Frame::Full);
  if (frame.Refused()) Raise(20217, "Table is locked");
  return TVFSTableData::GetRecNo(cursor);
}

void TVFSDiskTableData::GotoRecordNumber(TVFSCursor& cursor, std::int64_t rec_no) {
  // Positions are worked out by the record manager from the record id, without an index, so the
  // temporary indexes need no refresh.
  ReadFrame frame(*this, &cursor, Frame::NoIndexRefresh);
  if (frame.Refused()) Raise(20219, "Table is locked");
  Records()->GotoRecordNumber(CursorSessionID(&cursor), cursor.CurrentRecordID, rec_no);
}

std::int64_t TVFSDiskTableData::GetRecordNumber(TVFSCursor& cursor) {
  ReadFrame frame(*this, &cursor, Frame::NoIndexRefresh);
  if (frame.Refused()) Raise(20220, "Table is locked");
  return Records()->GetRecordNumber(CursorSessionID(&cursor), cursor.CurrentRecordID);
}

std::int64_t TVFSDiskTableData::GetRecordCount(TVFSCursor* cursor) {
  // The count is part of the state the frame loads, so a short frame is enough and the cursor may
  // be null. In single-user mode nothing is loaded and the count in memory is used.
  ReadFrame frame(*this, cursor, Frame::Short);
  if (frame.Refused()) Raise(20218, "Table is locked");
  return RecordManager ? RecordManager->RecordCount : 0;
}

std::int64_t TVFSDiskTableData::GetLastAutoincValue(std::int32_t field_no, sql::TVFSBaseSession* session) {
  return FieldManager ? FieldManager->GetLastAutoincValue(session, field_no) : 0;
}

void TVFSDiskTableData::AfterRollback(sql::TVFSBaseSession* session) {
  TVFSTableDataLock lock(*this);
  const std::int32_t id = session ? session->SessionID : kSystemSession;
  // Has to come before the load: LoadMostUpdated first writes an unsaved state, which would put
  // the counts of rolled-back rows into the file.
  if (m_hold.Session == id) m_hold.Unsaved = false;  // gone with the rows
  if (MostUpdatedFile && RecordManager) LoadMostUpdated(id);
  if (TemporaryPageManager) TemporaryPageManager->RollbackSession(id);
  TVFSTableData::AfterRollback(session);
  // Ends the session's work in the temporary pages after the base class's step, so nothing that
  // step wrote there is left open.
  if (TemporaryPageManager) TemporaryPageManager->CommitSession(id);
}

void TVFSDiskTableData::ReloadState(std::int32_t session) {
  if (MostUpdatedFile && RecordManager) LoadMostUpdated(session);
}

// --- BLOB values ------------------------------------------------------------------------------------

void TVFSDiskTableData::BeforeFreeRecordBuffer(void* record_buffer) {
  TVFSTableDataLock lock(*this);
  if (BlobManager) BlobManager->ReleaseRecordBlobs(record_buffer);
}

void TVFSDiskTableData::ReleaseRecordBlobs(void* record_buffer) {
  TVFSTableDataLock lock(*this);
  if (BlobManager) BlobManager->ReleaseRecordBlobs(record_buffer);
}

void TVFSDiskTableData::WriteBlobStream(TVFSCursor& cursor, std::int32_t field_no, sql::TStream& stream) {
  TVFSTableDataLock lock(*this);
  // A stream of another class makes the cast throw std::bad_cast before anything is stored.
  BlobManager->StoreBlobStream(cursor.RecordBuffer, field_no, dynamic_cast<TVFSLocalBLOBStream&>(stream));
}

void TVFSDiskTableData::FreeBlobCache(void* record_buffer, std::int32_t field_no) {
  TVFSTableDataLock lock(*this);
  if (BlobManager) BlobManager->FreeCacheItem(record_buffer, field_no, false);
}

sql::TStream* TVFSDiskTableData::OpenBlobStream(TVFSCursor& cursor, bool inserting, std::int32_t mode,
                                                std::int32_t field_no) {
  TVFSTableDataLock lock(*this);
  // For a record being inserted the asked mode is ignored and the stream is opened for writing.
  // The caller gets a plain pointer and must delete the stream.
  const std::uint8_t how = inserting ? static_cast<std::uint8_t>(bomWrite) : static_cast<std::uint8_t>(mode);
  return BlobManager
      ->OpenBlobStream(CursorSessionID(&cursor), &cursor, cursor.RecordBuffer, how, field_no, KeepTemporaryDataInMemory)
      .release();
}

void TVFSDiskTableData::GetBlobData(TVFSCursor& cursor, std::int32_t field_no, const void*& data,
                                    TVFSBlobDataInfo& info, void* record_buffer) {
  TVFSTableDataLock lock(*this);
  // Works on the buffer passed in, which need not be the cursor's current one; the cursor supplies
  // only the session.
  BlobManager->GetBlobData(CursorSessionID(&cursor), record_buffer, field_no, data, info);
}

void TVFSDiskTableData::SetBlobData(TVFSCursor& /*cursor*/, std::int32_t field_no, const void* data,
                                    const TVFSBlobDataInfo& info, void* record_buffer) {
  TVFSTableDataLock lock(*this);
  BlobManager->SetBlobData(record_buffer, field_no, data, info);
}

void TVFSDiskTableData::FreeBlobData(TVFSCursor& /*cursor*/, std::int32_t field_no, void* record_buffer) {
  TVFSTableDataLock lock(*this);
  if (BlobManager) BlobManager->FreeCacheItem(record_buffer, field_no, true);
}

// --- changes ------------------------------------------------------------------------------------------

// The flush of the record's new BLOB values: as the BLOB manager's flush,
// except that the cache items stay modified until the change has gone
// through (EndRecordChange), so a failed change loses no value.
void TVFSDiskTableData::BeforeStoreRecord(TVFSCursor& cursor, std::int32_t session) {
  void* buffer = cursor.RecordBuffer;
  m_change_buffer = buffer;
  m_blob_changes.clear();
  // Only the BLOB fields, in definition order. The list is looked up at
  // every step, never held: it is made anew when the definitions change.
  for (std::size_t k = 0; k < FieldManager->BlobFieldNos().size(); ++k) {
    const std::int32_t f = FieldManager->BlobFieldNos()[k];
    TVFSBlobID id;
    TVFSBlobCacheItem* item = nullptr;
    BlobManager->GetBlobRef(buffer, f, id, item);
    // Unmodified and uncached values keep the id they have, so storing a record does not rewrite
    // them.
    if (!item || !item->Modified) continue;
    // Recorded before storage is touched: if anything later fails, EndRecordChange can put this id
    // back into the buffer. The work goes on with a copy, so the old id stays unchanged.
    m_blob_changes.push_back({f, id, true});
    TVFSBlobID work = id;
    if (work.IsStored()) BlobManager->DeleteBlob(session, work);
    // An empty value gets no storage: the old one is deleted, nothing is written, and the buffer
    // takes the id as the delete left it.
    if (item->UncompressedSize != 0) BlobManager->WriteBlob(session, *item, work);
    BlobManager->SetBlobID(buffer, f, work);
  }
}

void TVFSDiskTableData::BeforeRemoveRecord(TVFSCursor& cursor, std::int32_t session) {
  void* buffer = cursor.RecordBuffer;
  m_change_buffer = buffer;
  m_blob_changes.clear();
  const auto& defs = FieldManager->FieldDefs;
  for (std::int32_t f = 0; f < defs.GetCount(); ++f) {
    if (!sql::IsBlobBaseType(defs.GetItem(f)->BaseFieldType)) continue;
    TVFSBlobID id;
    TVFSBlobCacheItem* item = nullptr;
    BlobManager->GetBlobRef(buffer, f, id, item);
    // Every BLOB field is recorded, cached or not, since the delete below covers the whole record.
    // false says that no new value was written, so success leaves nothing to clear here.
    m_blob_changes.push_back({f, id, false});
  }
  BlobManager->DeleteRecordBlobs(session, buffer);
}

// Second half of BeforeStoreRecord and BeforeRemoveRecord. After a failure the buffer gets its old
// BLOB ids back and the new values stay marked as modified, so the caller can try again; after
// success the written values stop counting as modified and are let go.
void TVFSDiskTableData::EndRecordChange(TVFSCursor& cursor, bool succeeded) noexcept {
  void* buffer = m_change_buffer;
  std::vector<BlobChange> changes;
  // Emptied at once, so a later call cannot replay this change.
  changes.swap(m_blob_changes);
  m_change_buffer = nullptr;
  // The remembered buffer must still be the cursor's; otherwise the ids would go into another
  // record.
  if (!buffer || buffer != cursor.RecordBuffer || !BlobManager) return;
  try {
    for (const BlobChange& c : changes) {
      if (!succeeded) {
        BlobManager->SetBlobID(buffer, c.FieldNo, c.OldID);
        continue;
      }
      if (!c.Written) continue;
      TVFSBlobID id;
      TVFSBlobCacheItem* item = nullptr;
      BlobManager->GetBlobRef(buffer, c.FieldNo, id, item);
      if (item) item->Modified = false;
      BlobManager->ReleaseBlobField(buffer, c.FieldNo, false);
    }
  } catch (...) {
  }
}

// Under HoldState the state is only marked as unsaved, so a run of changes can end in one write.
// CommitChanges outside a transaction, EndHeldState, or the next load writes it.
void TVFSDiskTableData::AfterRecordChange(std::int32_t session) {
  if (m_hold.Active && m_hold.Session == session) {
    // SaveMostUpdated's bookkeeping, without its write.
    m_look.Valid = false;
    LastUpdateCounter = Records()->UpdateCounter;
    note_state(session);
    m_hold.Unsaved = true;
    return;
  }
  SaveMostUpdated(session);
}

bool TVFSDiskTableData::InsertRecord(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  // The change alters the state in memory before the file has it. If it fails, the mark stays off
  // and the state is loaded again before it is relied on; AfterRecordChange sets it on success.
  m_state_current = false;
  if (!RecordManager) Raise(20135, "Nil pointer occured");
  if (!cursor.RecordBuffer) Raise(20136, "Nil pointer occured");
  if (MultiUser()) {
    // Another process may have changed the table since this one last read
    // its state: the new state is written over it.
    LoadMostUpdated(CursorSessionID(&cursor));
    refresh_temporary_indexes(cursor, false);
  }
  return DoInsertRecord(cursor, 20135, 20136);
}

bool TVFSDiskTableData::UpdateRecord(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  m_state_current = false;
  if (!RecordManager) Raise(20138, "Nil pointer occured");
  if (!cursor.RecordBuffer) Raise(20139, "Nil pointer occured");
  if (MultiUser()) {
    // Loaded for the reason given in InsertRecord; the temporary indexes follow at once, so that
    // the update works on entries matching the rows.
    LoadMostUpdated(CursorSessionID(&cursor));
    refresh_temporary_indexes(cursor, false);
  }
  return DoUpdateRecord(cursor, 20138, 20139);
}

bool TVFSDiskTableData::DeleteRecord(TVFSCursor& cursor) {
  TVFSTableDataLock lock(*this);
  m_state_current = false;
  if (!RecordManager) Raise(20137, "Nil pointer occured");
  if (MultiUser()) {
    // The delete, too, writes the whole state back, so it must start from what other processes
    // last committed.
    LoadMostUpdated(CursorSessionID(&cursor));
    refresh_temporary_indexes(cursor, false);
  }
  return DoDeleteRecord(cursor, 20137, 20137);
}

// --- locks -------------------------------------------------------------------------------------------------

bool TVFSDiskTableData::LockTable(std::int32_t session, std::uint8_t kind, bool flag, std::uint32_t delay_ms,
                                  std::int32_t tries) {
  // In single-user mode the answer is true without a lock, and nothing is counted. For other files
  // a false answer means the tries ran out, and then nothing is counted either.
  if (!MultiUser()) return true;
  TVFSDatabaseTableLockManager* locks = DiskDatabase.TableLockManager();
  if (!locks || !LocksFile) Raise(20176, "Pointer is nil");
  if (!locks->LockTable(session, kind, *LocksFile, tries, delay_ms, false, flag)) return false;
  auto& cache = DiskDatabase.DiskPages().TablePagesCache;
  // Only these two kinds keep others from changing the table's state, so only they are counted for
  // state_locked.
  if (kind == tlkRead) cache.IncReadLocks(session, TableID);
  else if (kind == tlkCommit) cache.IncCommitLocks(session, TableID);
  return true;
}

bool TVFSDiskTableData::UnlockTable(std::int32_t session, std::uint8_t kind, bool flag) {
  if (!MultiUser()) return true;
  TVFSDatabaseTableLockManager* locks = DiskDatabase.TableLockManager();
  if (!locks || !LocksFile) Raise(20176, "Pointer is nil");
  // The count goes down only after the lock is really given back, so a refused unlock leaves the
  // two in step.
  if (!locks->UnlockTable(session, kind, false, flag, *LocksFile)) return false;
  auto& cache = DiskDatabase.DiskPages().TablePagesCache;
  if (kind == tlkRead) cache.DecReadLocks(session, TableID);
  else if (kind == tlkCommit) cache.DecCommitLocks(session, TableID);
  return true;
}

namespace {
// The lock manager has a record id type of its own, which differs from the engine's only in the
// case of its last letter.
TVFSRecordId lock_id(const TVFSRecordID& id) { return {id.A, id.B}; }
}  // namespace

// Waits up to tries times for the record; false means that another holder kept it. In single-user
// mode true is answered and no lock is noted.
bool TVFSDiskTableData::LockRecord(std::int32_t session, const TVFSRecordID& id, std::uint32_t delay_ms,
                                   std::int32_t tries) {
  if (!MultiUser()) return true;
  TVFSDatabaseTableLockManager* locks = DiskDatabase.TableLockManager();
  if (!locks || !LocksFile) Raise(20176, "Pointer is nil");
  return locks->LockRecord(session, *LocksFile, delay_ms, tries, lock_id(id));
}

bool TVFSDiskTableData::UnlockRecord(std::int32_t session, const TVFSRecordID& id) {
  if (!MultiUser()) return true;
  TVFSDatabaseTableLockManager* locks = DiskDatabase.TableLockManager();
  if (!locks || !LocksFile) Raise(20176, "Pointer is nil");
  return locks->UnlockRecord(session, *LocksFile, lock_id(id));
}

bool TVFSDiskTableData::IsRecordLocked(std::int32_t session, const TVFSRecordID& id) {
  // With a single user no record locks exist, so a record reads as unlocked even after LockRecord
  // said true.
  if (!MultiUser()) return false;
  TVFSDatabaseTableLockManager* locks = DiskDatabase.TableLockManager();
  if (!locks || !LocksFile) Raise(20176, "Pointer is nil");
  return locks->IsRecordLocked(session, *LocksFile, lock_id(id));
}

}  // namespace nelvo::vfs
