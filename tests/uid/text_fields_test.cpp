// Texts a person types or a peer sends, stored in every text field that a
// window or a peer fills: each reads back byte for byte, or the write is
// refused whole and the store keeps what it held. A column keeps as many
// UTF-8 bytes as its size; a secret takes its protected form's size.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/util.h"
#include "uid/secrets.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

using testing::SignedInStoreTest;

WideString repeat(const WideString& unit, std::size_t n) {
  WideString out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::size_t utf8_size(const WideString& w) { return wide_to_utf8(w).size(); }

// The size of a secret's protected form: the mark and the Base64 text of
// nonce, ciphertext and tag.
std::size_t protected_size(const WideString& w) {
  const std::size_t blob = 12 + utf8_size(w) + 16;
  return secrets::kMark.size() + 4 * ((blob + 2) / 3);
}

// The values every field is tried with. `bytes` is the column's size and
// `fill` what a text of exactly that stored size is made of.
std::vector<WideString> values_for(std::size_t bytes, bool secret) {
  // The longest plain text whose stored form still fits.
  std::size_t fit = bytes;
  if (secret) {
    while (fit > 0 && protected_size(repeat(u"p", fit)) > bytes) --fit;
  }
  return {
      u"АлександраВикторовна",                              // 20 Cyrillic letters, 40 bytes
      u"/home/用户/" + repeat(u"文件夹", 32) + u"/照片",  // a CJK path of 108 characters
      u"Hi 😀🎉 ok",                                           // emoji (4 bytes each)
      repeat(u"😀", 8),                                      // 32 bytes of emoji
      repeat(u"p", 200),                                     // an over-long password
      repeat(u"a", fit),                                     // exactly full
      repeat(u"a", fit - 1) + u"é",                          // full but for half a character
      repeat(u"a", fit - 1) + u"😀",                         // a 4-byte character across the end
      WideString(),
  };
}

struct Field {
  const char* name;
  std::size_t bytes;
  bool secret;
  std::function<bool(tuid&, const WideString&)> set;
  std::function<Variant(tuid&)> get;
  std::function<int(tuid&)> rows;  // rows of the table, to see nothing was appended
};

int table_rows(tuid& s, const char* table) {
  auto guard = s.lock();
  StoreTable* t = s.table_at(s.table_index(table));
  return t ? t->record_count() : -1;
}

Variant last_field(tuid& s, const char* table, const char* field) {
  auto guard = s.lock();
  StoreTable* t = s.table_at(s.table_index(table));
  const int n = t ? t->record_count() : 0;
  return n > 0 ? t->field(n - 1, field) : Variant{};
}

Field profile(const char* key) {
  return {key, 64, false, [key](tuid& s, const WideString& v) { return s.set_profile_value(key, v); },
          [key](tuid& s) { return s.profile_value(key); }, [](tuid& s) { return table_rows(s, "profile"); }};
}

Field location(const char* field, std::size_t bytes, bool secret = false) {
  return {field, bytes, secret,
          [field](tuid& s, const WideString& v) { return s.set_location_value(u"L1", field, v); },
          [field](tuid& s) { return s.location_value(u"L1", field); },
          [](tuid& s) { return table_rows(s, "location"); }};
}

Field contact(const char* field, std::size_t bytes) {
  return {field, bytes, false,
          [field](tuid& s, const WideString& v) {
            // A value goes only into a row that is there.
            if (!s.contact_exists(u"1a2b3c4d")) s.add_contact(u"1a2b3c4d", u"1a2b3c4d", true, 0, {});
            return s.set_contact_value(u"1a2b3c4d", field, v);
          },
          [field](tuid& s) { return s.contact_value(u"1a2b3c4d", field); },
          [](tuid& s) { return table_rows(s, "contact"); }};
}

TEST_F(SignedInStoreTest, EveryTypedTextRoundTripsOrIsRefusedWhole) {
  const std::vector<Field> fields = {
      profile("alias"),
      profile("text"),
      profile("notes"),
      location("alias", 32),
      location("uri", 256),
      location("username", 64),
      location("password", 256, true),
      location("socks_username", 64),
      location("socks_password", 256, true),
      location("key", 256),
      location("secret", 256, true),
      contact("alias", 32),
      contact("text", 128),
      contact("notes", 256),
  };
  std::vector<std::string> log;
  store->log_sink = [&](const std::string& line) { log.push_back(line); };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const WideString first = u"first";
    ASSERT_TRUE(f.set(*store, first));
    WideString held = first;
    for (const WideString& v : values_for(f.bytes, f.secret)) {
      SCOPED_TRACE(wide_to_utf8(v));
      const std::size_t stored = f.secret && !v.empty() ? protected_size(v) : utf8_size(v);
      const int rows = f.rows(*store);
      const bool ok = f.set(*store, v);
      EXPECT_EQ(ok, stored <= f.bytes) << stored << " bytes into " << f.bytes;
      if (ok) held = v;
      const Variant back = f.get(*store);
      // An empty text reads back as the field's default.
      if (!held.empty()) {
        EXPECT_EQ(back, Variant(held));
      }
      EXPECT_EQ(f.rows(*store), rows);
    }
  }
  // A refusal names the column, never the value: it may be a secret.
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("profile.data_value"), std::string::npos) << log.front();
  for (const std::string& line : log) {
    EXPECT_EQ(line.find("pppppppp"), std::string::npos) << line;
    EXPECT_EQ(line.find("Александра"), std::string::npos) << line;
  }
}

