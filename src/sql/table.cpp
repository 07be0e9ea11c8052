#include "sql/table.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "sqlbase/excepts.h"
#include "sqlbase/expression.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "vfs/bulk_load.h"
#include "vfs/constraint_manager.h"
#include "vfs/disk_page_manager.h"
#include "vfs/disk_table_data.h"
#include "vfs/free_space.h"
#include "vfs/local_cursor.h"
#include "vfs/table_data.h"

namespace nelvo::sql {

std::function<void(const char* step)> g_table_probe;
bool g_table_bulk_copy = true;

namespace {

void probe(const char* step) {
  if (g_table_probe) g_table_probe(step);
}

std::string upper(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// "," becomes ";", then the text is cut at ";" (blanks around a name dropped).
std::vector<std::string> split_list(const std::string& text) {
  std::string t = text;
  for (char& c : t)
    if (c == ',') c = ';';
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t end = t.find(';', start);
    const std::string part = trim(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      if (!part.empty() || !out.empty()) out.push_back(part);
      break;
    }
    out.push_back(part);
    start = end + 1;
  }
  // A trailing separator gives no empty name.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool in_list(const std::vector<std::string>& list, const std::string& name) {
  for (const auto& n : list)
    if (SameName(n, name)) return true;
  return false;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ';';
    out += parts[i];
  }
  return out;
}

std::string message_of(const std::exception& e) { return e.what(); }

std::int32_t code_of(const std::exception& e) {
  if (const auto* v = dynamic_cast<const EVFSException*>(&e)) return v->ErrorCode;
  if (const auto* d = dynamic_cast<const EVFSEngineError*>(&e)) return d->ErrorCode;
  return 0;
}

// Holds the data set's database for one reason for a scope.
class DatabaseReason {
 public:
  DatabaseReason(TVFSDataSet& ds, std::int32_t reason) : m_ds(ds), m_reason(reason) { ds.SetDatabaseInUse(reason, true); }
  ~DatabaseReason() {
    try {
      m_ds.SetDatabaseInUse(m_reason, false);
    } catch (...) {
    }
  }
  DatabaseReason(const DatabaseReason&) = delete;
  DatabaseReason& operator=(const DatabaseReason&) = delete;

 private:
  TVFSDataSet& m_ds;
  std::int32_t m_reason;
};

// Whether an expression default: a text that parses as an expression.
bool is_expression_default(const TVFSVariant& value) {
  if (!IsStringBaseType(value.DataType()) || value.IsNull() || !HasExpressionFactory()) return false;
  auto expression = CreateExpression();
  return expression->ParseDefault(value.GetAsString());
}

bool identical_file(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The autoincrement settings travel together between the creation and the
// stored definitions, which name them alike.
template <class To, class From>
void copy_autoinc(To& to, const From& from) {
  to.AutoincIncrement = from.AutoincIncrement;
  to.AutoincInitialValue = from.AutoincInitialValue;
  to.AutoincMinValue = from.AutoincMinValue;
  to.AutoincMaxValue = from.AutoincMaxValue;
  to.AutoincCycled = from.AutoincCycled;
}

}  // namespace

// --- creation definitions ------------------------------------------------------------------

void TVFSAdvFieldDef::Assign(const TVFSAdvFieldDef& s) {
  Name = s.Name;
  FieldID = s.FieldID;
  FieldType = s.FieldType;
  Required = s.Required;
  Size = s.Size;
  DefaultValue.Assign(s.DefaultValue, true);
  MinValue.Assign(s.MinValue, true);
  MaxValue.Assign(s.MaxValue, true);
  copy_autoinc(*this, s);
  BlobCompressionAlgorithm = s.BlobCompressionAlgorithm;
  BlobCompressionMode = s.BlobCompressionMode;
  BlobBlockSize = s.BlobBlockSize;
}

void TVFSAdvFieldDefs::Add(const std::string& name, TVFSAdvancedFieldType field_type, std::int32_t size, bool required,
                           std::uint8_t algorithm, std::uint8_t mode) {
  TVFSAdvFieldDef* d = AddNew();
  d->Name = name;
  d->FieldType = field_type;
  d->Size = size;
  d->Required = required;
  d->BlobCompressionAlgorithm = algorithm;
  d->BlobCompressionMode = mode;
}

TVFSAdvFieldDef* TVFSAdvFieldDefs::FindByName(const std::string& name) const {
  const std::string u = upper(name);
  for (const auto& d : m_items)
    if (upper(d->Name) == u) return d.get();
  return nullptr;
}

void TVFSAdvFieldDefs::DeleteByName(const std::string& name) {
  const std::string u = AnsiUpperCase(name);
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    if (AnsiUpperCase((*it)->Name) == u) {
      m_items.erase(it);
      return;
    }
  }
  RaiseFmt(30349, "Field '%s' not found", name);
}

void TVFSAdvFieldDefs::Assign(const TVFSAdvFieldDefs& source) {
  if (&source == this) return;
  Clear();
  for (const auto& d : source.m_items) AddNew()->Assign(*d);
}

// Every member is a plain value: the whole definition is copied.
void TVFSAdvIndexDef::Assign(const TVFSAdvIndexDef& s) { *this = s; }

void TVFSAdvIndexDefs::Assign(const TVFSAdvIndexDefs& source, bool skip_temporary) {
  if (&source == this) return;
  Clear();
  for (const auto& d : source.m_items) {
    if (skip_temporary && (d->Temporary || upper(d->Name).find("TEMPORARY") != std::string::npos)) continue;
    AddNew()->Assign(*d);
  }
}

void AdvFieldDefsFromFieldDefs(const TFieldDefs& source, TVFSAdvFieldDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < source.Count(); ++i) {
    const TFieldDef& f = source[i];
    TVFSAdvFieldDef* d = target.AddNew();
    d->Name = f.Name;
    d->FieldType = FieldTypeToAdvancedType(f.DataType);
    d->Size = f.Size;
    d->Required = f.Required;
  }
}

void FieldDefsFromAdvFieldDefs(const TVFSAdvFieldDefs& source, TFieldDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < source.GetCount(); ++i) {
    const TVFSAdvFieldDef& d = *source.GetItem(i);
    target.Add(d.Name, AdvancedToFieldType(d.FieldType), d.Size, d.Required);
  }
}

void EngineFieldDefsFromFieldDefs(const TFieldDefs& source, TVFSFieldDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < source.Count(); ++i) {
    TVFSFieldDef* f = target.AddFieldDef();
    f->Name = source[i].Name.substr(0, 255);
    f->SetDataType(FieldTypeToAdvancedType(source[i].DataType), source[i].Size);
  }
}

void EngineDefsFromAdvFieldDefs(const TVFSAdvFieldDefs& source, TVFSFieldDefs& fields, const TVFSIndexDefs& indexes,
                                bool temporary, TVFSConstraintDefs& constraints) {
  fields.Clear();
  constraints.Clear();
  for (std::int32_t i = 0; i < source.GetCount(); ++i) {
    const TVFSAdvFieldDef& d = *source.GetItem(i);
    TVFSFieldDef* f = fields.AddFieldDef();
    f->Name = d.Name.substr(0, 255);
    f->SetDataType(d.FieldType, d.Size);
    f->BlobCompressionAlgorithm = d.BlobCompressionAlgorithm;
    f->BlobCompressionMode = d.BlobCompressionMode;
    f->BlobBlockSize = d.BlobBlockSize <= 0 ? 102400 : d.BlobBlockSize;
    copy_autoinc(*f, d);
    f->DefaultValue.Assign(d.DefaultValue, true);
    f->RebuildDefaultValueExpression();
    if (temporary) continue;
    if (d.Required) constraints.AddNotNull()->TargetRef.Name = f->Name;
    if (!d.MinValue.IsNull() || !d.MaxValue.IsNull()) {
      TVFSConstraintDefCheck* c = constraints.AddCheck();
      c->TargetRef.Name = f->Name;
      c->MinValue.Assign(d.MinValue, true);
      c->MaxValue.Assign(d.MaxValue, true);
    }
  }
  for (std::int32_t i = 0; i < indexes.GetCount(); ++i) CreateConstraintFromIndexDef(*indexes.GetIndexDef(i), constraints);
}

TVFSConstraintDef* CreateConstraintFromIndexDef(const TVFSIndexDef& index, TVFSConstraintDefs& constraints) {
  std::unique_ptr<TVFSConstraintDef> def = vfs::CreateConstraintFromIndexDef(index, constraints);
  if (!def) return nullptr;
  TVFSConstraintDef* raw = def.get();
  constraints.Add(std::move(def));
  return raw;
}

void AdvFieldDefsFromEngine(const TVFSFieldDefs& stored, const TVFSFieldDefs& cursor_fields,
                            const TVFSConstraintDefs& constraints, TVFSAdvFieldDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < stored.GetCount(); ++i) {
    const TVFSFieldDef& f = *stored.GetItem(i);
    TVFSAdvFieldDef* d = target.AddNew();
    d->Name = f.Name;
    d->FieldID = f.ObjectID;
    d->FieldType = f.AdvancedFieldType;
    d->Size = f.AdvancedFieldType == aft::Guid ? 0 : f.Size;
    copy_autoinc(*d, f);
    d->BlobCompressionAlgorithm =
        f.BlobCompressionAlgorithm >= 1 && f.BlobCompressionAlgorithm <= 3 ? f.BlobCompressionAlgorithm : 0;
    d->BlobCompressionMode = f.BlobCompressionMode;
    d->BlobBlockSize = f.BlobBlockSize;
    d->DefaultValue.Assign(f.DefaultValue, true);
  }
  auto find = [&](std::int32_t id, std::int32_t code) -> TVFSAdvFieldDef* {
    const TVFSMetaObjectDef* field = cursor_fields.FindByObjectID(id);
    TVFSAdvFieldDef* d = field ? target.FindByName(field->Name) : nullptr;
    if (!d) RaiseFmt(code, "Field #%d not found", id);
    return d;
  };
  for (std::int32_t i = 0; i < constraints.GetCount(); ++i) {
    const TVFSConstraintDef& c = *constraints.GetItem(i);
    switch (c.ConstraintType) {
      case ck::Primary:
      case ck::Unique: break;
      case ck::NotNull: find(c.TargetRef.ObjectID, 30032)->Required = true; break;
      case ck::Check: {
        TVFSAdvFieldDef* d = find(c.TargetRef.ObjectID, 30031);
        const auto& check = static_cast<const TVFSConstraintDefCheck&>(c);
        d->MinValue.Assign(check.MinValue, true);
        d->MaxValue.Assign(check.MaxValue, true);
        break;
      }
      default: Raise(30039, "Not implemented yet");
    }
  }
}

void FieldDefsFromEngine(const TVFSFieldDefs& stored, const TVFSConstraintDefs& constraints, TFieldDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < stored.GetCount(); ++i) {
    const TVFSFieldDef& f = *stored.GetItem(i);
    const bool sized = IsSizedAdvancedType(f.AdvancedFieldType);
    target.Add(f.Name, AdvancedToFieldType(f.AdvancedFieldType), sized ? f.Size : 0, false);
  }
  for (std::int32_t i = 0; i < constraints.GetCount(); ++i) {
    const TVFSConstraintDef& c = *constraints.GetItem(i);
    if (c.ConstraintType != ck::NotNull) continue;
    const TVFSMetaObjectDef* f = stored.FindByObjectID(c.TargetRef.ObjectID);
    const std::string name = f ? f->Name : c.TargetRef.Name;
    for (std::int32_t k = 0; k < target.Count(); ++k)
      if (SameName(target[k].Name, name) && target[k].DataType != ftAutoInc) target[k].Required = true;
  }
}

