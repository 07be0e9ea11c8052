// The relational operator tree that executes a SELECT: operators that name
// their output columns (field links), read stored tables through cursors,
// and materialise every inner result once into a table of the temporary
// database "TEMP", which the operator above (or the query) then reads.
//
// What must stay true:
//  1. An operator owns its children, its condition, the expressions of its
//     computed links and its result table. Destroying the root destroys the
//     tree, and every result table and temporary index it made is dropped:
//     after a normal end, after an error in the middle of Execute, and for a
//     tree that never ran. Dropping never raises.
//  2. A leaf is never copied; its result table is the stored table, read
//     through its own cursor. Only an inner operator makes a result table.
//  3. Only visible links are stored in a result table; a hidden link becomes
//     visible exactly when something above resolved it.
//  4. Every index into the link array, the projection or a cursor's fields
//     is checked against its count before use.
//  5. Rows are read and filled through the cursors' record buffers: a
//     stored value moves field to field (byte for byte where the types
//     match); only computed values go through a TVFSVariant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "sqlbase/types.h"
#include "sqlbase/variant.h"

namespace nelvo::vfs {
class TVFSLocalSession;
}

namespace nelvo::sql {

class TVFSSQLExpression;
class TVFSDataSet;
class TVFSDatabase;
class TVFSAO;

// Frees an expression where its class is complete.
struct TVFSExpressionDeleter {
  void operator()(TVFSSQLExpression* expression) const;
};
using TVFSExpressionPtr = std::unique_ptr<TVFSSQLExpression, TVFSExpressionDeleter>;

// One item of a select list, a GROUP BY list, a USING list or a
// CORRESPONDING list. The item owns Expression until an operator takes it
// over; copies (TVFSFields) never own it.
struct TVFSSelectListItem {
  std::string TableName;
  std::string FieldName;
  std::string Alias;
  bool IsExpression = false;
  bool AllFields = false;
  bool FieldAsExpression = false;
  TVFSSQLExpression* Expression = nullptr;
};

// A growable list of select-list items (GROUP BY, join keys, CORRESPONDING).
class TVFSFields {
 public:
  void Add(const TVFSSelectListItem& item) { Items.push_back(item); }
  std::int32_t Count() const { return static_cast<std::int32_t>(Items.size()); }
  std::vector<TVFSSelectListItem> Items;
};

// A table an operator reads or fills: a cursor positioned through a record
// buffer of the operator's own. For a leaf it is the stored table (lent by
// the statement as a data set, or as an open cursor); for an inner operator
// it is the result table it creates in "TEMP" (or the INTO target).
class TVFSResultTable {
 public:
  TVFSResultTable();
  ~TVFSResultTable();  // Drop(): never raises
  TVFSResultTable(const TVFSResultTable&) = delete;
  TVFSResultTable& operator=(const TVFSResultTable&) = delete;

  // A stored table: the data set is opened (it must have a cursor then), or
  // the cursor is opened. Either is owned from now on.
  void AttachDataSet(std::unique_ptr<TVFSDataSet> data_set);
  void AttachCursor(std::unique_ptr<TVFSCursor> cursor);
  // Creates the table in "TEMP" (or database_name when not empty) with these
  // definitions and opens it.
  void Create(const std::string& table_name, const std::string& database_name, bool in_memory, bool temporary,
              bool disable_temp_files, const TVFSFieldDefs& fields, const TVFSIndexDefs& indexes);
  // Closes the table; a temporary table made here is deleted, temporary
  // indexes made on a stored table are dropped. Never raises.
  void Drop() noexcept;

  bool IsOpen() const { return Cursor != nullptr && Cursor->IsOpen; }
  // Row walk through the own record buffer.
  void First();
  void Next();
  bool Eof() const { return m_eof; }
  bool Bof() const { return m_bof; }
  // No current row (empty, or not yet positioned).
  bool Empty() const { return !m_has_row; }
  std::int64_t RecordCount();
  // The current row's record id, and back to a row so named (read again);
  // the join returns to the first row of a group of equal keys this way.
  TVFSRecordID Position() const;
  void GotoPosition(const TVFSRecordID& id);
  // Shows a row read before: its record data (size bytes) as the current
  // row, named by its record id, without asking the cursor.
  void ShowRecord(const void* data, std::size_t size, const TVFSRecordID& id);

