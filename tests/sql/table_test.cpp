// The table data set on a real database file: creation from definitions
// and reading them back, table maintenance with its errors and its refusals
// inside a transaction, indexes.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "sql/dataset/params.h"
#include "table_support.h"

namespace nelvo::sql {
namespace {

using testing::error_code;
using testing::error_text;
using testing::rows_of;

// Drives TVFSTable through its whole life on a real file: definitions are filled in, CreateTable
// writes them, and the result is read back, often through a second table object so that it comes
// from the file. Tables reach the fixture's connection by the database name "main", so they depend
// on db being open. Refusals are checked by numeric code and, where the wording matters, by text.
// Checking both runs the refused operation twice, so a failed call has to leave things as they
// were. The conversion test needs neither a file nor the fixture and works on definition objects
// alone.
class SqlTable : public testing::TableFile {};

TEST_F(SqlTable, CreateFromDefinitionsAndReadThemBack) {
  auto t = table("Every");
  const auto& columns = testing::kEveryColumnType;
  // The columns go in by array order, and the read-back loop below compares by position k, so
  // nothing may be added before or between them.
  for (const auto& c : columns) t->AdvFieldDefs.Add(c.name, c.type, c.size, false);
  // The lower-case "s" finds column "S": the lookup ignores case but matches the whole name, so
  // "SI" and "SM" do not get in the way.
  TVFSAdvFieldDef* s = t->AdvFieldDefs.FindByName("s");
  s->Required = true;
  s->DefaultValue.SetAsString("none");
  // The limits, the autoinc settings and the BLOB settings have to be in place before CreateTable.
  // Each property gets a value of its own, so a swapped pair would show on reading back.
  TVFSAdvFieldDef* i = t->AdvFieldDefs.FindByName("I");
  i->MinValue.SetAsInteger(-5);
  i->MaxValue.SetAsInteger(500);
  TVFSAdvFieldDef* ai = t->AdvFieldDefs.FindByName("AI");
  ai->AutoincIncrement = 5;
  ai->AutoincInitialValue = 100;
  ai->AutoincMinValue = 10;
  ai->AutoincMaxValue = 1000;
  ai->AutoincCycled = true;
  TVFSAdvFieldDef* bl = t->AdvFieldDefs.FindByName("BL");
  bl->BlobCompressionAlgorithm = 1;
  bl->BlobCompressionMode = 6;
  bl->BlobBlockSize = 4096;
  t->AdvFieldDefs.FindByName("G")->Size = 0;  // made 38
  auto* pk = t->AdvIndexDefs.AddNew();
  pk->Name = "PK";
  pk->Fields = "AI";
  pk->Options = ixPrimary;
  auto* uq = t->AdvIndexDefs.AddNew();
  uq->Name = "ByNames";
  // Fields are separated by a comma here, while the definitions read back use a semicolon: "S,WS"
  // returns as "S;WS". Only WS is descending and only S ignores case, which shows that the flags
  // are kept for each column.
  uq->Fields = "S,WS";
  uq->DescFields = "WS";
  uq->CaseInsFields = "S";
  // One size for two columns: S takes 12 and WS, having none, falls back to 20, so the list reads
  // back as "12;20".
  uq->MaxIndexedSizes = "12";
  uq->Options = ixUnique;
  auto* plain = t->AdvIndexDefs.AddNew();
  plain->Name = "ByL";
  plain->Fields = "L";
  plain->Options = ixDescending;
  t->CreateTable();

  // A second object with no definitions of its own, so what it shows after Open was read from the
  // table and not left over from the creation.
  auto back = table("Every");
  back->Open();
  ASSERT_EQ(back->AdvFieldDefs.GetCount(), static_cast<std::int32_t>(std::size(columns)));
  for (std::size_t k = 0; k < std::size(columns); ++k) {
    const TVFSAdvFieldDef& d = *back->AdvFieldDefs.GetItem(static_cast<std::int32_t>(k));
    EXPECT_EQ(d.Name, columns[k].name);
    EXPECT_EQ(d.FieldType, columns[k].type) << d.Name;
    EXPECT_NE(d.FieldID, -1);
    EXPECT_EQ(d.Size, columns[k].size) << d.Name;  // a GUID reads back with size 0
  }
  const TVFSAdvFieldDef& s2 = *back->AdvFieldDefs.FindByName("S");
  EXPECT_TRUE(s2.Required);
  EXPECT_EQ(s2.DefaultValue.GetAsString(), "none");
  const TVFSAdvFieldDef& i2 = *back->AdvFieldDefs.FindByName("I");
  EXPECT_EQ(i2.MinValue.GetAsInteger(), -5);
  EXPECT_EQ(i2.MaxValue.GetAsInteger(), 500);
  EXPECT_FALSE(i2.Required);
  const TVFSAdvFieldDef& ai2 = *back->AdvFieldDefs.FindByName("AI");
  EXPECT_EQ(ai2.AutoincIncrement, 5);
  EXPECT_EQ(ai2.AutoincInitialValue, 100);
  EXPECT_EQ(ai2.AutoincMinValue, 10);
  EXPECT_EQ(ai2.AutoincMaxValue, 1000);
  EXPECT_TRUE(ai2.AutoincCycled);
  const TVFSAdvFieldDef& bl2 = *back->AdvFieldDefs.FindByName("BL");
  EXPECT_EQ(bl2.BlobCompressionAlgorithm, 1);
  EXPECT_EQ(bl2.BlobCompressionMode, 6);
  EXPECT_EQ(bl2.BlobBlockSize, 4096);
  // The two vocabularies differ for a GUID: the advanced definition gives size 0, as checked in
  // the loop, and the framework's gives 38. Sizes cannot be compared across the two lists.
  EXPECT_EQ(back->FieldDefs().Find("G")->Size, 38);

  // Indexes and their constraints.
  ASSERT_EQ(back->AdvIndexDefs.GetCount(), 3);
  // The indexes are looked up by name, so the test does not depend on the order in which they are
  // read back.
  const TVFSAdvIndexDef* by_names = nullptr;
  const TVFSAdvIndexDef* by_l = nullptr;
  for (std::int32_t k = 0; k < back->AdvIndexDefs.GetCount(); ++k) {
    const TVFSAdvIndexDef* d = back->AdvIndexDefs.GetItem(k);
    if (d->Name == "ByNames") by_names = d;
    if (d->Name == "ByL") by_l = d;
    if (d->Name == "PK") { EXPECT_EQ(d->Options, ixPrimary); }
  }
  // Stops the test when either index is missing, since both pointers are dereferenced below.
  ASSERT_TRUE(by_names && by_l);
  EXPECT_EQ(by_names->Fields, "S;WS");
  EXPECT_EQ(by_names->DescFields, "WS");
  EXPECT_EQ(by_names->CaseInsFields, "S");
  EXPECT_EQ(by_names->MaxIndexedSizes, "12;20");
  EXPECT_EQ(by_names->Options, ixUnique);
  EXPECT_EQ(by_l->DescFields, "L");  // every column descending
  EXPECT_EQ(by_l->MaxIndexedSizes, "20");
  // Constraint names are built from the kind and the columns, not from the index name: "ByNames"
  // over S and WS gives "C_Unique$S$WS", and "PK" over AI gives "C_PK$AI".
  std::vector<std::string> constraints;
  for (std::int32_t k = 0; k < back->Cursor->ConstraintDefs.GetCount(); ++k)
    constraints.push_back(back->Cursor->ConstraintDefs.GetItem(k)->Name);
  EXPECT_NE(std::find(constraints.begin(), constraints.end(), "C_PK$AI"), constraints.end());
  EXPECT_NE(std::find(constraints.begin(), constraints.end(), "C_Unique$S$WS"), constraints.end());
  // The framework's index definitions.
  const TIndexDef* l = back->IndexDefs().Find("ByL");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->DescFields, "L");
  back->Close();

