// What the expression case file's checks share, whichever engine they
// compare with: our value of an expression text, the comparison of printed
// values and the case file's tab-separated fields.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sqlbase/excepts.h"
#include "sql/expression.h"

namespace nelvo::sql::expression_cases {

// Our value of `text` as printed text: "NULL", "ERR" on an engine error or
// a text that is not one whole expression.
inline std::string ours(const std::string& text) {
  try {
    TVFSLexer lx(ansi_to_wide(text), true, nullptr);
    lx.NextCommand();
    TVFSSQLExpression e;
    e.ParseValueExpression(nullptr, lx);
    TToken rest;
    if (!e.RootNode() || lx.GetCurrentToken(rest)) return "ERR";
    TVFSVariant* v = e.GetValue(true);
    if (v->IsNull()) return "NULL";
    TVFSVariant copy;
    copy.Assign(*v, true);
    if (copy.IsWideString()) return wide_to_ansi(copy.GetAsWideString());
    if (!copy.IsString()) copy.ConvertTo(bft::String);
    return copy.GetAsString();
  } catch (const EVFSException&) {
    return "ERR";
  }
}

// Numbers compare by value (the engines print them differently).
inline bool same(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char* ea = nullptr;
  char* eb = nullptr;
  const double x = std::strtod(a.c_str(), &ea);
  const double y = std::strtod(b.c_str(), &eb);
  return !a.empty() && !b.empty() && *ea == 0 && *eb == 0 && std::fabs(x - y) <= 1e-12 * std::max(1.0, std::fabs(x));
}

// A case line's tab-separated fields.
inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

}  // namespace nelvo::sql::expression_cases
