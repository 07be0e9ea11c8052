// Disk tables for the fuzz targets and the tests: a small database data of a
// database file (control files, table list, lock manager, connection slots),
// a cursor with just what reading and filling a table needs, and a read-only
// walk over every table of a file. No test framework here.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "sqlbase/cursor.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "vfs/control_files.h"
#include "vfs/disk_table_data.h"
#include "vfs/local_blob_stream.h"

namespace nelvo::vfs::disk_fuzz {

// A database file with its control files (slots connection slots), closed again.
inline void create_database_file(const std::string& name, std::int32_t slots = 8) {
  TVFSDiskPageManager pm;
  pm.CreateDatabase(name, {}, 8, 4096);
  // Each control file is reached only through this directory: what CreateFile returns is stored
  // under an sf key, and FileDiskDatabase later gives the same key to FindFile and opens the file
  // with the answer. Save comes after both AddFile calls so that both entries are written.
  TVFSSystemDirectory directory(pm);
  directory.CreateDirectory();
  directory.AddFile(sfActiveSessions, TVFSActiveSessionsFile(pm).CreateFile(slots));
  directory.AddFile(sfTableList, TVFSTableListFile(pm).CreateFile());
  directory.Save();
  // Commits before closing, because FileDiskDatabase opens the file with a page manager of its own
  // and sees only what has reached the file.
  pm.CommitSession(kSystemSession);
  pm.Close();
}

// The database data of one open database file for the tests: single-user
// (session id 0) or multi-user (a connection slot per session).
class FileDiskDatabase final : public TVFSDiskDatabaseBase {
 public:
  // Builds from the bottom up: the page manager, the directory, the two control files found
  // through it, then the lock manager. An engine error on the way leaves the constructor, and the
  // caller gets no object.
  explicit FileDiskDatabase(const std::string& name, bool multi_user = false) {
    DatabaseName = ansi_to_wide(name);
    auto pm = std::make_unique<TVFSDiskPageManager>();
    bool multi = multi_user, repair = false, read_only = false;
    pm->OpenDatabase(name, {}, multi, false, repair, read_only);
    // Taken from the local after the call and not from multi_user, so the sessions follow the mode
    // that OpenDatabase leaves there.
    MultiUser = multi;
    PageManager = std::move(pm);
    m_directory = std::make_unique<TVFSSystemDirectory>(*PageManager);
    m_directory->Load();
    m_sessions = std::make_unique<TVFSActiveSessionsFile>(DiskPages());
    m_sessions->OpenFile(m_directory->FindFile(sfActiveSessions));
    m_list = std::make_unique<TVFSTableListFile>(*PageManager);
    m_list->OpenFile(m_directory->FindFile(sfTableList));
    m_list->Load();
    // Sized by the slot count of the opened sessions file, so m_sessions must be open by now. A
    // file from make_seed_database has 4 slots, one from create_database_file has 8 unless told
    // otherwise.
    m_locks = std::make_unique<TVFSDatabaseTableLockManager>(m_sessions->SlotCount(), DiskPages());
  }
  ~FileDiskDatabase() override {
    {
      // The loop ends only because deleting a table data takes it out of Tables. The block gives
      // the lock back before the sessions are disconnected, as DisconnectSession takes it for
      // itself.
      TVFSDatabaseDataLock lock(*this);
      while (!Tables.empty()) delete Tables.back();
    }
    // Walks a copy, so a disconnect can take its session out of Sessions without upsetting the
    // iteration.
    for (auto* s : std::vector<sql::TVFSBaseSession*>(Sessions)) DisconnectSession(*s);
    // Reverse order of the constructor. These objects were built on the page manager, so they go
    // before it is closed.
    m_locks.reset();
    m_list.reset();
    m_sessions.reset();
    m_directory.reset();
    DiskPages().Close();
  }