  // A table made from the framework's definitions only.
  auto plain_table = table("Plain");
  // AdvFieldDefs stays empty here, so CreateTable has to take the columns from FieldDefs. The GUID
  // is added without a size and still gets 38.
  plain_table->FieldDefs().Add("A", ftLargeint);
  plain_table->FieldDefs().Add("G", ftGuid);
  plain_table->CreateTable();
  plain_table->Open();
  EXPECT_EQ(plain_table->AdvFieldDefs.GetItem(0)->FieldType, aft::LargeInt);
  EXPECT_EQ(plain_table->FieldDefs().Find("G")->Size, 38);
  plain_table->Close();
}

// A table opened with lean definitions reads the same rows and gives the
// same index definitions when asked; an index chosen by field names works.
TEST_F(SqlTable, LeanDefinitionsReadTheSameAndGiveIndexesOnDemand) {
  // Nine rows take in row 7, whose NAME is NULL, so the comparison covers a NULL as well.
  make_people("people", 9);
  auto full = table("people");
  auto lean = table("people");
  lean->LeanDefinitions = true;
  full->Open();
  lean->Open();
  // rows_of leaves a table open when it found it open, so the definitions below are still those of
  // two open tables.
  EXPECT_EQ(rows_of(*lean), rows_of(*full));
  // Lean opening leaves the advanced definitions empty, yet IndexDefs() still has to give the full
  // list with the same names and fields in the same order.
  EXPECT_EQ(lean->AdvFieldDefs.GetCount(), 0);
  ASSERT_EQ(lean->IndexDefs().Count(), full->IndexDefs().Count());
  for (std::int32_t i = 0; i < full->IndexDefs().Count(); ++i) {
    EXPECT_EQ(lean->IndexDefs()[i].Name, full->IndexDefs()[i].Name);
    EXPECT_EQ(lean->IndexDefs()[i].Fields, full->IndexDefs()[i].Fields);
  }
  lean->Close();
  lean->SetIndexFieldNames("ID");
  lean->Open();
  full->Close();
  full->SetIndexFieldNames("ID");
  full->Open();
  EXPECT_EQ(rows_of(*lean), rows_of(*full));
}

TEST_F(SqlTable, InvalidDefinitionsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(TVFSAdvFieldDefs&)> define;
    std::int32_t code;
    // The part of the message to look for; null where the code alone is checked.
    const char* text;
  };
  // FieldNo counts from 0: "A" is field 0, so the nameless second field is reported as 1. The last
  // two arguments of the BLOB cases are the compression algorithm and the mode. Modes 0 and 10 lie
  // just outside 1..9 on either side.
  const Case cases[] = {
      {"no name", [](TVFSAdvFieldDefs& d) { d.Add("A", aft::Integer, 0, false); d.Add("", aft::Integer, 0, false); },
       30499, "Missing field name. FieldNo=1, table 'Bad'"},
      {"string of size 0", [](TVFSAdvFieldDefs& d) { d.Add("S", aft::String, 0, false); }, 30453,
       "Cannot create table 'Bad' with field: S STRING(0)"},
      {"bytes of size 0", [](TVFSAdvFieldDefs& d) { d.Add("B", aft::Bytes, 0, false); }, 30453, nullptr},
      {"compressed BLOB without a level", [](TVFSAdvFieldDefs& d) { d.Add("B", aft::Blob, 0, false, 1, 0); }, 20257,
       "Invalid BlobCompressionMode (must be in 1..9 range) for blob field 'B'. Cannot create table 'Bad'"},
      {"level out of range", [](TVFSAdvFieldDefs& d) { d.Add("B", aft::Memo, 0, false, 2, 10); }, 20257, nullptr},
  };
  for (const auto& c : cases) {
    // A new table object for each case, so that one case's bad definitions do not carry over into
    // the next.
    auto t = table("Bad");
    c.define(t->AdvFieldDefs);
    EXPECT_EQ(error_code([&] { t->CreateTable(); }), c.code) << c.what;
    if (c.text) {
      EXPECT_NE(error_text([&] { t->CreateTable(); }).find(c.text), std::string::npos) << c.what;
    }
    // A refused creation must not leave a table behind, even after two attempts.
    EXPECT_FALSE(t->Exists()) << c.what;
  }
  // Index definitions naming a missing column.
  auto t = table("Bad");
  // The column "A" is valid, so the error can come only from "Nope" in the index.
  t->AdvFieldDefs.Add("A", aft::Integer, 0, false);
  auto* idx = t->AdvIndexDefs.AddNew();
  idx->Name = "X";
  idx->Fields = "A;Nope";
  EXPECT_EQ(error_code([&] { t->CreateTable(); }), 20050);
  // Field definitions' own errors.
  TVFSAdvFieldDefs defs;
  // Stored in lower case, then found and deleted in upper case. Both calls have to reach the same
  // single entry.
  defs.Add("_upd_", aft::LargeInt, 0, false);
  EXPECT_EQ(defs.FindByName("_UPD_"), defs.GetItem(0));
  EXPECT_EQ(error_code([&] { defs.DeleteByName("missing"); }), 30349);
  defs.DeleteByName("_UPD_");
  EXPECT_EQ(defs.GetCount(), 0);
}

