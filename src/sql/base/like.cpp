/*
 * Turns the pattern into a list of items, then walks the text once, carrying the set of item
 * positions still open after each character. Both entry points run the same template; bytes are
 * first decoded to UTF-16 units, so one comparison serves both. The work vectors and the step
 * count belong to the thread and are reused from call to call.
 */
#include "sql/base/like.h"

#include <vector>

#include "core/types.h"
#include "sql/base/types.h"

namespace nelvo::sql {

namespace {

thread_local std::uint64_t t_steps = 0;

char16_t decode(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Windows-1252 departs from Unicode numbering just in 0x80 to 0x9F: 0x85 reads table entry 5,
  // while 0xE9 stays U+00E9.
  return b >= 0x80 && b < 0xA0 ? text_detail::kCp1252High[b - 0x80] : static_cast<char16_t>(b);
}
char16_t decode(char16_t c) { return c; }

bool is_ascii_printable(char16_t c) { return c >= 0x20 && c < 0x7F; }
char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// One character against one: printable ASCII decided directly (the
// collator's answer for those), everything else through the collator.
bool same_char(char16_t a, char16_t b, bool case_insensitive) {
  if (a == b) return true;
  if (is_ascii_printable(a) && is_ascii_printable(b))
    return case_insensitive && ascii_upper(a) == ascii_upper(b);
  return CompareWideText(&a, 1, &b, 1, case_insensitive) == 0;
}

enum class Kind : std::uint8_t { Literal, Any, Percent, FinalPercent };
struct Item {
  Kind kind;
  char16_t ch;
};

struct Scratch {
  std::vector<Item> items;
  std::vector<std::int32_t> states, next;
  std::vector<std::uint8_t> mark;
};

template <typename Char>
bool match(const Char* text, const Char* pattern, bool escape_enabled, Char escape, bool case_insensitive) {
  thread_local Scratch s;
  t_steps = 0;
  s.items.clear();
  for (const Char* p = pattern; *p; ++p) {
    if (escape_enabled && *p == escape) {
      ++p;
      // An escape at the end compares with the terminating NUL: no match.
      s.items.push_back({Kind::Literal, *p ? decode(*p) : char16_t{0}});
      // Stops on the NUL itself; the loop's ++p would otherwise step past it and read on.
      if (!*p) break;
      continue;
    }
    // Position decides the kind: "ab%%" becomes a, b, Percent, FinalPercent. The escape test comes
    // first, so an escaped "%" never gets here.
    if (*p == '%') s.items.push_back({p[1] ? Kind::Percent : Kind::FinalPercent, 0});
    else if (*p == '_') s.items.push_back({Kind::Any, 0});
    else s.items.push_back({Kind::Literal, decode(*p)});
  }
  const auto end = static_cast<std::int32_t>(s.items.size());
  s.mark.assign(static_cast<std::size_t>(end) + 1, 0);
  s.states.clear();
  s.states.push_back(0);
  s.mark[0] = 1;

  for (const Char* t = text;; ++t) {
    const bool at_end = *t == 0;
    // Closure: a "%" may match nothing as long as text remains after it.
    for (std::size_t i = 0; i < s.states.size(); ++i) {
      const std::int32_t pi = s.states[i];
      if (pi < end && s.items[static_cast<std::size_t>(pi)].kind == Kind::FinalPercent) return true;
      if (!at_end && pi < end && s.items[static_cast<std::size_t>(pi)].kind == Kind::Percent &&
          !s.mark[static_cast<std::size_t>(pi) + 1]) {
        s.mark[static_cast<std::size_t>(pi) + 1] = 1;
        s.states.push_back(pi + 1);
      }
    }
    if (at_end) {
      for (std::int32_t pi : s.states)
        if (pi == end) return true;
      return false;
    }
    const char16_t c = decode(*t);
    s.next.clear();
    // Marks mirror the current list, so clearing those entries empties the whole array for
    // building the next one.
    for (std::int32_t pi : s.states) s.mark[static_cast<std::size_t>(pi)] = 0;
    for (std::int32_t pi : s.states) {
      ++t_steps;
      if (pi == end) continue;
      const Item& it = s.items[static_cast<std::size_t>(pi)];
      std::int32_t to = -1;
      // A "%" takes the character and stays open; the next round's closure opens the item after
      // it. For "ab%%", position 2 is open after "ab": a following x lets the closure reach 3, the
      // final "%", and match, while at the text's end 2 is not 4 and it fails.
      if (it.kind == Kind::Percent) to = pi;
      else if (it.kind == Kind::Any || (it.kind == Kind::Literal && same_char(c, it.ch, case_insensitive))) to = pi + 1;
      if (to >= 0 && !s.mark[static_cast<std::size_t>(to)]) {
        s.mark[static_cast<std::size_t>(to)] = 1;
        s.next.push_back(to);
      }
    }
    if (s.next.empty()) return false;
    s.states.swap(s.next);
  }
}

}  // namespace

bool MatchLikeAnsi(const char* text, const char* pattern, bool escape_enabled, char escape, bool case_insensitive) {
  return match<char>(text, pattern, escape_enabled, escape, case_insensitive);
}

bool MatchLikeWide(const char16_t* text, const char16_t* pattern, bool escape_enabled, char16_t escape,
                   bool case_insensitive) {
  return match<char16_t>(text, pattern, escape_enabled, escape, case_insensitive);
}

std::uint64_t LastLikeMatchSteps() { return t_steps; }

}  // namespace nelvo::sql
