// Where two values of different types meet: the promoted type of an
// arithmetic result or a comparison, the conversion of a value buffer into
// another base type, and the one order of two value buffers (B-tree keys,
// constraint bounds, expressions and sorting all use it).
//
// Stateless: no shared state.
#pragma once

#include <cstdint>

#include "sqlbase/types.h"

namespace nelvo::sql {

// 0 when the two cannot meet. The table is not symmetric: callers rely on
// the order of the operands.
TVFSBaseFieldType GetPromotedType(TVFSBaseFieldType left, TVFSBaseFieldType right, bool for_comparison);
TVFSAdvancedFieldType GetPromotedAdvancedType(TVFSAdvancedFieldType left, TVFSAdvancedFieldType right,
                                              bool for_comparison);

// A new buffer from the memory manager holding the value in the target
// layout (text NUL-terminated); the caller frees it. source_size matters for
// MEMO and WIDEMEMO only (-1: not known). 30051 for a failed conversion,
// 30052 for a pair without one; nothing is allocated on failure.
void* ConvertValueBuffer(const void* source, std::int32_t source_size, TVFSBaseFieldType source_type,
                         std::int32_t& result_size, TVFSBaseFieldType target_type);
inline void* ConvertValue(const void* source, TVFSBaseFieldType source_type, std::int32_t& result_size,
                          TVFSBaseFieldType target_type) {
  return ConvertValueBuffer(source, -1, source_type, result_size, target_type);
}

// 0 equal, 1 left less, 2 left greater, 3 only the left NULL, 4 only the
// right NULL, 5 both NULL. char_count limits text comparison (-1: whole).
std::uint8_t CompareValueBuffers(const void* left, const void* right, TVFSBaseFieldType left_type,
                                 TVFSBaseFieldType right_type, bool left_null, bool right_null,
                                 std::int32_t char_count, bool case_insensitive);
// -1, 0, 1; a NULL orders before every value and two NULLs are equal.
int CompareValueBuffersOrder(const void* left, const void* right, TVFSBaseFieldType left_type,
                             TVFSBaseFieldType right_type, bool left_null, bool right_null, std::int32_t char_count,
                             bool case_insensitive);

// The fixed forms yyyy-mm-dd, hh:nn:ss and both together; any one non-digit
// separates the groups and at most one character may follow.
bool TryParseIsoDate(std::u16string_view text, TDateTime& out);
bool TryParseIsoTime(std::u16string_view text, TDateTime& out);
bool TryParseIsoDateTime(std::u16string_view text, TDateTime& out);

// The texts of the fixed format record (FormatSettings()).
ByteString DateToStr(TDateTime x);
ByteString TimeToStr(TDateTime x);
ByteString DateTimeToStr(TDateTime x);
ByteString FloatToStr(long double v, int precision);
ByteString CurrToStr(double amount);

}  // namespace nelvo::sql
