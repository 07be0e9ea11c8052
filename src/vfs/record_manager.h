// The record manager contract every kind of table implements (records in
// storage order, addressed by a 6-byte record id, read through one request
// record), and the record bitmap: a cursor's cache of which records satisfy
// its filter, range or key restriction.
//
// Record ids order by the int32 (signed), then the uint16 (unsigned).
// Concurrency: neither class locks; both run under the database data's lock.
#pragma once

#include <cstdint>

#include "sqlbase/containers.h"
#include "sqlbase/cursor.h"
#include "vfs/btree_key_path.h"

namespace nelvo::vfs {

class TVFSTableData;
using sql::TVFSRecordID;

enum TVFSGetRecordMode : std::uint8_t { grmCurrent = 0, grmNext = 1, grmPrior = 2 };
// Answers of a get-record request.
enum : std::uint8_t { grOK = 0, grBOF = 1, grEOF = 2, grNotFound = 3 };

// -1, 0, 1 in record-id order.
int CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b);

struct TVFSNavigationInfo {
  std::uint8_t Mode = grmCurrent;
  std::int32_t IndexID = -1;  // -1: storage order
  TVFSRecordID RecordID;      // in: the current record; out: the one reached
  void* RecordBuffer = nullptr;  // receives the record; nil: only move
  bool BeforeFirst = false;
  bool AfterLast = false;
  std::uint8_t Result = grOK;
};

class TVFSBaseRecordManager {
 public:
  TVFSBaseRecordManager() = default;
  virtual ~TVFSBaseRecordManager() = default;
  TVFSBaseRecordManager(const TVFSBaseRecordManager&) = delete;
  TVFSBaseRecordManager& operator=(const TVFSBaseRecordManager&) = delete;

  // Afterwards no record, RecordCount 0.
  virtual void EmptyTable(std::int32_t session) = 0;
  // Stores an in-memory record buffer; raises RecordCount and UpdateCounter;
  // false instead of raising on any failure.
  virtual bool InsertRecord(std::int32_t session, const void* record_buffer, TVFSRecordID& record_id) = 0;
  // false when the record is not there; UpdateCounter raised on success.
  virtual bool UpdateRecord(std::int32_t session, const void* record_buffer, const TVFSRecordID& record_id) = 0;
  virtual bool DeleteRecord(std::int32_t session, const TVFSRecordID& record_id) = 0;
  // In storage order; IndexID is ignored. An empty table answers 2 whatever
  // the mode; see TVFSNavigationInfo for the rest.
  virtual void GetRecord(std::int32_t session, TVFSNavigationInfo& info) = 0;
  virtual int CompareRecordIDs(const TVFSRecordID& a, const TVFSRecordID& b) { return vfs::CompareRecordIDs(a, b); }
  // A coarse 1-based position in storage order (cost estimates only); -1
  // when the record is not in the table.
  virtual std::int64_t RecordIDToRecordNo(std::int32_t session, const TVFSRecordID& record_id) = 0;

  std::int64_t RecordCount = 0;
  std::int32_t UpdateCounter = 0;
  std::int32_t RecordSize = 0;
};

class TVFSRecordBitmap final : public sql::TVFSRecordBitmap {
 public:
  explicit TVFSRecordBitmap(TVFSTableData* table_data);  // 10425 without one

  void SetSize(std::int64_t n);
  void Clear() override;
  bool IsStale() const;
  std::int64_t GetCount() const { return Bits.SetCount(); }
  void Include(const TVFSRecordID& id) { set_record(id, true); }
  void Exclude(const TVFSRecordID& id) { set_record(id, false); }
  void IncludeKeyPath(std::int32_t index_id, const TVFSKeyPath& path) { set_path(index_id, path, true); }
  void ExcludeKeyPath(std::int32_t index_id, const TVFSKeyPath& path) { set_path(index_id, path, false); }
  void IncludeAll() { Bits.SetAll(); }
  bool ContainsKeyPath(std::int32_t index_id, const TVFSKeyPath& path) const;
  // 1-based rank of the record's bit among the set ones; -1 past the bits.
  std::int64_t GetRecNoByRecordID(const TVFSRecordID& id) const;
  std::int64_t GetRecNoByKeyPath(std::int32_t index_id, const TVFSKeyPath& path) const;
  // rec_no is 1-based.
  void GetRecordIDByRecNo(TVFSRecordID& id, std::int64_t rec_no) const;
  void GetKeyPathByRecNo(std::int32_t index_id, TVFSKeyPath& path, std::int64_t rec_no) const;
  bool FindRecordID(bool from_start, bool forward, TVFSRecordID& id, const TVFSRecordID& current) const;
  bool FindKeyPath(bool from_start, bool forward, std::int32_t index_id, TVFSKeyPath& path,
                   const TVFSKeyPath* current) const;

  sql::TVFSBitsArray Bits;
  TVFSTableData* TableData;
  bool Valid = false;
  bool IndexOrdered = false;
  std::int32_t UpdateCounter = -1;

 private:
  void set_record(const TVFSRecordID& id, bool value);
  void set_path(std::int32_t index_id, const TVFSKeyPath& path, bool value);
  void set_bit(std::int64_t bit, bool value);
  std::int64_t rank(std::int64_t bit) const;
  bool find(bool from_start, bool forward, std::int64_t start, std::int64_t& found) const;
};

}  // namespace nelvo::vfs