  // In single-user mode each session gets id 0 and no slot is used; in multi-user mode the id is
  // the slot taken in the sessions file, which DisconnectSession must give back.
  void ConnectSession(sql::TVFSBaseSession& session) override {
    TVFSDatabaseDataLock lock(*this);
    TVFSDatabaseData::ConnectSession(session);
    session.SessionID = MultiUser ? m_sessions->ConnectSession() : 0;
    session.MultiUser = MultiUser;
  }
  void DisconnectSession(sql::TVFSBaseSession& session) override {
    TVFSDatabaseDataLock lock(*this);
    // A slot is given back only where one was taken: single-user sessions have none, and a
    // negative id means there is no slot to free.
    if (MultiUser && session.SessionID >= 0) m_sessions->DisconnectSession(session.SessionID);
    TVFSDatabaseData::DisconnectSession(session);
  }
  // Tables holds the new object and the caller gets a plain pointer. It goes through FreeIfUnused
  // when the last user is done, or at the latest in the database's destructor.
  TVFSTableData* CreateTableData(sql::TVFSCursor& cursor) override {
    TVFSDatabaseDataLock lock(*this);
    auto* t = new TVFSDiskTableData(*this);
    t->TableName = ansi_to_wide(cursor.TableName);
    Tables.push_back(t);
    return t;
  }
  std::int32_t GetNextObjectID() override { return DiskPages().GetNextObjectID(); }
  // Answers from the list as last loaded, without the reload that GetTableInfo does. The names are
  // filled in only after the whole list was read, so an error leaves the caller's vector as it
  // was.
  void GetTableNames(std::vector<std::string>& names) override {
    TVFSDatabaseDataLock lock(*this);
    std::vector<ByteString> list;
    m_list->GetTableNames(list);
    names.assign(list.begin(), list.end());
  }

  TVFSDatabaseTableLockManager* TableLockManager() override { return m_locks.get(); }
  std::int32_t SessionSlotCount() override { return m_sessions->SlotCount(); }
  void LockTables() override {
    // Tries 200 times with 20 ms between, so a byte held by somebody else is waited for about 4
    // seconds before the error is raised.
    for (int i = 0; i < 200; ++i) {
      if (DiskPages().LockTablesByte()) return;
      core::sleep_ms(20);
    }
    sql::Raise(20210, "UID tables are locked");
  }
  void UnlockTables() override {
    if (!DiskPages().UnlockTablesByte()) sql::Raise(20211, "Cannot unlock UID tables");
  }
  void AddTable(std::int32_t id, const ByteString& name, std::int32_t metadata, std::int32_t most_updated,
                std::int32_t locks) override {
    TVFSDatabaseDataLock lock(*this);
    // Load, change and save run under one lock. Without the reload, Save would write an older copy
    // over entries that were saved since. DeleteTable and RenameTable keep the same order.
    m_list->Load();
    m_list->AddTable(id, name, metadata, most_updated, locks);
    m_list->Save();
  }
  TVFSTableListItem GetTableInfo(const ByteString& name) override {
    TVFSDatabaseDataLock lock(*this);
    m_list->Load();
    return m_list->GetTableInfo(name);
  }
  void DeleteTable(const ByteString& name) override {
    TVFSDatabaseDataLock lock(*this);
    m_list->Load();
    m_list->DeleteTable(name);
    m_list->Save();
  }
  void RenameTable(const ByteString& name, const ByteString& new_name) override {
    TVFSDatabaseDataLock lock(*this);
    m_list->Load();
    m_list->RenameTable(name, new_name);
    m_list->Save();
  }
  void ReloadTableList() override { m_list->Load(); }

  TVFSTableListFile& List() { return *m_list; }

 private:
  std::unique_ptr<TVFSSystemDirectory> m_directory;
  std::unique_ptr<TVFSActiveSessionsFile> m_sessions;
  std::unique_ptr<TVFSTableListFile> m_list;
  std::unique_ptr<TVFSDatabaseTableLockManager> m_locks;
};


// A session that only carries its id.
class FuzzSession final : public sql::TVFSBaseSession {
 public:
  // Connected whatever was called before; the id that the table code works with is set by
  // FileDiskDatabase::ConnectSession.
  bool GetConnected() override { return true; }
  void SetConnected(bool) override {}
  bool GetFreeSpaceFlag() override { return false; }
  void SetFreeSpaceFlag(bool) override {}
  void CreateDatabase() override {}
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTableNames(sql::TStringList&) override {}
  bool TableExists(const std::string&) override { return false; }
  void StartTransaction() override {}
  void Commit(bool) override {}
  void Rollback() override {}
  std::int32_t FlushDatabase() override { return 0; }
};

// A cursor that opens a table, reads its records in storage order and
// fills new ones; everything else is refused.
class FuzzCursor final : public sql::TVFSCursor {
 public:
  // Only notes the names; nothing is opened until Open. The database and the session are held by
  // reference and pointer, so both must outlive the cursor.
  FuzzCursor(TVFSDatabaseData& db, sql::TVFSBaseSession& session, const std::string& table) : m_db(db) {
    Session = &session;
    TableName = table;
  }
  ~FuzzCursor() override {
    // An exception leaving a destructor would end the process, so errors of Close are dropped.
    // Close leaves the record buffers alone, which is why they are freed here.
    try {
      Close();
    } catch (...) {
    }
    if (RecordBuffer) FreeRecordBuffer(RecordBuffer);
    if (OldRecordBuffer) FreeRecordBuffer(OldRecordBuffer);
  }
  // Being noreturn, it lets refused methods with a result, such as HasIndexFor, do without a
  // return statement. A logic_error is no engine error, so the EVFSException handlers of
  // walk_database let it through.
  [[noreturn]] static void unsupported() { throw std::logic_error("not in the fuzz cursor"); }
  TVFSDiskTableData& table() { return *m_table; }

