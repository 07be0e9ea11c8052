// TVFSDatabase: the program's connection to one database file. It belongs to
// one named session, holds at most one engine session (own, or borrowed
// from a HandleShared connection of the same name) and is the connection
// through which data sets reach the file.
//
// What must stay true:
//  1. Connected exactly while EngineSession is set; Open and Close are the
//     only transitions. After a failed Open no engine session is held.
//  2. Opening, creating, attaching and the duplicate check run under the
//     session lock (recursive: a conversion opens a second connection).
//  3. The password is a secret: it appears in no error text, and every copy
//     this connection makes (its own, the engine session's) is wiped when it
//     is dropped.
//  4. A borrowed engine session is never freed by the borrower.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"
#include "sql/dataset/component.h"

namespace nelvo::sql {

class TVFSSession;
class TVFSDataSet;

// What the connection needs of the storage engine's local session beyond
// the abstract engine session. The storage engine registers it; until then
// a connection cannot be opened ("UID open error").
struct TVFSEngineSessionServices {
  std::function<std::unique_ptr<TVFSBaseSession>()> Create;
  // Occupied slots of the file's active-sessions record (0 for "MEMORY"
  // and "TEMP").
  std::function<std::int32_t(TVFSBaseSession&)> ActiveSessionCount;
  // Cuts the unused pages at the end of a file database.
  std::function<void(TVFSBaseSession&)> TruncateDatabaseFile;
};
void RegisterEngineSessionServices(TVFSEngineSessionServices services);
const TVFSEngineSessionServices& EngineSessionServices();

// The format version in a database file's header (the double at offset 18);
// EDatabaseError when it cannot be read.
double ReadDatabaseFormatVersion(const std::string& file_name);

class TVFSDatabase : public TComponent {
 public:
  using TVFSPasswordEvent = std::function<void(TVFSDatabase& sender, bool& Continue)>;
  using TVFSOnNeedRepairEvent = std::function<void(TVFSDatabase& sender, bool& DoRepair)>;
  using TNotifyEvent = std::function<void(TVFSDatabase& sender)>;
  using TVFSProgressEvent = std::function<void(void* sender, std::int32_t percent, bool& Continue)>;

  explicit TVFSDatabase(TComponent* owner = nullptr);
  ~TVFSDatabase() override;

  // --- properties -------------------------------------------------------------------------
  bool Connected() const { return m_engine_session != nullptr; }
  void SetConnected(bool value) { value ? Open() : Close(); }
  std::string CurrentVersion() const { return "1.00"; }
  const std::string& DatabaseFileName() const { return m_file_name; }
  void SetDatabaseFileName(const std::string& name);
  const std::string& DatabaseName() const { return m_database_name; }
  void SetDatabaseName(const std::string& name);
  bool Exclusive = false;
  void SetPassword(const std::string& password);
  bool ReadOnly = false;
  bool HandleShared = false;
  bool KeepConnection() const { return m_keep_connection; }
  void SetKeepConnection(bool value);
  std::int32_t MaxConnections = 500;
  bool MultiUser = false;
  const std::string& SessionName() const { return m_session_name; }
  void SetSessionName(const std::string& name);
  bool SilentMode = false;
  bool DisableTempFiles = false;
  std::uint8_t EncryptionAlgorithm = 0;
  std::int32_t PageSize = 4096;
  std::int32_t ExtentPageCount = 8;

  TVFSPasswordEvent OnPassword;
  TVFSOnNeedRepairEvent OnNeedRepair;
  TNotifyEvent BeforeRepair, AfterRepair, BeforeCompact, AfterCompact;
  TVFSProgressEvent OnRepairProgress, OnCompactProgress;

  // --- operations -------------------------------------------------------------------------
  void Open();
  void Close();
  void CreateDatabase();
  void DeleteDatabase();
  void TruncateDatabase();
  std::int32_t GetActiveSessionCount();
  void GetTableNames(TStringList& list);
  bool TableExists(const std::string& table_name);
  void StartTransaction();
  void Commit(bool flush);
  void Rollback();
  bool InTransaction() const;
  // Copies every table into a fresh file DestFileName (the core of compacting
  // and repairing). With `repair`, tables and rows that cannot be copied are
  // logged and skipped; without it the first failure raises.
  bool CopyDatabaseTo(const std::string& dest_file_name, std::string& log, bool repair, const std::string& password,
                      std::uint8_t encryption_algorithm, std::int32_t page_size, std::int32_t extent_page_count,
                      std::int32_t max_connections, const TNotifyEvent& before, const TVFSProgressEvent& progress,
                      const TNotifyEvent& after);
  // A compacted copy in DestFileName (deleted again on failure); 30456 when
  // the copy logged errors.
  bool CompactDatabaseTo(const std::string& dest_file_name);
  // Compacts the file through DatabaseFileName + ".tmp": the copy replaces
  // the file only once it is complete and on disk (30532 when it cannot).
  bool CompactDatabase();
  bool RepairDatabaseTo(const std::string& dest_file_name, std::string& log);
  // Repairs the file in place through DatabaseFileName + ".tmp". A row
  // whose key a unique index already holds is kept (files written before
  // repeats were refused hold such rows). When anything could not be taken
  // (a row, a field's value, a table: see the log), the original file is
  // first kept beside the database under RepairKeptFileName, synced, for
  // the caller to look at and remove; the repaired copy replaces the file
  // only once it is whole and synced.
  void RepairDatabase(std::string& log);
  // Where RepairDatabase keeps the original: DatabaseFileName +
  // ".before-repair", or with ".2", ".3"... after it while an earlier one
  // is still there.
  static constexpr const char* kRepairKeptSuffix = ".before-repair";
  // Where the repair an open runs by itself writes its log (replacing the
  // previous one): DatabaseFileName + ".repair.log".
  static constexpr const char* kRepairLogSuffix = ".repair.log";
  // The last repair's rows that could not be taken into the repaired copy
  // (read but refused, or unreadable), and the file the original was kept
  // in (empty when nothing was left out and the original was replaced).
  std::int64_t RepairRowsNotImported = 0;
  std::string RepairKeptFileName;

  // --- state ------------------------------------------------------------------------------
  std::vector<TVFSDataSet*> DataSets;
  bool Temporary = false;
  bool BorrowedSession = false;
  std::int32_t RefCount = 0;
  TVFSBaseSession* EngineSession() const { return m_engine_session; }
  TVFSSession* Session() const { return m_session; }
  bool InRepair = false;
  // Set while Close closes the data sets: their release must not free the
  // connection under its own Close.
  bool Closing = false;

  // The connection checks (EDatabaseError).
  void CheckDatabaseName() const;
  void CheckActive() const;
  void CheckInactive() const;
  // Joins the named session (Part of Open, Create, Delete): raising for a
  // missing session and making it active when asked.
  void AttachToSession(bool raise, bool activate);

 private:
  friend class TVFSSession;
  // An engine session with this connection's settings; null without an engine.
  std::unique_ptr<TVFSBaseSession> new_engine_session() const;
  void create_engine_session();
  void free_engine_session();
  void check_duplicate(const std::string& name);
  bool do_password();
  void wipe_password();

  std::string m_file_name;
  std::string m_database_name;
  std::string m_password;
  std::string m_session_name;
  bool m_keep_connection = true;
  TVFSSession* m_session = nullptr;
  TVFSBaseSession* m_engine_session = nullptr;
  std::unique_ptr<TVFSBaseSession> m_own_session;
};

}  // namespace nelvo::sql
