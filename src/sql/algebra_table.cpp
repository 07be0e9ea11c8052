// The tables of the operator tree: a stored table lent by the statement, or
// a result table made in "TEMP", read and filled through the cursor with a
// record buffer of the operator's own.
#include <cstring>

#include "core/types.h"
#include "sql/algebra.h"
#include "sqlbase/excepts.h"
#include "sqlbase/memory.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/vfs_dataset.h"
#include "vfs/local_cursor.h"
#include "vfs/local_session.h"

namespace nelvo::sql {

namespace {

std::vector<WideString> wide_names(const std::vector<std::string>& names) {
  std::vector<WideString> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(ansi_to_wide(n));
  return out;
}

// The code passed in is raised as it stands, so the number in the error tells which caller found
// the table closed.
void check_open(const TVFSResultTable& t, std::int32_t code) {
  if (!t.Cursor) Raise(code, "Nil pointer occured");
}

}  // namespace

TVFSResultTable::TVFSResultTable() = default;
// Drop is noexcept and swallows engine errors, so destroying a table during unwinding cannot throw
// a second exception.
TVFSResultTable::~TVFSResultTable() { Drop(); }

// The buffer is allocated by the cursor and must go back to the same cursor, which Drop does. With
// m_eof set and no row held, Next returns at once until First has been called.
void TVFSResultTable::alloc_buffer() {
  if (!Cursor) return;
  Buffer = Cursor->AllocRecordBuffer();
  Cursor->InitRecordBuffer(Buffer, false);
  m_eof = m_bof = true;
  m_has_row = false;
}

// Takes ownership of the data set but only borrows its cursor, so m_cursor stays null and closing
// is left to DataSet in Drop. m_created stays false, which marks the table as stored: Drop undoes
// the query's changes on it and does not delete it.
void TVFSResultTable::AttachDataSet(std::unique_ptr<TVFSDataSet> data_set) {
  Drop();
  if (!data_set) Raise(10303, "Nil pointer occured");
  DataSet = std::move(data_set);
  if (!DataSet->Active()) DataSet->Open();
  if (!DataSet->Cursor) Raise(10303, "Nil pointer occured");
  Cursor = DataSet->Cursor;
  TableName = Cursor->TableName;
  InMemory = Cursor->InMemory;
  Temporary = Cursor->Temporary;
  alloc_buffer();
}

// A cursor that is already open is taken as it is; a closed one is opened first. m_cursor is
// assigned after opening, so a failing Open leaves this object empty rather than half attached.
void TVFSResultTable::AttachCursor(std::unique_ptr<TVFSCursor> cursor) {
  Drop();
  if (!cursor) Raise(10303, "Nil pointer occured");
  if (!cursor->IsOpen) {
    cursor->Open({}, {}, {});
    cursor->InitFieldDefs();
  }
  m_cursor = std::move(cursor);
  Cursor = m_cursor.get();
  TableName = Cursor->TableName;
  InMemory = Cursor->InMemory;
  Temporary = Cursor->Temporary;
  alloc_buffer();
}

// The session must be ready before the cursor, and the table must exist before the cursor can open
// it. Callers get an open, empty-handed table: no row is current until First or Insert.
void TVFSResultTable::Create(const std::string& table_name, const std::string& database_name, bool in_memory,
                             bool temporary, bool disable_temp_files, const TVFSFieldDefs& fields,
                             const TVFSIndexDefs& indexes) {
  // A unique index is enforced through its constraint.
  TVFSConstraintDefs constraints;
  for (std::int32_t i = 0; i < indexes.GetCount(); ++i) {
    const TVFSIndexDef& index = *indexes.GetIndexDef(i);
    if (!index.Unique) continue;
    TVFSConstraintDefUnique* c = constraints.AddUnique();
    // The name is built from the key columns and cut to 255 characters: a unique index on A and B
    // gives "C_Unique$A$B".
    c->Name = "C_Unique";
    for (const auto& column : index.Columns) {
      const std::string name = wide_to_ansi(column.FieldName);
      c->Name += "$" + name;
      c->KeyColumns.push_back({name, 0});
    }
    c->Name = c->Name.substr(0, 255);
    c->TargetRef = {index.Name, -1};
  }
  Drop();
  TableName = table_name;
  InMemory = in_memory;
  Temporary = temporary;
  DisableTempFiles = disable_temp_files || in_memory;
  // Temporary wins over in-memory: with both flags set the database is "TEMP", not "MEMORY".
  // Either name leads to a session of the table's own below, even when it came in as
  // database_name.
  DatabaseName = temporary ? "TEMP" : in_memory ? "MEMORY" : database_name;
  TVFSBaseSession* session = nullptr;
  if (DatabaseName == "TEMP" || DatabaseName == "MEMORY") {
    m_session = std::make_unique<vfs::TVFSLocalSession>();
    m_session->DatabaseName = DatabaseName;
    m_session->SetConnected(true);
    session = m_session.get();
  } else {
    // An INTO target in a database of the default session.
    TVFSDatabase* db = g_default_session ? g_default_session->FindDatabase(DatabaseName) : nullptr;
    // A missing default session ends here too, because db is then null.
    if (!db || !db->EngineSession()) RaiseFmt(10304, "Cannot open table %s, InMemory = %d", table_name, 0);
    session = db->EngineSession();
  }
  auto cursor = std::make_unique<vfs::TVFSLocalCursor>();
  cursor->Session = session;
  cursor->TableName = table_name;
  cursor->Temporary = temporary;
  cursor->InMemory = in_memory;
  cursor->DisableTempFiles = DisableTempFiles;
  cursor->CreateTable(fields, indexes, constraints);
  // Set once the table exists. If Open fails further down, Cursor is still null, but m_cursor and
  // m_created are enough for Drop to close the table and delete a temporary one.
  m_created = true;
  m_cursor = std::move(cursor);
  m_cursor->Open({}, {}, {});
  m_cursor->InitFieldDefs();
  Cursor = m_cursor.get();
  alloc_buffer();
}

// Releases things in reverse order of dependence: BLOB streams and buffer, temporary indexes,
// cursor, data set, session. Each step has its own try block, so one that fails does not keep the
// later ones from running. It may be called on an empty table, and the attach methods and Create
// rely on that.
void TVFSResultTable::Drop() noexcept {
  if (Cursor && Buffer) {
    try {
      Cursor->FreeBlobStreams(false);
    } catch (...) {
    }
    // The cursor must not keep pointing at memory that is about to be freed.
    if (Cursor->RecordBuffer == Buffer) Cursor->RecordBuffer = nullptr;
    try {
      Cursor->FreeRecordBuffer(Buffer);
    } catch (...) {
    }
  }
  Buffer = nullptr;
  // A table made by Create skips this block.
  if (Cursor && !m_created) {
    // Temporary indexes made on a stored table go with the query.
    for (const auto& name : m_temporary_indexes) {
      try {
        // The index is deselected before it is deleted, so the cursor is not left ordered by an
        // index that is gone.
        if (Cursor->IndexName == name) Cursor->SetIndexName("");
        Cursor->DeleteIndex(name);
      } catch (...) {
      }
    }
    try {
      if (Cursor->KeyFieldCount > 0) {
        Cursor->KeyFieldCount = 0;
        Cursor->ResetRecordBitmap();
      }
      Cursor->SetSearchExpression(nullptr, nullptr, nullptr);
    } catch (...) {
    }
  }
  m_temporary_indexes.clear();
  if (m_cursor) {
    try {
      m_cursor->Close();
    } catch (...) {
    }
    // Deleting follows closing, and only for a temporary table made here. A table created with
    // temporary false, such as an INTO target, is closed and stays.
    if (m_created && Temporary) {
      try {
        m_cursor->DeleteTable();
      } catch (...) {
      }
    }
    m_cursor.reset();
  }
  if (DataSet) {
    try {
      DataSet->Close();
    } catch (...) {
    }
    DataSet.reset();
  }
  Cursor = nullptr;
  // The cursor made in Create holds a plain pointer to this session, so the session goes after it.
  if (m_session) {
    try {
      m_session->SetConnected(false);
    } catch (...) {
    }
    m_session.reset();
  }
  m_created = false;
  m_eof = m_bof = true;
  m_has_row = false;
}

// The cursor works on whatever RecordBuffer points to, so the table's own buffer is put in place
// before each read. A result other than a record or an end of the data raises.
void TVFSResultTable::fetch(TVFSGetMode mode) {
  Cursor->RecordBuffer = Buffer;
  const std::int32_t r = Cursor->GetRecord(mode);
  if (r == grOK) {
    Cursor->SetBookmarkID(Buffer, Cursor->CurrentRecordID, 0);
    m_has_row = true;
    m_eof = m_bof = false;
    return;
  }
  if (r != grEOF && r != grBOF) Raise(10026, "Cannot retrieve record");
  m_has_row = false;
  // Both ends count as the end here: without a row there is nothing more for Next to read.
  m_eof = true;
}

void TVFSResultTable::First() {
  check_open(*this, 10308);
  Cursor->RecordBuffer = Buffer;
  Cursor->First();
  m_bof = true;
  fetch(gmNext);
  // After First, m_bof is true only when no record was found, and m_eof is then true as well.
  m_bof = !m_has_row;
}

void TVFSResultTable::Next() {
  check_open(*this, 10308);
  // Calling Next past the end does nothing and leaves m_has_row false.
  if (m_eof) return;
  fetch(gmNext);
}

std::int64_t TVFSResultTable::RecordCount() {
  check_open(*this, 10308);
  return Cursor->GetRecordCount();
}

// Starts a new record; the caller fills it with SetFieldValue or CopyFieldValue and ends with
// Post. The buffer is initialised after the cursor's Insert, so the row starts from the same state
// as a newly allocated buffer.
void TVFSResultTable::Insert() {
  check_open(*this, 10308);
  Cursor->RecordBuffer = Buffer;
  Cursor->Insert();
  Cursor->InitRecordBuffer(Buffer, false);
}

// Answers false only when constraints are checked and the row breaks one; the insert is then
// cancelled. Engine errors are left in LastError by the cursor, and CheckEngineError is what looks
// at them. The table must be open, as this is not checked here.
bool TVFSResultTable::Post(bool check_constraints) {
  Cursor->RecordBuffer = Buffer;
  if (check_constraints && !Cursor->CheckConstraints(true)) {
    Cursor->Cancel(true);
    return false;
  }
  Cursor->Post(true);
  CheckEngineError(Cursor->LastError, Cursor->LastErrorText);
  return true;
}

void TVFSResultTable::SortBy(const std::vector<std::string>& fields, const TStringList& directions,
                             const TStringList& cases) {
  check_open(*this, 10311);
  std::string name;
  bool created = false;
  Cursor->CreateTemporaryIndex(wide_names(fields), directions, name, created, cases);
  // An index that was merely found is not noted, or Drop would delete an index belonging to the
  // stored table. Tables made by Create need no note, since Drop does not walk the list for them.
  if (created && !m_created) m_temporary_indexes.push_back(name);
  Cursor->SetIndexName(name);
}

void TVFSResultTable::SortByKeyFields(const std::vector<std::string>& fields, const TStringList& directions,
                                      const TStringList& cases) {
  check_open(*this, 10319);
  std::string name;
  bool created = false;
  // Found or made first, so a made one is known and dropped with the query.
  Cursor->CreateTemporaryIndex(wide_names(fields), directions, name, created, cases);
  if (created && !m_created) m_temporary_indexes.push_back(name);
  // The lock covers the switch of order and is released on both the normal and the failing path.
  Cursor->LockTableData();
  try {
    Cursor->SetIndexFieldNames(wide_names(fields), directions, cases);
  } catch (...) {
    Cursor->UnlockTableData();
    throw;
  }
  Cursor->UnlockTableData();
}

bool TVFSResultTable::HasIndexFor(const std::vector<std::string>& fields, const TStringList& directions,
                                  const TStringList& cases) {
  check_open(*this, 10514);
  return Cursor->HasIndexFor(wide_names(fields), directions, cases);
}

void TVFSResultTable::AddIndex(const std::string& name, const std::vector<std::string>& fields,
                               const TStringList& directions, const TStringList& cases, bool unique) {
  check_open(*this, 10311);
  TVFSIndexDef def;
  def.Name = name;
  def.SetColumns(wide_names(fields), directions, cases);
  def.Unique = unique;
  Cursor->AddIndex(def);
}

void TVFSResultTable::SelectIndex(const std::string& name) {
  check_open(*this, 10311);
  Cursor->SetIndexName(name);
}

// Returns a reference, so a closed table needs a string that outlives the call; the static one
// serves for that.
const std::string& TVFSResultTable::IndexName() const {
  static const std::string none;
  return Cursor ? Cursor->IndexName : none;
}

void TVFSResultTable::GetFieldValue(TVFSVariant& value, std::int32_t field_no, bool table_fields) {
  check_open(*this, 10315);
  // field_no counts in one of two lists: all stored fields, or those of the current projection.
  // The numbers differ as soon as a projection leaves out or reorders fields.
  const TVFSFieldDefs& defs = table_fields ? Cursor->FieldDefs : Cursor->VisibleFieldDefs;
  if (field_no < 0 || field_no >= defs.GetCount())
    RaiseFmt(10317, "Invalid field number - FieldNo = %d, FieldCount = %d", field_no, defs.GetCount());
  const TVFSFieldDef& def = *defs.GetItem(field_no);
  // Without a current row the answer is a cleared value that still carries the field's type.
  if (!m_has_row) {
    value.Clear(def.BaseFieldType);
    return;
  }
  Cursor->RecordBuffer = Buffer;
  if (!IsBlobBaseType(def.BaseFieldType)) {
    Cursor->GetFieldValue(value, field_no, table_fields);
    return;
  }
  // A BLOB: its whole content through the cursor's stream.
  value.Clear(def.BaseFieldType);
  // The null bit goes by the stored number, while OpenBlob wants the visible one. If the
  // projection shows stored fields 2 and 4, stored field 4 has visible number 1.
  const std::int32_t stored = table_fields ? field_no : def.FieldNo;
  if (GetBufferBit(stored, Buffer)) return;
  std::int32_t visible = -1;
  for (std::int32_t i = 0; i < Cursor->VisibleFieldDefs.GetCount(); ++i)
    if (Cursor->VisibleFieldDefs.GetItem(i)->FieldNo == stored) visible = i;
  if (visible < 0) return;
  TStream* stream = Cursor->OpenBlob(false, false, true, 1, visible);
  if (!stream) return;
  std::string bytes;
  try {
    const std::int64_t size = stream->Size();
    if (size > 0) {
      bytes.resize(static_cast<std::size_t>(size));
      stream->SetPosition(0);
      std::int64_t got = 0;
      // Read may deliver less than was asked for, so the loop goes on until the size is reached or
      // nothing more comes. The string is then cut to the bytes that arrived.
      while (got < size) {
        const std::int32_t n = stream->Read(bytes.data() + got,
                                            static_cast<std::int32_t>(std::min<std::int64_t>(size - got, 1 << 30)));
        if (n <= 0) break;
        got += n;
      }
      bytes.resize(static_cast<std::size_t>(got));
    }
  } catch (...) {
    Cursor->CloseBlob(visible);
    throw;
  }
  Cursor->CloseBlob(visible);
  if (!bytes.empty()) value.SetData(bytes.data(), static_cast<std::int32_t>(bytes.size()), true, def.BaseFieldType);
}

void TVFSResultTable::CopyFieldValue(std::int32_t field_no, bool table_fields, TVFSResultTable& destination,
                                     std::int32_t destination_field) {
  check_open(*this, 10500);
  check_open(destination, 10504);
  const TVFSFieldDefs& defs = table_fields ? Cursor->FieldDefs : Cursor->VisibleFieldDefs;
  if (field_no >= 0 && field_no < defs.GetCount() && IsBlobBaseType(defs.GetItem(field_no)->BaseFieldType)) {
    // BLOBs go through their streams: the storage engine's direct BLOB copy
    // frees what it should not for in-memory and temporary tables.
    TVFSVariant value;
    GetFieldValue(value, field_no, table_fields);
    // A NULL is not written, so the destination field keeps the state its buffer was given by
    // Insert.
    if (!value.IsNull()) destination.SetFieldValue(value, destination_field);
    return;
  }
  // Both cursors must look at their own table's buffer, since the copy goes from one current
  // record to the other.
  Cursor->RecordBuffer = Buffer;
  destination.Cursor->RecordBuffer = destination.Buffer;
  Cursor->CopyFieldValue(field_no, table_fields, *destination.Cursor, destination_field);
}

void TVFSResultTable::SetFieldValue(const TVFSVariant& value, std::int32_t destination_field) {
  check_open(*this, 10316);
  const TVFSFieldDefs& defs = Cursor->VisibleFieldDefs;
  if (destination_field < 0 || destination_field >= defs.GetCount())
    RaiseFmt(20192, "Invalid field number - FieldNo = %d, FieldCount = %d", destination_field, defs.GetCount());
  Cursor->RecordBuffer = Buffer;
  const TVFSFieldDef& def = *defs.GetItem(destination_field);
  if (IsBlobBaseType(def.BaseFieldType) && !value.IsNull()) {
    TStream* stream = Cursor->OpenBlob(true, false, false, 0, destination_field);
    if (!stream) return;
    try {
      if (value.DataSize() > 0) {
        std::int32_t size = value.DataSize();
        // Texts are stored without their terminating NUL.
        if (value.IsString() && size > 0) size = static_cast<std::int32_t>(std::strlen(static_cast<const char*>(value.Data())));
        stream->Write(value.Data(), size);
      }
    } catch (...) {
      Cursor->CloseBlob(destination_field);
      throw;
    }
    Cursor->CloseBlob(destination_field);
    return;
  }
  // A NULL for a BLOB field also comes this way, so no stream is opened for it.
  Cursor->SetFieldValue(value, destination_field, Buffer, false);
}

void TVFSResultTable::SetProjection(const TStringList& field_names, const TStringList& display_names) {
  check_open(*this, 10320);
  if (DataSet) {
    DataSet->SetProjection(field_names, display_names);
    // The pointer is read again because the data set owns the cursor and decides which one is
    // current after the projection.
    Cursor = DataSet->Cursor;
    return;
  }
  Cursor->SetProjection(field_names, display_names);
  Cursor->KeepProjection = true;
}

std::int32_t TVFSResultTable::FieldCount() const { return Cursor ? Cursor->VisibleFieldDefs.GetCount() : 0; }

std::string TVFSResultTable::FieldName(std::int32_t i) const {
  const TVFSFieldDef* f = VisibleField(i);
  return f ? f->Name : std::string();
}

std::string TVFSResultTable::StoredFieldName(std::int32_t i) const {
  if (!Cursor || i < 0 || i >= Cursor->FieldDefs.GetCount()) return {};
  return Cursor->FieldDefs.GetItem(i)->Name;
}

// Answers null for a closed table or a number out of range, which FieldName turns into an empty
// name. The definition belongs to the cursor and must not be kept beyond it.
const TVFSFieldDef* TVFSResultTable::VisibleField(std::int32_t i) const {
  if (!Cursor || i < 0 || i >= Cursor->VisibleFieldDefs.GetCount()) return nullptr;
  return Cursor->VisibleFieldDefs.GetItem(i);
}

}  // namespace nelvo::sql
