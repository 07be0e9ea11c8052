// Record buffers: converting 1M records between the stored and in-memory
// layouts against a memcpy of the same bytes (target: within 3 times), and
// reading an integer field with GetRecordFieldData (target: at least 50
// million a second).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sqlbase/types.h"
#include "vfs/record_buffer.h"

namespace {

using namespace nelvo;

constexpr std::size_t kRecords = 1'000'000;

// A profile-store-like row: ids, a name, a date, flags and a BLOB.
void profile_fields(sql::TVFSFieldDefs& defs) {
  struct Spec {
    const char* name;
    sql::TVFSAdvancedFieldType type;
    std::int32_t size;
  };
  // Only the String field passes a size, 40; the others pass 0.
  for (const Spec& s : {Spec{"ID", sql::aft::AutoInc, 0}, Spec{"OWNER", sql::aft::LargeInt, 0},
                        Spec{"NAME", sql::aft::String, 40}, Spec{"CHANGED", sql::aft::DateTime, 0},
                        Spec{"ACTIVE", sql::aft::Logical, 0}, Spec{"DATA", sql::aft::Blob, 0},
                        Spec{"SIZE", sql::aft::Integer, 0}}) {
    auto* f = defs.AddFieldDef();
    f->Name = s.name;
    f->SetDataType(s.type, s.size);
  }
  // Runs once, after the last field is added, so the offsets cover the whole row.
  defs.CalculateOffsets();
}

// One set of buffers shared by the benchmarks below. Record i starts at i * stored_size in stored
// and at i * memory_size in memory, so the two layouts advance by different strides.
struct Records {
  vfs::TVFSBaseFieldManager fm{nullptr};
  std::vector<unsigned char> stored, memory;
  std::size_t stored_size = 0, memory_size = 0;
  Records() {
    // The fields must be defined first: both record sizes, and so both buffer lengths, are read
    // from fm afterwards.
    profile_fields(fm.FieldDefs);
    stored_size = static_cast<std::size_t>(fm.StoredRecordSize());
    memory_size = static_cast<std::size_t>(fm.MemoryRecordSize());
    stored.resize(stored_size * kRecords);
    memory.resize(memory_size * kRecords);
    // A repeatable byte pattern, cut to 8 bits: 7, 38, 69 and so on. memory keeps the zeros that
    // resize gave it.
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<unsigned char>(i * 31 + 7);
  }
};

Records& records() {
  // Built on the first call, which each benchmark makes before its timed loop, so allocation and
  // filling are not measured.
  static Records r;
  return r;
}

void BM_ConvertStoredToMemory(benchmark::State& state) {
  Records& r = records();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRecords; ++i)
      r.fm.ConvertStoredToMemory(r.stored.data() + i * r.stored_size, r.memory.data() + i * r.memory_size);
    // Makes the compiler treat the written buffer as read, so the conversions can't be dropped as
    // dead stores.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ConvertStoredToMemory)->Unit(benchmark::kMillisecond);

// Overwrites stored from whatever memory holds: zeros when this runs alone, otherwise what an
// earlier benchmark left there.
void BM_ConvertMemoryToStored(benchmark::State& state) {
  Records& r = records();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRecords; ++i)
      r.fm.ConvertMemoryToStored(r.memory.data() + i * r.memory_size, r.stored.data() + i * r.stored_size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_ConvertMemoryToStored)->Unit(benchmark::kMillisecond);

// The same bytes moved by memcpy, record by record.
void BM_MemcpySameRecords(benchmark::State& state) {
  Records& r = records();
  for (auto _ : state) {
    // Needs stored_size to be no larger than memory_size, or the last copy would run past the end
    // of memory.
    for (std::size_t i = 0; i < kRecords; ++i)
      std::memcpy(r.memory.data() + i * r.memory_size, r.stored.data() + i * r.stored_size, r.stored_size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_MemcpySameRecords)->Unit(benchmark::kMillisecond);

void BM_GetRecordFieldDataInteger(benchmark::State& state) {
  Records& r = records();
  // Looked up once here, so the search by name stays out of the timing.
  const std::int32_t field = r.fm.FieldDefs.IndexOfName("SIZE");
  std::int32_t value = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask cycles through the first 1024 records (i = 1024 reads record 0 again), well inside
    // kRecords.
    benchmark::DoNotOptimize(
        vfs::GetRecordFieldData(field, r.fm.FieldDefs, &value, r.memory.data() + (i & 1023) * r.memory_size));
    benchmark::DoNotOptimize(value);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_GetRecordFieldDataInteger);

}  // namespace
