// The data-set framework the engine's data sets stand on: states, one active
// and one scratch record buffer, fields made from the field definitions,
// bookmarks, the editing order (insert or edit, field changes, post or
// cancel; delete) with its error events, filters and searches. A subclass
// fills in the record-buffer protocol (the Internal* operations).
//
// What must stay true:
//  1. The active buffer holds the current record exactly when HasRecord();
//     in insert state it holds the new record and the record shown before
//     waits in the saved buffer until the insert is posted or cancelled.
//  2. Every move reads into the scratch buffer first: a failed read leaves
//     the active record as it was.
//  3. Edit, Post and Delete run their Internal* step inside the error loop:
//     a database error goes to the matching event with the action Fail;
//     Fail rethrows, Abort throws the silent EAbort, Retry runs the step
//     again. Inside OnPostError, CheckBrowseMode cancels instead of posting,
//     so a handler that refreshes cannot post again without end.
//  4. State changes go through SetState; a temporary state (filter,
//     calculated fields, set key) is always restored, also on errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "sqlbase/streams.h"
#include "sqlbase/types.h"
#include "sqlbase/variant.h"

namespace nelvo::sql {

// The framework's database error: misuse of a component (a closed data set,
// a blank name, a change while active) and, below it, the engine's
// record-operation errors.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The silent abort of an error handler's Abort: the main thread's
// dispatcher and timers swallow it.
using core::EAbort;

enum TDataSetState : std::uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue,
  dsCurValue, dsBlockRead, dsInternalCalc, dsOpening,
};

enum class TGetMode : std::uint8_t { Current, Next, Prior };
enum class TGetResult : std::uint8_t { OK, BOF, EOF_, Error };
enum TDataAction : std::uint8_t { daFail, daAbort, daRetry };
enum TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };
enum TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

// Filter options and locate options are bit sets.
enum TFilterOption : std::uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = std::uint8_t;
enum TLocateOption : std::uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = std::uint8_t;

// A bookmark: the record's identity bytes (BookmarkSize of them).
using TBookmark = std::string;

class TDataSet;
class TField;

// A data link: an observer a data set tells when it opens or closes and
// when it moves to another record (a detail query following its master).
class TDataLink {
 public:
  virtual ~TDataLink() = default;
  virtual void ActiveChanged() {}
  // nil: the whole record changed (a move).
  virtual void RecordChanged(TField* /*field*/) {}
  // The data set is going away; the link must forget it.
  virtual void DataSetDestroyed() {}
};

// One field definition of the framework.
struct TFieldDef {
  std::string Name;
  TFieldType DataType = ftUnknown;
  std::int32_t Size = 0;
  bool Required = false;
  std::int32_t FieldNo = 0;  // 1-based
};

// The field definitions of a data set. Add, Clear and an assignment tell
// the owner (TDataSet::DefChanged); a copy has no owner.
class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* owner = nullptr) : m_owner(owner) {}
  TFieldDefs(const TFieldDefs& other) : Updated(other.Updated), m_items(other.m_items) {}
  TFieldDefs& operator=(const TFieldDefs& other);
  TFieldDef& Add(const std::string& name, TFieldType type, std::int32_t size = 0, bool required = false);
  void Clear();
  std::int32_t Count() const { return static_cast<std::int32_t>(m_items.size()); }
  TFieldDef& operator[](std::int32_t i) { return m_items.at(static_cast<std::size_t>(i)); }
  const TFieldDef& operator[](std::int32_t i) const { return m_items.at(static_cast<std::size_t>(i)); }
  const TFieldDef* Find(const std::string& name) const;  // case-insensitive
  bool Updated = false;

 private:
  void changed();
  TDataSet* m_owner = nullptr;
  std::vector<TFieldDef> m_items;
};

struct TIndexDef {
  std::string Name;
  std::string Fields;  // "a;b"
  std::string DescFields;
  std::string CaseInsFields;
  bool Unique = false, Primary = false;
};

