// The text command protocol over the real identity store: a signed-in
// profile database in a sandbox, the store's own adapter (store_from_uid)
// and its own writers. What a peer's commands leave in the profile's tables
// and in the overlay messages the store sends is read back from the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "overlay/tprotocol.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "tprotocol_fixture.h"
#include "uid/uid.h"

namespace nelvo::overlay {
namespace {

constexpr const char* kMe = "1a2b3c4d";
constexpr const char* kPeer = "5e6f7g8h";
constexpr const char* kSid = "0123456789ABCDEF0123456789ABCDEF";

class ProtocolOverStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("NELVO_ROOT", root.str());
    env.set("HOME", (root.path() / "home").string());
    env.clear("XDG_DATA_HOME");
    env.clear("XDG_CONFIG_HOME");
    core::dispatcher().set_main_thread();
    store = std::make_unique<uid::tuid>();
    store->open_profile();
    store->state = uid::TUIDState::signed_in;
    store->alias = W(kMe);
    store->contact_sender = [this](const ByteString& to, const ByteString& text) { to_contacts.emplace_back(to, text); };
    uid::g_uid = store.get();
    adapter = store_from_uid();
    proto = std::make_unique<tprotocol>(*adapter);
    proto->log = [](const ByteString&) {};
  }
  void TearDown() override {
    proto.reset();
    adapter.reset();
    uid::g_uid = nullptr;
    store.reset();
    core::dispatcher().reset();
  }
  void from_peer(const ByteString& word, const ByteString& rest = {}) {
    proto->dispatch(kPeer, word + "|" + testing::head(kSid, kPeer, kMe) + (rest.empty() ? "" : "|" + rest));
  }
  bool sent_message(std::uint8_t id, const ByteString& payload) {
    const auto all = store->sent_messages();
    return std::find(all.begin(), all.end(), std::pair{id, payload}) != all.end();
  }
  int messages_with(std::uint8_t id) {
    const auto all = store->sent_messages();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [id](const auto& m) { return m.first == id; }));
  }
  bool sent_word(std::string_view word) {
    return std::any_of(to_contacts.begin(), to_contacts.end(),
                       [&](const auto& s) { return s.second.substr(0, s.second.find('|')) == word; });
  }
  // isread of the message row with that unique id; -1 without one.
  std::int64_t isread_of(const ByteString& unique) {
    auto guard = store->lock();
    uid::StoreTable* t = store->table_at(store->table_index("message"));
    if (!t) return -1;
    for (int i = 0; i < t->record_count(); ++i)
      if (t->field(i, "unique_msg") == uid::Variant{W(unique)}) return uid::variant_to_int(t->field(i, "isread"));
    return -1;
  }

  nelvo::testing::TempDir root;
  nelvo::testing::ScopedEnv env;
  core::ScopedManualClock clock;
  std::unique_ptr<uid::tuid> store;
  std::unique_ptr<ProtocolStore> adapter;
  std::unique_ptr<tprotocol> proto;
  std::vector<std::pair<ByteString, ByteString>> to_contacts;
};

TEST_F(ProtocolOverStore, AcceptedTellsTheRoutersTheAuthLevel) {
  store->add_contact(W(kPeer), W(kPeer), false, 0, {});  // the user asked
  from_peer("accepted");
  EXPECT_EQ(uid::variant_to_int(store->contact_value(W(kPeer), "auth")), 2);
  EXPECT_TRUE(uid::variant_to_bool(store->contact_value(W(kPeer), "ocp")));
  EXPECT_TRUE(sent_message(182, ByteString(kPeer) + ";2"));
}

TEST_F(ProtocolOverStore, BareOfflineSendsTheOwnStatusAgain) {
  store->add_contact(W(kPeer), W(kPeer), true, 2, {});
  store->set_status(1);
  const int before = messages_with(186);
  from_peer("status", "Offline");
  EXPECT_EQ(messages_with(186), before + 1);
  EXPECT_EQ(store->presence.load(), 1);
}

TEST_F(ProtocolOverStore, ReadReceiptMarksTheStoredMessageRead) {
  store->add_contact(W(kPeer), W(kPeer), true, 2, {});
  store->add_message(0, W(kMe), "M1", 0, 1, u"hello", W(kPeer));
  store->add_message(0, W(kMe), "M2", 0, 1, u"again", W(kPeer));
  ASSERT_EQ(isread_of("M1"), 0);
  from_peer("instant_read", "M1");
  EXPECT_EQ(isread_of("M1"), 1);
  EXPECT_EQ(isread_of("M2"), 0);
}

// A receipt marks a message read only when it comes from the live,
// unblocked contact the message went to: a third contact, a stranger, a
// deleted or a blocked contact that learned its id changes nothing, and the
// message stays unread to be sent again.
TEST_F(ProtocolOverStore, OnlyTheReceiverMarksAMessageRead) {
  constexpr const char* kThird = "9z9z9z9z";
  constexpr const char* kStranger = "2b3c4d5e";
  constexpr const char* kGone = "3c4d5e6f";
  constexpr const char* kBlocked = "4d5e6f7g";
  store->add_contact(W(kPeer), W(kPeer), true, 2, {});
  store->add_contact(W(kThird), W(kThird), true, 2, {});
  store->add_contact(W(kGone), W(kGone), true, 2, {});
  store->unlink_contact(W(kGone));
  store->add_contact(W(kBlocked), W(kBlocked), true, 3, {});
  store->add_message(0, W(kMe), "M1", 0, 1, u"for the peer", W(kPeer));
  store->add_message(0, W(kMe), "G1", 0, 1, u"for the deleted one", W(kGone));
  store->add_message(0, W(kMe), "B1", 0, 1, u"for the blocked one", W(kBlocked));
  ASSERT_TRUE(store->contact_exists(W(kGone), true));
  ASSERT_FALSE(store->contact_exists(W(kGone), false));
  auto receipt = [&](const char* from, const ByteString& id) {
    proto->dispatch(from, "instant_read|" + testing::head(kSid, from, kMe) + "|" + id);
  };
  const std::pair<const char*, const char*> unheeded[] = {
      {kThird, "M1"}, {kStranger, "M1"}, {kGone, "G1"}, {kBlocked, "B1"}, {kThird, "G1"}};
  for (const auto& [from, id] : unheeded) {
    receipt(from, id);
    EXPECT_EQ(isread_of(id), 0) << from << " " << id;
  }
  EXPECT_EQ(isread_of("M1"), 0);
  receipt(kPeer, "M1");
  EXPECT_EQ(isread_of("M1"), 1);
}

