#include "sql/table.h"

#include "sql/base/excepts.h"

namespace nelvo::sql {

namespace {
[[noreturn]] void not_yet() { Raise(30039, "Not implemented yet"); }
}  // namespace

std::function<void(const char* step)> g_table_probe;

void TVFSAdvFieldDef::Assign(const TVFSAdvFieldDef&) { not_yet(); }
TVFSAdvFieldDef* TVFSAdvFieldDefs::AddNew() { not_yet(); }
void TVFSAdvFieldDefs::Add(const std::string&, TVFSAdvancedFieldType, std::int32_t, bool, std::uint8_t, std::uint8_t) { not_yet(); }
TVFSAdvFieldDef* TVFSAdvFieldDefs::FindByName(const std::string&) const { not_yet(); }
void TVFSAdvFieldDefs::DeleteByName(const std::string&) { not_yet(); }
void TVFSAdvFieldDefs::Assign(const TVFSAdvFieldDefs&) { not_yet(); }
void TVFSAdvIndexDef::Assign(const TVFSAdvIndexDef&) { not_yet(); }
TVFSAdvIndexDef* TVFSAdvIndexDefs::AddNew() { not_yet(); }
void TVFSAdvIndexDefs::Assign(const TVFSAdvIndexDefs&, bool) { not_yet(); }

void AdvFieldDefsFromFieldDefs(const TFieldDefs&, TVFSAdvFieldDefs&) { not_yet(); }
void FieldDefsFromAdvFieldDefs(const TVFSAdvFieldDefs&, TFieldDefs&) { not_yet(); }
void EngineFieldDefsFromFieldDefs(const TFieldDefs&, TVFSFieldDefs&) { not_yet(); }
void EngineDefsFromAdvFieldDefs(const TVFSAdvFieldDefs&, TVFSFieldDefs&, const TVFSIndexDefs&, bool, TVFSConstraintDefs&) { not_yet(); }
TVFSConstraintDef* CreateConstraintFromIndexDef(const TVFSIndexDef&, TVFSConstraintDefs&) { not_yet(); }
void AdvFieldDefsFromEngine(const TVFSFieldDefs&, const TVFSFieldDefs&, const TVFSConstraintDefs&, TVFSAdvFieldDefs&) { not_yet(); }
void FieldDefsFromEngine(const TVFSFieldDefs&, const TVFSConstraintDefs&, TFieldDefs&) { not_yet(); }
void AdvIndexDefsFromIndexDefs(const TIndexDefs&, TVFSAdvIndexDefs&) { not_yet(); }
void IndexDefsFromAdvIndexDefs(const TVFSAdvIndexDefs&, TIndexDefs&) { not_yet(); }
void EngineIndexDefsFromAdv(const TVFSAdvIndexDefs&, const TFieldDefs&, TVFSIndexDefs&) { not_yet(); }
void ParseIndexDef(const std::string&, const std::string&, TIndexOptions, bool, const std::string&, const std::string&,
                   const std::string&, const TFieldDefs&, TVFSIndexDef&) { not_yet(); }
void AdvIndexDefsFromEngine(const TVFSIndexDefs&, TVFSAdvIndexDefs&) { not_yet(); }
bool FieldDefsHaveName(const TFieldDefs&, const std::string&) { not_yet(); }

bool CopyTableData(TDataSet*, TDataSet&, TDataSet&, std::int32_t, std::int32_t, const TVFSProgressEvent&, bool, bool,
                   bool&, std::string&) { not_yet(); }

TVFSTable::TVFSTable(TComponent* owner) : TVFSDataSet(owner) {}
TVFSTable::~TVFSTable() = default;
void TVFSTable::SetTableName(const std::string& name) { CheckInactive(); m_table_name = name; }
bool TVFSTable::Exists() { return false; }
void TVFSTable::SetIndexName(const std::string&) { not_yet(); }
void TVFSTable::SetIndexFieldNames(const std::string&) { not_yet(); }
TIndexDefs& TVFSTable::IndexDefs() { return IndexDefsList(); }
void TVFSTable::SetTemporary(bool value) { CheckInactive(); m_temporary = value; if (value) SetDatabaseName("TEMP"); }
void TVFSTable::CreateTable() { not_yet(); }
void TVFSTable::DeleteTable() { not_yet(); }
void TVFSTable::EmptyTable() { not_yet(); }
void TVFSTable::RenameTable(const std::string&) { not_yet(); }
void TVFSTable::RenameField(const std::string&, const std::string&) { not_yet(); }
void TVFSTable::AddIndex(const std::string&, const std::string&, TIndexOptions, const std::string&, const std::string&) { not_yet(); }
void TVFSTable::DeleteIndex(const std::string&) { not_yet(); }
bool TVFSTable::RestructureTable() { not_yet(); }
bool TVFSTable::RestructureTable(std::string&) { not_yet(); }
bool TVFSTable::ImportTable(TDataSet&, std::string&, const TIndexDefs*) { not_yet(); }
bool TVFSTable::CopyTable(const std::string&, std::string&, bool&, const std::string&, const std::string&, bool, bool,
                          bool, std::int32_t, std::int32_t) { not_yet(); }
void TVFSTable::PrepareRepair() { not_yet(); }
void TVFSTable::SetRangeStart() { not_yet(); }
void TVFSTable::SetRangeEnd() { not_yet(); }
void TVFSTable::ApplyRange() { not_yet(); }
void TVFSTable::CancelRange() { not_yet(); }
TField& TVFSTable::GetIndexField(std::int32_t) { not_yet(); }
std::int64_t TVFSTable::GetLastAutoincValue(std::int32_t) { not_yet(); }
std::int64_t TVFSTable::GetLastAutoincValue(const std::string&) { not_yet(); }
void TVFSTable::CreateTemporaryIndex(const std::vector<WideString>&, const TStringList&, const TStringList&, std::string&) { not_yet(); }
bool TVFSTable::HasIndexFor(const std::vector<WideString>&, const TStringList&, const TStringList&) { not_yet(); }
void TVFSTable::AddAndSelectTemporaryIndex(const std::vector<WideString>&, const TStringList&, const TStringList&) { not_yet(); }
void TVFSTable::UseIndexOf(TVFSTable&) { not_yet(); }
TVFSCursor* TVFSTable::CreateCursor() { not_yet(); }
void TVFSTable::CursorOpened() {}
void TVFSTable::InternalInitFieldDefs() { TVFSDataSet::InternalInitFieldDefs(); }

}  // namespace nelvo::sql
