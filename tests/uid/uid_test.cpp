/*
 * Exercises the store behind settings and profile data, from its schema text up to sign-in,
 * locking and identity keys. Parsing and default lookup are checked first without a store; the
 * remaining tests build a tuid inside the fixture's sandbox and drive it through the public
 * accessors, often looking beneath them at the raw rows through table_at or StoreInternals.
 * Profile accessors answer only when a profile is open and the state permits it, so tests call
 * open_profile and then set the state by hand instead of signing in. Time comes from the fixture's
 * clock, so stamps, lock waits and heartbeats move only when a test or a wait advances it.
 */
#include "uid/uid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "core/os.h"
#include "core/suite.h"
#include "core/util.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "platform/paths.h"
#include "uid/schema.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

namespace stdfs = std::filesystem;
using testing::StoreTest;

// Comparisons are between whole Variants, so the held type counts as well as the value: false,
// integer 0 and empty text are three different answers. Several expectations rest on this to tell
// a refusal from a default.
const Variant kFalse = false;
const Variant kTrue = true;
// The parameter type turns a plain literal such as 96 into the 64-bit integer alternative, the one
// the store answers with.
Variant integer(std::int64_t v) { return v; }
Variant text(const char16_t* t) { return WideString(t); }

// The flag picks the settings or the profile schema, and the path is table/key. False is also the
// answer for whatever cannot be resolved: an unknown table, an unknown or differently cased key, a
// path without a slash, or a key with no default. A caller therefore cannot tell a missing key
// from one whose default is false.
TEST(UidSchema, DefaultsOfBothSchemas) {
  struct Case {
    bool settings;
    const char* path;
    Variant expected;
  };
  const Case cases[] = {
      {true, "config/app_update", kTrue},
      {true, "config/thumb_size", integer(96)},
      {true, "config/fthumb_size", integer(66)},
      {true, "config/left_1", kFalse},  // declared without a default
      {true, "config/fleft_1", kFalse},
      {true, "config/left_2", integer(0)},
      {true, "config/audio_infobox_warning", kTrue},
      {true, "config/id2_firewalled", kFalse},
      {true, "config/dhtport_5", integer(0)},
      {true, "config/background_3", text(u"")},
      {true, "config/APP_UPDATE", kFalse},  // names match with case
      {true, "config/no_such_key", kFalse},
      {true, "nosuchtable/x", kFalse},
      {true, "apps/app_id", integer(0)},
      {true, "config/indexed", kFalse},
      {true, "apps/indexed", kTrue},
      {true, "routers/port", integer(0)},
      {false, "profile/alias", text(u"Anonymous")},
      {false, "message/from_msg", text(u"_")},
      {false, "location/alias", text(u"Unknown")},
      {false, "location/max_connections", integer(25)},
      {false, "location/more_resource_use_on_idle", kTrue},
      {false, "location/dhtport", integer(0)},
      {false, "location/plain_transport", kFalse},
      {false, "contact/ocp", kTrue},
      {false, "crypto/algorithm", kFalse},  // no default
      {false, "crypto/encrypted", kTrue},
      {false, "group/name", text(u"")},
      {false, "config/app_update", kFalse},  // not in the profile schema
      {false, "no slash", kFalse},
  };
  // The path is printed with a failure because each case shares this one expectation.
  for (const Case& c : cases) {
    EXPECT_EQ(schema_default(c.settings, c.path), c.expected) << c.path;
  }
}

// An entry reads name:type:default with an optional size. The field "indexed" decides two things:
// its default says whether the table is a row table, and its place separates plain entries from
// columns. In t1, a comes before it and stays a plain entry, while b after it becomes a column
// with default "xy" and size 7.
TEST(UidSchema, LanguageSkipsBlanksAndNeedsIndexedFirst) {
  const auto tables = schema::parse(" t1 {\n a:int:1; indexed : bool : true ;\tb:string:x y:7; c:float:1; }t2{indexed:bool:false;k:bool:true;}");
  // The fatal form stops the test here, since the lines below index into both tables and would
  // otherwise read past the end.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].name, "t1");
  EXPECT_TRUE(tables[0].row_table);
  ASSERT_EQ(tables[0].fields.size(), 4u);
  EXPECT_FALSE(tables[0].fields[0].column);  // before "indexed"
  EXPECT_TRUE(tables[0].fields[2].column);
  EXPECT_EQ(tables[0].fields[2].default_text, "xy");  // a blank never belongs to a value
  EXPECT_EQ(tables[0].fields[2].size, 7);
  EXPECT_FALSE(tables[0].fields[3].column);  // not one of the six types
  // Here "indexed" is false, so t2 is a key-value table, and k is no column although it follows
  // "indexed" and has a known type.
  EXPECT_FALSE(tables[1].row_table);
  EXPECT_FALSE(tables[1].fields[1].column);  // a key, not a column
}

// The settings tables as the schema lays them out: the stamps and id first,
// then the declared columns in order (the dhtport additions of the profile's
// location row live in the profile).
const std::vector<std::pair<std::string, std::vector<std::string>>> kSettingsLayout = {
    {"config", {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "data:STRING:32", "data_value:STRING:64"}},
    {"routers",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "host:STRING:15", "port:WORD", "reports:LARGEINT",
      "attempts:LARGEINT", "connects:LARGEINT", "first_seen:LARGEINT", "last_seen:LARGEINT",
      "last_attempt:LARGEINT"}},
    {"failed_routers", {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "host:STRING:15"}},
    {"apps", {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "app_id:BYTE", "status:BYTE", "quit:BYTE"}},
};

