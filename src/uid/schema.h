// The store's two schema texts, parsed once: the tables of the profile and
// the settings database with their fields, types, defaults and sizes.
//
// Schema language: table declarations "name {" field declarations "}";
// a field declaration is name ":" type [":" default [":" size]] ";"; blanks,
// tabs and line ends are skipped everywhere. The first declaration of a
// table is the pseudo-field "indexed:bool:true" (a row table: one column per
// field) or "indexed:bool:false" (a key-value table: columns data and
// data_value, the fields are its keys). A field declared before "indexed"
// makes no column.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nelvo::uid::schema {

struct Field {
  std::string name;
  std::string type;           // bool, byte, word, int, long, string (or anything else)
  std::string default_text;   // as declared; empty when none
  std::int32_t size = 0;      // strings only
  bool column = false;        // declared after "indexed" with a known type
};

struct Table {
  std::string name;
  bool row_table = false;     // "indexed:bool:true"
  std::vector<Field> fields;  // every declaration, "indexed" included
};

// The schema texts as compiled in.
const std::string& profile_text();
const std::string& settings_text();
// Parsed: 1 the settings schema, 0 the profile schema.
const std::vector<Table>& tables(int flag);
std::vector<Table> parse(std::string_view text);
// The table of that exact name, or nullptr.
const Table* find_table(int flag, std::string_view name);

}  // namespace nelvo::uid::schema