void AdvIndexDefsFromIndexDefs(const TIndexDefs& source, TVFSAdvIndexDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < source.Count(); ++i) {
    const TIndexDef& s = source[i];
    TVFSAdvIndexDef* d = target.AddNew();
    d->Name = s.Name;
    d->Fields = s.Fields;
    d->DescFields = s.DescFields;
    d->CaseInsFields = s.CaseInsFields;
    d->Options = static_cast<TIndexOptions>((s.Primary ? ixPrimary : 0) | (s.Unique ? ixUnique : 0));
  }
}

void IndexDefsFromAdvIndexDefs(const TVFSAdvIndexDefs& source, TIndexDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < source.GetCount(); ++i) {
    const TVFSAdvIndexDef& s = *source.GetItem(i);
    TIndexDef d;
    d.Name = s.Name;
    d.Fields = s.Fields;
    d.DescFields = s.DescFields;
    d.CaseInsFields = s.CaseInsFields;
    d.Primary = (s.Options & ixPrimary) != 0;
    d.Unique = (s.Options & ixUnique) != 0;
    // The framework's definition has no descending or case flags: an index
    // all of whose columns are descending says so through DescFields.
    if (!(s.Options & ixDescending) || !s.DescFields.empty()) {
    } else {
      d.DescFields = s.Fields;
    }
    if ((s.Options & ixCaseInsensitive) && s.CaseInsFields.empty()) d.CaseInsFields = s.Fields;
    target.Add(d);
  }
}

void ParseIndexDef(const std::string& name, const std::string& fields, TIndexOptions options, bool temporary,
                   const std::string& desc_fields, const std::string& case_ins_fields,
                   const std::string& max_indexed_sizes, const TFieldDefs& field_defs, TVFSIndexDef& target) {
  if (name.empty()) RaiseFmt(20048, "Invalid index name '%s'", name);
  if (fields.empty()) RaiseFmt(20049, "Cannot find index field '%s'", fields);
  target.Name = name.substr(0, 255);
  target.Unique = (options & ixUnique) != 0;
  target.Primary = (options & ixPrimary) != 0;
  target.Temporary = temporary;
  const auto names = split_list(fields);
  const auto desc = split_list(desc_fields);
  const auto cases = split_list(case_ins_fields);
  const auto sizes = split_list(max_indexed_sizes);
  target.Columns.clear();
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (!FieldDefsHaveName(field_defs, names[k])) RaiseFmt(20050, "Cannot find index field '%s'", names[k]);
    TVFSIndexColumn c;
    c.FieldName = ansi_to_wide(names[k]);
    c.Descending = desc.empty() ? (options & ixDescending) != 0 : in_list(desc, names[k]);
    c.CaseInsensitive = cases.empty() ? (options & ixCaseInsensitive) != 0 : in_list(cases, names[k]);
    c.MaxIndexedSize = 20;
    if (k < sizes.size() && !sizes[k].empty()) {
      std::size_t used = 0;
      int value = 0;
      try {
        value = std::stoi(sizes[k], &used);
      } catch (...) {
        used = 0;
      }
      if (used != sizes[k].size()) throw EDatabaseError(fmt::format("'{}' is not a valid integer value", sizes[k]));
      c.MaxIndexedSize = value;
    }
    target.Columns.push_back(c);
  }
}

void EngineIndexDefsFromAdv(const TVFSAdvIndexDefs& source, const TFieldDefs& fields, TVFSIndexDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < source.GetCount(); ++i) {
    const TVFSAdvIndexDef& s = *source.GetItem(i);
    TVFSIndexDef* d = target.AddIndexDef();
    ParseIndexDef(s.Name, s.Fields, s.Options, s.Temporary, s.DescFields, s.CaseInsFields, s.MaxIndexedSizes, fields,
                  *d);
  }
}

namespace {
void adv_index_from_engine(const TVFSIndexDef& s, TVFSAdvIndexDef& d) {
  std::vector<std::string> names, desc, cases, sizes;
  for (const auto& c : s.Columns) {
    const std::string n = wide_to_ansi(c.FieldName);
    names.push_back(n);
    if (c.Descending) desc.push_back(n);
    if (c.CaseInsensitive) cases.push_back(n);
    sizes.push_back(std::to_string(c.MaxIndexedSize));
  }
  d.Name = s.Name;
  d.Fields = join(names);
  d.DescFields = join(desc);
  d.CaseInsFields = join(cases);
  d.MaxIndexedSizes = join(sizes);
  d.Options = static_cast<TIndexOptions>((s.Primary ? ixPrimary : 0) | (s.Unique ? ixUnique : 0));
  d.Temporary = s.Temporary;
}
}  // namespace

void AdvIndexDefsFromEngine(const TVFSIndexDefs& source, TVFSAdvIndexDefs& target) {
  target.Clear();
  for (std::int32_t i = 0; i < source.GetCount(); ++i) adv_index_from_engine(*source.GetIndexDef(i), *target.AddNew());
}

bool FieldDefsHaveName(const TFieldDefs& defs, const std::string& name) {
  const std::string u = AnsiUpperCase(name);
  for (std::int32_t i = 0; i < defs.Count(); ++i)
    if (AnsiUpperCase(defs[i].Name) == u) return true;
  return false;
}

// --- row copy ------------------------------------------------------------------------------

namespace {

// The engine's field definitions behind a table data set's cursor (nil for
// anything but a table of the storage engine).
const TVFSFieldDefs* engine_field_defs(TVFSTable& table) {
  auto* cursor = dynamic_cast<vfs::TVFSLocalCursor*>(table.Cursor);
  if (!cursor || !cursor->TableData() || !cursor->TableData()->FieldManager) return nullptr;
  return &cursor->TableData()->FieldManager->FieldDefs;
}

// The bulk load of the rows CopyTableData would copy, in the same order
// (the source unfiltered, unrestricted and in storage order) and with the
// same field pairs; nil where it does not apply, with nothing changed.
std::unique_ptr<vfs::TVFSBulkLoad> prepare_bulk_copy(TVFSTable& source, TVFSTable& destination,
                                                     const std::vector<TField*>& from,
                                                     const std::vector<TField*>& to) {
  if (!g_table_bulk_copy || !source.Cursor || !destination.Cursor) return nullptr;
  if (source.Filtered() || source.RepairMode || source.Cursor->HasCurrentIndex() || source.Cursor->IsRestricted())
    return nullptr;
  const TVFSFieldDefs* sdefs = engine_field_defs(source);
  const TVFSFieldDefs* ddefs = engine_field_defs(destination);
  if (!sdefs || !ddefs) return nullptr;
  std::vector<std::int32_t> source_field_of(static_cast<std::size_t>(ddefs->GetCount()), -1);
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (!from[i]) return nullptr;
    if (!to[i]) continue;
    const std::int32_t s = sdefs->IndexOfName(from[i]->FieldName());
    const std::int32_t d = ddefs->IndexOfName(to[i]->FieldName());
    if (s < 0 || d < 0) return nullptr;
    source_field_of[static_cast<std::size_t>(d)] = s;
  }
  return vfs::TVFSBulkLoad::Prepare(*source.Cursor, *destination.Cursor, source_field_of);
}

// Whether rows posted to `table` wait in a batch for one commit at its end:
// the fresh table a restructure or a table copy fills, which nobody shows,
// watches or edits meanwhile.
bool filled_in_batch(TDataSet& table) {
  auto* t = dynamic_cast<TVFSTable*>(&table);
  return t && t->Cursor && t->Cursor->UpdatePending && !(t->Cursor->Session && t->Cursor->Session->InTransaction);
}

// The engine's definition of a data set field's column (nil when the set
// has no cursor or the field is not one of its columns).
const TVFSFieldDef* engine_field(TDataSet& set, TField& field) {
  auto* ds = dynamic_cast<TVFSDataSet*>(&set);
  if (!ds || !ds->Cursor) return nullptr;
  const TVFSFieldDefs& visible = ds->Cursor->VisibleFieldDefs;
  const std::int32_t k = field.FieldNo() - 1;
  if (k < 0 || k >= visible.GetCount()) return nullptr;
  const std::int32_t no = visible.GetItem(k)->FieldNo;
  if (no < 0 || no >= ds->Cursor->FieldDefs.GetCount()) return nullptr;
  return ds->Cursor->FieldDefs.GetItem(no);
}

// The page store of the file a disk table's rows go to, when they wait in a
// batch for one commit at its end (the copy of a restructure or of a table
// copy); nil otherwise.
vfs::TVFSDiskPageManager* batch_pages(TDataSet& table) {
  if (!filled_in_batch(table)) return nullptr;
  auto* cursor = dynamic_cast<vfs::TVFSLocalCursor*>(static_cast<TVFSTable&>(table).Cursor);
  if (!cursor || !cursor->TableData()) return nullptr;
  return dynamic_cast<vfs::TVFSDiskPageManager*>(cursor->TableData()->PageManager);
}

// Its free-space maps: nothing commits on that file while the batch fills,
// so the pages it takes may come from one run of the maps.
vfs::TVFSDatabaseFreeSpaceManager* batch_free_space(TDataSet& table) {
  vfs::TVFSDiskPageManager* disk = batch_pages(table);
  return disk ? disk->FreeSpace() : nullptr;
}

// The rows copied into a batch keep their pages in memory until the batch
// commits them, as the bulk load's do, up to the same memory budget; past it
// they go through the spill file, as any transaction's. The copy gives the
// limit back when it ends; the batch's commit writes what it holds.
class CopySpill {
 public:
  explicit CopySpill(vfs::TVFSPageManager* pages)
      : m_pages(pages), m_limit(pages ? pages->SpillLimit : 0), m_cache(pages ? pages->CacheLimit : 0) {
    if (!m_pages || m_limit <= 0) return;
    const std::int64_t room = vfs::TVFSBulkLoad::MemoryBudget / std::max<std::int64_t>(m_pages->PageSize(), 1);
    m_pages->SpillLimit = static_cast<std::int32_t>(std::clamp<std::int64_t>(m_limit + room, m_limit, INT32_MAX));
    // The copy reads each page of its source once: the pages cached before
    // give their buffers to the batch's new pages instead of staying beside
    // them.
    m_pages->CacheLimit = std::min(m_cache, kCopyCache);
  }
  CopySpill(const CopySpill&) = delete;
  CopySpill& operator=(const CopySpill&) = delete;
  ~CopySpill() {
    if (!m_pages || m_limit <= 0) return;
    m_pages->SpillLimit = m_limit;
    m_pages->CacheLimit = m_cache;
  }

 private:
  static constexpr std::int32_t kCopyCache = 64;
  vfs::TVFSPageManager* m_pages;
  std::int32_t m_limit;
  std::int32_t m_cache;
};