// The order is part of the expectation: the upgrade test takes the location entry by its position,
// index 1, so a table inserted before it would break that test. The dhtport and plain_transport
// columns stand ahead of key and secret in the location row.
const std::vector<std::pair<std::string, std::vector<std::string>>> kProfileLayout = {
    {"profile", {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "data:STRING:32", "data_value:STRING:64"}},
    {"location",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "location_id:STRING:20", "status:BYTE",
      "location_type:STRING:12", "security:BYTE", "online:BOOLEAN", "desktop:BOOLEAN", "port:WORD", "ip:STRING:15",
      "alias:STRING:32", "uri:STRING:256", "username:STRING:64", "password:STRING:256", "show_hidden_files:BOOLEAN",
      "show_system_files:BOOLEAN", "index_location:BOOLEAN", "index_priority:INTEGER", "max_connections:BYTE",
      "socks_type:BYTE", "socks_username:STRING:64", "socks_password:STRING:256", "socks_ip:STRING:15",
      "total_size:LARGEINT", "free_size:LARGEINT", "last_access:LARGEINT", "socks_port:WORD",
      "upload_band_allow:INTEGER", "download_band_allow:INTEGER", "more_resource_use_on_idle:BOOLEAN",
      "limit_upload:BYTE", "max_upload_per_ip:BYTE", "max_download_allowed:BYTE", "dhtport:WORD",
      "plain_transport:BOOLEAN", "key:STRING:256", "secret:STRING:256"}},
    {"contact",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "status:BYTE", "alias:STRING:32", "pin:STRING:8",
      "text:STRING:128", "notes:STRING:256", "auth:BYTE", "avatar_key:STRING:20", "insync:BOOLEAN", "sync:LARGEINT",
      "ocp:BOOLEAN"}},
    {"group", {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "group_id:STRING:11", "name:STRING:128"}},
    {"group_map", {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "group_map_id:STRING:11", "pin:STRING:8"}},
    {"favorite",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "favorite_id:STRING:256", "name:STRING:256", "size:LARGEINT",
      "time_msg:LARGEINT"}},
    {"message",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "from_msg:STRING:8", "app:BYTE", "to_msg:STRING:11",
      "msg:STRING:256", "type_msg:BYTE", "time_msg:LARGEINT", "isread:BYTE", "unique_msg:STRING:20"}},
    {"transfer",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "transfer_id:STRING:16", "object_location:STRING:255",
      "sent:LARGEINT", "received:LARGEINT"}},
    {"uri",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "original:STRING:256", "obfuscated:STRING:32",
      "location:STRING:11"}},
    {"crypto",
     {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "algorithm:WORD", "original:STRING:28", "crypto:STRING:28",
      "key:STRING:128", "encrypted:BOOLEAN", "size:LARGEINT"}},
    {"identity", {"_upd_:LARGEINT", "_del_:LARGEINT", "id:AUTOINC", "private_key:STRING:256"}},
};

// The one index of the schema: the key column of the key-value tables
// (every lookup searches it), whole keys, case-sensitive.
const std::vector<std::string> kKeyIndex = {"data_key:data:33"};

// Gives the suite its own name while inheriting the sandbox root, the driven clock and the file
// helpers. The framework builds a new fixture object for each test, so no member state carries
// over between them.
class UidStore : public StoreTest {};

TEST_F(UidStore, FirstStartCreatesTheSettingsFileAndASecondStartOpensIt) {
  std::string file;
  {
    // The inner scope ends this store before the second one is built, so the value read later has
    // to come from the file and not from memory.
    tuid store;
    file = StoreInternals::settings_file(store);
    EXPECT_EQ(file, (*platform::data_root() / "cache").string() + "/" +
                        wide_to_utf8(store.storage_security[0].name) + ".vfs");
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(file.rfind(root.str(), 0), 0u);  // inside the sandbox
    EXPECT_FALSE(store.storage_security[0].name.empty());
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits from the mode. What remains must be read and write for
    // the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& [table, expected] : kSettingsLayout) {
      EXPECT_EQ(columns(store, table), expected) << table;
      EXPECT_EQ(indexes(store, table), table == "config" ? kKeyIndex : std::vector<std::string>{}) << table;
    }
    // Positions follow the order of the settings schema: config 0, routers 1, failed_routers 2,
    // apps 3. A name that is not among the open tables gives -1.
    EXPECT_EQ(store.table_index("config"), 0);
    EXPECT_EQ(store.table_index("apps"), 3);
    EXPECT_EQ(store.table_index("location"), -1);  // no profile open
    EXPECT_EQ(store.table_index("Config"), -1);    // names match exactly
    // These three keys have no row yet, so the schema default comes back in its own type. Once
    // thumb_size has been written, the same call answers with text instead, as the second store
    // shows.
    EXPECT_EQ(store.config_value("app_update"), kTrue);
    EXPECT_EQ(store.config_value("thumb_size"), integer(96));
    EXPECT_EQ(store.config_value("left_1"), kFalse);
    EXPECT_TRUE(store.set_config_value("thumb_size", std::int64_t{128}));
  }
  tuid again;
  EXPECT_EQ(StoreInternals::settings_file(again), file);
  EXPECT_EQ(again.config_value("thumb_size"), text(u"128"));  // stored values come back as their text
}

TEST_F(UidStore, StorageNamesComeFromTheMachineIdentifiers) {
  tuid store;
  // Deriving entry 5 a second time, apart from the store, must give the same name and key. Files
  // are found by these names on the next start, so the derivation has to be repeatable.
  const TStorageSecurity s5 = derive_storage_security(5);
  EXPECT_EQ(store.storage_security[5].name, s5.name);
  EXPECT_EQ(store.storage_security[5].key, s5.key);
  // Grouped by four with blanks.
  EXPECT_EQ(store.storage_security[0].name[4], u' ');
  // Entry 17 names the profile and its backup from the first sign-in on.
  EXPECT_EQ(store.storage_security[17].name, derive_storage_security(17).name);
}

TEST_F(UidStore, OpeningAProfileCreatesEveryTableAndReplacesATextFile) {
  tuid store;
  const std::string path = store.profile_file();
  {
    // The block closes the stream, and so writes the text out, before open_profile looks at the
    // file.
    std::ofstream out(path, std::ios::binary);
    out << "{\"not\":\"a database\"}";
  }
  store.open_profile();
  EXPECT_TRUE(store.profile_open);
  // Must hold before the layout loop, which reads the tables of the open profile.
  ASSERT_NE(StoreInternals::profile_query(store), nullptr);
  for (const auto& [table, expected] : kProfileLayout) {
    EXPECT_EQ(columns(store, table), expected) << table;
    EXPECT_EQ(indexes(store, table), table == "profile" ? kKeyIndex : std::vector<std::string>{}) << table;
  }
  // The profile tables are added behind the four settings tables at 0 to 3, so the first of them
  // gets 4. The settings positions do not shift when a profile opens or closes.
  EXPECT_EQ(store.table_index("profile"), 4);  // after the settings tables
  EXPECT_NE(file_bytes(path).substr(0, 1), "{");

  // Opening the profile is not enough for a write; the accessor also looks at the state.
  store.state = TUIDState::signed_in;
  EXPECT_TRUE(store.set_profile_value("alias", text(u"ann")));
  // Closing goes in two steps, tables first and then the database. The first step stops the
  // heartbeat timer and takes the profile tables out of the list, while apps keeps position 3.
  store.close_profile_tables();
  EXPECT_FALSE(store.heartbeat_timer.enabled());
  EXPECT_EQ(store.table_index("profile"), -1);
  EXPECT_EQ(store.table_index("apps"), 3);
  store.close_profile_database();
  EXPECT_FALSE(store.profile_open);
  // Opening again without any text file in the way must keep the data: the alias written before
  // the close is read back from the database.
  store.open_profile();
  EXPECT_EQ(store.profile_value("alias"), text(u"ann"));
}

