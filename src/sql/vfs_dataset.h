// TVFSDataSet: the common base of the table and query data sets. It fills in
// the framework's record-buffer protocol with a TVFSCursor: it connects to
// its database through its session, lets a subclass create the cursor, lays
// the framework's record buffers over the cursor's, moves, counts and
// numbers records, keeps bookmarks, moves field values between the fields
// and the engine's record buffers, edits and posts through the cursor's
// record operations (their result codes become EVFSEngineError), opens
// BLOB streams, and restricts and searches records (filters, Locate, key
// buffers).
//
// What must stay true:
//  1. Cursor is set exactly while the cursor is open; the data set owns it
//     unless it is the ExternalCursor lent for one reopening.
//  2. DatabaseUse holds a reason for every use of Database; the database is
//     held while the set is not empty and released when it empties.
//  3. OldValuesBuffer exists from a successful edit until that edit is
//     posted, cancelled, or the set closes; a failed post keeps it.
//  4. Every call that points the cursor's RecordBuffer elsewhere for its
//     duration puts it back, also on errors.
//  5. The cursor's RecordBuffer and OldRecordBuffer never point at a
//     buffer the set has freed.
//  6. Taking the database into use gives the connection, the reference
//     count and the connection's data-set list that the look-up by session
//     and database name gives: the connection found last is taken again
//     without the look-up only while the connection stamp it was found
//     under stands and it is still connected.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "sql/dataset/component.h"
#include "sql/dataset/dataset.h"

namespace nelvo::sql {

class TVFSDatabase;
class TVFSSession;

// Whether a data set takes the connection it found last again without the
// look-up by name, and lets go of one still used by others by its count
// alone (on by default; tests turn it off to compare).
extern bool g_remember_connections;

// The provider's update kinds and a handler's answer.
enum TUpdateKind : std::uint8_t { ukModify, ukInsert, ukDelete };
enum TUpdateAction : std::uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };
class TParams;

// Why a data set holds its database: each reason is one bit of DatabaseUse
// (0 to kLastDatabaseUse), and the database is held while any bit is set.
enum TVFSDatabaseUse : std::int32_t {
  use_cursor = 0,             // the open cursor
  use_exec_sql = 2,           // a query's ExecSQL, for its run
  use_prepared = 3,           // a query: from its first prepared run until it unprepares (so its next run finds the connection open)
  use_table_definition = 3,   // a table: creating, dropping, emptying, renaming or restructuring it
  use_index_definitions = 5,  // a table: reading, adding or dropping its indexes
  use_provider = 10,          // the provider's reset and transaction calls
  use_repair = 11,            // a table's repair
  use_exists = 12,            // a table's existence check
};
inline constexpr std::int32_t kLastDatabaseUse = 15;

class TVFSDataSet : public TDataSet, public TComponent {
 public:
  explicit TVFSDataSet(TComponent* owner = nullptr);
  ~TVFSDataSet() override;

