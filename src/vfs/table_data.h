// The table data: the one shared object behind every cursor of this process
// that has a given table open. It owns the table's field, constraint, index
// and record managers, lists the attached cursors, and offers the 40 virtual
// operations through which cursors, sessions and the SQL engine create, open,
// change, navigate and drop the table. Disk, in-memory and temporary tables
// implement the abstract ones.
//
// Invariants:
//  1. Every operation that reads or changes shared state runs under the
//     database data's lock (Lock / Unlock, re-entrant).
//  2. A failed insert, update or delete outside a transaction or batch leaves
//     nothing among the session's page changes: the operation's changes are
//     discarded and the table's state reloaded (ReloadState) before the
//     failure passes on, so the next commit cannot write half of it. Inside a
//     transaction the caller's rollback does that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "sqlbase/cursor.h"
#include "sqlbase/expression.h"
#include "sqlbase/metadata.h"
#include "sqlbase/scan.h"
#include "vfs/btree_record_index.h"
#include "vfs/constraint_manager.h"
#include "vfs/index_manager.h"
#include "vfs/page.h"
#include "vfs/record_buffer.h"
#include "vfs/record_manager.h"

namespace nelvo::vfs {

class TVFSDatabaseData;

// The description of a stored BLOB image handed to GetBlobData and
// SetBlobData (20 bytes packed in stored forms).
struct TVFSBlobDataInfo {
  static constexpr std::int32_t kSize = 20;
  std::int32_t BlockCount = 0;
  std::int64_t UncompressedSize = 0;
  std::int64_t DataSize = 0;

  // The stored form: int32, int64, int64, little-endian, no padding.
  void Pack(void* bytes) const {
    auto* p = static_cast<unsigned char*>(bytes);
    core::store_le<std::int32_t>(p, BlockCount);
    core::store_le<std::int64_t>(p + 4, UncompressedSize);
    core::store_le<std::int64_t>(p + 12, DataSize);
  }
  static TVFSBlobDataInfo Unpack(const void* bytes) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    return {core::load_le<std::int32_t>(p), core::load_le<std::int64_t>(p + 4), core::load_le<std::int64_t>(p + 12)};
  }
};

// The session id a cursor works in: its session's, the system session's
// without one.
inline std::int32_t CursorSessionID(const sql::TVFSCursor* cursor) {
  return cursor && cursor->Session ? cursor->Session->SessionID : kSystemSession;
}
// In a transaction or a batch: the cursor's changes are committed (or rolled
// back) by someone else.
bool CursorInTransaction(const sql::TVFSCursor& cursor);

class TVFSTableData {
 public:
  explicit TVFSTableData(TVFSDatabaseData& database_data);
  // Frees the managers and leaves the database data's table list.
  virtual ~TVFSTableData();
  TVFSTableData(const TVFSTableData&) = delete;
  TVFSTableData& operator=(const TVFSTableData&) = delete;

