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
//
// A TVFSLikeMatcher keeps the last pattern it prepared: what must stay true
// is that `m_items` (and the infix shortcut) describe exactly the pattern
// text, kind and escape recorded beside them whenever `m_valid` is set; any
// change of those prepares again. One thread: a matcher belongs to one
// expression node and is used by the thread evaluating it. The free
// functions use a matcher of their own thread, and the step count is per
// thread too, so they may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nelvo::sql {

// NUL-terminated Windows-1252 texts; the escape character is one byte.
bool MatchLikeAnsi(const char* text, const char* pattern, bool escape_enabled, char escape, bool case_insensitive);
// NUL-terminated UTF-16 texts; the escape character is one code unit. Either
// text may start at an odd address (a field of a record buffer read in
// place): the matcher loads its units by bytes.
bool MatchLikeWide(const char16_t* text, const char16_t* pattern, bool escape_enabled, char16_t escape,
                   bool case_insensitive);

// The same matching for one node evaluated row after row: the pattern is
// prepared again only when its text or escape changes.
class TVFSLikeMatcher {
 public:
  bool MatchAnsi(const char* text, const char* pattern, bool escape_enabled, char escape, bool case_insensitive);
  bool MatchWide(const char16_t* text, const char16_t* pattern, bool escape_enabled, char16_t escape,
                 bool case_insensitive);

  enum class Kind : std::uint8_t { Literal, Any, Percent, FinalPercent };
  struct Item {
    Kind kind;
    char16_t ch;
  };

 private:
  template <typename Char>
  void prepare(const Char* pattern, bool escape_enabled, Char escape, bool wide);

  std::vector<Item> m_items;
  std::u16string m_pattern;  // the prepared pattern's code units (bytes widened one to one)
  bool m_wide = false, m_escape_enabled = false, m_valid = false;
  bool m_infix_only = false;         // the pattern is "%" literals "%"
  std::u16string m_pattern_literal;  // those literals
  std::string m_literal_ansi;        // the same as bytes (printable ASCII)
  std::string m_pattern_bytes;       // a byte pattern as given (empty for a wide one)
  char m_escape_byte = 0;            // a byte pattern's escape as given
  char16_t m_escape = 0;
  std::vector<std::int32_t> m_states, m_next;
  std::vector<std::uint8_t> m_mark;
  friend struct LikeRun;
};

// Steps the last match on this thread took (text position x open pattern
// position), for tests of the bound.
std::uint64_t LastLikeMatchSteps();

}  // namespace nelvo::sql