  // --- properties -------------------------------------------------------------------------
  std::string CurrentVersion() const { return "1.00"; }
  const std::string& DatabaseName() const { return m_database_name; }
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return m_session_name; }
  void SetSessionName(const std::string& name);
  bool InMemory() const { return m_in_memory; }
  void SetInMemory(bool value);
  bool ReadOnly = false;

  // The bookmark of a record: its id, then a zero flag byte.
  static TBookmark BookmarkOf(const TVFSRecordID& id);

  // --- members ----------------------------------------------------------------------------
  TVFSCursor* Cursor = nullptr;
  TVFSCursor* ExternalCursor = nullptr;
  std::int32_t IndexFieldCount = 0;
  std::vector<std::uint16_t> IndexFieldNumbers;
  std::int32_t KeySize = 0;
  std::uint16_t DatabaseUse = 0;
  TVFSDatabase* Database = nullptr;
  void* OldValuesBuffer = nullptr;
  TVFSConstraintDefs ConstraintDefs;
  TVFSFieldDefs EngineFieldDefs;
  TVFSIndexDefs EngineIndexDefs;
  enum KeyIndex { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
  std::array<void*, 6> KeyBuffers{};
  void* CurrentKeyBuffer = nullptr;
  bool RefreshingForBlob = false;

  // --- provider support ---------------------------------------------------------------------
  using TUpdateRecordEvent = std::function<void(TDataSet* delta, TUpdateKind kind, TUpdateAction& action)>;
  TUpdateRecordEvent OnUpdateRecord;
  bool PSIsSQLBased() const { return true; }
  bool PSIsSQLSupported() const { return true; }
  std::string PSGetQuoteChar() const { return "`"; }
  bool PSInTransaction();
  void PSReset();
  void PSStartTransaction();
  // Commits (flushing) or rolls back; the provider's hold on the database
  // goes also when that fails.
  void PSEndTransaction(bool commit);
  bool PSUpdateRecord(TUpdateKind kind, TDataSet* delta);
  // Runs the text through a temporary query; the rows it touched.
  std::int32_t PSExecuteStatement(const std::string& text, const TParams& params);
  // The same; `result_set` holds the query while it runs and is nil after.
  std::int32_t PSExecuteStatement(const std::string& text, const TParams& params, TVFSDataSet*& result_set);

  // --- own virtual operations --------------------------------------------------------------
  virtual void CloseDataSet() { Close(); }
  virtual void SetDatabaseInUse(std::int32_t reason, bool in_use);
  virtual TVFSCursor* CreateCursor() { return nullptr; }
  virtual void DestroyCursor();
  virtual void CursorOpened() {}

  // --- connection -------------------------------------------------------------------------
  TVFSDatabase* GetDatabase();
  void ReleaseDatabase(TVFSDatabase* database);
  void EnsureSessionDatabase();

  // --- framework overrides that callers use --------------------------------------------------
  void SetActive(bool value) override;
  void* GetActiveRecordBuffer() override;
  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;
  std::int32_t CompareBookmarks(const void* first, const void* second);
  bool BookmarkValid(const void* bookmark);
  bool GetCurrentRecord(void* buffer);
  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;
  void CloseBlob(TField& field) override;
  // The engine BLOB stream of the field in the active record, or nil.
  TStream* OpenBlob(TField& field, TBlobStreamMode mode);
  bool Locate(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
              TLocateOptions options) override;
  void Lookup(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
              const std::string& result_fields, std::vector<std::unique_ptr<TVFSVariant>>& result) override;
  void FieldLayout(const TFieldDef& def, TVFSBaseFieldType& base, std::int32_t& data_size) const override;

  // --- filters ----------------------------------------------------------------------------
  void SetFilterText(const std::string& text) override;
  void SetFiltered(bool value) override;
  void SetFilterOptions(TFilterOptions options) override;
  void SetOnFilterRecord(TFilterRecordEvent event) override;
  bool IsFilterEventActive() const { return Filtered() && static_cast<bool>(OnFilterRecord); }
  bool FilterRecord(const void* record_buffer);
  void ActivateFilters();
  void DeactivateFilters();

  // --- key buffers -----------------------------------------------------------------------
  void* InitKeyBuffer(void* buffer);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  bool ResetRange();

  // --- index information ----------------------------------------------------------------
  void GetIndexInfo();
  void SwitchToIndex(const std::string& index_name);
  bool GetIsIndexField(const TField& field) const;

  // --- engine-side access for the SQL layer ------------------------------------------------
  void GetFieldValue(TVFSVariant& value, std::int32_t field_no, bool use_table_fields);
  void SetFieldValue(const TVFSVariant& value, std::int32_t field_index, bool use_table_fields);
  void CopyFieldValue(std::int32_t source_field_no, bool use_table_fields, TVFSDataSet* destination,
                      std::int32_t destination_field_no);
  void SetSearchExpression(TVFSExpression* expression, void* outer_operator, TVFSCursor* outer_cursor);
  bool HasIndexFieldNames() const;
  void SetProjection(const TStringList& field_names, const TStringList& display_names);

 protected:
  void* AllocRecordBuffer() override;
  void FreeRecordBuffer(void*& buffer) override;
  TGetResult GetRecord(void* buffer, TGetMode mode, bool check) override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;
  bool IsCursorOpen() const override { return Cursor != nullptr; }
  void OpenCursor(bool info_query) override;
  void CloseCursor() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalInitRecord(void* buffer) override;
  void InitRecord(void* buffer) override;
  void InternalInsert() override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(void* buffer, bool append) override;
  void InternalSetToRecord(void* buffer) override;
  void InternalGotoBookmark(const void* bookmark) override;
  void InternalRefresh() override;
  TBookmarkFlag GetBookmarkFlag(const void* buffer) override;
  void SetBookmarkFlag(void* buffer, TBookmarkFlag flag) override;
  void GetBookmarkData(const void* buffer, void* data) override;
  void SetBookmarkData(void* buffer, const void* data) override;
  std::int64_t GetRecordCount() override;
  std::int64_t GetRecNo() override;
  void SetRecNo(std::int64_t number) override;
  bool FindRecord(bool restart, bool go_forward) override;
  bool GetCanModify() const override { return !ReadOnly; }
  void ClearCalcFields(void* buffer);
  // Looks the key up into the scratch buffer; the record stays unshown.
  bool LocateRecord(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
                    TLocateOptions options);
  // Shows the record the cursor stands on.
  void ResyncToCursor();

 private:
  void free_old_values();
  // Clears the cursor's references to a buffer of the set that is freed.
  void forget_buffer(const void* buffer);
  // The connection found last, counted in again (its RefCount), when the
  // look-up would find it now; nil otherwise (the look-up runs).
  TVFSDatabase* take_known_database();
  void forget_known_database() { m_known_database = nullptr; }
  // What the last look-up found and the connection stamp before it ran;
  // only for a set without an owner (the look-up prefers an owner's shared
  // connections, which the stamp does not follow).
  TVFSDatabase* m_known_database = nullptr;
  TVFSSession* m_known_session = nullptr;
  std::uint64_t m_known_stamp = 0;
  std::string m_database_name;
  std::string m_session_name;
  bool m_in_memory = false;
};

// Copies one field's value into another (both of data sets).
void CopyDataSetFieldValue(TField& source, TField& destination);

// A prefix followed by a new GUID in braces: names of temporary objects.
std::string GenerateUniqueName(const std::string& prefix);

}  // namespace nelvo::sql