// The index definitions of a data set, telling their owner as the field
// definitions do.
class TIndexDefs {
 public:
  explicit TIndexDefs(TDataSet* owner = nullptr) : m_owner(owner) {}
  TIndexDefs(const TIndexDefs& other) : m_items(other.m_items) {}
  TIndexDefs& operator=(const TIndexDefs& other);
  TIndexDef& Add(const TIndexDef& def);
  void Clear();
  std::int32_t Count() const { return static_cast<std::int32_t>(m_items.size()); }
  const TIndexDef& operator[](std::int32_t i) const { return m_items.at(static_cast<std::size_t>(i)); }
  const TIndexDef* Find(const std::string& name) const;  // case-insensitive

 private:
  void changed();
  TDataSet* m_owner = nullptr;
  std::vector<TIndexDef> m_items;
};

// A field of a data set. The value travels in the framework's native form:
// the engine's memory form of the base type, except DATETIME, which is a
// double of milliseconds counted from 0001-01-01.
class TField {
 public:
  TField(TDataSet& data_set, const TFieldDef& def, TVFSBaseFieldType base_type, std::int32_t data_size);

  const std::string& FieldName() const { return m_name; }
  const std::string& DisplayName() const { return m_name; }
  TFieldType DataType() const { return m_type; }
  TVFSBaseFieldType BaseType() const { return m_base; }
  std::int32_t Size() const { return m_size; }
  std::int32_t DataSize() const { return m_data_size; }
  std::int32_t FieldNo() const { return m_field_no; }
  TFieldKind FieldKind() const { return fkData; }
  bool Required() const { return m_required; }
  bool IsBlob() const;
  TDataSet& DataSet() const { return m_data_set; }

  // The field's native data; false for NULL. buffer may be nil to ask only.
  bool GetData(void* buffer) const;
  // Writes native data (nil: NULL) into the active record.
  void SetData(const void* buffer);
  // Validation hook of the framework; a buffer of the field's data size.
  void Validate(const void*) const {}

  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  // The value as the engine's typed value (its base type); BLOB fields
  // read their whole stream.
  void GetValue(TVFSVariant& value) const;
  void SetValue(const TVFSVariant& value);
  std::int64_t AsLargeInt() const;
  void SetAsLargeInt(std::int64_t v);
  std::int32_t AsInteger() const;
  void SetAsInteger(std::int32_t v);
  double AsFloat() const;
  void SetAsFloat(double v);
  ByteString AsString() const;
  void SetAsString(const ByteString& v);
  WideString AsWideString() const;
  void SetAsWideString(const WideString& v);

  // BLOB fields: the whole content.
  ByteString BlobBytes() const;
  void SetBlobBytes(const ByteString& bytes);
  bool Modified = false;  // a BLOB stream changed the field

 private:
  TDataSet& m_data_set;
  std::string m_name;
  TFieldType m_type;
  TVFSBaseFieldType m_base;
  std::int32_t m_size;
  std::int32_t m_data_size;
  std::int32_t m_field_no;
  bool m_required;
};

class TDataSet {
 public:
  using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
  using TDataSetErrorEvent = std::function<void(TDataSet&, EDatabaseError&, TDataAction&)>;
  using TFilterRecordEvent = std::function<void(TDataSet&, bool& accept)>;
  using TFieldChangeEvent = std::function<void(TField&)>;

  TDataSet() = default;
  virtual ~TDataSet();
  TDataSet(const TDataSet&) = delete;
  TDataSet& operator=(const TDataSet&) = delete;

  // --- state ------------------------------------------------------------------------------
  TDataSetState State() const { return m_state; }
  bool Active() const { return m_state != dsInactive; }
  virtual void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Bof() const { return m_bof; }
  bool Eof() const { return m_eof; }
  bool IsEmpty() const { return !m_has_record; }
  bool HasRecord() const { return m_has_record; }
  bool Modified() const { return m_modified; }
  bool Found() const { return m_found; }

