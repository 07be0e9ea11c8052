// Contacts, groups and messages of an open profile, and the overlay messages
// 182, 183 and 184 the store sends for them.
#include <gtest/gtest.h>

#include "core/suite.h"
#include "sql/table.h"
#include "uid_fixture.h"

namespace nelvo::uid {
namespace {

// Takes a signed-in store through contacts, groups, messages and read receipts, checking both the
// rows left in the tables and the messages sent out. Unlinking keeps a contact's row and marks it,
// so the tests compare the store's own lookups with the raw rows that column() returns. messages()
// picks the sent overlay messages of one id, in sending order. The fixed alias and session text
// set in prepare() make the expected payloads exact strings.
class Contacts : public testing::SignedInStoreTest {
 protected:
  void prepare(tuid& s) override {
    s.alias = u"9z9z9z9z";
    // A fixed pattern stands in for the real session text: the first argument lands in the sixth
    // field and the second in the eleventh, so a test can tell which values were passed.
    s.neighbours.session_text = [](const ByteString& a, const ByteString& b) {
      return "S1|0|0|0|0|" + a + "|0|0|0|0|" + b;
    };
  }
  // Every row of a table, deleted ones too: a field's values in order.
  std::vector<Variant> column(const char* table, const char* field) {
    std::vector<Variant> out;
    // The lock covers the whole loop, because the table pointer and its row count are used until
    // the last field is read.
    auto guard = store->lock();
    StoreTable* t = store->table_at(store->table_index(table));
    // A null table gives an empty result, the same as a table without rows.
    for (int i = 0; t && i < t->record_count(); ++i) out.push_back(t->field(i, field));
    return out;
  }
  std::vector<ByteString> messages(std::uint8_t id) {
    std::vector<ByteString> out;
    for (const auto& [mid, payload] : store->sent_messages()) {
      if (mid == id) out.push_back(payload);
    }
    return out;
  }
};

TEST(Pins, ValidForms) {
  struct Case {
    const char16_t* pin;
    bool valid;
  };
  // A valid pin has eight characters, digit and letter in turn, starting with a digit; either
  // letter case will do. u"a1b2c3d4" starts with a letter, and u"1a2b3c44" has a digit in the last
  // place, where a letter belongs.
  for (const Case& c : {Case{u"1a2b3c4d", true}, Case{u"0Z9y5K7q", true}, Case{u"a1b2c3d4", false},
                        Case{u"1a2b3c4", false}, Case{u"1a2b3c4d5", false}, Case{u"1a2b3c4\u00e9", false},
                        Case{u"1a2b3c44", false}, Case{u"", false}}) {
    EXPECT_EQ(tuid::is_valid_pin(c.pin), c.valid) << wide_to_utf8(c.pin);
  }
}

TEST_F(Contacts, AddingRevivingAndRefusingTheOwnAlias) {
  // The store's own alias is refused before a row is made, so even the raw column stays empty.
  store->add_contact(u"9z9z9z9z", u"me", false, 1, u"");
  EXPECT_FALSE(store->contact_exists(u"9z9z9z9z"));
  EXPECT_TRUE(column("contact", "pin").empty());

  store->add_contact(u"1a2b3c4d", u"Ann", true, 2, u"hi");
  store->add_contact(u"1a2b3c4d", u"Other", false, 5, u"changed?");  // live: nothing changes
  EXPECT_EQ(column("contact", "pin").size(), 1u);
  EXPECT_EQ(store->contact_value(u"1a2b3c4d", "alias"), Variant(WideString(u"Ann")));
  EXPECT_EQ(store->contact_value(u"1a2b3c4d", "auth"), Variant(std::int64_t{2}));
  // Kept from before the unlink, to show later that reviving reuses this row instead of making a
  // new one.
  const Variant id = column("contact", "id")[0];

  store->unlink_contact(u"1a2b3c4d");
  EXPECT_FALSE(store->contact_exists(u"1a2b3c4d"));
  EXPECT_TRUE(store->contact_exists(u"1a2b3c4d", true));
  // Record numbers count from 1 here, while column() reads rows from 0: the only row is record 1.
  // The answer is -1 when no deleted row has the pin.
  EXPECT_EQ(store->deleted_contact_recno(u"1a2b3c4d"), 1);

  // Revived in its own row with the new values.
  store->add_contact(u"1a2b3c4d", u"Ann B", false, 3, u"back");
  EXPECT_TRUE(store->contact_exists(u"1a2b3c4d"));
  EXPECT_EQ(column("contact", "pin").size(), 1u);
  EXPECT_EQ(column("contact", "id")[0], id);
  EXPECT_EQ(store->contact_value(u"1a2b3c4d", "alias"), Variant(WideString(u"Ann B")));
  EXPECT_EQ(store->contact_value(u"1a2b3c4d", "auth"), Variant(std::int64_t{3}));
  EXPECT_EQ(store->deleted_contact_recno(u"1a2b3c4d"), -1);

  // Refused outside the sign-in states.
  store->state = TUIDState::ready;
  EXPECT_EQ(store->deleted_contact_recno(u"1a2b3c4d"), -1);
  store->add_contact(u"5e6f7g8h", u"Nope", false, 1, u"");
  store->state = TUIDState::signed_in;
  // Looked up after the state is back to signed_in, the state in which the earlier lookups found
  // their rows.
  EXPECT_FALSE(store->contact_exists(u"5e6f7g8h"));
}

TEST_F(Contacts, UnlinkingMarksMembershipsAndMessagesAndTellsTheContact) {
  store->add_contact(u"1a2b3c4d", u"Ann", false, 2, u"");
  store->add_contact(u"5e6f7g8h", u"Bob", false, 2, u"");
  store->add_group(u"Friends", false);
  const WideString gid = std::get<WideString>(store->group_value(u"Friends", "group_id"));
  store->set_contact_in_group(gid, u"1a2b3c4d", true);
  // This membership names a group id that add_group did not return, and unlinking must mark it as
  // well.
  store->set_contact_in_group(u"@0000000000", u"1a2b3c4d", true);
  store->set_contact_in_group(gid, u"5e6f7g8h", true);
  store->profile_open = true;
  store->add_message(1, u"1a2b3c4d", "u1", 0, 0, u"one", u"9z9z9z9z");
  // Here the contact is the recipient, not the sender; unlinking has to find its messages in both
  // directions.
  store->add_message(1, u"9z9z9z9z", "u2", 1, 0, u"two", u"1a2b3c4d");
  store->add_message(1, u"1a2b3c4d", "u3", 0, 0, u"three", u"9z9z9z9z");
  store->add_message(1, u"5e6f7g8h", "u4", 0, 0, u"other", u"9z9z9z9z");
  // Empties the list so that the comparison below sees only what unlinking sends.
  store->clear_sent_to_contacts();

  store->unlink_contact(u"1a2b3c4d");
  const auto del = column("group_map", "_del_");
  const auto pins = column("group_map", "pin");
  for (std::size_t i = 0; i < pins.size(); ++i) {
    // Both columns come from the same rows in the same order, so index i pairs a mark with its
    // pin. The mark must be set for the unlinked pin and for no other.
    EXPECT_EQ(std::get<std::int64_t>(del[i]) > 0, pins[i] == Variant(WideString(u"1a2b3c4d"))) << i;
  }
  const auto mdel = column("message", "_del_");
  // Creating the group stored no message here, so the four rows are u1 to u4 in order and only u4,
  // from the other contact, stays unmarked.
  ASSERT_EQ(mdel.size(), 4u);
  EXPECT_GT(std::get<std::int64_t>(mdel[0]), 0);
  EXPECT_GT(std::get<std::int64_t>(mdel[1]), 0);
  EXPECT_GT(std::get<std::int64_t>(mdel[2]), 0);
  EXPECT_EQ(std::get<std::int64_t>(mdel[3]), 0);
  // The kept row loses its personal values: the alias Ann is replaced by the pin, and the auth
  // level drops from 2 to 0.
  EXPECT_EQ(column("contact", "alias")[0], Variant(WideString(u"1a2b3c4d")));
  EXPECT_EQ(column("contact", "auth")[0], Variant(std::int64_t{0}));
  // One message goes to the contact itself: "unlink|" and the session text, with the store's own
  // alias passed as both arguments.
  EXPECT_EQ(store->sent_to_contacts(),
            (std::vector<std::pair<ByteString, ByteString>>{
                {"1a2b3c4d", "unlink|S1|0|0|0|0|9z9z9z9z|0|0|0|0|9z9z9z9z"}}));
  EXPECT_EQ(messages(183), (std::vector<ByteString>{"1a2b3c4d"}));
  // An unknown pin: nothing.
  store->unlink_contact(u"0x0x0x0x");
  EXPECT_EQ(messages(183).size(), 1u);

  store->send_auth_level("5e6f7g8h", 2);
  EXPECT_EQ(messages(182), (std::vector<ByteString>{"5e6f7g8h;2"}));
}

TEST_F(Contacts, GroupsAndMembership) {
  store->profile_open = true;
  store->add_group(u"Family", true);
  // The name is already taken, so the second call adds neither a group row nor a second "created"
  // message.
  store->add_group(u"Family", true);
  EXPECT_EQ(column("group", "name").size(), 1u);
  const WideString gid = std::get<WideString>(store->group_value(u"Family", "group_id"));
  // A group id is "@" and ten uppercase hex digits, 11 characters in all.
  ASSERT_EQ(gid.size(), 11u);
  EXPECT_EQ(gid[0], u'@');
  for (std::size_t i = 1; i < gid.size(); ++i) {
    EXPECT_TRUE((gid[i] >= u'0' && gid[i] <= u'9') || (gid[i] >= u'A' && gid[i] <= u'F')) << wide_to_utf8(gid);
  }
  EXPECT_TRUE(store->group_exists(u"Family"));
  EXPECT_TRUE(store->group_exists(gid));
  const auto msgs = column("message", "msg");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0], Variant(WideString(u"Group <b>Family</b> created.")));
  EXPECT_EQ(column("message", "to_msg")[0], Variant(gid));
  EXPECT_EQ(column("message", "from_msg")[0], Variant(WideString(u"9z9z9z9z")));
  // The notice goes from the store's own alias to the group and is stored as already read.
  EXPECT_EQ(column("message", "isread")[0], Variant(std::int64_t{1}));