TEST_F(UidStore, UpgradesKeepRowsAndBringColumnsToTheSchema) {
  tuid store;
  const std::string path = store.profile_file();
  {
    // A profile of an earlier layout: short password, old columns, no stamps.
    sql::TVFSDatabase old;
    // Database and table objects are tied together by this name, not by a pointer, so the tables
    // below must use the same one.
    old.SetDatabaseName("old");
    old.SetDatabaseFileName(path);
    old.CreateDatabase();
    old.Open();
    sql::TVFSTable t;
    t.SetDatabaseName("old");
    t.SetTableName("location");
    t.AdvFieldDefs.Add("id", sql::aft::AutoInc, 0, false);
    t.AdvFieldDefs.Add("location_id", sql::aft::String, 20, false);
    t.AdvFieldDefs.Add("password", sql::aft::String, 32, false);
    t.AdvFieldDefs.Add("_sync_", sql::aft::Integer, 0, false);
    t.AdvFieldDefs.Add("_la_", sql::aft::Integer, 0, false);
    t.AdvFieldDefs.Add("legacy", sql::aft::Integer, 0, false);
    t.CreateTable();
    t.Open();
    // Two rows with known values show that the restructure carries data over: both must still be
    // there afterwards, with their passwords readable from the widened column.
    for (const char* id : {"AAAA", "BBBB"}) {
      t.Append();
      t.FieldByName("location_id").SetAsString(id);
      t.FieldByName("password").SetAsString(std::string("clear-") + id);
      t.FieldByName("legacy").SetAsInteger(7);
      t.Post();
    }
    t.Close();
    sql::TVFSTable c;
    c.SetDatabaseName("old");
    c.SetTableName("contact");
    // This table already has one stamp but lacks the other, and has _la_ at the end. It covers the
    // case in which a column is dropped and another added in the same upgrade.
    c.AdvFieldDefs.Add("_upd_", sql::aft::LargeInt, 0, false);
    c.AdvFieldDefs.Add("pin", sql::aft::String, 8, false);
    c.AdvFieldDefs.Add("_la_", sql::aft::Integer, 0, false);
    c.CreateTable();
    // The old database is closed before the store opens the same file, so that the upgrade finds
    // complete tables and no second user of them.
    old.Close();
  }
  store.open_profile();
  store.state = TUIDState::signed_in;
  // Columns that stay keep their old places: password grows from 32 to 256, and legacy survives
  // although the schema does not know it. _sync_ and _la_ disappear, and the missing stamps follow
  // behind what was kept.
  std::vector<std::string> expected = {"id:AUTOINC", "location_id:STRING:20", "password:STRING:256", "legacy:INTEGER",
                                       "_upd_:LARGEINT", "_del_:LARGEINT"};
  const auto& full = kProfileLayout[1].second;
  // The rest of the schema's columns come after the stamps in schema order. The five names skipped
  // here are already in the list, so adding them again would expect duplicates.
  for (const std::string& c : full) {
    const std::string name = c.substr(0, c.find(':'));
    if (name != "_upd_" && name != "_del_" && name != "id" && name != "location_id" && name != "password") {
      expected.push_back(c);
    }
  }
  EXPECT_EQ(columns(store, "location"), expected);
  EXPECT_EQ(columns(store, "contact")[0], "_upd_:LARGEINT");
  EXPECT_EQ(columns(store, "contact")[2], "_del_:LARGEINT");  // _la_ gone, _del_ added
  // The old rows were written before _del_ existed and carry no deletion stamp, and they count as
  // live.
  EXPECT_EQ(store.location_count(), 2);
  EXPECT_EQ(store.location_value(u"BBBB", "password"), text(u"clear-BBBB"));  // a clear value reads unchanged
  EXPECT_EQ(store.location_value(u"AAAA", "dhtport"), integer(0));           // new columns give the default
  EXPECT_EQ(store.location_value(u"AAAA", "plain_transport"), kFalse);
  EXPECT_EQ(store.location_value(u"AAAA", "alias"), text(u"Unknown"));
}

// Key-value tables of an earlier version gain their key index: in the
// restructure that brings their columns up (config lacks _del_ here), or
// added in place when nothing else changes (profile). Rows stay and are
// found through the index.
// config_value finds its key by the engine's lookup, which leaves the table
// where it is; forced back to the writers' locate it must answer the same
// for every probe: deleted and live duplicates, keys differing in case, a
// NULL value, a full-width key and its prefix, a key longer than the
// column, the empty and a missing key (defaults), before and after rows
// are deleted, edited and appended.
TEST_F(UidStore, KeyLookupAnswersAsTheLocate) {
  tuid store;
  sql::TVFSTable* t = nullptr;
  {
    // The lock covers the search of the table list; the pointer is used after the guard is gone,
    // as the table stays open for as long as the store does.
    auto guard = store.lock();
    t = StoreInternals::find_table(store, "config");
  }
  ASSERT_NE(t, nullptr);
  StoreTable rows(store, *t);
  // Exactly as long as the data column is wide, so that the probes can include one key a character
  // shorter and one eight characters longer.
  const std::string full(32, 'k');
  const std::vector<std::map<std::string, Variant, std::less<>>> fill = {
      {{"data", text(u"dup_key")}, {"data_value", text(u"first")}, {"_del_", std::int64_t{5}}},
      {{"data", text(u"dup_key")}, {"data_value", text(u"second")}},
      {{"data", text(u"dup_key")}, {"data_value", text(u"third")}},
      {{"data", text(u"Case_Key")}, {"data_value", text(u"upper")}},
      {{"data", text(u"case_key")}, {"data_value", text(u"lower")}},
      {{"data", text(u"null_value")}},
      {{"data", text(u"thumb_size")}, {"data_value", text(u"5")}},
      {{"data", Variant(utf8_to_wide(full))}, {"data_value", text(u"wide")}},
      {{"data", text(u"gone")}, {"data_value", text(u"x")}, {"_del_", std::int64_t{1}}},
  };
  // Rows land in the order of the list, and the later edits address them by position: 1 is
  // "second", 3 is Case_Key and 4 is case_key.
  for (const auto& row : fill) ASSERT_GE(rows.append(row), 0);
  const std::vector<std::string> probes = {"dup_key", "Case_Key", "case_key", "CASE_KEY", "null_value",
                                           "thumb_size", full, full.substr(0, 31), full + "kkkkkkkk", "gone",
                                           "", "missing", "show_hints", "app_update"};
  // Each probe is read twice, first through the locate and then through the engine's lookup. The
  // switch is left off afterwards, so the direct expectations that follow also test the engine's
  // lookup.
  const auto compare = [&](const char* when) {
    for (const std::string& key : probes) {
      store.key_lookup_by_locate = true;
      const Variant old_way = store.config_value(key);
      store.key_lookup_by_locate = false;
      EXPECT_EQ(store.config_value(key), old_way) << when << ": " << key;
    }
  };
  compare("filled");
  // Row 0 has the key but is deleted, so the answer is the first live duplicate, row 1, and not
  // row 2.
  EXPECT_EQ(store.config_value("dup_key"), text(u"second"));
  EXPECT_EQ(store.config_value("case_key"), text(u"lower"));
  EXPECT_EQ(store.config_value("show_hints"), kTrue);
  {
    auto guard = store.lock();
    // With rows 0 and 1 both stamped as deleted, dup_key must now fall through to row 2, "third".
    // A lookup that stopped at the first index hit would miss it.
    rows.set_field(1, "_del_", std::int64_t{9});            // the first live duplicate goes
    rows.set_field(3, "data_value", Variant{});               // a value becomes NULL
    rows.set_field(4, "data", text(u"renamed"));              // a key changes
  }
  // This key was probed before as absent. Appending it shows that the index takes up new rows and
  // that an earlier miss is not remembered.
  ASSERT_GE(rows.append({{"data", text(u"missing")}, {"data_value", text(u"now here")}}), 0);
  compare("changed");
  EXPECT_EQ(store.config_value("dup_key"), text(u"third"));
  EXPECT_EQ(store.config_value("missing"), text(u"now here"));
}

