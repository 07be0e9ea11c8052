// Field, index and constraint definitions: stored forms from hand-written
// byte fixtures, every truncation, and the list operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#define NELVO_FUZZ_REPLAY
#include "fuzz/sql/defs_fuzz.cpp"
#include "sqlbase/excepts.h"
#include "sqlbase/metadata.h"
#include "support/source_paths.h"

namespace nelvo::sql {
namespace {

// The trailing slash is needed, because read_hex appends the file name directly.
const std::string kFixtures = (nelvo::testing::source_dir() / "tests/sql/fixtures/defs/").string();

// Hex bytes with "#" comments.
ByteString read_hex(const std::string& name) {
  std::ifstream in(kFixtures + name);
  // A missing file is reported but doesn't stop the test, which goes on with an empty result.
  EXPECT_TRUE(in) << name;
  ByteString out;
  std::string line;
  while (std::getline(in, line)) {
    // Without a "#" find gives npos, and substr then keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
  }
  return out;
}

// The codes a stored definition list may fail with.
bool is_definition_read_code(std::int32_t c) {
  // Both ends of each range are included. 0 is in none of them, so a load that wrongly succeeds is
  // caught too.
  return (c >= 10158 && c <= 10194) || (c >= 10220 && c <= 10253) || (c >= 10343 && c <= 10361) ||
         c == 20168 || c == 20169 || (c >= 30303 && c <= 30324) || (c >= 30407 && c <= 30416);
}

// Loads a fixture, saves it and expects the identical bytes, then loads each shorter prefix and
// expects a definition error. A 20-byte fixture gives 20 cut loads, from 0 to 19 bytes.
template <typename List>
void check_fixture(const std::string& name, std::int32_t count) {
  const ByteString bytes = read_hex(name);
  List list;
  TBytesStream in(bytes);
  list.LoadFromStream(in);
  EXPECT_EQ(list.GetCount(), count) << name;
  // The load must consume the fixture exactly; bytes left over would mean that a stored part went
  // unread.
  EXPECT_EQ(in.Position(), in.Size()) << name;
  TBytesStream out;
  list.SaveToStream(out);
  EXPECT_EQ(out.Bytes(), bytes) << name;
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    // A fresh list for each cut keeps what a failed load left behind out of the next one.
    List again;
    TBytesStream part(bytes.substr(0, cut));
    // Stays 0 when nothing is raised, which the check below rejects. Exceptions other than
    // EVFSException escape and fail the test.
    std::int32_t code = 0;
    try {
      again.LoadFromStream(part);
    } catch (const EVFSException& e) {
      code = e.ErrorCode;
    }
    EXPECT_TRUE(is_definition_read_code(code)) << name << " cut at " << cut << ": " << code;
  }
}

TEST(SqlMetadata, StoredFormsFromByteTables) {
  check_fixture<TVFSFieldDefs>("fields.hex", 2);
  check_fixture<TVFSFieldDefs>("blobfield.hex", 1);
  check_fixture<TVFSIndexDefs>("indexes.hex", 2);
  check_fixture<TVFSConstraintDefs>("constraints.hex", 3);

  TVFSFieldDefs fields;
  TBytesStream f(read_hex("fields.hex"));
  fields.LoadFromStream(f);
  const TVFSFieldDef* name = fields.GetItem(1);
  EXPECT_EQ(name->Name, "NAME");
  EXPECT_EQ(name->MemoryDataSize, 11);
  EXPECT_EQ(name->DefaultValue.GetAsString(), "x");
  EXPECT_EQ(fields.GetItem(0)->AutoincMaxValue, INT64_MAX);
  TVFSFieldDefs blob;
  TBytesStream b(read_hex("blobfield.hex"));
  blob.LoadFromStream(b);
  // A BLOB field has two sizes, 6 bytes in the stored record and 10 in the memory record.
  EXPECT_EQ(blob.GetItem(0)->DataSize, 6);
  EXPECT_EQ(blob.GetItem(0)->MemoryDataSize, 10);
  EXPECT_EQ(blob.GetItem(0)->BlobBlockSize, 102400);
  EXPECT_TRUE(blob.GetItem(0)->AutoincCycled);

  TVFSIndexDefs indexes;
  TBytesStream i(read_hex("indexes.hex"));
  indexes.LoadFromStream(i);
  const TVFSIndexDef* by_name = indexes.GetIndexDef(1);
  EXPECT_EQ(by_name->GetColumn(0).FieldName, u"NAME");
  EXPECT_TRUE(by_name->GetColumn(0).Descending);
  EXPECT_TRUE(by_name->GetColumn(0).CaseInsensitive);
  EXPECT_EQ(by_name->RootPageNo, -1);

  TVFSConstraintDefs constraints;
  TBytesStream c(read_hex("constraints.hex"));
  constraints.LoadFromStream(c);
  auto* pk = dynamic_cast<TVFSConstraintDefPrimary*>(constraints.GetItem(0));
  // Loading must create the concrete class, not just the base. ASSERT ends the test here, before
  // the null pointer would be used.
  ASSERT_NE(pk, nullptr);
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(pk->TargetRef, (TVFSConstraintColumn{"PK", 4}));
  EXPECT_EQ(pk->KeyColumns.at(0), (TVFSConstraintColumn{"ID", 1}));
  auto* check = dynamic_cast<TVFSConstraintDefCheck*>(constraints.GetItem(2));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->MinValue.GetAsInteger(), 1);
  EXPECT_TRUE(check->MaxValue.IsNull());
}

