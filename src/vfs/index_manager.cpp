/*
 * Keeps a table's index definitions and the index objects opened from them in step with the
 * records. Callers name an index by its object id; GetIndex returns the open object or makes one
 * from the stored definition, and that object does the tree work. Definition and object hold
 * separate copies of the same data, so a changed root page or column name has to be carried
 * across. Record changes raise ChangeCount in the definitions, which RefreshTemporaryIndexes
 * compares with the record manager's UpdateCounter. Appends may wait in open objects, so closing
 * an index or replacing the definitions settles them first.
 */
#include "vfs/index_manager.h"

#include <algorithm>

#include <fmt/format.h>

#include "sqlbase/excepts.h"
#include "sqlbase/types.h"
#include "vfs/btree_record_index.h"
#include "vfs/database_data.h"
#include "vfs/file_format.h"
#include "vfs/table_data.h"

namespace nelvo::vfs {

using sql::Raise;
using sql::RaiseFmt;
using sql::TVFSIndexDef;

// Eight 16-bit draws are printed as four hex digits each, so a draw of 47 appears as 002F; the
// doubled braces print as single ones. Whether the name is free is for the caller to check, as
// CreateTemporaryIndex does.
std::string GenerateUniqueName(const std::string& prefix) {
  std::uint16_t w[8];
  for (auto& x : w) x = static_cast<std::uint16_t>(TVFSRandom::Instance().Next(65536));
  return prefix + fmt::format("{{{:04X}{:04X}-{:04X}-{:04X}-{:04X}-{:04X}{:04X}{:04X}}}", w[0], w[1], w[2], w[3], w[4],
                              w[5], w[6], w[7]);
}

// --- TVFSIndex ---------------------------------------------------------------------

void TVFSIndex::CreateIndex(sql::TVFSCursor* /*cursor*/, TVFSIndexDef& def) {
  if (&def != &IndexDef) IndexDef.Assign(def);
}

void TVFSIndex::OpenIndex(const TVFSIndexDef& def) {
  if (&def != &IndexDef) IndexDef.Assign(def);
}

// --- TVFSBaseIndexManager ---------------------------------------------------------------

TVFSBaseIndexManager::TVFSBaseIndexManager(TVFSTableData& table_data, TVFSPageManager* temporary_page_manager)
    : TableData(table_data), PageManager(table_data.PageManager), TemporaryPageManager(temporary_page_manager) {}

TVFSBaseIndexManager::~TVFSBaseIndexManager() { OpenIndexes.clear(); }

void TVFSBaseIndexManager::LoadFromStream(sql::TStream& stream) {
  // Settling comes first, while the objects that hold the waiting appends still exist; after the
  // load, indexes are reopened on demand from the new definitions.
  SettleAppends();
  OpenIndexes.clear();
  IndexDefs.LoadFromStream(stream);
}

void TVFSBaseIndexManager::SaveToStream(sql::TStream& stream) const { IndexDefs.SaveToStream(stream); }

void TVFSBaseIndexManager::AssignIndexDefs(const sql::TVFSIndexDefs& defs) {
  // Open objects hold copies of the old definitions.
  SettleAppends();
  OpenIndexes.clear();
  IndexDefs.Assign(defs);
}

std::unique_ptr<TVFSIndex> TVFSBaseIndexManager::NewIndex() { return std::make_unique<TVFSBTreeRecordIndex>(*this); }

TVFSPageManager* TVFSBaseIndexManager::GetIndexPageManager(const TVFSIndex& index) const {
  return index.IndexDef.Temporary ? TemporaryPageManager : PageManager;
}

std::int32_t TVFSBaseIndexManager::FindIndexForFields(const std::vector<WideString>& names,
                                                      const std::vector<std::string>& directions,
                                                      const sql::TVFSFieldDefs& field_defs, std::int32_t session,
                                                      const std::vector<std::string>& cases) const {
  return IndexDefs.FindIndexForFields(&names, &directions, &cases, session, field_defs);
}

std::int32_t TVFSBaseIndexManager::CreateTemporaryIndex(sql::TVFSCursor& cursor, const std::vector<WideString>& names,
                                                        const std::vector<std::string>& directions,
                                                        const std::vector<std::string>& cases) {
  TVFSIndexDef def;
  do {
    def.Name = GenerateUniqueName("TEMPORARY_INDEX_");
  } while (IndexDefs.FindByName(def.Name));
  def.Temporary = true;
  def.Unique = false;
  def.Primary = false;
  def.SetColumns(names, directions, cases);
  def.SessionID = CursorSessionID(&cursor);
  // Stamped with the counter of the records the build is about to read, so the next refresh finds
  // equal counts and leaves the new index alone.
  def.ChangeCount = TableData.RecordManager ? TableData.RecordManager->UpdateCounter : 0;
  return AddIndex(&cursor, def);
}

std::int32_t TVFSBaseIndexManager::FindOrCreateIndexForFields(sql::TVFSCursor& cursor,
                                                              const std::vector<WideString>& names, bool& created,
                                                              const std::vector<std::string>& cases,
                                                              const std::vector<std::string>& directions) {
  created = false;
  const std::int32_t id = FindIndexForFields(names, directions, cursor.FieldDefs, CursorSessionID(&cursor), cases);
  if (id != -1) return id;
  // Set before the build, so it stays true when CreateTemporaryIndex throws.
  created = true;
  return CreateTemporaryIndex(cursor, names, directions, cases);
}

std::int32_t TVFSBaseIndexManager::AddIndex(sql::TVFSCursor* cursor, TVFSIndexDef& def, bool refuse_duplicates) {
  def.ObjectID = TableData.DatabaseData.GetNextObjectID();
  auto copy = std::make_unique<TVFSIndexDef>();
  copy->Assign(def);
  // The stored copy has to be in the list before the build, because BuildIndex finds it by id to
  // record the root page, or to remove it on failure.
  IndexDefs.Add(std::move(copy));
  BuildIndex(cursor, def, refuse_duplicates);
  return def.ObjectID;
}

// Builds with a throwaway object that does not join OpenIndexes; only its root page number is
// kept, and a later GetIndex opens the index from the stored definition.
void TVFSBaseIndexManager::BuildIndex(sql::TVFSCursor* cursor, TVFSIndexDef& def, bool refuse_duplicates) {
  const std::int32_t id = def.ObjectID;
  std::int32_t root = -1;
  std::unique_ptr<TVFSIndex> index;
  try {
    index = NewIndex();
    index->RefuseDuplicates = refuse_duplicates;
    index->CreateIndex(cursor, def);
    root = index->IndexDef.RootPageNo;
  } catch (...) {
    // No definition without its index: the half-made one goes, and so do
    // the pages it took (a rollback of the session would free them too; a
    // memory table's session keeps them until its next commit).
    if (index && index->IndexDef.RootPageNo != -1) {
      // A failure of this clean-up is swallowed, so that the throw below passes on the build's own
      // error.
      try {
        index->DropIndex(cursor ? CursorSessionID(cursor) : kSystemSession);
      } catch (...) {
      }
    }
    const std::int32_t at = IndexDefs.IndexOfObjectID(id);
    if (at >= 0) IndexDefs.Delete(at);
    throw;
  }
  // Reached only after a successful build. When BuildAllIndexes is the caller, def and stored are
  // the same object.
  if (auto* stored = static_cast<TVFSIndexDef*>(IndexDefs.FindByObjectID(id))) stored->RootPageNo = root;
}

// A failed build deletes its definition and throws, which also ends this loop; indexes built
// before it stay. Duplicate keys are not refused here.
void TVFSBaseIndexManager::BuildAllIndexes(sql::TVFSCursor* cursor) {
  for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) BuildIndex(cursor, *IndexDefs.GetIndexDef(i));
}

