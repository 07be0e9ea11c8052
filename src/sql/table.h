// TVFSTable: the data set over one stored table, and the place where tables
// are made, dropped, emptied, renamed and restructured, where indexes are
// added and dropped, and where one table's rows are imported from another
// data set or copied into another database file. Also the creation
// definitions (TVFSAdvFieldDefs, TVFSAdvIndexDefs) that describe a table to
// create or restructure, with the conversions between them, the framework's
// definitions and the engine's stored definitions; and CopyTableData, the
// row copy behind import, copy and restructure.
//
// What must stay true:
//  1. RestructureTable never loses the old rows: until the copy into the new
//     table has succeeded the old table exists under its "OLD_" name, and
//     every failure path gives it its own name back. The old table is
//     dropped only after a successful copy.
//  2. Every table operation holds the data set's database for its reason
//     while it runs and releases it on every path.
//  3. Table maintenance (create, drop, rename, restructure, indexes) is
//     refused inside a transaction; emptying is allowed.
//  4. Copy logs keep their texts and "\r\n" line ends exactly: callers show
//     them as they are.
//  5. A restructure is made of steps that each reach the disk whole: the
//     rename of the old table, the creation of the new one, the copy of
//     every row (one commit, made only when the copy succeeded) and the
//     drop of the old table. A crash between two of them leaves the old
//     table under its "OLD_" name; settle_restructures, run when a
//     connection opens the file alone, finishes or rolls back what it
//     finds, so the table is again one table, old or new, with every row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "sqlbase/metadata.h"
#include "sqlbase/variant.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

class TVFSTable;

// --- creation definitions ------------------------------------------------------------------

// Index options of the creation and framework definitions (a bit set).
enum TIndexOption : std::uint8_t { ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8 };
using TIndexOptions = std::uint8_t;

// An owning list of creation definitions; an item keeps its address while
// the list grows.
template <class Def>
class TVFSAdvDefList {
 public:
  std::int32_t GetCount() const { return static_cast<std::int32_t>(m_items.size()); }
  Def* GetItem(std::int32_t index) const { return m_items.at(static_cast<std::size_t>(index)).get(); }
  Def* AddNew() { return m_items.emplace_back(std::make_unique<Def>()).get(); }
  void Clear() { m_items.clear(); }

 protected:
  std::vector<std::unique_ptr<Def>> m_items;
};

// One field to create.
class TVFSAdvFieldDef {
 public:
  void Assign(const TVFSAdvFieldDef& source);

  std::string Name;
  std::int32_t FieldID = -1;  // object id of the stored field it came from; -1 for a new field
  TVFSAdvancedFieldType FieldType = 0;
  bool Required = false;
  std::int32_t Size = 0;
  TVFSVariant DefaultValue;  // may hold the text of an expression
  TVFSVariant MinValue;
  TVFSVariant MaxValue;
  std::int64_t AutoincIncrement = 1;
  std::int64_t AutoincInitialValue = 0;
  std::int64_t AutoincMinValue = 0;
  std::int64_t AutoincMaxValue = INT64_MAX;
  bool AutoincCycled = false;
  std::uint8_t BlobCompressionAlgorithm = 0;  // 0 none, 1 ZLIB, 2 BZIP, 3 PPM
  std::uint8_t BlobCompressionMode = 0;       // 1..9 when an algorithm is set
  std::int32_t BlobBlockSize = 102400;
};

class TVFSAdvFieldDefs : public TVFSAdvDefList<TVFSAdvFieldDef> {
 public:
  void Add(const std::string& name, TVFSAdvancedFieldType field_type, std::int32_t size, bool required,
           std::uint8_t blob_compression_algorithm = 0, std::uint8_t blob_compression_mode = 0);
  // First definition of that name (ASCII letters compared without case); nil when none.
  TVFSAdvFieldDef* FindByName(const std::string& name) const;
  void DeleteByName(const std::string& name);  // 30349
  void Assign(const TVFSAdvFieldDefs& source);
};

// One index to create.
class TVFSAdvIndexDef {
 public:
  void Assign(const TVFSAdvIndexDef& source);

