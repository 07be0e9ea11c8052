// Locate on a disk table whose located column has an index: an exact,
// case-sensitive equality probes the index, everything else scans, and both
// give the record a plain scan gives (the first match in storage order,
// after the table's own filter). Checked against a twin table without the
// index, through deletes, re-used slots, edits and another session's commits.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "vfs/local_cursor.h"
#include "table_support.h"

namespace nelvo::sql::testing {
namespace {

// The table "KV" opened shared in a session's database.
std::unique_ptr<TVFSTable> open_shared_kv(const char* session, const char* database) {
  auto t = std::make_unique<TVFSTable>();
  t->SetSessionName(session);
  t->SetDatabaseName(database);
  t->SetTableName("KV");
  t->Exclusive = false;
  t->Open();
  return t;
}

class SqlLocateIndex : public TableFile {
 protected:
  // KV(ID INTEGER, K STRING(32), V INTEGER); `indexed` adds ByK on K (whole
  // keys, case-sensitive).
  void make_kv(const std::string& name, bool indexed) {
    auto t = table(name);
    t->AdvFieldDefs.Add("ID", aft::Integer, 0, true);
    t->AdvFieldDefs.Add("K", aft::String, 32, false);
    t->AdvFieldDefs.Add("V", aft::Integer, 0, false);
    if (indexed) {
      auto* idx = t->AdvIndexDefs.AddNew();
      idx->Name = "ByK";
      idx->Fields = "K";
      idx->MaxIndexedSizes = "33";
    }
    t->CreateTable();
  }

  static void append(TVFSTable& t, int id, const std::string& key, int v = 0) {
    t.Append();
    t.FieldByName("ID").SetAsInteger(id);
    if (!key.empty()) t.FieldByName("K").SetAsString(key);
    t.FieldByName("V").SetAsInteger(v);
    t.Post();
  }

