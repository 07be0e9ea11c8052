// The LIKE matcher: "%" any run of characters, "_" one character, an
// optional escape character that makes the next pattern character literal.
// Characters compare by the pinned collator (equal counts as a match).
//
// Dialect rules kept: a "%" that is not the pattern's last character never
// matches against an empty rest of the text ("ab" LIKE "ab%%" is false,
// "abx" LIKE "ab%%" true); a pattern used up against remaining text fails.
//
// The matcher follows every open pattern position at once over the text, so
// a pattern costs at most text length x pattern length steps whatever its
// "%" signs, and no recursion.
#pragma once

#include <cstdint>

namespace nelvo::sql {

// NUL-terminated Windows-1252 texts; the escape character is one byte.
bool MatchLikeAnsi(const char* text, const char* pattern, bool escape_enabled, char escape, bool case_insensitive);
// NUL-terminated UTF-16 texts; the escape character is one code unit.
bool MatchLikeWide(const char16_t* text, const char16_t* pattern, bool escape_enabled, char16_t escape,
                   bool case_insensitive);

// Steps the last match took (text position x open pattern position), for
// tests of the bound.
std::uint64_t LastLikeMatchSteps();

}  // namespace nelvo::sql