// The rows posted one by one into a batch take their pages from runs of the
// free-space maps (the lock taken and the maps read once a run, written at
// its end) instead of locking, reading and writing the maps for every page.
// A run holds the database lock, so it spans a bounded number of rows and
// never a progress event (code of the caller that may touch the file
// through another handle and would wait on the lock). A kill in a run
// leaves the pages that run took unmarked in the maps (nothing committed
// refers to them); a failure ends the run, and the batch's rollback frees
// its pages as before.
// Given the data of the file both tables of the copy are in, a run also
// holds its lock in this process, which every row takes twice otherwise:
// other threads wait for it a run at most, and with the source and the
// destination in one data the copy takes no other data's lock meanwhile.
// Only while none of the caller's code runs between rows (no events).
class CopyRun {
 public:
  static constexpr std::int64_t kRows = 4096;
  CopyRun(vfs::TVFSDatabaseFreeSpaceManager* maps, vfs::TVFSDatabaseData* data) : m_maps(maps), m_data(data) {}
  CopyRun(const CopyRun&) = delete;
  CopyRun& operator=(const CopyRun&) = delete;
  ~CopyRun() {
    if (!m_open) return;
    try {
      end();
    } catch (...) {
    }
  }
  // Before each row: a run is open, the one before ended after kRows rows.
  void step() {
    if (!m_maps) return;
    if (m_open && ++m_rows < kRows) return;
    end();
    if (m_data) m_data->Lock();
    try {
      m_maps->BeginRun();
    } catch (...) {
      if (m_data) m_data->Unlock();
      throw;
    }
    m_locked = m_data != nullptr;
    m_open = true;
    m_rows = 0;
  }
  // Ends the run; its failure passes on, with the lock let go.
  void end() {
    if (!m_open) return;
    m_open = false;
    struct Unlock {
      CopyRun& run;
      ~Unlock() {
        if (run.m_locked) run.m_data->Unlock();
        run.m_locked = false;
      }
    } unlock{*this};
    m_maps->EndRun();
  }

 private:
  vfs::TVFSDatabaseFreeSpaceManager* m_maps;
  vfs::TVFSDatabaseData* m_data;
  bool m_open = false;
  bool m_locked = false;
  std::int64_t m_rows = 0;
};

// The data of the file both tables are in, when they are in one.
vfs::TVFSDatabaseData* shared_data(TDataSet& source, TDataSet& destination) {
  const auto data_of = [](TDataSet& set) -> vfs::TVFSDatabaseData* {
    auto* table = dynamic_cast<TVFSTable*>(&set);
    auto* cursor = table ? dynamic_cast<vfs::TVFSLocalCursor*>(table->Cursor) : nullptr;
    return cursor && cursor->TableData() ? &cursor->TableData()->DatabaseData : nullptr;
  };
  vfs::TVFSDatabaseData* d = data_of(destination);
  return d && d == data_of(source) ? d : nullptr;
}

// The rows of a copy into a table filled in a batch, made and posted
// without the destination data set: each record is built in a buffer of the
// destination's cursor (its defaults applied, each copied column the byte
// copy of its source's value the as-is copy gives) and posted through that
// cursor, which runs everything a post into the engine runs (autoinc,
// constraints, unique keys and every index, BLOB values, the record count
// and the state). Only where the data set would add nothing to that: a
// plain table without events, master link or BLOB defaults, writable, in
// browse mode, its fields its cursor's columns in order, and every copied
// column taken as it is. The required-field check, the engine's error and
// the cancel of a failed row are the data set's own.
class DirectRows {
 public:
  static std::unique_ptr<DirectRows> prepare(TVFSTable& source, TVFSTable& destination,
                                             const std::vector<TField*>& from, const std::vector<TField*>& to,
                                             const std::vector<char>& as_is) {
    if (typeid(destination) != typeid(TVFSTable) || destination.State() != dsBrowse || destination.ReadOnly ||
        destination.MasterSource())
      return nullptr;
    if (destination.BeforeInsert || destination.AfterInsert || destination.OnNewRecord || destination.BeforePost ||
        destination.AfterPost || destination.OnPostError || destination.BeforeCancel || destination.AfterCancel)
      return nullptr;
    auto* cursor = dynamic_cast<vfs::TVFSLocalCursor*>(destination.Cursor);
    if (!cursor || !cursor->TableData() || !cursor->TableData()->FieldManager || !source.Cursor) return nullptr;
    const TVFSFieldDefs& visible = cursor->VisibleFieldDefs;
    if (destination.FieldCount() != visible.GetCount()) return nullptr;
    auto rows = std::unique_ptr<DirectRows>(new DirectRows(*cursor));
    for (std::int32_t i = 0; i < destination.FieldCount(); ++i) {
      TField& f = destination.Fields(i);
      if (f.FieldKind() != fkData || f.FieldNo() != i + 1) return nullptr;
      const TVFSFieldDef& d = *visible.GetItem(i);
      // The data set writes these through a BLOB stream at each insert.
      if ((d.BaseFieldType == bft::Blob || d.BaseFieldType == bft::Memo) && !d.DefaultValue.IsNull()) return nullptr;
      if (f.Required() && !f.IsBlob()) rows->m_required.push_back({&f, d.FieldNo});
    }
    const TVFSFieldDefs& source_visible = source.Cursor->VisibleFieldDefs;
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (!from[i]) return nullptr;  // logged row by row
      if (!to[i]) continue;
      if (!as_is[i]) return nullptr;
      const std::int32_t s = from[i]->FieldNo() - 1;
      const std::int32_t d = to[i]->FieldNo() - 1;
      if (s < 0 || s >= source_visible.GetCount() || d < 0 || d >= visible.GetCount()) return nullptr;
      const std::int32_t s_no = source_visible.GetItem(s)->FieldNo;
      const std::int32_t d_no = visible.GetItem(d)->FieldNo;
      if (s_no < 0 || s_no >= source.Cursor->FieldDefs.GetCount() || d_no < 0 || d_no >= cursor->FieldDefs.GetCount())
        return nullptr;
      const TVFSFieldDef& sf = *source.Cursor->FieldDefs.GetItem(s_no);
      const TVFSFieldDef& df = *cursor->FieldDefs.GetItem(d_no);
      if (IsBlobBaseType(sf.BaseFieldType) || sf.BaseFieldType != df.BaseFieldType ||
          sf.MemoryDataSize != df.MemoryDataSize)
        return nullptr;
      rows->m_columns.push_back({s_no, d_no, sf.MemoryOffset, df.MemoryOffset, sf.MemoryDataSize});
    }
    rows->m_buffer = cursor->AllocRecordBuffer();
    // Without default expressions a fresh record is the same every time:
    // made once, copied for each row.
    const TVFSFieldDefs& defs = cursor->TableData()->FieldManager->FieldDefs;
    bool fixed = true;
    for (std::int32_t i = 0; i < defs.GetCount(); ++i)
      if (defs.GetItem(i)->DefaultValueExpression) fixed = false;
    if (fixed) {
      rows->m_fresh.assign(static_cast<std::size_t>(cursor->BookmarkOffset), 0);
      try {
        cursor->InitRecordBuffer(rows->m_buffer, true);
        std::memcpy(rows->m_fresh.data(), rows->m_buffer, rows->m_fresh.size());
      } catch (...) {
        rows->m_fresh.clear();  // made for each row, failing as it does
      }
    }
    return rows;
  }
  DirectRows(const DirectRows&) = delete;
  DirectRows& operator=(const DirectRows&) = delete;
  ~DirectRows() {
    m_cursor.RecordBuffer = m_saved;
    if (m_buffer) m_cursor.FreeRecordBuffer(m_buffer);
  }

  // Builds the record of the source row (a record buffer of the source's
  // cursor) and posts it; a failure passes on as the data set's post gives
  // it.
  void post(const void* source_row) {
    void* buffer = m_buffer;
    if (m_fresh.empty()) m_cursor.InitRecordBuffer(buffer, true);
    else std::memcpy(buffer, m_fresh.data(), m_fresh.size());
    m_cursor.SetBookmarkID(buffer, TVFSRecordID{-1, -1}, bfInserted);
    const auto* from = static_cast<const unsigned char*>(source_row);
    auto* to = static_cast<unsigned char*>(buffer);
    for (const Column& c : m_columns) {
      if (GetBufferBit(c.from, from)) {
        SetBufferBit(true, c.to, to);
        continue;
      }
      SetBufferBit(false, c.to, to);
      std::memcpy(to + c.to_offset, from + c.from_offset, static_cast<std::size_t>(c.size));
    }
    // A required field's null bit, as the cursor's GetFieldData reads it.
    for (const auto& [f, bit] : m_required)
      if (GetBufferBit(bit, buffer))
        throw EDatabaseError(fmt::format("Field '{}' must have a value", f->DisplayName()));
    m_cursor.RecordBuffer = buffer;
    m_cursor.Post(true);
    m_cursor.OldRecordBuffer = nullptr;
    CheckEngineError(m_cursor.LastError, m_cursor.LastErrorText);
  }
  vfs::TVFSLocalCursor& cursor() { return m_cursor; }
  // Gives back what a failed row holds, as the data set's cancel.
  void cancel() {
    m_cursor.RecordBuffer = m_buffer;
    m_cursor.Cancel(true);
    CheckEngineError(m_cursor.LastError, m_cursor.LastErrorText);
  }

 private:
  struct Column {
    std::int32_t from, to, from_offset, to_offset, size;
  };
  explicit DirectRows(vfs::TVFSLocalCursor& cursor) : m_cursor(cursor), m_saved(cursor.RecordBuffer) {}

  vfs::TVFSLocalCursor& m_cursor;
  void* m_saved;
  void* m_buffer = nullptr;
  std::vector<Column> m_columns;
  std::vector<std::pair<TField*, std::int32_t>> m_required;  // and the bit of its column
  std::vector<unsigned char> m_fresh;  // a fresh record's bytes, when fixed
};

// The source rows of direct rows read straight from the source's cursor,
// while nothing watches the source data set move (no scroll events, no data
// links) and no progress event runs between rows (it gets the data set):
// what the data set's Next reads, without its bookkeeping at every step.
// The data set stays on the copy's first row meanwhile; the copy puts it
// back where it was at its end, as always. A read that fails first puts
// the data set on the last row read, where its own Next would have left
// it, so the copy goes on through the data set from there.
class SourceRows {
 public:
  static std::unique_ptr<SourceRows> prepare(TVFSTable& source) {
    if (typeid(source) != typeid(TVFSTable) || source.BeforeScroll || source.AfterScroll || source.HasDataLinks() ||
        !source.Cursor || !source.HasRecord() || source.Eof())
      return nullptr;
    return std::unique_ptr<SourceRows>(new SourceRows(source));
  }
  SourceRows(const SourceRows&) = delete;
  SourceRows& operator=(const SourceRows&) = delete;
  ~SourceRows() {
    m_cursor.RecordBuffer = m_saved;
    m_cursor.FreeRecordBuffer(m_buffer);
  }

  // The row the copy is on: first the data set's, then the last one read.
  const void* row() const { return m_row; }
  bool at_end() const { return m_end; }
  // On to the next row; at_end() after the last.
  void next() {
    m_cursor.RecordBuffer = m_buffer;
    std::int32_t r = grOK;
    try {
      r = m_cursor.GetRecord(gmNext);
    } catch (...) {
      back();
      throw;
    }
    // As the data set's Next takes the cursor's answers.
    if (r == grEOF || r == grBOF) {
      m_end = true;
      return;
    }
    if (r != grOK) {
      back();
      Raise(10026, "Cannot retrieve record");
    }
    m_cursor.SetBookmarkID(m_buffer, m_cursor.CurrentRecordID, bfCurrent);
    m_row = m_buffer;
    m_last = m_cursor.CurrentRecordID;
    m_read = true;
  }