TEST_F(SqlTable, EmptyRenameDeleteAndTheirErrors) {
  make_people("People", 20);
  make_people("Other", 1);
  auto t = table("People");
  EXPECT_TRUE(t->Exists());
  // rows_of opens the closed table and closes it again, so RenameField starts on a closed table.
  const auto before = rows_of(*t);
  t->RenameField("NAME", "TITLE");
  t->Open();
  EXPECT_FALSE(t->FindField("NAME"));
  EXPECT_EQ(t->FieldByName("TITLE").AsString(), "name 1");
  t->Close();
  // Only the number of rows is compared: rows_of puts the field name into its text, so "NAME=name
  // 1" has become "TITLE=name 1" and the texts can no longer be equal.
  EXPECT_EQ(rows_of(*t).size(), before.size());
  t->EmptyTable();
  EXPECT_TRUE(rows_of(*t).empty());
  // Table names clash regardless of case: "other" and "OTHER" both meet the existing "Other". The
  // message repeats the name as the caller wrote it.
  EXPECT_EQ(error_code([&] { t->RenameTable("other"); }), 30451);
  EXPECT_EQ(error_text([&] { t->RenameTable("OTHER"); }).find("Table OTHER already exists"), 0u);
  // Renaming a table to its own name has a code of its own and is not reported as a clash with
  // another table.
  EXPECT_EQ(error_code([&] { t->RenameTable("People"); }), 30452);
  t->RenameTable("Persons");
  EXPECT_EQ(t->TableName(), "Persons");
  EXPECT_TRUE(t->Exists());
  EXPECT_FALSE(table("People")->Exists());
  // After the rename no table is called "People" any more, so each operation on it fails, with a
  // different code for each.
  auto missing = table("People");
  EXPECT_EQ(error_code([&] { missing->RenameTable("X"); }), 20134);
  EXPECT_EQ(error_code([&] { missing->EmptyTable(); }), 20133);
  EXPECT_EQ(error_code([&] { missing->DeleteTable(); }), 20132);
  EXPECT_EQ(error_text([&] { missing->Open(); }).find("Table 'People' not exists."), 0u);
  // A name of blanks only counts as no name at all.
  auto unnamed = table("  ");
  EXPECT_EQ(error_text([&] { unnamed->CreateTable(); }), "Missing TableName property");
  t->DeleteTable();
  EXPECT_FALSE(t->Exists());
  // A table "Other" does exist in the file, but without a database name Exists() answers false
  // instead of throwing.
  auto blank = std::make_unique<TVFSTable>();
  blank->SetTableName("Other");
  EXPECT_FALSE(blank->Exists());  // no database name
}

