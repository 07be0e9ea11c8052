// Constraints: names, resolution and every check with its exact message.
#include <gtest/gtest.h>

#include <functional>

#include "sqlbase/excepts.h"
#include "support/record_support.h"
#include "vfs/constraint_manager.h"

namespace nelvo::vfs {
namespace {

using sql::EVFSException;
using testing::FieldSpec;
using testing::make_fields;
using testing::TestCursor;
using testing::TestDatabaseData;
using testing::TestIndex;
using testing::TestSession;
using testing::TestTableData;
namespace aft = sql::aft;

// Table "T" (ID, CODE, NAME, AGE) with NOT NULL and CHECK (max 120) on AGE,
// a CHECK (min 0) on CODE, a primary key on (ID, CODE) and a unique NAME.
struct People {
  TestDatabaseData db;
  TestSession session;
  std::unique_ptr<TestCursor> cursor;

  // The fields go into the table before the indexes, since the indexes refer to them by name.
  // SessionID 1 is the session number the tests later pass to CheckConstraints.
  People() {
    db.ConnectSession(session);
    session.SessionID = 1;
    cursor = std::make_unique<TestCursor>(db, session, "T");
    sql::TVFSFieldDefs f;
    make_fields(f, {{"ID", aft::Integer}, {"CODE", aft::Integer}, {"NAME", aft::String, 10}, {"AGE", aft::Integer}});
    sql::TVFSConstraintDefs c;
    // This constraint and the first check get no Name, so the table has to make one up; the check
    // on CODE brings its own. Both ways of naming are then compared in the first test.
    c.AddNotNull()->TargetRef.Name = "AGE";
    auto* age = c.AddCheck();
    age->TargetRef.Name = "AGE";
    age->MaxValue.SetAsInteger(120);
    auto* code = c.AddCheck();
    code->Name = "CODE_RANGE";
    code->TargetRef.Name = "CODE";
    code->MinValue.SetAsInteger(0);
    cursor->CreateTable(f, {}, c);
    add_index("PK", {u"ID", u"CODE"}, false, true);
    add_index("UQ", {u"NAME"}, true, false);
  }
  TestTableData& t() { return static_cast<TestTableData&>(cursor->table()); }
  // SetColumns takes three parallel lists, so the sort and case lists are filled to the length of
  // columns. For ID and CODE that gives two times "ASC" and two times "CASE".
  void add_index(const char* name, std::vector<WideString> columns, bool unique, bool primary) {
    sql::TVFSIndexDef def;
    def.Name = name;
    def.SetColumns(columns, std::vector<std::string>(columns.size(), "ASC"),
                   std::vector<std::string>(columns.size(), "CASE"));
    def.Unique = unique;
    def.Primary = primary;
    cursor->AddIndex(def);
  }
  // Returns the names in definition order, which lets a test compare the whole list and then use
  // the same positions with GetItem.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto& defs = t().ConstraintManager->ConstraintDefs;
    for (std::int32_t i = 0; i < defs.GetCount(); ++i) out.push_back(defs.GetItem(i)->Name);
    return out;
  }
  // A valid record; each case then changes what it tests.
  void record(std::int32_t id, const char* name) {
    // Only fills the cursor's record buffer; nothing is stored until insert() is called. CODE 1
    // and AGE 30 lie inside both check ranges, so a test breaks just the rule it changes a field
    // for.
    cursor->new_record();
    cursor->set_int("ID", id);
    cursor->set_int("CODE", 1);
    cursor->set_text("NAME", name);
    cursor->set_int("AGE", 30);
  }
};

TEST(VfsConstraints, NamesTargetsAndTheIndexConstraints) {
  People p;
  // The first three come from CreateTable in the order they were added, then one for each index as
  // it was added. Made-up names carry the table and field, the given name CODE_RANGE stays as it
  // is, and names from an index list its columns but no table.
  EXPECT_EQ(p.names(), (std::vector<std::string>{"$C_NotNull$T$AGE", "$C_Check$T$AGE", "CODE_RANGE", "C_PK$ID$CODE",
                                                 "C_Unique$NAME"}));
  auto& defs = p.t().ConstraintManager->ConstraintDefs;
  const auto& fields = p.t().FieldManager->FieldDefs;
  // The target was given by name only. Resolution has filled in the ObjectID of AGE, the fourth
  // field and so item 3.
  EXPECT_EQ(defs.GetItem(0)->TargetRef.ObjectID, fields.GetItem(3)->ObjectID);
  EXPECT_EQ(defs.GetItem(0)->ReservedRef2.Name, "T");
  // The cast relies on the order checked above, where item 3 is the primary key's constraint.
  const auto* pk = static_cast<const sql::TVFSConstraintDefPrimary*>(defs.GetItem(3));
  EXPECT_EQ(pk->TargetRef.ObjectID, p.t().IndexManager->IndexDefs.FindByName("PK")->ObjectID);
  EXPECT_EQ(pk->KeyColumns[1].ObjectID, fields.GetItem(1)->ObjectID);
  EXPECT_GT(pk->ObjectID, 0);

  sql::TVFSIndexDef one;
  one.Name = "P";
  one.Primary = true;
  one.SetColumns({u"ID"}, {"ASC"}, {"CASE"});
  EXPECT_EQ(CreateConstraintFromIndexDef(one, defs)->Name, "C_PK$ID");
  // With Primary off and Unique not set, the index stands for no rule, so no constraint comes
  // back.
  one.Primary = false;
  EXPECT_EQ(CreateConstraintFromIndexDef(one, defs), nullptr);

  // Dropping the unique index takes its constraint along.
  p.t().DropIndex(p.t().IndexManager->IndexDefs.FindByName("UQ")->ObjectID, p.cursor.get());
  // Five constraints less the one of UQ.
  EXPECT_EQ(p.names().size(), 4u);

  // Unknown targets and kinds.
  auto* bad = defs.AddNotNull();
  bad->TargetRef.Name = "NOPE";
  try {
    // Resolution is called directly on the new definition. ADD_FAILURE is reached only if it does
    // not throw, so a silent success fails the test as well.
    p.t().ConstraintManager->ResolveConstraint(*bad);
    ADD_FAILURE();
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "Field 'NOPE' not found; UID error: 30027");
  }
  // A unique constraint targets an index and not a field, hence another text and another error
  // number for a name that is not found.
  auto* unique = defs.AddUnique();
  unique->TargetRef.Name = "NOINDEX";
  try {
    p.t().ConstraintManager->ResolveConstraint(*unique);
    ADD_FAILURE();
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "Index 'NOINDEX' not found; UID error: 30326");
  }
}

