#include <gtest/gtest.h>

#include "bt/bencode.h"

namespace nelvo::bt {
namespace {

TEST(BencodeTest, InfoSpanCoversTheInnerDictionary) {
  const std::string input = "d8:announce3:abc4:infod4:name1:xee";
  auto v = DecodeBencoded(input);
  auto& root = as<TObjectHash>(v.get());
  EXPECT_EQ(as_text(root.Get("announce")), "abc");
  EXPECT_EQ(as_int(root.Get("_info_start")), 22);
  EXPECT_EQ(as_int(root.Get("_info_length")), 11);
  EXPECT_EQ(input.substr(22, 11), "d4:name1:xe");
  EXPECT_EQ(as_text(as<TObjectHash>(root.Get("info")).Get("name")), "x");
  EXPECT_EQ(root.ItemCount(), 4);
}

TEST(BencodeTest, IntegersAndLimits) {
  struct Case {
    const char* input;
    bool present;
    std::int64_t value;
  } cases[] = {
      {"i-42e", true, -42},
      {"i4-2e", true, -42},
      {"ie", true, 0},
      {"i9223372036854775807e", true, INT64_MAX},
      {"i-9223372036854775808e", true, INT64_MIN},
      {"i9223372036854775808e", false, 0},      // outside the signed range
      {"i00000000000000000001e", false, 0},     // more than 19 digits
      {"i12", true, 12},                        // ends with the input
  };
  for (const auto& c : cases) {
    auto v = DecodeBencoded(c.input);
    ASSERT_EQ(v != nullptr, c.present) << c.input;
    if (c.present) {
      EXPECT_EQ(as_int(v.get()), c.value) << c.input;
    }
  }
}

TEST(BencodeTest, ListsDictionariesAndLeniency) {
  {
    auto v = DecodeBencoded("l4:spami7ee");
    auto& l = as<TObjectList>(v.get());
    ASSERT_EQ(l.items.size(), 2u);
    EXPECT_EQ(as_text(l.items[0].get()), "spam");
    EXPECT_EQ(as_int(l.items[1].get()), 7);
  }
  EXPECT_TRUE(as<TObjectList>(DecodeBencoded("le").get()).items.empty());
  {
    auto v = DecodeBencoded("lxi1ee");  // a stray lead byte is skipped
    auto& l = as<TObjectList>(v.get());
    ASSERT_EQ(l.items.size(), 1u);
    EXPECT_EQ(as_int(l.items[0].get()), 1);
  }
  {
    auto v = DecodeBencoded("d3:keyi1e3:keyi2ee");
    auto& d = as<TObjectHash>(v.get());
    EXPECT_EQ(d.ItemCount(), 1);
    EXPECT_EQ(as_int(d.Get("key")), 2);
  }
  EXPECT_EQ(as<TObjectHash>(DecodeBencoded("d0:i1ee").get()).ItemCount(), 0);
  EXPECT_EQ(DecodeBencoded("dXe"), nullptr);
  EXPECT_EQ(DecodeBencoded("x"), nullptr);
  EXPECT_EQ(DecodeBencoded(""), nullptr);
  EXPECT_EQ(as<TObjectHash>(DecodeBencoded("d3:key").get()).ItemCount(), 0);
}

TEST(BencodeTest, HostileLengthsEndTheInput) {
  // Too long, 32-bit overflow: the string goes, the containers stay as they stand.
  for (const char* input : {"l1:a10:abce", "l1:a99999999999:abce", "d1:ai1e1:b5:abc"}) {
    auto v = DecodeBencoded(input);
    ASSERT_NE(v, nullptr) << input;
  }
  auto v = DecodeBencoded("l1:a10:abce");
  EXPECT_EQ(as<TObjectList>(v.get()).items.size(), 1u);
  auto d = DecodeBencoded("d1:ai1e1:b5:abc");
  EXPECT_TRUE(as<TObjectHash>(d.get()).Exists("a"));
  EXPECT_FALSE(as<TObjectHash>(d.get()).Exists("b"));
  EXPECT_EQ(DecodeBencoded("5:abc"), nullptr);
}

TEST(BencodeTest, DeepNestingMakesThatContainerNothing) {
  std::string ok(kMaxDepth, 'l');
  ok += std::string(kMaxDepth, 'e');
  auto v = DecodeBencoded(ok);
  int depth = 0;
  for (TObject* p = v.get(); p; ++depth) {
    auto& l = as<TObjectList>(p);
    p = l.items.empty() ? nullptr : l.items[0].get();
  }
  EXPECT_EQ(depth, kMaxDepth);

  std::string deep(200000, 'l');  // would exhaust the stack without the limit
  auto w = DecodeBencoded(deep);
  ASSERT_NE(w, nullptr);
  depth = 0;
  for (TObject* p = w.get(); p; ++depth) {
    auto& l = as<TObjectList>(p);
    p = l.items.empty() ? nullptr : l.items[0].get();
  }
  EXPECT_EQ(depth, kMaxDepth);
}

TEST(BencodeTest, TableHashAndErrors) {
  // The key hash of the published ELF-style form with its seed.
  // Worked by hand: 0x12345670 shl 4 + 0x61 = 0x23456761; g = 0x20000000
  // sets bit 5 (already set) and bit 29 (already set).
  EXPECT_EQ(THash::HashKey("a"), 0x23456761u);
  // "ab": 0x34567610 + 0x62 = 0x34567672; g = 0x30000000 adds 0x30.
  EXPECT_EQ(THash::HashKey("ab"), 0x34567672u | 0x30u);

  TObjectHash t;
  t.Put("Key", TIntString::integer(1));
  EXPECT_FALSE(t.Exists("key"));  // case matters
  try {
    t.Get("missing");
    FAIL();
  } catch (const EHashFindError& e) {
    EXPECT_STREQ(e.what(), "Key \"missing\" not found");
  }
  for (int op = 0; op < 3; ++op) {
    try {
      if (op == 0) t.Get("");
      if (op == 1) t.Exists("");
      if (op == 2) t.Put("", nullptr);
      FAIL();
    } catch (const EHashInvalidKeyError& e) {
      EXPECT_STREQ(e.what(), "Key cannot be an empty string");
    }
  }
  EXPECT_THROW(as_text(t.Get("Key")), EInvalidCast);
}

}  // namespace
}  // namespace nelvo::bt
