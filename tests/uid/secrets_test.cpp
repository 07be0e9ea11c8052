// The secret fields at rest: never in the database files or the log in the
// clear, still readable when stored before in the clear, and readable again
// from a copy of the profile on a fresh data root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/registry.h"
#include "sql/table.h"
#include "uid/secrets.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

namespace stdfs = std::filesystem;
using testing::StoreTest;

// Stores known secrets through the store's accessors, then looks for them where they must not
// appear: the raw bytes of the profile and settings files, and the captured log. Reads through the
// accessors must give the clear values back, while reads straight from the location table must
// show the protected form with its ~P1~ mark. Further tests move the profile to another data root,
// change the passphrase under it, and check the sealing functions by themselves. The sample values
// are distinctive, so a hit in a file or the log can only come from a leak.
const char16_t kPassword[] = u"Kx9-storage-pass";
const char16_t kSocks[] = u"socks-Pw-77q";
const char16_t kServiceSecret[] = u"svc-secret-42";
const char kFileKey[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";

// Low byte first, so "K" becomes 4B 00. A plain search for the UTF-8 bytes would miss text held in
// this form.
ByteString utf16le(const ByteString& utf8) {
  ByteString out;
  for (char16_t c : utf8_to_wide(utf8)) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Neither as UTF-8 nor as UTF-16.
void expect_absent(const std::string& haystack, const ByteString& secret, const std::string& where) {
  EXPECT_EQ(haystack.find(secret), std::string::npos) << secret << " in " << where;
  EXPECT_EQ(haystack.find(utf16le(secret)), std::string::npos) << secret << " (UTF-16) in " << where;
}

// The log belongs to the fixture, not to a store, so it gathers the lines of each store that was
// given the sink and can still be searched once that store is gone.
class UidSecrets : public StoreTest {
 protected:
  // The sink is set before open_profile so that lines logged while opening are caught too. The
  // state is set by hand, without running the sign-in machine.
  std::unique_ptr<tuid> open_store() {
    auto store = std::make_unique<tuid>();
    store->log_sink = [this](const std::string& line) { log += line + "\n"; };
    store->open_profile();
    store->state = TUIDState::signed_in;
    return store;
  }
  // Nothing adds L1 beforehand, so the first write has to bring its row into being. The ASSERTs
  // end only this helper; the calling test runs on after a failure.
  void store_secrets(tuid& store) {
    ASSERT_TRUE(store.set_location_value(u"L1", "password", WideString(kPassword)));
    ASSERT_TRUE(store.set_location_value(u"L1", "socks_password", WideString(kSocks)));
    ASSERT_TRUE(store.set_location_value(u"L1", "secret", WideString(kServiceSecret)));
    TYOXCryptoRecord r;
    r.original = "orig";
    r.crypto = "enc";
    r.key = kFileKey;
    r.encrypted = true;
    r.size = 10;
    store.add_crypto_record(r);
    ASSERT_TRUE(store.identity_key());
  }
  void expect_secrets(tuid& store) {
    EXPECT_EQ(store.location_value(u"L1", "password"), Variant(WideString(kPassword)));
    EXPECT_EQ(store.location_value(u"L1", "socks_password"), Variant(WideString(kSocks)));
    EXPECT_EQ(store.location_value(u"L1", "secret"), Variant(WideString(kServiceSecret)));
    TYOXCryptoRecord r;
    // The crypto record is read by number, so it must be the first one in the registry.
    ASSERT_TRUE(store.crypto_record_at(0, r));
    EXPECT_EQ(r.key, kFileKey);
  }
  std::string log;
};

TEST_F(UidSecrets, NeverInTheFilesOrTheLogInTheClear) {
  auto store = open_store();
  store_secrets(*store);
  expect_secrets(*store);
  // A write that fails (a field the table lacks) logs the table, not the value.
  EXPECT_FALSE(store->set_location_value(u"L1", "no_such_field", WideString(kPassword)));
  EXPECT_NE(log.find("location"), std::string::npos);
  {
    // The table is read directly because location_value would return the opened value and hide
    // what is stored. The block ends the lock before the store is reset below.
    auto guard = store->lock();
    sql::TVFSTable* t = StoreInternals::find_table(*store, "location");
    t->First();
    EXPECT_EQ(t->FieldByName("password").AsString().rfind("~P1~", 0), 0u);
  }
  // Both paths come from the store, so they are taken before it is destroyed; the files are read
  // only afterwards.
  const std::string profile = store->profile_file();
  const std::string settings = StoreInternals::settings_file(*store);
  store.reset();
  for (const std::string& file : {profile, settings}) {
    const std::string bytes = file_bytes(file);
    // An empty file would let each absence check pass without proving anything.
    ASSERT_FALSE(bytes.empty());
    for (const ByteString& s : {wide_to_utf8(kPassword), wide_to_utf8(kSocks), wide_to_utf8(kServiceSecret), ByteString(kFileKey)}) {
      expect_absent(bytes, s, file);
    }
  }
  // The failed write above carried kPassword, so this also covers the error path.
  for (const ByteString& s : {wide_to_utf8(kPassword), wide_to_utf8(kSocks), wide_to_utf8(kServiceSecret), ByteString(kFileKey)}) {
    expect_absent(log, s, "the log");
  }
}

TEST_F(UidSecrets, ClearValuesAreReadAndProtectedAtTheNextWrite) {
  auto store = open_store();
  // Creates the L1 row, so that First() below has a row to edit.
  ASSERT_TRUE(store->set_location_value(u"L1", "alias", WideString(u"old")));
  {
    // What an earlier version left: the password in the clear.
    auto guard = store->lock();
    sql::TVFSTable* t = StoreInternals::find_table(*store, "location");
    t->First();
    t->Edit();
    t->FieldByName("password").SetAsString("plain-old");
    t->Post();
  }
  EXPECT_EQ(store->location_value(u"L1", "password"), Variant(WideString(u"plain-old")));
  // Reading a clear value works without the mark; it is the next write through the accessor that
  // turns the field into the protected form.
  ASSERT_TRUE(store->set_location_value(u"L1", "password", WideString(u"plain-new")));
  EXPECT_EQ(store->location_value(u"L1", "password"), Variant(WideString(u"plain-new")));
  // Declared after the store, so at the end of the test the lock is released before the store
  // goes.
  auto guard = store->lock();
  sql::TVFSTable* t = StoreInternals::find_table(*store, "location");
  t->First();
  EXPECT_EQ(t->FieldByName("password").AsString().rfind("~P1~", 0), 0u);
}

TEST_F(UidSecrets, ACopyOfTheProfileOpensOnAFreshDataRoot) {
  // The copy lies in the first root, which outlives the switch to the fresh one.
  std::string copy = (root.path() / "profile-copy.vfs").string();
  {
    auto store = open_store();
    store_secrets(*store);
    const std::string profile = store->profile_file();
    store.reset();
    stdfs::copy_file(profile, copy);
    stdfs::remove(profile);
  }
  nelvo::testing::TempDir fresh;
  // Must come before the next store is made, since profile_file() has to name a place under the
  // fresh root.
  point_at(fresh);
  {
    tuid store;
    // The copy has to be in place before open_profile, or the store would not open the copied
    // data.
    stdfs::copy_file(copy, store.profile_file());
    store.open_profile();
    store.state = TUIDState::signed_in;
    expect_secrets(store);
  }
  // Another passphrase of the user's own: the protected values do not open,
  // and nothing of them is shown.
  auto registry = platform::RegistryStore::open(platform::Hive::current_user);
  ASSERT_TRUE(registry);
  // Set before the next store is constructed, so that it takes this passphrase for the same
  // profile file.
  ASSERT_TRUE(registry->set_value(u"SOFTWARE\\Nelvo\\Profile", u"Passphrase",
                                  platform::RegValue::of_string(u"my own passphrase")));
  {
    tuid store;
    store.log_sink = [this](const std::string& line) { log += line + "\n"; };
    store.open_profile();
    store.state = TUIDState::signed_in;
    EXPECT_EQ(store.profile_passphrase(), u"my own passphrase");
    // A value that does not open reads as empty text, so neither the sealed form nor an error
    // reaches the caller.
    EXPECT_EQ(store.location_value(u"L1", "password"), Variant(WideString()));
    EXPECT_NE(log.find("does not open"), std::string::npos);
    EXPECT_FALSE(store.identity_key());  // never replaced by a new one
    // Written again under the new passphrase, it reads back.
    ASSERT_TRUE(store.set_location_value(u"L1", "password", WideString(u"again")));
    EXPECT_EQ(store.location_value(u"L1", "password"), Variant(WideString(u"again")));
  }
}

TEST(UidSecretForm, SealsAndRefusesTampering) {
  const ByteString key = secrets::derive_key(u"pass");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(secrets::derive_key(u"pass"), key);
  EXPECT_NE(secrets::derive_key(u"Pass"), key);
  const ByteString sealed = secrets::protect(key, "0123456789ABCDEF0123456789ABCDEF");
  // The 32 characters of a file key grow to 84, of which the ~P1~ mark takes four.
  EXPECT_EQ(sealed.size(), 84u);  // a file key fits its column of 128
  EXPECT_NE(secrets::protect(key, "x"), secrets::protect(key, "x"));  // a fresh nonce each time
  EXPECT_EQ(secrets::unprotect(key, sealed), ByteString("0123456789ABCDEF0123456789ABCDEF"));
  ByteString tampered = sealed;
  // Index 10 lies past the mark, in the sealed body, and the choice between A and B guarantees
  // that the character really changes.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(secrets::unprotect(key, tampered));
  EXPECT_FALSE(secrets::unprotect(secrets::derive_key(u"other"), sealed));
  // These cover a mark with nothing after it, malformed or too short bodies, and text with no
  // mark. The last is refused here too, so clear values left in a table cannot be read through
  // unprotect alone.
  for (const char* bad : {"~P1~", "~P1~@@@@", "~P1~AAA", "~P1~AAAA", "plain"}) {
    EXPECT_FALSE(secrets::unprotect(key, bad)) << bad;
  }
  // An empty value is sealed like another and opens to empty text, which stays distinct from a
  // refusal.
  EXPECT_EQ(secrets::unprotect(key, secrets::protect(key, "")), ByteString());
}

}  // namespace
}  // namespace nelvo::uid
