/*
 * Turns two schema texts into table descriptions and brings the profile and settings databases
 * into line with them. The texts are parsed once, on first use, and the same descriptions then
 * serve both the default lookup and the opening of the tables. Opening creates a table that does
 * not exist, or restructures an existing one where columns differ, then stores it with a view in
 * the store. The handlers attached on the way hide deleted rows and decide between retry and
 * abort, sharing one retry counter in the store.
 */
#include "uid/schema.h"

#include <charconv>

#include "core/clock.h"
#include "core/util.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/table.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::uid {

namespace schema {
namespace {

// The profile database. A remote service whose credentials are a key and a
// secret keeps them in location.key and location.secret. The secret columns are sized for their protected
// form: password and socks_password 256, crypto.key 128 (a file key of 32
// hexadecimal digits becomes 84 characters), identity.private_key 256.
constexpr std::string_view kProfile =
    "profile {indexed:bool:false; created:long:0; status:byte:0; alias:string:Anonymous:32;"
    " text:string::128; notes:string::128; avatar_available:bool:false; avatar_key:string::20;"
    " upgraded_profile:bool:false; identity_key:string::64;}\n"
    "location {indexed:bool:true; location_id:string::20; status:byte:0; location_type:string::12;"
    " security:byte:0; online:bool:false; desktop:bool:false; port:word:0; ip:string::15;"
    " alias:string:Unknown:32; uri:string::256; username:string::64; password:string::256;"
    " show_hidden_files:bool:false; show_system_files:bool:false; index_location:bool:false;"
    " index_priority:int:1; max_connections:byte:25; socks_type:byte:0; socks_username:string::64;"
    " socks_password:string::256; socks_ip:string::15; total_size:long:0; free_size:long:0;"
    " last_access:long:0; socks_port:word:0; upload_band_allow:int:0; download_band_allow:int:0;"
    " more_resource_use_on_idle:bool:true; limit_upload:byte:25; max_upload_per_ip:byte:10;"
    " max_download_allowed:byte:100; dhtport:word:0; plain_transport:bool:false; key:string::256;"
    " secret:string::256;}\n"
    "contact {indexed:bool:true; status:byte:0; alias:string:Anonymous:32; pin:string::8;"
    " text:string::128; notes:string::256; auth:byte:0; avatar_key:string::20; insync:bool:false;"
    " sync:long:0; ocp:bool:true;}\n"
    "group {indexed:bool:true; group_id:string::11; name:string::128;}\n"
    "group_map {indexed:bool:true; group_map_id:string::11; pin:string::8;}\n"
    "favorite {indexed:bool:true; favorite_id:string::256; name:string::256; size:long:0; time_msg:long:0;}\n"
    "message {indexed:bool:true; from_msg:string:_:8; app:byte:0; to_msg:string:_:11; msg:string::256;"
    " type_msg:byte:0; time_msg:long:0; isread:byte:0; unique_msg:string::20;}\n"
    "transfer {indexed:bool:true; transfer_id:string::16; object_location:string::255; sent:long:0;"
    " received:long:0;}\n"
    "uri {indexed:bool:true; original:string::256; obfuscated:string::32; location:string::11;}\n"
    "crypto {indexed:bool:true; algorithm:word; original:string::28; crypto:string::28; key:string::128;"
    " encrypted:bool:true; size:long:0;}\n"
    "identity {indexed:bool:true; private_key:string::256;}\n";

// Builds the settings text in declaration order. The config table is a key-value table, so its
// fields become permitted keys with defaults and not columns; the three tables after it are row
// tables.
std::string make_settings() {
  std::string t = "config {indexed:bool:false;";
  auto add = [&](const std::string& decl) { t += " " + decl + ";"; };
  // Both bounds are included: family("left_", 2, 5, ":int:0") adds left_2 to left_5. left_1 is
  // declared apart because it has no default, and schema_default answers false for it instead of
  // 0.
  auto family = [&](const std::string& prefix, int from, int to, const std::string& rest) {
    for (int n = from; n <= to; ++n) add(prefix + std::to_string(n) + rest);
  };
  family("background_", 1, 5, ":string::32");
  for (const char* k : {"app_update:bool:true", "video_driver_set:bool:false", "video_use_gpu:bool:false",
                        "video_use_gpu_effects:bool:true", "auto_lock:bool:false", "show_username:bool:false",
                        "show_password:bool:false", "video_use_dx10:bool:true",
                        "video_use_dx10_software:bool:false", "video_use_direct2d:bool:true",
                        "video_use_gdiplus_cleartype:bool:true", "video_use_opengl:bool:false", "left_1:int"}) {
    add(k);
  }
  family("left_", 2, 5, ":int:0");
  for (const char* k : {"video_disable_interpolation:bool:false", "show_hints:bool:true",
                        "show_spectrum:bool:false", "beta_tester:bool:true", "system_update:bool:true"}) {
    add(k);
  }
  family("top_", 1, 5, ":int:0");
  for (const char* k : {"information", "question", "warning", "error"}) {
    add(std::string("audio_infobox_") + k + ":bool:true");
  }
  family("height_", 1, 5, ":int:0");
  family("width_", 1, 5, ":int:0");
  add("fleft_1:int");
  family("fleft_", 2, 5, ":int:0");
  family("ftop_", 1, 5, ":int:0");
  family("fheight_", 1, 5, ":int:0");
  family("fwidth_", 1, 5, ":int:0");
  add("direct_uid_login:bool:false");
  add("thumb_size:byte:96");
  add("fthumb_size:byte:66");
  for (int i = 0; i <= 5; ++i) add("id" + std::to_string(i) + "_default:bool:false");
  for (int i = 0; i <= 5; ++i) add("id" + std::to_string(i) + "_firewalled:bool:false");
  family("port_", 0, 5, ":word:0");
  family("dhtport_", 0, 5, ":word:0");
  t += "}\n";
  t += "routers {indexed:bool:true; host:string::15; port:word:0; reports:long:0; attempts:long:0;"
       " connects:long:0; first_seen:long:0; last_seen:long:0; last_attempt:long:0;}\n";
  t += "failed_routers {indexed:bool:true; host:string::15;}\n";
  t += "apps {indexed:bool:true; app_id:byte:0; status:byte:0; quit:byte:0;}\n";
  return t;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Must stay in step with column_type, which turns any name it does not list into a string column.
// A type missing here makes no column at all.
bool known_type(const std::string& t) {
  return t == "bool" || t == "byte" || t == "word" || t == "int" || t == "long" || t == "string";
}

}  // namespace

const std::string& profile_text() {
  static const std::string text(kProfile);
  return text;
}

const std::string& settings_text() {
  static const std::string text = make_settings();
  return text;
}

// Never reports an error: text after the last table without an opening brace is dropped, and a
// table without its closing brace takes the rest of the text as its body. No escapes exist, so a
// default can hold neither blanks nor the characters that separate declarations.
std::vector<Table> parse(std::string_view text) {
  // Blanks never belong to a name or value: drop them all first.
  std::string s;
  for (char c : text) {
    if (!blank(c)) s += c;
  }
  std::vector<Table> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t open = s.find('{', pos);
    if (open == std::string::npos) break;
    const std::size_t close = s.find('}', open);
    Table table;
    table.name = s.substr(pos, open - pos);
    const std::string body = s.substr(open + 1, (close == std::string::npos ? s.size() : close) - open - 1);
    bool indexed_seen = false;
    std::size_t at = 0;
    while (at < body.size()) {
      std::size_t end = body.find(';', at);
      // The last declaration of a table may lack its semicolon.
      if (end == std::string::npos) end = body.size();
      const std::string decl = body.substr(at, end - at);
      at = end + 1;
      if (decl.empty()) continue;
      std::vector<std::string> parts;
      // Empty parts are kept, so positions stay fixed: "text:string::128" splits into "text",
      // "string", "" and "128", and the size is found at index 3 although the default is empty.
      for (std::size_t p = 0;;) {
        const std::size_t c = decl.find(':', p);
        parts.push_back(decl.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
      }
      Field f;
      f.name = parts[0];
      if (parts.size() > 1) f.type = parts[1];
      if (parts.size() > 2) f.default_text = parts[2];
      if (parts.size() > 3 && f.type == "string") {
        std::int32_t size = 0;
        const std::string& z = parts[3];
        // A size that is not a number leaves 0 in the field.
        if (std::from_chars(z.data(), z.data() + z.size(), size).ec == std::errc()) f.size = size;
      }
      // Only the first "indexed" decides the table's kind, and any default other than "true" makes
      // a key-value table. A later field of that name is treated like any other field.
      if (f.name == "indexed" && !indexed_seen) {
        indexed_seen = true;
        table.row_table = f.default_text == "true";
      } else {
        // Depends on the order of declarations: row_table is still false for whatever stands
        // before "indexed". In a key-value table no field is marked as a column.
        f.column = indexed_seen && table.row_table && known_type(f.type);
      }
      table.fields.push_back(std::move(f));
    }
    out.push_back(std::move(table));
    if (close == std::string::npos) break;
    pos = close + 1;
  }
  return out;
}

// The first call parses both schemas, whichever flag is given. The vectors are never changed
// afterwards, so the pointers find_table hands out stay valid while the program runs.
const std::vector<Table>& tables(int flag) {
  static const std::vector<Table> settings = parse(settings_text());
  static const std::vector<Table> profile = parse(profile_text());
  return flag == 1 ? settings : profile;
}

const Table* find_table(int flag, std::string_view name) {
  for (const Table& t : tables(flag)) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace schema

// ---- Default lookup -----------------------------------------------------------------------

Variant schema_default(bool settings, std::string_view table_and_field) {
  const std::size_t slash = table_and_field.find('/');
  if (slash == std::string_view::npos) return false;
  const schema::Table* table = schema::find_table(settings ? 1 : 0, table_and_field.substr(0, slash));
  if (!table) return false;
  const std::string_view field = table_and_field.substr(slash + 1);
  for (const schema::Field& f : table->fields) {
    if (f.name != field) continue;
    const std::string& text = f.default_text;
    if (f.type == "bool") return text == "true";
    // A string without a default gives empty text, not false, so the result keeps its kind.
    if (f.type == "string") return utf8_to_wide(text);
    if (f.type == "int" || f.type == "byte" || f.type == "word" || f.type == "long") {
      std::int32_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text has to be a number. It is read as 32 bits even for a long field and widened
      // only on return, so a declared default above 2147483647 would come back as false.
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
      return static_cast<std::int64_t>(v);
    }
    return false;
  }
  return false;
}

// ---- Opening the tables of a schema ------------------------------------------------------

namespace {

sql::TVFSAdvancedFieldType column_type(const std::string& type) {
  if (type == "bool") return sql::aft::Logical;
  if (type == "byte") return sql::aft::Byte;
  if (type == "word") return sql::aft::Word;
  if (type == "int") return sql::aft::Integer;
  if (type == "long") return sql::aft::LargeInt;
  return sql::aft::String;
}

// Brings `defs` (the table's columns) to the declaration; true when
// anything changed. Columns the schema no longer declares stay.
bool apply_declaration(const schema::Table& decl, sql::TVFSAdvFieldDefs& defs) {
  bool changed = false;
  auto add = [&](const std::string& name, sql::TVFSAdvancedFieldType type, std::int32_t size) {
    if (defs.FindByName(name)) return false;
    defs.Add(name, type, size, false);
    changed = true;
    return true;
  };
  add("id", sql::aft::AutoInc, 0);
  // Key-value tables have the same columns whatever they declare, so a new setting needs no change
  // to the database.
  if (!decl.row_table) {
    add("data", sql::aft::String, 32);
    add("data_value", sql::aft::String, 64);
    return changed;
  }
  for (const schema::Field& f : decl.fields) {
    if (!f.column) continue;
    const sql::TVFSAdvancedFieldType type = column_type(f.type);
    if (add(f.name, type, f.type == "string" ? f.size : 0)) continue;
    // Not null here: add has just returned false, which it does only when the column exists.
    sql::TVFSAdvFieldDef* existing = defs.FindByName(f.name);
    // Only the length of a string column is brought into line, up or down: a password column of 64
    // would be set to the declared 256. A column whose type differs from the declaration keeps its
    // type.
    if (f.type == "string" && existing->FieldType == sql::aft::String && existing->Size != f.size) {
      existing->Size = f.size;
      changed = true;
    }
  }
  return changed;
}

// Every lookup of a key-value table searches its key column: an index on it
// turns the engine's search into a tree probe instead of a pass over every
// row. The keys are indexed whole (the column's 32 characters and the
// terminator: no cut prefixes) and case-sensitive, as the lookups compare.
constexpr const char* kKeyIndexName = "data_key";
constexpr const char* kKeyIndexSize = "33";

bool has_key_index(const sql::TVFSAdvIndexDefs& defs) {
  for (std::int32_t i = 0; i < defs.GetCount(); ++i) {
    const sql::TVFSAdvIndexDef& d = *defs.GetItem(i);
    // A temporary index does not outlast the session, and a case-insensitive one does not match
    // how the keys are compared, so neither counts.
    if (d.Temporary || !d.CaseInsFields.empty()) continue;
    // Only the leading column matters: an index on "data;data_value" also serves a search by data.
    // Without a separator find_first_of gives npos and substr takes the whole text.
    const std::string first = d.Fields.substr(0, d.Fields.find_first_of(";,"));
    if (first == "data") return true;
  }
  return false;
}

void add_key_index(sql::TVFSAdvIndexDefs& defs) {
  sql::TVFSAdvIndexDef* d = defs.AddNew();
  d->Name = kKeyIndexName;
  d->Fields = "data";
  d->MaxIndexedSizes = kKeyIndexSize;
}

}  // namespace

// Opens each table of one database and adds it to the store, holding the store's lock throughout.
// A failure is logged and the loop goes on, so one bad table does not keep the others from
// opening. The handlers capture the store by reference, so the store has to outlive its tables.
void StoreInternals::open_schema_tables(tuid& store, int flag) {
  auto guard = store.lock();
  const std::string database = flag == 1 ? "settings" : "profile";
  for (const schema::Table& decl : schema::tables(flag)) {
    auto t = std::make_unique<sql::TVFSTable>();
    t->SetTableName(decl.name);
    t->Exclusive = false;
    t->SetDatabaseName(database);
    t->SetOnFilterRecord([](sql::TDataSet& ds, bool& accept) { filter_live_rows(ds, accept); });
    t->SetFiltered(true);
    t->AfterPost = [&store](sql::TDataSet&) { reset_retry_count(store); };
    t->OnEditError = [&store](sql::TDataSet& ds, sql::EDatabaseError& e, sql::TDataAction& a) {
      // The handlers answer through a byte, so the action is copied out and back; without the
      // second copy the engine would not see their decision.
      std::uint8_t action = a;
      on_edit_error(store, ds, e, action);
      a = static_cast<sql::TDataAction>(action);
    };
    t->OnPostError = [&store](sql::TDataSet& ds, sql::EDatabaseError& e, sql::TDataAction& a) {
      std::uint8_t action = a;
      on_post_error(store, ds, e, action);
      a = static_cast<sql::TDataAction>(action);
    };
    t->OnDeleteError = [&store](sql::TDataSet& ds, sql::EDatabaseError& e, sql::TDataAction& a) {
      std::uint8_t action = a;
      on_delete_error(store, ds, e, action);
      a = static_cast<sql::TDataAction>(action);
    };
    try {
      if (t->Exists()) {
        t->Open();
        t->IndexDefs();
        sql::TVFSAdvFieldDefs& defs = t->RestructureFieldDefs;
        bool changed = false;
        // Every table carries these two stamps. filter_live_rows reads _del_, and the location
        // queries name it in their conditions.
        for (const char* stamp : {"_upd_", "_del_"}) {
          if (!defs.FindByName(stamp)) {
            defs.Add(stamp, sql::aft::LargeInt, 0, false);
            changed = true;
          }
        }
        // Columns of an earlier layout.
        for (const char* old : {"_sync_", "_la_"}) {
          if (defs.FindByName(old)) {
            defs.DeleteByName(old);
            changed = true;
          }
        }
        // The call stands left of the || on purpose: with changed first, a table that had just
        // gained a stamp would skip its declared columns.
        changed = apply_declaration(decl, defs) || changed;
        const bool index_missing = !decl.row_table && !has_key_index(t->RestructureIndexDefs);
        // A restructure that runs anyway builds the index with the rows.
        if (changed && index_missing) add_key_index(t->RestructureIndexDefs);
        // Closed before either kind of change; the Open after the branches serves changed,
        // unchanged and new tables alike.
        t->Close();
        if (changed) {
          t->RestructureTable();
        } else if (index_missing) {
          // A database of an earlier version gains the index in place. It
          // only makes lookups faster: when it cannot be built now (another
          // program holds the table), the table opens without it and the
          // next start tries again.
          try {
            // Has its own catch so that a failure here does not skip the Open below. It uses the
            // same name and size as add_key_index, so the index is alike whichever way it was
            // made.
            t->AddIndex(kKeyIndexName, "data", 0, {}, {}, kKeyIndexSize);
          } catch (const std::exception&) {
            store.log("uid: the key index of table " + decl.name + " of the " + database +
                      " database could not be added");
          }
        }
      } else {
        sql::TVFSAdvFieldDefs& defs = t->AdvFieldDefs;
        defs.Add("_upd_", sql::aft::LargeInt, 0, false);
        defs.Add("_del_", sql::aft::LargeInt, 0, false);
        apply_declaration(decl, defs);
        // The index has to be defined before CreateTable, which builds the table from these
        // definitions.
        if (!decl.row_table) add_key_index(t->AdvIndexDefs);
        t->CreateTable();
      }
      t->Open();
    } catch (const std::exception&) {
      // The table stays in whatever state it reached; the next one goes on.
      store.log("uid: table " + decl.name + " of the " + database + " database could not be opened or upgraded");
    }
    // Added even when opening failed, so views and tables keep matching positions. The view refers
    // to the table object itself, which stays at its address when the pointer is moved on the next
    // line.
    store.m_views.push_back(std::make_unique<StoreTable>(store, *t));
    store.m_tables.push_back(std::move(t));
  }
}

// ---- Handlers of every table -----------------------------------------------------------

void StoreInternals::filter_live_rows(sql::TDataSet& data_set, bool& accept) {
  const sql::TField* del = data_set.FindField("_del_");
  accept = !del || del->IsNull() || del->AsLargeInt() <= 0;
}

// Called after each successful post on any table, which gives the edit, post and delete handlers
// their full number of retries again.
void StoreInternals::reset_retry_count(tuid& store) { store.retry_count = 0; }

namespace {

// Null for an error that did not come from the engine. There is then no code to judge, and the
// handlers keep their answer of abort.
const sql::EVFSEngineError* engine_error(sql::EDatabaseError& error) {
  return dynamic_cast<const sql::EVFSEngineError*>(&error);
}

}  // namespace

// Aborts unless the code allows another try. Since the counter is raised before the test, the
// values 1 to 4 retry and the fifth failure aborts.
void StoreInternals::on_edit_error(tuid& store, sql::TDataSet& data_set, sql::EDatabaseError& error,
                                   std::uint8_t& action) {
  action = sql::daAbort;
  const auto* e = engine_error(error);
  if (!e) return;
  const int code = e->ErrorCode;
  if (code == -13 || code == -12) {
    if (++store.retry_count <= 4) action = sql::daRetry;
  } else if (code == -6 || code == -4) {
    if (++store.retry_count <= 4) {
      // For these codes the data is read again before the retry, so that the edit does not start
      // from the same stale row.
      data_set.Refresh();
      action = sql::daRetry;
    }
  }
}

void StoreInternals::on_post_error(tuid& store, sql::TDataSet& data_set, sql::EDatabaseError& error,
                                   std::uint8_t& action) {
  action = sql::daAbort;
  const auto* e = engine_error(error);
  if (!e) return;
  if (e->ErrorCode == -13) {
    // Waits before counting, so five failures in a row cost about 50 ms, the last one included,
    // although it is not retried.
    core::sleep_ms(10);
    if (++store.retry_count < 5) action = sql::daRetry;
    // Leaves before the Cancel below, so this handler does not discard the pending edit for this
    // code, even when the retries are used up.
    return;
  }
  // The edit is cancelled before the refresh, so the refresh cannot post
  // the failed row again.
  data_set.Cancel();
  data_set.Refresh();
}

void StoreInternals::on_delete_error(tuid& store, sql::TDataSet& data_set, sql::EDatabaseError& error,
                                     std::uint8_t& action) {
  action = sql::daAbort;
  const auto* e = engine_error(error);
  if (!e) return;
  const int code = e->ErrorCode;
  if (code == -13 || code == -12) {
    if (++store.retry_count < 5) action = sql::daRetry;
  } else if (code == -7 || code == -5) {
    // Refreshes the data but keeps the abort, so the delete is not repeated here.
    data_set.Refresh();
  }
}

}  // namespace nelvo::uid
