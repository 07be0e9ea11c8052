#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of bytes in use, and its allocation hooks
// (g++ ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#else
#include <malloc.h>
#endif

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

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

// `n` distinct three-byte keys, each with the value i0e, spread over the
// buckets as evenly as such keys reach them (64 of the 128).
std::string dictionary_of(std::int32_t n) {
  std::string in = "d";
  for (std::int32_t i = 0; i < n; ++i) {
    const std::string key{'k', static_cast<char>(1 + i / 255), static_cast<char>(1 + i % 255)};
    in += std::to_string(key.size()) + ":" + key + "i0e";
  }
  return in + "e";
}

// `n` distinct eight-byte keys with one hash: four blocks of the sixteen
// two-byte blocks (0x40 + k, 0xF0 - 16k) leave the hash as any other would,
// so every key lands in one bucket and compares byte for byte with each
// key before it.
std::string colliding_dictionary(std::int32_t n) {
  std::string in = "d";
  for (std::int32_t i = 0; i < n; ++i) {
    std::string key;
    for (int block = 0; block < 4; ++block) {
      const int k = (i >> (4 * block)) & 15;
      key += static_cast<char>(0x40 + k);
      key += static_cast<char>(0xF0 - 16 * k);
    }
    in += "8:" + key + "i0e";
  }
  return in + "e";
}

TEST(BencodeTest, ShortCollidingKeysCostATokenEachComparison) {
  // "AP", "B@" and "C0" share a hash, and so do longer keys made of such
  // blocks.
  EXPECT_EQ(THash::HashKey("AP"), THash::HashKey("B@"));
  EXPECT_EQ(THash::HashKey("AP"), THash::HashKey("C0"));
  const std::string all = colliding_dictionary(kMaxDictionaryKeys);
  const auto key = [&all](std::size_t i) { return all.substr(1 + 13 * i + 2, 8); };  // "8:" key "i0e"
  for (std::size_t i : {1u, 2u, 17u, 4095u, 32767u}) {
    ASSERT_NE(key(i), key(0));
    EXPECT_EQ(THash::HashKey(key(i)), THash::HashKey(key(0))) << i;
  }
  // The key cap's worth of them would compare half a billion times: the
  // budget ends the decode long before (the bench holds its time).
  BencodeStream stream(all);
  EXPECT_EQ(DecodeBencodedValue(stream), nullptr);
  EXPECT_TRUE(stream.exceeded());
  // The n-th key of one hash costs n - 1 comparisons besides its tokens, so
  // the budget ends the decode after about sqrt(2 x kMaxTokens) = 5,793 of
  // them, and what was made for those stays a small part of the
  // allocation limit.
  EXPECT_GT(stream.tokens_spent(), kMaxTokens);
  EXPECT_LE(stream.tokens_spent(), kMaxTokens + kMaxDictionaryKeys);
  EXPECT_LE(stream.allocated(), std::int64_t{300} * 5793);
  // A few hundred of them are no attack and decode.
  auto few = DecodeBencoded(colliding_dictionary(500));
  ASSERT_NE(few, nullptr);
  EXPECT_EQ(as<TObjectHash>(few.get()).ItemCount(), 500);
}

