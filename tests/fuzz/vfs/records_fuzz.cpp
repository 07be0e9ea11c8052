// Fuzz target: a table's field definitions, autoinc counters and one stored
// record read from damaged bytes. The input is the definitions in their
// stored form, then the counters (int32 count, int64 values), then the
// stored record. Whatever the bytes say, the layouts, conversions, field
// access and defaults must give values or engine errors, never a read or
// write outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/streams.h"
#include "sqlbase/types.h"
#include "vfs/record_buffer.h"

// The normal tests replay the corpus through this function (they define
// NELVO_FUZZ_REPLAY, so several targets can share one test binary).
int fuzz_records(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo;
  if (size > 1 << 16) return 0;
  sql::TBytesStream stream(std::string(reinterpret_cast<const char*>(data), size));
  vfs::TVFSBaseFieldManager fm(nullptr);
  try {
    fm.LoadFromStream(stream);
  } catch (const std::exception&) {
    return 0;  // refused definitions
  }
  std::int32_t memory_size = 0, stored_size = 0;
  try {
    memory_size = fm.MemoryRecordSize();
    stored_size = fm.StoredRecordSize();
  } catch (const std::exception&) {
    return 0;
  }
  if (fm.FieldDefs.GetCount() == 0 || memory_size > (1 << 20)) return 0;
  const auto* rest = data + stream.Position();
  const std::int64_t left = static_cast<std::int64_t>(size) - stream.Position();
  std::int64_t at = 0;
  try {
    fm.LoadAutoincValues(rest, left, at);
  } catch (const sql::EVFSException&) {
    fm.ResetAutoincValues();
  }
  std::vector<unsigned char> stored(static_cast<std::size_t>(stored_size), 0);
  std::memcpy(stored.data(), rest + at, static_cast<std::size_t>(std::min<std::int64_t>(stored_size, left - at)));
  std::vector<unsigned char> memory(static_cast<std::size_t>(memory_size)), back(static_cast<std::size_t>(stored_size));
  fm.ConvertStoredToMemory(stored.data(), memory.data());
  fm.ConvertMemoryToStored(memory.data(), back.data());
  // The stored layout survives both conversions, except a text's terminator:
  // the memory form always ends a text there, so a damaged stored record
  // with another byte in that place comes back with a zero, and never reads
  // past its field. That byte holds nothing of the text.
  std::vector<unsigned char> expected = stored;
  for (std::int32_t i = 0; i < fm.FieldDefs.GetCount(); ++i) {
    const sql::TVFSFieldDef& f = *fm.FieldDefs.GetItem(i);
    const std::int32_t unit = sql::IsWideStringBaseType(f.BaseFieldType) ? 2 : 1;
    if (sql::IsStringBaseType(f.BaseFieldType) && f.DataSize >= unit)
      std::memset(expected.data() + f.Offset + f.DataSize - unit, 0, static_cast<std::size_t>(unit));
  }
  if (back != expected) __builtin_trap();
  // And from the memory form on, the round trip is exact.
  std::vector<unsigned char> memory_again(memory.size()), back_again(back.size());
  fm.ConvertStoredToMemory(back.data(), memory_again.data());
  fm.ConvertMemoryToStored(memory_again.data(), back_again.data());
  if (memory_again != memory || back_again != back) __builtin_trap();
  for (std::int32_t i = 0; i < fm.FieldDefs.GetCount(); ++i) {
    std::vector<unsigned char> value(static_cast<std::size_t>(fm.FieldDefs.GetItem(i)->MemoryDataSize) + 16);
    try {
      if (vfs::GetRecordFieldData(i, fm.FieldDefs, value.data(), memory.data(), memory_size))
        vfs::SetRecordFieldData(i, fm.FieldDefs, value.data(), memory.data(), memory_size);
    } catch (const sql::EVFSException&) {
    }
  }
  try {
    fm.AssignAutoincValues(nullptr, memory.data());
  } catch (const sql::EVFSException&) {
  }
  std::vector<unsigned char> fresh(static_cast<std::size_t>(memory_size), 0);
  for (std::int32_t i = 0; i < fm.FieldDefs.GetCount(); ++i) sql::SetBufferBit(true, i, fresh.data());
  try {
    fm.ApplyDefaultValues(nullptr, fresh.data());
  } catch (const sql::EVFSException&) {
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_records(data, size); }
#endif
