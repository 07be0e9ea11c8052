// Filtered navigation: the merge of index conditions checked against brute
// force for every pair of condition kinds, contradictions answered without
// a scan, restricted moves and record numbers, key restrictions, and the
// choice of index by cost. The filters are parsed by the SQL expression
// engine, whose filter grammar and errors the parser's tests cover.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "sqlbase/excepts.h"
#include "sql/filter_support.h"

namespace nelvo::vfs {
namespace {

using testing::FilterRow;
using testing::FilterTable;
using Combination = TVFSTableData::Combination;

std::int32_t code_of_fn(const std::function<void()>& f) {
  try {
    f();
  } catch (const sql::EVFSException& e) {
    return e.ErrorCode;
  }
  return 0;
}

// Conditions on the index (A, D): kind, values and field count.
struct Cond {
  std::uint8_t kind;
  std::int32_t a, d;
  std::int32_t count;
};

// Whether (a, d) satisfies the condition in index order.
bool holds(const Cond& c, std::int32_t a, std::int32_t d) {
  int r = a < c.a ? -1 : a > c.a ? 1 : 0;
  if (r == 0 && c.count == 2) r = d < c.d ? -1 : d > c.d ? 1 : 0;
  switch (c.kind) {
    case sql::sk::Equal: return r == 0;
    case sql::sk::Before: return r < 0;
    case sql::sk::After: return r > 0;
    case sql::sk::BeforeOrEqual: return r <= 0;
    default: return r >= 0;
  }
}

TEST(VfsFilteredNavigation, EveryMergeCellAgreesWithBruteForce) {
  FilterTable table;
  const std::int32_t index = table.add_index("AD", {u"A", u"D"});
  std::vector<void*> keys;
  const auto condition = [&](const Cond& c) {
    auto s = std::make_unique<sql::TVFSScanSearchCondition>();
    s->Kind = c.kind;
    void* key = table.make_key(c.a, c.count);
    table.put("D", &c.d, key);
    s->SetKey(key, table.t().GetMemoryRecordSize());
    s->KeyColumnCount = c.count;
    s->IndexID = index;
    return s;
  };
  int cells = 0, replaced = 0;
  for (std::uint8_t pk = 1; pk <= 5; ++pk)
    for (std::uint8_t qk = 1; qk <= 5; ++qk)
      for (std::int32_t qa : {8, 10, 12})
        for (std::int32_t pc : {1, 2})
          for (std::int32_t qc : {1, 2}) {
            const Cond p{pk, 10, 10, pc}, q{qk, qa, 6, qc};
            auto ps = condition(p), qs = condition(q);
            if (!TVFSTableData::CanCombine(*ps, *qs)) continue;
            ++cells;
            const Combination outcome = table.t().CombineConditions(*ps, *qs);
            // Brute force over a grid around the keys, with values between
            // any two keys.
            std::set<std::pair<int, int>> both, only_p, only_q;
            for (int a = 4; a <= 16; ++a)
              for (int d = 0; d <= 16; ++d) {
                const bool hp = holds(p, a, d), hq = holds(q, a, d);
                if (hp && hq) both.insert({a, d});
                if (hp) only_p.insert({a, d});
                if (hq) only_q.insert({a, d});
              }
            const std::string where = std::to_string(pk) + "/" + std::to_string(qk) + " A=" + std::to_string(qa) +
                                      " counts " + std::to_string(pc) + "," + std::to_string(qc);
            EXPECT_EQ(outcome == Combination::Contradiction, both.empty()) << where;
            const bool p_more = pc >= qc;
            std::set<std::pair<int, int>> result;
            switch (outcome) {
              case Combination::KeepP: result = only_p; break;
              case Combination::TakeQ: result = only_q; break;
              case Combination::Fewer: result = (pc <= qc) ? only_p : only_q; break;
              case Combination::More: result = p_more ? only_p : only_q; break;
              case Combination::MoreAsEqual: {
                const Cond& m = p_more ? p : q;
                for (int a = 4; a <= 16; ++a)
                  for (int d = 0; d <= 16; ++d)
                    if (holds({sql::sk::Equal, m.a, m.d, m.count}, a, d)) result.insert({a, d});
                break;
              }
              default: continue;
            }
            ++replaced;
            EXPECT_EQ(result, both) << where;
          }
  EXPECT_GT(cells, 250);
  EXPECT_GT(replaced, cells / 3);
}

TEST(VfsFilteredNavigation, ContradictionsAnswerWithoutAScanAndEqualBoundsBecomeEqual) {
  FilterTable table;
  for (int i = 0; i < 40; ++i) table.insert({i % 10, i * 0.5, "t", i});
  const std::int32_t by_a = table.add_index("BY_A", {u"A"});
  int calls = 0;
  table.cursor->FilterCallback = [&](const void*, void*) { return ++calls, true; };
  for (const char* text : {"A = 5 AND A = 6", "A > 3 AND A < 3", "A >= 7 AND A < 7 AND D > 1"}) {
    table.set_filter(text);
    calls = 0;
    EXPECT_TRUE(table.shown().empty()) << text;
    EXPECT_EQ(calls, 0) << text;
  }
  table.set_filter("A >= 3 AND A <= 3");
  sql::TVFSScanSearchConditionArray conditions;
  conditions.AddNodeCondition(table.cursor->FilterExpression.get());
  conditions.PrepareConditions(table.t().IndexManager->IndexDefs, 1);
  ASSERT_FALSE(table.t().MergeConditions(conditions));
  ASSERT_GE(conditions.Count(), 1);
  EXPECT_EQ(conditions.Item(0)->Kind, sql::sk::Equal);
  EXPECT_EQ(conditions.Item(0)->IndexID, by_a);
  EXPECT_EQ(table.shown(), (std::vector<std::int32_t>{4, 14, 24, 34}));
}

TEST(VfsFilteredNavigation, RestrictedMovesRecordNumbersAndCounts) {
  FilterTable table;
  for (int i = 0; i < 30; ++i) table.insert({i % 7, 1.0, "x", i});
  table.set_filter("A = 2");
  auto& c = *table.cursor;
  EXPECT_EQ(table.shown(), (std::vector<std::int32_t>{3, 10, 17, 24}));
  // At the last match grmNext answers 2 and the cursor stays.
  c.Last();
  ASSERT_EQ(c.GetRecord(sql::gmPrior), grOK);
  const TVFSRecordID last = c.CurrentRecordID;
  EXPECT_EQ(c.GetRecord(sql::gmNext), grEOF);
  EXPECT_EQ(c.CurrentRecordID, last);
  EXPECT_EQ(table.id_of(c.RecordBuffer), 24);
  EXPECT_EQ(c.GetRecNo(), 4);
  EXPECT_EQ(c.GetRecordCount(), 30);
  EXPECT_EQ(table.t().GetCursorRecordCount(c), 4);
  c.SetRecNo(2);
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(table.id_of(c.RecordBuffer), 10);
  c.Last();
  EXPECT_EQ(c.GetRecNo(), -1);  // after the last record
  // A record that does not match is not shown by grmCurrent.
  c.First();
  ASSERT_EQ(c.GetRecord(sql::gmNext), grOK);
  table.set_filter("A = 3");
  EXPECT_EQ(c.GetRecord(sql::gmCurrent), grNotFound);
  // The same with an index on A as the cursor's order.
  table.set_filter("A = 2 OR A = 5");
  table.set_index(table.add_index("BY_A", {u"A"}));
  EXPECT_EQ(table.shown(), (std::vector<std::int32_t>{3, 10, 17, 24, 6, 13, 20, 27}));
  EXPECT_EQ(table.shown(true), table.shown());
  c.SetRecNo(5);
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(table.id_of(c.RecordBuffer), 6);
  EXPECT_EQ(c.GetRecNo(), 5);
  // Locate and FindKey leave the cursor where it was when nothing matches.
  auto none = sql::CreateExpression();
  none->ParseFilter(c, "D = 1000", false, false);
  const TVFSRecordID here = c.CurrentRecordID;
  EXPECT_FALSE(table.t().LocateRecord(c, none.get()));
  EXPECT_EQ(c.CurrentRecordID, here);
  auto some = sql::CreateExpression();
  some->ParseFilter(c, "D > 15", false, false);
  ASSERT_TRUE(table.t().LocateRecord(c, some.get()));
  EXPECT_EQ(table.id_of(c.RecordBuffer), 17);  // first in A order with A in (2, 5) and D > 15
  EXPECT_EQ(code_of_fn([&] { table.t().LocateRecord(c, nullptr); }), 10272);
}

// A cursor stepping through a range resumes from the record it stands on
// at each step; rows inserted between two steps (ahead of it, behind it,
// outside the range, enough to split index pages) are seen exactly as a
// fresh walk sees them, and a row deleted ahead is not.
TEST(VfsFilteredNavigation, RangeStepsSeeChangesMadeBetweenSteps) {
  for (const bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    FilterTable table;
    for (int i = 0; i < 300; ++i) table.insert({i % 50, 1.0, "x", i});
    table.set_index(table.add_index("BY_A", {u"A"}));
    table.set_range(10, 20);
    auto& c = *table.cursor;
    const auto step = backward ? sql::gmPrior : sql::gmNext;
    if (backward) c.Last();
    else c.First();
    std::vector<std::int32_t> seen;
    for (int i = 0; i < 9; ++i) {
      ASSERT_EQ(c.GetRecord(step), grOK);
      seen.push_back(table.id_of(c.RecordBuffer));
    }
    // The walk goes on from here after the changes.
    const TVFSRecordID at = c.CurrentRecordID;
    const std::int32_t at_id = seen.back();
    std::vector<unsigned char> buffer(static_cast<unsigned char*>(c.RecordBuffer),
                                      static_cast<unsigned char*>(c.RecordBuffer) + c.RecordBufferSize);
    for (int k = 0; k < 150; ++k) table.insert({5 + (k * 7) % 21, 2.0, "y", 1000 + k});
    std::vector<std::int32_t> fresh = table.shown(backward);
    if (backward) std::reverse(fresh.begin(), fresh.end());
    // Delete the row two ahead of the cursor (a fresh walk's order).
    const auto here = std::find(fresh.begin(), fresh.end(), at_id);
    ASSERT_NE(here, fresh.end());
    ASSERT_GT(fresh.end() - here, 3);
    const std::int32_t doomed = *(here + 2);
    if (backward) c.Last();
    else c.First();
    while (c.GetRecord(step) == grOK && table.id_of(c.RecordBuffer) != doomed) {
    }
    ASSERT_EQ(table.id_of(c.RecordBuffer), doomed);
    ASSERT_TRUE(table.t().DeleteRecord(c));
    std::vector<std::int32_t> expected = seen;
    for (auto it = here + 1; it != fresh.end(); ++it)
      if (*it != doomed) expected.push_back(*it);
    // Back where the walk stood, then on to the end.
    c.CurrentRecordID = at;
    c.AtBOF = c.AtEOF = false;
    std::memcpy(c.RecordBuffer, buffer.data(), buffer.size());
    std::int32_t guard = table.rows + 5;
    while (c.GetRecord(step) == grOK && --guard > 0) seen.push_back(table.id_of(c.RecordBuffer));
    EXPECT_EQ(seen, expected);
  }
}

// A cursor restricted by its range alone goes on with the scan of its last
// step. Changes another cursor makes between two steps (rows inserted into
// the range, enough to split index pages, a row ahead deleted) and the
// range's keys rewritten in place are seen exactly as a fresh walk sees
// them.
TEST(VfsFilteredNavigation, ContinuedRangeStepsSeeChangesBetweenSteps) {
  for (const bool backward : {false, true}) {
    for (const bool rewrite_key : {false, true}) {
      SCOPED_TRACE(std::string(backward ? "backward" : "forward") + (rewrite_key ? ", key rewritten" : ", rows changed"));
      FilterTable table;
      for (int i = 0; i < 300; ++i) table.insert({i % 50, 1.0, "x", i});
      const std::int32_t by_a = table.add_index("BY_A", {u"A"});
      table.set_index(by_a);
      table.set_range(10, 20);
      auto& c = *table.cursor;
      testing::TestCursor other(table.db, table.session, "T");
      other.Open({}, {}, {});
      other.CurrentIndexID = by_a;
      other.SetRange(c.RangeStartKey, c.RangeEndKey, 1, 1, false, false);
      const auto step = backward ? sql::gmPrior : sql::gmNext;
      // The ids the other cursor shows in the walk's direction.
      const auto walk_other = [&] {
        std::vector<std::int32_t> out;
        if (backward) other.Last();
        else other.First();
        std::int32_t guard = table.rows + 5;
        while (other.GetRecord(step) == grOK && --guard > 0) out.push_back(table.id_of(other.RecordBuffer));
        return out;
      };
      if (backward) c.Last();
      else c.First();
      std::vector<std::int32_t> seen;
      for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(c.GetRecord(step), grOK);
        seen.push_back(table.id_of(c.RecordBuffer));
      }
      if (rewrite_key) {
        // The bound ahead moves to A = 12 (backward: 18) without SetRange.
        const std::int32_t a = backward ? 18 : 12;
        table.put("A", &a, backward ? c.RangeStartKey : c.RangeEndKey);
      } else {
        for (int k = 0; k < 150; ++k) {
          other.new_record();
          const std::int32_t id = ++table.rows, a = 5 + (k * 7) % 21;
          table.put("ID", &id, other.RecordBuffer);
          table.put("A", &a, other.RecordBuffer);
          ASSERT_TRUE(other.insert());
        }
        const std::vector<std::int32_t> now = walk_other();
        const auto here = std::find(now.begin(), now.end(), seen.back());
        ASSERT_NE(here, now.end());
        ASSERT_GT(now.end() - here, 3);
        const std::int32_t doomed = *(here + 2);
        if (backward) other.Last();
        else other.First();
        while (other.GetRecord(step) == grOK && table.id_of(other.RecordBuffer) != doomed) {
        }
        ASSERT_EQ(table.id_of(other.RecordBuffer), doomed);
        ASSERT_TRUE(table.t().DeleteRecord(other));
      }
      const std::vector<std::int32_t> fresh = walk_other();
      const auto here = std::find(fresh.begin(), fresh.end(), seen.back());
      ASSERT_NE(here, fresh.end());
      std::vector<std::int32_t> expected = seen;
      expected.insert(expected.end(), here + 1, fresh.end());
      std::int32_t guard = table.rows + 5;
      while (c.GetRecord(step) == grOK && --guard > 0) seen.push_back(table.id_of(c.RecordBuffer));
      EXPECT_EQ(seen, expected);
      other.CancelRange();
      other.Close();
    }
  }
}

TEST(VfsFilteredNavigation, FindKeySearchesTheCurrentIndexWithinTheRestriction) {
  FilterTable table;
  for (int i = 0; i < 20; ++i) table.insert({i % 5, 0.0, "f", i});
  auto& c = *table.cursor;
  c.SearchKey = table.make_key(3, 1);
  EXPECT_EQ(code_of_fn([&] { table.t().FindKey(c, sql::sk::Equal); }), 20258);
  table.set_index(table.add_index("BY_A", {u"A"}));
  ASSERT_TRUE(table.t().FindKey(c, sql::sk::Equal));
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(table.id_of(c.RecordBuffer), 4);  // A = 3 first at i = 3
  ASSERT_TRUE(table.t().FindKey(c, sql::sk::After));
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(table.id_of(c.RecordBuffer), 5);  // A = 4 first at i = 4
  table.set_filter("D > 10");
  ASSERT_TRUE(table.t().FindKey(c, sql::sk::Equal));
  ASSERT_EQ(c.GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(table.id_of(c.RecordBuffer), 14);  // A = 3 and D > 10: i = 13
  const TVFSRecordID here = c.CurrentRecordID;
  c.SearchKey = table.make_key(9, 1);
  EXPECT_FALSE(table.t().FindKey(c, sql::sk::Equal));
  EXPECT_EQ(c.CurrentRecordID, here);
  c.SearchKey = nullptr;
}

TEST(VfsFilteredNavigation, KeyRestrictionShowsOneRecordPerKey) {
  FilterTable table;
  for (int i = 0; i < 40; ++i) table.insert({(i * 7) % 5, 0.0, "k", i});
  const std::int32_t by_a = table.add_index("BY_A", {u"A"});
  table.set_index(by_a, 1);
  // Moving record by record: each key's first record in index order.
  EXPECT_EQ(table.shown(), (std::vector<std::int32_t>{1, 4, 2, 5, 3}));
  EXPECT_EQ(table.t().GetCursorRecordCount(*table.cursor), 5);
  // And answered from the complete bitmap.
  EXPECT_EQ(table.shown(), (std::vector<std::int32_t>{1, 4, 2, 5, 3}));
  table.cursor->SetRecNo(3);
  ASSERT_EQ(table.cursor->GetRecord(sql::gmCurrent), grOK);
  EXPECT_EQ(table.id_of(table.cursor->RecordBuffer), 2);
}

TEST(VfsFilteredNavigation, IndexChoiceFollowsTheCost) {
  FilterTable table;
  for (int i = 0; i < 1000; ++i) table.insert({i, i * 1.0, "c", i % 3});
  const std::int32_t by_a = table.add_index("BY_A", {u"A"});
  const auto choose = [&](const char* text) {
    table.set_filter(text);
    sql::TVFSScanSearchConditionArray conditions;
    conditions.AddNodeCondition(table.cursor->FilterExpression.get());
    conditions.PrepareConditions(table.t().IndexManager->IndexDefs, 1);
    EXPECT_FALSE(table.t().MergeConditions(conditions));
    std::int32_t first = -1, second = -1;
    table.t().ChooseConditions(1, conditions, second, first, false, true, {}, -1, true);
    return first < 0 ? -1 : conditions.Item(first)->IndexID;
  };
  EXPECT_EQ(choose("A = 17 AND D <> 1"), by_a);   // selective
  EXPECT_EQ(choose("A > 5 AND D <> 1"), -1);      // most rows: a full scan is cheaper
  EXPECT_EQ(choose("A > 100 AND A < 120 AND D <> 1"), by_a);
  EXPECT_EQ(table.shown().size(), 13u);
}

}  // namespace
}  // namespace nelvo::vfs