  std::string Name;
  std::string Fields;         // column names separated by ";" or ","
  std::string DescFields;     // the descending columns
  std::string CaseInsFields;  // the case-insensitive columns
  TIndexOptions Options = 0;
  std::string MaxIndexedSizes;  // one number per column; empty or missing means 20
  bool Temporary = false;
};

class TVFSAdvIndexDefs : public TVFSAdvDefList<TVFSAdvIndexDef> {
 public:
  explicit TVFSAdvIndexDefs(TVFSDataSet* data_set = nullptr) : DataSet(data_set) {}
  // Copies every definition; with skip_temporary, not those marked
  // Temporary or whose upper-cased name contains "TEMPORARY".
  void Assign(const TVFSAdvIndexDefs& source, bool skip_temporary = false);

  TVFSDataSet* DataSet;
};

// Conversions. Every one clears its target first.
void AdvFieldDefsFromFieldDefs(const TFieldDefs& source, TVFSAdvFieldDefs& target);
void FieldDefsFromAdvFieldDefs(const TVFSAdvFieldDefs& source, TFieldDefs& target);
void EngineFieldDefsFromFieldDefs(const TFieldDefs& source, TVFSFieldDefs& target);
void EngineDefsFromAdvFieldDefs(const TVFSAdvFieldDefs& source, TVFSFieldDefs& fields, const TVFSIndexDefs& indexes,
                                bool temporary, TVFSConstraintDefs& constraints);
// A primary-key or unique constraint for a primary or unique index, added
// to `constraints`; nil (nothing added) for any other index.
TVFSConstraintDef* CreateConstraintFromIndexDef(const TVFSIndexDef& index, TVFSConstraintDefs& constraints);
// 30031, 30032, 30039
void AdvFieldDefsFromEngine(const TVFSFieldDefs& stored, const TVFSFieldDefs& cursor_fields,
                            const TVFSConstraintDefs& constraints, TVFSAdvFieldDefs& target);
void FieldDefsFromEngine(const TVFSFieldDefs& stored, const TVFSConstraintDefs& constraints, TFieldDefs& target);
void AdvIndexDefsFromIndexDefs(const TIndexDefs& source, TVFSAdvIndexDefs& target);
void IndexDefsFromAdvIndexDefs(const TVFSAdvIndexDefs& source, TIndexDefs& target);
void EngineIndexDefsFromAdv(const TVFSAdvIndexDefs& source, const TFieldDefs& fields, TVFSIndexDefs& target);
// 20048, 20049, 20050
void ParseIndexDef(const std::string& name, const std::string& fields, TIndexOptions options, bool temporary,
                   const std::string& desc_fields, const std::string& case_ins_fields,
                   const std::string& max_indexed_sizes, const TFieldDefs& field_defs, TVFSIndexDef& target);
void AdvIndexDefsFromEngine(const TVFSIndexDefs& source, TVFSAdvIndexDefs& target);
bool FieldDefsHaveName(const TFieldDefs& defs, const std::string& name);

// --- row copy ------------------------------------------------------------------------------

using TVFSProgressEvent = std::function<void(void* sender, std::int32_t percent_done, bool& Continue)>;

// Copies every record of `source` into `destination` field by field,
// reporting progress from start to end percent and appending what went
// wrong to `log`. True when everything was copied; false when a failure was
// logged and skipped or the progress event stopped the copy. Without
// ignore_errors the first failure passes on after it was logged.
bool CopyTableData(TDataSet* name_source, TDataSet& source, TDataSet& destination, std::int32_t end_percent,
                   std::int32_t start_percent, const TVFSProgressEvent& progress, bool match_by_field_id,
                   bool ignore_errors, bool& Continue, std::string& log);

class TVFSDatabase;

// Settles every restructure a crash cut short in `database`, which must be
// connected and used by no one else (the engine's HoldSoleUse): for a table
// T with old tables "OLD_T_{GUID}" left beside it, the most recent old
// table (the highest table id) takes T's name back unless T holds the copy
// of its rows, that is unless T has rows, has been changed since it was
// made, or the old table is empty; every other old table of T is dropped
// (its rows were copied into a later table). A step that fails leaves the
// tables as they are for the next attempt; nothing is raised.
void settle_restructures(TVFSDatabase& database);

