// The constraint manager every table data owns: the table's NOT NULL, CHECK,
// UNIQUE and PRIMARY KEY definitions, bound to their field or index by object
// id, named when unnamed, and checked against a record buffer before an
// insert or update.
//
// Concurrency: no lock of its own; callers hold the database data's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "sqlbase/cursor.h"
#include "sqlbase/metadata.h"
#include "vfs/record_manager.h"

namespace nelvo::vfs {

class TVFSTableData;

// A PRIMARY KEY ("C_PK") or UNIQUE ("C_Unique") constraint for a primary or
// unique index, named with "$" and each column's name, targeted at the
// index; nil for other indexes.
std::unique_ptr<sql::TVFSConstraintDef> CreateConstraintFromIndexDef(const sql::TVFSIndexDef& index_def,
                                                                     const sql::TVFSConstraintDefs& defs);

// What an insert of a duplicate key raises for the constraint of a primary
// (30319) or unique (30320) index, named as that constraint is named.
[[noreturn]] void RaiseDuplicateKey(const sql::TVFSIndexDef& index_def);

class TVFSBaseConstraintManager {
 public:
  explicit TVFSBaseConstraintManager(TVFSTableData& table_data) : TableData(table_data) {}
  TVFSBaseConstraintManager(const TVFSBaseConstraintManager&) = delete;
  TVFSBaseConstraintManager& operator=(const TVFSBaseConstraintManager&) = delete;

  void LoadFromStream(sql::TStream& stream) { ConstraintDefs.LoadFromStream(stream); }
  void SaveToStream(sql::TStream& stream) const { ConstraintDefs.SaveToStream(stream); }
  void ResolveConstraint(sql::TVFSConstraintDef& def);
  void ResolveConstraints();
  void GenerateConstraintNames();
  void AddIndexConstraint(const sql::TVFSIndexDef& index_def);
  void DropIndexConstraint(std::int32_t index_id);
  // True when the record satisfies every constraint; the first violation
  // raises when raise_errors, else answers false. The buffer is not changed.
  // Without refuse_repeats a key already in a unique or primary index
  // passes (a primary key still may not be NULL).
  bool CheckConstraints(std::int32_t session, const void* record_buffer, bool check_keys, bool raise_errors,
                        const TVFSRecordID& current_record_id, bool is_insert, const void* old_record_buffer,
                        bool refuse_repeats = true);

  sql::TVFSConstraintDefs ConstraintDefs;
  TVFSTableData& TableData;
};

}  // namespace nelvo::vfs
