// Table metadata: field, index and constraint definitions, their lists and
// their stored forms (little-endian; every item read and written under its
// own error code, so a short or damaged stream names the item it broke in).
//
// Lists own their definitions. Reading checks every count and length against
// what remains of the stream before it allocates.
//
// Threads: a list belongs to its table or cursor and is used by one thread
// at a time; no lock.
//
// Invariants:
//  1. A list's Generation moves on with every change of the list and every
//     offset calculation, so whatever was derived from its layout is known
//     stale once it differs.
//  2. Names are found without regard to case; each list owns its
//     definitions and frees them when cleared or destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/expression.h"
#include "sqlbase/streams.h"
#include "sqlbase/types.h"
#include "sqlbase/variant.h"

namespace nelvo::sql {

class TVFSConstraintDef;

class TVFSMetaObjectDef {
 public:
  virtual ~TVFSMetaObjectDef() = default;
  virtual void Assign(const TVFSMetaObjectDef& other);
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream) const;
  virtual const char* ClassName() const { return "TVFSMetaObjectDef"; }
  // This definition as a constraint, nil for any other (what dynamic_cast
  // answers, asked for every constraint a cursor copies at its open).
  virtual const TVFSConstraintDef* AsConstraintDef() const { return nullptr; }

  std::string Name;  // at most 255 one-byte characters
  std::int32_t ObjectID = -1;
};

enum TVFSCompressionAlgorithm : std::uint8_t { acNone = 0 };

class TVFSFieldDef : public TVFSMetaObjectDef {
 public:
  void Assign(const TVFSMetaObjectDef& other) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  const char* ClassName() const override { return "TVFSFieldDef"; }

  void SetDataType(TVFSAdvancedFieldType type, std::int32_t size);  // 30007 without a base type
  void CalculateDataSizes();
  void RebuildDefaultValueExpression();

  TVFSBaseFieldType BaseFieldType = 0;
  TVFSAdvancedFieldType AdvancedFieldType = 0;
  std::int32_t Size = 0;
  std::int32_t DataSize = 0;
  std::int32_t MemoryDataSize = 0;
  std::int32_t Offset = 0;
  std::int32_t MemoryOffset = 0;
  std::int32_t FieldNo = 0;
  TVFSVariant DefaultValue;
  std::unique_ptr<TVFSExpression> DefaultValueExpression;
  std::uint8_t BlobCompressionAlgorithm = acNone;
  std::uint8_t BlobCompressionMode = 0;
  std::int32_t BlobBlockSize = 102400;
  std::int64_t AutoincIncrement = 1;
  std::int64_t AutoincInitialValue = 0;
  std::int64_t AutoincMinValue = 0;
  std::int64_t AutoincMaxValue = INT64_MAX;
  bool AutoincCycled = false;
};

struct TVFSIndexColumn {
  WideString FieldName;
  bool Descending = false;
  bool CaseInsensitive = false;
  std::int32_t MaxIndexedSize = 20;
};

class TVFSIndexDef : public TVFSMetaObjectDef {
 public:
  void Assign(const TVFSMetaObjectDef& other) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  const char* ClassName() const override { return "TVFSIndexDef"; }

  TVFSIndexColumn& GetColumn(std::int32_t i) { return Columns.at(static_cast<std::size_t>(i)); }
  const TVFSIndexColumn& GetColumn(std::int32_t i) const { return Columns.at(static_cast<std::size_t>(i)); }
  std::int32_t GetColumnCount() const { return static_cast<std::int32_t>(Columns.size()); }
  void SetColumnCount(std::int32_t n);
  // "DESC" marks a descending column, "NO_CASE" a case-insensitive one
  // (exact comparisons); 10278/10279 for lists of different lengths.
  void SetColumns(const std::vector<WideString>& names, const std::vector<std::string>& orders,
                  const std::vector<std::string>& cases);

