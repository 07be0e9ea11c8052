// Fuzz target: the filter expressions' parser. The first byte picks the case
// and partial flags; the rest is the filter text over a fixed table (A
// INTEGER, B FLOAT, C STRING(8), D INTEGER). Every input must parse or fail
// with an engine error, never crash or recurse without bound; what parses
// is evaluated on a few records and offers its index conditions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sql/base/containers.h"
#include "sql/base/excepts.h"
#include "sql/base/filter_expression.h"
#include "sql/base/metadata.h"
#include "sql/base/scan.h"

// The normal tests replay the corpus through this function (they define
// NELVO_FUZZ_REPLAY, so several targets can share one test binary).
int fuzz_filter(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::sql;
  if (size == 0) return 0;
  TVFSFieldDefs fields;
  const struct {
    const char* name;
    TVFSAdvancedFieldType type;
    std::int32_t size;
  } specs[] = {{"A", aft::Integer, 0}, {"B", aft::Float, 0}, {"C", aft::String, 8}, {"D", aft::Integer, 0}};
  for (const auto& s : specs) {
    auto* f = fields.AddFieldDef();
    f->Name = s.name;
    f->SetDataType(s.type, s.size);
  }
  fields.CalculateOffsets();
  const nelvo::ByteString text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::unique_ptr<TVFSExpression> e;
  try {
    e = ParseFilterExpression(fields, text, data[0] & 1, data[0] & 2);
  } catch (const EVFSException&) {
    return 0;
  }
  std::vector<unsigned char> record(static_cast<std::size_t>(fields.GetMemoryRecordSize()), 0);
  for (int variant = 0; variant < 3; ++variant) {
    for (std::int32_t i = 0; i < fields.GetCount(); ++i) SetBufferBit(variant == 1 && i % 2 == 0, i, record.data());
    if (variant == 2) std::memcpy(record.data() + fields.GetItem(2)->MemoryOffset, "ab", 3);
    e->SetRecordBuffer(record.data(), 0);
    try {
      (void)e->GetBooleanValue();
    } catch (const EVFSException&) {
    }
  }
  TVFSIndexDefs indexes;
  auto* def = indexes.AddIndexDef();
  def->ObjectID = 7;
  def->SetColumns({u"C", u"A"}, {"ASC", "DESC"}, {"CASE", "CASE"});
  TVFSScanSearchConditionArray conditions;
  conditions.AddNodeCondition(e.get());
  conditions.PrepareConditions(indexes, 1);
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_filter(data, size); }
#endif
