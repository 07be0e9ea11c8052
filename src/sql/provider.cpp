// The provider members of TVFSDataSet: what a data provider asks of a data
// set to run statements and bracket transactions.
#include "sql/database.h"
#include "sql/query.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

bool TVFSDataSet::PSInTransaction() {
  if (!Cursor) return false;
  if (Cursor->Session) return Cursor->Session->InTransaction;
  return Database && Database->InTransaction();
}

void TVFSDataSet::PSReset() {
  if (!Active()) return;
  Close();
  Open();
}

void TVFSDataSet::PSStartTransaction() {
  SetDatabaseInUse(use_provider, true);
  try {
    Database->StartTransaction();
  } catch (...) {
    SetDatabaseInUse(use_provider, false);
    throw;
  }
}

void TVFSDataSet::PSEndTransaction(bool commit) {
  // The hold may not be there (a provider that ends without starting):
  // take it for the call so the session answers, and give it back always.
  SetDatabaseInUse(use_provider, true);
  try {
    if (commit)
      Database->Commit(true);
    else
      Database->Rollback();
  } catch (...) {
    SetDatabaseInUse(use_provider, false);
    throw;
  }
  SetDatabaseInUse(use_provider, false);
}

bool TVFSDataSet::PSUpdateRecord(TUpdateKind kind, TDataSet* delta) {
  if (!OnUpdateRecord) return false;
  TUpdateAction action = uaFail;
  OnUpdateRecord(delta, kind, action);
  return action == uaApplied;
}

std::int32_t TVFSDataSet::PSExecuteStatement(const std::string& text, const TParams& params) {
  TVFSDataSet* result = nullptr;
  return PSExecuteStatement(text, params, result);
}

std::int32_t TVFSDataSet::PSExecuteStatement(const std::string& text, const TParams& params,
                                             TVFSDataSet*& result_set) {
  auto query = std::make_unique<TVFSQuery>();
  query->SetDatabaseName(DatabaseName());
  query->SetSessionName(SessionName());
  query->SetInMemory(InMemory());
  query->SetSQLText(text);
  query->Params().Clear();
  for (std::int32_t i = 0; i < params.Count(); ++i) {
    TParam& p = query->Params().CreateParam(params[i].DataType, params[i].Name, params[i].ParamType);
    p.Value.Assign(params[i].Value, true);
    p.Bound = params[i].Bound;
  }
  result_set = query.get();
  try {
    query->ExecSQL();
  } catch (...) {
    result_set = nullptr;
    throw;
  }
  const std::int32_t rows = query->RowsAffected();
  result_set = nullptr;
  return rows;
}

}  // namespace nelvo::sql