  // --- virtual operations, in declaration order ---------------------------------
  virtual void CreateRecordManager() = 0;
  // 2-4: the given definitions receive their object ids, the managers take
  // copies.
  virtual void SetFieldDefs(sql::TVFSFieldDefs& defs);
  virtual void SetIndexDefs(sql::TVFSIndexDefs& defs);
  virtual void SetConstraintDefs(sql::TVFSConstraintDefs& defs);  // 30058 for an unknown kind
  // The in-memory record size and the cursor's first-field offset; 10131
  // without fields.
  virtual std::int32_t PrepareCursor(sql::TVFSCursor& cursor);
  virtual void CommitChanges(std::int32_t session, bool in_transaction);
  virtual void DiscardChanges(std::int32_t session, bool in_transaction);
  virtual void CreateTable(sql::TVFSCursor& cursor, const sql::TVFSFieldDefs& fields,
                           const sql::TVFSIndexDefs& indexes, const sql::TVFSConstraintDefs& constraints) = 0;
  virtual void DropTable(sql::TVFSCursor* cursor, bool force);  // base check: 20017
  virtual void EmptyTable(sql::TVFSCursor* cursor);
  virtual void RenameTable(const WideString& new_name, sql::TVFSCursor* cursor);  // 10150
  virtual void AttachCursor(sql::TVFSCursor& cursor);
  virtual void DetachCursor(sql::TVFSCursor& cursor);
  virtual void RenameField(const std::string& old_name, const std::string& new_name);  // 30343, 30344
  // A unique or primary index that brings its key constraint refuses the
  // table's records when two of them hold one key (30320, 30319: what an
  // insert of the second would raise) and leaves no index, constraint or
  // page behind.
  virtual void CreateIndex(sql::TVFSIndexDef& def, sql::TVFSCursor* cursor);
  virtual void DropIndex(std::int32_t index_id, sql::TVFSCursor* cursor);
  virtual std::int64_t GetBitmapSize(std::int32_t session) = 0;
  virtual std::int64_t RecordIDToBitIndex(const TVFSRecordID& id) = 0;
  virtual void BitIndexToRecordID(TVFSRecordID& id, std::int64_t bit) = 0;
  virtual void BeforeFreeRecordBuffer(void* /*record_buffer*/) {}
  virtual std::uint8_t GetRecord(sql::TVFSCursor& cursor, std::uint8_t mode);
  virtual bool LocateRecord(sql::TVFSCursor& cursor, sql::TVFSExpression* condition);  // 10272
  virtual bool FindKey(sql::TVFSCursor& cursor, std::uint8_t condition_type);
  virtual void WriteBlobStream(sql::TVFSCursor& cursor, std::int32_t field_no, sql::TStream& stream) = 0;
  virtual void FreeBlobCache(void* /*record_buffer*/, std::int32_t /*field_no*/) {}
  virtual void FreeRecordBlobCaches(void* record_buffer);
  virtual sql::TStream* OpenBlobStream(sql::TVFSCursor& cursor, bool inserting, std::int32_t mode,
                                       std::int32_t field_no) = 0;
  virtual void GetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void*& data,
                           TVFSBlobDataInfo& info, void* record_buffer) = 0;
  virtual void SetBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, const void* data,
                           const TVFSBlobDataInfo& info, void* record_buffer) = 0;
  virtual void FreeBlobData(sql::TVFSCursor& cursor, std::int32_t field_no, void* record_buffer) = 0;
  virtual bool InsertRecord(sql::TVFSCursor& cursor) = 0;
  virtual bool DeleteRecord(sql::TVFSCursor& cursor) = 0;
  virtual bool UpdateRecord(sql::TVFSCursor& cursor) = 0;
  virtual void SetRecNo(sql::TVFSCursor& cursor, std::int64_t rec_no);
  virtual std::int64_t GetRecNo(sql::TVFSCursor& cursor);
  virtual void GotoRecordNumber(sql::TVFSCursor& cursor, std::int64_t rec_no) = 0;
  virtual std::int64_t GetRecordNumber(sql::TVFSCursor& cursor) = 0;
  virtual std::int64_t GetRecordCount(sql::TVFSCursor* cursor) = 0;
  virtual std::int64_t GetLastAutoincValue(std::int32_t /*field_no*/, sql::TVFSBaseSession* /*session*/) { return 0; }
  virtual void AfterRollback(sql::TVFSBaseSession* session);

  // --- the rest ----------------------------------------------------------------
  void Lock();
  void Unlock();
  void AssignObjectIDs(sql::TVFSMetaObjectDefs& defs);
  std::int32_t GetMemoryRecordSize() const;  // 10131 without fields
  void DropAllIndexes(sql::TVFSCursor* cursor);
  void EmptyAllIndexes(std::int32_t session);
  void CreateIndexForFields(sql::TVFSCursor& cursor, const std::vector<WideString>& names, std::string& index_name,
                            bool& created, const std::vector<std::string>& cases,
                            const std::vector<std::string>& directions);  // 10324
  bool HasIndexForFields(sql::TVFSCursor& cursor, const std::vector<WideString>& names,
                         const std::vector<std::string>& cases, const std::vector<std::string>& directions);
  bool HasDuplicateKey(std::int32_t session, std::int32_t index_id, const TVFSRecordID& current_record_id,
                       bool is_insert, const void* old_record_buffer, const void* record_buffer);
  std::int64_t KeyPathToBitIndex(std::int32_t index_id, const TVFSKeyPath& path);
  void BitIndexToKeyPath(std::int32_t index_id, TVFSKeyPath& path, std::int64_t bit);
  // Index order when the info names an index and moves; storage order else.
  // 10015 / 10380 / 10016 for a missing record manager, index manager or
  // record buffer.
  void GetRecordByNavigation(std::int32_t session, TVFSNavigationInfo& info, std::int32_t update_counter,
                             TVFSIndexPositionCache* cache);
  bool IsOpenByCursors() const { return !Cursors.empty(); }
  // Moves on (to a value no table data of the process had before) whenever
  // the definitions may change or the table is opened, closed, renamed or
  // dropped: a cursor that kept its copies of the definitions while it was
  // detached may use them again only while the stamp stands still.
  std::uint64_t StructureStamp() const { return m_structure_stamp; }
  void TouchStructure();

  // --- filtered navigation (a cursor's filter, dataset expression, filter
  // callback, range and key restriction) ---------------------------------------------
  // The filter callback runs while the table is locked and may only read the
  // record it is handed.
  std::int64_t GetCursorRecordCount(sql::TVFSCursor& cursor);
  bool ResetRecordBitmap(TVFSRecordBitmap& bitmap, std::int32_t index_id);
  void EnsureRecordBitmap(sql::TVFSCursor& cursor);
  void RebuildRecordBitmap(sql::TVFSCursor& cursor);
  // The cursor's record bitmap, made on first use.
  TVFSRecordBitmap& CursorBitmap(sql::TVFSCursor& cursor);
  bool InRange(sql::TVFSCursor& cursor, const void* record_buffer);
  // The record matches the cursor's range, expressions and callback.
  bool RecordMatches(sql::TVFSCursor& cursor, const void* record_buffer, const TVFSRecordID& id);
  // Condition merging and choice. MergeConditions answers the contradiction.
  bool MergeConditions(sql::TVFSScanSearchConditionArray& conditions);
  static bool CanCombine(const sql::TVFSScanSearchCondition& p, const sql::TVFSScanSearchCondition& q);
  // The outcome of combining two conditions on one index.
  enum class Combination { Both, KeepP, TakeQ, Fewer, More, MoreAsEqual, Contradiction };
  Combination CombineConditions(const sql::TVFSScanSearchCondition& p, const sql::TVFSScanSearchCondition& q);
  // First and Second are positions in conditions, -1 for none (no index).
  void ChooseConditions(std::int32_t session, sql::TVFSScanSearchConditionArray& conditions, std::int32_t& second,
                        std::int32_t& first, bool callback, bool forward, const TVFSRecordID& current_record_id,
                        std::int32_t current_index, bool from_start);
  bool ConditionMatches(const sql::TVFSScanSearchCondition& condition, const void* record_buffer);
  // Costs in pages; the table's page payload size (0 without pages).
  double ConditionCost(std::int32_t session, sql::TVFSScanSearchConditionArray& conditions, std::int32_t first,
                       std::int32_t second, bool callback, std::int32_t current_index);
  double FullScanCost(std::int32_t session, const TVFSRecordID& current_record_id, std::int32_t current_index,
                      bool from_start);
  // Where the position caches of the attached cursors live.
  TVFSIndexPositionCache* PositionCache(const sql::TVFSCursor& cursor);

  TVFSPageManager* PageManager = nullptr;
  TVFSDatabaseData& DatabaseData;
  WideString TableName;
  // TableName upper-cased, made again whenever TableName is no longer the
  // name it was made of. Asked under the database data's lock.
  const WideString& UpperTableName() const {
    if (m_upper_of != TableName) {
      m_upper = sql::UpperCaseWideText(TableName);
      m_upper_of = TableName;
    }
    return m_upper;
  }
  std::unique_ptr<TVFSBaseFieldManager> FieldManager;
  std::unique_ptr<TVFSBaseConstraintManager> ConstraintManager;
  std::unique_ptr<TVFSBaseIndexManager> IndexManager;
  std::unique_ptr<TVFSBaseRecordManager> RecordManager;
  std::vector<sql::TVFSCursor*> Cursors;
  bool KeepTemporaryDataInMemory = false;
  // Check the record-page index against the state when the table opens and
  // rebuild it when they disagree (disk tables).
  bool RepairOnOpen = false;

 private:
  std::uint64_t m_structure_stamp = 0;
  mutable WideString m_upper_of, m_upper;

 public:

 protected:
  // A new table's definitions: copies of the caller's, set fields first,
  // then indexes, then constraints.
  void SetDefinitions(const sql::TVFSFieldDefs& fields, const sql::TVFSIndexDefs& indexes,
                      const sql::TVFSConstraintDefs& constraints);
  // The cursor list's part of AttachCursor and DetachCursor, for overrides
  // that hold this table data's lock already.
  void add_cursor_locked(sql::TVFSCursor& cursor);
  void remove_cursor_locked(sql::TVFSCursor& cursor);
  // The shared change flows the implementations run under the lock (after
  // their own steps); each keeps invariant 2. The codes are the
  // implementation's "Nil pointer occured" codes.
  bool DoInsertRecord(sql::TVFSCursor& cursor, std::int32_t nil_manager_code, std::int32_t nil_buffer_code);
  bool DoUpdateRecord(sql::TVFSCursor& cursor, std::int32_t nil_manager_code, std::int32_t nil_buffer_code);
  bool DoDeleteRecord(sql::TVFSCursor& cursor, std::int32_t nil_manager_code, std::int32_t nil_buffer_code);
  // Rereads what the table keeps beside its pages (counts, counters) after
  // its uncommitted page changes were discarded. Base: nothing.
  virtual void ReloadState(std::int32_t /*session*/) {}
  // Steps of the change flows for implementations that keep more than the
  // record: before the record manager stores an inserted or updated record
  // (after the old keys left the indexes), before a record's keys and the
  // record go, and after a change succeeded, before its commit.
  virtual void BeforeStoreRecord(sql::TVFSCursor& /*cursor*/, std::int32_t /*session*/) {}
  virtual void BeforeRemoveRecord(sql::TVFSCursor& /*cursor*/, std::int32_t /*session*/) {}
  virtual void AfterRecordChange(std::int32_t /*session*/) {}
  // The end of an insert, update or delete: after its commit (or, inside a
  // transaction or batch, after its last step) when it succeeded; before its
  // changes are discarded when it failed. Must not raise.
  virtual void EndRecordChange(sql::TVFSCursor& /*cursor*/, bool /*succeeded*/) noexcept {}
  // Whether the cursor's record satisfies its restriction, the restricted
  // search core and the restricted move (filtered navigation).
  virtual bool RecordMatchesCursor(sql::TVFSCursor& cursor);
  virtual bool FindRecord(sql::TVFSCursor& cursor, sql::TVFSExpression* condition, bool rebuild_bitmap,
                          TVFSRecordBitmap* bitmap, TVFSRecordID* id, bool forward, bool from_start,
                          sql::TVFSScanSearchCondition* key_condition);
  virtual std::uint8_t NavigateRestricted(sql::TVFSCursor& cursor, std::uint8_t mode);
  // Marks every record of the table in a storage-ordered bitmap without
  // reading one, where the table can (in-memory and temporary tables); last
  // is the last record in the direction. false: the caller scans.
  virtual bool IncludeAllRecords(TVFSRecordBitmap& /*bitmap*/, bool /*forward*/, TVFSRecordID& /*last*/) {
    return false;
  }

 private:
  // Discards the session's changes and reloads the state when the cursor is
  // outside a transaction or batch; the error text stays with the cursor.
  void undo_failed_change(sql::TVFSCursor& cursor, const char* what);
  void include_in_bitmap(sql::TVFSCursor& cursor);
  std::int32_t change_session(sql::TVFSCursor& cursor, std::int32_t nil_manager_code, std::int32_t nil_buffer_code);
  template <class Change>
  bool run_change(sql::TVFSCursor& cursor, std::int32_t session, Change&& change);
  struct ScanContext;
  void build_conditions(sql::TVFSCursor& cursor, sql::TVFSScanSearchConditionArray& conditions, bool forward,
                        sql::TVFSExpression* node, sql::TVFSScanSearchCondition* key_condition);
  bool scan(ScanContext& ctx);
  bool scan_without_index(ScanContext& ctx);
  bool scan_current_index(ScanContext& ctx);
  bool scan_index_for_storage_order(ScanContext& ctx);
  bool scan_index_for_current_order(ScanContext& ctx);
  bool candidate_matches(ScanContext& ctx, const void* record_buffer, const TVFSRecordID& id);
  bool find_in_bitmap(sql::TVFSCursor& cursor, bool from_start, TVFSRecordBitmap& bitmap, TVFSRecordID& id,
                      bool forward);
  bool read_record(std::int32_t session, const TVFSRecordID& id, void* buffer);
  std::vector<std::pair<const sql::TVFSCursor*, std::unique_ptr<TVFSIndexPositionCache>>> m_position_caches;
  std::int64_t estimate(std::int32_t session, TVFSIndex& index, const sql::TVFSScanSearchCondition& c1,
                        const sql::TVFSScanSearchCondition* c2, std::int64_t total);
  std::int32_t m_estimate_stamp = -1;
  std::unordered_map<std::string, std::int64_t> m_estimates;
  std::string m_estimate_key;
  // The key of a key restriction's current record while a move runs.
  void* m_restriction_key = nullptr;
  // A range-restricted cursor's range scan, kept from one step to the next
  // so that a step continues it instead of building, merging and costing
  // the conditions and descending the index again. It stands on the entry
  // of RecordID and holds only while everything it was made from stays:
  // the index's pages (the page manager's change stamp, which any change
  // of any session moves), the session, index and direction, and the
  // range's keys, field counts and exclusivity; the cursor has no other
  // restriction. Anything else and the step searches afresh.
  struct KeptRange {
    std::unique_ptr<TVFSIndexRangeState> State;
    std::uint64_t Stamp = 0;
    std::int32_t Session = 0;
    std::int32_t IndexID = -1;
    std::int32_t Root = -1;
    bool Forward = false;
    TVFSRecordID RecordID;
    bool HasStart = false, HasEnd = false;
    bool StartExclusive = false, EndExclusive = false;
    std::int32_t StartCount = 0, EndCount = 0;
    std::vector<unsigned char> StartKey, EndKey;
  };
  std::vector<std::pair<const sql::TVFSCursor*, std::unique_ptr<KeptRange>>> m_kept_ranges;
  KeptRange* kept_range(const sql::TVFSCursor& cursor, bool create);
  void drop_kept_range(const sql::TVFSCursor& cursor);
  // Whether a step of the cursor may use or keep a range scan (see KeptRange).
  bool range_keepable(const sql::TVFSCursor& cursor);
  void keep_range(ScanContext& ctx, TVFSBTreeRecordIndex& index, TVFSIndexRangeState* state);
  bool kept_range_matches(const KeptRange& k, const sql::TVFSCursor& cursor, std::int32_t session, bool forward,
                          TVFSBTreeRecordIndex& index, std::uint64_t stamp);
  // Set while a step's search may hand its range scan to the cursor's
  // KeptRange (scan_current_index does when the range alone decided).
  const sql::TVFSCursor* m_keep_range_for = nullptr;
};

// Runs Lock/Unlock of a table data around a scope.
class TVFSTableDataLock {
 public:
  explicit TVFSTableDataLock(TVFSTableData& t) : m_t(t) { m_t.Lock(); }
  ~TVFSTableDataLock() { m_t.Unlock(); }
  TVFSTableDataLock(const TVFSTableDataLock&) = delete;
  TVFSTableDataLock& operator=(const TVFSTableDataLock&) = delete;

 private:
  TVFSTableData& m_t;
};

// On (the default): a search step of a restricted cursor sets no bits in a
// record bitmap nobody will read. Off: every qualifying record's bit is set,
// as before; the tests compare both.
extern bool g_scan_skips_unread_bits;

}  // namespace nelvo::vfs
