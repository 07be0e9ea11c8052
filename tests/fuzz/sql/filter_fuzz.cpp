// Fuzz target: filter texts as the storage engine's filtered navigation gets
// them, parsed by the SQL expression engine against a cursor's fields (A
// INTEGER, B FLOAT, C STRING(8), D INTEGER). The first byte picks the case
// and partial flags; the rest is the filter text. Every input must parse or
// fail with an engine error, never crash or recurse without bound; what
// parses is evaluated on a few records and offers its index conditions.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sqlbase/excepts.h"
#include "sqlbase/scan.h"
#include "sql/expression.h"
#include "sql/memory_cursor.h"
#include "vfs/formats.h"

int fuzz_filter(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::sql;
  if (size == 0) return 0;
  testing::MemorySession session;
  testing::MemoryCursor cursor;
  cursor.Session = &session;
  TVFSFieldDefs fields;
  testing::add_field(fields, "A", aft::Integer);
  testing::add_field(fields, "B", aft::Float);
  testing::add_field(fields, "C", aft::String, 8);
  testing::add_field(fields, "D", aft::Integer);
  TVFSIndexDefs indexes;
  auto* def = indexes.AddIndexDef();
  def->Name = "CA";
  def->ObjectID = 7;
  def->SetColumns({u"C", u"A"}, {"ASC", "DESC"}, {"CASE", "CASE"});
  cursor.CreateTable(fields, indexes, {});
  cursor.Open(fields, indexes, {});
  const nelvo::ByteString text(reinterpret_cast<const char*>(data) + 1, size - 1);
  TVFSSQLExpression e;
  try {
    e.ParseFilter(cursor, text, data[0] & 1, data[0] & 2);
  } catch (const EVFSException&) {
    return 0;
  }
  void* record = cursor.RecordBuffer;
  for (int variant = 0; variant < 3; ++variant) {
    cursor.InitRecordBuffer(record, false);
    for (std::int32_t i = 0; i < cursor.FieldDefs.GetCount(); ++i) SetBufferBit(variant == 1 && i % 2 == 0, i, record);
    if (variant == 2) std::memcpy(static_cast<unsigned char*>(record) + cursor.FieldDefs.GetItem(2)->MemoryOffset, "ab", 3);
    e.SetRecordBuffer(record, 0);
    try {
      (void)e.GetBooleanValue();
    } catch (const EVFSException&) {
    } catch (const nelvo::vfs::EStringFormat&) {  // MIMETOBIN of a text that is no base64
    }
  }
  TVFSScanSearchConditionArray conditions;
  conditions.AddNodeCondition(&e);
  conditions.PrepareConditions(cursor.IndexDefs, 1);
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_filter(data, size); }
#endif