  void CreateTable(const sql::TVFSFieldDefs& f, const sql::TVFSIndexDefs& i, const sql::TVFSConstraintDefs& c) override {
    // The cast needs a database whose tables are TVFSDiskTableData, as
    // FileDiskDatabase::CreateTableData makes them. No cursor is attached while creating, so both
    // ways out offer the object for release.
    auto* t = static_cast<TVFSDiskTableData*>(m_db.GetTableData(*this));
    try {
      t->CreateTable(*this, f, i, c);
    } catch (...) {
      t->FreeIfUnused();
      throw;
    }
    t->FreeIfUnused();
  }
  void InitFieldDefs() override {
    FieldDefs.Assign(m_table->FieldManager->FieldDefs);
    SetRecordLayout();
    IndexDefs.Assign(m_table->IndexManager->IndexDefs);
    m_table->PrepareCursor(*this);
    // A cursor that was closed and opened again still has the buffers of the last opening; they
    // are replaced because the record layout may have changed.
    if (RecordBuffer) FreeRecordBuffer(RecordBuffer);
    if (OldRecordBuffer) FreeRecordBuffer(OldRecordBuffer);
    RecordBuffer = AllocRecordBuffer();
    OldRecordBuffer = AllocRecordBuffer();
    AtBOF = true;
    AtEOF = false;
  }
  // The definitions passed in are ignored: an existing table brings its own, which InitFieldDefs
  // copies.
  void Open(const sql::TVFSFieldDefs&, const sql::TVFSIndexDefs&, const sql::TVFSConstraintDefs&) override {
    auto* t = static_cast<TVFSDiskTableData*>(m_db.GetTableData(*this));
    try {
      t->AttachCursor(*this);
    } catch (...) {
      // m_table is still null here, so a later Close would return at once; the half-attached
      // cursor has to be detached on the spot.
      t->DetachCursor(*this);
      t->FreeIfUnused();
      throw;
    }
    // Set before InitFieldDefs, which reads from it. If that throws, the destructor's Close finds
    // the table and detaches.
    m_table = t;
    InitFieldDefs();
    IsOpen = true;
  }
  void Close() override {
    if (!m_table) return;
    TVFSDiskTableData* t = m_table;
    // Cleared first, so a second Close does nothing even if detaching throws. FreeIfUnused comes
    // last because it may delete the table.
    m_table = nullptr;
    IsOpen = false;
    t->DetachCursor(*this);
    t->FreeIfUnused();
  }
  // A new record: every field NULL.
  void new_record() {
    // Zeroes the bytes first, so that fields left NULL have fixed content beneath their null bits.
    std::memset(RecordBuffer, 0, static_cast<std::size_t>(RecordBufferSize));
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) sql::SetBufferBit(true, i, RecordBuffer);
  }
  void set_int(std::int32_t field, std::int32_t v) { SetRecordFieldData(field, FieldDefs, &v, RecordBuffer); }
  // Puts the value into the record buffer only; the row is stored by insert(). An empty string
  // gives an empty BLOB through SetSize(0), which is a different path from leaving the field NULL.
  void set_blob(std::int32_t field, const std::string& value) {
    std::unique_ptr<sql::TStream> s(m_table->OpenBlobStream(*this, false, bomWrite, field));
    auto& l = dynamic_cast<TVFSLocalBLOBStream&>(*s);
    if (!value.empty()) l.Write(value.data(), static_cast<std::int32_t>(value.size()));
    else l.SetSize(0);
    m_table->WriteBlobStream(*this, field, l);
  }
  // The BLOB field's value, read whole; the buffer's cache items go back.
  std::string blob(std::int32_t field) {
    // A NULL field has no stream to open, so it answers an empty string, the same as an empty
    // value.
    if (sql::GetBufferBit(field, RecordBuffer)) return {};
    std::string out;
    try {
      // The stream lives inside the try block, so it is gone before ReleaseRecordBlobs runs, on
      // success and on error alike.
      std::unique_ptr<sql::TStream> s(m_table->OpenBlobStream(*this, false, bomRead, field));
      out.resize(static_cast<std::size_t>(s->Size()));
      if (!out.empty()) s->Read(out.data(), static_cast<std::int32_t>(out.size()));
    } catch (...) {
      m_table->ReleaseRecordBlobs(RecordBuffer);
      throw;
    }
    m_table->ReleaseRecordBlobs(RecordBuffer);
    return out;
  }
  bool insert() { return m_table->InsertRecord(*this); }