TEST(BencodeTest, KeyCapAndTokenBudgetMakeTheWholeDecodeNothing) {
  auto at_cap = DecodeBencoded(dictionary_of(kMaxDictionaryKeys));
  ASSERT_NE(at_cap, nullptr);
  EXPECT_EQ(as<TObjectHash>(at_cap.get()).ItemCount(), kMaxDictionaryKeys);
  EXPECT_EQ(DecodeBencoded(dictionary_of(kMaxDictionaryKeys + 1)), nullptr);
  // A repeated key counts too: the work is in reading it.
  std::string repeated = "d";
  for (std::int32_t i = 0; i <= kMaxDictionaryKeys; ++i) repeated += "1:ki0e";
  EXPECT_EQ(DecodeBencoded(repeated + "e"), nullptr);
  // Past the cap deep inside, the root is nothing too (not a partial tree).
  EXPECT_EQ(DecodeBencoded("d4:infol" + dictionary_of(kMaxDictionaryKeys + 1) + "ee"), nullptr);

  // Every lead byte read costs a token, a stray one too (it allocates
  // nothing, so the test stays small): the list itself plus kMaxTokens - 1
  // of them is exactly the budget.
  const std::string strays(static_cast<std::size_t>(kMaxTokens - 1), 'x');
  auto within = DecodeBencoded("l" + strays + "e");
  ASSERT_NE(within, nullptr);
  EXPECT_TRUE(as<TObjectList>(within.get()).items.empty());
  EXPECT_EQ(DecodeBencoded("l" + strays + "xe"), nullptr);
  EXPECT_EQ(DecodeBencoded("l" + strays + "i1ee"), nullptr);
}

// Dictionaries of many distinct keys that real programs write: their keys
// crowd a few of the table's buckets (the table hash of such keys varies
// little in its low bits), yet no lookup compares them byte for byte, so they
// cost their tokens and nothing more. Both were refused once, when every
// entry of a key's bucket was charged.
TEST(BencodeTest, ManyDistinctKeysDecode) {
  struct Case {
    const char* format;
    long count;
  } cases[] = {{"key%07ld", 26000}, {"%lx", 32767}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<std::string> keys;
    std::string in = "d";
    for (long i = 0; i < c.count; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, c.format, i);
      keys.emplace_back(key);
      in += std::to_string(keys.back().size()) + ":" + keys.back() + "i" + std::to_string(i) + "e";
    }
    in += "e";
    BencodeStream stream(in);
    auto v = DecodeBencodedValue(stream);
    ASSERT_NE(v, nullptr);
    auto& t = as<TObjectHash>(v.get());
    ASSERT_EQ(t.ItemCount(), c.count);
    for (long i = 0; i < c.count; i += 97) EXPECT_EQ(as_int(t.Get(keys[static_cast<std::size_t>(i)])), i);
    EXPECT_EQ(as_int(t.Get(keys.back())), c.count - 1);
    // The dictionary, each key and each value, the buckets, and a token for
    // each earlier key of an equal table hash (such short keys do collide
    // now and then): nothing for sharing a bucket.
    std::map<std::uint32_t, std::int64_t> of_hash;
    std::int64_t compared = 0;
    for (const auto& k : keys) compared += of_hash[THash::HashKey(k)]++;
    EXPECT_EQ(stream.tokens_spent(), 1 + 2 * static_cast<std::int64_t>(c.count) + kTableBuckets + compared);
    EXPECT_LT(stream.tokens_spent(), kMaxTokens / 8);
  }
}

// Past kSmallTableKeys the decoder finds a repeated key through its own
// index: the later value replaces the earlier one in place, and the info
// span keys added beside "info" are found like any other.
TEST(BencodeTest, RepeatedKeysOfALargeTableReplaceTheirValues) {
  std::string in = "d";
  for (int i = 0; i < 30; ++i) in += "3:k" + std::to_string(10 + i) + "i" + std::to_string(i) + "e";
  in += "3:k15i100e4:infod4:name1:xe3:k39i101e";
  auto v = DecodeBencoded(in + "e");
  ASSERT_NE(v, nullptr);
  auto& t = as<TObjectHash>(v.get());
  EXPECT_EQ(t.ItemCount(), 33);  // 30 keys, "info" and its two span keys
  EXPECT_EQ(as_int(t.Get("k15")), 100);
  EXPECT_EQ(as_int(t.Get("k39")), 101);
  EXPECT_EQ(as_int(t.Get("k10")), 0);
  EXPECT_EQ(as_int(t.Get("_info_start")), static_cast<std::int64_t>(in.find("d4:name")));
  EXPECT_EQ(as_int(t.Get("_info_length")), 11);
  EXPECT_EQ(as_text(as<TObjectHash>(t.Get("info")).Get("name")), "x");
}