TEST(SqlMetadata, DamagedStreams) {
  // Returns the error code of a load, or 0 if it succeeds. The list comes by reference and is used
  // again by later calls, so a load must also cope with what a failed one left in it.
  auto code_of_load = [](auto& list, const ByteString& bytes) {
    TBytesStream s(bytes);
    try {
      list.LoadFromStream(s);
    } catch (const EVFSException& e) {
      return e.ErrorCode;
    }
    return 0;
  };
  TVFSConstraintDefs constraints;
  // The explicit lengths are needed because a plain C string would end at the first zero byte.
  EXPECT_EQ(code_of_load(constraints, ByteString("\x01\0\0\0\x01", 5)), 30316);
  // Read as a signed 32-bit count these bytes are -1, so this covers a negative count and not a
  // missing byte.
  EXPECT_EQ(code_of_load(constraints, ByteString("\xff\xff\xff\xff", 4)), 10159);
  // A huge count or length fails at the first missing byte, allocating nothing.
  TVFSIndexDefs indexes;
  EXPECT_EQ(code_of_load(indexes, ByteString("\xff\xff\xff\x7f", 4)), 10166);
  // The patched offsets here and below are positions in the fixture files; a change to the bytes
  // before them means these numbers must change too.
  ByteString idx = read_hex("indexes.hex");
  idx[14] = '\xff';  // column count 255 of the first index
  EXPECT_TRUE(is_definition_read_code(code_of_load(indexes, idx)));
  ByteString pk = read_hex("constraints.hex");
  pk[30] = '\x7f';  // the first wrapped name's length: far past the end
  EXPECT_EQ(code_of_load(constraints, pk), 30303);
  TVFSFieldDefs fields;
  ByteString f = read_hex("fields.hex");
  f[16] = '\xff';  // Size of the first field: negative
  EXPECT_EQ(code_of_load(fields, f), 10189);
}

