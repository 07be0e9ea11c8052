// The uri and crypto registries and the test whether an overlay address
// names this computer.
#include <gtest/gtest.h>

#include "core/os.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

// Exercises the signed-in store's lookups by name: uri entries are found by the last part of a
// path, a location address is compared with this machine's id, and crypto rows are updated by name
// or by row number. Rows are numbered from 0 in the order they were added, and the expectations
// rest on that order. The crypto test also listens to on_storage_usage, so it sees both what an
// update stored and whether it reported a total.
class Registries : public testing::SignedInStoreTest {};

TEST_F(Registries, UriEntriesAreFoundByTheirFileNames) {
  store->add_uri_entry({u"L1", u"/home/ann/Pictures/cat.jpg", u"/store/x/0AF3.bin"});
  store->add_uri_entry({u"L1", u"/elsewhere/cat.jpg", u"/store/y/9999.bin"});  // the same name: one row
  store->add_uri_entry({u"L2", u"/home/ann/dog.png", u"/store/x/77AA.bin"});
  EXPECT_EQ(store->find_uri_entry(u"/any/folder/cat.jpg"), 0);
  EXPECT_EQ(store->find_uri_entry(u"/store/z/77AA.bin"), 1);
  EXPECT_EQ(store->find_uri_entry(u"/nope.txt"), -1);
  TYOXURIRegistry r;
  ASSERT_TRUE(store->uri_entry_at(1, r));
  EXPECT_EQ(r.original, u"dog.png");
  EXPECT_EQ(r.obfuscated, u"77AA.bin");
  EXPECT_EQ(r.location, u"L2");
  TYOXURIRegistry untouched{u"keep", u"keep", u"keep"};
  EXPECT_FALSE(store->uri_entry_at(5, untouched));
  EXPECT_EQ(untouched.location, u"keep");
}

TEST_F(Registries, OwnLocationAddresses) {
  core::tos os;
  const WideString id = os.machine_id(0);
  store->add_location(id);
  WideString lower = id;
  // Only A to F change, so an id made of digits alone stays equal to its lower form; that is why
  // the table expects lower == id instead of plain false.
  for (char16_t& c : lower) c = static_cast<char16_t>(c >= u'A' && c <= u'F' ? c - u'A' + u'a' : c);
  struct Case {
    WideString text;
    bool own;
  };
  // The scheme matches in any letter case and surrounding quotes or a trailing path are tolerated,
  // but the id itself must match whole and in its own case.
  const Case cases[] = {
      {u"kzar://" + id, true},
      {u"KZAR://" + id, true},
      {u"\"kZaR://" + id + u"\"", true},
      {u"'kzar://" + id + u"/files'", true},
      {u"kzar://" + lower, lower == id},
      {u"kzar://" + id.substr(0, 15), false},
      {u"http://" + id, false},
      {u"kzar://0000000000000000", id == u"0000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(store->is_own_location_uri(c.text), c.own) << wide_to_utf8(c.text);
}


// An update overwrites the row the record's name finds and tells the new
// total of the enciphered sizes; a record no row answers to, and a row
// number past the last, change nothing and tell nothing.
TEST_F(Registries, ACryptoUpdateChangesOnlyARowThatIsThere) {
  std::vector<std::int64_t> told;
  store->on_storage_usage = [&](void*, std::int64_t total) { told.push_back(total); };
  auto record = [](const char* name, std::int64_t size, bool encrypted) {
    TYOXCryptoRecord r;
    r.algorithm = 1;
    r.original = std::string("orig-") + name;
    r.crypto = name;
    r.key = "00112233445566778899AABBCCDDEEFF";
    r.encrypted = encrypted;
    r.size = size;
    return r;
  };
  ASSERT_TRUE(store->add_crypto_record(record("piece-a", 100, true)));
  ASSERT_TRUE(store->add_crypto_record(record("piece-b", 20, false)));
  // Drops whatever the two adds reported, so the list holds totals from updates alone.
  told.clear();
  auto rows = [&] {
    std::vector<std::string> out;
    TYOXCryptoRecord r;
    // Row numbers have no gaps: the first one that yields no record ends the list.
    for (int n = 0; store->crypto_record_at(n, r); ++n)
      out.push_back(r.crypto + ":" + std::to_string(r.size) + (r.encrypted ? ":enc" : ""));
    return out;
  };

  store->update_crypto_record(record("piece-b", 300, true));
  EXPECT_EQ(rows(), (std::vector<std::string>{"piece-a:100:enc", "piece-b:300:enc"}));
  EXPECT_EQ(told, std::vector<std::int64_t>{400});

  store->update_crypto_record(record("piece-c", 7, true));
  EXPECT_FALSE(store->update_crypto_record(5, record("piece-d", 9, true)));
  EXPECT_EQ(rows(), (std::vector<std::string>{"piece-a:100:enc", "piece-b:300:enc"}));
  EXPECT_EQ(told, std::vector<std::int64_t>{400});

  // The total sums the sizes of all rows whatever their encrypted flag: 50 + 300 = 350, although
  // piece-a is now marked as not encrypted.
  EXPECT_TRUE(store->update_crypto_record(0, record("piece-a", 50, false)));
  EXPECT_EQ(rows(), (std::vector<std::string>{"piece-a:50", "piece-b:300:enc"}));
  EXPECT_EQ(told, (std::vector<std::int64_t>{400, 350}));
}

}  // namespace
}  // namespace nelvo::uid