  // --- navigation -------------------------------------------------------------------------
  void First();
  void Last();
  void Next();
  void Prior();
  std::int64_t MoveBy(std::int64_t distance);
  void Refresh();
  std::int64_t RecordCount() { return GetRecordCount(); }
  std::int64_t RecNo() { return GetRecNo(); }
  void SetRecNoValue(std::int64_t n) { SetRecNo(n); }
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  // Rereads the current record; when the cursor no longer shows it, the
  // next record, else the prior one, else the set is empty.
  void Resync();

  // --- editing ----------------------------------------------------------------------------
  void Edit();
  void Insert();
  void Append();
  void Post();
  // Post for a writer that never shows the record it wrote (a statement's
  // own table): the set is left showing no record instead of reading the
  // posted one back. Everything else, errors and events included, as Post.
  void PostUnshown();
  void Cancel();
  void Delete();
  void CheckBrowseMode();
  void CheckActive() const;
  void CheckInactive() const;
  // Set-key state for key searches: the key buffer is the active buffer.
  void SetKeyState();

  // --- fields -----------------------------------------------------------------------------
  TFieldDefs& FieldDefs() { return m_field_defs; }
  TIndexDefs& IndexDefsList() { return m_index_defs; }
  // The field or index definitions changed (they call it themselves).
  virtual void DefChanged() {}
  std::int32_t FieldCount() const { return static_cast<std::int32_t>(m_fields.size()); }
  TField& Fields(std::int32_t i) { return *m_fields.at(static_cast<std::size_t>(i)); }
  TField* FindField(const std::string& name) const;
  TField& FieldByName(const std::string& name) const;  // EDatabaseError "Field '%s' not found"

  // --- filters and searches ---------------------------------------------------------------
  const std::string& Filter() const { return m_filter_text; }
  bool Filtered() const { return m_filtered; }
  TFilterOptions FilterOptions() const { return m_filter_options; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  virtual void SetFilterText(const std::string& text) { m_filter_text = text; }
  virtual void SetFiltered(bool value) { m_filtered = value; }
  virtual void SetFilterOptions(TFilterOptions options) { m_filter_options = options; }
  virtual void SetOnFilterRecord(TFilterRecordEvent event) { OnFilterRecord = std::move(event); }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool FindLast() { return FindRecord(true, false); }
  virtual bool Locate(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
                      TLocateOptions options);
  // The result fields' values of the matching record (NULL when none); the
  // current record stays.
  virtual void Lookup(const std::string& key_fields, const std::vector<const TVFSVariant*>& values,
                      const std::string& result_fields, std::vector<std::unique_ptr<TVFSVariant>>& result);

  // BLOB streams on a field of the active record.
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode);
  virtual void CloseBlob(TField&) {}

  // --- events -----------------------------------------------------------------------------
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;
  TFilterRecordEvent OnFilterRecord;
  TFieldChangeEvent OnFieldChange;

  // The buffer a field reads and writes in the current state; nil when
  // there is none.
  virtual void* GetActiveRecordBuffer();
  // Field data of the record buffer by the state (framework side).
  virtual bool GetFieldData(const TField& field, void* buffer) = 0;
  virtual void SetFieldData(TField& field, const void* buffer) = 0;
  // A field changed: marks the record modified and tells OnFieldChange.
  void DataEventFieldChange(TField& field);

