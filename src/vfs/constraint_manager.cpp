/*
 * Builds key constraints from index definitions, ties constraints to the object ids of their
 * fields and indexes, and tests record buffers against the resulting list. Resolving has to come
 * before checking: ResolveConstraint looks things up by name and stores ids, and CheckConstraints
 * then works from those ids. AddIndexConstraint creates, numbers, resolves and stores a key
 * constraint in one call, while definitions that enter the list another way depend on
 * ResolveConstraints and, if unnamed, GenerateConstraintNames. Failures are raised as engine
 * errors, which CheckConstraints can turn into a false result.
 */
#include "vfs/constraint_manager.h"

#include "sqlbase/containers.h"
#include "sqlbase/convert.h"
#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "vfs/database_data.h"
#include "vfs/file_format.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

using sql::EVFSException;
using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSConstraintDef;

std::unique_ptr<TVFSConstraintDef> CreateConstraintFromIndexDef(const sql::TVFSIndexDef& index_def,
                                                                const sql::TVFSConstraintDefs& /*defs*/) {
  std::unique_ptr<sql::TVFSConstraintDefUnique> def;
  // Primary is tested first, so an index with both flags set yields a primary key and not a unique
  // constraint.
  if (index_def.Primary) {
    def = std::make_unique<sql::TVFSConstraintDefPrimary>();
    def->Name = "C_PK";
  } else if (index_def.Unique) {
    def = std::make_unique<sql::TVFSConstraintDefUnique>();
    def->Name = "C_Unique";
  } else {
    return nullptr;
  }
  // A primary index on columns A and B ends up as "C_PK$A$B". The column ids stay 0 here until
  // ResolveConstraint fills them in.
  for (const auto& column : index_def.Columns) {
    const std::string name = wide_to_ansi(column.FieldName);
    def->Name += "$" + name;
    def->KeyColumns.push_back({name.substr(0, 255), 0});
  }
  def->Name = def->Name.substr(0, 255);
  // Both halves of the reference matter: ResolveConstraint finds the index by name, and
  // DropIndexConstraint later matches it by id.
  def->TargetRef = {index_def.Name, index_def.ObjectID};
  return def;
}

// Rebuilds the constraint from the index just to obtain its name, without consulting the manager's
// list. An index that is neither primary nor unique has no such constraint, so its own name is
// reported under 30320.
void RaiseDuplicateKey(const sql::TVFSIndexDef& index_def) {
  const sql::TVFSConstraintDefs none;
  const std::unique_ptr<TVFSConstraintDef> def = CreateConstraintFromIndexDef(index_def, none);
  const std::string name = def ? def->Name : index_def.Name;
  if (index_def.Primary) RaiseFmt(30319, "Primary Key constraint '%s' violated. Duplicate found.", name);
  RaiseFmt(30320, "Constraint unique '%s' violated. Duplicate found.", name);
}

// Overwrites the ids in place as names are found. If a later key column is missing, the index id
// and the earlier columns' ids have already been changed when the error is raised.
void TVFSBaseConstraintManager::ResolveConstraint(TVFSConstraintDef& def) {
  // Without a field manager the pointer is null, and the lookups below then report the field as
  // not found.
  const sql::TVFSFieldDefs* fields = TableData.FieldManager ? &TableData.FieldManager->FieldDefs : nullptr;
  switch (def.ConstraintType) {
    case sql::ck::Primary:
    case sql::ck::Unique: {
      const bool primary = def.ConstraintType == sql::ck::Primary;
      const auto* index = TableData.IndexManager ? TableData.IndexManager->IndexDefs.FindByName(def.TargetRef.Name) : nullptr;
      if (!index) RaiseFmt(primary ? 30325 : 30326, "Index '%s' not found", def.TargetRef.Name);
      def.TargetRef.ObjectID = index->ObjectID;
      for (auto& column : static_cast<sql::TVFSConstraintDefUnique&>(def).KeyColumns) {
        const auto* field = fields ? fields->FindByName(column.Name) : nullptr;
        if (!field) RaiseFmt(primary ? 30331 : 30332, "Field '%s' not found", column.Name);
        column.ObjectID = field->ObjectID;
      }
      break;
    }
    case sql::ck::NotNull:
    case sql::ck::Check: {
      const auto* field = fields ? fields->FindByName(def.TargetRef.Name) : nullptr;
      if (!field) RaiseFmt(30027, "Field '%s' not found", def.TargetRef.Name);
      def.TargetRef.ObjectID = field->ObjectID;
      break;
    }
    default:
      Raise(30037, "Not implemented yet");
  }
}

