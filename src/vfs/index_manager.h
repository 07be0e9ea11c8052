// The index contract (TVFSIndex, implemented by the B-tree record index) and
// the index manager every table data owns: index definitions, index objects
// opened on demand, building, keeping every index in step with inserts,
// updates and deletes, and the session-owned temporary indexes.
//
// Invariants:
//  1. At most one open index object per definition.
//  2. A definition whose build failed is gone before the failure passes on.
//  3. A definition's ChangeCount is the record manager's UpdateCounter its
//     content corresponds to; a temporary index whose count lags is rebuilt
//     before it is used.
// Concurrency: no lock of its own; callers hold the database data's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "sqlbase/metadata.h"
#include "sqlbase/scan.h"
#include "vfs/page.h"
#include "vfs/record_manager.h"

namespace nelvo::vfs {

class TVFSBaseIndexManager;
class TVFSTableData;
// The per-cursor position cache and the range-scan state of the B-tree
// index; the index defines both, everyone else only hands them on.
struct TVFSIndexPositionCache;
struct TVFSIndexRangeState;

class TVFSIndex {
 public:
  explicit TVFSIndex(TVFSBaseIndexManager& manager) : IndexManager(manager) {}
  virtual ~TVFSIndex() = default;
  TVFSIndex(const TVFSIndex&) = delete;
  TVFSIndex& operator=(const TVFSIndex&) = delete;

  // --- virtual operations, in declaration order ---------------------------------
  // Base part of 1 and 4: take a copy of the definition (unless it is the
  // copy already held). Implementations call it first.
  virtual void CreateIndex(sql::TVFSCursor* cursor, sql::TVFSIndexDef& def);
  virtual void DropIndex(std::int32_t session) = 0;
  virtual void EmptyIndex(std::int32_t session) = 0;
  virtual void OpenIndex(const sql::TVFSIndexDef& def);
  virtual void RebuildIndex(sql::TVFSCursor& cursor) = 0;
  virtual void GetRecord(std::int32_t session, TVFSNavigationInfo& info, std::int32_t update_counter,
                         TVFSIndexPositionCache* cache) = 0;
  virtual void GetRecordNearKey(std::int32_t session, TVFSNavigationInfo& info, std::int32_t update_counter,
                                TVFSIndexPositionCache* cache) = 0;
  virtual std::unique_ptr<TVFSKeyPath> CreateKeyPath() = 0;
  virtual void FreeKeyPath(std::unique_ptr<TVFSKeyPath>& path) { path.reset(); }
  virtual bool FindRecordPath(std::int32_t session, const TVFSRecordID& id, TVFSKeyPath& path,
                              const void* record_buffer) = 0;
  virtual int ComparePaths(const TVFSKeyPath* a, const TVFSKeyPath* b) = 0;
  virtual std::int64_t GetRecordNo(std::int32_t session, const TVFSRecordID& id, const void* record_buffer) = 0;
  virtual void GetRecordIDByNo(std::int32_t session, TVFSRecordID& id, std::int64_t rec_no) = 0;
  virtual void RemoveDuplicates(std::int32_t session, TVFSRecordBitmap* bitmap, std::int32_t column_count) = 0;
  virtual TVFSIndexRangeState* CreateRangeState() = 0;
  virtual void FreeRangeState(TVFSIndexRangeState* state) = 0;
  virtual bool GetRangeRecord(std::int32_t session, bool first, TVFSIndexRangeState* state, TVFSRecordID& id,
                              void* record_buffer, const sql::TVFSScanSearchCondition* end,
                              const sql::TVFSScanSearchCondition* start, bool forward) = 0;
  virtual int CompareRecordKeys(const void* a, const void* b, std::int32_t column_count) = 0;
  virtual int GetConditionBound(const sql::TVFSScanSearchCondition& a, const sql::TVFSScanSearchCondition& b) = 0;
  virtual std::int64_t EstimateRangeCount(std::int32_t session, const sql::TVFSScanSearchCondition* a,
                                          const sql::TVFSScanSearchCondition* b, std::int64_t maximum) = 0;
  virtual bool CanInsertKey(std::int32_t session, const void* record_buffer) = 0;
  virtual bool CanUpdateKey(std::int32_t session, const void* old_buffer, const void* new_buffer) = 0;
  virtual void InsertRecord(sql::TVFSCursor& cursor) = 0;
  virtual void DeleteRecord(sql::TVFSCursor& cursor) = 0;
  virtual void UpdateRecord(sql::TVFSCursor& cursor, bool before_update) = 0;
  // Inserts that may wait in memory while a copy holds the table's state;
  // an index kind without them does nothing here.
  virtual void DeferAppends(bool on) { (void)on; }
  virtual void SettleAppends() {}
  virtual void DropAppends() {}
  virtual std::int32_t GetPathBase() = 0;
  virtual void GetRecordIDAtPath(std::int32_t session, const TVFSKeyPath& path, TVFSRecordID& id) = 0;