TEST(SqlMetadata, RecordLayout) {
  // Each pair is a field count and its null-flag bytes, one bit per field rounded up: 8 fields fit
  // in 1 byte, 9 need 2. With 9 integers of 4 bytes the record takes 2 + 36 = 38 bytes.
  for (auto [n, bytes] : {std::pair{0, 0}, {8, 1}, {9, 2}}) {
    TVFSFieldDefs defs;
    for (int i = 0; i < n; ++i) defs.AddFieldDef()->SetDataType(aft::Integer, 0);
    EXPECT_EQ(defs.NullFlagBytes(), bytes);
    EXPECT_EQ(defs.GetRecordSize(), bytes + 4 * n);
  }
  TVFSFieldDefs defs;
  // The size 77 has no effect on the layout; the BLOB still takes 6 stored and 10 memory bytes.
  defs.AddFieldDef()->SetDataType(aft::Blob, 77);
  defs.AddFieldDef()->SetDataType(aft::String, 10);
  // Offsets are computed over the whole list, so this follows the last added field.
  defs.CalculateOffsets();
  EXPECT_EQ(defs.GetItem(0)->DataSize, 6);
  EXPECT_EQ(defs.GetItem(0)->MemoryDataSize, 10);
  // One null-flag byte and the 6 stored BLOB bytes come first, hence 7. In memory the BLOB takes
  // 10, hence 11.
  EXPECT_EQ(defs.GetItem(1)->Offset, 7);
  EXPECT_EQ(defs.GetItem(1)->MemoryOffset, 11);
  // The String of size 10 takes 11 bytes, one more than its size, in both forms.
  EXPECT_EQ(defs.GetRecordSize(), 1 + 6 + 11);
  EXPECT_EQ(defs.GetMemoryRecordSize(), 1 + 10 + 11);
  try {
    defs.AddFieldDef()->SetDataType(99, 0);
    // Reached only if the unknown type was accepted.
    ADD_FAILURE();
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "Unsupported data type 'Unknown'; UID error: 30007");
  }
}