TEST_F(SignedInStoreTest, ARefusedTextAddsNoRow) {
  store->log_sink = [](const std::string&) {};
  const WideString long_alias = repeat(u"Ж", 17);  // 34 bytes into 32
  EXPECT_FALSE(store->set_location_value(u"L9", "alias", long_alias));
  EXPECT_FALSE(store->location_exists(u"L9"));
  EXPECT_EQ(store->location_count(), 0);
  EXPECT_FALSE(store->set_location_value_at(0, "alias", long_alias));
  EXPECT_EQ(store->location_count(), 0);

  // A peer's contact with an over-long alias, and a message and a group
  // name beyond their columns: nothing is appended.
  store->add_contact(u"1a2b3c4d", long_alias, true, 0, u"hello");
  EXPECT_EQ(store->contact_count(true), 0);
  const int messages = table_rows(*store, "message");
  store->add_message(1, u"1a2b3c4d", "m1", 0, 0, repeat(u"語", 86), u"_");  // 258 bytes into 256
  EXPECT_EQ(table_rows(*store, "message"), messages);
  store->add_message(1, u"1a2b3c4d", "m2", 0, 0, repeat(u"語", 85), u"_");  // 255 bytes: kept
  EXPECT_EQ(last_field(*store, "message", "msg"), Variant(repeat(u"語", 85)));
  store->add_group(repeat(u"Группа", 11), false);  // 132 bytes into 128
  EXPECT_EQ(store->group_count(true), 0);
  store->add_group(u"Семья 👪", false);
  EXPECT_EQ(store->group_value_at(0, "name"), Variant(WideString(u"Семья 👪")));

  // Rows appended through the row accessor are refused the same way.
  {
    auto guard = store->lock();
    StoreTable* rows = store->table_at(store->table_index("favorite"));
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->append({{"name", Variant(repeat(u"写真", 43))}}), -1);  // 258 bytes into 256
    EXPECT_EQ(rows->record_count(), 0);
    ASSERT_EQ(rows->append({{"name", Variant(repeat(u"写真", 42))}}), 0);
    rows->set_field(0, "name", Variant(repeat(u"写真", 50)));
    EXPECT_EQ(rows->field(0, "name"), Variant(repeat(u"写真", 42)));
  }
}

}  // namespace
}  // namespace nelvo::uid
