/*
 * Keeps a query's parameters, finds them by name, copies values between lists and rewrites SQL
 * text into its "?" form. The scanner and the other methods share one lookup, so a name that
 * stands twice in a text gives one list entry but two question marks. Lookups hand out plain
 * pointers into the list, which owns the entries.
 */
#include "sql/dataset/params.h"

#include <fmt/format.h>

#include "sql/dataset/dataset.h"

namespace nelvo::sql {

void TParam::AssignValue(const TParam& other) {
  Value.Assign(other.Value, true);
  if (DataType == ftUnknown) DataType = other.DataType;
  // The flag is copied even when false, so taking from an unbound parameter unbinds this one.
  Bound = other.Bound;
}

TParam& TParams::CreateParam(TFieldType type, const std::string& name, TParamType param_type) {
  auto p = std::make_unique<TParam>();
  p->Name = name;
  p->DataType = type;
  p->ParamType = param_type;
  // Growing the vector moves just the owning pointers, so a reference returned earlier stays valid
  // until the list is cleared.
  m_items.push_back(std::move(p));
  return *m_items.back();
}

TParam* TParams::FindParam(const std::string& name) const {
  for (const auto& p : m_items)
    if (SameName(p->Name, name)) return p.get();
  return nullptr;
}

TParam& TParams::ParamByName(const std::string& name) const {
  TParam* p = FindParam(name);
  if (!p) throw EDatabaseError(fmt::format("Parameter '{}' not found", name));
  return *p;
}

void TParams::AssignValues(const TParams& source) {
  for (const auto& s : source.m_items)
    if (TParam* p = FindParam(s->Name)) p->AssignValue(*s);
}

namespace {
bool name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as name characters, which keeps multi-byte letters whole; the cast
  // matters where char is signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}
}  // namespace

std::string TParams::ParseSQL(const std::string& sql, bool create) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text up to its closing quote (a doubled quote stays inside).
      const std::size_t start = i++;
      while (i < n) {
        if (sql[i] == c) {
          if (i + 1 < n && sql[i + 1] == c) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      out.append(sql, start, i - start);
      continue;
    }
    if (c != ':') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < n && sql[i + 1] == ':') {  // "::" is one literal colon
      out.push_back(':');
      i += 2;
      continue;
    }
    std::string name;
    std::size_t j = i + 1;
    if (j < n && sql[j] == '"') {
      const std::size_t close = sql.find('"', j + 1);
      // Without a closing quote there is no name, so the rest of the text is copied unchanged.
      if (close == std::string::npos) {
        out.append(sql, i, std::string::npos);
        break;
      }
      name = sql.substr(j + 1, close - j - 1);
      j = close + 1;
    } else {
      while (j < n && name_char(sql[j])) name.push_back(sql[j++]);
    }
    // Just the colon is consumed: in ":=" the "=" is read on the next turn.
    if (name.empty()) {  // a lone colon
      out.push_back(':');
      ++i;
      continue;
    }
    if (create && !FindParam(name)) CreateParam(ftUnknown, name, ptInput);
    out.push_back('?');
    i = j;
  }
  return out;
}

}  // namespace nelvo::sql