void TVFSBaseConstraintManager::ResolveConstraints() {
  for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) ResolveConstraint(*ConstraintDefs.GetItem(i));
}

void TVFSBaseConstraintManager::GenerateConstraintNames() {
  for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    TVFSConstraintDef& def = *ConstraintDefs.GetItem(i);
    // Named definitions are skipped, so a second run leaves the names from the first untouched.
    if (!def.Name.empty()) continue;
    std::string base;
    if (def.ConstraintType == sql::ck::NotNull) base = "$C_NotNull$";
    else if (def.ConstraintType == sql::ck::Check) base = "$C_Check$";
    else Raise(30038, "Not implemented yet");
    base += def.ReservedRef2.Name + "$" + def.TargetRef.Name;
    // A not-null constraint with "T" in ReservedRef2 and target field "F" starts as
    // "$C_NotNull$T$F". While the name is taken, a new random number is appended to the base and
    // not to the last attempt, so the name doesn't grow with retries.
    std::string name = base;
    while (ConstraintDefs.FindByName(name)) name = base + std::to_string(TVFSRandom::Instance().Next(65535));
    def.Name = name.substr(0, 255);
  }
}

// The index must already be among the index manager's definitions, because resolving looks it up
// by name. Resolving precedes Add, so a failure leaves the list unchanged, although an object id
// has been drawn by then.
void TVFSBaseConstraintManager::AddIndexConstraint(const sql::TVFSIndexDef& index_def) {
  std::unique_ptr<TVFSConstraintDef> def = CreateConstraintFromIndexDef(index_def, ConstraintDefs);
  if (!def) return;
  def->ObjectID = TableData.DatabaseData.GetNextObjectID();
  def->ReservedRef2.Name = wide_to_ansi(TableData.TableName);
  ResolveConstraint(*def);
  ConstraintDefs.Add(std::move(def));
}

void TVFSBaseConstraintManager::DropIndexConstraint(std::int32_t index_id) {
  for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    const TVFSConstraintDef& def = *ConstraintDefs.GetItem(i);
    // The type is tested as well as the id because not-null and check constraints keep a field's
    // id in TargetRef, not an index's.
    if ((def.ConstraintType == sql::ck::Primary || def.ConstraintType == sql::ck::Unique) &&
        def.TargetRef.ObjectID == index_id) {
      ConstraintDefs.Delete(i);
      return;
    }
  }
}