 private:
  explicit SourceRows(TVFSTable& source)
      : m_source(source),
        m_cursor(*source.Cursor),
        m_saved(source.Cursor->RecordBuffer),
        m_row(source.GetActiveRecordBuffer()) {
    m_buffer = m_cursor.AllocRecordBuffer();
  }
  // The data set onto the last row read; the data set's own failure to
  // get there leaves it where it is.
  void back() {
    m_cursor.RecordBuffer = m_saved;
    if (!m_read) return;
    try {
      m_source.GotoBookmark(TVFSDataSet::BookmarkOf(m_last));
    } catch (...) {
    }
  }

  TVFSTable& m_source;
  TVFSCursor& m_cursor;
  void* m_saved;
  void* m_buffer = nullptr;
  const void* m_row;
  TVFSRecordID m_last;
  bool m_read = false;
  bool m_end = false;
};

// The destination's state held in memory while a copy fills its batch
// (TVFSLocalCursor::HoldStateInBatch). end() writes it, its failure passing
// on; a copy that fails writes it on the way out, dropping that write's
// failure (the batch is cancelled after a failed copy).
class HeldState {
 public:
  explicit HeldState(vfs::TVFSLocalCursor* cursor) : m_cursor(cursor) {
    if (m_cursor) m_cursor->HoldStateInBatch();
  }
  HeldState(const HeldState&) = delete;
  HeldState& operator=(const HeldState&) = delete;
  ~HeldState() {
    if (!m_cursor) return;
    try {
      m_cursor->EndHeldState();
    } catch (...) {
    }
  }
  void end() {
    vfs::TVFSLocalCursor* cursor = m_cursor;
    m_cursor = nullptr;
    if (cursor) cursor->EndHeldState();
  }

 private:
  vfs::TVFSLocalCursor* m_cursor;
};

}  // namespace

bool CopyTableData(TDataSet* name_source, TDataSet& source, TDataSet& destination, std::int32_t end_percent,
                   std::int32_t start_percent, const TVFSProgressEvent& progress, bool match_by_field_id,
                   bool ignore_errors, bool& Continue, std::string& log) {
  bool result = true;
  auto* named = dynamic_cast<TVFSTable*>(name_source);
  const std::string table_name = named ? named->TableName() : "unknown";
  source.CheckBrowseMode();
  std::int64_t counter = 1;
  const std::int64_t record_count = source.RecordCount();
  const std::int64_t step =
      start_percent == end_percent ? 1 : record_count / (end_percent - start_percent) + 1;
  try {
    source.Refresh();
  } catch (...) {
  }
  const TBookmark bookmark = source.HasRecord() ? source.GetBookmark() : TBookmark();
  struct Back {
    TDataSet& ds;
    const TBookmark& bm;
    ~Back() {
      if (bm.empty()) return;
      try {
        ds.GotoBookmark(bm);
      } catch (...) {
      }
    }
  } back{source, bookmark};
  source.First();

  auto* source_table = dynamic_cast<TVFSTable*>(&source);
  auto* destination_table = dynamic_cast<TVFSTable*>(&destination);
  const bool by_id = match_by_field_id && source_table && destination_table;
  // The destination field of every source field definition, worked out once.
  const std::int32_t def_count = source.FieldDefs().Count();
  std::vector<TField*> from(static_cast<std::size_t>(def_count), nullptr);
  std::vector<TField*> to(static_cast<std::size_t>(def_count), nullptr);
  for (std::int32_t i = 0; i < def_count; ++i) {
    TField* sf = source.FieldCount() == def_count ? &source.Fields(i) : source.FindField(source.FieldDefs()[i].Name);
    from[static_cast<std::size_t>(i)] = sf;
    if (!sf) continue;
    TField* df = nullptr;
    if (by_id) {
      const TVFSAdvFieldDef* adv = source_table->AdvFieldDefs.FindByName(sf->FieldName());
      if (adv && adv->FieldID != -1) {
        const TVFSAdvFieldDefs& r = source_table->RestructureFieldDefs;
        for (std::int32_t p = 0; p < r.GetCount(); ++p) {
          if (r.GetItem(p)->FieldID == adv->FieldID) {
            if (p < destination.FieldCount()) df = &destination.Fields(p);
            break;
          }
        }
      }
    }
    if (!df) df = destination.FindField(sf->FieldName());
    to[static_cast<std::size_t>(i)] = df;
  }

  // A fresh table of a batch is filled in bulk when the engine can. The
  // progress event sees the same calls as for the copy row by row, and a
  // stop keeps the rows reported until then.
  if (source_table && destination_table) {
    if (auto load = prepare_bulk_copy(*source_table, *destination_table, from, to)) {
      const std::int64_t every = std::min<std::int64_t>(step, 30);
      std::int64_t rows = -1;
      for (std::int64_t k = 1; k <= load->RowCount() && progress; ++k) {
        counter = k + 1;
        if ((counter - 2) % every != 0) continue;
        const double exact = record_count > 0 ? static_cast<double>(counter - 1) * (end_percent - start_percent) /
                                                    static_cast<double>(record_count)
                                              : 0.0;
        progress(&source, static_cast<std::int32_t>(start_percent + std::nearbyint(exact)), Continue);
        if (!Continue) {
          log += "Terminated by User.\r\n";
          result = false;
          rows = k;
          break;
        }
      }
      load->Write(rows);
      return result;
    }
  }

  // Into a table filled in a batch, a column of the same type and size as
  // its source takes the engine's value as it is (what the field objects'
  // round trip gives, without it), and a posted row is not read back.
  const bool batch = source_table && filled_in_batch(destination);
  std::vector<char> as_is(static_cast<std::size_t>(def_count), 0);
  for (std::int32_t i = 0; batch && i < def_count; ++i) {
    TField* sf = from[static_cast<std::size_t>(i)];
    TField* df = to[static_cast<std::size_t>(i)];
    if (!sf || !df) continue;
    const TVFSFieldDef* s = engine_field(source, *sf);
    const TVFSFieldDef* d = engine_field(destination, *df);
    as_is[static_cast<std::size_t>(i)] = s && d && !IsBlobBaseType(s->BaseFieldType) &&
                                         s->BaseFieldType == d->BaseFieldType &&
                                         s->MemoryDataSize == d->MemoryDataSize;
  }
  auto* source_set = static_cast<TVFSDataSet*>(source_table);
  auto* destination_set = static_cast<TVFSDataSet*>(destination_table);
  const std::unique_ptr<DirectRows> direct =
      batch && destination_table ? DirectRows::prepare(*source_table, *destination_table, from, to, as_is) : nullptr;
  // Without a progress event the direct rows read the source through its
  // cursor, until a read fails.
  std::unique_ptr<SourceRows> reader = direct && !progress ? SourceRows::prepare(*source_table) : nullptr;
  // After each row: on to the next source row, and the progress event;
  // false when that stopped the copy.
  // Where the rows could no longer be read (0 while they can).
  std::int64_t unreadable_from = 0;
  // In a repair each row is tried once: a damaged file's rows may lead
  // back to rows already copied (a damaged page list, a row found again by
  // its number), and a row met again ends the table's copy.
  std::unordered_set<std::uint64_t> tried;
  const bool once = ignore_errors && source_table && source_table->Cursor;
  auto met_before = [&]() {
    const void* row = reader ? reader->row() : source.GetActiveRecordBuffer();
    if (!row) return false;
    const TVFSRecordID id = source_table->Cursor->GetBookmarkID(row);
    const std::uint64_t key =
        (std::uint64_t{static_cast<std::uint32_t>(id.A)} << 16) | static_cast<std::uint16_t>(id.B);
    return !tried.insert(key).second;
  };
  auto advance = [&]() -> bool {
    ++counter;
    try {
      if (reader)
        reader->next();
      else
        source.Next();
    } catch (...) {
      reader.reset();
      log += "Record #" + std::to_string(counter) + " corrupted and skipped.\r\n";
      if (source_table) ++source_table->RowsNotCopied;
      ++counter;
      // On at the next row by its number. Where the source cannot get
      // there, the rows from there on cannot be read: the copy of the
      // table ends (staying on the row before would copy it again, and
      // again, without end).
      bool moved = false;
      if (counter <= record_count) {
        try {
          source.SetRecNoValue(counter);
          moved = !source.Eof() && source.RecNo() == counter;
        } catch (...) {
        }
      }
      if (!moved) {
        unreadable_from = counter;
        return false;
      }
    }
    const std::int64_t n = std::min<std::int64_t>(step, 30);
    if ((counter - 2) % n == 0 && progress) {
      const double exact = record_count > 0 ? static_cast<double>(counter - 1) * (end_percent - start_percent) /
                                                  static_cast<double>(record_count)
                                            : 0.0;
      const auto percent = static_cast<std::int32_t>(start_percent + std::nearbyint(exact));
      progress(&source, percent, Continue);
      if (!Continue) {
        log += "Terminated by User.\r\n";
        result = false;
        return false;
      }
    }
    return true;
  };
  // With direct rows from the cursor, none of the caller's code runs in a
  // run: it may hold the data's lock too.
  CopyRun run(progress ? nullptr : batch_free_space(destination), reader ? shared_data(source, destination) : nullptr);
  CopySpill spill(batch_pages(destination));
  // Without a progress event the direct rows run nothing but the copy until
  // its end: the destination's state is written once, then.
  HeldState held(direct && !progress ? &direct->cursor() : nullptr);
  while (reader ? !reader->at_end() : !source.Eof()) {
    if (once && met_before()) {
      unreadable_from = counter;
      break;
    }
    run.step();
    if (direct) {
      try {
        direct->post(reader ? reader->row() : source.GetActiveRecordBuffer());
      } catch (const std::exception& e) {
        log += EVFSException::FormatArgs("Error copying table \"%s\". Record #%d was not imported due to error: %s",
                                         {table_name, counter, message_of(e)}) +
               "\r\n\r\n";
        try {
          direct->cancel();
        } catch (...) {
        }
        if (source_table) ++source_table->RowsNotCopied;
        if (!ignore_errors) throw;
        result = false;
      }
      if (!advance()) break;
      continue;
    }
    destination.Insert();
    for (std::int32_t i = 0; i < def_count; ++i) {
      TField* sf = from[static_cast<std::size_t>(i)];
      if (!sf) {
        const std::string text =
            fmt::format("Field type is not supported. Table \"{}\", field \"{}\"", table_name,
                        source.FieldDefs()[i].Name);
        log += text + "\r\n";
        if (!ignore_errors) Raise(10499, text);
        result = false;
        continue;
      }
      TField* df = to[static_cast<std::size_t>(i)];
      if (!df) continue;
      try {
        if (as_is[static_cast<std::size_t>(i)])
          source_set->CopyFieldValue(sf->FieldNo() - 1, false, destination_set, df->FieldNo() - 1);
        else
          CopyDataSetFieldValue(*sf, *df);
      } catch (const std::exception& e) {
        log += EVFSException::FormatArgs(
                   "Error copying table \"%s\". Record #%d, field '%s' was copied with Null value due to error: %s",
                   {table_name, counter, sf->FieldName(), message_of(e)}) +
               "\r\n";
        try {
          df->Clear();
        } catch (...) {
        }
        if (!ignore_errors) throw;
        result = false;
      }
    }
    try {
      if (batch) destination.PostUnshown();
      else destination.Post();
    } catch (const std::exception& e) {
      log += EVFSException::FormatArgs("Error copying table \"%s\". Record #%d was not imported due to error: %s",
                                       {table_name, counter, message_of(e)}) +
             "\r\n\r\n";
      try {
        destination.Cancel();
      } catch (...) {
      }
      if (source_table) ++source_table->RowsNotCopied;
      if (!ignore_errors) throw;
      result = false;
    }
    if (!advance()) break;
  }
  run.end();
  held.end();
  if (unreadable_from > 0) {
    log += EVFSException::FormatArgs(
               "Error copying table \"%s\". The records from #%d on cannot be read; the copy of the table ends there.",
               {table_name, unreadable_from}) +
           "\r\n";
    if (source_table) source_table->RowsNotCopied += std::max<std::int64_t>(record_count - unreadable_from + 1, 0);
    result = false;
  }
  return result;
}

