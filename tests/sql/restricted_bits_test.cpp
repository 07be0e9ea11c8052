// A restricted cursor's search steps set no bits in a record bitmap that
// nobody reads afterwards. Every navigation of a restricted live result must
// read the same with those bits set as without: rows, order, RecordCount,
// RecNo, First/Next/Last/Prior, Locate, bookmarks, edits through the
// result, another session's commits between runs and between steps.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "sql/query.h"
#include "table_support.h"
#include "vfs/table_data.h"

namespace nelvo::sql {
namespace {

using Log = std::vector<std::string>;

std::string guarded(const std::function<std::string()>& body) {
  try {
    return body();
  } catch (const EVFSException& e) {
    return "error " + std::to_string(e.ErrorCode);
  } catch (const EVFSEngineError& e) {
    return "error " + std::to_string(e.ErrorCode);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

std::string row_of(TVFSQuery& q) {
  if (q.Eof() && q.Bof()) return "(empty)";
  std::string row;
  for (std::int32_t i = 0; i < q.FieldCount(); ++i) {
    if (i) row += '|';
    row += q.Fields(i).IsNull() ? std::string("-") : q.Fields(i).AsString();
  }
  return row + (q.Eof() ? " eof" : "") + (q.Bof() ? " bof" : "");
}

// One kept query per text, run with each value list; `other` commits from
// another session's connection to the same file.
Log script(const std::function<void(const std::string&)>& other) {
  Log log;
  auto note = [&](const std::string& what, const std::function<std::string()>& body) {
    log.push_back(what + ": " + guarded(body));
  };
  auto step = [&](const std::string& sql) { note(sql, [&] { other(sql); return std::string("0"); }); };
  step("CREATE TABLE t (ID INTEGER, K INTEGER, A INTEGER, B INTEGER, V INTEGER)");
  step("CREATE UNIQUE INDEX pk ON t (ID)");
  step("CREATE INDEX kx ON t (K)");
  step("CREATE UNIQUE INDEX ab ON t (A, B)");
  step("INSERT INTO t VALUES (1, 5, 1, 1, 10), (2, 5, 1, 2, 20), (3, 7, 2, 1, 30), (4, NULL, 2, 2, 40)");
  step("INSERT INTO t VALUES (5, 5, NULL, 1, 50), (6, 9, 3, NULL, 60), (7, NULL, 4, 4, NULL), (8, 5, 5, 5, 80)");

  struct Text {
    const char* sql;
    std::vector<std::vector<std::int32_t>> runs;  // -1: a NULL parameter
  };
  const std::vector<Text> texts = {
      {"SELECT ID, K, V FROM t WHERE ID = :a", {{3}, {1}, {99}, {-1}, {8}, {4}}},
      {"SELECT ID, K, V FROM t WHERE K = :a", {{5}, {7}, {99}, {-1}, {9}}},
      {"SELECT ID, A, B, V FROM t WHERE A = :a AND B = :b", {{1, 2}, {2, 1}, {9, 9}, {-1, 1}, {3, -1}, {5, 5}}},
      {"SELECT ID, V FROM t WHERE ID = :a AND V > 15", {{2}, {1}, {7}}},
      {"SELECT ID, K, V FROM t WHERE K > :a", {{4}, {6}, {100}}},
      {"SELECT ID, K, V FROM t WHERE ID = :a OR K = :b", {{1, 7}, {99, 5}}},
  };
  std::int32_t next_id = 100;
  for (const Text& text : texts) {
    TVFSQuery q;
    q.SetSessionName("First");
    q.SetDatabaseName("main");
    q.RequestLive = true;
    q.SetSQLText(text.sql);
    for (const auto& values : text.runs) {
      std::string label = text.sql;
      for (std::size_t i = 0; i < values.size(); ++i) {
        label += " " + std::to_string(values[i]);
        TParam& p = q.Params()[static_cast<std::int32_t>(i)];
        if (values[i] < 0) {
          p.Value.Clear(0);
          p.DataType = ftInteger;
        } else {
          p.Value.SetAsInteger(values[i]);
        }
      }
      log.push_back(label);
      note(" open", [&] {
        q.Open();
        return row_of(q) + " count " + std::to_string(q.RecordCount());
      });
      if (!q.Active()) continue;
      note(" forward", [&] {
        std::string s;
        for (q.First(); !q.Eof(); q.Next()) s += "[" + row_of(q) + " #" + std::to_string(q.RecNo()) + "]";
        return s + " " + row_of(q);
      });
      note(" backward", [&] {
        std::string s;
        for (q.Last(); !q.Bof(); q.Prior()) s += "[" + row_of(q) + "]";
        return s + " " + row_of(q);
      });
      note(" bookmark", [&] {
        q.Last();
        const TBookmark b = q.GetBookmark();
        q.First();
        q.GotoBookmark(b);
        return row_of(q);
      });
      note(" recno", [&] {
        if (q.RecordCount() == 0) return std::string("none");
        q.SetRecNoValue(q.RecordCount());
        return row_of(q) + " #" + std::to_string(q.RecNo());
      });
      note(" locate", [&] {
        q.Last();
        if (q.Eof() && q.Bof()) return std::string("none");
        TVFSVariant v;
        v.SetAsInteger(q.FieldByName("ID").AsInteger());
        q.First();
        const bool found = q.Locate("ID", {&v}, 0);
        return std::string(found ? "found " : "not found ") + row_of(q);
      });
      // Another session adds a copy of the first row (a new ID) between two
      // steps; a restricted cursor sees it on its next read.
      note(" other's insert between steps", [&] {
        q.First();
        std::string s = row_of(q);
        if (!q.Eof()) {
          const std::string id = std::to_string(next_id++);
          const std::string k = q.FieldByName("ID").AsString();
          other("INSERT INTO t (ID, K, A, B, V) SELECT " + id + ", K, " + id + ", B, V FROM t WHERE ID = " + k);
        }
        q.Next();
        s += " then " + row_of(q);
        q.Refresh();
        return s + " count " + std::to_string(q.RecordCount());
      });
      // An edit through the live result reaches the stored table and the
      // cursor stays on its row when it still qualifies.
      note(" edit", [&] {
        q.First();
        if (q.Eof()) return std::string("none");
        q.Edit();
        TField* v = q.FindField("V");
        if (!v) return std::string("no V");
        if (v->IsNull()) v->SetAsInteger(1);
        else v->SetAsInteger(v->AsInteger() + 1);
        q.Post();
        std::string s = row_of(q) + " count " + std::to_string(q.RecordCount());
        q.Last();
        return s + " last " + row_of(q);
      });
      note(" close", [&] {
        q.Close();
        return std::string("0");
      });
      // Between runs: another session's update of the keys the next run reads.
      step("UPDATE t SET V = V + 1000 WHERE K = 5");
    }
  }
  step("DROP TABLE t");
  return log;
}

class SqlRestrictedBits : public testing::TableFile {
 protected:
  void TearDown() override {
    vfs::g_scan_skips_unread_bits = true;
    testing::TableFile::TearDown();
  }
};

TEST_F(SqlRestrictedBits, ARestrictedResultReadsTheSameWithoutUnreadBits) {
  db->Close();
  const auto shared = connect_two("main", "b");
  auto other = [&](const std::string& sql) { testing::run_sql_in("Second", "b", sql, false); };
  vfs::g_scan_skips_unread_bits = false;
  const Log all_bits = script(other);
  vfs::g_scan_skips_unread_bits = true;
  const Log skipped = script(other);
  EXPECT_EQ(skipped, all_bits);
  // The script did what it says: several rows on a non-unique key, an
  // empty result, Locate, another session's row seen between two steps,
  // an edit made through the result.
  auto has = [&](const std::string& part) {
    for (const std::string& line : all_bits)
      if (line.find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has(" open: 1|5|6011 bof count 6"));
  EXPECT_TRUE(has(" open: (empty) count 0"));
  EXPECT_TRUE(has(" locate: found 102|5|6080"));
  EXPECT_TRUE(has(" other's insert between steps: 1|5|6011 bof then 2|5|6020 count 7"));
  EXPECT_TRUE(has(" edit: 1|5|6012 count 7 last 104|5|6011 eof"));
  EXPECT_FALSE(has("error"));
  if (::testing::Test::HasFailure())
    for (const std::string& line : all_bits) std::printf("%s\n", line.c_str());
}

}  // namespace
}  // namespace nelvo::sql