TEST_F(SqlTable, MaintenanceIsRefusedInsideATransaction) {
  make_people("People", 3);
  auto t = table("People");
  t->Open();  // holds the connection
  t->Close();
  db->StartTransaction();
  auto other = table("People");
  struct Case {
    const char* what;
    std::function<void()> run;
    std::int32_t code;
  };
  // Each entry is an operation on the structure with the code it is refused with. The arguments
  // are valid in themselves (NAME and PK exist, "New" and "X" are free), so the open transaction
  // is the only reason to refuse. The entries run twice each and must fail alike both times.
  const Case cases[] = {
      {"create", [&] { auto n = table("New"); n->AdvFieldDefs.Add("A", aft::Integer, 0, false); n->CreateTable(); },
       20182},
      {"delete", [&] { other->DeleteTable(); }, 20183},
      {"rename", [&] { other->RenameTable("X"); }, 20181},
      {"restructure", [&] { other->RestructureTable(); }, 20180},
      {"rename field", [&] { other->RenameField("NAME", "N"); }, 20179},
      {"add index", [&] { other->AddIndex("ByName", "NAME"); }, 20175},
      {"delete index", [&] { other->DeleteIndex("PK"); }, 20177},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code(c.run), c.code) << c.what;
    EXPECT_NE(error_text(c.run).find("operation on a UID in transaction"), std::string::npos) << c.what;
  }
  // Emptying removes rows and leaves the structure alone, so it may run inside the transaction
  // that refused the others.
  other->EmptyTable();  // allowed
  EXPECT_TRUE(rows_of(*other).empty());
  db->Rollback();
  EXPECT_TRUE(other->Exists());
  // One name in total means that the refused creation left no "New" and the refused rename no "X".
  TStringList names;
  db->GetTableNames(names);
  EXPECT_EQ(names.size(), 1u);  // no OLD_ table left
}