// --- the table data set ----------------------------------------------------------------------

// Export settings; kept for callers, read by no operation.
class TVFSExportToSqlOptions {
 public:
  void Assign(const TVFSExportToSqlOptions& source) { *this = source; }
  bool Structure = true;
  bool AddDropTable = true;
  bool BlobSettings = false;
  bool Data = false;
  bool FieldNamesInInserts = false;
};

// Steps of RestructureTable and of the database copy at which tests stop
// the process or throw (nil in normal runs). The probe gets the step's name.
extern std::function<void(const char* step)> g_table_probe;

// Whether CopyTableData fills a fresh disk table of a batch (a restructure,
// a table copy, a database copy) through the storage engine's bulk load
// where that gives the same table; otherwise, and with this off, it copies
// row by row. On by default; tests and benchmarks turn it off to compare.
extern bool g_table_bulk_copy;

// The link of a detail table to its master data set: the master reports
// that it opened, closed or moved, and the table restricts its rows to those
// whose leading index fields equal the master's fields (MasterFields, in
// order).
class TVFSTableMasterLink : public TDataLink {
 public:
  explicit TVFSTableMasterLink(TVFSTable& table) : m_table(table) {}
  ~TVFSTableMasterLink() override;
  TVFSTableMasterLink(const TVFSTableMasterLink&) = delete;
  TVFSTableMasterLink& operator=(const TVFSTableMasterLink&) = delete;

  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void DataSetDestroyed() override { m_master = nullptr; }

  TDataSet* DataSet() const { return m_master; }
  void SetDataSet(TDataSet* master);
  const std::string& FieldNames() const { return m_field_names; }
  void SetFieldNames(const std::string& names);
  // A master that is open and fields to follow.
  bool Active() const { return m_master && m_master->Active() && !m_field_names.empty(); }
  // The master's fields named by FieldNames ("Field '%s' not found").
  std::vector<TField*> Fields() const;

 private:
  // The master changed (opened, moved) or went away (closed, unlinked).
  void tell_table();

  TVFSTable& m_table;
  TDataSet* m_master = nullptr;
  std::string m_field_names;
};

class TVFSTable : public TVFSDataSet {
 public:
  using TVFSDataSetNotifyEvent = std::function<void(TVFSTable& data_set)>;

  explicit TVFSTable(TComponent* owner = nullptr);
  ~TVFSTable() override;

  // --- properties -------------------------------------------------------------------------
  const std::string& TableName() const { return m_table_name; }
  void SetTableName(const std::string& name);  // closed data sets only
  bool Exclusive = false;
  // Whether the table exists; false for an empty DatabaseName and any failure.
  bool Exists();
  std::string IndexName() const { return m_index_setting_is_fields ? std::string() : m_index_setting; }
  void SetIndexName(const std::string& name);
  std::string IndexFieldNames() const { return m_index_setting_is_fields ? m_index_setting : std::string(); }
  void SetIndexFieldNames(const std::string& names);
  TIndexDefs& IndexDefs();  // refreshed from the stored table when not up to date
  // Turns on with any change of the field or index definitions (the
  // table's own reading of them included) and stays on until set off. The
  // definitions count as stored only while it is on and there is one.
  bool StoreDefs = false;
  void DefChanged() override { StoreDefs = true; }
  bool FieldDefsStored() { return StoreDefs && FieldDefs().Count() > 0; }
  bool IndexDefsStored() { return StoreDefs && IndexDefsList().Count() > 0; }
  // The master of a master-detail link; nil: none. A master that is this
  // table itself is refused ("Circular datalinks are not allowed").
  TDataSet* MasterSource() const { return m_master_link.DataSet(); }
  void SetMasterSource(TDataSet* master);
  // The master's fields of the link, ";"-separated.
  const std::string& MasterFields() const { return m_master_link.FieldNames(); }
  void SetMasterFields(const std::string& names) { m_master_link.SetFieldNames(names); }
  TVFSTableMasterLink& MasterLink() { return m_master_link; }
  TVFSExportToSqlOptions ExportToSqlOptions;
  bool Temporary() const { return m_temporary; }
  void SetTemporary(bool value);  // closed tables only; true also sets DatabaseName "TEMP"
  bool DisableTempFiles = false;
  bool RepairMode = false;
  // A copy of this table (CopyTable) keeps the rows whose key a unique or
  // primary index of the copy already holds, and builds that index over
  // them: set by the repair, which keeps every row it can read.
  bool KeepRepeatedKeys = false;
  // The rows of this table a copy or an import from it tried and could not
  // take (counted across copies; the caller resets it).
  std::int64_t RowsNotCopied = 0;
  // For a table that only its cursor is read through (an operator tree's
  // leaf): opening leaves the creation definitions (AdvFieldDefs,
  // RestructureFieldDefs, AdvIndexDefs, RestructureIndexDefs) unfilled, and
  // the index definitions are read when IndexDefs() or an index chosen by
  // field names asks for them.
  bool LeanDefinitions = false;

