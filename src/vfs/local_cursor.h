// The storage engine's cursor: the SQL engine's abstract record cursor over
// the table data of its table, reached through the database data of its
// session. It forwards table, index, navigation, filter and BLOB work to the
// table data and adds the multi-user protocol around changes: table locks,
// record locks, and the re-read that keeps a stale edit from overwriting or
// deleting a record another connection changed or deleted meanwhile.
//
// Record buffers belong to the caller (the data set); RecordBuffer and
// OldRecordBuffer point at them. BLOB streams handed out belong to the cursor
// until CloseBlob or FreeBlobStreams.
//
// What must stay true:
//  1. Every record operation runs under the table data's lock; the lock-retry
//     loops of Post and Delete leave it while they sleep (core clock).
//  2. Edit, Cancel, Post and Delete report conflicts through LastError and
//     leave the record buffer as it was before the call.
//  3. A table or record lock taken by an operation that then fails is given
//     back, except where a retried Post needs the edit's locks.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "sqlbase/cursor.h"

namespace nelvo::vfs {

class TVFSDatabaseData;
class TVFSTableData;
class TVFSDiskDatabaseData;
class TVFSLocalSession;

// LastError after Edit, Cancel, Post and Delete.
enum TVFSCursorResult : std::int32_t {
  crOK = 0,
  crInsertFailed = -1,
  crUpdateFailed = -2,
  crDeleteFailed = -3,
  crModifiedBeforeUpdate = -4,
  crModifiedBeforeDelete = -5,
  crDeletedBeforeUpdate = -6,
  crDeletedBeforeDelete = -7,
  crException = -8,
  crTemporaryUpdate = -9,
  crTemporaryDelete = -10,
  crTemporaryCancel = -11,
  crRecordLocked = -12,
  crTableLocked = -13,
};

class TVFSLocalCursor : public sql::TVFSCursor {
 public:
  TVFSLocalCursor() = default;
  ~TVFSLocalCursor() override;

  void CreateTable(const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                   const sql::TVFSConstraintDefs& constraints) override;  // 20151
  void DeleteTable() override;                                             // 20132, 10027
  void EmptyTable() override;                                              // 20133, 10073
  void RenameTable(const std::string& new_name) override;                 // 20134, 30451, 30452, 10151
  void InitFieldDefs() override;
  void Open(const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
            const sql::TVFSConstraintDefs& constraints) override;  // 10028
  void Close() override;
  void LockTableData() override;    // 10260
  void UnlockTableData() override;  // 10261
  bool LockTable(std::int32_t kind, std::int32_t tries, std::int32_t delay_ms, bool flag) override;  // 20221
  bool UnlockTable(std::int32_t kind, bool only_if_held) override;                                  // 20222
  void RenameField(const std::string& old_name, const std::string& new_name) override;
  sql::TVFSIndexDefs& GetIndexDefs() override;
  void AddIndex(const sql::TVFSIndexDef& def) override;   // 20022
  void DeleteIndex(const std::string& name) override;     // 20021
  void DeleteAllIndexes() override;
  void CreateTemporaryIndex(const std::vector<WideString>& names, const sql::TStringList& orders,
                            std::string& index_name, bool& created, const sql::TStringList& cases) override;
  bool HasIndexFor(const std::vector<WideString>& names, const sql::TStringList& orders,
                   const sql::TStringList& cases) override;
  void CopyFieldValue(std::int32_t source, bool use_table_fields, sql::TVFSCursor& destination,
                      std::int32_t destination_field) override;  // 10501, 10502
  void InitRecordBuffer(void* buffer, bool apply_defaults) override;
  void FreeRecordBuffer(void*& buffer) override;
  std::int64_t GetRecordCount() override;
  std::int32_t GetRecord(sql::TVFSGetMode mode) override;
  void SetRecNo(std::int64_t rec_no) override;
  std::int64_t GetRecNo() override;
  std::int32_t CompareRecordIDs(const sql::TVFSRecordID& first, const sql::TVFSRecordID& second) override;
  void First() override;
  void Last() override;
  void Insert() override {}
  void Edit() override;
  void Cancel(bool was_insert) override;
  void Post(bool is_insert) override;
  void Delete() override;
  bool IsRecordLocked() override;
  void SetIndexFieldNames(const std::vector<WideString>& names, const sql::TStringList& orders,
                          const sql::TStringList& cases) override;
  void SetFilter(const ByteString& text, bool case_insensitive, bool partial) override;
  void ClearFilter() override;
  bool Locate(const sql::TStringList& key_fields, const std::vector<const sql::TVFSVariant*>& key_values,
              bool case_insensitive, bool partial_key) override;
  bool GotoKey(bool nearest) override;
  bool LocateByComparison(const std::string& field_name, const std::string& op,
                          const sql::TVFSVariant& value) override;
  sql::TStream* OpenBlob(bool is_insert, bool is_edit, bool is_browse, std::int32_t mode,
                         std::int32_t visible_field) override;  // 10110, 10113, 10115
  void CloseBlob(std::int32_t visible_field) override;     // 10118, 10119, 10120
  void FreeBlobStreams(bool writable_only) override;      // 10121
  std::int64_t GetLastAutoincValue(std::int32_t field_no) override;
  void BeginBatch() override;
  void EndBatch() override;
  void CancelBatch() override;
  // Around one copy into this cursor's batch that runs no other code in
  // between: a disk table keeps the state its inserts change in memory
  // until EndHeldState writes it (TVFSDiskTableData::HoldState); nothing
  // for other tables, outside a batch or in multi-user mode.
  void HoldStateInBatch();
  void EndHeldState();
  bool CheckConstraints(bool is_insert) override;
  // Disk tables only, not exclusive, without BLOB streams, filters, ranges
  // or pending batch changes.
  bool Suspend() override;
  bool Resume() override;

