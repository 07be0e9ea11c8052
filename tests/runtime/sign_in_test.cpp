// The login window's sign-in steps on a real profile store in a sandbox:
// the registration waits for the overlay on the driven clock, and every
// refused step leaves the store as it was.
#include "runtime/sign_in.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "uid/uid_fixture.h"

namespace nelvo::runtime {
namespace {

class SignInStepsTest : public uid::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = std::make_unique<uid::tuid>();
    store->neighbours.on_line = [this] { return on_line; };
    steps = std::make_unique<SignInSteps>(*store, UserNames::pins);
  }
  void TearDown() override {
    steps.reset();
    store.reset();
    StoreTest::TearDown();
  }
  // Refused, with the store still idle and nobody named.
  void expect_refused(const SignInSteps::Result& r, const char* what) {
    EXPECT_FALSE(r.has_value()) << what;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << what;
    }
    EXPECT_EQ(store->alias, u"anonymous") << what;
  }

  bool on_line = false;
  std::unique_ptr<uid::tuid> store;
  std::unique_ptr<SignInSteps> steps;
};

TEST_F(SignInStepsTest, ARegistrationIsAuthorizedOnceTheOverlayIsOnLine) {
  ASSERT_TRUE(steps->register_user(u"1a2b3c4d", u"pw"));
  EXPECT_EQ(store->state, uid::TUIDState::reconnecting);
  EXPECT_EQ(store->alias, u"1a2b3c4d");
  clock->advance(SignInSteps::kWatchMs * 5);
  EXPECT_EQ(store->state, uid::TUIDState::reconnecting);
  EXPECT_TRUE(steps->registering());
  on_line = true;
  clock->advance(SignInSteps::kWatchMs);
  EXPECT_EQ(store->state, uid::TUIDState::authorized);
  EXPECT_FALSE(steps->registering());

  // The login page put the store back to 0 meanwhile: the watch ends and
  // moves nothing.
  store->state = uid::TUIDState::ready;
  store->alias = u"anonymous";
  ASSERT_TRUE(steps->register_user(u"5e6f7g8h", u"pw"));
  store->state = uid::TUIDState::ready;
  clock->advance(SignInSteps::kWatchMs * 2);
  EXPECT_EQ(store->state, uid::TUIDState::ready);
  EXPECT_FALSE(steps->registering());
}

TEST_F(SignInStepsTest, RefusedStepsLeaveTheStoreAsItWas) {
  for (const char16_t* name : {u"alice", u"1a2b3c4", u"a1b2c3d4", u"1a2b3c4d5", u""}) {
    expect_refused(steps->register_user(name, u"pw"), wide_to_utf8(name).c_str());
    expect_refused(steps->sign_in(name, u"pw"), wide_to_utf8(name).c_str());
    EXPECT_EQ(store->state, uid::TUIDState::ready);
  }
  expect_refused(steps->sign_out(), "nobody signed in");

  // Busy: a sign-in under way, and a sign-out whose last step is pending.
  store->state = uid::TUIDState::connecting;
  expect_refused(steps->sign_in(u"1a2b3c4d", u"pw"), "state 2");
  EXPECT_EQ(store->state, uid::TUIDState::connecting);
  store->state = uid::TUIDState::ready;
  store->start_sign_out_timer();
  expect_refused(steps->sign_in(u"1a2b3c4d", u"pw"), "sign-out finishing");
  expect_refused(steps->register_user(u"1a2b3c4d", u"pw"), "sign-out finishing");
  store->sign_out_timer.set_enabled(false);

  // A backup of this computer's profile: no registration over it; its user
  // signs in.
  std::ofstream(store->sync_file(), std::ios::binary) << "backup";
  expect_refused(steps->register_user(u"1a2b3c4d", u"pw"), "profile kept");
  EXPECT_EQ(store->state, uid::TUIDState::ready);
  ASSERT_TRUE(steps->sign_in(u"1a2b3c4d", u"pw"));
  EXPECT_EQ(store->state, uid::TUIDState::searching_local);
  EXPECT_EQ(store->alias, u"1a2b3c4d");
}

}  // namespace
}  // namespace nelvo::runtime