TVFSIndex* TVFSBaseIndexManager::FindOpenIndex(std::int32_t index_id) const {
  for (const auto& index : OpenIndexes)
    if (index->IndexDef.ObjectID == index_id) return index.get();
  return nullptr;
}

// Does not look for an object already open; GetIndex does that first, which keeps one object per
// definition.
TVFSIndex* TVFSBaseIndexManager::OpenIndex(std::int32_t index_id) {
  const auto* def = static_cast<const TVFSIndexDef*>(IndexDefs.FindByObjectID(index_id));
  if (!def) Raise(20018, "Index not found");
  std::unique_ptr<TVFSIndex> index = NewIndex();
  index->OpenIndex(*def);
  if (m_defer_appends) index->DeferAppends(true);
  // Added only once opening has succeeded, so a failed open leaves no object behind.
  OpenIndexes.push_back(std::move(index));
  return OpenIndexes.back().get();
}

TVFSIndex* TVFSBaseIndexManager::GetIndex(std::int32_t index_id) {
  if (TVFSIndex* index = FindOpenIndex(index_id)) return index;
  return OpenIndex(index_id);
}

void TVFSBaseIndexManager::CloseIndex(std::int32_t index_id) {
  if (TVFSIndex* index = FindOpenIndex(index_id)) index->SettleAppends();
  std::erase_if(OpenIndexes, [&](const auto& index) { return index->IndexDef.ObjectID == index_id; });
}

void TVFSBaseIndexManager::DropIndex(std::int32_t session, std::int32_t index_id) {
  // The definition goes last: GetIndex needs it to open the index, and it stays in place if
  // freeing the index throws.
  GetIndex(index_id)->DropIndex(session);
  CloseIndex(index_id);
  const std::int32_t at = IndexDefs.IndexOfObjectID(index_id);
  if (at >= 0) IndexDefs.Delete(at);
}

void TVFSBaseIndexManager::EmptyIndex(std::int32_t session, std::int32_t index_id) {
  GetIndex(index_id)->EmptyIndex(session);
  CloseIndex(index_id);
}

void TVFSBaseIndexManager::EmptyAllIndexes(std::int32_t session) {
  for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) EmptyIndex(session, IndexDefs.GetIndexDef(i)->ObjectID);
}

