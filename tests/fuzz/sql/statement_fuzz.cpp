// Fuzz target: whole SQL texts through the processor: split, statement
// dispatch, the SELECT and query-expression grammar with subqueries, derived
// tables, joins and set operations. Every input must parse or fail with an
// engine error, within the nesting limits, and free what it built.
#include <cstddef>
#include <cstdint>

#include "sqlbase/excepts.h"
#include "sql/sql_command.h"
#include "sql/sql_subquery.h"
#include "core/types.h"

int fuzz_statement(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::sql;
  RegisterSQLSubqueries();
  const nelvo::WideString text =
      nelvo::ansi_to_wide(std::string_view(reinterpret_cast<const char*>(data), size));
  TVFSSQLProcessor processor(nullptr);
  // Two parameters, so markers bind; a value is only ever a value.
  TVFSSQLParam* a = processor.Params.AddParam();
  a->Name = u"a";
  a->SetAsString("x'; DROP TABLE t; --");
  TVFSSQLParam* b = processor.Params.AddParam();
  b->Name = u"b";
  b->SetAsInteger(5);
  processor.SetSQL(text);
  try {
    processor.Execute();
  } catch (const EVFSException&) {
  }
  if (StatementParseNesting() != 0) __builtin_trap();  // every level was left again
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_statement(data, size);
}
#endif