  // As Open, with a given table data, and the field layout made at once.
  void ConnectToTableData(TVFSTableData& table_data);
  TVFSTableData* TableData() const { return m_table; }

  // Skip defaults and constraint checks (the engine's own copies of rows).
  bool NoDefaultsOrConstraints = false;
  // Rows posted keep a key a unique or primary index already holds (the
  // repair's copy of a file written before repeats were refused: every row
  // it can read is kept, the index rebuilt over them as the file had it).
  // The other constraints are checked as always.
  bool KeepRepeatedKeys = false;
  // Locate keeps the condition it built and only puts the new values into it
  // while the fields, options, value types and table structure stay (off:
  // every Locate builds afresh, as the tests compare).
  bool KeepLocateCondition = true;
  // Ask a disk table to check and repair its record index on open.
  bool RepairOnOpenRequested = false;

 private:
  TVFSDatabaseData& database_data();  // 20151 without a connected local session
  // database_data() without the connection check, for a caller that checks
  // it under the database lock it takes.
  TVFSDatabaseData& session_database_data();
  TVFSTableData& table(std::int32_t code) const;
  bool multi_user_disk() const;
  bool is_temporary() const;
  std::int32_t session_id() const;
  bool in_transaction() const;
  // 20302 while the database file's handle is lost.
  void check_connection();
  // The same for a caller that holds its table's lock, which is its
  // database data's.
  void check_connection_locked();
  // keep_definitions: the cursor's index definitions are the table's already.
  void attach(TVFSTableData& table_data, bool keep_definitions = false);
  void refresh_definitions();
  // Reads the record of CurrentRecordID into RecordBuffer; true when found.
  bool reread_current();
  // Retries a table lock with no wait inside, leaving the table data's lock
  // while it sleeps between attempts.
  bool lock_table_polling(std::uint8_t kind, std::int32_t attempts, std::uint32_t pause_ms);
  void store(bool inserting);
  void delete_step();
  void close_stream(std::size_t index);

  TVFSTableData* m_table = nullptr;
  TVFSDatabaseData* m_database = nullptr;
  // Moves on wherever m_table or m_database is set: what kinds() worked out
  // holds while it stays.
  std::uint64_t m_objects_generation = 0;
  // Locate's kept condition and what it was built for. The structure stamp
  // moves on any change of the table's fields or indexes and on its open,
  // so a table data made again at a freed one's address never matches.
  struct KeptLocate {
    std::unique_ptr<sql::TVFSExpression> condition;
    const TVFSTableData* table = nullptr;
    std::uint64_t stamp = 0;
    std::string names;
    bool case_insensitive = false;
    bool partial = false;
    std::int32_t field_count = -1;
    std::vector<std::pair<sql::TVFSBaseFieldType, bool>> kinds;  // each value's type and NULL-ness
  };
  KeptLocate m_kept_locate;
  // The table left by Suspend (compared, never read through: it may be
  // gone) and its structure stamp then.
  const TVFSTableData* m_suspended_table = nullptr;
  std::uint64_t m_suspended_stamp = 0;
  // What the table and database data are, asked on every read and post:
  // the answers follow from their classes alone, so each object's are
  // worked out once for its class and kept by class, never by address: an
  // object made again at a freed one's address is of its own class, and a
  // cursor taken up again on objects of the classes it knows asks nothing
  // anew.
  struct Kinds {
    const std::type_info* table_class = nullptr;  // what table_disk and table_temporary are for
    bool table_disk = false;
    bool table_temporary = false;
    const std::type_info* database_class = nullptr;  // what database_disk is for
    bool database_disk = false;
    // The answers for the objects the cursor has, worked out at this
    // value of m_objects_generation (all ones: none yet).
    std::uint64_t generation = ~std::uint64_t{0};
    bool disk_table = false;
    bool temporary = false;
    TVFSDiskDatabaseData* disk_database = nullptr;
  };
  mutable Kinds m_kinds;
  // Nothing was set since the answers were worked out: they stand.
  const Kinds& kinds() const { return m_kinds.generation == m_objects_generation ? m_kinds : work_out_kinds(); }
  const Kinds& work_out_kinds() const;
  // Whether t is a file's table data, from the class kept in m_kinds when t
  // is of that class.
  bool is_disk_table(const TVFSTableData* t) const;
  // The session as a local session (nil when it is none), its class kept
  // as the kinds are.
  mutable const std::type_info* m_session_class = nullptr;
  mutable bool m_session_local = false;
  TVFSLocalSession* local_session() const;
};

}  // namespace nelvo::vfs