  sql::TVFSIndexDef IndexDef;  // the object's own copy
  TVFSBaseIndexManager& IndexManager;
  // CreateIndex of a unique or primary index stops at the first record
  // whose key the index already holds, with the error an insert of that
  // record raises. Set only for an index added to a table; a rebuild of an
  // index a file holds never refuses (older files may hold duplicates).
  bool RefuseDuplicates = false;
};

class TVFSBaseIndexManager {
 public:
  TVFSBaseIndexManager(TVFSTableData& table_data, TVFSPageManager* temporary_page_manager);
  virtual ~TVFSBaseIndexManager();
  TVFSBaseIndexManager(const TVFSBaseIndexManager&) = delete;
  TVFSBaseIndexManager& operator=(const TVFSBaseIndexManager&) = delete;

  // --- virtual operations, in declaration order ---------------------------------
  virtual void LoadFromStream(sql::TStream& stream);
  virtual void SaveToStream(sql::TStream& stream) const;
  virtual void AssignIndexDefs(const sql::TVFSIndexDefs& defs);
  // A new, unattached index object: the B-tree record index.
  virtual std::unique_ptr<TVFSIndex> NewIndex();

  // --- the rest ----------------------------------------------------------------
  TVFSPageManager* GetIndexPageManager(const TVFSIndex& index) const;
  std::int32_t FindIndexForFields(const std::vector<WideString>& names, const std::vector<std::string>& directions,
                                  const sql::TVFSFieldDefs& field_defs, std::int32_t session,
                                  const std::vector<std::string>& cases) const;
  bool HasIndexForFields(const std::vector<WideString>& names, const std::vector<std::string>& directions,
                         const sql::TVFSFieldDefs& field_defs, std::int32_t session,
                         const std::vector<std::string>& cases) const {
    return FindIndexForFields(names, directions, field_defs, session, cases) != -1;
  }
  std::int32_t CreateTemporaryIndex(sql::TVFSCursor& cursor, const std::vector<WideString>& names,
                                    const std::vector<std::string>& directions, const std::vector<std::string>& cases);
  std::int32_t FindOrCreateIndexForFields(sql::TVFSCursor& cursor, const std::vector<WideString>& names,
                                          bool& created, const std::vector<std::string>& cases,
                                          const std::vector<std::string>& directions);
  // Object id from the database data; a copy joins the definitions; built.
  // A build that fails (duplicates refused, see TVFSIndex::RefuseDuplicates)
  // leaves neither the definition nor the index's pages.
  std::int32_t AddIndex(sql::TVFSCursor* cursor, sql::TVFSIndexDef& def, bool refuse_duplicates = false);
  void BuildIndex(sql::TVFSCursor* cursor, sql::TVFSIndexDef& def, bool refuse_duplicates = false);
  // Off: a unique index is added over duplicate keys as files made before
  // the check hold them (tests make such files).
  static inline bool RefuseDuplicateKeys = true;
  void BuildAllIndexes(sql::TVFSCursor* cursor);
  TVFSIndex* FindOpenIndex(std::int32_t index_id) const;
  TVFSIndex* OpenIndex(std::int32_t index_id);  // 20018 without a definition
  TVFSIndex* GetIndex(std::int32_t index_id);
  void CloseIndex(std::int32_t index_id);
  void DropIndex(std::int32_t session, std::int32_t index_id);
  void EmptyIndex(std::int32_t session, std::int32_t index_id);
  void EmptyAllIndexes(std::int32_t session);
  void GetRecordByIndex(std::int32_t session, TVFSNavigationInfo& info, std::int32_t update_counter,
                        TVFSIndexPositionCache* cache);
  void InsertRecordKeys(sql::TVFSCursor& cursor);
  // Each index's DeferAppends, SettleAppends and DropAppends.
  void DeferAppends(bool on);
  void SettleAppends();
  void DropAppends();
  void UpdateRecordKeys(sql::TVFSCursor& cursor, bool before_update);
  void DeleteRecordKeys(sql::TVFSCursor& cursor);
  void RefreshTemporaryIndexes(sql::TVFSCursor& cursor, bool& rebuilt);
  void RenameIndexColumn(const std::string& old_name, const std::string& new_name);

  TVFSTableData& TableData;
  sql::TVFSIndexDefs IndexDefs;
  std::vector<std::unique_ptr<TVFSIndex>> OpenIndexes;
  TVFSPageManager* PageManager;
  TVFSPageManager* TemporaryPageManager;
  bool Rebuilding = false;

 private:
  bool m_defer_appends = false;  // for the indexes opened meanwhile too
};

// prefix + a new GUID in text form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"),
// drawn from the engine's generator.
std::string GenerateUniqueName(const std::string& prefix);

}  // namespace nelvo::vfs