bool TVFSBaseConstraintManager::CheckConstraints(std::int32_t session, const void* record_buffer, bool check_keys,
                                                 bool raise_errors, const TVFSRecordID& current_record_id,
                                                 bool is_insert, const void* old_record_buffer,
                                                 bool refuse_repeats) {
  // This sits outside the try block, so a null buffer raises even when raise_errors is false.
  if (!record_buffer) Raise(10003, "Nil pointer occured");
  const sql::TVFSFieldDefs& fields = TableData.FieldManager->FieldDefs;
  const auto* bytes = static_cast<const unsigned char*>(record_buffer);
  for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
    const TVFSConstraintDef& def = *ConstraintDefs.GetItem(i);
    try {
      switch (def.ConstraintType) {
        case sql::ck::Primary:
        case sql::ck::Unique: {
          // Without check_keys both key tests are skipped, the null test of a primary key
          // included.
          if (!check_keys) break;
          const bool primary = def.ConstraintType == sql::ck::Primary;
          if (primary) {
            // A set bit marks a null field. The flag survives only if all key columns are null:
            // for a key on A and B, a null A with B = 5 passes this test.
            bool all_null = true;
            const auto& columns = static_cast<const sql::TVFSConstraintDefUnique&>(def).KeyColumns;
            for (const auto& column : columns) {
              const std::int32_t no = fields.IndexOfObjectID(column.ObjectID);
              if (no < 0) RaiseFmt(30329, "Field #%d not found", column.ObjectID);
              if (!sql::GetBufferBit(no, record_buffer)) all_null = false;
            }
            if (all_null) {
              // The columns' names for the message only (each was found above).
              std::string names;
              for (const auto& column : columns)
                names += (names.empty() ? "" : ",") + fields.GetItem(fields.IndexOfObjectID(column.ObjectID))->Name;
              RaiseFmt(30330, "Constraint '%s' violated. Value in field '%s' cannot be null", def.Name, names);
            }
          }
          // The index is addressed by the id that ResolveConstraint stored. When refuse_repeats is
          // false, the duplicate lookup isn't run at all.
          if (refuse_repeats && TableData.HasDuplicateKey(session, def.TargetRef.ObjectID, current_record_id, is_insert,
                                        old_record_buffer, record_buffer)) {
            if (primary) RaiseFmt(30319, "Primary Key constraint '%s' violated. Duplicate found.", def.Name);
            RaiseFmt(30320, "Constraint unique '%s' violated. Duplicate found.", def.Name);
          }
          break;
        }
        case sql::ck::NotNull: {
          const std::int32_t no = fields.IndexOfObjectID(def.TargetRef.ObjectID);
          if (no < 0) RaiseFmt(30024, "Field #%d not found", def.TargetRef.ObjectID);
          if (sql::GetBufferBit(no, record_buffer))
            RaiseFmt(30026, "Constraint '%s' violated. Value in field '%s' cannot be null", def.Name,
                     fields.GetItem(no)->Name);
          break;
        }
        case sql::ck::Check: {
          const std::int32_t no = fields.IndexOfObjectID(def.TargetRef.ObjectID);
          if (no < 0) RaiseFmt(30028, "Field #%d not found", def.TargetRef.ObjectID);
          // A null value satisfies a check constraint; refusing nulls is left to a not-null
          // constraint on the field.
          if (sql::GetBufferBit(no, record_buffer)) break;
          const sql::TVFSFieldDef& field = *fields.GetItem(no);
          const auto& check = static_cast<const sql::TVFSConstraintDefCheck&>(def);
          const void* value = bytes + field.MemoryOffset;
          // A null bound leaves that side open. The bound is the first operand, so 2 means it
          // exceeds the value: a minimum of 10 against 7 gives 2 and raises.
          if (!check.MinValue.IsNull() &&
              sql::CompareValueBuffers(check.MinValue.Data(), value, check.MinValue.DataType(), field.BaseFieldType,
                                       false, false, -1, false) == 2)
            RaiseFmt(30029, "Constraint '%s' violated. Value in field '%s' cannot be lower than '%s'", def.Name,
                     field.Name, check.MinValue.GetAsString());
          // Here 1 means the bound is below the value, as with a maximum of 20 against 25.
          if (!check.MaxValue.IsNull() &&
              sql::CompareValueBuffers(check.MaxValue.Data(), value, check.MaxValue.DataType(), field.BaseFieldType,
                                       false, false, -1, false) == 1)
            RaiseFmt(30030, "Constraint '%s' violated. Value in field '%s' cannot be greater than '%s'", def.Name,
                     field.Name, check.MaxValue.GetAsString());
          break;
        }
        default:
          Raise(30036, "Not implemented yet");
      }
    } catch (const EVFSException&) {
      // Missing fields and unknown constraint types raise the same exception class as violations,
      // so they too become false when raise_errors is off. Other exception types pass through.
      if (raise_errors) throw;
      return false;
    }
  }
  return true;
}

}  // namespace nelvo::vfs