// The span keys are the decoder's: an input naming them, after "info" or
// without one, once made the metainfo reader hash bytes of its choosing (or
// point past its end, which the fuzz target traps on).
TEST(BencodeTest, TheInputCannotSetTheInfoSpan) {
  const std::string after = "d4:infod4:name1:xe11:_info_starti999999e12:_info_lengthi3ee";
  auto v = DecodeBencoded(after);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(as_int(as<TObjectHash>(v.get()).Get("_info_start")), 7);
  EXPECT_EQ(as_int(as<TObjectHash>(v.get()).Get("_info_length")), 11);
  auto bare = DecodeBencoded("d4:name1:x11:_info_starti0e12:_info_lengthi3ee");
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(as<TObjectHash>(bare.get()).Exists("_info_start"));
  EXPECT_FALSE(as<TObjectHash>(bare.get()).Exists("_info_length"));
}

TEST(BencodeTest, LongCollidingKeysSpendTheBudget) {
  // Keys of one length whose hashes are all equal share a bucket and are
  // compared byte for byte: with a long common head, that is the costly
  // case. 3000 keys of 4 KiB (12 MiB) stay far below the key cap but
  // charge 3000^2 / 2 * 64 units, past the budget.
  // Each byte shifts the earlier ones 4 bits up, so the hash of a long key
  // is that of its last 16 bytes: the search runs on those.
  const std::string head(4096 - 3, 'a');
  const std::string tail_head(13, 'a');
  std::vector<std::string> keys;
  const std::uint32_t want = THash::HashKey(tail_head + std::string("\x10\x00\x00", 3));
  for (int a = 0; a < 256 && keys.size() < 3000; ++a)
    for (int b = 0; b < 256 && keys.size() < 3000; ++b)
      for (int c = 0; c < 256 && keys.size() < 3000; c += 16) {
        const std::string tail{char(a), char(b), char(c)};
        if (THash::HashKey(tail_head + tail) == want) keys.push_back(head + tail);
      }
  ASSERT_EQ(keys.size(), 3000u);
  for (const auto& k : keys) ASSERT_EQ(THash::HashKey(k), want);
  std::string in = "d";
  for (const auto& k : keys) in += std::to_string(k.size()) + ":" + k + "i0e";
  EXPECT_EQ(DecodeBencoded(in + "e"), nullptr);
  // The same keys a few at a time decode.
  std::string few = "d";
  for (std::size_t i = 0; i < 100; ++i) few += std::to_string(keys[i].size()) + ":" + keys[i] + "i0e";
  auto decoded = DecodeBencoded(few + "e");
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(as<TObjectHash>(decoded.get()).ItemCount(), 100);
}

}  // namespace
}  // namespace nelvo::bt