  void DeleteTable() override { unsupported(); }
  void EmptyTable() override { m_table->EmptyTable(this); }
  void RenameTable(const std::string&) override { unsupported(); }
  void LockTableData() override { m_table->Lock(); }
  void UnlockTableData() override { m_table->Unlock(); }
  // Answers that the lock is granted without taking one; only LockTableData reaches the table.
  bool LockTable(std::int32_t, std::int32_t, std::int32_t, bool) override { return true; }
  bool UnlockTable(std::int32_t, bool) override { return true; }
  void AddIndex(const sql::TVFSIndexDef&) override { unsupported(); }
  void DeleteIndex(const std::string&) override { unsupported(); }
  void DeleteAllIndexes() override { unsupported(); }
  void CreateTemporaryIndex(const std::vector<WideString>&, const sql::TStringList&, std::string&, bool&,
                            const sql::TStringList&) override {
    unsupported();
  }
  bool HasIndexFor(const std::vector<WideString>&, const sql::TStringList&, const sql::TStringList&) override {
    unsupported();
  }
  void CopyFieldValue(std::int32_t, bool, TVFSCursor&, std::int32_t) override { unsupported(); }
  void InitRecordBuffer(void*, bool) override { unsupported(); }
  std::int64_t GetRecordCount() override { return m_table->GetRecordCount(this); }
  std::int32_t GetRecord(sql::TVFSGetMode mode) override {
    return m_table->GetRecord(*this, static_cast<std::uint8_t>(mode));
  }
  void SetRecNo(std::int64_t n) override { m_table->SetRecNo(*this, n); }
  std::int64_t GetRecNo() override { return m_table->GetRecNo(*this); }
  std::int32_t CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) override {
    return vfs::CompareRecordIDs(a, b);
  }
  // Only moves the position flags. The first record is read by the next GetRecord with gmNext, as
  // in walk_database.
  void First() override {
    AtBOF = true;
    AtEOF = false;
  }
  void Last() override {
    AtBOF = false;
    AtEOF = true;
  }
  // Prepares an empty record and stores nothing; Post is refused, so rows go in through insert().
  void Insert() override { new_record(); }
  void Edit() override {}
  void Cancel(bool) override {}
  void Post(bool) override { unsupported(); }
  void Delete() override { m_table->DeleteRecord(*this); }
  bool IsRecordLocked() override { return false; }
  void SetIndexFieldNames(const std::vector<WideString>&, const sql::TStringList&, const sql::TStringList&) override {
    unsupported();
  }
  void SetFilter(const ByteString&, bool, bool) override { unsupported(); }
  void ClearFilter() override {}
  bool Locate(const sql::TStringList&, const std::vector<const sql::TVFSVariant*>&, bool, bool) override {
    unsupported();
  }
  bool GotoKey(bool) override { unsupported(); }
  bool LocateByComparison(const std::string&, const std::string&, const sql::TVFSVariant&) override { unsupported(); }
  sql::TStream* OpenBlob(bool, bool, bool, std::int32_t, std::int32_t) override { unsupported(); }
  void CloseBlob(std::int32_t) override {}
  void FreeBlobStreams(bool) override {}
  std::int64_t GetLastAutoincValue(std::int32_t field_no) override {
    return m_table->GetLastAutoincValue(field_no, Session);
  }
  void BeginBatch() override { UpdatePending = true; }
  void EndBatch() override { UpdatePending = false; }
  void CancelBatch() override { UpdatePending = false; }
  // Constraints count as met without being evaluated.
  bool CheckConstraints(bool) override { return true; }

 private:
  TVFSDatabaseData& m_db;
  TVFSDiskTableData* m_table = nullptr;
};