// What a data provider asks of a table: its name, its key fields, the
// order and the indexes it is read in, and a range made of parameters.
TEST_F(SqlTable, ProviderNamesKeysOrderIndexesAndParameterRange) {
  make_people("People", 30);
  auto t = table("People");
  // With the key made by make_people the table now has three indexes, each with a different
  // option: PK primary, ByV unique and ByName descending. The counts below rest on this.
  t->AddIndex("ByV", "V", ixUnique);
  t->AddIndex("ByName", "NAME", ixDescending);
  EXPECT_EQ(t->PSGetTableName(), "People");
  EXPECT_EQ(t->PSGetKeyFields(), "ID");
  t->Open();
  // The key fields are the same whether the table is closed, as above, or open.
  EXPECT_EQ(t->PSGetKeyFields(), "ID");
  ASSERT_TRUE(t->PSGetDefaultOrder());
  // With no index chosen, the default order is the primary key; once ByName is chosen, it is that
  // index.
  EXPECT_EQ(t->PSGetDefaultOrder()->Name, "PK");
  t->Close();
  t->SetIndexName("ByName");
  t->Open();
  ASSERT_TRUE(t->PSGetDefaultOrder());
  EXPECT_EQ(t->PSGetDefaultOrder()->Name, "ByName");
  // The options act as a filter that lets an index through when it has one of the given flags.
  // ixUnique gives ByV alone, as the primary key does not count as unique here; primary or
  // descending gives PK and ByName; 0 filters nothing and gives all three.
  const TIndexDefs unique = t->PSGetIndexDefs(ixUnique);
  ASSERT_EQ(unique.Count(), 1);
  EXPECT_EQ(unique[0].Name, "ByV");
  EXPECT_EQ(t->PSGetIndexDefs(ixPrimary | ixDescending).Count(), 2);
  EXPECT_EQ(t->PSGetIndexDefs(0).Count(), 3);
  t->Close();

  // Parameters by name make both ends of the range; none take it away.
  t->SetIndexFieldNames("ID");
  TParams params;
  params.CreateParam(ftInteger, "ID", ptInput).Value.SetAsInteger(12);
  t->PSSetParams(params);
  EXPECT_EQ(rows_of(*t).size(), 1u);
  t->First();
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 12);
  // An unnamed parameter is the index field at its position.
  TParams unnamed;
  unnamed.CreateParam(ftInteger, "", ptInput).Value.SetAsInteger(7);
  t->PSSetParams(unnamed);
  t->First();
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 7);
  EXPECT_EQ(rows_of(*t).size(), 1u);
  t->PSSetParams(TParams{});
  EXPECT_EQ(rows_of(*t).size(), 30u);
  t->Close();

  // An empty command text leaves the table name as it is; any other text here replaces it.
  t->PSSetCommandText("");
  EXPECT_EQ(t->PSGetTableName(), "People");
  t->PSSetCommandText("Other");
  EXPECT_EQ(t->PSGetTableName(), "Other");
  EXPECT_EQ(t->PSGetKeyFields(), "");  // no such table
}

