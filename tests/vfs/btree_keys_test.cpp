// B-tree key paths and keys: the path stack and its numbers, the key layout
// built from an index definition, and the order of keys: NULLs, descending
// and case-insensitive columns, cut strings decided by the records' full
// values only where records may be read, references.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/btree_support.h"
#include "vfs/btree_key_path.h"
#include "vfs/btree_keys.h"

namespace nelvo::vfs {
namespace {

using testing::error_code_of;
using testing::index_def;
using testing::RecordTable;

TVFSKeyPath path_of(std::vector<TVFSKeyPathLevel> levels) {
  TVFSKeyPath p;
  for (const auto& l : levels) p.Push(l.PageNo, l.EntryNo, l.EntryCount);
  return p;
}

TEST(VfsBTreeKeyPath, PushStopsAtThirtyTwoLevels) {
  TVFSKeyPath p;
  for (int i = 0; i < kMaxKeyPathLevels; ++i) p.Push(i, i, 100);
  EXPECT_EQ(error_code_of([&] { p.Push(99, 0, 1); }), 20307);
  EXPECT_EQ(p.Count, kMaxKeyPathLevels);
  EXPECT_EQ(p.Levels[kMaxKeyPathLevels - 1].PageNo, kMaxKeyPathLevels - 1);
  EXPECT_TRUE(p.ContainsPage(31));
  EXPECT_FALSE(p.ContainsPage(99));
  p.Up();
  EXPECT_EQ(p.GetCurrentPageNo(), 31);
  p.Pop();
  EXPECT_EQ(p.Count, 31);
  p.ExtraFlag = 7;
  p.ExtraValue = -3;
  TVFSKeyPath copy;
  copy.Assign(p);
  EXPECT_EQ(copy.Count, 31);
  EXPECT_EQ(copy.ExtraFlag, 7);
  EXPECT_EQ(copy.ExtraValue, -3);
  EXPECT_EQ(copy.Compare(p), 0);
}

TEST(VfsBTreeKeyPath, Compare) {
  const auto a = path_of({{5, 1, 4}, {8, 3, 9}});
  const auto later_root = path_of({{5, 2, 4}, {9, 0, 9}});
  const auto other_leaf = path_of({{5, 1, 4}, {7, 3, 9}});
  EXPECT_EQ(a.Compare(later_root), -1);  // differs at level 0: no look deeper
  EXPECT_EQ(later_root.Compare(a), 1);
  EXPECT_EQ(a.Compare(path_of({{5, 1, 4}, {8, 4, 9}})), -1);
  EXPECT_EQ(error_code_of([&] { a.Compare(path_of({{5, 1, 4}})); }), 20051);
  EXPECT_EQ(error_code_of([&] { a.Compare(other_leaf); }), 20052);
  EXPECT_EQ(error_code_of([&] { a.Compare(path_of({{6, 1, 4}, {8, 3, 9}})); }), 20052);
}

TEST(VfsBTreeKeyPath, PositionFraction) {
  EXPECT_EQ(TVFSKeyPath().GetPositionFraction(), 0.0);
  EXPECT_EQ(path_of({{1, 0, 3}, {2, 0, 50}}).GetPositionFraction(), 0.0);
  EXPECT_DOUBLE_EQ(path_of({{1, 6, 7}}).GetPositionFraction(), 6.0 / 7.0);
  EXPECT_DOUBLE_EQ(path_of({{1, 1, 4}, {2, 2, 10}}).GetPositionFraction(), 0.25 + 2.0 / 40.0);
  // A path made from a number has no counts.
  TVFSKeyPath numbered;
  numbered.FromNumber(12, 10);
  EXPECT_EQ(numbered.GetPositionFraction(), 0.0);
}

TEST(VfsBTreeKeyPath, Numbers) {
  struct Case {
    std::vector<std::int32_t> entries;
    std::int32_t base;
    std::int64_t number;
  };
  // The deepest level is the lowest digit of base + 1; every entry + 1.
  const std::vector<Case> cases = {
      {{}, 10, 0},
      {{0}, 10, 1},
      {{2, 5}, 10, 3 * 11 + 6},
      {{0, 0, 0}, 1, 7},
      {{3999, 0, 17}, 4000, 4000LL * 4001 * 4001 + 1 * 4001 + 18},  // past single precision
      {{270, 12, 0, 269}, 290, 271LL * 291 * 291 * 291 + 13LL * 291 * 291 + 1 * 291 + 270},
  };
  for (const auto& c : cases) {
    TVFSKeyPath p;
    for (std::size_t i = 0; i < c.entries.size(); ++i) p.Push(100 + static_cast<int>(i), c.entries[i], 1000);
    EXPECT_EQ(p.ToNumber(c.base), c.number);
    TVFSKeyPath back;
    back.FromNumber(c.number, c.base);
    ASSERT_EQ(back.Count, static_cast<std::int32_t>(c.entries.size()));
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(back.Levels[i].EntryNo, c.entries[i]);
      EXPECT_EQ(back.Levels[i].PageNo, -1);
      EXPECT_EQ(back.Levels[i].EntryCount, 0);
    }
  }
  TVFSKeyPath p;
  p.FromNumber(-5, 10);
  EXPECT_EQ(p.Count, 0);
  EXPECT_EQ(error_code_of([&] { p.FromNumber(std::int64_t{1} << 40, 1); }), 20307);  // 41 binary digits
  const auto deep = path_of({{1, 5, 9}, {2, 5, 9}, {3, 5, 9}, {4, 5, 9}});
  EXPECT_EQ(error_code_of([&] { deep.ToNumber(10000000); }), 20052);  // past 64 bits
}

// --- keys ------------------------------------------------------------------------------

struct Keys {
  RecordTable table;
  TVFSRecordKeyRef keys;
  explicit Keys(const std::vector<testing::ColumnSpec>& columns) {
    keys.Build(index_def(columns), table.table());
    keys.ReferenceSize = 6;
  }
  std::string key_of(const std::int32_t* id, const char* name, const char16_t* wide = nullptr) {
    table.fill(id, name, wide);
    std::string k(static_cast<std::size_t>(keys.KeySize), '\0');
    keys.MakeKey(table.buffer(), k.data());
    return k;
  }
};

TEST(VfsBTreeKeys, LayoutFromTheIndexDefinition) {
  Keys k({{u"name", "DESC", "NO_CASE", 6}, {u"ID"}, {u"W", "ASC", "CASE", 8}});
  ASSERT_EQ(k.keys.GetPartCount(), 3);
  const auto& p = k.keys.Parts;
  EXPECT_EQ(p[0].KeyPartSize, 9);  // cut: flag, 6 bytes, two zeros
  EXPECT_EQ(p[0].Truncation, 2);
  EXPECT_EQ(p[0].FullPartSize, 22);
  EXPECT_TRUE(p[0].Descending);
  EXPECT_TRUE(p[0].CaseInsensitive);
  EXPECT_EQ(p[1].KeyOffset, 9);
  EXPECT_EQ(p[1].KeyPartSize, 5);
  EXPECT_EQ(p[1].FieldNo, 0);
  EXPECT_EQ(p[2].KeyOffset, 14);
  EXPECT_EQ(p[2].FullKeyOffset, 27);
  EXPECT_EQ(p[2].KeyPartSize, 11);
  EXPECT_EQ(k.keys.KeySize, 25);
  EXPECT_EQ(k.keys.FullKeySize, 22 + 5 + 23);
  EXPECT_EQ(k.keys.ComparePartCount, 3);
  EXPECT_EQ(k.keys.CompareLimits, (std::vector<std::int32_t>{-1, -1, -1}));

  const std::int32_t id = 7;
  const std::string key = k.key_of(&id, "ABCDEFGH", u"xy");
  EXPECT_EQ(key.substr(0, 9), std::string("\0ABCDEF\0\0", 9));
  EXPECT_EQ(key.substr(9, 5), std::string("\0\7\0\0\0", 5));
  const std::string nulls = k.key_of(nullptr, nullptr, nullptr);
  EXPECT_EQ(nulls[0], 1);
  EXPECT_EQ(nulls[9], 1);
  EXPECT_EQ(nulls[14], 1);
}

TEST(VfsBTreeKeys, BuildErrors) {
  RecordTable t;
  TVFSRecordKeyRef keys;
  EXPECT_EQ(error_code_of([&] { keys.Build(index_def({{u"ID"}, {u"NOPE"}}), t.table()); }), 20043);
  testing::TestCursor blobs(t.db, t.session, "B");
  sql::TVFSFieldDefs f;
  testing::make_fields(f, {{"ID", sql::aft::Integer}, {"DATA", sql::aft::Memo}});
  blobs.CreateTable(f, {}, {});
  EXPECT_EQ(error_code_of([&] { keys.Build(index_def({{u"DATA"}}), blobs.table()); }), 20295);
}

TEST(VfsBTreeKeys, NullsAndDirections) {
  for (const char* order : {"ASC", "DESC"}) {
    Keys k({{u"ID", order}, {u"NAME"}});
    const int sign = std::string(order) == "ASC" ? 1 : -1;
    const std::int32_t five = 5, minus = -9;
    const std::string null_a = k.key_of(nullptr, "a"), null_b = k.key_of(nullptr, "b");
    const std::string v5 = k.key_of(&five, "a"), vm = k.key_of(&minus, "z");
    EXPECT_EQ(k.keys.CompareKeys(null_a.data(), v5.data(), false, -1, nullptr, nullptr), -sign) << order;
    EXPECT_EQ(k.keys.CompareKeys(null_a.data(), vm.data(), false, -1, nullptr, nullptr), -sign) << order;
    EXPECT_EQ(k.keys.CompareKeys(vm.data(), v5.data(), false, -1, nullptr, nullptr), -sign) << order;
    // Two NULLs tie and the next column decides, ascending.
    EXPECT_EQ(k.keys.CompareKeys(null_a.data(), null_b.data(), false, -1, nullptr, nullptr), -1) << order;
    k.keys.ComparePartCount = 1;
    EXPECT_EQ(k.keys.CompareKeys(null_a.data(), null_b.data(), false, -1, nullptr, nullptr), 0) << order;
  }
}

// Whole numbers are compared inline, not through the value core: the
// order must be the numeric one at the extremes, with NULLs first, in both
// directions and on the column after them.
TEST(VfsBTreeKeys, WholeNumbersInNumericOrder) {
  const std::int32_t values[] = {INT32_MIN, INT32_MIN + 1, -65536, -256, -1, 0, 1, 255, 256, 65535, INT32_MAX - 1,
                                 INT32_MAX};
  for (const char* order : {"ASC", "DESC"}) {
    Keys k({{u"ID", order}, {u"NAME"}});
    const int sign = std::string(order) == "ASC" ? 1 : -1;
    for (const std::int32_t a : values)
      for (const std::int32_t b : values) {
        const std::string ka = k.key_of(&a, "m"), kb = k.key_of(&b, "n");
        const int expected = a < b ? -sign : (b < a ? sign : -1);  // a tie goes on to NAME, "m" < "n"
        EXPECT_EQ(k.keys.CompareKeys(ka.data(), kb.data(), false, -1, nullptr, nullptr), expected)
            << order << " " << a << " " << b;
      }
    const std::int32_t zero = 0;
    const std::string null_key = k.key_of(nullptr, "m"), zero_key = k.key_of(&zero, "m");
    EXPECT_EQ(k.keys.CompareKeys(null_key.data(), zero_key.data(), false, -1, nullptr, nullptr), -sign) << order;
  }
}

TEST(VfsBTreeKeys, CaseAndThePinnedCollation) {
  Keys exact({{u"NAME"}}), caseless({{u"NAME", "ASC", "NO_CASE"}});
  const std::string a = exact.key_of(nullptr, "Apple"), b = exact.key_of(nullptr, "apple");
  EXPECT_NE(exact.keys.CompareKeys(a.data(), b.data(), false, -1, nullptr, nullptr), 0);
  const std::string ca = caseless.key_of(nullptr, "Apple"), cb = caseless.key_of(nullptr, "apple");
  EXPECT_EQ(caseless.keys.CompareKeys(ca.data(), cb.data(), false, -1, nullptr, nullptr), 0);
  // A user locale that sorts a-umlaut after z changes nothing stored.
  const std::string ae = exact.key_of(nullptr, "\xE4"), z = exact.key_of(nullptr, "z");
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "sv_SE.UTF-8", "de_DE.UTF-8"}) {
    std::setlocale(LC_ALL, locale);
    EXPECT_EQ(exact.keys.CompareKeys(ae.data(), z.data(), false, -1, nullptr, nullptr), -1) << locale;
  }
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(VfsBTreeKeys, CutStringsTieUnlessRecordsMayBeRead) {
  struct Case {
    const char* a;  // the key searched for
    const char* b;  // the stored key
    bool partial;   // a is a partial key: only its characters count
    int no_read;    // allowFull false: records may not be read
    int with_read;  // allowFull true with both records
    bool reads;     // whether deciding reads the records
  };
  const std::vector<Case> cases = {
      {"abcdefXX1", "abcdefXX2", false, 0, -1, true},
      {"abcdefZ", "abcdefA", false, 0, 1, true},
      {"abcdef", "abcdefA", false, 0, -1, true},  // a fills the prefix: only the records tell
      {"abc", "abc", false, 0, 0, false},          // neither fills the prefix
      {"abcdeZ", "abcdeA", false, 1, 1, false},    // the prefixes decide
      {"abcd", "abcdefXX2", true, 0, 0, false},    // the limit ends inside the prefix
      {"abce", "abcdefXX2", true, 1, 1, false},
  };
  for (const auto& c : cases) {
    Keys k({{u"NAME", "ASC", "CASE", 6}, {u"ID"}});
    const std::int32_t one = 1;
    const std::string ra = k.table.add(&one, c.a), rb = k.table.add(&one, c.b);
    const std::string kb = k.key_of(&one, c.b);
    const std::string ka = k.key_of(&one, c.a);  // last: the key ref's record buffer holds a
    if (c.partial) k.keys.SetCompareLimits(k.table.buffer(), true);
    EXPECT_EQ(k.keys.CompareKeys(ka.data(), kb.data(), false, -1, nullptr, nullptr), c.no_read) << c.a << " " << c.b;
    EXPECT_EQ(k.keys.CompareKeys(ka.data(), kb.data(), true, 1, ra.data(), rb.data()), c.with_read) << c.a;
    // Without ref1 the key's own record buffer stands for record a.
    EXPECT_EQ(k.keys.CompareKeys(ka.data(), kb.data(), true, 1, nullptr, rb.data()), c.with_read) << c.a;
    // A stored record that is gone: deciding fails only where it reads.
    const std::string missing = RecordTable::id_ref({424242, 0});
    EXPECT_EQ(error_code_of([&] { k.keys.CompareKeys(ka.data(), kb.data(), true, 1, nullptr, missing.data()); }),
              c.reads ? 20170 : 0)
        << c.a << " " << c.b;
    // Without ref2 nothing is read either.
    EXPECT_EQ(k.keys.CompareKeys(ka.data(), kb.data(), true, 1, nullptr, nullptr), c.no_read) << c.a;
    k.keys.SetCompareLimits(k.table.buffer(), false);
    EXPECT_EQ(k.keys.CompareLimits, (std::vector<std::int32_t>{-1, -1}));
  }
}

