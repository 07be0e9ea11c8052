// A small expression side for filters and key searches until the SQL
// engine's expression trees take its place: field comparisons (=, <>, <, >,
// <=, >=, IS NULL, IS NOT NULL) with literals (integers, decimals, quoted
// text, NULL), joined by AND, OR and NOT with parentheses. Anything else is
// refused with an engine error (30121) that names the position.
//
// Evaluation follows SQL's three-valued logic: a comparison with a NULL
// side is unknown, NOT unknown is unknown, AND and OR as in SQL. A
// condition that ends unknown does not hold (GetBooleanValue answers false,
// as a WHERE clause drops the row); only a bare NULL literal as the whole
// condition raises 30110.
//
// Index conditions: every comparison and IS [NOT] NULL node reachable from
// the root through AND nodes offers one condition per index whose leading
// column is its field, when the literal converts to the field's type
// without change and the column's case mode is the filter's.
#pragma once

#include "sql/base/expression.h"

namespace nelvo::sql {

// Registers the factory of these expressions (an empty factory unregisters,
// RegisterExpressionFactory).
void RegisterFilterExpressions();
std::unique_ptr<TVFSExpression> CreateFilterExpression();
class TVFSFieldDefs;
// A filter over these fields (what ParseFilter does with a cursor's fields).
std::unique_ptr<TVFSExpression> ParseFilterExpression(const TVFSFieldDefs& fields, const ByteString& text,
                                                      bool case_insensitive, bool partial);

}  // namespace nelvo::sql