// Each receipt from a contact draws the next unread message to it, once per
// run, headed by the own session with the contact as its other side; read
// ones, other pins' and ones without a unique id stay. The contact's
// receipt of a resent message marks it read here.
TEST_F(ProtocolOverStore, ReceiptsDrawTheUnreadMessagesOneByOne) {
  // As the process start-up fills it.
  store->neighbours.session_text = [this](const ByteString& alias, const ByteString& peer) {
    TYOXNetworkSession& s = proto->own_session();
    s.uid_a = alias;
    s.uid_b = peer;
    return s.AsText();
  };
  store->add_contact(W(kPeer), W(kPeer), true, 2, {});
  store->add_message(0, W(kMe), "M1", 0, 1, u"hello", W(kPeer));
  store->add_message(0, W(kMe), "", 0, 1, u"no id", W(kPeer));
  store->add_message(0, W(kMe), "M2", 0, 1, u"a|b", W(kPeer));
  store->add_message(0, W(kMe), "M3", 1, 1, u"read", W(kPeer));
  store->add_message(0, W(kMe), "M4", 0, 1, u"other", u"9z9z9z9z");
  auto syncs = [&] {
    std::vector<ByteString> out;
    for (const auto& [to, text] : to_contacts)
      if (text.starts_with("instant_sync|")) out.push_back(to + ":" + text);
    return out;
  };
  for (int i = 0; i < 4; ++i) from_peer("instant_read", "none");
  const auto sent = syncs();
  ASSERT_EQ(sent.size(), 2u);
  TYOXNetworkSession own = proto->own_session();
  own.uid_b = kPeer;
  const ByteString head = ByteString(kPeer) + ":instant_sync|" + own.AsText() + "|";
  const std::pair<const char*, const char*> expected[] = {{"M1|", "|hello"}, {"M2|", "|a|b"}};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(sent[i].starts_with(head + expected[i].first)) << sent[i];
    EXPECT_TRUE(sent[i].ends_with(expected[i].second)) << sent[i];
    const ByteString time = sent[i].substr(head.size() + 3, sent[i].size() - head.size() - 3 -
                                                                 std::string_view(expected[i].second).size());
    EXPECT_TRUE(read_decimal(time).has_value()) << time;
  }
  // The receiving side reads the resent message whole, and its receipt
  // comes back under a head this side takes.
  testing::Computer peer(kPeer, "AAAAAAAAAAAAAAAA", nullptr);
  peer.store.contact(kMe, 2);
  ByteString got;
  peer.proto->on_instant_message = [&](TYOXNetworkSession*, const ByteString& text, const ByteString& id,
                                       std::uint32_t) { got = id + ":" + text; };
  peer.proto->dispatch(kMe, sent[1].substr(std::string_view(kPeer).size() + 1));
  EXPECT_EQ(got, "M2:a|b");
  const auto receipts = peer.sent_word("instant_read");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].first, kMe);
  ASSERT_EQ(isread_of("M2"), 0);
  proto->dispatch(kPeer, receipts[0].second);
  EXPECT_EQ(isread_of("M2"), 1);
}

TEST_F(ProtocolOverStore, StatusFromADeletedContactAddsNoContact) {
  store->add_contact(W(kPeer), W(kPeer), true, 2, {});
  from_peer("unlink");
  ASSERT_TRUE(store->contact_exists(W(kPeer), true));
  ASSERT_EQ(store->contact_count(false), 0);
  to_contacts.clear();

  from_peer("status", "Online|key|Peer|hi|AAAAAAAAAAAAAAAA");
  EXPECT_TRUE(sent_word("unlink"));
  EXPECT_EQ(store->contact_count(false), 0);
  EXPECT_EQ(store->contact_count(true), 1);
  // The deleted row no longer answers to the peer's pin.
  EXPECT_FALSE(store->contact_exists(W(kPeer), true));

  // A request from the peer now makes a fresh contact awaiting acceptance.
  from_peer("request");
  EXPECT_EQ(store->contact_count(false), 1);
  EXPECT_EQ(uid::variant_to_int(store->contact_value(W(kPeer), "auth")), 0);
}

TEST_F(ProtocolOverStore, LinkRevivesTheDeletedRowInPlace) {
  store->add_contact(W(kPeer), u"Peer", true, 2, u"note");
  from_peer("unlink");
  EXPECT_TRUE(sent_word("unlink"));  // the store answers with its own
  from_peer("link");
  EXPECT_EQ(store->contact_count(true), 1);
  EXPECT_TRUE(store->contact_exists(W(kPeer), false));
  EXPECT_EQ(uid::variant_to_int(store->contact_value(W(kPeer), "auth")), 0);
}

}  // namespace
}  // namespace nelvo::overlay
