// Fuzz target: the SQL lexer. The first byte picks how the rest becomes a
// text (Windows-1252 bytes, or UTF-16 code units) and whether parameters are
// on; every input must split into tokens or fail with an engine error, and
// the token cursor must walk every command without leaving its arrays.
#include <cstddef>
#include <cstdint>

#include "sqlbase/excepts.h"
#include "sql/lexer.h"

int fuzz_lexer(const std::uint8_t* data, std::size_t size) {
  using namespace nelvo::sql;
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  nelvo::WideString text;
  if (mode & 1) {
    for (std::size_t i = 1; i + 1 < size; i += 2)
      text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  } else {
    text = nelvo::ansi_to_wide(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  TVFSSQLParams params;
  for (const char16_t* name : {u"a", u"ID", u"x"}) {
    TVFSSQLParam* p = params.AddParam();
    p->Name = name;
    p->SetAsInteger(7);
  }
  try {
    TVFSLexer lexer(text, (mode & 2) != 0, (mode & 4) ? nullptr : &params);
    TToken t;
    std::size_t seen = 0;
    while (lexer.NextCommand()) {
      if (lexer.GetCurrentToken(t)) ++seen;
      while (lexer.GetNextToken(t)) {
        ++seen;
        if (t.TokenType == tktParameter && !t.ParamValue) __builtin_trap();
        if (t.TokenType == tktNone || t.TokenType > tktDot) __builtin_trap();
      }
      lexer.LookAheadToken(t);
      lexer.SetPositionAndGetToken(0, t);
    }
    if (seen > text.size()) __builtin_trap();  // every token starts at its own character
  } catch (const EVFSException&) {
  }
  return 0;
}

#ifndef NELVO_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_lexer(data, size); }
#endif
