// TVFSSQLParams: the values of a parameterised SQL text. The lexer copies
// each marker's value into its token when it splits the text, so a later
// change of a parameter never reaches tokens already made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/variant.h"

namespace nelvo::sql {

class TVFSSQLParam : public TVFSVariant {
 public:
  TVFSSQLParam() = default;
  // As its creator gave it; names are not checked for uniqueness.
  WideString Name;
};

class TVFSSQLParams {
 public:
  TVFSSQLParams() = default;
  TVFSSQLParams(const TVFSSQLParams&) = delete;
  TVFSSQLParams& operator=(const TVFSSQLParams&) = delete;

  std::int32_t Count() const { return static_cast<std::int32_t>(m_items.size()); }
  // std::out_of_range ("List index out of bounds (%d)") outside the list.
  TVFSSQLParam* GetItem(std::int32_t index) const;
  // A new NULL, untyped parameter with an empty name, appended.
  TVFSSQLParam* AddParam();
  void Clear() {
    m_items.clear();
    ++m_changes;
  }
  // Moves with every parameter added and every Clear: a parameter found
  // under one count still exists while the count stands.
  std::uint64_t Changes() const { return m_changes; }
  // The first parameter whose name equals `name` with ASCII letters
  // upper-cased on both sides; nil when none.
  TVFSSQLParam* FindParam(const WideString& name) const;

 private:
  std::vector<std::unique_ptr<TVFSSQLParam>> m_items;
  std::uint64_t m_changes = 0;
};

// ASCII letters upper-cased, every other character as it is.
WideString AsciiUpperCase(std::u16string_view s);

}  // namespace nelvo::sql
