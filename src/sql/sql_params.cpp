/*
 * Keeps an ordered list of owned parameter values and finds one by position or by a linear search
 * on its name, which folds ASCII letters only and so does not depend on the locale.
 */
#include "sql/sql_params.h"

#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace nelvo::sql {

WideString AsciiUpperCase(std::u16string_view s) {
  WideString out(s);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

TVFSSQLParam* TVFSSQLParams::GetItem(std::int32_t index) const {
  // Both bounds are checked before the cast; a negative index would turn into a huge unsigned one.
  if (index < 0 || index >= Count()) throw std::out_of_range(fmt::format("List index out of bounds ({})", index));
  return m_items[static_cast<std::size_t>(index)].get();
}

TVFSSQLParam* TVFSSQLParams::AddParam() {
  m_items.push_back(std::make_unique<TVFSSQLParam>());
  ++m_changes;
  return m_items.back().get();
}

namespace {

char16_t ascii_upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool same_name(std::u16string_view a, std::u16string_view b) {
  // Folding works character by character and keeps the length, so names of unequal length cannot
  // match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

}  // namespace

TVFSSQLParam* TVFSSQLParams::FindParam(const WideString& name) const {
  for (const auto& p : m_items)
    if (same_name(p->Name, name)) return p.get();
  return nullptr;
}

}  // namespace nelvo::sql