TEST_F(UidStore, UpgradesGiveKeyValueTablesTheirKeyIndex) {
  // Old files are written here directly through the engine at a time when no store exists, so the
  // engine unit is kept initialized for the whole test. The call at the end is its counterpart.
  sql::engine_unit_initialize();
  std::string settings_path, profile_path;
  {
    // This store serves only to learn the two paths. It has to end before the files are rebuilt,
    // because it holds the settings file open.
    tuid probe;
    settings_path = StoreInternals::settings_file(probe);
    profile_path = probe.profile_file();
  }
  // Creating the probe also created a settings file in the current layout, which has to go before
  // an old one can be made at the same path.
  stdfs::remove(settings_path);
  // Writes a one-table database as an earlier layout had it, without any index on data. Leaving
  // out _del_ forces a restructure; with it, the columns already match the schema and only the
  // index is missing.
  const auto old_table = [](const char* database, const std::string& path, const char* table, bool with_del,
                            const std::vector<std::pair<const char*, const char*>>& rows) {
    sql::TVFSDatabase old;
    old.SetDatabaseName(database);
    old.SetDatabaseFileName(path);
    old.CreateDatabase();
    old.Open();
    sql::TVFSTable t;
    t.SetDatabaseName(database);
    t.SetTableName(table);
    t.AdvFieldDefs.Add("_upd_", sql::aft::LargeInt, 0, false);
    if (with_del) t.AdvFieldDefs.Add("_del_", sql::aft::LargeInt, 0, false);
    t.AdvFieldDefs.Add("id", sql::aft::AutoInc, 0, false);
    t.AdvFieldDefs.Add("data", sql::aft::String, 32, false);
    t.AdvFieldDefs.Add("data_value", sql::aft::String, 64, false);
    t.CreateTable();
    t.Open();
    for (const auto& [key, value] : rows) {
      t.Append();
      t.FieldByName("data").SetAsString(key);
      t.FieldByName("data_value").SetAsString(value);
      t.Post();
    }
    t.Close();
    old.Close();
  };
  // The stored "False" differs from the schema default of true, so reading it back proves that the
  // row was found and not replaced by the default.
  old_table("old_settings", settings_path, "config", false, {{"thumb_size", "77"}, {"app_update", "False"}});
  old_table("old_profile", profile_path, "profile", true, {{"alias", "ann"}, {"text", "hello"}});
  {
    tuid store;
    // The missing stamp is added at the end.
    EXPECT_EQ(columns(store, "config"), (std::vector<std::string>{"_upd_:LARGEINT", "id:AUTOINC", "data:STRING:32",
                                                                  "data_value:STRING:64", "_del_:LARGEINT"}));
    EXPECT_EQ(indexes(store, "config"), kKeyIndex);
    EXPECT_EQ(store.config_value("thumb_size"), text(u"77"));
    EXPECT_EQ(store.config_value("app_update"), text(u"False"));
    EXPECT_EQ(store.config_value("show_hints"), kTrue);  // not stored: the default
    store.open_profile();
    store.state = TUIDState::signed_in;
    EXPECT_EQ(indexes(store, "profile"), kKeyIndex);
    EXPECT_EQ(store.profile_value("alias"), text(u"ann"));
    EXPECT_EQ(store.profile_value("text"), text(u"hello"));
    // Writes keep the index current.
    EXPECT_TRUE(store.set_profile_value("alias", text(u"bob")));
    // Both keys already have rows, so these writes edit them. Reading the new text back goes
    // through the index just built.
    EXPECT_TRUE(store.set_config_value("thumb_size", std::int64_t{12}));
    EXPECT_EQ(store.profile_value("alias"), text(u"bob"));
    EXPECT_EQ(store.config_value("thumb_size"), text(u"12"));
  }
  {
    // Opening once more must find the index in place and leave it alone; a second one would show
    // up in the list.
    tuid again;
    EXPECT_EQ(indexes(again, "config"), kKeyIndex);  // added once
    EXPECT_EQ(again.config_value("thumb_size"), text(u"12"));
  }
  sql::engine_unit_finalize();
}

TEST_F(UidStore, StatesGateTheProfileAccessors) {
  tuid store;
  // No profile open: every profile accessor refuses.
  store.state = TUIDState::signed_in;
  // The state alone does not open the gate: it is signed_in here, yet the value reads as false and
  // the counts as -1 until a profile is open.
  EXPECT_EQ(store.profile_value("alias"), kFalse);
  EXPECT_EQ(store.location_count(), -1);
  EXPECT_EQ(store.router_count(), -1);  // although routers is a settings table
  store.open_profile();
  // Runs through the state values 0 to 12 as numbers, with the trace below naming the one that
  // failed.
  for (int s = 0; s <= 12; ++s) {
    using enum TUIDState;
    const TUIDState state = static_cast<TUIDState>(s);
    store.state = state;
    // These four states answer for every accessor tried here. fetching_avatar is the exception in
    // between: the profile's own values can be read, but locations, contacts, groups and routers
    // still refuse.
    const bool answers = state == connecting || state == authorized || state == signed_in || state == reconnecting;
    SCOPED_TRACE(s);
    // No row exists for this key, so a permitted read gives the schema default 25. A key whose
    // default is false would not do, because it could not be told from a refusal.
    EXPECT_EQ(store.location_value(u"X", "max_connections"), answers ? integer(25) : kFalse);
    EXPECT_EQ(store.contact_value(u"X", "ocp"), answers ? kTrue : kFalse);
    EXPECT_EQ(store.profile_value("alias"), answers || state == fetching_avatar ? text(u"Anonymous") : kFalse);
    EXPECT_EQ(store.location_count(), answers ? 0 : -1);
    EXPECT_EQ(store.contact_count(), answers ? 0 : -1);
    EXPECT_EQ(store.group_count(), answers ? 0 : -1);
    EXPECT_EQ(store.router_count(), answers ? 0 : -1);
    EXPECT_EQ(store.failed_router_count(), answers ? 0 : -1);
    EXPECT_EQ(store.config_value("app_update"), kTrue);  // settings answer in every state
  }
  store.state = TUIDState::fetching_avatar;
  EXPECT_FALSE(store.set_location_value(u"L", "alias", text(u"x")));
  // Zero here is a refusal, although the same call gives 0 for a first row in a permitted state.
  // The count taken after switching to signed_in shows that nothing was appended.
  EXPECT_EQ(store.add_location(u"L"), 0);
  store.state = TUIDState::signed_in;
  EXPECT_EQ(store.location_count(), 0);
}

