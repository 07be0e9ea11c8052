/*
 * Runs one SQL statement as a data set: the text is kept as lines, its parameters are parsed out,
 * and a processor splits and executes it. Both opening and ExecSQL go through run, which prepares
 * if needed, fills parameters from the master, hands them to the processor and executes. A cursor
 * that comes back belongs to the processor's statement, so it has to be detached before that
 * statement is released. Unpreparing parks the processor as a spare, which the next prepare of an
 * identical text takes up again. The database-use bits decide when a prepared statement is let go.
 */
#include "sql/query.h"

#include <cstring>

#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "sql/database.h"

namespace nelvo::sql {

namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched string
  // is not replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The engine base type a parameter of `type` travels in.
TVFSBaseFieldType param_base_type(TFieldType type) {
  switch (type) {
    case ftBlob:
    case ftGraphic: return 18;
    case ftMemo:
    case ftFmtMemo: return 3;
    case ftWideMemo: return 4;
    default: return AdvancedToBaseType(FieldTypeToAdvancedType(type));
  }
}

}  // namespace

// --- master link ----------------------------------------------------------------------------------

void TVFSQueryDataLink::ActiveChanged() {
  if (m_query.Active()) m_query.RefreshFromMaster();
}

void TVFSQueryDataLink::RecordChanged(TField* field) {
  // A null field means the record as a whole changed; an edit of a single master field does not
  // rerun the query.
  if (!field && m_query.Active()) m_query.RefreshFromMaster();
}

void TVFSQueryDataLink::DataSetDestroyed() { m_query.ForgetMaster(); }

void TVFSQueryDataLink::CheckBrowseMode() {
  if (m_query.Active()) m_query.CheckBrowseMode();
}

// --- query ----------------------------------------------------------------------------------------

TVFSQuery::TVFSQuery(TComponent* owner) : TVFSDataSet(owner), m_link(*this) {}

TVFSQuery::~TVFSQuery() {
  // Set first, so that SetPrepared(false) drops the processor instead of parking it. The errors
  // below are swallowed because a destructor must not throw, and the members are then reset by
  // hand in case unpreparing stopped halfway.
  m_destroying = true;
  if (m_master) m_master->RemoveDataLink(&m_link);
  try {
    Close();
  } catch (...) {
  }
  detach_cursor();
  try {
    SetPrepared(false);
  } catch (...) {
  }
  m_processor.reset();
  m_spare_processor.reset();
  m_prepared = false;
}

void TVFSQuery::detach_cursor() {
  // The cursor belongs to the processor's last statement.
  if (Cursor == ExternalCursor) Cursor = nullptr;
  ExternalCursor = nullptr;
}

void TVFSQuery::SetSQL(const std::vector<std::string>& lines) {
  // Assigning identical lines leaves an open or prepared query untouched.
  if (lines == m_sql) return;
  CloseDataSet();
  m_sql = lines;
  m_prepared_text_made = false;
  m_prepared_text.clear();
  sql_changed();
}

// Splits at LF and drops one CR before it. "a\r\nb" gives "a" and "b"; "a\n" gives "a" and an
// empty line. An empty text gives no lines at all, which run refuses with 20034.
void TVFSQuery::SetSQLText(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == text.size()) break;
    start = end + 1;
  }
  if (text.empty()) lines.clear();
  SetSQL(lines);
}

