#include "sqlbase/like.h"

#include <cstring>
#include <type_traits>

#include "core/types.h"
#include "sqlbase/types.h"

namespace nelvo::sql {

namespace {

thread_local std::uint64_t t_steps = 0;

char16_t decode(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b < 0xA0 ? text_detail::kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}
char16_t decode(char16_t c) { return c; }

// Unit i of a text. A wide text may start at any byte (a field read in place
// out of a record buffer): its units are loaded by bytes, never through the
// pointer's type.
char unit(const char* s, std::size_t i) { return s[i]; }
char16_t unit(const char16_t* s, std::size_t i) {
  char16_t c;
  std::memcpy(&c, reinterpret_cast<const unsigned char*>(s) + 2 * i, sizeof c);
  return c;
}

bool is_ascii_printable(char16_t c) { return c >= 0x20 && c < 0x7F; }
char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// One character against one: printable ASCII decided directly (the
// collator's answer for those), everything else through the collator.
bool same_char(char16_t a, char16_t b, bool case_insensitive) {
  if (a == b) return true;
  if (is_ascii_printable(a) && is_ascii_printable(b)) return case_insensitive && ascii_upper(a) == ascii_upper(b);
  return CompareWideText(&a, 1, &b, 1, case_insensitive) == 0;
}

}  // namespace

struct LikeRun {
  // Whether text[0..n) holds lit (not empty): the texts a LIKE scans are
  // mostly short, where a search for the first byte and a compare of the
  // rest beats a general substring search and its setup.
  static bool find_bytes(const char* text, std::size_t n, const std::string& lit) {
    const std::size_t k = lit.size();
    if (k > n) return false;
    const char first = lit[0];
    const char* rest = lit.data() + 1;
    const char* const last = text + (n - k);  // the last place a match may start
    for (const char* at = text; at <= last; ++at) {
      at = static_cast<const char*>(std::memchr(at, first, static_cast<std::size_t>(last - at) + 1));
      if (!at) return false;
      if (std::memcmp(at + 1, rest, k - 1) == 0) return true;
    }
    return false;
  }

  template <typename Char>
  static bool find_infix(const std::u16string& literal, const Char* text, std::size_t n, bool case_insensitive) {
    const std::size_t k = literal.size();
    std::uint64_t steps = 0;
    bool found = false;
    for (std::size_t at = 0; at + k <= n && !found; ++at) {
      std::size_t i = 0;
      for (; i < k; ++i) {
        ++steps;
        const char16_t c = decode(unit(text, at + i));
        if (c != literal[i] && !(case_insensitive && ascii_upper(c) == ascii_upper(literal[i]))) break;
      }
      found = i == k;
    }
    t_steps = steps;
    return found;
  }