// --- the table data set ----------------------------------------------------------------------

TVFSTable::TVFSTable(TComponent* owner) : TVFSDataSet(owner) {}

TVFSTable::~TVFSTable() {
  m_destroying = true;
  try {
    Close();
  } catch (...) {
  }
}

void TVFSTable::SetTableName(const std::string& name) {
  if (name == m_table_name) return;
  CheckInactive();
  m_table_name = name;
  m_index_defs_updated = false;
}

void TVFSTable::check_table_name() const {
  if (trim(m_table_name).empty()) throw EDatabaseError("Missing TableName property");
}

void TVFSTable::check_not_in_transaction(std::int32_t code, const char* operation) {
  if (Database && Database->InTransaction())
    RaiseFmt(code, "Cannot perform '%s' operation on a UID in transaction", operation);
}

void TVFSTable::SetTemporary(bool value) {
  CheckInactive();
  m_temporary = value;
  if (value) SetDatabaseName("TEMP");
}

bool TVFSTable::Exists() {
  if (DatabaseName().empty()) return false;
  try {
    if (Database) return Database->TableExists(m_table_name);
    DatabaseReason use(*this, use_exists);
    return Database->TableExists(m_table_name);
  } catch (...) {
    return false;
  }
}

std::unique_ptr<TVFSCursor> TVFSTable::make_cursor(bool read_only, bool exclusive) {
  if (!Database || !Database->EngineSession()) Raise(20151, "Pointer is nil");
  auto c = std::make_unique<vfs::TVFSLocalCursor>();
  c->Session = Database->EngineSession();
  c->TableName = m_table_name;
  c->Exclusive = exclusive;
  c->ReadOnly = read_only;
  c->InMemory = InMemory();
  c->Temporary = m_temporary;
  c->RepairOnOpenRequested = RepairMode;
  c->DisableTempFiles = InMemory() ? true : Database->Temporary ? DisableTempFiles : Database->DisableTempFiles;
  c->CreateIfMissing = false;
  return c;
}

void TVFSTable::add_field_defs_for_fields() {
  for (std::int32_t i = 0; i < FieldCount(); ++i) {
    TField& f = Fields(i);
    if (f.FieldKind() != fkData || FieldDefs().Find(f.FieldName())) continue;
    FieldDefs().Add(f.FieldName(), f.DataType(), f.Size(), f.Required());
  }
}

std::unique_ptr<TVFSCursor> TVFSTable::open_cursor() {
  check_table_name();
  auto c = make_cursor(ReadOnly || Database->ReadOnly, Exclusive);
  add_field_defs_for_fields();
  if (m_temporary || InMemory()) {
    // A temporary or memory table may be made by this open: the engine
    // definitions it is made from come from this data set's definitions.
    if (FieldDefs().Count() == 0) FieldDefsFromAdvFieldDefs(AdvFieldDefs, FieldDefs());
    else EngineFieldDefsFromFieldDefs(FieldDefs(), EngineFieldDefs);
    if (IndexDefsList().Count() > 0) {
      AdvIndexDefsFromIndexDefs(IndexDefsList(), AdvIndexDefs);
      EngineIndexDefsFromAdv(AdvIndexDefs, FieldDefs(), EngineIndexDefs);
    }
  }
  c->Open(EngineFieldDefs, EngineIndexDefs, ConstraintDefs);
  ReadOnly = c->ReadOnly;
  return c;
}

TVFSCursor* TVFSTable::CreateCursor() {
  check_table_name();
  m_index_defs_updated = false;
  std::unique_ptr<TVFSCursor> own;
  TVFSCursor* c = ExternalCursor;
  if (!c) {
    own = open_cursor();
    c = own.get();
  }
  if (!LeanDefinitions || !m_index_setting.empty()) read_index_defs(c);
  const std::string name = resolve_index_name();
  c->SetIndexName(name);
  own.release();
  return c;
}

void TVFSTable::CursorOpened() {
  // The open reads the first row itself, within the master's range.
  if (!m_master_link.Active()) return;
  apply_master_range(10299);
  prepare_range_keys();
}

bool TVFSTable::Park() {
  if (m_parked || !Active() || State() != dsBrowse || !Cursor || ExternalCursor || OldValuesBuffer || ReadOnly ||
      Exclusive || RepairMode || m_temporary || InMemory() || Filtered() || DatabaseUse != (1u << use_cursor) || !Database)
    return false;
  for (std::int32_t i = 0; i < FieldCount(); ++i)
    if (Fields(i).IsBlob()) return false;
  if (!Cursor->Suspend()) return false;
  m_parked = true;
  SetDatabaseInUse(use_cursor, false);
  return true;
}

bool TVFSTable::Unpark(bool read_first) {
  if (!m_parked) return false;
  m_parked = false;
  bool taken = false;
  try {
    SetDatabaseInUse(use_cursor, true);
    TVFSBaseSession* session = Database ? Database->EngineSession() : nullptr;
    // The cursor as make_cursor would set it up now.
    const bool disable_temp_files = Database && (Database->Temporary ? DisableTempFiles : Database->DisableTempFiles);
    if (session && !Database->ReadOnly && !Cursor->ReadOnly && Cursor->DisableTempFiles == disable_temp_files) {
      Cursor->Session = session;
      taken = Cursor->Resume();
    }
    if (taken) {
      ResetRange();
      if (read_first) First();
      else ForgetCurrentRecord();
    }
  } catch (...) {
    // The errors an open would meet at the same step (a lock refused after
    // its retries, a lost connection): passed on once, not met again by a
    // second open of the caller.
    try {
      Close();
    } catch (...) {
    }
    throw;
  }
  if (!taken) Close();
  return taken;
}

void TVFSTable::InternalInitFieldDefs() {
  TVFSDataSet::InternalInitFieldDefs();
  if (!Cursor || LeanDefinitions) return;
  AdvFieldDefsFromEngine(Cursor->FieldDefs, Cursor->FieldDefs, Cursor->ConstraintDefs, AdvFieldDefs);
  RestructureFieldDefs.Assign(AdvFieldDefs);
}

void TVFSTable::read_index_defs(TVFSCursor* cursor) {
  DatabaseReason use(*this, use_index_definitions);
  std::unique_ptr<TVFSCursor> own;
  if (!cursor) cursor = Cursor;
  if (!cursor) {
    own = open_cursor();
    cursor = own.get();
  }
  AdvIndexDefsFromEngine(cursor->GetIndexDefs(), AdvIndexDefs);
  IndexDefsFromAdvIndexDefs(AdvIndexDefs, IndexDefsList());
  RestructureIndexDefs.Assign(AdvIndexDefs);
  m_index_defs_updated = true;
  if (own) own->Close();
}

TIndexDefs& TVFSTable::IndexDefs() {
  if (!m_index_defs_updated && !m_table_name.empty() && !DatabaseName().empty()) read_index_defs(nullptr);
  return IndexDefsList();
}

std::string TVFSTable::resolve_index_name() {
  if (m_index_setting.empty()) return {};
  if (!m_index_setting_is_fields) return m_index_setting;
  const auto wanted = split_list(m_index_setting);
  const TIndexDefs& defs = IndexDefsList();
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    const auto cols = split_list(defs[i].Fields);
    if (cols.size() < wanted.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < wanted.size() && match; ++k) match = SameName(cols[k], wanted[k]);
    if (match) return defs[i].Name;
  }
  throw EDatabaseError(fmt::format("No index for fields '{}'", m_index_setting));
}

void TVFSTable::SetIndexName(const std::string& name) { set_index_setting(name, false); }

void TVFSTable::SetIndexFieldNames(const std::string& names) { set_index_setting(names, !names.empty()); }

// An index chosen by name or by field names; an open table switches to it at
// once and keeps its old choice when the switch fails.
void TVFSTable::set_index_setting(const std::string& text, bool is_fields) {
  const bool changed = is_fields != m_index_setting_is_fields || text != m_index_setting;
  if (!Active() || !changed) {
    m_index_setting = text;
    m_index_setting_is_fields = is_fields;
    return;
  }
  CheckBrowseMode();
  const std::string old = m_index_setting;
  const bool old_kind = m_index_setting_is_fields;
  m_index_setting = text;
  m_index_setting_is_fields = is_fields;
  try {
    if (is_fields) read_index_defs(nullptr);
    SwitchToIndex(resolve_index_name());
    // The master's key now stands for the new index's leading fields.
    if (m_master_link.Active()) {
      apply_master_range(10299);
      prepare_range_keys();
    }
  } catch (...) {
    m_index_setting = old;
    m_index_setting_is_fields = old_kind;
    throw;
  }
  Resync();
}

// --- creating -----------------------------------------------------------------------------

void TVFSTable::normalise_adv_field_defs() {
  for (std::int32_t i = 0; i < AdvFieldDefs.GetCount(); ++i) {
    TVFSAdvFieldDef& d = *AdvFieldDefs.GetItem(i);
    const TVFSBaseFieldType base = AdvancedToBaseType(d.FieldType);
    if (!d.DefaultValue.IsNull()) {
      if (d.DefaultValue.GetAsString().empty()) {
        d.DefaultValue.SetNull();
      } else {
        bool expression = false;
        try {
          expression = is_expression_default(d.DefaultValue);
        } catch (...) {
          expression = false;
        }
        if (!expression && base != 0) d.DefaultValue.ConvertTo(base);
      }
    }
    for (TVFSVariant* limit : {&d.MinValue, &d.MaxValue}) {
      if (limit->IsNull()) continue;
      if (limit->GetAsString().empty()) limit->SetNull();
      else if (base != 0) limit->ConvertTo(base);
    }
    if (d.Size != 0 && !IsStringBaseType(base) && base != bft::Bytes && base != bft::VarBytes) d.Size = 0;
    if (d.FieldType == aft::Guid) d.Size = 38;
  }
}

void TVFSTable::validate_adv_field_defs() {
  for (std::int32_t n = 0; n < AdvFieldDefs.GetCount(); ++n) {
    const TVFSAdvFieldDef& d = *AdvFieldDefs.GetItem(n);
    if (d.Name.empty()) RaiseFmt(30499, "Missing field name. FieldNo=%d, table '%s'", n, m_table_name);
    if ((IsStringOrGuidAdvancedType(d.FieldType) || IsBytesAdvancedType(d.FieldType)) && d.Size <= 0)
      RaiseFmt(30453, "Cannot create table '%s' with field: %s %s(%d)", m_table_name, d.Name,
               GetBaseTypeName(AdvancedToBaseType(d.FieldType)), d.Size);
    if (IsBlobAdvancedType(d.FieldType) && d.BlobCompressionAlgorithm != 0 &&
        (d.BlobCompressionMode < 1 || d.BlobCompressionMode > 9))
      RaiseFmt(20257, "Invalid BlobCompressionMode (must be in 1..9 range) for blob field '%s'. Cannot create table '%s'",
               d.Name, m_table_name);
  }
}