// Opens every table of a database file and reads every record and BLOB
// value; an engine error ends the walk of that table. Answers the records read.
inline std::int64_t walk_database(const std::string& path, std::int64_t record_limit = 100000) {
  std::int64_t read = 0;
  // Opening is outside the try blocks, so an engine error from the constructor goes to the caller.
  FileDiskDatabase db(path);
  FuzzSession session;
  db.ConnectSession(session);
  std::vector<std::string> names;
  try {
    db.GetTableNames(names);
  } catch (const sql::EVFSException&) {
  }
  for (const auto& name : names) {
    // Each table has its own cursor and try block, so damage in one does not stop the next. After
    // an error the cursor's destructor closes it.
    FuzzCursor c(db, session, name);
    try {
      c.Open({}, {}, {});
      (void)c.GetRecordCount();
      c.First();
      // The limit holds per table, since n restarts while read runs on: two tables can give up to
      // 200000 by default. It also ends a walk over damaged pages that lead in a circle. A record
      // whose BLOB fails is not counted.
      for (std::int64_t n = 0; n < record_limit && c.GetRecord(sql::gmNext) == grOK; ++n, ++read)
        for (std::int32_t f = 0; f < c.FieldDefs.GetCount(); ++f)
          if (sql::IsBlobBaseType(c.FieldDefs.GetItem(f)->BaseFieldType)) (void)c.blob(f);
      c.Close();
    } catch (const sql::EVFSException&) {
    }
  }
  // The session is destroyed before db, so it must leave Sessions now, or the database's
  // destructor would reach a dead object.
  db.DisconnectSession(session);
  return read;
}

// The table every disk-table fuzz target starts from: ID INTEGER, NAME
// STRING(20), DATA BLOB (zlib), an index on ID, and rows whose values take
// a shared page, a large value and NULL.
inline void make_seed_database(const std::string& path) {
  create_database_file(path, 4);
  FileDiskDatabase db(path);
  FuzzSession session;
  db.ConnectSession(session);
  {
    // The block closes the cursor before its session is disconnected.
    FuzzCursor c(db, session, "T");
    sql::TVFSFieldDefs f;
    for (auto [n, t, s] : {std::tuple<const char*, sql::TVFSAdvancedFieldType, int>{"ID", sql::aft::Integer, 0},
                           {"NAME", sql::aft::String, 20},
                           {"DATA", sql::aft::Blob, 0}}) {
      auto* d = f.AddFieldDef();
      d->Name = n;
      d->SetDataType(t, s);
    }
    f.GetItem(2)->BlobCompressionAlgorithm = 1;
    f.GetItem(2)->BlobCompressionMode = 1;
    f.GetItem(2)->BlobBlockSize = 4000;
    // Runs once the fields have their types and sizes, because the offsets follow from them.
    f.CalculateOffsets();
    sql::TVFSIndexDefs i;
    auto* def = i.AddIndexDef();
    def->Name = "BY_ID";
    def->SetColumns({u"ID"}, {"ASC"}, {"CASE"});
    c.CreateTable(f, i, {});
    c.Open({}, {}, {});
    const std::vector<std::string> values = {"small", std::string(9000, 'x') + "end", ""};
    for (std::int32_t k = 0; k < 3; ++k) {
      c.new_record();
      c.set_int(0, k);
      // The third value is empty and is skipped, so row 2 keeps the NULL from new_record. The
      // second has 9003 bytes, more than two blocks of 4000. NAME is never set and stays NULL in
      // all three rows.
      if (!values[static_cast<std::size_t>(k)].empty()) c.set_blob(2, values[static_cast<std::size_t>(k)]);
      c.insert();
    }
    c.Close();
  }
  db.DisconnectSession(session);
}

}  // namespace nelvo::vfs::disk_fuzz