void TVFSBaseIndexManager::GetRecordByIndex(std::int32_t session, TVFSNavigationInfo& info,
                                            std::int32_t update_counter, TVFSIndexPositionCache* cache) {
  bool gone = false;
  if (!info.BeforeFirst && !info.AfterLast) {
    // The index moves from the current record's key: read it first.
    TVFSNavigationInfo current = info;
    current.Mode = grmCurrent;
    TableData.RecordManager->GetRecord(session, current);
    gone = current.Result == grNotFound;
  }
  TVFSIndex* index = GetIndex(info.IndexID);
  // With the current record gone, its entry cannot serve as the starting point, so the index
  // positions itself near the key instead. Before the first or after the last record, gone stays
  // false.
  if (gone) index->GetRecordNearKey(session, info, update_counter, cache);
  else index->GetRecord(session, info, update_counter, cache);
}

void TVFSBaseIndexManager::InsertRecordKeys(sql::TVFSCursor& cursor) {
  for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
    TVFSIndexDef* def = IndexDefs.GetIndexDef(i);
    TVFSIndex* index = GetIndex(def->ObjectID);
    index->InsertRecord(cursor);
    def->ChangeCount += 1;
    // An insert can move the root, for instance from page 12 to page 40 when the old root splits.
    // The stored definition must follow, or a reopened or saved index would start at the old page.
    if (def->RootPageNo != index->IndexDef.RootPageNo) def->RootPageNo = index->IndexDef.RootPageNo;
  }
}

void TVFSBaseIndexManager::DeferAppends(bool on) {
  m_defer_appends = on;
  for (auto& index : OpenIndexes) index->DeferAppends(on);
}

void TVFSBaseIndexManager::SettleAppends() {
  for (auto& index : OpenIndexes) index->SettleAppends();
}

void TVFSBaseIndexManager::DropAppends() {
  for (auto& index : OpenIndexes) index->DropAppends();
}

void TVFSBaseIndexManager::UpdateRecordKeys(sql::TVFSCursor& cursor, bool before_update) {
  for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
    TVFSIndexDef* def = IndexDefs.GetIndexDef(i);
    GetIndex(def->ObjectID)->UpdateRecord(cursor, before_update);
    // An update comes through here twice, before and after the record changes; counting only the
    // second pass adds one for one update.
    if (!before_update) def->ChangeCount += 1;
  }
}

void TVFSBaseIndexManager::DeleteRecordKeys(sql::TVFSCursor& cursor) {
  TVFSNavigationInfo info;
  info.Mode = grmCurrent;
  info.RecordID = cursor.CurrentRecordID;
  info.RecordBuffer = cursor.RecordBuffer;
  // Fetches the record into the cursor's buffer, so this has to run while the record is still
  // stored.
  TableData.RecordManager->GetRecord(CursorSessionID(&cursor), info);
  // Removed by another session already: no index holds it any more.
  if (info.Result == grNotFound) return;
  for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
    TVFSIndexDef* def = IndexDefs.GetIndexDef(i);
    GetIndex(def->ObjectID)->DeleteRecord(cursor);
    def->ChangeCount += 1;
  }
}

void TVFSBaseIndexManager::RefreshTemporaryIndexes(sql::TVFSCursor& cursor, bool& rebuilt) {
  rebuilt = false;
  // A rebuild reads the table through a cursor and comes back here.
  if (Rebuilding || !TableData.RecordManager) return;
  const std::int32_t counter = TableData.RecordManager->UpdateCounter;
  for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i) {
    TVFSIndexDef* def = IndexDefs.GetIndexDef(i);
    // Any difference counts, in either direction: with a counter of 43, a definition at 41 is
    // rebuilt and one at 43 is skipped.
    if (!def->Temporary || def->ChangeCount == counter) continue;
    Rebuilding = true;
    try {
      GetIndex(def->ObjectID)->RebuildIndex(cursor);
    } catch (...) {
      // Left set, the flag would make later refreshes return at once.
      Rebuilding = false;
      throw;
    }
    Rebuilding = false;
    // Updated only after success, so a failed rebuild is tried again by the next refresh.
    def->ChangeCount = counter;
    rebuilt = true;
  }
}

void TVFSBaseIndexManager::RenameIndexColumn(const std::string& old_name, const std::string& new_name) {
  const WideString old_lower = sql::LowerCaseWideText(ansi_to_wide(old_name));
  const WideString renamed = ansi_to_wide(new_name);
  for (std::int32_t i = 0; i < IndexDefs.GetCount(); ++i)
    for (auto& column : IndexDefs.GetIndexDef(i)->Columns)
      if (sql::LowerCaseWideText(column.FieldName) == old_lower) column.FieldName = renamed;
  // Open objects have their own column lists; renaming them too saves closing and reopening the
  // indexes.
  for (auto& index : OpenIndexes)
    for (auto& column : index->IndexDef.Columns)
      if (sql::LowerCaseWideText(column.FieldName) == old_lower) column.FieldName = renamed;
}

}  // namespace nelvo::vfs