void TVFSTable::CreateTable() {
  CheckInactive();
  check_table_name();
  DatabaseReason use(*this, use_table_definition);
  auto cursor = make_cursor(false, true);
  add_field_defs_for_fields();
  if (AdvFieldDefs.GetCount() == 0) {
    for (std::int32_t i = 0; i < FieldDefs().Count(); ++i)
      if (FieldDefs()[i].DataType == ftGuid) FieldDefs()[i].Size = 38;
    AdvFieldDefsFromFieldDefs(FieldDefs(), AdvFieldDefs);
    validate_adv_field_defs();
  } else {
    normalise_adv_field_defs();
    validate_adv_field_defs();
    FieldDefsFromAdvFieldDefs(AdvFieldDefs, FieldDefs());
  }
  if (AdvIndexDefs.GetCount() == 0) AdvIndexDefsFromIndexDefs(IndexDefsList(), AdvIndexDefs);
  else IndexDefsFromAdvIndexDefs(AdvIndexDefs, IndexDefsList());
  for (std::int32_t i = 0; i < AdvIndexDefs.GetCount(); ++i) {
    TVFSAdvIndexDef& a = *AdvIndexDefs.GetItem(i);
    TVFSIndexDef parsed;
    ParseIndexDef(a.Name, a.Fields, a.Options, a.Temporary, a.DescFields, a.CaseInsFields, a.MaxIndexedSizes,
                  FieldDefs(), parsed);
    for (auto& col : parsed.Columns) {
      const TVFSAdvFieldDef* f = AdvFieldDefs.FindByName(wide_to_ansi(col.FieldName));
      const bool sized = !f || (f->FieldType >= aft::Char && f->FieldType <= aft::WideString) ||
                         IsBytesAdvancedType(f->FieldType);
      if (col.MaxIndexedSize <= 0 || !sized) col.MaxIndexedSize = 20;
    }
    const TIndexOptions flags = a.Options & (ixDescending | ixCaseInsensitive);
    adv_index_from_engine(parsed, a);
    a.Options |= flags;
  }
  EngineIndexDefsFromAdv(AdvIndexDefs, FieldDefs(), EngineIndexDefs);
  EngineDefsFromAdvFieldDefs(AdvFieldDefs, EngineFieldDefs, EngineIndexDefs, m_temporary, ConstraintDefs);
  check_not_in_transaction(20182, "CreateTable");
  cursor->CreateTable(EngineFieldDefs, EngineIndexDefs, ConstraintDefs);
  m_index_defs_updated = false;
}

void TVFSTable::DeleteTable() {
  Close();
  check_table_name();
  DatabaseReason use(*this, use_table_definition);
  auto cursor = make_cursor(false, true);
  check_not_in_transaction(20183, "DeleteTable");
  cursor->DeleteTable();
  m_index_defs_updated = false;
}

void TVFSTable::EmptyTable() {
  CheckInactive();
  check_table_name();
  DatabaseReason use(*this, use_table_definition);
  auto cursor = make_cursor(false, true);
  cursor->EmptyTable();
}

void TVFSTable::RenameTable(const std::string& new_name) {
  CheckInactive();
  check_table_name();
  DatabaseReason use(*this, use_table_definition);
  auto cursor = make_cursor(false, true);
  check_not_in_transaction(20181, "RenameTable");
  cursor->RenameTable(new_name);
  m_table_name = new_name;
  m_index_defs_updated = false;
}

void TVFSTable::RenameField(const std::string& old_name, const std::string& new_name) {
  CheckInactive();
  const bool exclusive = Exclusive;
  Exclusive = true;
  try {
    Open();
    check_not_in_transaction(20179, "RenameField");
    Cursor->RenameField(old_name, new_name);
  } catch (...) {
    try {
      Close();
    } catch (...) {
    }
    Exclusive = exclusive;
    throw;
  }
  Close();
  Exclusive = exclusive;
}

void TVFSTable::AddIndex(const std::string& name, const std::string& fields, TIndexOptions options,
                         const std::string& desc_fields, const std::string& case_ins_fields,
                         const std::string& max_indexed_sizes) {
  DatabaseReason use(*this, use_index_definitions);
  std::unique_ptr<TVFSCursor> own;
  TVFSCursor* cursor = Cursor;
  if (Active()) {
    CheckBrowseMode();
  } else {
    own = open_cursor();
    cursor = own.get();
    cursor->InitFieldDefs();
  }
  // The field definitions the index is checked against.
  TFieldDefs defs;
  FieldDefsFromEngine(cursor->FieldDefs, cursor->ConstraintDefs, defs);
  if (name.empty()) RaiseFmt(20046, "Invalid index name '%s'", name);
  if (fields.empty()) RaiseFmt(20047, "Cannot find index field '%s'", fields);
  check_not_in_transaction(20175, "AddIndex");
  TVFSIndexDef def;
  ParseIndexDef(name, fields, options, false, desc_fields, case_ins_fields, max_indexed_sizes, defs, def);
  cursor->InitFieldDefs();
  // Up to 50 tries 100 ms apart on the driven clock.
  if (!cursor->LockTable(6, 50, 100, true))
    RaiseFmt(20228, "Cannot access table '%s' in exclusive mode. Table is open by another user", m_table_name);
  try {
    cursor->AddIndex(def);
  } catch (...) {
    try {
      cursor->UnlockTable(6, false);
    } catch (...) {
    }
    m_index_defs_updated = false;
    throw;
  }
  cursor->UnlockTable(6, false);
  m_index_defs_updated = false;
  if (own) own->Close();
}

void TVFSTable::DeleteIndex(const std::string& name) {
  DatabaseReason use(*this, use_index_definitions);
  std::unique_ptr<TVFSCursor> own;
  TVFSCursor* cursor = Cursor;
  if (Active()) {
    CheckBrowseMode();
  } else {
    own = open_cursor();
    cursor = own.get();
  }
  check_not_in_transaction(20177, "DeleteIndex");
  cursor->InitFieldDefs();
  try {
    cursor->DeleteIndex(name);
  } catch (...) {
    m_index_defs_updated = false;
    throw;
  }
  m_index_defs_updated = false;
  if (Active()) GetIndexInfo();
  if (own) own->Close();
}

// --- restructuring --------------------------------------------------------------------------

void TVFSTable::do_restructure_progress(void* sender, std::int32_t percent, bool& Continue) {
  if (OnRestructureProgress) {
    OnRestructureProgress(sender, percent, Continue);
    return;
  }
  const bool silent = Database && Database->SilentMode;
  if (!silent && !m_temporary) Continue = true;
}

bool TVFSTable::RestructureTable() {
  std::string log;
  return RestructureTable(log);
}

bool TVFSTable::RestructureTable(std::string& log) {
  CheckInactive();
  check_table_name();
  bool Continue = true;
  const std::string target = m_table_name;
  {
    DatabaseReason use(*this, use_table_definition);
    check_not_in_transaction(20180, "RestructureTable");
  }
  // The definitions the new table gets; those of the stored table when the
  // caller did not read them (a table of no columns would lose every value).
  if (RestructureFieldDefs.GetCount() == 0) {
    Open();
    Close();
  }
  if (RestructureIndexDefs.GetCount() == 0 && !m_index_defs_updated) read_index_defs(nullptr);
  TVFSAdvFieldDefs wanted_fields;
  wanted_fields.Assign(RestructureFieldDefs);
  TVFSAdvIndexDefs wanted_indexes;
  wanted_indexes.Assign(RestructureIndexDefs);

  probe("restructure:rename-old");
  RenameTable(GenerateUniqueName("OLD_" + target + "_"));
  TVFSTable fresh;
  auto roll_back = [&] {
    // The old rows are never lost: whatever New holds goes, and the old
    // table takes its own name again.
    try {
      fresh.Close();
    } catch (...) {
    }
    try {
      Close();
    } catch (...) {
    }
    if (m_table_name == target) return;
    const std::string old = m_table_name;
    m_table_name = target;
    try {
      if (Exists()) DeleteTable();
    } catch (...) {
    }
    m_table_name = old;
    RenameTable(target);
  };
  try {
    probe("restructure:renamed");
    fresh.SetSessionName(SessionName());
    if (InMemory()) fresh.SetInMemory(true);
    else fresh.SetDatabaseName(DatabaseName());
    fresh.m_temporary = m_temporary;
    fresh.SetTableName(target);
    fresh.AdvFieldDefs.Assign(wanted_fields);
    fresh.AdvIndexDefs.Assign(wanted_indexes);
    try {
      probe("restructure:create-new");
      fresh.CreateTable();
    } catch (const std::exception& e) {
      log += fmt::format("Error restructuring table. Cannot create table due to error: {}\r\n", message_of(e));
      if (code_of(e) == 20182) {
        roll_back();
        Raise(20180, "Cannot perform 'RestructureTable' operation on a UID in transaction");
      }
      roll_back();
      return false;
    }
    probe("restructure:created");
    fresh.Open();
    Open();
    // The field identities tell which old column feeds which new column.
    RestructureFieldDefs.Assign(wanted_fields);
    if (BeforeRestructure) BeforeRestructure(*this);
    const bool filtered = Filtered();
    if (filtered) SetFiltered(false);
    bool copied = false;
    // The new table's rows are committed once, when all are there: until
    // then the old table under its "OLD_" name holds them.
    fresh.Cursor->BeginBatch();
    try {
      // A progress event nobody listens to is not called: the rows then
      // take their pages in runs of the free-space maps.
      TVFSProgressEvent progress;
      if (OnRestructureProgress || g_table_probe)
        progress = [this](void* sender, std::int32_t percent, bool& go_on) {
          probe("restructure:copy-progress");
          do_restructure_progress(sender, percent, go_on);
        };
      copied = CopyTableData(this, *this, fresh, 99, 0, progress, true, false, Continue, log);
      // Rows reach the new table only with all of them: a new table with
      // rows is what tells settle_restructures that the copy was complete.
      if (copied) fresh.Cursor->EndBatch();
      else fresh.Cursor->CancelBatch();
    } catch (...) {
      try {
        fresh.Cursor->CancelBatch();
      } catch (...) {
      }
      if (filtered) SetFiltered(true);
      throw;
    }
    if (filtered) SetFiltered(true);
    if (AfterRestructure) AfterRestructure(*this);
    probe("restructure:copied");
    fresh.Close();
    Close();
    RestructureFieldDefs.Assign(wanted_fields);
    if (!copied) {
      fresh.DeleteTable();
      RenameTable(target);
      return false;
    }
    bool result = true;
    try {
      probe("restructure:drop-old");
      DeleteTable();
    } catch (const std::exception& e) {
      log += fmt::format("Error restructuring table. Cannot delete table due to error: {}\r\n", message_of(e));
      result = false;
    }
    m_table_name = target;
    m_index_defs_updated = false;
    return result;
  } catch (...) {
    roll_back();
    throw;
  }
}

// --- restructures cut short -------------------------------------------------------------------