  // Inserting: Insert prepares a blank record, Post stores it (false when
  // check_constraints is set and the record fails them: nothing stored).
  void Insert();
  bool Post(bool check_constraints);

  // Ordering: a temporary index over the columns, made current; its name is
  // remembered so Drop removes it from a stored table.
  void SortBy(const std::vector<std::string>& fields, const TStringList& directions, const TStringList& cases);
  bool HasIndexFor(const std::vector<std::string>& fields, const TStringList& directions, const TStringList& cases);
  void AddIndex(const std::string& name, const std::vector<std::string>& fields, const TStringList& directions,
                const TStringList& cases, bool unique);
  // Sorted by the columns through a temporary index that is also the key
  // of the cursor's row walk (rows with equal keys count once).
  void SortByKeyFields(const std::vector<std::string>& fields, const TStringList& directions,
                       const TStringList& cases);
  void SelectIndex(const std::string& name);
  const std::string& IndexName() const;

  // Value access of the current row. field_no counts the stored fields when
  // table_fields, else the fields the table shows.
  void GetFieldValue(TVFSVariant& value, std::int32_t field_no, bool table_fields);
  void CopyFieldValue(std::int32_t field_no, bool table_fields, TVFSResultTable& destination,
                      std::int32_t destination_field);
  void SetFieldValue(const TVFSVariant& value, std::int32_t destination_field);
  // Shows these fields under these labels (empty label: the field's name).
  void SetProjection(const TStringList& field_names, const TStringList& display_names);
  // Field count and names as shown (visible fields).
  std::int32_t FieldCount() const;
  std::string FieldName(std::int32_t i) const;
  std::string StoredFieldName(std::int32_t i) const;
  const TVFSFieldDef* VisibleField(std::int32_t i) const;

  std::string TableName;
  std::string DatabaseName;
  bool Temporary = false;
  bool InMemory = false;
  bool DisableTempFiles = false;
  std::unique_ptr<TVFSDataSet> DataSet;  // the statement's table data set, when lent so
  TVFSCursor* Cursor = nullptr;          // open cursor; owned unless the data set has it
  void* Buffer = nullptr;                // the own record buffer (cursor's layout)

 private:
  void open_cursor();
  void alloc_buffer();
  void fetch(TVFSGetMode mode);
  std::unique_ptr<vfs::TVFSLocalSession> m_session;
  std::unique_ptr<TVFSCursor> m_cursor;
  std::vector<std::string> m_temporary_indexes;  // made by us on a stored table
  bool m_created = false;
  bool m_eof = true;
  bool m_bof = true;
  bool m_has_row = false;
};

// One output column of an operator.
struct TVFSFieldLink {
  std::string FieldName;
  std::string DisplayName;
  TVFSAdvancedFieldType FieldType = 0;
  std::int32_t Reserved = 0;
  std::int32_t Size = 0;
  std::uint8_t BlobCompressionAlgorithm = 0;
  std::uint8_t BlobCompressionMode = 0;
  std::int32_t BlobBlockSize = 0;
  TVFSAO* SourceOperator = nullptr;
  TVFSResultTable* SourceDataSet = nullptr;
  bool Hidden = false;
  std::int32_t SourceFieldNo = -1;
  bool IsExpression = false;
  bool HasAggregate = false;
  TVFSExpressionPtr Expression;  // owned when IsExpression