namespace nelvo::bt {
namespace {

// Bytes the process holds on the heap now (the sanitizer's count under ASan).
std::size_t bencode_heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// "d" + n keys "a", "b", ... each with i0e + "e".
std::string bencode_tiny_dictionary(int n) {
  std::string in = "d";
  for (int i = 0; i < n; ++i) in += std::string("1:") + char('a' + i) + "i0e";
  return in + "e";
}

TEST(BencodeTest, SmallAndBucketedTablesFindTheSameKeys) {
  for (int n : {1, int(kSmallTableKeys), int(kSmallTableKeys) + 1, 26}) {
    SCOPED_TRACE(n);
    auto v = DecodeBencoded(bencode_tiny_dictionary(n));
    ASSERT_NE(v, nullptr);
    auto& t = as<TObjectHash>(v.get());
    EXPECT_EQ(t.Small(), n <= int(kSmallTableKeys));
    EXPECT_EQ(t.ItemCount(), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(as_int(t.Get(std::string(1, char('a' + i)))), 0);
    EXPECT_FALSE(t.Exists("zz"));
    t.Put("a", TIntString::integer(7));  // replaces, never adds
    EXPECT_EQ(as_int(t.Get("a")), 7);
    EXPECT_EQ(t.ItemCount(), n);
  }
}

TEST(BencodeTest, TinyDictionariesTakeMemoryInProportionToTheirBytes) {
  // Each "d1:ai0ee" once made a table of 128 empty buckets (3 KiB from 8
  // bytes): 64 MiB of them would have needed tens of gigabytes.
  constexpr int kCount = 20000;
  std::string in = "l";
  for (int i = 0; i < kCount; ++i) in += bencode_tiny_dictionary(1);
  in += "e";
  const std::size_t before = bencode_heap_in_use();
  auto v = DecodeBencoded(in);
  const std::size_t held = bencode_heap_in_use() - before;
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(as<TObjectList>(v.get()).items.size(), std::size_t{kCount});
  EXPECT_LT(held, 64 * in.size()) << held << " bytes for " << in.size() << " input bytes";
}

// The highest the heap rose above where it stood when the watch began, over
// every allocation of the process (the test runs alone in it). Under the
// sanitizer, through its allocation hooks; elsewhere only what is held at
// the moment peak() is asked.
class HeapPeak {
 public:
  HeapPeak() {
#if defined(__SANITIZE_ADDRESS__)
    static const int installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    (void)installed;
    s_now = 0;
    s_peak = 0;
    s_watching = true;
#else
    m_start = bencode_heap_in_use();
#endif
  }
  ~HeapPeak() { s_watching = false; }
  std::int64_t peak() const {
#if defined(__SANITIZE_ADDRESS__)
    return s_peak.load();
#else
    return static_cast<std::int64_t>(bencode_heap_in_use()) - static_cast<std::int64_t>(m_start);
#endif
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!s_watching) return;
    const std::int64_t now = s_now += static_cast<std::int64_t>(size);
    for (std::int64_t peak = s_peak; now > peak && !s_peak.compare_exchange_weak(peak, now);) {
    }
  }
  static void on_free(const volatile void* p) {
    if (s_watching && p) s_now -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
  }
#else
  std::size_t m_start = 0;
#endif
  static inline std::atomic<bool> s_watching{false};
  static inline std::atomic<std::int64_t> s_now{0}, s_peak{0};
};

// The file list of a torrent of `n` small files in folders of a thousand,
// entry for entry as transmission-create writes it (about 44 bytes each).
std::string tool_made_metainfo(int n) {
  std::string in = "d8:announce27:http://127.0.0.1:1/announce4:infod5:filesl";
  char folder[16], name[32];
  for (int i = 0; i < n; ++i) {
    std::snprintf(folder, sizeof folder, "d%03d", i / 1000);
    std::snprintf(name, sizeof name, "file%06d.bin", i);
    in += "d6:lengthi" + std::to_string(1 + i % 97) + "e4:pathl4:" + folder + "14:" + name + "ee";
  }
  return in + "e4:name4:many12:piece lengthi32768e6:pieces20:" + std::string(20, 'h') + "ee";
}

// A decode holds at most max(16 x its input, 64 MiB), as the decoder counts
// each block before making it, and its count is never below what the heap
// really held. 33.5 MB of empty lists once rose to 954 MB, 6.7 MB of
// nine-key dictionaries to 498 MB; a 4.4 MB torrent of 100,000 files was
// refused under a limit of four times the input.
TEST(BencodeTest, ADecodeHoldsAtMostItsAllocationLimit) {
  constexpr std::size_t kInput = std::size_t{8} << 20;
  const auto repeated = [](const std::string& unit) {
    std::string in = "l", block = unit;
    in.reserve(kInput + 2);
    for (std::size_t n = kInput / unit.size(); n != 0; n >>= 1, block += block)
      if (n & 1) in += block;
    return in + "e";
  };
  std::string files = "d4:infod5:filesl";
  for (int i = 0; i < 5000; ++i)
    files += "d6:lengthi" + std::to_string(1000 + i) + "e4:pathl2:d" + std::to_string(i % 10) + "14:file" +
             std::to_string(100000000 + i) + "ee";
  files += "e4:name3:big12:piece lengthi16384e6:pieces8000:" + std::string(8000, 'h') + "ee";
  std::string long_texts = "l";
  for (int i = 0; i < 200; ++i) long_texts += "5000:" + std::string(5000, static_cast<char>('a' + i % 26));
  long_texts += "e";
  struct Case {
    const char* what;
    std::string input;
    bool decodes;
  };
  const Case cases[] = {
      {"8 MiB of empty lists", repeated("le"), false},
      {"8 MiB of one-key dictionaries", repeated("d1:ai0ee"), false},
      {"8 MiB of nine-key dictionaries", repeated(bencode_tiny_dictionary(9)), false},
      {"a metainfo of 5,000 files", files, true},
      {"100,000 files as transmission-create lists them", tool_made_metainfo(100000), true},
      {"long strings", long_texts, true},
      {"a table of 26 keys in a list", "l" + bencode_tiny_dictionary(26) + "le" + "e", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::int64_t peak = 0;
    BencodeStream stream(c.input);
    {
      HeapPeak heap;
      auto value = DecodeBencodedValue(stream);
      peak = heap.peak();  // the tree still held
      EXPECT_EQ(value != nullptr, c.decodes);
    }
    EXPECT_EQ(stream.allocation_limit(),
              std::max<std::int64_t>(16 * static_cast<std::int64_t>(c.input.size()), std::int64_t{64} << 20));
    EXPECT_LE(stream.allocated(), stream.allocation_limit());
    EXPECT_EQ(stream.exceeded(), !c.decodes);
    EXPECT_LE(peak, stream.allocated());
    EXPECT_GT(stream.allocated(), 0);
  }
}

TEST(BencodeTest, MakingBucketsSpendsTheBudget) {
  // A table past the small form costs its key and value tokens plus the
  // weight of its buckets: list 1, dictionary 1, 9 keys and 9 values, 128.
  const auto budget_left = [](std::int64_t spent) {
    return std::string(static_cast<std::size_t>(kMaxTokens - spent), 'x');
  };
  const std::string nine = bencode_tiny_dictionary(int(kSmallTableKeys) + 1);
  const std::int64_t cost = 1 + 1 + 2 * (std::int64_t(kSmallTableKeys) + 1) + kTableBuckets;
  auto within = DecodeBencoded("l" + budget_left(cost) + nine + "e");
  ASSERT_NE(within, nullptr);
  EXPECT_EQ(as<TObjectList>(within.get()).items.size(), 1u);
  EXPECT_EQ(DecodeBencoded("l" + budget_left(cost - 1) + nine + "e"), nullptr);
  // Eight keys stay small and cost no buckets.
  const std::string eight = bencode_tiny_dictionary(int(kSmallTableKeys));
  EXPECT_NE(DecodeBencoded("l" + budget_left(cost - kTableBuckets - 2) + eight + "e"), nullptr);
  // The two keys an "info" value adds make the buckets too, and pay for them.
  const std::string info7 = "d4:infoi0e" + bencode_tiny_dictionary(7).substr(1);
  EXPECT_EQ(DecodeBencoded("l" + budget_left(1 + 1 + 16 + kTableBuckets - 1) + info7 + "e"), nullptr);
  EXPECT_NE(DecodeBencoded("l" + budget_left(1 + 1 + 16 + kTableBuckets) + info7 + "e"), nullptr);
}

}  // namespace
}  // namespace nelvo::bt
