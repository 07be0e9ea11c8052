// Fuzz target: the parameter parser of SQL texts. Every input must give a
// text no longer than itself with one "?" per marker, and no more
// parameters than markers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sql/dataset/params.h"

int fuzz_params(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::sql;
  const std::string sql(reinterpret_cast<const char*>(data), size);
  TParams params;
  const std::string text = params.ParseSQL(sql, true);
  if (text.size() > sql.size()) __builtin_trap();
  std::size_t marks_in = 0, marks_out = 0;
  for (char c : sql) marks_in += c == '?';
  for (char c : text) marks_out += c == '?';
  if (static_cast<std::size_t>(params.Count()) > marks_out - marks_in) __builtin_trap();
  TParams again;
  if (again.ParseSQL(sql, false) != text || again.Count() != 0) __builtin_trap();
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_params(data, size); }
#endif