  // The ID Locate lands on, or 0 when it finds nothing.
  static int locate(TVFSTable& t, const std::string& key, TLocateOptions options) {
    TVFSVariant v;
    v.SetAsString(ByteString(key));
    if (!t.Locate("K", {&v}, options)) return 0;
    return t.FieldByName("ID").AsInteger();
  }
};

// 32 characters, and keys that share their first 20.
const std::vector<std::string> kKeys = {
    "alpha", "beta", "dup", "Gamma", "dup", "gamma", "DUP", "delta", "dup", "audio_infobox_information",
    "audio_infobox_informatio", "k0123456789012345678901234567890", "Dupe", "epsilon", "dup"};

TEST_F(SqlLocateIndex, IndexedAndScannedLocateAgreeThroughChanges) {
  make_kv("Plain", false);
  make_kv("Indexed", true);
  auto plain = table("Plain");
  auto indexed = table("Indexed");
  plain->Open();
  indexed->Open();
  for (TVFSTable* t : {plain.get(), indexed.get()})
    for (std::size_t i = 0; i < kKeys.size(); ++i) append(*t, static_cast<int>(i + 1), kKeys[i]);

  std::vector<std::string> probes = kKeys;
  for (const char* extra : {"missing", "du", "d", "DU", "audio_infobox_inform", "k0123456789012345678901234567890x"})
    probes.emplace_back(extra);
  const auto agree = [&](const char* step) {
    for (const std::string& key : probes)
      for (TLocateOptions options : {TLocateOptions{0}, TLocateOptions{loCaseInsensitive},
                                     TLocateOptions{loPartialKey}, TLocateOptions{loCaseInsensitive | loPartialKey}}) {
        const int expected = locate(*plain, key, options);
        EXPECT_EQ(locate(*indexed, key, options), expected) << step << ": '" << key << "' options " << int{options};
        if (options == 0 && expected != 0) {
          EXPECT_EQ(plain->FieldByName("K").AsString(), key);
        }
      }
  };
  agree("filled");
  EXPECT_EQ(locate(*indexed, "dup", 0), 3);  // the first of four in storage order
  EXPECT_EQ(locate(*indexed, "DUP", loCaseInsensitive), 3);
  EXPECT_EQ(locate(*indexed, "missing", 0), 0);

  // The first "dup" goes; a new one may take its place in the file.
  for (TVFSTable* t : {plain.get(), indexed.get()}) {
    ASSERT_EQ(locate(*t, "dup", 0), 3);
    t->Delete();
  }
  agree("deleted");
  EXPECT_EQ(locate(*indexed, "dup", 0), 5);
  for (TVFSTable* t : {plain.get(), indexed.get()}) append(*t, 100, "dup");
  agree("appended");
  // A key changes into another one and back.
  for (TVFSTable* t : {plain.get(), indexed.get()}) {
    ASSERT_EQ(locate(*t, "beta", 0), 2);
    t->Edit();
    t->FieldByName("K").SetAsString("dup");
    t->Post();
  }
  agree("edited");
  EXPECT_EQ(locate(*indexed, "dup", 0), locate(*plain, "dup", 0));
  EXPECT_EQ(locate(*indexed, "beta", 0), 0);
  // A row without a key is found by no text.
  for (TVFSTable* t : {plain.get(), indexed.get()}) append(*t, 200, "");
  agree("null key");
}

// The table's filter still decides on the index path: a rejected first
// match gives the next one, in storage order, as the scan does.
TEST_F(SqlLocateIndex, TheFilterStillDecidesOnTheIndexPath) {
  make_kv("Plain", false);
  make_kv("Indexed", true);
  auto plain = table("Plain");
  auto indexed = table("Indexed");
  db->StartTransaction();
  for (TVFSTable* t : {plain.get(), indexed.get()}) {
    t->Open();
    for (int i = 1; i <= 200; ++i) append(*t, i, "key" + std::to_string(i), i % 3 == 0 ? 1 : 0);
    append(*t, 201, "key150", 0);
    append(*t, 202, "key150", 0);
  }
  db->Commit(false);
  for (TVFSTable* t : {plain.get(), indexed.get()}) {
    t->SetOnFilterRecord([](TDataSet& ds, bool& accept) { accept = ds.FieldByName("V").AsInteger() == 0; });
    t->SetFiltered(true);
  }
  for (TVFSTable* t : {plain.get(), indexed.get()}) {
    EXPECT_EQ(locate(*t, "key170", 0), 170);
    EXPECT_EQ(locate(*t, "key150", 0), 201);  // key150 itself is filtered out (V = 1)
    EXPECT_EQ(locate(*t, "key3", 0), 0);
    EXPECT_EQ(locate(*t, "KEY170", 0), 0);
    EXPECT_EQ(locate(*t, "KEY170", loCaseInsensitive), 170);
    EXPECT_EQ(locate(*t, "KEY15", loCaseInsensitive | loPartialKey), 151);  // 15 and 150 are filtered out
    EXPECT_EQ(locate(*t, "key15", loPartialKey), 151);
  }
  // The second twin once the first one is filtered out too.
  ASSERT_EQ(locate(*indexed, "key150", 0), 201);
  indexed->Edit();
  indexed->FieldByName("V").SetAsInteger(1);
  indexed->Post();
  EXPECT_EQ(locate(*indexed, "key150", 0), 202);
}

// Another session's commits (here through a second connection to the
// file, as another process would) show in the next Locate: new, deleted and
// changed keys.
TEST_F(SqlLocateIndex, AnotherSessionsCommitsShowInTheNextLocate) {
  make_kv("KV", true);
  {
    auto t = table("KV");
    t->Open();
    for (int i = 1; i <= 20; ++i) append(*t, i, "key" + std::to_string(i));
  }
  db->Close();
  core::ScopedManualClock clock;
  const auto shared = connect_two();
  auto reader = open_shared_kv("First", "a");
  auto writer = open_shared_kv("Second", "b");
  EXPECT_EQ(locate(*reader, "key7", 0), 7);
  EXPECT_EQ(locate(*reader, "key20", 0), 20);

  append(*writer, 21, "new key");
  ASSERT_EQ(locate(*writer, "key7", 0), 7);
  writer->Delete();
  ASSERT_EQ(locate(*writer, "key20", 0), 20);
  writer->Edit();
  writer->FieldByName("K").SetAsString("renamed");
  writer->Post();
  ASSERT_EQ(locate(*writer, "key3", 0), 3);
  writer->Edit();
  writer->FieldByName("V").SetAsInteger(33);
  writer->Post();

  EXPECT_EQ(locate(*reader, "new key", 0), 21);
  EXPECT_EQ(locate(*reader, "key7", 0), 0);
  EXPECT_EQ(locate(*reader, "key20", 0), 0);
  EXPECT_EQ(locate(*reader, "renamed", 0), 20);
  ASSERT_EQ(locate(*reader, "key3", 0), 3);
  EXPECT_EQ(reader->FieldByName("V").AsInteger(), 33);
  // A key taken again by the other session is found at its new row.
  append(*writer, 22, "key7");
  EXPECT_EQ(locate(*reader, "key7", 0), 22);
  reader->Close();
  writer->Close();
}


// Locate keeps the condition it built and only puts new values into it. The
// same calls on a twin table whose cursor builds every condition afresh land
// on the same rows, over changing values and value types, NULLs, options,
// field lists, an index added and dropped between calls, a filter, and
// another session's commits.
class SqlKeptLocate : public SqlLocateIndex {
 protected:
  static void keep(TVFSTable& t, bool on) {
    auto* c = dynamic_cast<vfs::TVFSLocalCursor*>(t.Cursor);
    ASSERT_NE(c, nullptr);
    c->KeepLocateCondition = on;
  }
  // The ID a Locate over `fields` lands on (0: none), and the V it reads.
  using Value = std::shared_ptr<TVFSVariant>;
  static std::string locate_any(TVFSTable& t, const std::string& fields, const std::vector<Value>& values,
                                TLocateOptions options) {
    std::vector<const TVFSVariant*> p;
    for (const auto& v : values) p.push_back(v.get());
    if (!t.Locate(fields, p, options)) return "none";
    return std::to_string(t.FieldByName("ID").AsInteger()) + "/" + std::to_string(t.FieldByName("V").AsInteger());
  }
  static Value text(const std::string& s) {
    auto v = std::make_shared<TVFSVariant>();
    v->SetAsString(ByteString(s));
    return v;
  }
  static Value wide(const std::string& s) {
    auto v = std::make_shared<TVFSVariant>();
    v->SetAsWideString(WideString(s.begin(), s.end()));
    return v;
  }
  static Value number(std::int64_t n) {
    auto v = std::make_shared<TVFSVariant>();
    v->SetAsInteger(n);
    return v;
  }
  static Value null_text() {
    auto v = std::make_shared<TVFSVariant>();
    v->Clear(bft::String);
    return v;
  }
  // Every probe on both tables, in one sequence, so the kept condition meets
  // each change of value, type, options and field list between calls.
  static void agree(TVFSTable& kept, TVFSTable& fresh, const char* step) {
    struct Probe {
      std::string fields;
      std::vector<Value> values;
      TLocateOptions options;
    };
    std::vector<Probe> probes;
    for (const std::string& key : kKeys) probes.push_back({"K", {text(key)}, 0});
    // Options and types change between calls of one field list, and the
    // field list changes between calls with values of the same types.
    const std::vector<TLocateOptions> options = {TLocateOptions{0}, TLocateOptions{loCaseInsensitive},
                                                 TLocateOptions{loPartialKey},
                                                 TLocateOptions{loCaseInsensitive | loPartialKey}};
    for (const char* key : {"dup", "DUP", "missing", "du", "k0123456789012345678901234567890x", ""}) {
      for (TLocateOptions o : options) probes.push_back({"K", {text(key)}, o});
      for (TLocateOptions o : options) probes.push_back({"K", {wide(key)}, o});
    }
    for (int n : {1, 2, 3, 1, 0, 7}) {
      probes.push_back({"ID", {number(n)}, 0});
      probes.push_back({"V", {number(n)}, 0});
      probes.push_back({"K;V", {text("dup"), number(n)}, 0});
      probes.push_back({"K;ID", {text("dup"), number(n)}, 0});
    }
    probes.push_back({"K", {null_text()}, 0});
    probes.push_back({"K", {text("dup")}, 0});
    probes.push_back({"K", {null_text()}, 0});
    for (int v : {0, 1, 2, 7})
      for (const char* key : {"dup", "gamma", "Gamma", "none"}) {
        probes.push_back({"K;V", {text(key), number(v)}, 0});
        probes.push_back({"V;K", {number(v), text(key)}, loCaseInsensitive});
        probes.push_back({"V;K", {number(v), wide(key)}, 0});
      }
    for (int id : {1, 3, 9, 15, 100, 999}) {
      probes.push_back({"ID", {number(id)}, 0});
      probes.push_back({"ID", {text(std::to_string(id))}, 0});
    }
    probes.push_back({"V", {number(2)}, 0});
    probes.push_back({"V", {number(1)}, 0});
    for (const Probe& p : probes) {
      const std::string expected = locate_any(fresh, p.fields, p.values, p.options);
      EXPECT_EQ(locate_any(kept, p.fields, p.values, p.options), expected)
          << step << ": " << p.fields << " options " << int{p.options};
    }
  }
};

TEST_F(SqlKeptLocate, TheKeptConditionAnswersAsAFreshOne) {
  make_kv("Kept", true);
  make_kv("Fresh", true);
  auto kept = table("Kept");
  auto fresh = table("Fresh");
  kept->Open();
  fresh->Open();
  keep(*kept, true);
  keep(*fresh, false);
  for (TVFSTable* t : {kept.get(), fresh.get()})
    for (std::size_t i = 0; i < kKeys.size(); ++i) append(*t, static_cast<int>(i + 1), kKeys[i], static_cast<int>(i % 3));
  agree(*kept, *fresh, "filled");
  for (TVFSTable* t : {kept.get(), fresh.get()}) {
    ASSERT_EQ(locate(*t, "dup", 0), 3);
    t->Delete();
    append(*t, 100, "dup", 7);
    append(*t, 101, "", 2);
  }
  agree(*kept, *fresh, "changed");
  // Indexes come and go between two calls of the kept condition.
  for (TVFSTable* t : {kept.get(), fresh.get()}) t->AddIndex("ByKV", "K;V");
  agree(*kept, *fresh, "index added");
  for (TVFSTable* t : {kept.get(), fresh.get()}) t->DeleteIndex("ByK");
  agree(*kept, *fresh, "index dropped");
  for (TVFSTable* t : {kept.get(), fresh.get()}) t->AddIndex("ByKci", "K", ixCaseInsensitive);
  agree(*kept, *fresh, "case-insensitive index");
  for (TVFSTable* t : {kept.get(), fresh.get()}) {
    t->SetOnFilterRecord([](TDataSet& ds, bool& accept) { accept = ds.FieldByName("V").AsInteger() != 1; });
    t->SetFiltered(true);
  }
  agree(*kept, *fresh, "filtered");
  for (TVFSTable* t : {kept.get(), fresh.get()}) t->SetFiltered(false);
  agree(*kept, *fresh, "unfiltered");
  // A closed and reopened table starts again.
  for (TVFSTable* t : {kept.get(), fresh.get()}) {
    t->Close();
    t->Open();
  }
  keep(*kept, true);
  keep(*fresh, false);
  agree(*kept, *fresh, "reopened");
}

TEST_F(SqlKeptLocate, AnotherSessionsCommitsShowInTheKeptCondition) {
  make_kv("KV", true);
  {
    auto t = table("KV");
    t->Open();
    for (std::size_t i = 0; i < kKeys.size(); ++i) append(*t, static_cast<int>(i + 1), kKeys[i], static_cast<int>(i % 3));
  }
  db->Close();
  core::ScopedManualClock clock;
  const auto shared = connect_two();
  auto kept = open_shared_kv("First", "a");
  auto fresh = open_shared_kv("First", "a");
  auto writer = open_shared_kv("Second", "b");
  keep(*kept, true);
  keep(*fresh, false);
  agree(*kept, *fresh, "shared");
  ASSERT_EQ(locate(*writer, "dup", 0), 3);
  writer->Delete();
  append(*writer, 100, "dup", 7);
  ASSERT_EQ(locate(*writer, "gamma", 0), 6);
  writer->Edit();
  writer->FieldByName("K").SetAsString("GAMMA");
  writer->FieldByName("V").SetAsInteger(2);
  writer->Post();
  agree(*kept, *fresh, "other session's commits");
  EXPECT_EQ(locate(*kept, "GAMMA", 0), 6);
  EXPECT_EQ(locate(*kept, "gamma", 0), 0);
  EXPECT_EQ(locate_any(*kept, "ID", {number(3)}, 0), "none");
  kept->Close();
  fresh->Close();
  writer->Close();
}

}  // namespace
}  // namespace nelvo::sql::testing