  template <typename Char>
  static bool run(TVFSLikeMatcher& m, const Char* text, bool case_insensitive) {
    using Kind = TVFSLikeMatcher::Kind;
    t_steps = 0;
    if constexpr (std::is_same_v<Char, char>) {
      if (m.m_infix_only && !case_insensitive) {
        // Printable ASCII bytes are their own characters in Windows-1252:
        // a byte search for the literal's bytes decides.
        std::size_t n = 0;
        while (static_cast<unsigned char>(text[n]) - 0x20u < 0x5Fu) ++n;
        if (!text[n]) {
          t_steps = n;
          return find_bytes(text, n, m.m_literal_ansi);
        }
      }
    }
    if (m.m_infix_only) {
      // "%text%" over printable ASCII: the characters compare directly (as
      // same_char does for them), so it is a search for the text. Any other
      // character in the text and the general walk decides.
      std::size_t n = 0;
      bool plain = true;
      for (; unit(text, n); ++n)
        if (!is_ascii_printable(decode(unit(text, n)))) {
          plain = false;
          break;
        }
      if (plain) return find_infix(m.m_pattern_literal, text, n, case_insensitive);
    }
    const auto& items = m.m_items;
    auto& states = m.m_states;
    auto& next = m.m_next;
    auto& mark = m.m_mark;
    const auto end = static_cast<std::int32_t>(items.size());
    mark.assign(static_cast<std::size_t>(end) + 1, 0);
    states.clear();
    states.push_back(0);
    mark[0] = 1;
    for (std::size_t at = 0;; ++at) {
      const Char ch = unit(text, at);
      const bool at_end = ch == 0;
      // Closure: a "%" may match nothing as long as text remains after it.
      for (std::size_t i = 0; i < states.size(); ++i) {
        const std::int32_t pi = states[i];
        if (pi == end) continue;
        const Kind k = items[static_cast<std::size_t>(pi)].kind;
        if (k == Kind::FinalPercent) return true;
        if (!at_end && k == Kind::Percent && !mark[static_cast<std::size_t>(pi) + 1]) {
          mark[static_cast<std::size_t>(pi) + 1] = 1;
          states.push_back(pi + 1);
        }
      }
      if (at_end) {
        for (std::int32_t pi : states)
          if (pi == end) return true;
        return false;
      }
      const char16_t c = decode(ch);
      next.clear();
      for (std::int32_t pi : states) mark[static_cast<std::size_t>(pi)] = 0;
      for (std::int32_t pi : states) {
        ++t_steps;
        if (pi == end) continue;
        const auto& it = items[static_cast<std::size_t>(pi)];
        std::int32_t to = -1;
        if (it.kind == Kind::Percent) to = pi;
        else if (it.kind == Kind::Any || (it.kind == Kind::Literal && same_char(c, it.ch, case_insensitive)))
          to = pi + 1;
        if (to >= 0 && !mark[static_cast<std::size_t>(to)]) {
          mark[static_cast<std::size_t>(to)] = 1;
          next.push_back(to);
        }
      }
      if (next.empty()) return false;
      states.swap(next);
    }
  }
};

template <typename Char>
void TVFSLikeMatcher::prepare(const Char* pattern, bool escape_enabled, Char escape, bool wide) {
  if constexpr (std::is_same_v<Char, char>) {
    // Row after row the pattern is nearly always the one prepared last.
    if (m_valid && !m_wide && m_escape_enabled == escape_enabled && (!escape_enabled || m_escape_byte == escape)) {
      const char* a = pattern;
      const char* b = m_pattern_bytes.c_str();
      while (*a && *a == *b) ++a, ++b;
      if (*a == *b) return;
    }
  }
  std::size_t n = 0;
  while (unit(pattern, n)) ++n;
  if (m_valid && m_wide == wide && m_escape_enabled == escape_enabled &&
      (!escape_enabled || m_escape == static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(escape))) &&
      m_pattern.size() == n) {
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i)
      same = m_pattern[i] == static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(unit(pattern, i)));
    if (same) return;
  }
  m_valid = false;
  m_items.clear();
  m_pattern.clear();
  for (std::size_t i = 0; i < n; ++i)
    m_pattern.push_back(static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(unit(pattern, i))));
  for (std::size_t i = 0; i < n; ++i) {
    const Char ch = unit(pattern, i);
    if (escape_enabled && ch == escape) {
      // An escape at the end compares with the terminating NUL: no match.
      if (++i == n) {
        m_items.push_back({Kind::Literal, char16_t{0}});
        break;
      }
      m_items.push_back({Kind::Literal, decode(unit(pattern, i))});
      continue;
    }
    if (ch == '%') m_items.push_back({i + 1 < n ? Kind::Percent : Kind::FinalPercent, 0});
    else if (ch == '_') m_items.push_back({Kind::Any, 0});
    else m_items.push_back({Kind::Literal, decode(ch)});
  }
  // "%" literals "%" with printable ASCII literals: a search (see LikeRun).
  m_infix_only = m_items.size() >= 3 && m_items.front().kind == Kind::Percent &&
                 m_items.back().kind == Kind::FinalPercent;
  m_pattern_literal.clear();
  for (std::size_t i = 1; m_infix_only && i + 1 < m_items.size(); ++i) {
    m_infix_only = m_items[i].kind == Kind::Literal && is_ascii_printable(m_items[i].ch);
    m_pattern_literal.push_back(m_items[i].ch);
  }
  m_literal_ansi.clear();
  for (const char16_t c : m_pattern_literal) m_literal_ansi.push_back(static_cast<char>(c));
  m_pattern_bytes.clear();
  if constexpr (std::is_same_v<Char, char>) m_pattern_bytes.assign(pattern, n);
  m_escape_byte = static_cast<char>(escape);
  m_wide = wide;
  m_escape_enabled = escape_enabled;
  m_escape = static_cast<char16_t>(static_cast<std::make_unsigned_t<Char>>(escape));
  m_valid = true;
}

bool TVFSLikeMatcher::MatchAnsi(const char* text, const char* pattern, bool escape_enabled, char escape,
                                bool case_insensitive) {
  prepare<char>(pattern, escape_enabled, escape, false);
  return LikeRun::run(*this, text, case_insensitive);
}

bool TVFSLikeMatcher::MatchWide(const char16_t* text, const char16_t* pattern, bool escape_enabled, char16_t escape,
                                bool case_insensitive) {
  prepare<char16_t>(pattern, escape_enabled, escape, true);
  return LikeRun::run(*this, text, case_insensitive);
}

bool MatchLikeAnsi(const char* text, const char* pattern, bool escape_enabled, char escape, bool case_insensitive) {
  thread_local TVFSLikeMatcher m;
  return m.MatchAnsi(text, pattern, escape_enabled, escape, case_insensitive);
}

bool MatchLikeWide(const char16_t* text, const char16_t* pattern, bool escape_enabled, char16_t escape,
                   bool case_insensitive) {
  thread_local TVFSLikeMatcher m;
  return m.MatchWide(text, pattern, escape_enabled, escape, case_insensitive);
}

std::uint64_t LastLikeMatchSteps() { return t_steps; }

}  // namespace nelvo::sql
