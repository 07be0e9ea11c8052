// The table's answers to a data provider: its name, its key fields, the
// order and the indexes it can be read in, and a range from parameters.
#include <optional>
#include <string>
#include <vector>

#include "sql/dataset/params.h"
#include "sql/expression_nodes.h"
#include "sql/table.h"

namespace nelvo::sql {
namespace {

// True when the list names at least one field and each name has a field object. An empty list
// gives false, so an index without fields is not offered.
bool has_all_field_objects(const TVFSTable& table, const std::string& fields) {
  std::vector<std::string> names;
  SplitFieldNames(names, fields);
  if (names.empty()) return false;
  for (const auto& n : names)
    if (n.empty() || !table.FindField(n)) return false;
  return true;
}

// Compares two field lists name by name through SameName, and order counts: "A;B" does not match
// "B;A".
bool same_fields(const std::string& a, const std::string& b) {
  std::vector<std::string> x, y;
  SplitFieldNames(x, a);
  SplitFieldNames(y, b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!SameName(x[i], y[i])) return false;
  return true;
}

}  // namespace

void TVFSTable::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetTableName(text);
}

// Takes the first primary or unique index, in definition order, whose fields all have objects.
// Without field objects that test could not succeed, so it is skipped and the index is taken as
// defined. If no index qualifies, all the field names joined by semicolons serve as the key.
std::string TVFSTable::PSGetKeyFields() {
  if (!Exists()) return {};
  const TIndexDefs& defs = IndexDefs();
  const bool no_fields = FieldCount() == 0;
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    const TIndexDef& d = defs[i];
    if (!(d.Primary || d.Unique)) continue;
    if (no_fields || has_all_field_objects(*this, d.Fields)) return d.Fields;
  }
  std::string all;
  if (no_fields) {
    for (std::int32_t i = 0; i < FieldDefs().Count(); ++i) all += (i ? ";" : "") + FieldDefs()[i].Name;
  } else {
    for (std::int32_t i = 0; i < FieldCount(); ++i) all += (i ? ";" : "") + Fields(i).FieldName();
  }
  return all;
}

// The order in use wins: the named index, or else the first one whose fields match
// IndexFieldNames. If that is missing or lacks a field object, the first usable primary index is
// taken, then the first usable unique one.
std::optional<TIndexDef> TVFSTable::PSGetDefaultOrder() {
  const TIndexDefs& defs = IndexDefs();
  const TIndexDef* chosen = nullptr;
  if (!IndexName().empty()) {
    chosen = defs.Find(IndexName());
  } else if (!IndexFieldNames().empty()) {
    for (std::int32_t i = 0; i < defs.Count() && !chosen; ++i)
      if (same_fields(defs[i].Fields, IndexFieldNames())) chosen = &defs[i];
  }
  if (chosen && has_all_field_objects(*this, chosen->Fields)) return *chosen;
  for (const bool primary : {true, false}) {
    for (std::int32_t i = 0; i < defs.Count(); ++i) {
      const TIndexDef& d = defs[i];
      if ((primary ? d.Primary : d.Unique) && has_all_field_objects(*this, d.Fields)) return d;
    }
  }
  return std::nullopt;
}

// An index passes when it has at least one of the requested options, not all of them; options of 0
// lets each kind through.
TIndexDefs TVFSTable::PSGetIndexDefs(TIndexOptions options) {
  TIndexDefs out;
  const TIndexDefs& defs = IndexDefs();
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    const TIndexDef& d = defs[i];
    TIndexOptions has = 0;
    if (d.Primary) has |= ixPrimary;
    if (d.Unique) has |= ixUnique;
    if (!d.DescFields.empty()) has |= ixDescending;
    if (!d.CaseInsFields.empty()) has |= ixCaseInsensitive;
    if (options != 0 && (has & options) == 0) continue;
    if (has_all_field_objects(*this, d.Fields)) out.Add(d);
  }
  return out;
}

// Start and end of the range get the same values, so the rows shown are those equal to the
// parameters. An empty list cancels the range, but does not open a closed table.
void TVFSTable::PSSetParams(const TParams& params) {
  if (params.Count() > 0) {
    Open();
    auto assign = [&] {
      for (std::int32_t i = 0; i < params.Count(); ++i) {
        const TParam& p = params[i];
        // An unnamed parameter goes by position: the third one, i = 2, fills GetIndexField(2).
        TField& f = p.Name.empty() ? GetIndexField(i) : FieldByName(p.Name);
        f.SetValue(p.Value);
      }
    };
    SetRangeStart();
    assign();
    SetRangeEnd();
    assign();
    ApplyRange();
  } else if (Active()) {
    CancelRange();
  }
  // The provider reads from the first row of what is now shown.
  if (Active()) First();
}

}  // namespace nelvo::sql