TEST_F(SqlTable, AddAndDeleteIndexes) {
  make_people("People", 30);
  auto t = table("People");
  // An empty name, an empty field list and an unknown field are told apart by their codes.
  EXPECT_EQ(error_code([&] { t->AddIndex("", "NAME"); }), 20046);
  EXPECT_EQ(error_code([&] { t->AddIndex("X", ""); }), 20047);
  EXPECT_EQ(error_code([&] { t->AddIndex("X", "NOPE"); }), 20050);
  t->AddIndex("ByName", "NAME", ixDescending);
  // V is a valid column, so the name already in use is the only cause of the error.
  EXPECT_EQ(error_code([&] { t->AddIndex("ByName", "V"); }), 20022);
  EXPECT_EQ(error_text([&] { t->AddIndex("ByName", "V"); }).find("Cannot create index 'ByName'. Index already exists"),
            0u);
  ASSERT_TRUE(t->IndexDefs().Find("byname"));
  EXPECT_EQ(t->IndexDefs().Find("ByName")->DescFields, "NAME");
  // The index orders the rows.
  t->SetIndexName("ByName");
  t->Open();
  t->First();
  // NAME is compared as text, so "name 9" is greater than "name 30" and comes first in descending
  // order. The NULL names of rows 7, 14, 21 and 28 come after all the others.
  EXPECT_EQ(t->FieldByName("NAME").AsString(), "name 9");
  t->Last();
  EXPECT_TRUE(t->FieldByName("NAME").IsNull());
  // Changing the index on the open table takes effect at once; no reopening is needed before
  // First.
  t->SetIndexFieldNames("ID");
  t->First();
  EXPECT_EQ(t->FieldByName("ID").AsInteger(), 1);
  // On an open table as well.
  t->AddIndex("ByV", "V", ixUnique);
  t->DeleteIndex("ByName");
  EXPECT_EQ(error_code([&] { t->DeleteIndex("ByName"); }), 20021);
  t->Close();
  EXPECT_FALSE(t->IndexDefs().Find("ByName"));
  EXPECT_TRUE(t->IndexDefs().Find("ByV")->Unique);
  EXPECT_EQ(rows_of(*t).size(), 30u);
}

// StoreDefs turns on with any change of the platform's field or index
// definitions, the table's own reading of them from the file included,
// and stays on; the index definitions count as stored only while it is on
// and there is at least one.
TEST_F(SqlTable, AnyChangeOfTheDefinitionsTurnsStoreDefsOn) {
  // This table is never created in the file, so its changes of StoreDefs come from the in-memory
  // lists alone.
  auto t = table("Defs");
  EXPECT_FALSE(t->StoreDefs);
  EXPECT_FALSE(t->IndexDefsStored());
  t->FieldDefs().Add("A", ftInteger);
  EXPECT_TRUE(t->StoreDefs);
  EXPECT_FALSE(t->IndexDefsStored());
  const TIndexDef by_a{"ByA", "A", "", "", false, false};
  t->IndexDefsList().Add(by_a);
  EXPECT_TRUE(t->IndexDefsStored());
  t->IndexDefsList().Clear();
  EXPECT_TRUE(t->StoreDefs);
  EXPECT_FALSE(t->IndexDefsStored());
  // Switched off by hand to show that a later Add turns it on again, not only the first change.
  t->StoreDefs = false;
  t->IndexDefsList().Add(by_a);
  EXPECT_TRUE(t->IndexDefsStored());

  make_people("People", 3);
  auto people = table("People");
  // Naming a table reads nothing yet; the IndexDefs() call below is what fetches the definitions
  // and so turns the flag on.
  EXPECT_FALSE(people->StoreDefs);
  ASSERT_EQ(people->IndexDefs().Count(), 1);  // its key, read from the file
  EXPECT_TRUE(people->StoreDefs);
  EXPECT_TRUE(people->IndexDefsStored());
}

