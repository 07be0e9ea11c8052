// Field references: bound to the operator tree or to a cursor, read from the
// current record buffer without copying.
#include <cstring>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sql/expression_nodes.h"

namespace nelvo::sql {

TVFSExprNodeField::TVFSExprNodeField(TVFSCursor* cursor, const std::string& table_name, const std::string& field_name)
    : TVFSExprNode(true, false), TableName(table_name), FieldName(field_name) {
  NodeClass = node_class::Field;
  // With a cursor the field is bound at once, and an unknown name raises 30115. Without one the
  // node stays unbound until one of the bind methods is called.
  if (cursor) BindToCursor(cursor, nullptr, nullptr);
}

TVFSExprNodeField::TVFSExprNodeField(const WideString* table_name, const WideString& field_name)
    : TVFSExprNode(true, false),
      TableName(table_name ? wide_to_ansi(*table_name) : std::string()),
      FieldName(wide_to_ansi(field_name)) {
  NodeClass = node_class::Field;
}

// Without a match the node is left untouched, so a caller can try the next source. The first match
// is taken here even if there are several; it is CanBindTo that insists on exactly one and sets
// the BindOption used for this search.
bool TVFSExprNodeField::TryBindToAO(TVFSAO* ao) {
  if (!ao) return false;
  std::vector<std::int32_t> matches;
  ao->FindFields(FieldName, TableName, BindOption, true, matches, !BindOption);
  if (matches.empty()) return false;
  AO = ao;
  FieldNo = matches.front();
  // The name on the operator's side is kept because FindInCursor falls back to it when the field's
  // own name is not in the cursor.
  ResolvedName = ao->GetFieldLinkName(FieldNo);
  DataOffset = 0;
  DataType = ao->GetFieldLinkType(FieldNo);
  BaseType = AdvancedToBaseType(DataType);
  DataSize = ao->GetFieldLinkSize(FieldNo);
  m_memory_size = BaseType >= 1 && BaseType <= 24 ? GetDataSize(BaseType, DataSize) : 0;
  return true;
}

// The number handed back is an index into FieldDefs in either case: a visible entry at position 2
// whose FieldNo is 5 gives 5. On false field_no is unchanged.
bool TVFSExprNodeField::FindInCursor(TVFSCursor* cursor, std::int32_t& field_no) const {
  if (!cursor) return false;
  auto look = [&](const std::string& name) {
    if (name.empty()) return false;
    std::int32_t i = cursor->FieldDefs.IndexOfName(name);
    if (i >= 0) {
      field_no = i;
      return true;
    }
    i = cursor->VisibleFieldDefs.IndexOfName(name);
    if (i >= 0) {
      field_no = cursor->VisibleFieldDefs.GetItem(i)->FieldNo;
      return true;
    }
    return false;
  };
  return look(FieldName) || look(ResolvedName);
}

void TVFSExprNodeField::BindToAO(TVFSAO* ao, TVFSAO* ao2, TVFSCursor* cursor) {
  // GetValue prefers a record buffer over the operator, so the old cursor binding has to go before
  // the new one is made.
  Cursor = nullptr;
  RecordBuffer = nullptr;
  bool bound = TryBindToAO(ao) || TryBindToAO(ao2);
  if (!bound && IsOuterReference && cursor) {
    // The cursor is passed twice because an outer reference is searched only in the second cursor
    // argument. A set Cursor afterwards shows that it was found.
    BindToCursor(cursor, ao2, cursor);
    bound = Cursor != nullptr;
  }
  // A field still holding an operator from an earlier bind raises nothing and keeps that binding.
  if (!bound && !AO) RaiseFmt(30197, "Field '%s' not found", TableName + "." + FieldName);
}

void TVFSExprNodeField::BindToCursor(TVFSCursor* cursor, TVFSAO* ao, TVFSCursor* cursor2) {
  if (!cursor) Raise(30202, "Value is Null");
  if (ao) AO = nullptr;
  if (cursor2) Cursor = nullptr;
  std::int32_t n = -1;
  TVFSCursor* found = nullptr;
  // An outer reference is never looked up in the first cursor, which holds the inner row. If
  // neither cursor2 nor ao has it, the method returns without an error, unlike the inner case
  // below, which raises 30115.
  if (IsOuterReference) {
    if (FindInCursor(cursor2, n)) found = cursor2;
    else if (TryBindToAO(ao)) return;
    else return;
  } else {
    AO = nullptr;
    Cursor = nullptr;
    if (FindInCursor(cursor, n)) found = cursor;
    else if (FindInCursor(cursor2, n)) found = cursor2;
  }
  if (!found) RaiseFmt(30115, "Field '%s' not found", FieldName);
  const TVFSFieldDef& def = *found->FieldDefs.GetItem(n);
  Cursor = found;
  FieldNo = n;
  DataOffset = def.MemoryOffset;
  DataType = def.AdvancedFieldType;
  BaseType = def.BaseFieldType;
  DataSize = def.Size;
  m_memory_size = def.MemoryDataSize;
  // This is the buffer address at the time of binding. If the rows are later read from another
  // buffer, SetRecordBuffer must pass it on.
  RecordBuffer = found->RecordBuffer;
}

void TVFSExprNodeField::SetRecordBuffer(void* buffer, bool outer) {
  // Only fields of the matching side take the buffer, so moving the inner row leaves outer
  // references on their own row.
  if (outer == IsOuterReference) RecordBuffer = buffer;
}

TVFSVariant& TVFSExprNodeField::GetValue() {
  if (!RecordBuffer) {
    Value.Clear(BaseType);
    if (!AO || FieldNo == -1) Raise(30196, "Dataset and AO not assigned");
    AO->GetFieldValue(Value, FieldNo, true);
    return Value;
  }
  // A set bit for the field number marks a NULL, and the field's bytes are then not read.
  if (GetBufferBit(FieldNo, RecordBuffer)) {
    Value.Clear(BaseType);
    return Value;
  }
  switch (BaseType) {
    case bft::Memo: read_blob(false); break;
    case bft::WideMemo: read_blob(true); break;
    default:
      // The false makes Value refer to the buffer instead of copying it. It holds only while that
      // buffer stays in place and shows the new data once another record is read into it.
      Value.SetData(static_cast<const unsigned char*>(RecordBuffer) + DataOffset, m_memory_size, false, BaseType);
      break;
  }
  return Value;
}

// The whole BLOB of the field in RecordBuffer, read through the cursor with
// RecordBuffer standing in as its current record for the one call.
void TVFSExprNodeField::read_blob(bool wide) {
  // Clearing first means that each early return below, for a hidden field, no stream or an empty
  // BLOB, leaves a NULL string.
  Value.Clear(wide ? bft::WideString : bft::String);
  if (!Cursor) Raise(30196, "Dataset and AO not assigned");
  std::int32_t visible = -1;
  // OpenBlob and CloseBlob are given the position among the visible fields, so the field number is
  // translated back first.
  for (std::int32_t i = 0; i < Cursor->VisibleFieldDefs.GetCount(); ++i)
    if (Cursor->VisibleFieldDefs.GetItem(i)->FieldNo == FieldNo) {
      visible = i;
      break;
    }
  if (visible < 0) return;
  struct Restore {
    TVFSCursor* c;
    void* saved;
    std::int32_t visible;
    bool opened = false;
    ~Restore() {
      if (opened) {
        try {
          c->CloseBlob(visible);
        } catch (...) {
        }
      }
      c->RecordBuffer = saved;
    }
  } restore{Cursor, Cursor->RecordBuffer, visible};
  Cursor->RecordBuffer = RecordBuffer;
  TStream* stream = Cursor->OpenBlob(false, false, true, 1, visible);
  if (!stream) return;
  restore.opened = true;
  const std::int64_t size = stream->Size();
  if (size <= 0) return;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  stream->SetPosition(0);
  std::int64_t got = 0;
  while (got < size) {
    // Read gets a 32-bit count, so large BLOBs are read in pieces of at most 1 GiB; 3 GiB takes at
    // least three calls. A read that gives nothing ends the loop, and the bytes got so far are
    // kept.
    const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(size - got, 1 << 30));
    const std::int32_t n = stream->Read(bytes.data() + got, chunk);
    if (n <= 0) break;
    got += n;
  }
  bytes.resize(static_cast<std::size_t>(got));
  if (wide) {
    // An odd last byte is dropped, so 7 bytes give 3 characters. The text then ends at its first
    // zero character, and an empty text stays NULL.
    WideString text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    if (!text.empty()) Value.SetAsWideString(text);
  } else {
    bytes.resize(std::strlen(bytes.c_str()));
    if (!bytes.empty()) Value.SetAsString(bytes);
  }
}