  // An empty group name counts as holding everyone, even a pin that was never added as a contact.
  // An unknown group holds nobody.
  EXPECT_TRUE(store->is_contact_in_group(u"", u"1a2b3c4d"));
  EXPECT_FALSE(store->is_contact_in_group(u"Unknown", u"1a2b3c4d"));
  EXPECT_FALSE(store->is_contact_in_group(u"Family", u"1a2b3c4d"));
  store->set_contact_in_group(gid, u"1a2b3c4d", true);
  EXPECT_TRUE(store->is_contact_in_group(u"Family", u"1a2b3c4d"));
  EXPECT_TRUE(store->is_contact_in_group(gid, u"1a2b3c4d"));
}

TEST_F(Contacts, MessagesAreStoredAndMarkedRead) {
  store->profile_open = false;
  store->add_message(1, u"1a2b3c4d", "m1", 0, 0, u"not while closed", u"9z9z9z9z");
  // With the profile closed the message is dropped, not queued: opening the profile afterwards
  // brings back only the two added later.
  EXPECT_TRUE(column("message", "msg").empty());
  store->profile_open = true;
  store->add_message(3, u"1a2b3c4d", "m1", 0, 0, u"hello", u"9z9z9z9z");
  store->add_message(3, u"1a2b3c4d", "m2", 0, 0, u"again", u"9z9z9z9z");
  store->mark_message_read("m2");
  EXPECT_EQ(column("message", "isread"), (std::vector<Variant>{std::int64_t{0}, std::int64_t{1}}));
  EXPECT_EQ(column("message", "app")[0], Variant(std::int64_t{3}));
  EXPECT_EQ(column("message", "unique_msg")[1], Variant(WideString(u"m2")));
  store->resend_unread_messages(u"x");
}

// A receipt names its message by the unique id the sender chose, which
// another row may hold too (a message received under the same id): only
// the unread row sent to the receipt's sender becomes read.
TEST_F(Contacts, AReceiptMarksOnlyTheMessageSentToItsSender) {
  store->profile_open = true;
  // The two rows share the id m1 and differ in sender and recipient, so the id alone cannot pick
  // the right one.
  store->add_message(0, u"5e6f7g8h", "m1", 0, 0, u"received", u"1a2b3c4d");
  store->add_message(0, u"1a2b3c4d", "m1", 0, 0, u"sent", u"9z9z9z9z");
  store->mark_sent_message_read(u"2b3c4d5e", "m1");
  // No row was sent to 2b3c4d5e, so its receipt changes nothing although the id matches twice.
  EXPECT_EQ(column("message", "isread"), (std::vector<Variant>{std::int64_t{0}, std::int64_t{0}}));
  store->mark_sent_message_read(u"9z9z9z9z", "m1");
  EXPECT_EQ(column("message", "isread"), (std::vector<Variant>{std::int64_t{0}, std::int64_t{1}}));
}

}  // namespace
}  // namespace nelvo::uid