TEST(VfsConstraints, TheSuffixRule) {
  TestDatabaseData db;
  TestSession s;
  // Builds a table with the single field AGE and the given number of unnamed NOT NULL constraints
  // on it, and returns the names they ended up with.
  auto make = [&](const char* table, int not_nulls) {
    auto c = std::make_unique<TestCursor>(db, s, table);
    sql::TVFSFieldDefs f;
    make_fields(f, {{"AGE", aft::Integer}});
    sql::TVFSConstraintDefs defs;
    for (int i = 0; i < not_nulls; ++i) defs.AddNotNull()->TargetRef.Name = "AGE";
    c->CreateTable(f, {}, defs);
    std::vector<std::string> names;
    auto& list = c->table().ConstraintManager->ConstraintDefs;
    for (std::int32_t i = 0; i < list.GetCount(); ++i) names.push_back(list.GetItem(i)->Name);
    return names;
  };
  // Fixes the random sequence, so that a run can be repeated.
  TVFSRandom::Instance().Seed(5);
  const auto one = make("ONE", 2);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0], "$C_NotNull$ONE$AGE");
  EXPECT_TRUE(one[1].starts_with("$C_NotNull$ONE$AGE"));
  EXPECT_GT(one[1].size(), one[0].size());  // a second one on the same field gets a suffix
  // Cuts off the shared part to leave the suffix: "$C_NotNull$ONE$AGE" has 18 characters, so the
  // suffix starts at position 18. std::stoi throws if no number stands there, which fails the test
  // too.
  const std::string suffix = one[1].substr(one[0].size());
  EXPECT_LE(std::stoi(suffix), 65534);
  // The same field name in another table: its own name, no suffix.
  EXPECT_EQ(make("TWO", 1), (std::vector<std::string>{"$C_NotNull$TWO$AGE"}));
}

// One row of the table below: a valid record, one change to it, and the message that must follow.
struct CheckCase {
  const char* name;
  std::function<void(TestCursor&)> change;
  // True checks the changed record as a new one; false checks it as an edit of the stored record
  // of "bob".
  bool insert;
  const char* message;  // "" for a record that passes
};