namespace {

// The table an "OLD_" + table + "_" + GUID name was renamed from; empty for
// any other name.
std::string restructured_table_of(const std::string& name) {
  constexpr std::size_t kGuid = 38;  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  constexpr std::size_t kPrefix = 4;
  if (name.size() <= kPrefix + 1 + kGuid || name.compare(0, kPrefix, "OLD_") != 0) return {};
  const std::size_t at = name.size() - kGuid;
  if (name[at - 1] != '_') return {};
  for (std::size_t i = 0; i < kGuid; ++i) {
    const char c = name[at + i];
    const bool ok = i == 0              ? c == '{'
                    : i == kGuid - 1    ? c == '}'
                    : i == 9 || i == 14 || i == 19 || i == 24 ? c == '-'
                                                               : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return {};
  }
  return name.substr(kPrefix, at - 1 - kPrefix);
}

struct StoredTable {
  std::string name;
  std::int32_t id = -1;
  std::int64_t rows = 0;
  std::int32_t changes = 0;  // the table's update counter: 0 until a row was ever written
};

StoredTable stored_table(TVFSDatabase& database, const std::string& name) {
  TVFSTable t;
  t.SetSessionName(database.SessionName());
  t.SetDatabaseName(database.DatabaseName());
  t.SetTableName(name);
  t.Open();
  StoredTable facts;
  facts.name = name;
  facts.rows = t.RecordCount();
  if (auto* cursor = dynamic_cast<vfs::TVFSLocalCursor*>(t.Cursor); cursor && cursor->TableData()) {
    vfs::TVFSTableData* data = cursor->TableData();
    if (data->RecordManager) facts.changes = data->RecordManager->UpdateCounter;
    if (auto* disk = dynamic_cast<vfs::TVFSDiskTableData*>(data)) facts.id = disk->TableID;
  }
  t.Close();
  return facts;
}

void drop_table(TVFSDatabase& database, const std::string& name) {
  TVFSTable t;
  t.SetSessionName(database.SessionName());
  t.SetDatabaseName(database.DatabaseName());
  t.SetTableName(name);
  t.DeleteTable();
}

void rename_table(TVFSDatabase& database, const std::string& name, const std::string& new_name) {
  TVFSTable t;
  t.SetSessionName(database.SessionName());
  t.SetDatabaseName(database.DatabaseName());
  t.SetTableName(name);
  t.RenameTable(new_name);
}

void settle_restructure(TVFSDatabase& database, const std::string& target, bool target_exists,
                        const std::vector<std::string>& old_names) {
  std::vector<StoredTable> olds;
  for (const auto& name : old_names) olds.push_back(stored_table(database, name));
  // The most recent old table first: table ids grow with every table made.
  std::sort(olds.begin(), olds.end(), [](const StoredTable& a, const StoredTable& b) { return a.id > b.id; });
  const StoredTable& latest = olds.front();
  bool copied = true;
  if (target_exists) {
    const StoredTable fresh = stored_table(database, target);
    copied = fresh.rows > 0 || fresh.changes != 0 || latest.rows == 0;
  } else {
    copied = false;
  }
  probe("settle:decided");
  if (copied) {
    drop_table(database, latest.name);
  } else {
    if (target_exists) drop_table(database, target);
    probe("settle:new-dropped");
    rename_table(database, latest.name, target);
  }
  for (std::size_t i = 1; i < olds.size(); ++i) drop_table(database, olds[i].name);
}

}  // namespace

void settle_restructures(TVFSDatabase& database) {
  TStringList names;
  database.GetTableNames(names);
  // Old tables by the name they were renamed from, without regard to case.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> left;
  for (const auto& name : names) {
    const std::string target = restructured_table_of(name);
    if (target.empty()) continue;
    auto& entry = left[upper(target)];
    entry.first = target;
    entry.second.push_back(name);
  }
  for (const auto& [key, entry] : left) {
    bool target_exists = false;
    std::string target = entry.first;
    for (const auto& name : names) {
      if (upper(name) == key) {
        target_exists = true;
        target = name;
      }
    }
    try {
      settle_restructure(database, target, target_exists, entry.second);
    } catch (...) {
      // What was not settled stays as it is, every row in one of the two
      // tables, for the next connection that has the file alone.
    }
  }
}

// --- import and copy --------------------------------------------------------------------------

bool TVFSTable::ImportTable(TDataSet& source, std::string& log, const TIndexDefs* index_defs) {
  if (Filtered()) SetFiltered(false);
  const std::string before = log;
  CheckInactive();
  IndexDefsList().Clear();
  AdvIndexDefs.Clear();
  FieldDefs().Clear();
  AdvFieldDefs.Clear();
  if (auto* table = dynamic_cast<TVFSTable*>(&source)) {
    AdvFieldDefs.Assign(table->AdvFieldDefs);
    AdvIndexDefs.Assign(table->AdvIndexDefs, true);
  } else {
    for (std::int32_t i = 0; i < source.FieldDefs().Count(); ++i) {
      const TFieldDef& f = source.FieldDefs()[i];
      FieldDefs().Add(f.Name, f.DataType, f.Size, f.Required);
    }
    if (index_defs) {
      bool named_primary = false;
      for (std::int32_t i = 0; i < index_defs->Count(); ++i) {
        TIndexDef d = (*index_defs)[i];
        if (d.Fields.empty()) {
          log += fmt::format("Cannot import index '{}'. Index type is not supported, index skipped\r\n", d.Name);
          continue;
        }
        if (d.Name.empty() && !named_primary) {
          d.Name = "idxPrimaryKey";
          named_primary = true;
        }
        IndexDefsList().Add(d);
      }
    }
  }
  try {
    CreateTable();
  } catch (const std::exception& e) {
    log += fmt::format("Error importing table. Cannot create table due to error: {}\r\n", message_of(e));
    return false;
  }
  Open();
  Cursor->LockTableData();
  try {
    if (BeforeImport) BeforeImport(*this);
    std::string own;
    bool Continue = true;
    CopyTableData(&source, source, *this, 100, 0, OnImportProgress, false, true, Continue, own);
    if (!own.empty()) log += fmt::format("Error importing table. Cannot copy data due to error: {}\r\n", own);
    if (AfterImport) AfterImport(*this);
  } catch (...) {
    Cursor->UnlockTableData();
    Close();
    throw;
  }
  Cursor->UnlockTableData();
  Close();
  return log == before;
}

