// The framework's parameter list of a data set (the parameters a query's
// text names) and the parameter parser that finds them in SQL text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlbase/types.h"
#include "sqlbase/variant.h"

namespace nelvo::sql {

enum TParamType : std::uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
 public:
  std::string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptUnknown;
  bool Bound = false;  // a value was given; a master's field does not overwrite it
  TVFSVariant Value;

  bool IsNull() const { return Value.IsNull(); }
  void Clear() { Value.Clear(Value.DataType()); }
  // Takes the value (and type, when this one has none) of another.
  void AssignValue(const TParam& other);
};

class TParams {
 public:
  std::int32_t Count() const { return static_cast<std::int32_t>(m_items.size()); }
  TParam& operator[](std::int32_t i) { return *m_items.at(static_cast<std::size_t>(i)); }
  const TParam& operator[](std::int32_t i) const { return *m_items.at(static_cast<std::size_t>(i)); }
  TParam& CreateParam(TFieldType type, const std::string& name, TParamType param_type);
  void Clear() { m_items.clear(); }
  // Case-insensitive; nil when none.
  TParam* FindParam(const std::string& name) const;
  // EDatabaseError "Parameter '%s' not found".
  TParam& ParamByName(const std::string& name) const;
  // Values of same-named parameters of `source` go into this list.
  void AssignValues(const TParams& source);

  // The parameter parser: every ":name" marker outside quotes becomes "?"
  // in the returned text; with `create`, each name that is new to the list
  // becomes an input parameter, in order. "::" stands for one colon. A name
  // may be double-quoted (":\"my name\""). Quoted texts ('...' and "...")
  // are copied as they are.
  std::string ParseSQL(const std::string& sql, bool create);

 private:
  std::vector<std::unique_ptr<TParam>> m_items;
};

}  // namespace nelvo::sql
