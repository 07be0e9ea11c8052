// Fuzz target: the readers of stored definitions and values. The first byte
// picks the reader; the rest is the stream. Every input must load or fail
// with an engine error, never crash, over-read or allocate without bound;
// what loads must save and load again to the same bytes.
#include <cstddef>
#include <cstdint>

#include "sqlbase/containers.h"
#include "sqlbase/excepts.h"
#include "sqlbase/metadata.h"
#include "sqlbase/variant.h"

namespace {
template <typename T>
void round_trip(const nelvo::ByteString& bytes) {
  using namespace nelvo::sql;
  T first;
  TBytesStream in(bytes);
  try {
    first.LoadFromStream(in);
  } catch (const EVFSException&) {
    return;
  }
  TBytesStream out;
  first.SaveToStream(out);
  T second;
  TBytesStream again(out.Bytes());
  second.LoadFromStream(again);
  TBytesStream out2;
  second.SaveToStream(out2);
  if (out.Bytes() != out2.Bytes()) __builtin_trap();
}
}  // namespace

// The normal tests replay the corpus through this function (they define
// NELVO_FUZZ_REPLAY, so several targets can share one test binary).
int fuzz_defs(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::sql;
  if (size == 0) return 0;
  const nelvo::ByteString bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: round_trip<TVFSFieldDefs>(bytes); break;
    case 1: round_trip<TVFSIndexDefs>(bytes); break;
    case 2: round_trip<TVFSConstraintDefs>(bytes); break;
    case 3: round_trip<TVFSVariant>(bytes); break;
    case 4: round_trip<TVFSBitsArray>(bytes); break;
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_defs(data, size); }
#endif