TEST(VfsConstraints, EveryCheckWithItsMessage) {
  People p;
  auto& c = *p.cursor;
  // Any insert into the empty table finds no duplicate, without asking the index.
  TestIndex::key_checks = 0;
  p.record(1, "ann");
  ASSERT_TRUE(c.insert());
  EXPECT_EQ(TestIndex::key_checks, 0);
  p.record(2, "bob");
  // The two stored records have the keys (1, 1) "ann" and (2, 1) "bob". The duplicate cases below
  // collide with these.
  ASSERT_TRUE(c.insert());

  // Insert cases start from ID 3, CODE 1, NAME "cy", AGE 30. Setting ID to 1 therefore gives (1,
  // 1), the key of "ann". The primary key accepts a NULL in one of its columns and refuses the
  // record only when both are NULL.
  const std::vector<CheckCase> cases = {
      {"valid", [](TestCursor&) {}, true, ""},
      {"primary key with one column NULL", [](TestCursor& r) { r.set_null("CODE"); }, true, ""},
      {"primary key with both columns NULL",
       [](TestCursor& r) {
         r.set_null("ID");
         r.set_null("CODE");
       },
       true, "Constraint 'C_PK$ID$CODE' violated. Value in field 'ID,CODE' cannot be null; UID error: 30330"},
      {"duplicate primary key", [](TestCursor& r) { r.set_int("ID", 1); }, true,
       "Primary Key constraint 'C_PK$ID$CODE' violated. Duplicate found.; UID error: 30319"},
      {"duplicate unique key", [](TestCursor& r) { r.set_text("NAME", "bob"); }, true,
       "Constraint unique 'C_Unique$NAME' violated. Duplicate found.; UID error: 30320"},
      {"not null", [](TestCursor& r) { r.set_null("AGE"); }, true,
       "Constraint '$C_NotNull$T$AGE' violated. Value in field 'AGE' cannot be null; UID error: 30026"},
      {"check at its maximum", [](TestCursor& r) { r.set_int("AGE", 120); }, true, ""},
      {"check above its maximum", [](TestCursor& r) { r.set_int("AGE", 121); }, true,
       "Constraint '$C_Check$T$AGE' violated. Value in field 'AGE' cannot be greater than '120'; UID error: 30030"},
      {"check below its minimum", [](TestCursor& r) { r.set_int("CODE", -1); }, true,
       "Constraint 'CODE_RANGE' violated. Value in field 'CODE' cannot be lower than '0'; UID error: 30029"},
      {"update keeping its own unique key", [](TestCursor& r) { r.set_int("AGE", 31); }, false, ""},
      {"update onto another's unique key", [](TestCursor& r) { r.set_text("NAME", "ann"); }, false,
       "Constraint unique 'C_Unique$NAME' violated. Duplicate found.; UID error: 30320"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.insert) {
      p.record(3, "cy");
    } else {
      // The record of "bob", as read, edited.
      p.record(2, "bob");
      c.CurrentIndexID = -1;
      c.First();
      // Two steps forward from First reach the second record, "bob", which edit() then opens for
      // the change.
      ASSERT_EQ(c.GetRecord(sql::gmNext), grOK);
      ASSERT_EQ(c.GetRecord(sql::gmNext), grOK);
      c.edit();
    }
    k.change(c);
    // Copied after the change and before both checks, so the comparison at the end of the loop
    // covers the two calls together.
    const std::vector<unsigned char> before(static_cast<unsigned char*>(c.RecordBuffer),
                                            static_cast<unsigned char*>(c.RecordBuffer) + c.RecordBufferSize);
    auto& cm = *p.t().ConstraintManager;
    // An insert has no earlier record to compare with. An update passes the old one, and "bob" may
    // then keep his own unique key without being reported as a duplicate of himself.
    const void* old = k.insert ? nullptr : c.OldRecordBuffer;
    // The fourth argument chooses how a violation is reported: false returns a bool, true throws.
    // An empty message makes the expected result true. The call below runs the same check in
    // throwing mode to get the text.
    EXPECT_EQ(cm.CheckConstraints(1, c.RecordBuffer, true, false, c.CurrentRecordID, k.insert, old), !*k.message);
    std::string got;
    try {
      cm.CheckConstraints(1, c.RecordBuffer, true, true, c.CurrentRecordID, k.insert, old);
    } catch (const EVFSException& e) {
      got = e.what();
    }
    // A passing case throws nothing, so got stays empty and equals its empty message.
    EXPECT_EQ(got, k.message);
    EXPECT_EQ(std::memcmp(before.data(), c.RecordBuffer, before.size()), 0);  // the buffer stays as it was
  }
  // Without the key checks, keys are not looked at; the other rules still are.
  p.record(1, "ann");
  // This record repeats both keys of "ann" and still passes, because the third argument turns the
  // key checks off.
  EXPECT_TRUE(p.t().ConstraintManager->CheckConstraints(1, c.RecordBuffer, false, true, {}, true, nullptr));
  c.set_null("AGE");
  EXPECT_FALSE(p.t().ConstraintManager->CheckConstraints(1, c.RecordBuffer, false, false, {}, true, nullptr));
  testing::check_engine(p.t(), {1});
}

TEST(VfsConstraints, UnknownKindsAreRefusedWhenTheTableTakesThem) {
  TestDatabaseData db;
  TestSession s;
  TestCursor c(db, s, "K");
  sql::TVFSFieldDefs f;
  make_fields(f, {{"A", aft::Integer}});
  c.CreateTable(f, {}, {});
  sql::TVFSConstraintDefs defs;
  defs.AddNotNull()->TargetRef.Name = "A";
  // The definition starts as a NOT NULL and then gets another kind. The table was created without
  // constraints, so the refusal can only come from SetConstraintDefs.
  defs.GetItem(0)->ConstraintType = 1;
  try {
    c.table().SetConstraintDefs(defs);
    ADD_FAILURE();
  } catch (const EVFSException& e) {
    EXPECT_STREQ(e.what(), "Not implemented yet; UID error: 30058");
  }
}

}  // namespace
}  // namespace nelvo::vfs
