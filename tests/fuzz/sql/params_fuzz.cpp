// Fuzz target: the parameter parser of SQL texts. Every input must give a
// text no longer than itself, with no more parameters and new "?" marks
// than it has colons, and parsing without making parameters gives the same
// text.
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
  // Every parameter and every new "?" comes from a colon of the input.
  std::size_t colons = 0, marks_in = 0, marks_out = 0;
  for (char c : sql) colons += c == ':', marks_in += c == '?';
  for (char c : text) marks_out += c == '?';
  if (static_cast<std::size_t>(params.Count()) > colons) __builtin_trap();
  if (marks_out > marks_in + colons) __builtin_trap();
  TParams again;
  if (again.ParseSQL(sql, false) != text || again.Count() != 0) __builtin_trap();
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_params(data, size); }
#endif