  std::uint8_t IndexType = 0;
  std::vector<TVFSIndexColumn> Columns;
  bool Unique = false;
  bool Primary = false;
  std::int32_t RootPageNo = -1;
  bool Temporary = false;
  std::int32_t SessionID = -1;
  std::int32_t ChangeCount = 0;
};

struct TVFSConstraintColumn {
  std::string Name;
  std::int32_t ObjectID = 0;
  bool operator==(const TVFSConstraintColumn&) const = default;
};

namespace ck {
enum : std::uint8_t { Primary = 0, Unique = 2, NotNull = 3, Check = 4 };
}

class TVFSConstraintDef : public TVFSMetaObjectDef {
 public:
  void Assign(const TVFSMetaObjectDef& other) override;
  const char* ClassName() const override { return "TVFSConstraintDef"; }
  const TVFSConstraintDef* AsConstraintDef() const override { return this; }

  std::uint8_t ConstraintType = 0;
  TVFSConstraintColumn ReservedRef1;
  TVFSConstraintColumn ReservedRef2;
  TVFSConstraintColumn TargetRef;
};

class TVFSConstraintDefNotNull : public TVFSConstraintDef {
 public:
  TVFSConstraintDefNotNull() { ConstraintType = ck::NotNull; }
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  const char* ClassName() const override { return "TVFSConstraintDefNotNull"; }
};

class TVFSConstraintDefCheck : public TVFSConstraintDef {
 public:
  TVFSConstraintDefCheck() { ConstraintType = ck::Check; }
  void Assign(const TVFSMetaObjectDef& other) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  const char* ClassName() const override { return "TVFSConstraintDefCheck"; }

  TVFSVariant MinValue;
  TVFSVariant MaxValue;
};

class TVFSConstraintDefUnique : public TVFSConstraintDef {
 public:
  TVFSConstraintDefUnique() { ConstraintType = ck::Unique; }
  void Assign(const TVFSMetaObjectDef& other) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  const char* ClassName() const override { return "TVFSConstraintDefUnique"; }

  std::vector<TVFSConstraintColumn> KeyColumns;
};

class TVFSConstraintDefPrimary : public TVFSConstraintDefUnique {
 public:
  TVFSConstraintDefPrimary() { ConstraintType = ck::Primary; }
  const char* ClassName() const override { return "TVFSConstraintDefPrimary"; }
};

class TVFSMetaObjectDefs {
 public:
  virtual ~TVFSMetaObjectDefs() = default;
  virtual std::int32_t GetCount() const { return static_cast<std::int32_t>(m_items.size()); }
  virtual std::int32_t Add(std::unique_ptr<TVFSMetaObjectDef> def);
  virtual TVFSMetaObjectDef* InternalAddCreated();  // 30339 in the base
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream) const;
  virtual void Assign(const TVFSMetaObjectDefs& other);
  virtual void Delete(std::int32_t index);
  virtual void Insert(std::int32_t index, std::unique_ptr<TVFSMetaObjectDef> def);
  virtual void Move(std::int32_t current, std::int32_t target);
  virtual void Clear();
  virtual const char* ClassName() const { return "TVFSMetaObjectDefs"; }

  // Asked for every field of every row: inline, the error out of line.
  TVFSMetaObjectDef* GetItem(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_items.size()) [[unlikely]]
      bad_index(index);
    return m_items[static_cast<std::size_t>(index)].get();
  }
  void SetItem(std::int32_t index, std::unique_ptr<TVFSMetaObjectDef> def);
  std::int32_t IndexOfName(const std::string& name) const;
  TVFSMetaObjectDef* FindByName(const std::string& name) const;
  std::int32_t IndexOfObjectID(std::int32_t id) const;
  TVFSMetaObjectDef* FindByObjectID(std::int32_t id) const;
  std::int32_t LoadedCount() const { return m_loaded_count; }
  // Moves on with every change of the list and every offset calculation:
  // what is derived from a list's layout stays valid while it stands still.
  std::uint64_t Generation() const { return m_generation; }

 protected:
  // Clears the list and reads the count (10159 for a negative one).
  std::int32_t load_count(TStream& stream);
  // load_count, then that many definitions, each read into the one
  // InternalAddCreated adds.
  void load_created(TStream& stream);
  // Adds `def` through Add and hands it back.
  template <class Def>
  Def* add_owned(std::unique_ptr<Def> def) {
    Def* raw = def.get();
    Add(std::move(def));
    return raw;
  }
  [[noreturn]] static void bad_index(std::int32_t index);  // std::out_of_range

  std::vector<std::unique_ptr<TVFSMetaObjectDef>> m_items;
  std::int32_t m_loaded_count = 0;
  std::uint64_t m_generation = 0;
};