bool TVFSTable::CopyTable(const std::string& new_name, std::string& log, bool& Continue,
                          const std::string& dest_file_name, const std::string& dest_password, bool ignore_errors,
                          bool overwrite, bool copy_indexes, std::int32_t progress_from, std::int32_t progress_to) {
  const bool was_open = Active();
  TBookmark position;
  if (was_open && HasRecord()) position = GetBookmark();
  Close();
  Open();
  const bool memory = dest_file_name == "MEMORY";
  std::unique_ptr<TVFSDatabase> dest_db;
  std::string dest_database_name = DatabaseName();
  const std::string own_file = Database ? Database->DatabaseFileName() : std::string();
  const std::string dest_label = memory ? "MEMORY" : dest_file_name.empty() ? own_file : dest_file_name;
  bool result = false;
  auto finish = [&] {
    if (AfterCopy) AfterCopy(*this);
    try {
      if (was_open) {
        if (!position.empty()) GotoBookmark(position);
      } else {
        Close();
      }
    } catch (...) {
    }
    dest_db.reset();
  };
  try {
    // The same table of the same file (device and inode) is refused.
    const bool same_database = dest_file_name.empty() || (memory && InMemory()) ||
                               (!memory && !InMemory() && identical_file(dest_file_name, own_file));
    if (same_database && SameName(new_name, m_table_name)) {
      const std::string text = EVFSException::FormatArgs("Cannot copy table '%s.%s' into it self",
                                                         {InMemory() ? std::string("MEMORY") : own_file, m_table_name});
      if (!ignore_errors) Raise(30447, text);
      log += text;
      finish();
      return false;
    }
    if (memory) {
      dest_database_name = "MEMORY";
    } else if (!dest_file_name.empty()) {
      dest_db = std::make_unique<TVFSDatabase>();
      try {
        dest_db->SetDatabaseName(GenerateUniqueName("TempDb"));
        dest_db->SetSessionName(SessionName());
        dest_db->SetDatabaseFileName(dest_file_name);
        dest_db->SetPassword(dest_password);
        dest_db->Open();
        dest_database_name = dest_db->DatabaseName();
      } catch (...) {
        dest_db.reset();
        if (!ignore_errors) throw;
        dest_database_name = dest_file_name;
      }
    }
    for (std::int32_t i = 0; i < FieldDefs().Count(); ++i)
      if (!FindField(FieldDefs()[i].Name))
        RaiseFmt(20297, "Cannot copy table \"%s\". Field object for field \"%s\" is not created.", m_table_name,
                 FieldDefs()[i].Name);
    if (BeforeCopy) BeforeCopy(*this);
    TVFSTable dest;
    dest.SetSessionName(SessionName());
    if (memory) dest.SetInMemory(true);
    else dest.SetDatabaseName(dest_database_name);
    if (dest_file_name.empty()) {
      dest.m_temporary = m_temporary;
      if (InMemory()) dest.SetInMemory(true);
    }
    dest.SetTableName(new_name);
    dest.AdvFieldDefs.Assign(RestructureFieldDefs);
    if (copy_indexes) {
      if (!m_index_defs_updated) read_index_defs(nullptr);
      dest.AdvIndexDefs.Assign(RestructureIndexDefs, true);
    }
    if (dest.Exists()) {
      if (!overwrite) {
        const std::string text =
            EVFSException::FormatArgs("Table '%s.%s' already exists", {dest_label, m_table_name});
        if (!ignore_errors) Raise(memory ? 10515 : 30448, text);
        log += text;
        finish();
        return false;
      }
      dest.DeleteTable();
    }
    try {
      dest.CreateTable();
    } catch (const std::exception& e) {
      const std::string text =
          EVFSException::FormatArgs("Create table '%s.%s' error: '%s'", {dest_label, m_table_name, message_of(e)});
      if (!ignore_errors) Raise(30450, text);
      log += text;
      finish();
      return false;
    }
    dest.Open();
    if (KeepRepeatedKeys)
      if (auto* local = dynamic_cast<vfs::TVFSLocalCursor*>(dest.Cursor)) local->KeepRepeatedKeys = true;
    // The copied rows are committed together at the end.
    dest.Cursor->BeginBatch();
    try {
      CopyTableData(this, *this, dest, progress_to, progress_from, OnCopyProgress, false, ignore_errors, Continue,
                    log);
      dest.Cursor->EndBatch();
    } catch (...) {
      try {
        dest.Cursor->CancelBatch();
      } catch (...) {
      }
      try {
        dest.Close();
      } catch (...) {
      }
      throw;
    }
    dest.Close();
    result = true;
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return result;
}

void TVFSTable::PrepareRepair() {
  DatabaseReason use(*this, use_repair);
  RepairMode = true;
  try {
    auto cursor = open_cursor();
    cursor->Close();
  } catch (...) {
    RepairMode = false;
    throw;
  }
  RepairMode = false;
}

// --- ranges, index fields, autoincrement --------------------------------------------------

void TVFSTable::edit_range_key(KeyIndex which) {
  if (!Cursor) Raise(10286, "Nil pointer occured");
  CheckBrowseMode();
  void* key = KeyBuffers[which];
  if (!key || !KeyBuffers[kiSave]) Raise(10286, "Nil pointer occured");
  std::memcpy(KeyBuffers[kiSave], key, static_cast<std::size_t>(Cursor->KeyBufferSize));
  CurrentKeyBuffer = InitKeyBuffer(key);
  SetKeyState();
  SetModified(static_cast<const unsigned char*>(key)[Cursor->KeyInfoOffset] != 0);
}

void TVFSTable::SetRangeStart() { edit_range_key(kiRangeStart); }

void TVFSTable::SetRangeEnd() { edit_range_key(kiRangeEnd); }

// Post keeps the key as edited (given when a field of it was set); Cancel
// puts back the key as it was before the edit began.
void TVFSTable::EndKeyEditing(bool keep) {
  if (!Cursor) Raise(10288, "Nil pointer occured");
  auto* key = static_cast<unsigned char*>(CurrentKeyBuffer);
  if (key) {
    if (keep) key[Cursor->KeyInfoOffset] = Modified() ? 1 : 0;
    else if (KeyBuffers[kiSave]) std::memcpy(key, KeyBuffers[kiSave], static_cast<std::size_t>(Cursor->KeyBufferSize));
  }
  TVFSDataSet::EndKeyEditing(keep);
}

bool TVFSTable::prepare_range_keys() {
  if (!Cursor) Raise(10296, "Nil pointer occured");
  for (const KeyIndex k : {kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd}) {
    if (!KeyBuffers[k]) Raise(10296, "Nil pointer occured");
    Cursor->NormalizeRecordBuffer(KeyBuffers[k]);
  }
  const auto size = static_cast<std::size_t>(Cursor->KeyBufferSize);
  if (std::memcmp(KeyBuffers[kiRangeStart], KeyBuffers[kiCurRangeStart], size) == 0 &&
      std::memcmp(KeyBuffers[kiRangeEnd], KeyBuffers[kiCurRangeEnd], size) == 0)
    return false;
  std::memcpy(KeyBuffers[kiCurRangeStart], KeyBuffers[kiRangeStart], size);
  std::memcpy(KeyBuffers[kiCurRangeEnd], KeyBuffers[kiRangeEnd], size);
  // The cursor reads the applied copies: a key edited afterwards changes
  // nothing until it is applied. A key never given leaves its side open.
  struct Bound {
    void* key = nullptr;
    bool exclusive = false;
    std::int32_t fields = 0;
  };
  const auto bound = [&](void* buffer) {
    Bound b;
    const auto* info = static_cast<const unsigned char*>(buffer) + Cursor->KeyInfoOffset;
    if (info[0] == 0) return b;
    b.key = buffer;
    b.exclusive = info[1] != 0;
    std::memcpy(&b.fields, info + 2, sizeof b.fields);
    // The storage engine compares as many columns as it is told.
    if (b.fields <= 0 || b.fields > IndexFieldCount) b.fields = IndexFieldCount;
    return b;
  };
  const Bound start = bound(KeyBuffers[kiCurRangeStart]), end = bound(KeyBuffers[kiCurRangeEnd]);
  Cursor->SetRange(start.key, end.key, start.fields, end.fields, start.exclusive, end.exclusive);
  return true;
}

// Repositioning within a new range reads under the table lock of kind 1
// (when another connection holds a conflicting lock, up to 900 tries 100 ms
// apart on the driven clock); the step runs without it when it is refused.
template <typename Step>
void TVFSTable::with_read_lock(Step step) {
  const bool locked = Cursor->LockTable(1, 900, 100, true);
  try {
    step();
  } catch (...) {
    if (locked && Cursor) {
      try {
        Cursor->UnlockTable(1, false);
      } catch (...) {
      }
    }
    throw;
  }
  if (locked && Cursor) Cursor->UnlockTable(1, false);
}

void TVFSTable::ApplyRange() {
  if (!Cursor) Raise(10296, "Nil pointer occured");
  CheckBrowseMode();
  if (!prepare_range_keys()) return;
  with_read_lock([this] { First(); });
}

void TVFSTable::CancelRange() {
  if (!Cursor) Raise(10296, "Nil pointer occured");
  CheckBrowseMode();
  UpdateCursorPos();
  if (ResetRange()) with_read_lock([this] { Resync(); });
}

// --- master-detail -------------------------------------------------------------------------

void TVFSTable::SetMasterSource(TDataSet* master) {
  if (master == this) throw EDatabaseError("Circular datalinks are not allowed");
  m_master_link.SetDataSet(master);
}

void TVFSTable::apply_master_range(std::int32_t code) {
  if (!Cursor) Raise(code, "Nil pointer occured");
  const std::vector<TField*> master = m_master_link.Fields();
  auto* start = static_cast<unsigned char*>(KeyBuffers[kiRangeStart]);
  if (!start || !KeyBuffers[kiRangeEnd]) Raise(code, "Nil pointer occured");
  CurrentKeyBuffer = InitKeyBuffer(start);
  const TDataSetState saved = SetTempState(dsSetKey);
  try {
    TVFSVariant value;
    for (std::size_t i = 0; i < master.size(); ++i) {
      master[i]->GetValue(value);
      GetIndexField(static_cast<std::int32_t>(i)).SetValue(value);
    }
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
  SetModified(false);
  unsigned char* info = start + Cursor->KeyInfoOffset;
  info[0] = 1;  // given
  info[1] = 0;  // inclusive
  const auto fields = static_cast<std::int32_t>(master.size());
  std::memcpy(info + 2, &fields, sizeof fields);
  std::memcpy(KeyBuffers[kiRangeEnd], start, static_cast<std::size_t>(Cursor->KeyBufferSize));
}

void TVFSTable::MasterChanged() {
  if (!Active() || !Cursor || !m_master_link.Active()) return;
  CheckBrowseMode();
  apply_master_range(10299);
  ApplyRange();
}

void TVFSTable::MasterDisabled() {
  if (Active() && Cursor) CancelRange();
}

void TVFSTable::DoOnNewRecord() {
  if (m_master_link.Active() && Cursor) {
    const std::vector<TField*> master = m_master_link.Fields();
    TVFSVariant value;
    for (std::size_t i = 0; i < master.size(); ++i) {
      master[i]->GetValue(value);
      GetIndexField(static_cast<std::int32_t>(i)).SetValue(value);
    }
  }
  TVFSDataSet::DoOnNewRecord();
  write_blob_defaults();
}

void TVFSTable::write_blob_defaults() {
  if (!Cursor) return;
  const TVFSFieldDefs& defs = Cursor->VisibleFieldDefs;
  for (std::int32_t i = 0; i < defs.GetCount() && i < FieldCount(); ++i) {
    const TVFSFieldDef& d = *defs.GetItem(i);
    if ((d.BaseFieldType != bft::Blob && d.BaseFieldType != bft::Memo) || d.DefaultValue.IsNull()) continue;
    ByteString text;
    if (d.DefaultValueExpression) {
      try {
        TVFSVariant value;
        d.DefaultValueExpression->GetValue(value);
        text = value.GetAsString();
      } catch (const EVFSException&) {
        text = d.DefaultValue.GetAsString();
      }
    } else {
      text = d.DefaultValue.GetAsString();
    }
    Fields(i).SetBlobBytes(text);
  }
}

// --- master link ---------------------------------------------------------------------------

TVFSTableMasterLink::~TVFSTableMasterLink() {
  if (m_master) m_master->RemoveDataLink(this);
}

void TVFSTableMasterLink::SetDataSet(TDataSet* master) {
  if (master == m_master) return;
  if (m_master) m_master->RemoveDataLink(this);
  m_master = master;
  if (m_master) m_master->AddDataLink(this);
  tell_table();
}

void TVFSTableMasterLink::SetFieldNames(const std::string& names) {
  if (names == m_field_names) return;
  m_field_names = names;
  tell_table();
}

void TVFSTableMasterLink::tell_table() {
  if (Active()) m_table.MasterChanged();
  else m_table.MasterDisabled();
}

void TVFSTableMasterLink::ActiveChanged() { tell_table(); }

void TVFSTableMasterLink::RecordChanged(TField* field) {
  if (!field && Active()) m_table.MasterChanged();
}

std::vector<TField*> TVFSTableMasterLink::Fields() const {
  std::vector<TField*> out;
  if (!m_master) return out;
  for (const std::string& name : SplitFieldNames(m_field_names)) out.push_back(&m_master->FieldByName(name));
  return out;
}

TField& TVFSTable::GetIndexField(std::int32_t index) {
  if (index < 0 || index >= IndexFieldCount) throw EDatabaseError("Field index out of range");
  const std::int32_t field_no = IndexFieldNumbers[static_cast<std::size_t>(index)];
  for (std::int32_t i = 0; i < FieldCount(); ++i)
    if (Fields(i).FieldNo() == field_no) return Fields(i);
  const std::string name = field_no >= 1 && field_no <= FieldDefs().Count() ? FieldDefs()[field_no - 1].Name : "";
  throw EDatabaseError(fmt::format("Cannot access index field '{}'", name));
}

std::int64_t TVFSTable::GetLastAutoincValue(std::int32_t field_no) {
  if (!Cursor) Raise(10259, "Nil pointer occured");
  return Cursor->GetLastAutoincValue(field_no);
}

std::int64_t TVFSTable::GetLastAutoincValue(const std::string& field_name) {
  if (!Cursor) Raise(10259, "Nil pointer occured");
  const std::int32_t i = Cursor->FieldDefs.IndexOfName(field_name);
  if (i < 0) RaiseFmt(30349, "Field '%s' not found", field_name);
  return Cursor->GetLastAutoincValue(i);
}

void TVFSTable::CreateTemporaryIndex(const std::vector<WideString>& field_names, const TStringList& directions,
                                     const TStringList& case_options, std::string& index_name) {
  if (!Cursor) Raise(10311, "Nil pointer occured");
  bool created = false;
  Cursor->CreateTemporaryIndex(field_names, directions, index_name, created, case_options);
  m_index_defs_updated = false;
}

bool TVFSTable::HasIndexFor(const std::vector<WideString>& field_names, const TStringList& directions,
                            const TStringList& case_options) {
  if (!Cursor) Raise(10514, "Nil pointer occured");
  return Cursor->HasIndexFor(field_names, directions, case_options);
}

void TVFSTable::AddAndSelectTemporaryIndex(const std::vector<WideString>& field_names, const TStringList& directions,
                                           const TStringList& case_options) {
  if (!Cursor) Raise(10319, "Nil pointer occured");
  Cursor->LockTableData();
  try {
    Cursor->SetIndexFieldNames(field_names, directions, case_options);
  } catch (...) {
    Cursor->UnlockTableData();
    throw;
  }
  Cursor->UnlockTableData();
  m_index_setting = Cursor->IndexName;
  m_index_setting_is_fields = false;
  m_index_defs_updated = false;
  GetIndexInfo();
}

void TVFSTable::UseIndexOf(TVFSTable& other) {
  if (!Cursor || !other.Cursor) Raise(10319, "Nil pointer occured");
  Cursor->SetIndexName(other.Cursor->IndexName);
  Cursor->KeyFieldCount = other.Cursor->KeyFieldCount;
  m_index_setting = other.Cursor->IndexName;
  m_index_setting_is_fields = false;
  GetIndexInfo();
}

}  // namespace nelvo::sql