TVFSAdvancedFieldType TVFSExprNodeField::GetResultType() {
  TVFSAdvancedFieldType t = 0;
  if (Cursor && FieldNo >= 0) t = DataType;
  else if (AO && FieldNo >= 0) t = AO->GetFieldLinkType(FieldNo);
  if (t == 0) Raise(30284, "Cannot determine expression type");
  return t;
}

// Exactly one match counts as found, so a name matching two fields of ao is not bound there. The
// order is ao, ao2, cursor, and a hit in the last two marks the field as an outer reference. Later
// binds rely on that mark and on BindOption.
bool TVFSExprNodeField::CanBindTo(TVFSAO* ao, TVFSAO* ao2, bool flag, TVFSCursor* cursor) {
  IsOuterReference = false;
  bool found = false;
  // Only the number of matches counts here; the list is kept per thread so
  // a condition of many fields allocates none (FindFields never binds).
  thread_local std::vector<std::int32_t> matches;
  matches.clear();
  if (ao) found = ao->FindFields(FieldName, TableName, false, flag, matches, false) == 1;
  if (!found && ao2) {
    matches.clear();
    found = ao2->FindFields(FieldName, TableName, false, flag, matches, false) == 1;
    IsOuterReference = found;
  }
  if (!found && cursor) {
    std::int32_t n = -1;
    found = FindInCursor(cursor, n);
    IsOuterReference = found;
  }
  if (found) BindOption = flag;
  return found;
}

