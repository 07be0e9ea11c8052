/*
 * Checks the pointer list, the string list and the collator that orders its texts against fixed
 * expectations and independent references. Small helpers copy a list into a vector, so one
 * comparison covers both its length and its order. Several tests run a table of cases and build a
 * fresh list for each row, so one row cannot disturb the next. Random inputs come from generators
 * with fixed seeds, so a failing round comes back on the next run. The last test changes
 * process-wide environment variables and has to put them back before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/lists.h"
#include "support/sandbox.h"

namespace nelvo::core {
namespace {

void* ptr(std::intptr_t v) { return reinterpret_cast<void*>(v); }
std::intptr_t val(void* p) { return reinterpret_cast<std::intptr_t>(p); }

std::vector<std::intptr_t> values(const TSafeList& list) {
  std::vector<std::intptr_t> out;
  for (int i = 0; i < list.count(); ++i) out.push_back(val(list.Get(i)));
  return out;
}

std::vector<ByteString> texts(const TSafeStrings& list) {
  std::vector<ByteString> out;
  for (int i = 0; i < list.GetCount(); ++i) out.push_back(list.Get(i));
  return out;
}

void fill(TSafeStrings& list, std::initializer_list<const char*> items) {
  for (const char* s : items) list.Add(s);
}

// The capacities a list passes through while it is filled to n items.
template <typename AddOne, typename Capacity>
std::vector<int> capacity_steps(int n, AddOne add, Capacity capacity) {
  // The capacity is read after an add, so its value before the first add is missing from the
  // result. Eight adds that leave the capacity at 8 give a single 8.
  std::vector<int> steps;
  for (int i = 0; i < n; ++i) {
    add(i);
    if (steps.empty() || steps.back() != capacity()) steps.push_back(capacity());
  }
  return steps;
}

// Spells out the growth rule: steps of 8 up to 64, of 32 up to 256, of 64 up to 1024 and of 128
// from there. The limit caps only the last loop, so a limit below 1152 still yields everything up
// to 1024.
std::vector<int> expected_steps_to(int limit) {
  std::vector<int> out;
  for (int c = 8; c <= 64; c += 8) out.push_back(c);
  for (int c = 96; c <= 256; c += 32) out.push_back(c);
  for (int c = 320; c <= 1024; c += 64) out.push_back(c);
  for (int c = 1152; c <= limit; c += 128) out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------
// TSafeList

TEST(SafeListTest, GrowsBy8Then32Then64Then128) {
  TSafeList list;
  auto steps = capacity_steps(100, [&](int i) { list.Add(ptr(i)); }, [&] { return list.capacity(); });
  EXPECT_EQ(steps, (std::vector<int>{8, 16, 24, 32, 40, 48, 56, 64, 96, 128}));

  TSafeList big;
  steps = capacity_steps(1300, [&](int i) { big.Add(ptr(i)); }, [&] { return big.capacity(); });
  // 1280 slots are too few for 1300 items, so one more step of 128 ends the sequence at 1408.
  EXPECT_EQ(steps, expected_steps_to(1408));
  EXPECT_EQ(big.count(), 1300);
  EXPECT_EQ(val(big.Get(1299)), 1299);
}

TEST(SafeListTest, IndexErrorsRaiseAndLeaveTheListUnchanged) {
  struct Case {
    const char* name;
    std::function<void(TSafeList&)> call;
  };
  // The lambdas work out their indexes from the list they get; with three items, count is 3, the
  // first index past the end. Insert is refused from count + 1 on, since inserting at count is a
  // legal append.
  const std::vector<Case> cases = {
      {"Get(count)", [](TSafeList& l) { l.Get(l.count()); }},
      {"Get(-1)", [](TSafeList& l) { l.Get(-1); }},
      {"Delete(-1)", [](TSafeList& l) { l.Delete(-1); }},
      {"Delete(count)", [](TSafeList& l) { l.Delete(l.count()); }},
      {"Put(count)", [](TSafeList& l) { l.Put(l.count(), ptr(9)); }},
      {"Insert(count+1)", [](TSafeList& l) { l.Insert(l.count() + 1, ptr(9)); }},
      {"Insert(-1)", [](TSafeList& l) { l.Insert(-1, ptr(9)); }},
      {"Move(0,count)", [](TSafeList& l) { l.Move(0, l.count()); }},
      {"Move(count,0)", [](TSafeList& l) { l.Move(l.count(), 0); }},
      {"SetCapacity(below count)", [](TSafeList& l) { l.SetCapacity(l.count() - 1); }},
      {"SetCapacity(above max)", [](TSafeList& l) { l.SetCapacity(kMaxListSize + 1); }},
      {"SetCount(-1)", [](TSafeList& l) { l.SetCount(-1); }},
      {"SetCount(above max)", [](TSafeList& l) { l.SetCount(kMaxListSize + 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSafeList list;
    for (int i = 1; i <= 3; ++i) list.Add(ptr(i));
    EXPECT_THROW(c.call(list), EListError);
    EXPECT_EQ(values(list), (std::vector<std::intptr_t>{1, 2, 3}));
    // Three items sit in the first block of 8. An unchanged capacity shows that a refused
    // SetCapacity or SetCount threw before it resized the storage.
    EXPECT_EQ(list.capacity(), 8);
  }
  TSafeList list;
  try {
    list.Get(0);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "");
  }
}

TEST(SafeListTest, InsertDeleteMoveAndIndexOf) {
  TSafeList list;
  for (int i : {1, 2, 3}) list.Add(ptr(i));
  // The target index applies after the item has been taken out: 1 leaves 2, 3 behind and goes back
  // in at index 2, the end.
  list.Move(0, 2);
  EXPECT_EQ(values(list), (std::vector<std::intptr_t>{2, 3, 1}));
  list.Move(1, 1);
  list.Insert(0, ptr(7));
  list.Insert(list.count(), ptr(8));
  EXPECT_EQ(values(list), (std::vector<std::intptr_t>{7, 2, 3, 1, 8}));
  // Delete(2) removes the 3 and closes the gap, then Put overwrites the 7. That leaves two equal
  // items, so IndexOf can show that it returns the first match.
  list.Delete(2);
  list.Put(0, ptr(2));
  EXPECT_EQ(values(list), (std::vector<std::intptr_t>{2, 2, 1, 8}));
  EXPECT_EQ(list.IndexOf(ptr(2)), 0);
  EXPECT_EQ(list.IndexOf(ptr(8)), 3);
  EXPECT_EQ(list.IndexOf(ptr(5)), -1);
  list.Clear();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.capacity(), 0);
}

TEST(SafeListTest, SetCountFillsWithNoneAndKeepsCapacityWhenLowered) {
  TSafeList list;
  list.Add(ptr(1));
  list.Add(ptr(2));
  list.SetCount(5);
  EXPECT_EQ(values(list), (std::vector<std::intptr_t>{1, 2, 0, 0, 0}));
  // Raising the count past the capacity sets the capacity to exactly 20; the growth steps used by
  // Add would have given 24.
  list.SetCount(20);
  EXPECT_EQ(list.capacity(), 20);
  list.SetCount(2);
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(list.capacity(), 20);
  list.SetCapacity(2);
  EXPECT_EQ(list.capacity(), 2);
  EXPECT_EQ(values(list), (std::vector<std::intptr_t>{1, 2}));
}

TEST(SafeListTest, SortOrdersAndSurvivesAnInconsistentComparison) {
  std::mt19937 rng(7);
  for (int n : {0, 1, 2, 3, 17, 1000}) {
    for (int range : {3, 1000000}) {
      TSafeList list;
      std::vector<std::intptr_t> want;
      for (int i = 0; i < n; ++i) {
        const std::intptr_t v = static_cast<std::intptr_t>(rng() % range);
        list.Add(ptr(v));
        want.push_back(v);
      }
      list.Sort([](void* a, void* b) { return val(a) < val(b) ? -1 : val(a) > val(b) ? 1 : 0; });
      std::sort(want.begin(), want.end());
      EXPECT_EQ(values(list), want) << n << " items below " << range;
    }
  }
  // Already sorted and reversed input of the size a peer list can reach.
  TSafeList big;
  big.SetCapacity(100000);
  for (int i = 100000; i > 0; --i) big.Add(ptr(i));
  // The difference can serve as the comparison because the values lie between 1 and 100000, so it
  // fits an int. For arbitrary pointers the cast could lose the sign.
  big.Sort([](void* a, void* b) { return static_cast<int>(val(a) - val(b)); });
  EXPECT_EQ(val(big.Get(0)), 1);
  EXPECT_EQ(val(big.Get(99999)), 100000);

  TSafeList odd;
  for (int i = 0; i < 500; ++i) odd.Add(ptr(i));
  std::mt19937 coin(3);
  // Answers -1, 0 or 1 at random, so no order is right and the result is not compared. What counts
  // is that the sort ends and keeps 500 items; a scan that trusts the comparison to stop it could
  // run past the ends.
  odd.Sort([&](void*, void*) { return static_cast<int>(coin() % 3) - 1; });
  EXPECT_EQ(odd.count(), 500);
}

// A list that owns its items, as the command list of the overlay does.
class OwningList : public TSafeList {
 public:
  // Clear has to run here, while the object is still an OwningList. From the base destructor a
  // virtual call would reach TSafeList::Clear, and the texts would leak.
  ~OwningList() override { Clear(); }
  void Clear() override {
    // Items must come from new std::string, because the list stores bare void pointers and this
    // cast picks the destructor. They are deleted before the base Clear forgets them; after that
    // the count is 0, so a second Clear deletes nothing.
    for (int i = 0; i < count(); ++i) delete static_cast<std::string*>(Get(i));
    TSafeList::Clear();
  }

 protected:
  void Error(const ByteString& format, int value) const override {
    throw std::out_of_range(format + std::to_string(value));
  }
};

TEST(SafeListTest, SubclassesOverrideClearAndError) {
  OwningList list;
  list.Add(new std::string("a long text that lives on the heap"));
  list.Add(new std::string("another"));
  EXPECT_THROW(list.Get(5), std::out_of_range);
  // The destructor frees both texts; LeakSanitizer checks it.
}

// ---------------------------------------------------------------------------
// TSafeStringList

TEST(SafeStringListTest, GrowsLikeThePointerList) {
  TSafeStringList list;
  auto steps = capacity_steps(
      1300, [&](int i) { list.Add(std::to_string(i)); }, [&] { return list.GetCapacity(); });
  EXPECT_EQ(steps, expected_steps_to(1408));
}

TEST(SafeStringListTest, TextInAndOut) {
  struct Case {
    std::string in;
    std::vector<ByteString> lines;
  };
  // CR, LF and the pair CR LF each end a line. The reverse pair counts as two ends, so a, LF, CR,
  // b gives an empty line in the middle. A line end that closes the text adds no extra line. A
  // zero byte stops the reading, and the length 5 is passed so that this byte gets into the input
  // at all.
  const std::vector<Case> cases = {
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n", {"a"}},
      {"", {}},
      {"\r\n", {""}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},
      {std::string("a\0b\nc", 5), {"a"}},
      {"x\n\n", {"x", ""}},
      {"\xE9t\xE9\r\n", {"\xE9t\xE9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    TSafeStringList list;
    list.Add("old");
    list.SetTextStr(c.in);
    EXPECT_EQ(texts(list), c.lines);
  }
  TSafeStringList list;
  fill(list, {"a", "b"});
  EXPECT_EQ(list.GetTextStr(), "a\r\nb\r\n");
  auto raw = list.GetText();
  EXPECT_STREQ(raw.get(), "a\r\nb\r\n");
  list.SetText("x\ny");
  EXPECT_EQ(texts(list), (std::vector<ByteString>{"x", "y"}));
  list.SetText(nullptr);
  EXPECT_EQ(list.GetCount(), 0);
}

TEST(SafeStringListTest, SortedAddHonoursDuplicates) {
  // No duplicates mode is set, so this covers the default: a repeated text is dropped and Add
  // returns the index of the one already there. ABC counts as equal to abc, and the stored
  // spelling stays abc.
  TSafeStringList ignore;
  ignore.set_sorted(true);
  fill(ignore, {"b", "d"});
  EXPECT_EQ(ignore.Add("abc"), 0);
  EXPECT_EQ(ignore.Add("abc"), 0);
  EXPECT_EQ(ignore.Add("ABC"), 0);
  EXPECT_EQ(texts(ignore), (std::vector<ByteString>{"abc", "b", "d"}));

  TSafeStringList error;
  error.set_sorted(true);
  error.set_duplicates(Duplicates::error);
  error.Add("abc");
  EXPECT_THROW(error.Add("ABC"), EStringListError);
  EXPECT_EQ(error.GetCount(), 1);

  TSafeStringList accept;
  accept.set_sorted(true);
  accept.set_duplicates(Duplicates::accept);
  fill(accept, {"b", "abc", "c"});
  // A new text goes in front of its equals. ABC takes index 0 and pushes abc to 1, then Abc takes
  // 0 again, so equal texts end up newest first.
  EXPECT_EQ(accept.Add("ABC"), 0);
  EXPECT_EQ(accept.Add("Abc"), 0);
  EXPECT_EQ(texts(accept), (std::vector<ByteString>{"Abc", "ABC", "abc", "b", "c"}));
}

TEST(SafeStringListTest, FindOnSortedLists) {
  TSafeStringList list;
  fill(list, {"delta", "Bravo", "alpha", "echo", "charlie", "Foxtrot"});
  list.set_sorted(true);
  EXPECT_EQ(texts(list), (std::vector<ByteString>{"alpha", "Bravo", "charlie", "delta", "echo", "Foxtrot"}));
  struct Case {
    const char* text;
    bool found;
    int index;
  };
  // For a missing text the index is the place where it would be inserted: b goes before Bravo at
  // 1, delta! right after delta at 4, and zulu at 6, which equals the count.
  const Case cases[] = {
      {"alpha", true, 0}, {"ALPHA", true, 0},  {"bravo", true, 1},  {"foxtrot", true, 5},
      {"", false, 0},     {"aa", false, 0},    {"b", false, 1},     {"zulu", false, 6},
      {"d", false, 3},    {"delta!", false, 4}, {"Charlie", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int index = -1;
    EXPECT_EQ(list.Find(c.text, index), c.found);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(list.IndexOf(c.text), c.found ? c.index : -1);
  }
  // With duplicates accepted Find lands on the first of the equal texts.
  TSafeStringList dup;
  dup.set_duplicates(Duplicates::accept);
  dup.set_sorted(true);
  for (int i = 0; i < 9; ++i) dup.Add(i % 3 == 0 ? "same" : "x" + std::to_string(i));
  for (int i = 0; i < 4; ++i) dup.Add("a" + std::to_string(i));
  int index = -1;
  // The order is a0 to a3 at 0 to 3, the three equal texts at 4 to 6, then the x texts. A hit on 5
  // or 6 would not be enough.
  ASSERT_TRUE(dup.Find("SAME", index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(dup.Get(index - 1), "a3");

  TSafeStringList empty;
  EXPECT_FALSE(empty.Find("x", index));
  EXPECT_EQ(index, 0);
}

TEST(SafeStringListTest, SortedListsRefusePositionedChanges) {
  TSafeStringList list;
  fill(list, {"b", "a", "c"});
  list.set_sorted(true);
  // The order decides the positions in a sorted list, so calls that name a position for a text are
  // refused. PutObject stays allowed, because an attached object has no part in the order.
  EXPECT_THROW(list.Insert(0, "x"), EStringListError);
  EXPECT_THROW(list.Put(0, "x"), EStringListError);
  EXPECT_THROW(list.Move(0, 2), EStringListError);
  EXPECT_EQ(texts(list), (std::vector<ByteString>{"a", "b", "c"}));
  list.PutObject(1, &list);
  EXPECT_EQ(list.GetObject(1), &list);
}

TEST(SafeStringListTest, IndexErrorsRaiseAndLeaveTheListUnchanged) {
  struct Case {
    const char* name;
    std::function<void(TSafeStringList&)> call;
  };
  const std::vector<Case> cases = {
      {"Get(count)", [](TSafeStringList& l) { l.Get(l.GetCount()); }},
      {"GetObject(-1)", [](TSafeStringList& l) { l.GetObject(-1); }},
      {"Delete(-1)", [](TSafeStringList& l) { l.Delete(-1); }},
      {"Put(count)", [](TSafeStringList& l) { l.Put(l.GetCount(), "x"); }},
      {"PutObject(count)", [](TSafeStringList& l) { l.PutObject(l.GetCount(), nullptr); }},
      {"Insert(count+1)", [](TSafeStringList& l) { l.Insert(l.GetCount() + 1, "x"); }},
      {"Exchange(0,count)", [](TSafeStringList& l) { l.Exchange(0, l.GetCount()); }},
      {"Move(0,count)", [](TSafeStringList& l) { l.Move(0, l.GetCount()); }},
      {"Move(-1,0)", [](TSafeStringList& l) { l.Move(-1, 0); }},
      {"SetCapacity(below count)", [](TSafeStringList& l) { l.SetCapacity(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSafeStringList list;
    fill(list, {"a", "b", "c"});
    int changes = 0;
    // Installed after the fill, so the counter sees the failing call alone; a refused call must
    // not announce a change.
    list.set_on_change([&](TSafeStringList&) { ++changes; });
    EXPECT_THROW(c.call(list), EStringListError);
    EXPECT_EQ(texts(list), (std::vector<ByteString>{"a", "b", "c"}));
    EXPECT_EQ(changes, 0);
  }
}

TEST(SafeStringListTest, ChangeCallbacksAndUpdateBatches) {
  TSafeStringList list;
  std::vector<std::string> log;
  // Both callbacks log the count at the moment they run, which shows that one comes before the
  // edit and the other after it: clearing two items logs 2, then 0.
  list.set_on_changing([&](TSafeStringList& l) { log.push_back("changing " + std::to_string(l.GetCount())); });
  list.set_on_change([&](TSafeStringList& l) { log.push_back("change " + std::to_string(l.GetCount())); });

  list.Clear();
  EXPECT_TRUE(log.empty());

  int a = 1;
  int b = 2;
  list.AddObject("x", &a);  // Add, then PutObject: two changes
  list.AddObject("y", &b);
  log.clear();
  list.Exchange(0, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"changing 2", "change 2"}));
  EXPECT_EQ(texts(list), (std::vector<ByteString>{"y", "x"}));
  EXPECT_EQ(list.GetObject(0), &b);
  EXPECT_EQ(list.GetObject(1), &a);

  log.clear();
  // Batches nest, and just the outermost pair reports. The count goes from 2 to 3 with z and back
  // to 2 after the delete, so three edits give one "changing 2" and one "change 2".
  list.BeginUpdate();
  list.Add("z");
  list.BeginUpdate();
  list.Delete(0);
  list.EndUpdate();
  list.Put(0, "w");
  list.EndUpdate();
  EXPECT_EQ(log, (std::vector<std::string>{"changing 2", "change 2"}));

  log.clear();
  list.Clear();
  EXPECT_EQ(log, (std::vector<std::string>{"changing 2", "change 0"}));
}

TEST(SafeStringListTest, SortMoveAndIndexOf) {
  TSafeStringList list;
  fill(list, {"b", "A", "c"});
  // A one-time sort does not switch the list to sorted mode; if it did, the Move below would
  // throw.
  list.Sort();
  EXPECT_EQ(texts(list), (std::vector<ByteString>{"A", "b", "c"}));
  list.Move(0, 2);
  EXPECT_EQ(texts(list), (std::vector<ByteString>{"b", "c", "A"}));
  EXPECT_EQ(list.IndexOf("a"), 2);
  EXPECT_EQ(list.IndexOf("C"), 1);
  EXPECT_EQ(list.IndexOf("d"), -1);

  // A sort of many texts agrees with the comparison everywhere.
  std::mt19937 rng(11);
  TSafeStringList many;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // k starts at 5 or less and runs down to 0, so a text has one to six characters. The literal
    // holds eleven characters and index 11 picks its closing zero byte, so some texts contain one.
    for (int k = rng() % 6; k >= 0; --k) s.push_back("aAbB-_ 9\xE9\xC9z"[rng() % 12]);
    many.Add(s);
  }
  many.set_sorted(true);
  // Texts this short are bound to repeat. Turning sorting on must keep the repeats, even though
  // the default mode drops them on Add.
  EXPECT_EQ(many.GetCount(), 3000);
  const auto& order = AnsiCollator::user();
  for (int i = 1; i < many.GetCount(); ++i) {
    ASSERT_LE(order.compare(many.Get(i - 1), many.Get(i)), 0) << i;
  }
}

TEST(SafeStringListTest, AssignAddStringsAndEquals) {
  TSafeStringList source;
  int a = 1;
  source.AddObject("one", &a);
  source.Add("two");
  TSafeStringList copy;
  copy.Add("stale");
  int batches = 0;
  copy.set_on_change([&](TSafeStringList&) { ++batches; });
  copy.Assign(source);
  EXPECT_EQ(batches, 1);
  EXPECT_TRUE(copy.Equals(source));
  EXPECT_EQ(copy.GetObject(0), &a);
  copy.Assign(copy);
  EXPECT_TRUE(copy.Equals(source));

  // Source and target are the same list, which grows during the copy. A loop that asked for the
  // count again on each pass would never end.
  copy.AddStrings(copy);
  EXPECT_EQ(texts(copy), (std::vector<ByteString>{"one", "two", "one", "two"}));
  EXPECT_FALSE(copy.Equals(source));
  TSafeStringList upper;
  fill(upper, {"ONE", "two"});
  EXPECT_FALSE(upper.Equals(source));  // Equals compares bytes exactly
}

TEST(SafeStringListTest, FilesAndStreams) {
  testing::TempDir dir;
  const WideString name = utf8_to_wide((dir.path() / "lines.txt").string());
  TSafeStringList list;
  fill(list, {"first", "", "\xE9t\xE9"});
  list.SaveToFile(name);
  {
    // Binary mode shows the line ends as written: the empty text has a CR LF of its own, and the
    // accented bytes are stored unconverted.
    std::ifstream in(wide_to_utf8(name), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "first\r\n\r\n\xE9t\xE9\r\n");
  }
  TSafeStringList back;
  back.LoadFromFile(name);
  EXPECT_TRUE(back.Equals(list));

  std::istringstream in("skip\nread\nthis");
  // Skips the five bytes of the first line, so the load has to start at the stream's current
  // position.
  in.ignore(5);
  back.LoadFromStream(in);
  EXPECT_EQ(texts(back), (std::vector<ByteString>{"read", "this"}));

  EXPECT_THROW(back.LoadFromFile(utf8_to_wide((dir.path() / "missing.txt").string())), std::system_error);
  EXPECT_EQ(back.GetCount(), 2);
  EXPECT_THROW(list.SaveToFile(utf8_to_wide((dir.path() / "no" / "such.txt").string())), std::system_error);
}

TEST(SafeStringListTest, AdapterIsReleasedWhenReplacedAndAtDestruction) {
  struct Adapter : IStringsAdapter {
    std::vector<std::string>* log;
    std::string name;
    Adapter(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
    void ReferenceStrings(TSafeStrings&) override { log->push_back("ref " + name); }
    void ReleaseStrings() override { log->push_back("release " + name); }
  };
  std::vector<std::string> log;
  {
    TSafeStringList list;
    list.SetStringsAdapter(std::make_shared<Adapter>(&log, "a"));
    list.SetStringsAdapter(std::make_shared<Adapter>(&log, "b"));
  }
  // The old adapter is released before the new one is told about the list, and leaving the block
  // releases the last one.
  EXPECT_EQ(log, (std::vector<std::string>{"ref a", "release a", "ref b", "release b"}));
}

// ---------------------------------------------------------------------------
// The text order

// Random ASCII texts built to meet the cases that matter to a collator:
// case variants, ignorable controls, punctuation, digits and letter pairs
// that some languages treat as one letter.
std::string random_ascii(std::mt19937& rng) {
  // The last entry is built from a C string and is therefore empty; the choice below turns an
  // empty fragment into one zero byte.
  static const std::vector<std::string> fragments = {
      "a", "A", "b", "c", "C", "h", "H", "ch", "CH", "aa", "AA", "ll", "dz", "i", "I", "y", "v",
      "w", "z", "o", "e", "s", "ss", "th", "-", "_", " ", ".", "'", "0", "1", "9", "10", "\t",
      "\x01", "\x7F", "~", "@", "[", "{", "|", "/", "\0"};
  std::string s;
  const int n = static_cast<int>(rng() % 7);
  for (int i = 0; i < n; ++i) {
    if (rng() % 4 == 0) {
      s.push_back(static_cast<char>(rng() % 128));
    } else {
      const std::string& p = fragments[rng() % fragments.size()];
      s += p.empty() ? std::string(1, '\0') : p;
    }
  }
  return s;
}

TEST(AnsiCollatorTest, AsciiFastPathGivesExactlyIcusOrder) {
  const char* locales[] = {"",      "en_US", "de_DE", "fr_FR", "fr_CA", "sv_SE", "fi_FI", "da_DK",
                           "nb_NO", "cs_CZ", "sk_SK", "pl_PL", "hu_HU", "hr_HR", "lt_LT", "tr_TR",
                           "es_ES", "es@collation=traditional", "cy_GB", "ja_JP", "zh_CN", "ru_RU",
                           "et_EE", "en_US_POSIX", "de@collation=phonebook"};
  std::mt19937 rng(2024);
  for (const char* locale : locales) {
    SCOPED_TRACE(locale);
    AnsiCollator order(locale);
    for (int k = 0; k < 4000; ++k) {
      std::string a = random_ascii(rng);
      // A third of the pairs start out identical. Unrelated texts tend to differ early on, while
      // these let the small edits that follow decide the result.
      std::string b = rng() % 3 == 0 ? a : random_ascii(rng);
      if (rng() % 2 == 0 && !b.empty()) b[rng() % b.size()] ^= 0x20;  // flip case or punctuation
      if (rng() % 4 == 0) b.insert(rng() % (b.size() + 1), 1, static_cast<char>(rng() % 32));
      // Now and then a Windows-1252 letter anywhere, even far into a long text.
      if (rng() % 16 == 0) {
        a += std::string(rng() % 12, 'q');
        a.insert(rng() % (a.size() + 1), 1, "éÉäß"[rng() % 5]);
      }
      ASSERT_EQ(order.compare(a, b), order.compare_slow(a, b))
          << ::testing::PrintToString(a) << " vs " << ::testing::PrintToString(b);
    }
  }
  // If these locales had no fast path, compare might take the slow route itself and the loop above
  // would prove little.
  EXPECT_TRUE(AnsiCollator("").has_ascii_fast_path());
  EXPECT_TRUE(AnsiCollator("en_US").has_ascii_fast_path());
  EXPECT_TRUE(AnsiCollator("de_DE").has_ascii_fast_path());
}

TEST(AnsiCollatorTest, CaseIgnoredAccentsKept) {
  AnsiCollator order("de_DE");
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"abc", "ABC", 0},
      {"abc", "abd", -1},
      {"a-b", "ab", -1},               // punctuation counts, before letters
      {"item10", "item9", -1},         // no numeric ordering
      {"\xE9t\xE9", "ETE", 1},         // accents count (Windows-1252 e acute)
      {"\xE9t\xE9", "\xC9T\xC9", 0},   // case of an accented letter does not
      {"\xE4pfel", "apfel", 1},        // a umlaut after a, before b
      {"\xE4pfel", "bpfel", -1},
      {"\x80", "EUR", -1},             // the euro sign is a symbol, before letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.a)) + " vs " + c.b);
    const int got = order.compare(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
  }
}

TEST(AnsiCollatorTest, UserLocaleComesFromTheEnvironment) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* v = std::getenv(n);
    // The optional keeps an unset variable apart from an empty one, so the restore can unset it
    // again.
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
  struct Case {
    const char* lc_all;
    const char* lc_collate;
    const char* lang;
    const char* id;
  };
  // The first non-empty variable wins, in the order LC_ALL, LC_COLLATE, LANG. What follows a dot
  // or an at sign is cut off, and C or POSIX gives the empty id: POSIX in LC_ALL hides de_DE in
  // LANG.
  const Case cases[] = {
      {"de_DE.UTF-8", "sv_SE.UTF-8", "fr_FR", "de_DE"},
      {"", "sv_SE.UTF-8", "fr_FR", "sv_SE"},
      {"", "", "fr_FR.ISO-8859-1", "fr_FR"},
      {"", "", "C.UTF-8", ""},
      {"POSIX", "", "de_DE", ""},
      {"", "", "sr_RS@latin", "sr_RS"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lc_all, 1);
    setenv("LC_COLLATE", c.lc_collate, 1);
    setenv("LANG", c.lang, 1);
    // EXPECT and not ASSERT, as a fatal failure would return here and skip the restore below,
    // leaving changed variables to later tests.
    EXPECT_EQ(AnsiCollator::user_locale_id(), c.id) << c.lc_all << "|" << c.lc_collate << "|" << c.lang;
  }
  for (const auto& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace nelvo::core