TEST_F(UidStore, KeyValueTablesStampAndGiveText) {
  tuid store;
  // Taken before the first write; the driven clock stands still between calls, so later stamps can
  // be compared exactly.
  const std::int64_t t0 = core::local_unix_seconds();
  EXPECT_TRUE(store.set_config_value("app_update", false));
  EXPECT_EQ(store.config_value("app_update"), text(u"False"));
  EXPECT_EQ(store.config_value("APP_UPDATE"), kFalse);  // keys compare with case
  EXPECT_TRUE(config_switch("app_update"));  // no store installed: the default
  // config_switch reads through this global pointer. With a store installed it sees the stored
  // "False" and turns it into a bool; without one it falls back to the schema default, true. The
  // pointer is cleared again at once so that it cannot outlive the store.
  g_uid = &store;
  EXPECT_FALSE(config_switch("app_update"));
  g_uid = nullptr;
  clock->advance(5000);
  EXPECT_TRUE(store.set_config_value("app_update", true));
  EXPECT_EQ(store.config_value("app_update"), text(u"True"));
  EXPECT_TRUE(store.set_config_value("port_2", std::int64_t{4711}));
  auto guard = store.lock();
  StoreTable* config = store.table_at(store.table_index("config"));
  ASSERT_NE(config, nullptr);
  ASSERT_EQ(config->record_count(), 2);  // the second write edited the same row
  EXPECT_EQ(config->field(0, "data"), text(u"app_update"));
  // The clock moved 5000 ms between the two writes, so the edited row carries t0 + 5 seconds: an
  // edit renews the stamp.
  EXPECT_EQ(config->field(0, "_upd_"), integer(t0 + 5));
  EXPECT_EQ(config->field(0, "_del_"), integer(0));
  EXPECT_EQ(config->field(1, "data_value"), text(u"4711"));
  // A deleted row of a key is not its value.
  config->append({{"data", text(u"left_3")}, {"data_value", text(u"9")}, {"_del_", integer(t0)}});
  // The row holding "9" is stamped as deleted, so the read passes over it and gives the schema
  // default, the integer 0 and not a text.
  EXPECT_EQ(store.config_value("left_3"), integer(0));
  EXPECT_EQ(store.config_value("port_2"), text(u"4711"));
}

TEST_F(UidStore, RowAccessorsByKeyAndPosition) {
  tuid store;
  store.open_profile();
  store.state = TUIDState::signed_in;
  const std::int64_t now = core::local_unix_seconds();

  // Appends set the key, so the row is found again.
  EXPECT_TRUE(store.set_location_value(u"L1", "alias", text(u"desk")));
  EXPECT_TRUE(store.set_location_value(u"L1", "port", std::int64_t{8080}));
  EXPECT_EQ(store.location_count(), 1);
  EXPECT_EQ(store.location_value(u"L1", "alias"), text(u"desk"));
  // Row tables keep the type of their columns: the port comes back as an integer, where a
  // key-value table would give the text of it.
  EXPECT_EQ(store.location_value(u"L1", "port"), integer(8080));
  EXPECT_EQ(store.location_value(u"L1", "online"), kFalse);
  EXPECT_EQ(store.location_value(u"l1", "alias"), text(u"Unknown"));  // keys compare with case
  EXPECT_TRUE(store.location_exists(u"L1"));

  // By position: n equal to the count appends; past it nothing.
  EXPECT_EQ(store.location_value_at(1, "alias"), Variant{});
  // One location exists, so position 1 equals the count and this appends L2. With two rows
  // present, position 3 leaves a gap and is refused; only 2 would append.
  EXPECT_TRUE(store.set_location_value_at(1, "location_id", text(u"L2")));
  EXPECT_FALSE(store.set_location_value_at(3, "location_id", text(u"L9")));
  EXPECT_EQ(store.location_count(), 2);
  EXPECT_EQ(store.location_value_at(1, "location_id"), text(u"L2"));
  EXPECT_EQ(store.location_value_at(1, "max_connections"), integer(25));
  EXPECT_EQ(store.add_location(u"L2"), 1);  // existing: its position, nothing appended
  EXPECT_EQ(store.add_location(u"L3"), 2);
  EXPECT_EQ(store.location_count(), 3);

  // Soft deletion hides the row.
  clock->advance(3000);
  store.delete_location(u"L2");
  EXPECT_FALSE(store.location_exists(u"L2"));
  EXPECT_EQ(store.location_count(), 2);
  // Positions count live rows only. L3 sits in record 2, but with L2 hidden it answers at position
  // 1, so a position kept from before a deletion may point to another row.
  EXPECT_EQ(store.location_value_at(1, "location_id"), text(u"L3"));
  {
    auto guard = store.lock();
    StoreTable* rows = store.table_at(store.table_index("location"));
    ASSERT_EQ(rows->record_count(), 3);
    // Deletion stamps _del_ and _upd_ with the same time, three seconds on, and leaves the record
    // where it is.
    EXPECT_EQ(rows->field(1, "_del_"), integer(now + 3));
    EXPECT_EQ(rows->field(1, "_upd_"), integer(now + 3));
  }

  // Contacts: deleted ones count only when asked; NULL _del_ is live.
  store.add_contact(u"P1", u"P1", true, 0, {});
  store.add_contact(u"P2", u"P2", true, 0, {});
  EXPECT_TRUE(store.set_contact_value(u"P1", "alias", text(u"ann")));
  EXPECT_TRUE(store.set_contact_value(u"P2", "alias", text(u"bob")));
  {
    auto guard = store.lock();
    // These rows are appended beneath the accessors, which offer no way to produce a NULL deletion
    // stamp or a freshly deleted row directly.
    StoreTable* rows = store.table_at(store.table_index("contact"));
    rows->append({{"pin", text(u"P3")}, {"_del_", Variant{}}});
    rows->append({{"pin", text(u"P4")}, {"_del_", integer(now)}});
  }
  EXPECT_EQ(store.contact_count(), 3);
  EXPECT_EQ(store.contact_count(true), 4);
  // P1, P2 and P3 are live at positions 0 to 2. Position 3 is therefore past the end, unless
  // deleted rows are included, in which case it is P4.
  EXPECT_EQ(store.contact_value_at(2, "pin"), text(u"P3"));
  EXPECT_EQ(store.contact_value_at(3, "pin"), Variant{});
  EXPECT_EQ(store.contact_value_at(3, "pin", true), text(u"P4"));
  EXPECT_EQ(store.contact_value_at(0, "ocp"), kTrue);
  // Deleted rows have a writer of their own; it fills the value but does not touch the deletion,
  // as the unchanged count shows.
  EXPECT_TRUE(store.set_deleted_contact_value(u"P4", "notes", text(u"gone")));
  EXPECT_EQ(store.contact_value_at(3, "notes", true), text(u"gone"));
  EXPECT_EQ(store.contact_count(), 3);  // still deleted
  EXPECT_TRUE(store.set_contact_value_at(0, "notes", text(u"first")));
  EXPECT_EQ(store.contact_value(u"P1", "notes"), text(u"first"));

  // Groups by id or name, and group_map.
  {
    auto guard = store.lock();
    StoreTable* rows = store.table_at(store.table_index("group"));
    rows->append({{"group_id", text(u"@g1")}, {"name", text(u"Family")}});
    rows->append({{"group_id", text(u"@g0")}, {"name", text(u"Old")}, {"_del_", integer(now)}});
  }
  EXPECT_EQ(store.group_value(u"Family", "group_id"), text(u"@g1"));
  EXPECT_EQ(store.group_value(u"@g1", "name"), text(u"Family"));
  // The deleted group is not found by its id, so the answer is the default name, an empty text,
  // and not "Old".
  EXPECT_EQ(store.group_value(u"@g0", "name"), text(u""));
  EXPECT_EQ(store.group_count(), 1);
  EXPECT_EQ(store.group_count(true), 2);
  EXPECT_EQ(store.group_value_at(1, "name", true), text(u"Old"));
  store.set_contact_in_group(u"@g1", u"P1", true);
  // Membership is answered with the pin itself; a contact that is not in the group gives empty
  // text.
  EXPECT_EQ(store.group_map_pin(u"@g1", u"P1"), text(u"P1"));
  EXPECT_EQ(store.group_map_pin(u"@g1", u"P2"), text(u""));

  // Routers by id = n + 1, in the settings database.
  EXPECT_EQ(store.router_value_at(0, "port"), integer(0));
  // The table is empty, so this first write makes the row, and the second one finds it again as id
  // 1. Before it, reading port gave the schema default 0.
  EXPECT_TRUE(store.set_router_value_at(0, "host", text(u"192.0.2.1")));
  EXPECT_TRUE(store.set_router_value_at(0, "port", std::int64_t{3000}));
  EXPECT_EQ(store.router_value_at(0, "host"), text(u"192.0.2.1"));
  EXPECT_EQ(store.router_value_at(0, "port"), integer(3000));
  EXPECT_EQ(store.router_count(), 1);
  // An empty table answers differently here than for routers: the result is an empty Variant and
  // not the default.
  EXPECT_EQ(store.failed_router_value_at(0, "host"), Variant{});
}