  // Creation definitions: those CreateTable uses, and those that describe
  // the table as RestructureTable shall make it (filled from the stored
  // table when its definitions are read).
  TVFSAdvFieldDefs AdvFieldDefs;
  TVFSAdvIndexDefs AdvIndexDefs{this};
  TVFSAdvFieldDefs RestructureFieldDefs;
  TVFSAdvIndexDefs RestructureIndexDefs{this};

  // --- events -----------------------------------------------------------------------------
  TVFSDataSetNotifyEvent BeforeCopy, AfterCopy, BeforeImport, AfterImport, BeforeExport, AfterExport,
      BeforeRestructure, AfterRestructure, BeforeBatchMove, AfterBatchMove;
  TVFSProgressEvent OnCopyProgress, OnImportProgress, OnExportProgress, OnRestructureProgress,
      OnBatchMoveProgress;

  // --- table operations -------------------------------------------------------------------
  void CreateTable();  // 30499, 30453, 20257, 20182
  void DeleteTable();  // 20183, 20132
  void EmptyTable();   // 20133
  void RenameTable(const std::string& new_name);  // 20181, 30451, 30452, 20134
  void RenameField(const std::string& old_name, const std::string& new_name);  // 20179
  void AddIndex(const std::string& name, const std::string& fields, TIndexOptions options = 0,
                const std::string& desc_fields = {}, const std::string& case_ins_fields = {},
                const std::string& max_indexed_sizes = {});  // 20046, 20047, 20175, 20228, 20022
  void DeleteIndex(const std::string& name);  // 20177, 20021
  bool RestructureTable();
  bool RestructureTable(std::string& log);  // 20180
  // Creates this table with the source's structure and copies its rows.
  bool ImportTable(TDataSet& source, std::string& log, const TIndexDefs* index_defs = nullptr);
  // Copies the table into another table: of a database file (dest_file_name),
  // of the memory database ("MEMORY"), or of this table's own database
  // (empty). 30447, 30448, 10515, 30450, 20297
  bool CopyTable(const std::string& new_name, std::string& log, bool& Continue, const std::string& dest_file_name,
                 const std::string& dest_password, bool ignore_errors, bool overwrite, bool copy_indexes,
                 std::int32_t progress_from, std::int32_t progress_to);
  // Opens and closes the table's data once in repair mode.
  void PrepareRepair();

  // --- provider support of the table ------------------------------------------------------
  std::string PSGetTableName() const { return TableName(); }
  // A non-empty text names the table.
  void PSSetCommandText(const std::string& text);
  // The fields of the first primary or unique index whose fields all have
  // field objects (any such index when there are none), else every field's
  // name; ";"-separated. Empty when the table does not exist.
  std::string PSGetKeyFields();
  // The index the rows are read in (IndexName, else IndexFieldNames) when
  // its fields all have field objects, else the first primary, else the
  // first unique such index; nothing when none.
  std::optional<TIndexDef> PSGetDefaultOrder();
  // The index definitions with any of `options` (all of them for none)
  // whose fields all have field objects.
  TIndexDefs PSGetIndexDefs(TIndexOptions options);
  // With parameters: the rows become the range whose both ends are the
  // parameters' values (by field name, or the index field at the
  // parameter's position when it has no name). Without: any range goes.
  void PSSetParams(const TParams& params);

