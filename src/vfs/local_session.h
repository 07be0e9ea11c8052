// The storage engine's session: the SQL engine's abstract session over the
// database data that serves its database. "MEMORY" and "TEMP" (exact names)
// reach the process's in-memory and temporary database data; any other name
// is a database file, served by one disk database data per file and session
// name, found in the process-wide list or made there on first use.
//
// What must stay true:
//  1. Finding, making and freeing database data runs under the list's lock,
//     so two threads never make two objects for one file and session name.
//  2. A failed connect leaves the session disconnected and frees a database
//     data that no session uses; a wrong password disconnects before 20298.
//  3. A session object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sqlbase/cursor.h"

namespace nelvo::vfs {

class TVFSDatabaseData;

class TVFSLocalSession : public sql::TVFSBaseSession {
 public:
  TVFSLocalSession() = default;
  // Disconnects.
  ~TVFSLocalSession() override;

  bool GetConnected() override { return m_data != nullptr; }
  void SetConnected(bool connected) override;  // 20298
  bool GetFreeSpaceFlag() override;
  void SetFreeSpaceFlag(bool value) override;
  void CreateDatabase() override;  // 20092
  void DeleteDatabase() override {}
  void RenameDatabase(const std::string&) override {}
  void GetTableNames(sql::TStringList& names) override;
  bool TableExists(const std::string& name) override;
  void StartTransaction() override { InTransaction = true; }
  void Commit(bool flush) override;  // 20229
  void Rollback() override;          // 20229
  std::int32_t FlushDatabase() override;

  const sql::TVFSPassword& GetPasswordRecord() const { return Password; }
  void TruncateDatabaseFile();
  std::int32_t GetActiveSessionCount();
  // The database data while connected, nil otherwise.
  TVFSDatabaseData* DatabaseData() const { return m_data; }

  // Under the list's lock: the matching database data, made when none.
  TVFSDatabaseData* GetDatabaseData();
  TVFSDatabaseData* FindDatabaseData();
  TVFSDatabaseData* CreateDatabaseData();
  bool MatchesDatabaseData(TVFSDatabaseData& data) const;

 private:
  void connect();
  void disconnect();
  template <typename Body>
  auto with_database_data(Body&& body);
  TVFSDatabaseData* m_data = nullptr;
};

}  // namespace nelvo::vfs