TEST(VfsBTreeKeys, WideCutStringsAndDamagedParts) {
  Keys k({{u"W", "ASC", "NO_CASE", 8}});  // four characters
  const std::string ra = k.table.add(nullptr, nullptr, u"WXYZab"), rb = k.table.add(nullptr, nullptr, u"wxyzAC");
  const std::string kb = k.key_of(nullptr, nullptr, u"wxyzAC"), ka = k.key_of(nullptr, nullptr, u"WXYZab");
  EXPECT_EQ(k.keys.CompareKeys(ka.data(), kb.data(), false, -1, nullptr, nullptr), 0);
  EXPECT_EQ(k.keys.CompareKeys(ka.data(), kb.data(), true, 1, ra.data(), rb.data()), -1);
  // A part whose text lacks its terminator compares from a bounded copy.
  std::string damaged = ka;
  std::memset(damaged.data() + 1, 'A', damaged.size() - 1);
  EXPECT_NE(k.keys.CompareKeys(damaged.data(), kb.data(), false, -1, nullptr, nullptr), 0);
}

// The edit path skips an index whose columns kept their bytes: that answer
// must never be given for two records whose full keys differ, whatever the
// NULLs, case, cut length, direction or bytes behind a text's end.
TEST(VfsBTreeKeys, SameKeyBytesOnlyForKeysThatCompareEqual) {
  const std::vector<std::vector<testing::ColumnSpec>> indexes = {
      {{u"ID"}},
      {{u"NAME"}},
      {{u"NAME", "ASC", "NO_CASE"}},
      {{u"NAME", "DESC", "CASE", 4}},
      {{u"W"}},
      {{u"ID", "DESC"}, {u"NAME"}},
      {{u"NAME", "ASC", "NO_CASE", 6}, {u"ID"}, {u"W", "DESC"}},
  };
  const std::int32_t ids[] = {0, 5, -9};
  const char* names[] = {nullptr, "a", "A", "abcdefghij", "abcdefghiz", ""};
  const char16_t* wides[] = {nullptr, u"xy", u"xY"};
  for (const auto& columns : indexes) {
    Keys k(columns);
    const auto size = static_cast<std::size_t>(k.table.table().GetMemoryRecordSize());
    const std::int32_t name_field = k.table.cursor->FieldDefs.IndexOfName("NAME");
    const std::int32_t name_at = k.table.cursor->FieldDefs.GetItem(name_field)->MemoryOffset;
    std::vector<std::string> records;
    for (int with_id = 0; with_id < 4; ++with_id)
      for (const char* name : names)
        for (const char16_t* wide : wides) {
          k.table.fill(with_id < 3 ? &ids[with_id] : nullptr, name, wide);
          std::string r(static_cast<const char*>(k.table.buffer()), size);
          records.push_back(r);
          // The same values with other bytes behind the text's end.
          if (name && std::strlen(name) + 2 < 20) {
            r[static_cast<std::size_t>(name_at) + std::strlen(name) + 1] = 'q';
            records.push_back(r);
          }
        }
    std::string full1(static_cast<std::size_t>(k.keys.FullKeySize), '\0'), full2 = full1;
    int same = 0;
    for (const auto& a : records)
      for (const auto& b : records) {
        if (!k.keys.SameKeyBytes(a.data(), b.data())) continue;
        ++same;
        k.keys.MakeFullKey(a.data(), full1.data());
        k.keys.MakeFullKey(b.data(), full2.data());
        k.keys.ComparePartCount = k.keys.GetPartCount();
        k.keys.CompareLimits.assign(k.keys.Parts.size(), -1);
        EXPECT_EQ(k.keys.CompareFullKeys(full1.data(), full2.data()), 0);
      }
    // Every record has its own bytes at least.
    EXPECT_GE(same, static_cast<int>(records.size()));
  }
}

