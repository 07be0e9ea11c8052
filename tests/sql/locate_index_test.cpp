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
#include "table_support.h"

namespace nelvo::sql::testing {
namespace {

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
  TVFSSession first, second;
  first.SetSessionName("First");
  second.SetSessionName("Second");
  auto a = connect_shared(first, "a");
  auto b = connect_shared(second, "b");
  const auto open = [](const char* session, const char* database) {
    auto t = std::make_unique<TVFSTable>();
    t->SetSessionName(session);
    t->SetDatabaseName(database);
    t->SetTableName("KV");
    t->Exclusive = false;
    t->Open();
    return t;
  };
  auto reader = open("First", "a");
  auto writer = open("Second", "b");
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

}  // namespace
}  // namespace nelvo::sql::testing
