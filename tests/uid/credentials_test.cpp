// The profile's sign-in credentials in the per-user store: one profile a
// computer, a wrong name or password refused alike, only a salted verifier
// kept, and a damaged stored value refusing every sign-in.
#include <gtest/gtest.h>

#include "platform/registry.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

class Credentials : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    tuid::credential_iterations = 1000;
    store = std::make_unique<tuid>();
  }
  void TearDown() override {
    store.reset();
    StoreTest::TearDown();
  }
  std::string stored() {
    auto reg = platform::RegistryStore::open(platform::Hive::current_user);
    auto v = reg->value(u"SOFTWARE\\Nelvo\\Profile", u"Credentials");
    return v && *v ? wide_to_utf8((*v)->text) : std::string();
  }
  void store_raw(const std::string& text) {
    auto reg = platform::RegistryStore::open(platform::Hive::current_user);
    ASSERT_TRUE(reg->set_value(u"SOFTWARE\\Nelvo\\Profile", u"Credentials",
                               platform::RegValue::of_string(utf8_to_wide(text))));
  }
  std::unique_ptr<tuid> store;
};

TEST_F(Credentials, RegisterThenSignInWithTheSameNameAndPassword) {
  EXPECT_FALSE(store->has_credentials());
  EXPECT_EQ(store->check_credentials(u"ann", u"pw"), u"This computer has no profile yet. Create one first.");
  ASSERT_EQ(store->register_credentials(u"ann", u"correct horse"), u"");
  const WideString pin = store->alias;
  EXPECT_EQ(pin.size(), 8u);
  // The form routers take a named login under.
  EXPECT_TRUE(tuid::is_valid_pin(pin)) << wide_to_utf8(pin);
  EXPECT_EQ(store->user_name, u"ann");
  // Only a salted verifier is kept: not the password, nor its plain hash.
  const std::string text = stored();
  EXPECT_EQ(text.find("correct horse"), std::string::npos);
  EXPECT_TRUE(text.starts_with("v1\n" + wide_to_utf8(pin) + "\npbkdf2-sha256$1000$")) << text;
  EXPECT_EQ(store->register_credentials(u"bob", u"other"),
            u"This computer already has a profile. Sign in with its username.");

  // A second store (the next start) signs in to the same uid.
  store.reset();
  store = std::make_unique<tuid>();
  EXPECT_EQ(store->alias, u"anonymous");
  for (const auto& [user, password] : std::vector<std::pair<WideString, WideString>>{
           {u"ann", u"correct horsE"}, {u"Ann", u"correct horse"}, {u"ann", u""}, {u"", u"correct horse"}}) {
    EXPECT_NE(store->check_credentials(user, password), u"");
    EXPECT_EQ(store->alias, u"anonymous");
  }
  EXPECT_EQ(store->check_credentials(u"ann", u"correct horse"), u"");
  EXPECT_EQ(store->alias, pin);
  // The remembered credentials are what the lock compares.
  int refused = 0;
  store->on_lock_refused = [&](tuid&) { ++refused; };
  store->state = TUIDState::signed_in;
  store->lock_with_credentials(u"ann", u"correct horse");
  EXPECT_EQ(refused, 0);
  store->lock_with_credentials(u"ann", u"wrong");
  EXPECT_EQ(refused, 1);
}

TEST_F(Credentials, NewCredentialsOutsideTheLimitsAreRefused) {
  EXPECT_EQ(store->register_credentials(WideString(65, u'a'), u"pw"), u"The username is longer than 64 characters.");
  EXPECT_EQ(store->register_credentials(u"a\nb", u"pw"), u"The username holds a character that cannot be typed.");
  EXPECT_EQ(store->register_credentials(u"ann", WideString(257, u'p')),
            u"The password is longer than 256 characters.");
  EXPECT_FALSE(store->has_credentials());
  // Not signed in: nothing to change.
  EXPECT_EQ(store->change_credentials(u"pw", u"ann", u"new"), u"No profile is signed in.");
}

TEST_F(Credentials, DamagedStoredValuesRefuseEverySignIn) {
  const std::string salt(32, 'a');
  for (const std::string& text :
       {std::string("v2\nABCDEFGH\npbkdf2-sha256$1000$") + salt + "$" + std::string(64, '0') + "\nann",
        std::string("v1\nABC\npbkdf2-sha256$1000$") + salt + "$" + std::string(64, '0') + "\nann",
        std::string("v1\nABCDEFGH\nmd5$00\nann"),
        std::string("v1\nABCDEFGH\npbkdf2-sha256$99999999999$") + salt + "$" + std::string(64, '0') + "\nann",
        std::string("v1\nABCDEFGH\npbkdf2-sha256$0$") + salt + "$" + std::string(64, '0') + "\nann",
        std::string("v1\nABCDEFGH\npbkdf2-sha256$1000$") + salt + "$00\nann", std::string("v1\nABCDEFGH\n")}) {
    store_raw(text);
    EXPECT_FALSE(store->credentials_match(u"ann", u"")) << text;
    EXPECT_NE(store->check_credentials(u"ann", u"x"), u"") << text;
    EXPECT_EQ(store->alias, u"anonymous");
  }
}

}  // namespace
}  // namespace nelvo::uid