std::string TVFSQuery::SQLText() const {
  std::string text;
  for (const auto& line : m_sql) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TVFSQuery::sql_changed() {
  CloseDataSet();
  if (ParamCheck) {
    // A colon between double quotes is text, not a marker.
    std::string text = SQLText();
    replace_all(text, "\":\"", "<cut colon>");
    TParams fresh;
    std::string parsed = fresh.ParseSQL(text, true);
    replace_all(parsed, "<cut colon>", "\":\"");
    m_text = parsed;
    // Values must be taken from the old list before the move below replaces it.
    fresh.AssignValues(m_params);
    m_params = std::move(fresh);
  } else {
    m_text = SQLText();
  }
}

void TVFSQuery::SetMasterDataSet(TDataSet* master) {
  if (master == this) throw EDatabaseError("Circular datalinks are not allowed");
  if (m_master) m_master->RemoveDataLink(&m_link);
  m_master = master;
  if (m_master) m_master->AddDataLink(&m_link);
}

void TVFSQuery::SetPrepared(bool value) {
  // An open cursor forbids preparing, but unpreparing only detaches it, since its statement is
  // about to be released.
  if (Cursor) {
    if (value) Raise(30141, "Cannot perform this operation on an open dataset");
    detach_cursor();
  }
  if (value == m_prepared) return;
  if (value) {
    m_rows_affected = -1;
    m_pending_rows_affected = true;
    if (!m_prepared_text_made) {
      std::string text;
      for (const auto& line : m_sql) text += line + "\n";
      // Each line adds one LF, so no lines give 0 characters and a single empty line gives 1; both
      // are refused. "x" gives 2 and passes.
      if (text.size() < 2) Raise(30142, "No SQL statement available");
      m_prepared_text = ansi_to_wide(text);
      m_prepared_text_made = true;
    }
    const WideString& wide = m_prepared_text;
    std::unique_ptr<TVFSLocalSQLProcessor> processor = std::move(m_spare_processor);
    const bool same = processor && processor->SQLText.size() == wide.size() &&
                      std::memcmp(processor->SQLText.data(), wide.data(), wide.size() * sizeof(char16_t)) == 0;
    if (same) {
      // As a new one: only the split text comes along, and a statement the
      // processor kept for a run of the same text (KeepForNextRun).
      processor->RowsAffected = 0;
      processor->ResultReadOnly = false;
    } else {
      processor = std::make_unique<TVFSLocalSQLProcessor>(this);
    }
    processor->RequestLive = RequestLive;
    processor->InMemory = InMemory();
    if (!same) processor->SetSQL(wide);
    m_processor = std::move(processor);
  } else {
    // The count is saved while the processor is still at hand: after an update of 5 rows,
    // RowsAffected still answers 5 once the query is unprepared.
    if (m_pending_rows_affected && m_processor)
      m_rows_affected = static_cast<std::int32_t>(m_processor->RowsAffected);
    std::unique_ptr<TVFSLocalSQLProcessor> processor = std::move(m_processor);
    m_spare_processor.reset();
    if (processor && !m_destroying) {
      processor->ParkStatement();
      m_spare_processor = std::move(processor);
    }
    processor.reset();
    m_prepared = false;
    // The base's release: the statement is already gone.
    TVFSDataSet::SetDatabaseInUse(use_prepared, false);
    return;
  }
  m_prepared = value;
}

std::int32_t TVFSQuery::RowsAffected() const {
  // While prepared, the count is read live from the processor; otherwise the saved one is
  // returned, which is -1 from the moment of preparing.
  if (m_prepared && m_processor && m_pending_rows_affected) return static_cast<std::int32_t>(m_processor->RowsAffected);
  return m_rows_affected;
}

void TVFSQuery::params_from_master() {
  for (std::int32_t i = 0; i < m_params.Count(); ++i) {
    TParam& p = m_params[i];
    // A value bound by the caller wins over the master's field of the same name.
    if (p.Bound) continue;
    TField& field = m_master->FieldByName(p.Name);
    field.GetValue(p.Value);
    // A NULL gets a concrete type here, so hand_params_to_processor passes on a typed NULL rather
    // than skipping it as ftUnknown.
    p.DataType = p.Value.IsNull() ? ftInteger : field.DataType();
    // Staying unbound lets the next run read the field again from the master's then current
    // record.
    p.Bound = false;
  }
}

void TVFSQuery::hand_params_to_processor() {
  TVFSSQLParams& engine = m_processor->Params;
  // The processor's list of the last run is filled again in place when it
  // holds the same names in the same order; each value starts as a new one.
  bool reuse = engine.Count() == m_params.Count() && m_handed_names.size() == static_cast<std::size_t>(engine.Count());
  for (std::int32_t i = 0; reuse && i < m_params.Count(); ++i)
    reuse = m_params[i].Name == m_handed_names[static_cast<std::size_t>(i)];
  if (!reuse) {
    engine.Clear();
    m_handed_names.clear();
  }
  for (std::int32_t i = 0; i < m_params.Count(); ++i) {
    const TParam& p = m_params[i];
    TVFSSQLParam* e = nullptr;
    if (reuse) {
      e = engine.GetItem(i);
      // A value of the same size goes into the buffer the last one had.
      if (!p.IsNull() && p.Value.Data() && p.Value.DataSize() > 0 && p.DataType == ftUnknown) {
        e->SetData(p.Value.Data(), p.Value.DataSize(), true, p.Value.DataType());
        continue;
      }
      e->Clear(0);
    } else {
      e = engine.AddParam();
      e->Name = ansi_to_wide(p.Name);
      m_handed_names.push_back(p.Name);
    }
    if (p.DataType == ftUnknown) {
      // A value given without a declared type travels in its own type.
      if (!p.IsNull()) e->Assign(p.Value, true);
      continue;
    }
    const TVFSBaseFieldType base = param_base_type(p.DataType);
    if (p.IsNull()) {
      e->Clear(base);
      continue;
    }
    e->Assign(p.Value, true);
    // A declared type wins over the type the value came in: a value for an ftMemo parameter is
    // converted to base type 3 unless it already has it.
    if (e->DataType() != base) e->ConvertTo(base);
  }
}

TVFSCursor* TVFSQuery::run(bool for_open) {
  if (m_sql.empty()) Raise(20034, "No SQL statement available");
  SetPrepared(true);
  if (m_master) params_from_master();
  hand_params_to_processor();
  // Set again because SetPrepared returns early on an already prepared query and would miss a
  // change made since.
  m_processor->RequestLive = RequestLive;
  m_processor->InMemory = InMemory();
  if (!for_open) {
    m_processor->Execute();
    hold_while_prepared();
    return nullptr;
  }
  TVFSCursor* cursor = m_processor->ExecuteWithResult();
  hold_while_prepared();
  if (cursor) {
    cursor->KeepProjection = true;
    // Remembering the cursor makes CreateCursor return it without running again, and lets
    // detach_cursor recognise it.
    ExternalCursor = cursor;
    ReadOnly = m_processor->ResultReadOnly || (Database && Database->ReadOnly);
  }
  // With a cursor, RowsAffected answers from the saved count, not from the processor.
  m_pending_rows_affected = cursor == nullptr;
  return cursor;
}

TVFSCursor* TVFSQuery::CreateCursor() {
  if (ExternalCursor) return ExternalCursor;
  // The local pointer makes sure the flag is restored on the same database object that it was set
  // on, after success and failure alike.
  TVFSDatabase* db = Database;
  const bool silent = db ? db->SilentMode : false;
  if (db) db->SilentMode = true;
  try {
    TVFSCursor* cursor = run(true);
    if (db) db->SilentMode = silent;
    return cursor;
  } catch (...) {
    if (db) db->SilentMode = silent;
    throw;
  }
}

void TVFSQuery::ExecSQL() {
  CheckInactive();
  SetDatabaseInUse(use_exec_sql, true);
  try {
    run(false);
  } catch (...) {
    SetDatabaseInUse(use_exec_sql, false);
    throw;
  }
  SetDatabaseInUse(use_exec_sql, false);
}

void TVFSQuery::hold_while_prepared() {
  // The bit test takes the hold once, however often the prepared statement runs;
  // SetPrepared(false) gives it back.
  if (m_prepared && !(DatabaseUse & (1u << use_prepared))) SetDatabaseInUse(use_prepared, true);
}

void TVFSQuery::SetDatabaseInUse(std::int32_t reason, bool in_use) {
  // The last reason besides the prepared one goes: the statement and its
  // cursor first. ExecSQL's own reason is the exception: it leaves the
  // query prepared for the next run.
  if (!in_use && reason >= 0 && reason <= kLastDatabaseUse && reason != use_prepared && reason != use_exec_sql) {
    const auto bit = static_cast<std::uint16_t>(1u << reason);
    const auto prepared = static_cast<std::uint16_t>(1u << use_prepared);
    // Unprepares when nothing but this reason and perhaps the prepared one is set; a third bit
    // keeps the statement. It happens before the base call below, so this reason's bit is still
    // set while the statement is released.
    if ((DatabaseUse & bit) && (DatabaseUse & ~(bit | prepared)) == 0) SetPrepared(false);
  }
  TVFSDataSet::SetDatabaseInUse(reason, in_use);
}

void TVFSQuery::CloseDataSet() {
  Close();
  // Close may already have unprepared through SetDatabaseInUse; a second call then changes
  // nothing.
  SetPrepared(false);
}

// Parameter names are the link: a parameter counts when the master has a field of that name.
void TVFSQuery::GetDetailLinkFields(std::vector<TField*>& master_fields, std::vector<TField*>& detail_fields) {
  master_fields.clear();
  detail_fields.clear();
  if (!m_master) return;
  for (std::int32_t i = 0; i < m_params.Count(); ++i) {
    TField* m = m_master->FindField(m_params[i].Name);
    if (!m) continue;
    master_fields.push_back(m);
    if (TField* d = FindField(m_params[i].Name)) detail_fields.push_back(d);
  }
}

void TVFSQuery::RefreshFromMaster() {
  // The flag stops a refresh set off by the reopening itself. Whether this query is open is not
  // checked here, so callers test Active first; otherwise a closed query would be opened.
  if (m_in_master_refresh || !m_master || !m_master->Active() || m_master->State() == dsSetKey) return;
  m_in_master_refresh = true;
  try {
    Close();
    // Opening prepares again and reads the new master values; as the text is the same, the parked
    // processor is reused.
    SetPrepared(false);
    Open();
  } catch (...) {
    m_in_master_refresh = false;
    throw;
  }
  m_in_master_refresh = false;
}

}  // namespace nelvo::sql
