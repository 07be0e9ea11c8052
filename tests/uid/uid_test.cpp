#include "uid/uid.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os.h"

namespace nelvo::uid {
namespace {

const Variant kFalse = false;
const Variant kTrue = true;
Variant integer(std::int64_t v) { return v; }
Variant text(const char16_t* t) { return WideString(t); }

TEST(UidSchema, DefaultsOfBothSchemas) {
  struct Case {
    bool settings;
    const char* path;
    Variant expected;
  };
  const Case cases[] = {
      {true, "config/app_update", kTrue},
      {true, "config/thumb_size", integer(96)},
      {true, "config/fthumb_size", integer(66)},
      {true, "config/left_1", kFalse},  // declared without a default
      {true, "config/left_2", integer(0)},
      {true, "config/audio_infobox_warning", kTrue},
      {true, "config/id2_firewalled", kFalse},
      {true, "config/dhtport_5", integer(0)},
      {true, "config/background_3", text(u"")},
      {true, "config/APP_UPDATE", kFalse},  // names match with case
      {true, "config/no_such_key", kFalse},
      {true, "nosuchtable/x", kFalse},
      {true, "apps/app_id", integer(0)},
      {true, "config/indexed", kFalse},
      {true, "apps/indexed", kTrue},
      {false, "profile/alias", text(u"Anonymous")},
      {false, "location/alias", text(u"Unknown")},
      {false, "location/max_connections", integer(25)},
      {false, "location/more_resource_use_on_idle", kTrue},
      {false, "contact/ocp", kTrue},
      {false, "group/name", text(u"")},
      {false, "config/app_update", kFalse},  // not in the profile schema
      {false, "no slash", kFalse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema_default(c.settings, c.path), c.expected) << c.path;
  }
}

class UidTest : public ::testing::Test {
 protected:
  core::ScopedManualClock m_clock;
};

TEST_F(UidTest, ThreadSetsReadyAndDestructorSetsTheProcessFlag) {
  std::atomic<std::uint8_t> flag{0};
  {
    tuid store;
    store.Start();
    store.process_flag = &flag;
    store.WaitFor();
    EXPECT_TRUE(store.ready);
    EXPECT_EQ(store.alias, u"anonymous");
    EXPECT_FALSE(store.signed_in);
    EXPECT_EQ(core::apps_table() != nullptr, true);
  }
  EXPECT_EQ(flag.load(), 1);
  EXPECT_EQ(core::apps_table(), nullptr);
  tuid suspended;
  EXPECT_FALSE(suspended.ready);
}

TEST_F(UidTest, ConfigValuesFallBackToDefaultsAndAreStamped) {
  tuid store;
  EXPECT_EQ(store.config_value("app_update"), kTrue);
  store.set_config_value("app_update", false);
  EXPECT_EQ(store.config_value("app_update"), kFalse);
  store.set_config_value("id2_firewalled", true);
  store.set_config_value("id2_firewalled", true);  // edits the same row
  EXPECT_EQ(store.config_value("id2_firewalled"), kTrue);
  auto guard = store.lock();
  MemoryTable* config = store.table_at(store.table_index("config"));
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->record_count(), 2);
  EXPECT_EQ(config->field(1, "_upd_"), Variant(core::local_unix_seconds()));
  EXPECT_EQ(config->field(1, "_del_"), integer(0));
}

TEST_F(UidTest, ProfileAnswersDependOnSignIn) {
  tuid store;
  const WideString machine = u"00C1800C00000000";
  EXPECT_EQ(store.location_value(machine, "socks_port"), kFalse);
  EXPECT_EQ(store.group_count(), -1);
  EXPECT_EQ(store.profile_value("alias"), text(u"Anonymous"));
  EXPECT_EQ(store.contact_value(u"PIN1", "status"), integer(0));
  EXPECT_FALSE(store.sign_out());

  for (std::uint8_t state : {2, 7, 9, 11}) {
    store.sign_in_state = state;
    EXPECT_EQ(store.location_value(machine, "max_connections"), integer(25)) << int(state);
    EXPECT_EQ(store.group_count(), 0);
  }
  {
    auto guard = store.lock();
    MemoryTable* location = store.table_at(store.table_index("location"));
    location->append({{"location_id", machine}, {"socks_ip", text(u"10.0.0.1")}});
    MemoryTable* group = store.table_at(store.table_index("group"));
    group->append({{"group_id", text(u"g1")}, {"name", text(u"Old")}, {"_del_", integer(1700000000)}});
    group->append({{"group_id", text(u"g2")}, {"name", text(u"Friends")}});
  }
  EXPECT_EQ(store.location_value(machine, "socks_ip"), text(u"10.0.0.1"));
  EXPECT_EQ(store.location_value(u"other", "socks_ip"), text(u""));
  EXPECT_EQ(store.group_count(), 1);
  EXPECT_EQ(store.group_count(false), 2);
  EXPECT_EQ(store.group_value_at(0, "name"), text(u"Friends"));
  EXPECT_EQ(store.group_value_at(0, "name", false), text(u"Old"));
  EXPECT_EQ(store.group_value_at(5, "name"), text(u""));

  store.set_profile_value("avatar_available", true);
  EXPECT_EQ(store.profile_value("avatar_available"), kTrue);
  store.set_contact_value(u"PIN1", "avatar_key", text(u"secret"));
  EXPECT_TRUE(store.contact_exists(u"PIN1"));
  EXPECT_FALSE(store.contact_exists(u"PIN1", true));
  EXPECT_EQ(store.contact_value(u"PIN1", "avatar_key"), text(u"secret"));
  EXPECT_EQ(store.contact_value(u"PIN1", "ocp"), kTrue);
  store.alias = u"PIN1";
  EXPECT_FALSE(store.contact_exists(u"PIN1"));  // the user's own alias

  store.signed_in = true;
  store.open_profile = 1;
  EXPECT_TRUE(store.sign_out());
  EXPECT_EQ(store.sign_in_state.load(), 10);
  EXPECT_FALSE(store.signed_in);
  EXPECT_EQ(store.open_profile.load(), 0);
  EXPECT_TRUE(store.sign_out());  // already signing out
}

TEST_F(UidTest, AppsTableServesTheHeartbeatQuestions) {
  tuid store;
  core::tos os;
  const std::int64_t now = core::local_unix_seconds();
  {
    auto guard = store.lock();
    MemoryTable* apps = store.table_at(store.table_index("apps"));
    ASSERT_NE(apps, nullptr);
    apps->append({{"app_id", integer(0)}, {"_upd_", integer(now)}, {"status", integer(1)}, {"quit", integer(0)}});
    apps->append({{"app_id", integer(2)}, {"_upd_", integer(now - 2)}, {"_del_", Variant{}},
                  {"status", integer(1)}, {"quit", integer(0)}});
  }
  EXPECT_EQ(os.running_app_count(), 2);
  EXPECT_TRUE(os.check_app_running(2, true, true, true));
  {
    auto guard = store.lock();
    MemoryTable* apps = store.table_at(store.table_index("apps"));
    EXPECT_EQ(apps->field(1, "status"), integer(0));
    EXPECT_EQ(apps->field(1, "quit"), integer(1));
    EXPECT_EQ(apps->field(1, "_upd_"), integer(now - 2));  // tos's posts stamp nothing
  }
  os.clear_app_heartbeat(0);
  EXPECT_FALSE(os.check_app_running(0, false, false, false));
  m_clock->advance(4000);
  EXPECT_EQ(os.running_app_count(), 0);
}

}  // namespace
}  // namespace nelvo::uid

namespace nelvo::uid {
namespace {

TEST(UidIdentityKey, OnePairPerSignedInUidKeptInMemory) {
  core::ScopedManualClock clock;
  tuid store;
  EXPECT_FALSE(store.identity_key());
  store.sign_in_state = 9;
  store.alias = u"1A2B3C4D";
  const auto first = store.identity_key();
  ASSERT_TRUE(first);
  const auto again = store.identity_key();
  ASSERT_TRUE(again);
  EXPECT_EQ(first->public_key().to_raw(), again->public_key().to_raw());
  EXPECT_EQ(first->public_key().to_raw().size(), 32u);
  store.alias = u"5E6F7G8H";
  EXPECT_NE(store.identity_key()->public_key().to_raw(), first->public_key().to_raw());
  store.sign_in_state = 0;
  EXPECT_FALSE(store.identity_key());
}

}  // namespace
}  // namespace nelvo::uid