class TVFSFieldDefs : public TVFSMetaObjectDefs {
 public:
  TVFSMetaObjectDef* InternalAddCreated() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  const char* ClassName() const override { return "TVFSFieldDefs"; }
  virtual void CalculateOffsets();

  TVFSFieldDef* GetItem(std::int32_t i) const { return static_cast<TVFSFieldDef*>(TVFSMetaObjectDefs::GetItem(i)); }
  TVFSFieldDef* AddFieldDef() { return static_cast<TVFSFieldDef*>(InternalAddCreated()); }
  TVFSFieldDef* FindByName(const std::string& name) const {
    return static_cast<TVFSFieldDef*>(TVFSMetaObjectDefs::FindByName(name));
  }
  std::int32_t NullFlagBytes() const { return (GetCount() + 7) / 8; }
  std::int32_t GetRecordSize() const;
  std::int32_t GetMemoryRecordSize() const;
};

class TVFSIndexDefs : public TVFSMetaObjectDefs {
 public:
  TVFSMetaObjectDef* InternalAddCreated() override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  const char* ClassName() const override { return "TVFSIndexDefs"; }
  virtual TVFSIndexDef* GetIndexDef(std::int32_t i) const {
    return static_cast<TVFSIndexDef*>(TVFSMetaObjectDefs::GetItem(i));
  }
  virtual void SetIndexDef(std::int32_t i, std::unique_ptr<TVFSIndexDef> def) { SetItem(i, std::move(def)); }

  TVFSIndexDef* AddIndexDef() { return static_cast<TVFSIndexDef*>(InternalAddCreated()); }
  TVFSIndexDef* FindByName(const std::string& name) const {
    return static_cast<TVFSIndexDef*>(TVFSMetaObjectDefs::FindByName(name));
  }
  // Object id of the first index serving that ordering, -1 when none.
  std::int32_t FindIndexForFields(const std::vector<WideString>* names, const std::vector<std::string>* orders,
                                  const std::vector<std::string>* cases, std::int32_t session_id,
                                  const TVFSFieldDefs& field_defs) const;
  bool HasIndexForFields(const std::vector<WideString>* names, const std::vector<std::string>* orders,
                         const std::vector<std::string>* cases, std::int32_t session_id,
                         const TVFSFieldDefs& field_defs) const {
    return FindIndexForFields(names, orders, cases, session_id, field_defs) != -1;
  }
};

class TVFSConstraintDefs : public TVFSMetaObjectDefs {
 public:
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  void Assign(const TVFSMetaObjectDefs& other) override;
  const char* ClassName() const override { return "TVFSConstraintDefs"; }

  TVFSConstraintDef* GetItem(std::int32_t i) const {
    return static_cast<TVFSConstraintDef*>(TVFSMetaObjectDefs::GetItem(i));
  }
  TVFSConstraintDefNotNull* AddNotNull();
  TVFSConstraintDefCheck* AddCheck();
  TVFSConstraintDefPrimary* AddPrimary();
  TVFSConstraintDefUnique* AddUnique();

 private:
  TVFSConstraintDef* add_kind(std::uint8_t kind);
};

}  // namespace nelvo::sql