  // --- ranges, index fields, autoincrement --------------------------------------------------
  // Start editing the range's start (end) key, cleared: the caller assigns
  // the index fields (GetIndexField, FieldByName) and then Post keeps the
  // key or Cancel gives back the one it had before.
  void SetRangeStart();  // 10286
  void SetRangeEnd();    // 10286
  // Restricts the rows to the keys; a key never given leaves its side open.
  void ApplyRange();   // 10296
  void CancelRange();  // 10296
  // The master's change and disabling (the master link calls them).
  void MasterChanged();
  void MasterDisabled();
  TField& GetIndexField(std::int32_t index);
  std::int64_t GetLastAutoincValue(std::int32_t field_no);
  std::int64_t GetLastAutoincValue(const std::string& field_name);

  // --- the operator tree's index services (open tables; 10311, 10514, 10319) ----------------
  void CreateTemporaryIndex(const std::vector<WideString>& field_names, const TStringList& directions,
                            const TStringList& case_options, std::string& index_name);
  bool HasIndexFor(const std::vector<WideString>& field_names, const TStringList& directions,
                   const TStringList& case_options);
  void AddAndSelectTemporaryIndex(const std::vector<WideString>& field_names, const TStringList& directions,
                                  const TStringList& case_options);
  // Takes over another open table's (of the same stored table) current index.
  void UseIndexOf(TVFSTable& other);

  // --- a statement's table kept between runs -------------------------------------------------
  // Parks an open table in browse state: its cursor leaves the stored table
  // (no open lock; the table is not open for anyone) and the database is no
  // longer held, while the fields, record buffers and definitions stay.
  // false, with nothing changed, when the table cannot be parked (BLOB
  // fields, filters, ranges, read-only, an edit, a lent cursor).
  bool Park();
  // Takes a parked table up again as Open would leave it (on its first
  // record; with read_first false on no record, for a caller that only
  // inserts). true only when the database, the stored table and its
  // definitions are those it was parked with; otherwise the table ends
  // closed and false comes back: the caller opens it the usual way. An
  // error on the way (the same an open meets there) passes on with the
  // table closed. A parked table is used only through Unpark or closed.
  bool Unpark(bool read_first = true);
  bool Parked() const { return m_parked; }

  // --- data-set core hooks -------------------------------------------------------------------
  TVFSCursor* CreateCursor() override;
  void CursorOpened() override;

 protected:
  void InternalInitFieldDefs() override;
  void EndKeyEditing(bool keep) override;
  void DoOnNewRecord() override;

 private:
  // A local cursor on the connection's engine session (Database must be held).
  std::unique_ptr<TVFSCursor> make_cursor(bool read_only, bool exclusive);
  // make_cursor and open it with the engine definitions.
  std::unique_ptr<TVFSCursor> open_cursor();
  void check_table_name() const;  // "Missing TableName property"
  void check_not_in_transaction(std::int32_t code, const char* operation);
  void add_field_defs_for_fields();
  void normalise_adv_field_defs();
  void validate_adv_field_defs();
  // Refreshes the index definitions from `cursor`, the open cursor or a
  // cursor made for the call.
  void read_index_defs(TVFSCursor* cursor);
  std::string resolve_index_name();
  void set_index_setting(const std::string& text, bool is_fields);
  void do_restructure_progress(void* sender, std::int32_t percent, bool& Continue);
  // Takes key buffer `which`, keeps a copy of it, clears it and enters the
  // set-key state.
  void edit_range_key(KeyIndex which);
  // Hands changed range keys to the cursor; false when they are those it has.
  bool prepare_range_keys();
  // Runs `step` under the table lock of kind 1 when it is granted.
  template <typename Step>
  void with_read_lock(Step step);
  // With an active master link: both range keys from the master's fields,
  // applied (code: the error without a cursor).
  void apply_master_range(std::int32_t code);
  // Writes each non-NULL default of a BLOB or memo field into the new record.
  void write_blob_defaults();

  std::string m_table_name;
  std::string m_index_setting;
  bool m_index_setting_is_fields = false;
  bool m_temporary = false;
  bool m_index_defs_updated = false;
  bool m_parked = false;
  TVFSTableMasterLink m_master_link{*this};
};

}  // namespace nelvo::sql