// Adding an index needs the table alone: another process's (here another
// session's) open table makes it wait 50 times 100 ms, then give up.
TEST_F(SqlTable, AddIndexWaitsForTheExclusiveLockThenGivesUp) {
  make_people("People", 5);
  // make_people needed the fixture's connection. It is closed now so that the two shared
  // connections are the ones at work on the file.
  db->Close();
  // Declared before the connections and tables, so it is destroyed after them and the driven clock
  // lasts as long as they do.
  core::ScopedManualClock clock;
  const auto shared = connect_two();
  TVFSTable reader;
  reader.SetSessionName("Second");
  reader.SetDatabaseName("b");
  reader.SetTableName("People");
  reader.Open();
  TVFSTable t;
  t.SetSessionName("First");
  t.SetDatabaseName("a");
  t.SetTableName("People");
  // The starting point for measuring the waits. Both failing calls below are counted: each may
  // sleep up to 50 times 100 ms, so 5000 ms, and the two together at most 10000 ms.
  const std::uint64_t slept = (*clock).slept_ms();
  EXPECT_EQ(error_code([&] { t.AddIndex("ByName", "NAME"); }), 20228);
  EXPECT_EQ(error_text([&] { t.AddIndex("ByName", "NAME"); })
                .rfind("Cannot access table 'People' in exclusive mode. Table is open by another user", 0),
            0u);
  // The retries wait on the driven clock: seconds pass, none of them real.
  EXPECT_GT((*clock).slept_ms() - slept, 2u * 1000);
  EXPECT_LE((*clock).slept_ms() - slept, 2u * 50 * 100);
  reader.Close();
  // The same call now succeeds, so the two failed attempts left neither a lock nor a half-made
  // "ByName", which would be refused as a duplicate.
  t.AddIndex("ByName", "NAME");
  EXPECT_TRUE(t.IndexDefs().Find("ByName"));
}