TEST(VfsBTreeKeys, ReferencesAndPageKeys) {
  auto ref = [](std::int32_t a, std::uint16_t b) {
    std::string r(6, '\0');
    std::memcpy(r.data(), &a, 4);
    std::memcpy(r.data() + 4, &b, 2);
    return r;
  };
  struct Case {
    std::string a, b;
    std::int32_t size;
    int result;
  };
  const std::vector<Case> cases = {
      {ref(-1, 0), ref(0, 0), 6, -1},         {ref(1, 65535), ref(1, 1), 6, 1},
      {ref(7, 3), ref(7, 3), 6, 0},           {std::string("\x01\x02", 2), std::string("\x01\xff", 2), 2, -1},
      {std::string("\x80", 1), std::string("\x7f", 1), 1, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TVFSBTreeKeyRef::CompareReferences(c.a.data(), c.b.data(), c.size), c.result);
  TVFSPageKeyRef pages;
  EXPECT_EQ(pages.KeySize, 4);
  EXPECT_EQ(pages.ReferenceSize, 2);
  const std::int32_t minus = -5, plus = 3;
  EXPECT_EQ(pages.CompareKeys(&minus, &plus, true, 1, nullptr, nullptr), -1);
  EXPECT_EQ(pages.CompareFullKeys(&plus, &minus), 1);
  EXPECT_EQ(pages.CompareFullKeys(&plus, &plus), 0);
}

}  // namespace
}  // namespace nelvo::vfs