void TVFSExprNodeField::ResolveSelectAliases(const std::vector<TVFSSelectListItem>& items, std::int32_t last) {
  const TVFSSelectListItem* match = nullptr;
  // The bound last is inclusive, and -1 resolves nothing. The loop does not stop at a match, so of
  // several items with the same alias the last one wins.
  for (std::int32_t i = 0; i <= last && i < static_cast<std::int32_t>(items.size()); ++i) {
    const TVFSSelectListItem& item = items[static_cast<std::size_t>(i)];
    // Upper-casing keeps the length: names of another length never match.
    // NamesEqual is the same upper-cased compare, without copies.
    if (item.IsExpression || FieldName.size() != item.Alias.size() || !NamesEqual(FieldName, item.Alias)) continue;
    if (!TableName.empty() && (TableName.size() != item.TableName.size() || !NamesEqual(TableName, item.TableName)))
      continue;
    match = &item;
  }
  if (match) {
    // Name and table are replaced together: with Price AS P in the list, a field P becomes Price
    // of that item's table.
    FieldName = match->FieldName;
    TableName = match->TableName;
  }
}

bool TVFSExprNodeField::UsesOnlyFields(const std::string& names) {
  std::vector<std::string> list;
  SplitFieldNames(list, names);
  // Only the field name counts, not the table. It is upper-cased once and compared exactly with
  // the names from SplitFieldNames.
  const std::string mine = AnsiUpperCase(FieldName);
  for (const auto& n : list)
    if (n == mine) return true;
  return false;
}

void TVFSExprNodeField::CopyToSelectItem(TVFSSelectListItem& item) const {
  item.TableName = TableName;
  item.FieldName = FieldName;
}

}  // namespace nelvo::sql