  // The column's shape (type, sizes, BLOB compression) as another link has it.
  void CopyColumnShape(const TVFSFieldLink& from) {
    FieldType = from.FieldType;
    Reserved = from.Reserved;
    Size = from.Size;
    BlobCompressionAlgorithm = from.BlobCompressionAlgorithm;
    BlobCompressionMode = from.BlobCompressionMode;
    BlobBlockSize = from.BlobBlockSize;
  }
};

// ";"-lists of ORDER BY columns into the three order lists, and back.
void ParseSortLists(const std::string& fields_text, const std::string& descending_text,
                    const std::string& no_case_text, TStringList& case_modes, TStringList& directions,
                    TStringList& fields);
void JoinSortLists(const TStringList& fields, const TStringList& directions, const TStringList& case_modes,
                   std::string& fields_text, std::string& descending_text, std::string& no_case_text);
// Items of a ";"-list, trimmed; empty items dropped.
std::vector<std::string> SplitNameList(const std::string& text);

// Names compare as their upper-cased forms do. Upper-casing maps byte for
// byte and ASCII to ASCII (a-z its only case pairs), so ASCII names compare
// in place, without a call (names are compared per field node while
// conditions are pushed down); a byte past ASCII on either side takes the
// code page's upper case of every byte.
inline bool NamesOfOneSizeEqual(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) return SameAnsiUpperCase({a, n}, {b, n});
    if (x == y) continue;
    if ((x ^ y) != 0x20 || ((x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}
// The sizes differ for most pairs a lookup tries: told where it is asked.
[[gnu::always_inline]] inline bool NamesEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && NamesOfOneSizeEqual(a.data(), b.data(), a.size());
}

class TVFSAO {
 public:
  TVFSAO(TVFSAO* left = nullptr, TVFSAO* right = nullptr, const std::string& table_name = "",
         const std::string& alias = "");
  virtual ~TVFSAO();
  TVFSAO(const TVFSAO&) = delete;
  TVFSAO& operator=(const TVFSAO&) = delete;

  // --- virtual operations, in slot order --------------------------------------------
  virtual void InternalFirst() {}
  virtual void InternalNext() {}
  virtual bool InternalEof() { return false; }
  virtual std::int64_t InternalRecordCount();
  virtual void First();
  virtual void Next();
  virtual bool Eof();
  virtual std::int64_t RecordCount();
  virtual void MakeFieldNamesUnique();
  virtual void Execute(bool is_top_level, TVFSAO* outer_operator, TVFSCursor* outer_cursor);
  virtual void SetTopRowCount(std::int64_t first_row, std::int64_t count);
  virtual void SetSelectList(std::vector<TVFSSelectListItem>& items, std::int32_t last_index, bool distinct);
  virtual std::int32_t FindFields(const std::string& field_name, const std::string& table_name, bool skip_hidden,
                                  bool keep_hidden, std::vector<std::int32_t>& matches, bool make_visible);
  virtual void SetOrderBy(const std::string& fields_text, const std::string& descending_text,
                          const std::string& no_case_text);
  // What field references read (range-checked: 10376, 10377, 10378).
  virtual std::string GetFieldLinkName(std::int32_t link);
  virtual TVFSAdvancedFieldType GetFieldLinkType(std::int32_t link);
  virtual std::int32_t GetFieldLinkSize(std::int32_t link);
  virtual std::int32_t GetFieldLinkReserved(std::int32_t link);
  // The current row's value of a link.
  virtual void GetFieldValue(TVFSVariant& value, std::int32_t link, bool allow_hidden);

  // --- setup --------------------------------------------------------------------------
  void AddCondition(TVFSExpressionPtr expression);
  void SetIntoTable(bool in_memory, bool immediate, const std::string& table_name, const std::string& database_name);
  // ";"-separated link names that make a row distinct (a join pushes it on).
  virtual void SetDistinct(const std::string& fields_text);

  // --- names --------------------------------------------------------------------------
  bool FindFieldLink(const std::string& name, std::int32_t& index) const;
  void GetFieldName(std::int32_t link, bool own_name, std::string& name);  // 10306
  std::int32_t GetProjectedLinkIndex(std::int32_t i) const;
  std::string GetOrderByColumnName(std::int32_t i) const;  // 20243
  // Appends a link that reads link `child_link` of the input (Left).
  void AddLinkFromChild(std::int32_t child_link, bool skip_hidden);

  // --- execution ----------------------------------------------------------------------
  void Materialize();
  // Sorts the result table by the order lists (a temporary index).
  void ApplyOrderBy(bool release_lists);
  void CreateDistinctOrderIndex();
  bool HasOrder() const { return !OrderFields.empty(); }
  void ReleaseOrderLists();
  std::int32_t FieldCount() const { return static_cast<std::int32_t>(Links.size()); }
  TVFSAO* Left() const { return m_left.get(); }
  TVFSAO* Right() const { return m_right.get(); }
  // Hands a child over (for the statements that rearrange a tree).
  std::unique_ptr<TVFSAO> ReleaseLeft() { return std::move(m_left); }
  std::unique_ptr<TVFSAO> ReleaseRight() { return std::move(m_right); }
  void SetChildren(std::unique_ptr<TVFSAO> left, std::unique_ptr<TVFSAO> right);
  void SwapChildren() { std::swap(m_left, m_right); }

  // --- fields, in the order of the record ---------------------------------------------
  bool IsTopLevel = false;
  bool IsTable = false;
  bool NeedsLookahead = false;
  TVFSExpressionPtr Condition;
  std::int64_t RowLimit = -1;
  std::int64_t FirstRow = -1;
  bool SelectListSet = false;
  std::string IntoTableName;
  bool IntoInMemory = false;
  bool IntoImmediate = false;
  std::string IntoDatabaseName;
  std::string TableName;
  std::string Alias;
  bool HasDataSet = true;
  std::unique_ptr<TVFSResultTable> ResultTable;
  std::vector<std::int32_t> Projection;
  bool LeftIsNull = false;
  bool RightIsNull = false;
  bool Distinct = false;
  std::string DistinctFieldsText;
  std::int32_t DistinctFieldCount = 0;
  std::vector<std::int32_t> DistinctFieldLinks;
  TStringList OrderFields;
  TStringList OrderDirections;
  TStringList OrderCaseModes;
  bool HasExpressionLinks = false;
  bool TableLocked = false;
  bool DisableTempFiles = false;
  TVFSVariant Scratch;
  std::vector<TVFSFieldLink> Links;

 protected:
  // The steps of Materialize.
  virtual void CreateResultTable(TStringList& names, TStringList& display_names);
  virtual void FillResultTable();
  virtual void FinishResultTable(const TStringList& names, const TStringList& display_names);
  // Writes every visible link of the current input row into the result
  // table's new record.
  virtual void CopyRowToResult();
  void CopyFieldToResult(std::int32_t link, std::int32_t result_field);
  // The data set and field number a stored link reads in the end; nil when
  // a computed link or a NULL-extended side stands in between.
  TVFSResultTable* FindSourceDataSet(std::int32_t link, std::int32_t& field_no, bool& table_fields);
  // Whether field numbers of this operator's data-set links count the shown
  // fields (a union read as the root, or without select list).
  virtual bool CountsShownFields() const { return false; }
  // Whether a link's name is its own here rather than the name of the
  // column it reads (a derived table names its columns after its select list).
  virtual bool NamesOwnColumns() const { return false; }
  void CreateOrderIndex(bool as_definition, TVFSIndexDefs* defs);
  void TranslateOrderNames(const TStringList& names, const TStringList& display_names);
  // Binds a computed link's or the condition's expression to this operator.
  void BindExpression(TVFSSQLExpression& expression, TVFSAO* outer_operator, TVFSCursor* outer_cursor);
  void FreeChildren();
  // Between executing the children and materialising: a join swaps its
  // inputs here, a group-by opens its look-ahead table.
  virtual void ChildrenExecuted() {}

  std::unique_ptr<TVFSAO> m_left;
  std::unique_ptr<TVFSAO> m_right;
  bool m_order_index_made = false;
  std::string m_order_index_name;
  // An ORDER BY served by filling the result table in that order: the rows
  // are kept in memory, sorted and stored in order, so the table needs no
  // index (rows without BLOBs, within a memory budget).
  struct SortColumn {
    std::int32_t field = -1;  // stored field of the result table
    bool descending = false;
    bool case_insensitive = false;
  };
  std::vector<SortColumn> m_sort_columns;
  bool m_sorted_fill = false;    // the fill is to keep and sort the rows
  bool m_rows_in_order = false;  // ... and it did: the table holds them in order
  bool PrepareSortedFill(const TStringList& names, const TStringList& display_names);
  TVFSAO* m_outer_operator = nullptr;
  TVFSCursor* m_outer_cursor = nullptr;
};

// Bytes of result rows an operator keeps in memory to store them in ORDER BY
// order; beyond it the rows go in as they come and an index orders them.
std::size_t& SortedFillBudget();

// --- walks of the statement around Execute ----------------------------------------------
bool OpenTreeTables(TVFSAO* root);
bool LockTreeTables(TVFSAO* root);
bool UnlockTreeTables(TVFSAO* root);

}  // namespace nelvo::sql