  // Data links (not owned); a link removes itself before it goes.
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);
  bool HasDataLinks() const { return !m_links.empty(); }

 protected:
  // --- the record-buffer protocol ----------------------------------------------------------
  virtual void* AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(void*& buffer) = 0;
  virtual TGetResult GetRecord(void* buffer, TGetMode mode, bool check) = 0;
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void OpenCursor(bool info_query);
  virtual void CloseCursor();
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInitRecord(void* buffer) = 0;
  virtual void InitRecord(void* buffer);
  virtual void InternalInsert() {}
  virtual void InternalEdit() {}
  virtual void InternalPost();
  virtual void InternalCancel() {}
  virtual void InternalDelete() = 0;
  virtual void InternalAddRecord(void* buffer, bool append) = 0;
  virtual void InternalSetToRecord(void* buffer) = 0;
  virtual void InternalGotoBookmark(const void* bookmark) = 0;
  virtual void InternalRefresh() {}
  virtual void InternalHandleException() {}
  virtual TBookmarkFlag GetBookmarkFlag(const void* buffer) = 0;
  virtual void SetBookmarkFlag(void* buffer, TBookmarkFlag flag) = 0;
  virtual void GetBookmarkData(const void* buffer, void* data) = 0;
  virtual void SetBookmarkData(void* buffer, const void* data) = 0;
  virtual std::int64_t GetRecordCount() { return -1; }
  virtual std::int64_t GetRecNo() { return -1; }
  virtual void SetRecNo(std::int64_t) {}
  virtual bool FindRecord(bool restart, bool go_forward);
  virtual bool GetCanModify() const { return true; }
  // Makes the default fields from the field definitions.
  virtual void CreateFields();

  void SetState(TDataSetState state);
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  // Brings the cursor to the active record.
  void UpdateCursorPos();
  void DestroyFields();
  void ClearBuffers();
  void DoBeforeScroll() { if (BeforeScroll) BeforeScroll(*this); }
  void DoAfterScroll() {
    if (AfterScroll) AfterScroll(*this);
    NotifyDataLinks(false);
  }
  // active: the set opened or closed; else it moved to another record.
  void NotifyDataLinks(bool active);
  // Checks the required fields of the record being posted.
  void CheckRequiredFields();
  // Post (keep) or Cancel (keep false) in the set-key state: leaves it for
  // browsing. A data set with key buffers keeps or restores the key here.
  virtual void EndKeyEditing(bool keep);
  // A new record was set up by Insert or Append: tells OnNewRecord. A data
  // set that fills in values of its own (a detail's key, defaults) does so
  // around it.
  virtual void DoOnNewRecord();
  void SetModified(bool modified) { m_modified = modified; }

  void* ActiveBuffer() const { return m_active; }
  void* ScratchBuffer() const { return m_scratch; }
  void SetFound(bool found) { m_found = found; }
  // Shows the record the cursor stands on; false (nothing changes) when it
  // cannot be read.
  bool ShowCursorRecord();
  // The record that FilterRecord shows while the filter state is on.
  void* FilterBuffer = nullptr;
  // Shows no record, as an empty set does, without reading (a set taken up
  // again only to insert into).
  void ForgetCurrentRecord() {
    m_has_record = false;
    m_bof = m_eof = true;
  }
  void* CalcBuffer = nullptr;
  std::int32_t BookmarkSize = 7;
  bool DefaultFields = true;

  bool m_in_post_error = false;

 private:
  template <typename Op>
  void run_error_loop(Op op, TDataSetErrorEvent& event);
  void post(bool show_posted);
  void read_first_or_last(bool first);

  TDataSetState m_state = dsInactive;
  TFieldDefs m_field_defs{this};
  TIndexDefs m_index_defs{this};
  std::vector<std::unique_ptr<TField>> m_fields;
  void* m_active = nullptr;
  void* m_scratch = nullptr;
  void* m_saved = nullptr;  // the record shown before an insert
  bool m_saved_has_record = false;
  bool m_has_record = false;
  bool m_bof = true, m_eof = true;
  bool m_modified = false;
  bool m_found = false;
  std::string m_filter_text;
  bool m_filtered = false;
  TFilterOptions m_filter_options = 0;
  std::vector<TDataLink*> m_links;

 public:
  // The engine base type and native data size of a framework field
  // definition; the data set that knows the engine's definitions overrides.
  virtual void FieldLayout(const TFieldDef& def, TVFSBaseFieldType& base, std::int32_t& data_size) const;
};

// Case-insensitive ASCII comparison of names.
bool SameName(const std::string& a, const std::string& b);
// "a;b;c" split at ";", blanks around a name dropped.
std::vector<std::string> SplitFieldNames(const std::string& names);

}  // namespace nelvo::sql