TEST(SqlMetadata, ListsNamesAndIndexes) {
  TVFSFieldDefs fields;
  auto* f = fields.AddFieldDef();
  // A single-byte name with a letter outside ASCII; the index column below names the same field as
  // a wide string.
  f->Name = "caf\xe9";
  f->SetDataType(aft::String, 5);
  auto* n = fields.AddFieldDef();
  n->Name = "N";
  n->SetDataType(aft::Integer, 0);
  EXPECT_EQ(fields.IndexOfName("CAF\xc9"), 0);  // also outside ASCII
  EXPECT_EQ(fields.IndexOfName("none"), -1);

  TVFSIndexDefs indexes;
  auto* two = indexes.AddIndexDef();
  two->ObjectID = 11;
  two->SetColumns({u"caf\u00e9", u"N"}, {"ASC", "ASC"}, {"CASE", "CASE"});
  auto* ci = indexes.AddIndexDef();
  ci->ObjectID = 12;
  ci->SetColumns({u"N"}, {"ASC"}, {"NO_CASE"});
  // This index belongs to session 5, so the searches below find it or not depending on the session
  // number they pass.
  auto* temp = indexes.AddIndexDef();
  temp->ObjectID = 13;
  temp->Temporary = true;
  temp->SessionID = 5;
  temp->SetColumns({u"N"}, {"DESC"}, {"CASE"});
  const std::vector<WideString> one{u"CAF\u00e9"};
  const std::vector<std::string> asc{"ASC"}, cs{"CASE"}, nocase{"NO_CASE"}, desc{"DESC"};
  // Index 11 has two columns, but a search for its first one alone finds it. The name matches
  // although its ASCII letters differ in case.
  EXPECT_EQ(indexes.FindIndexForFields(&one, &asc, &cs, 0, fields), 11);  // leading column
  const std::vector<WideString> nn{u"n"};
  // Index 11 also holds N, but only as its second column, so the answer is the case-insensitive
  // index 12.
  EXPECT_EQ(indexes.FindIndexForFields(&nn, &asc, &nocase, 0, fields), 12);
  EXPECT_EQ(indexes.FindIndexForFields(&nn, &desc, &cs, 0, fields), -1);  // another session's
  EXPECT_EQ(indexes.FindIndexForFields(&nn, &desc, &cs, 5, fields), 13);
  const std::vector<WideString> upper_e{u"CAF\u00c9"};  // ASCII folding only
  // Here only the accented letter differs in case. IndexOfName folds it, the index search does
  // not.
  EXPECT_EQ(indexes.FindIndexForFields(&upper_e, &asc, &cs, 0, fields), -1);
  EXPECT_FALSE(indexes.HasIndexForFields(&nn, &desc, &cs, 1, fields));
  auto code = [](auto&& f) {
    try {
      f();
    } catch (const EVFSException& e) {
      return e.ErrorCode;
    }
    return 0;
  };
  // Each missing list has its own code: 10389 for the names and 10391 for the case flags.
  EXPECT_EQ(code([&] { indexes.FindIndexForFields(nullptr, &asc, &cs, 0, fields); }), 10389);
  EXPECT_EQ(code([&] { indexes.FindIndexForFields(&nn, &asc, nullptr, 0, fields); }), 10391);
  // One name against no directions. The cast to a const reference makes it possible to take the
  // address of the temporary, which lives until the call returns.
  EXPECT_EQ(code([&] { indexes.FindIndexForFields(&one, &(const std::vector<std::string>&)std::vector<std::string>{}, &cs, 0, fields); }), 10276);
  EXPECT_EQ(code([&] { two->SetColumns({u"A"}, {}, {"CASE"}); }), 10278);

  // Temporary indexes are never stored.
  TBytesStream s;
  indexes.SaveToStream(s);
  // Saving leaves the position at the end, so the stream is rewound before reading.
  s.SetPosition(0);
  TVFSIndexDefs back;
  back.LoadFromStream(s);
  EXPECT_EQ(back.GetCount(), 2);

  // Assign: copies, and refuses a duplicate name.
  TVFSFieldDefs copy;
  copy.Assign(fields);
  EXPECT_EQ(copy.GetItem(0)->MemoryDataSize, 6);
  // "n" collides with the existing "N", as field names are compared without case.
  auto* dup = fields.AddFieldDef();
  dup->Name = "n";
  EXPECT_EQ(code([&] { copy.Assign(fields); }), 10424);
  EXPECT_EQ(copy.GetCount(), 2);  // the ones before the duplicate stay

  TVFSConstraintDefs constraints;
  EXPECT_EQ(code([&] { constraints.InternalAddCreated(); }), 30339);
  constraints.AddCheck()->MinValue.SetAsInteger(3);
  constraints.AddPrimary()->KeyColumns.push_back({"ID", 1});
  TVFSConstraintDefs other;
  other.Assign(constraints);
  // The copy must be of the same concrete class; a plain base object would have no MinValue.
  EXPECT_EQ(dynamic_cast<TVFSConstraintDefCheck*>(other.GetItem(0))->MinValue.GetAsInteger(), 3);
  EXPECT_EQ(other.GetItem(1)->ConstraintType, ck::Primary);
  // A constraint list is assigned only from constraints (30035 otherwise).
  EXPECT_EQ(code([&] { other.Assign(fields); }), 30035);

  // AsConstraintDef answers what dynamic_cast answers, for every class.
  std::vector<std::unique_ptr<TVFSMetaObjectDef>> defs;
  // The first three are not constraints, so both sides must be null; for the other five both give
  // the object itself. A new definition class belongs in this list as well.
  defs.push_back(std::make_unique<TVFSMetaObjectDef>());
  defs.push_back(std::make_unique<TVFSFieldDef>());
  defs.push_back(std::make_unique<TVFSIndexDef>());
  defs.push_back(std::make_unique<TVFSConstraintDef>());
  defs.push_back(std::make_unique<TVFSConstraintDefNotNull>());
  defs.push_back(std::make_unique<TVFSConstraintDefCheck>());
  defs.push_back(std::make_unique<TVFSConstraintDefUnique>());
  defs.push_back(std::make_unique<TVFSConstraintDefPrimary>());
  for (const auto& d : defs)
    EXPECT_EQ(d->AsConstraintDef(), dynamic_cast<const TVFSConstraintDef*>(d.get())) << d->ClassName();
}

// The fuzz corpus (and every input that once crashed) replayed under g++.
TEST(SqlMetadata, FuzzCorpusReplays) {
  // A missing directory makes the iterator throw, which fails the test.
  const std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/sql/defs_corpus";
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // No result is checked: an input passes if fuzz_defs returns without a crash or an escaping
    // exception.
    fuzz_defs(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++n;
  }
  // An empty corpus would otherwise pass without testing anything.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace nelvo::sql
