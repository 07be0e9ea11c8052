// Fuzz target: the expression parser and the nodes it builds. The first byte
// picks condition or value expression and the filter flags; the rest is the
// text (Windows-1252). Every input must parse or fail with an engine error,
// and a parsed tree must evaluate, report its type and size, and free itself
// without touching memory it does not own.
#include <cstddef>
#include <cstdint>

#include "sqlbase/excepts.h"
#include "sql/expression.h"
#include "vfs/formats.h"

int fuzz_expression(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::sql;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const nelvo::WideString text =
      nelvo::ansi_to_wide(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    TVFSLexer lexer(text, true, nullptr);
    if (!lexer.NextCommand()) return 0;
    TVFSSQLExpression e;
    e.CaseInsensitive = (mode & 2) != 0;
    e.PartialCompare = (mode & 4) != 0;
    if (mode & 1)
      e.ParseCondition(nullptr, lexer);
    else
      e.ParseValueExpression(nullptr, lexer);
    for (auto step : {0, 1, 2, 3}) {
      try {
        switch (step) {
          case 0: e.GetValue(true); break;
          case 1: e.GetDataType(); break;
          case 2: e.GetDataSize(); break;
          case 3:
            e.ResetAggregate();
            e.Accumulate();
            e.GetValue(false);
            break;
        }
      } catch (const EVFSException&) {
      } catch (const nelvo::vfs::EStringFormat&) {  // MIMETOBIN of a text that is no base64
      }
    }
  } catch (const EVFSException&) {
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_expression(data, size);
}
#endif