TEST_F(UidStore, RecordSyncGoesOutOnlyWithADeviceOnline) {
  tuid store;
  store.open_profile();
  store.state = TUIDState::signed_in;
  store.alias = u"ann";
  EXPECT_TRUE(store.set_profile_value("text", text(u"hello")));
  EXPECT_TRUE(store.sent_messages().empty());
  EXPECT_TRUE(store.set_location_value(u"SRV", "location_type", text(u"FTP")));
  // This row is online, yet its type keeps it out of the device count, so being online is not
  // enough to start record sync.
  EXPECT_TRUE(store.set_location_value(u"SRV", "online", true));  // a service, not a device
  EXPECT_EQ(store.online_device_count(), 0);
  EXPECT_TRUE(store.set_location_value(u"PC", "location_type", text(u"Lin")));
  EXPECT_TRUE(store.set_location_value(u"PC", "online", true));
  EXPECT_EQ(store.online_device_count(), 1);
  store.add_contact(u"P1", u"P1", true, 0, {});
  std::vector<std::pair<std::uint8_t, ByteString>> sent;
  // Installed only after the location and contact set-up, so the captured list starts with the
  // alias write that follows. Exactly one message must come of it, whose payload here is the
  // store's own alias and a semicolon.
  store.message_sender = [&](std::uint8_t id, const ByteString& payload) { sent.emplace_back(id, payload); };
  EXPECT_TRUE(store.set_contact_value(u"P1", "alias", text(u"bob")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 180);
  EXPECT_EQ(sent[0].second, "ann;");
  EXPECT_FALSE(store.sent_messages().empty());
}

// A contact's value goes only into its live row: a pin with no row, or with
// a deleted one, gets none and is not brought back (a peer's "accepted"
// writes through here); the deleted row's own writer still reaches it.
TEST_F(UidStore, AContactsValueNeverMakesOrRevivesARow) {
  tuid store;
  store.open_profile();
  store.state = TUIDState::signed_in;
  store.alias = u"1a1a1a1a";
  std::vector<std::uint8_t> sent;
  store.message_sender = [&](std::uint8_t id, const ByteString&) { sent.push_back(id); };
  // Counts physical records, deleted ones included. That tells a refused write from one that
  // quietly added a second row beside the deleted one.
  auto rows = [&] {
    auto guard = store.lock();
    return store.table_at(store.table_index("contact"))->record_count();
  };
  EXPECT_FALSE(store.set_contact_value(u"2b2b2b2b", "auth", std::int64_t{2}));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(store.contact_exists(u"2b2b2b2b"));

  store.add_contact(u"2b2b2b2b", u"2b2b2b2b", true, 2, {});
  // Unlinking leaves the row in place but deleted: it is found only when deleted rows are asked
  // for, which is the state the next writes must not change.
  store.unlink_contact(u"2b2b2b2b");
  ASSERT_TRUE(store.contact_exists(u"2b2b2b2b", true));
  EXPECT_FALSE(store.set_contact_value(u"2b2b2b2b", "auth", std::int64_t{2}));
  EXPECT_FALSE(store.set_contact_value(u"2b2b2b2b", "ocp", true));
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(store.contact_exists(u"2b2b2b2b"));
  EXPECT_TRUE(store.contact_exists(u"2b2b2b2b", true));
  EXPECT_EQ(store.contact_count(true), 1);
  EXPECT_TRUE(store.set_deleted_contact_value(u"2b2b2b2b", "notes", text(u"gone")));
  EXPECT_FALSE(store.contact_exists(u"2b2b2b2b"));

  // A live row takes it.
  store.add_contact(u"3c3c3c3c", u"3c3c3c3c", false, 0, {});
  EXPECT_TRUE(store.set_contact_value(u"3c3c3c3c", "auth", std::int64_t{2}));
  EXPECT_EQ(store.contact_value(u"3c3c3c3c", "auth"), integer(2));
  // One deleted record for the first contact and one live record for the second; the refused
  // writes added none.
  EXPECT_EQ(rows(), 2);
}

// Every message and every text to a contact goes out, but the store recalls
// only the most recent ones: a long run's records (a shared file's texts
// among them) stay within their count and their bytes.
TEST_F(UidStore, TheRecordsOfSentMessagesAndTextsKeepOnlyTheMostRecent) {
  tuid store;
  int delivered = 0;
  store.message_sender = [&](std::uint8_t, const ByteString&) { ++delivered; };
  store.contact_sender = [&](const ByteString&, const ByteString&) { ++delivered; };
  // Pairs a way to send with a way to read back its record, so that both logs go through the same
  // checks.
  struct Kind {
    const char* what;
    std::function<void(const ByteString&)> send;
    std::function<std::vector<ByteString>()> recorded;
  };
  const Kind kinds[] = {
      {"messages", [&](const ByteString& p) { store.send_message(196, p); },
       [&] {
         std::vector<ByteString> out;
         for (const auto& m : store.sent_messages()) out.push_back(m.second);
         return out;
       }},
      {"texts", [&](const ByteString& p) { store.send_to_contact("5e6f7g8h", p); },
       [&] {
         std::vector<ByteString> out;
         for (const auto& m : store.sent_to_contacts()) out.push_back(m.second);
         return out;
       }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    // The counter is shared by both senders and has to start again for each kind, or the total at
    // the end would include the previous one.
    delivered = 0;
    for (int i = 0; i < 300; ++i) k.send(std::to_string(i));
    auto sent = k.recorded();
    ASSERT_EQ(sent.size(), tuid::kSentRecordCount);
    // After sends 0 to 299, the oldest one kept is 44. That leaves 44 to 299, 256 entries, so the
    // oldest are dropped first and the count limit is met exactly.
    EXPECT_EQ(sent.front(), "44");
    EXPECT_EQ(sent.back(), "299");

    const ByteString piece(64000, 'p');
    // Large pieces bring the byte limit into play before the count limit. Each is 64000 characters
    // plus one or two digits, so none is longer than 64002 bytes.
    for (int i = 0; i < 40; ++i) k.send(piece + std::to_string(i));
    sent = k.recorded();
    std::size_t bytes = 0;
    for (const auto& m : sent) bytes += m.size();
    EXPECT_LE(bytes, tuid::kSentRecordBytes);
    // The gap to the limit must be smaller than one piece of 64002 bytes. Otherwise another piece
    // would have fitted, and the store would have dropped more than it had to.
    EXPECT_GT(bytes, tuid::kSentRecordBytes - piece.size() - 2);
    EXPECT_EQ(sent.back(), piece + "39");
    // All 300 short and 40 long sends reached the sender: the limits cut down the record, not the
    // delivery.
    EXPECT_EQ(delivered, 340);
  }
}

TEST_F(UidStore, ErrorHandlersRetryLocksAndRefreshChangedRows) {
  tuid store;
  auto guard = store.lock();
  sql::TVFSTable* t = StoreInternals::find_table(store, "config");
  ASSERT_NE(t, nullptr);
  // Calls a handler the way the engine would, with a scripted error code. The action starts as
  // daFail, which none of the expectations accept, so each result must have been set by the
  // handler itself.
  auto run = [&](void (*handler)(tuid&, sql::TDataSet&, sql::EDatabaseError&, std::uint8_t&), int code) {
    sql::EVFSEngineError e(code, "scripted");
    std::uint8_t action = sql::daFail;
    handler(store, *t, e, action);
    return action;
  };
  // Edit: four retries of a lock, the fifth aborts.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(run(&StoreInternals::on_edit_error, i % 2 ? -13 : -12), sql::daRetry) << i;
  // The loop alternates -13 and -12, so reaching the limit here shows that both codes share one
  // retry count.
  EXPECT_EQ(run(&StoreInternals::on_edit_error, -13), sql::daAbort);
  // The count lives in the store and survives between calls. Without the reset the next part would
  // start with the retries used up.
  StoreInternals::reset_retry_count(store);
  EXPECT_EQ(run(&StoreInternals::on_edit_error, -6), sql::daRetry);  // refreshed, then retried
  EXPECT_EQ(run(&StoreInternals::on_edit_error, -4), sql::daRetry);
  EXPECT_EQ(run(&StoreInternals::on_edit_error, -3), sql::daAbort);
  StoreInternals::reset_retry_count(store);
  // Post: a lock waits 10 ms on the driven clock and retries while below 5.
  const std::uint64_t before = clock->ticks();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(run(&StoreInternals::on_post_error, -13), sql::daRetry) << i;
  EXPECT_EQ(run(&StoreInternals::on_post_error, -13), sql::daAbort);
  // Five calls at 10 ms each make 50: the wait comes before the decision, so the aborting fifth
  // call waits too.
  EXPECT_EQ(clock->ticks() - before, 50u);
  EXPECT_EQ(run(&StoreInternals::on_post_error, -9), sql::daAbort);
  StoreInternals::reset_retry_count(store);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(run(&StoreInternals::on_delete_error, -12), sql::daRetry) << i;
  EXPECT_EQ(run(&StoreInternals::on_delete_error, -12), sql::daAbort);
  EXPECT_EQ(run(&StoreInternals::on_delete_error, -7), sql::daAbort);
  // Anything but an engine error aborts at once.
  sql::EDatabaseError plain("plain");
  // The handlers take the base error type and look for an engine error inside it; this one is not,
  // so there is no code to judge and no retry.
  std::uint8_t action = sql::daFail;
  StoreInternals::on_edit_error(store, *t, plain, action);
  EXPECT_EQ(action, sql::daAbort);
}

TEST_F(UidStore, HeartbeatWritesTheRowAndAQuitRequestEndsIt) {
  // The id is a process-wide value shared with other tests, so it is saved here and put back at
  // the end. It has to be set before the store is built and its heartbeat writes a row under it.
  const std::uint8_t saved_id = core::RunningAppId;
  core::RunningAppId = 2;
  tuid store;
  int terminated = 0;
  store.terminate_application = [&] { ++terminated; };
  core::tos os;
  // Building the store writes no row; the first beat does, once the clock moves.
  EXPECT_EQ(store.table_at(store.table_index("apps"))->record_count(), 0);
  clock->advance(2000);
  {
    auto guard = store.lock();
    StoreTable* apps = store.table_at(store.table_index("apps"));
    ASSERT_EQ(apps->record_count(), 1);
    EXPECT_EQ(apps->field(0, "app_id"), integer(2));
    EXPECT_EQ(apps->field(0, "status"), integer(0));
    EXPECT_EQ(apps->field(0, "quit"), integer(0));
    EXPECT_EQ(apps->field(0, "_upd_"), integer(core::local_unix_seconds()));
  }
  EXPECT_TRUE(os.check_app_running(2, false, false, false));
  // The new status is not written at once. The row shows it only after the next beat.
  store.unlocked = true;
  clock->advance(2000);
  EXPECT_EQ(store.table_at(store.table_index("apps"))->field(0, "status"), integer(1));
  // Another application asks this one to end.
  EXPECT_TRUE(os.check_app_running(2, false, false, true));
  clock->advance(2000);
  // The beat that finds the request calls the hook once and counts it. It then zeroes the row and
  // stops its timer, so no later beat can make the application look alive again.
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(store.quit_requests.load(), 1);
  {
    auto guard = store.lock();
    StoreTable* apps = store.table_at(store.table_index("apps"));
    for (const char* f : {"quit", "status", "_upd_", "_del_"}) EXPECT_EQ(apps->field(0, f), integer(0)) << f;
  }
  EXPECT_FALSE(store.heartbeat_timer.enabled());
  // Long enough for several more beats. The stamp staying at 0 shows that none came.
  clock->advance(10000);
  EXPECT_EQ(store.table_at(store.table_index("apps"))->field(0, "_upd_"), integer(0));
  core::RunningAppId = saved_id;
}

TEST_F(UidStore, AfterClosingTheProfileTablesNoBeatFollows) {
  tuid store;
  core::tos os;
  // One beat first, so that there is a running entry which the close has to remove.
  clock->advance(2000);
  EXPECT_TRUE(os.check_app_running(core::RunningAppId, false, false, false));
  store.close_profile_tables();
  // Any beat still to come would fall within these six seconds and make the next check true again.
  clock->advance(6000);
  EXPECT_FALSE(os.check_app_running(core::RunningAppId, false, false, false));
}

TEST_F(UidStore, LockWithCredentials) {
  tuid store;
  // Lets the first beat write the apps row, which is read by position further down.
  clock->advance(2000);
  int locked = 0;
  int refused = 0;
  store.on_locked = [&](tuid&) { ++locked; };
  store.on_lock_refused = [&](tuid&) { ++refused; };
  store.remember_credentials(u"ann", u"pw");
  store.unlocked = true;
  store.state = TUIDState::signed_in;
  // A mismatch calls the refusal hook and leaves the store unlocked, so a mistyped password
  // changes nothing.
  EXPECT_FALSE(store.lock_with_credentials(u"ann", u"wrong"));
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(store.unlocked);
  EXPECT_TRUE(store.lock_with_credentials(u"ann", u"pw"));
  EXPECT_EQ(locked, 1);
  EXPECT_FALSE(store.unlocked);
  // The clock has not moved since the lock, so the cleared status was written by the lock itself
  // and not by a beat.
  EXPECT_EQ(store.table_at(store.table_index("apps"))->field(0, "status"), integer(0));
  // The state is checked as well: the right credentials do not lock while the store is merely
  // ready.
  store.state = TUIDState::ready;
  EXPECT_FALSE(store.lock_with_credentials(u"ann", u"pw"));
  // The check compares with what is remembered at that moment, so the pair accepted earlier stops
  // matching once it is cleared.
  store.clear_remembered_credentials();
  store.state = TUIDState::signed_in;
  EXPECT_FALSE(store.lock_with_credentials(u"ann", u"pw"));
  EXPECT_TRUE(store.lock_with_credentials(u"", u""));
}

TEST_F(UidStore, ThreadSetsReadyAndDestructorSetsTheProcessFlag) {
  std::atomic<std::uint8_t> flag{0};
  {
    tuid store;
    store.Start();
    // The destructor writes to this flag, which is why the flag is declared outside the block and
    // outlives the store.
    store.process_flag = &flag;
    // The thread runs the sign-in machine until it is told to end.
    while (!store.ready) std::this_thread::yield();
    // Terminate only asks the thread to end; WaitFor makes sure it has, so the fields below are
    // read without it running beside.
    store.Terminate();
    store.WaitFor();
    EXPECT_TRUE(store.ready);
    EXPECT_EQ(store.alias, u"anonymous");
    EXPECT_FALSE(store.profile_open);
    EXPECT_NE(core::apps_table(), nullptr);
  }
  EXPECT_EQ(flag.load(), 1);
  // The apps table is published for other parts of the process while the store lives, and the
  // destructor withdraws it before the table goes away.
  EXPECT_EQ(core::apps_table(), nullptr);
}

TEST_F(UidStore, IdentityKeyIsMadeOnceAndKeptProtected) {
  tuid store;
  // Without an open profile there is nowhere to keep a key, so none is made.
  EXPECT_FALSE(store.identity_key());
  store.open_profile();
  store.state = TUIDState::signed_in;
  const auto first = store.identity_key();
  ASSERT_TRUE(first);
  // A second call must give the same key; making a new one each time would change the identity on
  // every use.
  EXPECT_EQ(first->public_key().to_raw(), store.identity_key()->public_key().to_raw());
  const Variant public_half = store.profile_value("identity_key");
  // Guards the std::get calls below, which throw when the value is not text, as with the false of
  // a refused read.
  ASSERT_TRUE(std::holds_alternative<WideString>(public_half));
  // The public half is kept as hex, two characters for each of its 32 bytes.
  EXPECT_EQ(std::get<WideString>(public_half).size(), 64u);
  EXPECT_EQ(wide_to_utf8(std::get<WideString>(public_half)), core::tutil::bytes_to_hex(first->public_key().to_raw()));
  const std::string pem = first->to_pem();
  const std::string path = store.profile_file();
  // Has to be set before sign_out, which writes the backup; the low count keeps its key derivation
  // short.
  store.backup_s2k_iterations = 1024;
  EXPECT_TRUE(store.sign_out());
  // The private half is kept only in its protected form, in the backup too
  // (the database file is gone after it).
  const std::string body = pem.substr(pem.find('\n') + 1, 40);
  // Signing out removes the database and leaves the backup. The text searched for starts after the
  // first line of the PEM, because that header is the same for every key and would prove nothing.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(file_bytes(store.sync_file()).find(body), std::string::npos);
  // Brings the database back at the same path from the backup. The restored file is searched as
  // well, and the key read from it must equal the first one.
  ASSERT_EQ(StoreInternals::find_local_profile(store), 1);
  EXPECT_EQ(file_bytes(path).find(body), std::string::npos);
  store.open_profile();
  store.state = TUIDState::signed_in;
  const auto again = store.identity_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key().to_raw(), first->public_key().to_raw());
}

}  // namespace
}  // namespace nelvo::uid