// The conversions between the definition vocabularies, without a file.
TEST(SqlCreationDefinitions, Conversions) {
  // The framework's field list against which the index columns below are resolved.
  TFieldDefs fields;
  fields.Add("a", ftInteger);
  fields.Add("b", ftString, 10);
  fields.Add("x", ftInteger);
  fields.Add("y", ftInteger);
  // "a,b" with DescFields "b": a ascending, b descending; sizes "40" on two
  // columns give 40 and 20.
  TVFSIndexDef parsed;
  ParseIndexDef("I", "a,b", 0, false, "b", "", "40", fields, parsed);
  ASSERT_EQ(parsed.GetColumnCount(), 2);
  EXPECT_FALSE(parsed.GetColumn(0).Descending);
  EXPECT_TRUE(parsed.GetColumn(1).Descending);
  EXPECT_EQ(parsed.GetColumn(0).MaxIndexedSize, 40);
  EXPECT_EQ(parsed.GetColumn(1).MaxIndexedSize, 20);
  EXPECT_EQ(error_code([&] { ParseIndexDef("", "a", 0, false, "", "", "", fields, parsed); }), 20048);
  EXPECT_EQ(error_code([&] { ParseIndexDef("I", "", 0, false, "", "", "", fields, parsed); }), 20049);
  // A size that is not wholly a number is an error; "4x" is not read as 4.
  EXPECT_THROW(ParseIndexDef("I", "a", 0, false, "", "", "4x", fields, parsed), EDatabaseError);
  // ixDescending with no DescFields: every column, written back into
  // DescFields, and ixDescending again in the framework's definitions.
  TVFSAdvIndexDefs adv;
  TVFSAdvIndexDef* d = adv.AddNew();
  d->Name = "D";
  d->Fields = "x;y";
  d->Options = ixDescending | ixCaseInsensitive;
  TVFSIndexDefs engine;
  // The definitions go from advanced to engine, back to advanced and on to the framework's form.
  // The option flags turn into flags on each column on the way, so they come back as column lists:
  // "x;y" for both descending and ignoring case.
  EngineIndexDefsFromAdv(adv, fields, engine);
  EXPECT_TRUE(engine.GetIndexDef(0)->GetColumn(0).Descending && engine.GetIndexDef(0)->GetColumn(1).Descending);
  EXPECT_TRUE(engine.GetIndexDef(0)->GetColumn(1).CaseInsensitive);
  TVFSAdvIndexDefs back;
  AdvIndexDefsFromEngine(engine, back);
  EXPECT_EQ(back.GetItem(0)->DescFields, "x;y");
  EXPECT_EQ(back.GetItem(0)->CaseInsFields, "x;y");
  EXPECT_EQ(back.GetItem(0)->MaxIndexedSizes, "20;20");
  TIndexDefs platform;
  IndexDefsFromAdvIndexDefs(back, platform);
  EXPECT_EQ(platform[0].DescFields, "x;y");
  // Constraints: unique over x and y is named after both; a plain index has
  // none; a temporary table gets no NOT NULL or CHECK, but keeps keys.
  TVFSIndexDef unique;
  ParseIndexDef("U", "x;y", ixUnique, false, "", "", "", fields, unique);
  TVFSConstraintDefs constraints;
  ASSERT_TRUE(CreateConstraintFromIndexDef(unique, constraints));
  EXPECT_EQ(constraints.GetItem(0)->Name, "C_Unique$x$y");
  // False means that no constraint was made, and the count of 1 confirms that nothing was added to
  // the list.
  EXPECT_FALSE(CreateConstraintFromIndexDef(parsed, constraints));
  EXPECT_EQ(constraints.GetCount(), 1);
  TVFSAdvFieldDefs adv_fields;
  // Required gives the NOT NULL, the minimum value the CHECK, and the index "P" the primary key.
  adv_fields.Add("x", aft::Integer, 0, true);
  adv_fields.GetItem(0)->MinValue.SetAsInteger(1);
  TVFSIndexDefs keys;
  ParseIndexDef("P", "x", ixPrimary, false, "", "", "", fields, *keys.AddIndexDef());
  TVFSFieldDefs engine_fields;
  // The list still holds "C_Unique$x$y" from above. The call starts it afresh, so the result is 3
  // and not 4; the temporary variant after it likewise ends with just the key.
  EngineDefsFromAdvFieldDefs(adv_fields, engine_fields, keys, false, constraints);
  EXPECT_EQ(constraints.GetCount(), 3);  // NOT NULL, CHECK, primary key
  EngineDefsFromAdvFieldDefs(adv_fields, engine_fields, keys, true, constraints);
  ASSERT_EQ(constraints.GetCount(), 1);
  EXPECT_EQ(constraints.GetItem(0)->Name, "C_PK$x");
  // Temporary index definitions are left out on request.
  TVFSAdvIndexDefs with_temporary;
  with_temporary.AddNew()->Name = "Kept";
  // This one is recognised as temporary by its name alone, since its flag is not set; "Flagged" is
  // the reverse, an ordinary name with the flag set.
  with_temporary.AddNew()->Name = "my_temporary_1";
  auto* flagged = with_temporary.AddNew();
  flagged->Name = "Flagged";
  flagged->Temporary = true;
  TVFSAdvIndexDefs kept;
  kept.Assign(with_temporary, true);
  ASSERT_EQ(kept.GetCount(), 1);
  EXPECT_EQ(kept.GetItem(0)->Name, "Kept");
  // Assign replaces the earlier contents: the count is 3, not the one kept before plus three.
  kept.Assign(with_temporary, false);
  EXPECT_EQ(kept.GetCount(), 3);
}

// An empty source copies nothing, calls no progress event and succeeds.
TEST_F(SqlTable, CopyingAnEmptyTable) {
  make_people("Empty", 0);
  make_people("Into", 0);
  auto from = table("Empty");
  auto into = table("Into");
  from->Open();
  into->Open();
  std::string log;
  bool go_on = true;
  int calls = 0;
  // The callback only counts its calls, so one made for an empty source would show up in the
  // count.
  EXPECT_TRUE(CopyTableData(from.get(), *from, *into, 0, 0, [&](void*, std::int32_t, bool&) { ++calls; }, false,
                            false, go_on, log));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.empty());
  // Closed first so that rows_of opens the table anew and does not read through the cursor used
  // for the copy.
  into->Close();
  EXPECT_TRUE(rows_of(*into).empty());
}

}  // namespace
}  // namespace nelvo::sql
