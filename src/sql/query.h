// TVFSQuery: the data set that runs SQL text against its connection's
// database. Opening prepares the text with a TVFSLocalSQLProcessor and
// shows the result cursor of its last statement; ExecSQL runs statements
// that yield no rows and keeps how many rows they touched. The ":name"
// markers of the text become Params, handed to the processor as engine
// parameters at every run; a query that follows a master data set takes
// unbound parameter values from the master's fields and runs again when
// the master moves.
//
// What must stay true:
//  1. The processor exists exactly while the query is prepared; the result
//     cursor belongs to its last statement, so the query drops its cursor
//     before the processor goes.
//  2. Parameter values reach the engine only as values: they are never
//     pasted into the text.
//  3. A failed prepare leaves the query unprepared.
//  4. A prepared query that has run holds its connection (reason 3) until it
//     unprepares: ExecSQL leaves it prepared, and the next run reuses the
//     split text with the parameters' new values. Closing, a new SQL text,
//     closing the connection and destruction all unprepare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sql/dataset/params.h"
#include "sql/sql_command.h"
#include "sql/vfs_dataset.h"

namespace nelvo::sql {

class TVFSQuery;

// Follows a master data set for a detail query: the master reports that it
// opened, closed or moved, and the query runs again.
class TVFSQueryDataLink : public TDataLink {
 public:
  explicit TVFSQueryDataLink(TVFSQuery& query) : m_query(query) {}
  // The master's active state changed.
  void ActiveChanged() override;
  // A field changed (nil: the whole record moved).
  void RecordChanged(TField* field) override;
  void DataSetDestroyed() override;
  void CheckBrowseMode();
  TVFSQuery& GetDetailDataSet() { return m_query; }

 private:
  TVFSQuery& m_query;
};

class TVFSQuery : public TVFSDataSet {
 public:
  explicit TVFSQuery(TComponent* owner = nullptr);
  ~TVFSQuery() override;

  // --- properties -------------------------------------------------------------------------
  const std::vector<std::string>& SQL() const { return m_sql; }
  // Replaces the lines (a change closes and unprepares the query).
  void SetSQL(const std::vector<std::string>& lines);
  // The text split at line breaks.
  void SetSQLText(const std::string& text);
  std::string SQLText() const;
  TParams& Params() { return m_params; }
  void SetParams(const TParams& params) { m_params.AssignValues(params); }
  bool ParamCheck = true;
  bool RequestLive = false;
  TDataSet* MasterDataSet() const { return m_master; }
  // The master that supplies parameter values; nil: none.
  void SetMasterDataSet(TDataSet* master);
  const std::string& Text() const { return m_text; }

  // --- operations -------------------------------------------------------------------------
  void ExecSQL();
  bool Prepared() const { return m_prepared; }
  void SetPrepared(bool value);
  void Prepare() { SetPrepared(true); }
  void UnPrepare() { SetPrepared(false); }
  std::int32_t RowsAffected() const;
  // Master parameter fields and this query's fields of the same names.
  void GetDetailLinkFields(std::vector<TField*>& master_fields, std::vector<TField*>& detail_fields);
  // Runs again with the master's current values (when the master is open
  // and not in its set-key state).
  void RefreshFromMaster();
  TVFSQueryDataLink& MasterLink() { return m_link; }
  void ForgetMaster() { m_master = nullptr; }
  TVFSSQLProcessor* Processor() const { return m_processor.get(); }

  // --- data-set hooks ---------------------------------------------------------------------
  void SetDatabaseInUse(std::int32_t reason, bool in_use) override;
  TVFSCursor* CreateCursor() override;
  void CloseDataSet() override;

 private:
  TVFSCursor* run(bool for_open);
  void hand_params_to_processor();
  void params_from_master();
  void sql_changed();
  void detach_cursor();
  void hold_while_prepared();

  std::vector<std::string> m_sql;
  // The lines as the processor's text (each line and "\n", widened), made
  // at the first prepare after the lines changed.
  WideString m_prepared_text;
  bool m_prepared_text_made = false;
  TParams m_params;
  TDataSet* m_master = nullptr;
  std::string m_text;
  std::unique_ptr<TVFSLocalSQLProcessor> m_processor;
  // The names handed to m_processor last, in its order.
  std::vector<std::string> m_handed_names;
  // The processor of the last unprepare, without its statement: a prepare
  // of the same text takes it up again and so does not split the text anew.
  std::unique_ptr<TVFSLocalSQLProcessor> m_spare_processor;
  bool m_prepared = false;
  TVFSQueryDataLink m_link;
  std::int32_t m_rows_affected = -1;
  bool m_pending_rows_affected = false;
  bool m_in_master_refresh = false;
};

}  // namespace nelvo::sql
