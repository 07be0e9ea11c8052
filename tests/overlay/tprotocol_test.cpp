#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/dispatcher.h"
#include "overlay/kzar.h"
#include "overlay/tprotocol_desktop.h"
#include "tprotocol_fixture.h"

namespace nelvo::overlay {
namespace {

using namespace testing;

constexpr const char* kA = "1a2b3c4d";
constexpr const char* kB = "5e6f7g8h";
constexpr const char* kC = "9i0j1k2l";
constexpr const char* kSid = "0123456789ABCDEF0123456789ABCDEF";

class Protocol : public ::testing::Test {
 protected:
  Protocol() : a(kA, "AAAAAAAAAAAAAAAA", new_identity_key()) {}
  tprotocol& p() { return *a.proto; }
  // A command from B to A, with B's head naming A on side B.
  void from_b(const ByteString& word, const ByteString& rest = {}, const ByteString& sid = kSid) {
    p().dispatch(kB, word + "|" + head(sid, kB, kA) + (rest.empty() ? "" : "|" + rest));
  }
  core::ScopedManualClock clock;
  Computer a;
};

// --- head reading ------------------------------------------------------------------

TEST_F(Protocol, HeadReadingSwapsToTheLocalSideAndReadsFlags) {
  struct Case {
    ByteString text, sender;
    std::array<bool, 4> a, b;
    ByteString uid_a, uid_b;
  };
  const std::vector<Case> cases{
      // B addressed A on its side B: the sides swap, flags follow their uids.
      {head("S1", kB, kA, "1|0|0|0", "0|0|1|0") + "|Online", kB, {0, 0, 1, 0}, {1, 0, 0, 0}, kA, kB},
      // A head naming A on side A stays as it is.
      {head("S2", kA, kB, "0|1|0|0", "0|0|0|1") + "|Online", kB, {0, 1, 0, 0}, {0, 0, 0, 1}, kA, kB},
      // 256 reads clear, 2 reads set.
      {head("S3", kB, kA, "256|2|0|0", "0|0|0|0") + "|Online", kB, {0, 0, 0, 0}, {0, 1, 0, 0}, kA, kB},
  };
  a.store.contact(kB, 2);
  for (const auto& c : cases) {
    p().dispatch(c.sender, "request|" + c.text);
    auto* s = p().get_session(c.text.substr(0, 2), false);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(s->a, c.a) << c.text;
    EXPECT_EQ(s->b, c.b) << c.text;
    EXPECT_EQ(s->uid_a, c.uid_a) << c.text;
    EXPECT_EQ(s->uid_b, c.uid_b) << c.text;
  }
  // The local uid on both sides stays local after the swap.
  p().dispatch(kA, "cache|" + head("S4", kA, kA) + "|get");
  auto* own = p().get_session("S4", false);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->uid_a, kA);
  EXPECT_EQ(own->uid_b, kA);
  // A last field without "|": the whole rest is side B's uid.
  p().dispatch(kB, "accepted|" + head("S5", kA, kB));
  ASSERT_TRUE(p().has_session("S5"));
  EXPECT_EQ(p().get_session("S5", false)->uid_b, kB);
  // A flag that is not a number abandons the command and leaves no session.
  p().dispatch(kB, "request|" + head("S6", kB, kA, "x|0|0|0"));
  EXPECT_FALSE(p().has_session("S6"));
}

TEST_F(Protocol, CommandTableEchoFilterAndSenderCheck) {
  a.store.contact(kB, 2);
  const ByteString own = p().own_session().id;
  const std::vector<ByteString> made{"status",       "request",      "accepted",     "unlink", "link",
                                     "cache",        "avatar_request", "avatar",     "instant_pm",
                                     "instant_sync", "instant_read", "share"};
  const std::vector<ByteString> echo{"status", "request", "accepted", "unlink", "link", "cache"};
  for (const auto& word : made) {
    // Another sender than the head names: dropped, no session.
    const ByteString sid = "X" + word;
    p().dispatch(kC, word + "|" + head(sid, kB, kA) + "|x");
    EXPECT_FALSE(p().has_session(sid)) << word;
    // From the right sender the head makes its session.
    p().dispatch(kB, word + "|" + head(sid, kB, kA) + "|x");
    EXPECT_TRUE(p().has_session(sid)) << word;
  }
  // The echo filter: a text under the own session's id does nothing.
  int effects = 0;
  p().on_status = [&](TYOXNetworkSession*, const ByteString&) { ++effects; };
  a.store.on_changed = [&](TYOXNetworkSession*) { ++effects; };
  const auto contacts = a.store.contacts.size();
  const auto calls = a.store.calls.size();
  for (const auto& word : echo) p().dispatch(kA, word + "|" + head(own, kA, kA) + "|x");
  EXPECT_EQ(effects, 0);
  EXPECT_EQ(a.store.contacts.size(), contacts);
  EXPECT_EQ(a.store.calls.size(), calls);
  // The same texts under another id do act (the filter is what stopped them).
  p().dispatch(kA, "request|" + head("E1", kA, kA) + "|x");
  EXPECT_GT(effects, 0);
  // Known-session commands never make one.
  for (const ByteString word : {"answer_call", "stop_call", "call_started", "call_tunnel", "call_pause_toggle",
                                "call_microphone_toggle", "call_video_toggle", "start_file_transfer"}) {
    from_b(word, "1|2", "K" + word);
    EXPECT_FALSE(p().has_session("K" + word)) << word;
  }
  // An unknown word and "status" without any "|" do nothing.
  const auto count = p().session_count();
  p().dispatch(kB, "bogus|" + head("U1", kB, kA));
  p().dispatch(kB, "status");
  EXPECT_EQ(p().session_count(), count);
}

TEST_F(Protocol, NothingIsHandledUnlessSignedIn) {
  int offs = 0;
  a.store.on_off = [&](const ByteString&) { ++offs; };
  a.store.contact(kB, 2);
  using enum uid::TUIDState;
  for (const uid::TUIDState state : {ready, connecting, authorized, signing_out, reconnecting}) {
    a.store.state = state;
    from_b("request", {}, "N1");
    from_b("start_call", {}, "N2");
    p().dispatch(kB, ByteString("off|") + kB);
    p().dispatch(kA, p().sign_command("sync|t|r"));
  }
  EXPECT_FALSE(p().has_session("N1"));
  EXPECT_FALSE(p().has_session("N2"));
  EXPECT_EQ(offs, 0);
  EXPECT_TRUE(a.store.calls.empty());
  a.store.state = signed_in;
  p().dispatch(kB, ByteString("off|") + kB);
  EXPECT_EQ(offs, 1);
}

// A router announces a leaf that left under the leaf's verified uid, which
// it reports as the sender; no signature can come with it. A notice that
// names anyone but its sender is somebody else speaking for that user.
TEST_F(Protocol, TheRoutersOffNoticeIsRaisedOnlyForItsSender) {
  std::vector<ByteString> offs;
  a.store.on_off = [&](const ByteString& text) { offs.push_back(text); };
  a.store.contact(kB, 2);
  struct Case {
    ByteString sender, text;
    bool raised;
  };
  const std::vector<Case> cases{
      {kB, ByteString("off|") + kB, true},
      // To the uid's own other computers, with the machine that left.
      {kA, ByteString("off|") + kA + "|AAAAAAAAAAAAAAA2", true},
      {kC, ByteString("off|") + kB, false},
      {"", ByteString("off|") + kB, false},
      {kB, "off|", false},
      {kB, ByteString("off|") + kB + "x", false},
      // A signature does not stand for the sender either.
      {kA, p().sign_command(ByteString("off|") + kB), false},
  };
  for (const auto& c : cases) {
    offs.clear();
    p().dispatch(c.sender, c.text);
    EXPECT_EQ(offs.size(), c.raised ? 1u : 0u) << c.sender << " " << c.text;
    if (c.raised && !offs.empty()) {
      EXPECT_EQ(offs[0], c.text.substr(4));
    }
  }
}

TEST_F(Protocol, CallCommandsOnlyForTheirSessions) {
  a.store.contact(kB, 2);
  int incoming = 0;
  p().on_incoming_call = [&](TYOXNetworkSession*) { ++incoming; };
  from_b("answer_call", {}, "C1");
  EXPECT_FALSE(p().has_session("C1"));
  EXPECT_TRUE(a.store.sent.empty());
  from_b("start_call", {}, "C2");
  EXPECT_EQ(incoming, 1);
  from_b("start_call", {}, "C2");  // known now: ignored
  EXPECT_EQ(incoming, 1);
  // From a contact that was not accepted: the session stays, no event.
  a.store.contact(kB, 0);
  from_b("start_call", {}, "C3");
  EXPECT_TRUE(p().has_session("C3"));
  EXPECT_EQ(incoming, 1);
}

// --- limits and sessions ------------------------------------------------------------

TEST_F(Protocol, OversizedTextsAndTooManyFieldsAreDropped) {
  a.store.contact(kB, 2);
  int reads = 0;
  p().on_share_read = [&](TYOXNetworkSession*, std::uint32_t, std::uint32_t) { ++reads; };
  from_b("share", "read|0|" + ByteString(tprotocol::kMaxText, '1'), "L1");
  EXPECT_FALSE(p().has_session("L1"));
  // Fields are counted as they are read; the 65th read overruns.
  FieldReader r(ByteString(100, '|'));
  for (int i = 0; i < FieldReader::kMaxFields; ++i) r.next();
  EXPECT_FALSE(r.overrun());
  r.next();
  EXPECT_TRUE(r.overrun());
  from_b("share", "read|0|32000", "L3");
  EXPECT_EQ(reads, 1);
}

TEST_F(Protocol, SessionListIsBoundedAndIdleSessionsGo) {
  a.store.contact(kB, 2);
  const ByteString id = p().new_session()->id;  // 32 upper-case hexadecimal digits
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), ByteString::npos) << id;
  p().release_session(p().get_session(id, false));
  p().own_session();
  for (int i = 0; p().session_count() < tprotocol::kMaxSessions; ++i)
    from_b("accepted", {}, "F" + std::to_string(i));
  from_b("accepted", {}, "OVER");
  EXPECT_FALSE(p().has_session("OVER"));
  TYOXNetworkSession* held = p().get_session("F0", false);
  p().hold_session(held, true);
  clock->advance(tprotocol::kIdleMs);
  from_b("accepted", {}, "NEW");
  EXPECT_TRUE(p().has_session("NEW"));
  EXPECT_TRUE(p().has_session("F0"));
  EXPECT_FALSE(p().has_session("F1"));
  EXPECT_EQ(p().session_count(), 3u);  // own, held, new

  // The close list frees one session per tick of its timer.
  p().close_list = {"F0", "NEW", "none"};
  p().close_timer_enabled = true;
  p().on_close_timer();
  EXPECT_FALSE(p().has_session("F0"));
  EXPECT_TRUE(p().close_timer_enabled);
  p().on_close_timer();
  p().on_close_timer();
  EXPECT_FALSE(p().has_session("NEW"));
  EXPECT_FALSE(p().close_timer_enabled);
}

// --- contacts and presence ---------------------------------------------------------------

class TwoUsers : public ::testing::Test {
 protected:
  TwoUsers() : a(kA, "AAAAAAAAAAAAAAAA", new_identity_key()), b(kB, "BBBBBBBBBBBBBBBB", new_identity_key()) {
    relay.join(a);
    relay.join(b);
  }
  // A session of `from` addressed to `to`, as the host makes one.
  TYOXNetworkSession* session(Computer& from, const ByteString& to) {
    auto* s = from.proto->new_session();
    s->uid_a = from.store.uid;
    s->uid_b = to;
    return s;
  }
  void say(Computer& from, const ByteString& to, const ByteString& text) {
    from.store.send_to_contact(to, text);
    relay.pump();
  }
  core::ScopedManualClock clock;
  Computer a, b;
  Relay relay;
};

TEST_F(TwoUsers, RequestAcceptedAndStatus) {
  std::vector<ByteString> requests, statuses, texts;
  b.store.on_contact_request = [&](const ByteString& pin, const ByteString&) { requests.push_back(pin); };
  b.proto->on_status = [&](TYOXNetworkSession*, const ByteString& s) { statuses.push_back(s); };
  b.proto->on_status_text = [&](TYOXNetworkSession*, const ByteString& t) { texts.push_back(t); };
  auto* s = session(a, kB);
  say(a, kB, "request|" + s->AsText());
  EXPECT_EQ(requests, std::vector<ByteString>{kA});
  EXPECT_EQ(b.store.auth_of(kA), 0);
  EXPECT_EQ(statuses, std::vector<ByteString>{"Online"});  // B's own status
  say(a, kB, "request|" + s->AsText());  // a live contact already: nothing
  EXPECT_EQ(requests.size(), 1u);

  a.store.contact(kB, 0, false, /*ocp=*/false);  // A's own request
  say(b, kA, "accepted|" + session(b, kA)->AsText());
  EXPECT_EQ(a.store.auth_of(kB), 2);
  EXPECT_EQ(a.store.calls.back(), ByteString("auth:") + kB + ":2");

  // B accepted A in turn. Status with the location id as its fifth field, and the four-field form.
  b.store.contact(kA, 2);
  statuses.clear();
  say(a, kB, "status|" + s->AsText() + "|Away|key1|Alice|gone fishing|AAAAAAAAAAAAAAAA");
  say(a, kB, "status|" + s->AsText() + "|Busy|key1|Alice|in a meeting");
  EXPECT_EQ(statuses, (std::vector<ByteString>{"Away", "Busy"}));
  EXPECT_EQ(texts, (std::vector<ByteString>{"gone fishing", "in a meeting"}));

  // The bare offline form: status sent again and unread messages resent.
  b.store.calls.clear();
  say(a, kB, "status|" + s->AsText() + "|Offline");
  EXPECT_EQ(statuses.back(), "Offline");
  EXPECT_EQ(b.store.calls, (std::vector<ByteString>{"resend_status", ByteString("resend_unread:") + kA}));

  // A blocked contact's status raises nothing.
  b.store.contact(kA, 3);
  say(a, kB, "status|" + s->AsText() + "|Online|k|Alice|t|AAAAAAAAAAAAAAAA");
  EXPECT_EQ(statuses.back(), "Offline");
}

TEST_F(TwoUsers, StatusFromADeletedContactAnswersUnlink) {
  b.store.contact(kA, 2, /*deleted=*/true);
  auto* s = session(a, kB);
  say(a, kB, "status|" + s->AsText() + "|Online|k|Alice|t|L");
  ASSERT_FALSE(b.sent_word("unlink").empty());
  EXPECT_EQ(b.store.calls.front(), ByteString("deleted:") + kA + ":pin");
}

TEST_F(TwoUsers, InstantMessagesAndReceipts) {
  std::vector<ByteString> got;
  b.proto->on_instant_message = [&](TYOXNetworkSession*, const ByteString& text, const ByteString& id,
                                    std::uint32_t) { got.push_back(id + ":" + text); };
  auto* s = session(a, kB);
  // Not a contact: no event, no receipt.
  say(a, kB, "instant_pm|" + s->AsText() + "|M1|hello");
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(b.sent_word("instant_read").empty());
  // A contact: the event and the receipt, which A marks read as a message
  // that went to B.
  b.store.contact(kA, 2);
  a.store.contact(kB, 2);
  say(a, kB, "instant_pm|" + s->AsText() + "|M2|hi | there");
  EXPECT_EQ(got, std::vector<ByteString>{"M2:hi | there"});
  ASSERT_EQ(b.sent_word("instant_read").size(), 1u);
  EXPECT_NE(std::find(a.store.calls.begin(), a.store.calls.end(), ByteString("read:") + kB + ":M2"),
            a.store.calls.end());
  // Blocked: no event, but the receipt.
  b.store.contact(kA, 3);
  say(a, kB, "instant_pm|" + s->AsText() + "|M3|blocked");
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(b.sent_word("instant_read").size(), 2u);
  // A read receipt with no profile open marks nothing and resends nothing.
  a.store.open = false;
  a.store.calls.clear();
  b.store.contact(kA, 2);
  say(a, kB, "instant_pm|" + s->AsText() + "|M4|x");
  EXPECT_TRUE(a.store.calls.empty());
}

// A resent message from a contact carries its time; from a stranger it is
// neither kept nor answered.
TEST_F(TwoUsers, InstantSyncAndItsTime) {
  std::vector<std::uint32_t> times;
  b.proto->on_instant_message = [&](TYOXNetworkSession*, const ByteString&, const ByteString&, std::uint32_t t) {
    times.push_back(t);
  };
  auto* s = session(a, kB);
  b.store.contact(kA, 2);
  say(a, kB, "instant_sync|" + s->AsText() + "|M1|1767225600|text");
  EXPECT_EQ(times, std::vector<std::uint32_t>{1767225600u});
  EXPECT_EQ(b.sent_word("instant_read").size(), 1u);
  say(a, kB, "instant_sync|" + s->AsText() + "|M2|soon|text");  // not a number: no receipt
  EXPECT_EQ(b.sent_word("instant_read").size(), 1u);
  b.store.contacts.clear();
  say(a, kB, "instant_sync|" + s->AsText() + "|M3|1767225601|from a stranger");
  EXPECT_EQ(times.size(), 1u);
  EXPECT_EQ(b.sent_word("instant_read").size(), 1u);
}

// Only the user's acceptance, or a peer's "accepted" to the user's own
// request, makes a contact: any other "accepted" is dropped and makes no
// row. Until accepted, what a peer says (messages, resent messages, its
// status, its avatar, a call's steps) raises nothing, and a message not
// kept gets no receipt, so that its sender sends it again once accepted.
TEST_F(TwoUsers, OnlyAnAcceptanceMakesAContact) {
  auto* s = session(a, kB);
  const ByteString head = s->AsText();
  struct Row {
    const char* what;
    bool has_row, deleted, ocp;
    std::int64_t auth;
    bool contact_after;
  };
  const Row rows[] = {
      {"no request at all", false, false, false, 0, false},
      {"A asked B (B's row: an asker)", true, false, true, 0, false},
      {"B deleted A", true, true, true, 2, false},
      {"B blocked A", true, false, true, 4, false},
      {"B asked A: A answers", true, false, false, 0, true},
      {"accepted before: a repeat", true, false, true, 2, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    b.store.contacts.clear();
    b.store.calls.clear();
    if (r.has_row) b.store.contact(kA, r.auth, r.deleted, r.ocp);
    say(a, kB, "accepted|" + head);
    EXPECT_EQ(b.store.contacts.contains(kA), r.has_row);
    EXPECT_EQ(b.store.contact_exists(kA, false), r.has_row && !r.deleted);
    EXPECT_EQ(b.store.auth_of(kA) == 2 && b.store.contact_exists(kA, false), r.contact_after);
    EXPECT_EQ(b.store.calls.size(), r.contact_after ? 1u : 0u) << "the routers told";
  }

  // A deleted contact comes back by "link" as an asker only.
  b.store.contacts.clear();
  b.store.contact(kA, 2, /*deleted=*/true);
  say(a, kB, "link|" + head);
  say(a, kB, "accepted|" + head);
  EXPECT_EQ(b.store.auth_of(kA), 0);

  // An asker's words.
  std::vector<ByteString> events;
  auto note = [&](const char* what) { return [&events, what](auto&&...) { events.push_back(what); }; };
  b.proto->on_instant_message = note("message");
  b.proto->on_status = note("status");
  b.proto->on_alias = note("alias");
  b.proto->on_avatar_key = note("avatar key");
  b.proto->on_status_text = note("status text");
  b.proto->on_avatar = note("avatar");
  b.proto->on_call_started = note("call started");
  b.proto->on_call_pause_toggle = note("pause");
  b.proto->start_call_audio = note("audio");
  b.proto->apply_call_media = note("media");
  b.store.contacts.clear();
  b.store.contact(kA, 0);  // A asked; B has not answered
  b.store.sent.clear();
  const ByteString sends[] = {
      "instant_pm|" + head + "|M1|hello",
      "instant_sync|" + head + "|M2|1767225600|hello again",
      "status|" + head + "|Online|KEY|Stranger|Buy now|AAAAAAAAAAAAAAAA",
      "avatar|" + head + "|" + kA + "|KEY|PICTURE",
      "call_tunnel|" + head + "|4000|4001",
      "call_started|" + head,
      "call_pause_toggle|" + head + "|true",
  };
  for (const ByteString& text : sends) say(a, kB, text);
  EXPECT_EQ(events, std::vector<ByteString>{});
  EXPECT_TRUE(b.sent_word("instant_read").empty());

  // Accepted now: the same words are taken, and messages answered.
  b.store.contact(kA, 2);
  for (const ByteString& text : sends) say(a, kB, text);
  EXPECT_EQ(events, (std::vector<ByteString>{"message", "message", "avatar key", "alias", "status text", "status",
                                             "avatar", "media", "audio", "media", "call started", "pause"}));
  EXPECT_EQ(b.sent_word("instant_read").size(), 2u);
}

TEST_F(TwoUsers, AvatarRequestAuthRules) {
  const auto dir = std::filesystem::temp_directory_path() / ("nelvo-avatar-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "avatar.pgp";
  { std::ofstream(file, std::ios::binary) << "PIC|TURE"; }
  b.store.avatar_file = file.string();
  b.store.profile["avatar_key"] = WideString(u"K1");
  auto* s = session(a, kB);
  struct Case {
    std::int64_t auth;
    bool contact;
    ByteString key;
    bool answered;
  };
  const std::vector<Case> cases{{2, true, "K1", true},  {1, true, "K1", true},   {0, true, "K1", false},
                                {3, true, "K1", false}, {2, false, "K1", false}, {2, true, "K2", false}};
  for (const auto& c : cases) {
    b.store.contacts.clear();
    if (c.contact) b.store.contact(kA, c.auth);
    b.store.sent.clear();
    say(a, kB, "avatar_request|" + s->AsText() + "|" + c.key);
    const auto answers = b.sent_word("avatar");
    ASSERT_EQ(answers.size(), c.answered ? 1u : 0u) << c.auth << c.contact << c.key;
    if (c.answered) {
      EXPECT_TRUE(answers[0].second.ends_with(ByteString("|") + kB + "|K1|PIC|TURE"));
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(TwoUsers, ShareEvents) {
  std::vector<ByteString> events;
  b.proto->on_share_read = [&](TYOXNetworkSession*, std::uint32_t o, std::uint32_t l) {
    events.push_back("read " + std::to_string(o) + " " + std::to_string(l));
  };
  b.proto->on_share_write = [&](TYOXNetworkSession*, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                const ByteString& d) {
    events.push_back("write " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + " " + d);
  };
  b.proto->on_share_request = [&](TYOXNetworkSession*, const ByteString& t, std::int64_t n) {
    events.push_back("request " + std::to_string(n) + " " + t);
  };
  b.proto->on_share_pause = [&](TYOXNetworkSession*, const ByteString& t) { events.push_back("pause " + t); };
  // The sender fills both sides before it sends a share head.
  auto* s = session(a, kB);
  for (const ByteString rest : {"read|0|32000", "write|1|2|4294967297|da|ta", "request|12345678901|file.txt",
                                "pause|true", "bogus|1"})
    say(a, kB, "share|" + s->AsText() + "|" + rest);
  EXPECT_EQ(events, (std::vector<ByteString>{"read 0 32000", "write 1 2 1 da|ta", "request 12345678901 file.txt",
                                             "pause true"}));
  b.store.contact(kA, 3);
  say(a, kB, "share|" + s->AsText() + "|read|0|1");
  EXPECT_EQ(events.size(), 4u);
}

// --- calls ---------------------------------------------------------------------------------

class Calls : public TwoUsers {
 protected:
  Calls() {
    a.store.contact(kB, 2);
    b.store.contact(kA, 2);
    for (auto* c : {&a, &b}) {
      const ByteString who = c == &a ? "A " : "B ";
      c->proto->send_router_message = [this, who](std::uint8_t id, const ByteString& payload) {
        trace.push_back(who + "msg " + std::to_string(id) + " " + payload);
      };
      c->proto->start_call_audio = [this, who](std::uint16_t s, std::uint16_t r) {
        trace.push_back(who + "audio " + std::to_string(s) + " " + std::to_string(r));
      };
      c->proto->stop_call_audio = [this, who] { trace.push_back(who + "audio stop"); };
      c->proto->on_call_started = [this, who](TYOXNetworkSession*&) { trace.push_back(who + "started"); };
    }
    relay.tap = [this](const ByteString& from, const ByteString&, const ByteString& text) {
      trace.push_back((from == kA ? "A sends " : "B sends ") + text.substr(0, text.find('|')));
    };
  }
  std::vector<ByteString> trace;
};

TEST_F(Calls, AnswerCallRunsInOrderAndPortsAreSound) {
  // Draws: a zero, then collisions, then a sound set.
  std::vector<std::uint16_t> draws{0, 2, 3, 4, 5, 5, 6, 7, 8, 8, 9, 9, 10, 20, 30, 40};
  std::size_t next = 0;
  b.proto->draw_port = [&] { return draws[next++]; };
  int incoming = 0;
  b.proto->on_incoming_call = [&](TYOXNetworkSession*) { ++incoming; };
  auto* s = session(a, kB);
  say(a, kB, "start_call|" + s->AsText());
  EXPECT_EQ(incoming, 1);
  trace.clear();
  say(a, kB, "answer_call|" + s->AsText());
  EXPECT_EQ(next, draws.size());
  const std::vector<ByteString> want{
      "A sends answer_call", "B msg 197 10;20;30;40;1a2b3c4d", "B audio 10 40", "B started",
      "B sends call_tunnel", "A audio 30 20",  "B sends call_started",  "A started"};
  EXPECT_EQ(trace, want);
  // B's own order: call_tunnel sent before 197, audio, call_started, then its own start.
  ASSERT_EQ(b.store.sent.size(), 2u);
  EXPECT_TRUE(b.store.sent[0].second.starts_with("call_tunnel|"));
  EXPECT_TRUE(b.store.sent[0].second.ends_with("|30|20"));
  EXPECT_TRUE(b.store.sent[1].second.starts_with("call_started|"));

  // Draws from a tiny range over many answers: never a collision or a 0.
  std::mt19937 gen(7);
  b.proto->draw_port = [&] { return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 2)(gen)); };
  for (int i = 0; i < 200; ++i) {
    auto* call = session(a, kB);
    say(a, kB, "start_call|" + call->AsText());
    trace.clear();
    say(a, kB, "answer_call|" + call->AsText());
    ASSERT_GE(trace.size(), 2u);
    ASSERT_TRUE(trace[1].starts_with("B msg 197 "));
    int p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    ASSERT_EQ(std::sscanf(trace[1].c_str(), "B msg 197 %d;%d;%d;%d;", &p1, &p2, &p3, &p4), 4);
    EXPECT_TRUE(p1 != p2 && p3 != p4 && p1 != p3 && p2 != p4) << trace[1];
    EXPECT_TRUE(p1 && p2 && p3 && p4) << trace[1];
  }
}

TEST_F(Calls, StopCallCases) {
  auto* s = session(a, kB);
  say(a, kB, "start_call|" + s->AsText());
  // From a blocked contact: 198 goes out, the audio and the session stay.
  b.store.contact(kA, 3);
  trace.clear();
  say(a, kB, "stop_call|" + s->AsText());
  EXPECT_EQ(trace, (std::vector<ByteString>{"A sends stop_call", ByteString("B msg 198 ") + kA}));
  EXPECT_TRUE(b.proto->has_session(s->id));
  // An accepted contact with the event unassigned: audio stops, session goes.
  b.store.contact(kA, 2);
  trace.clear();
  say(a, kB, "stop_call|" + s->AsText());
  EXPECT_EQ(trace, (std::vector<ByteString>{"A sends stop_call", ByteString("B msg 198 ") + kA, "B audio stop"}));
  EXPECT_FALSE(b.proto->has_session(s->id));
  // With the event assigned the handler takes the session over.
  say(a, kB, "start_call|" + s->AsText());
  TYOXNetworkSession* taken = nullptr;
  b.proto->on_call_stopped = [&](TYOXNetworkSession*& x) { taken = x; };
  say(a, kB, "stop_call|" + s->AsText());
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(b.proto->has_session(s->id));
  // A tunnel with port 0 starts no audio.
  trace.clear();
  say(a, kB, "call_tunnel|" + s->AsText() + "|0|5");
  EXPECT_EQ(trace, std::vector<ByteString>{"A sends call_tunnel"});
}

}  // namespace
}  // namespace nelvo::overlay

namespace nelvo::overlay {
namespace {

TEST(DesktopPhotographer, SendsWhileViewersAreRegisteredAndStopsCleanly) {
  core::ScopedManualClock clock;
  testing::Computer a("1a2b3c4d", "AAAAAAAAAAAAAAAA", testing::new_identity_key());
  int pictures = 0;
  a.proto->desktop_picture = [&] {
    ++pictures;
    return std::optional<ByteString>("JPEG");
  };
  {
    tdesktop_photographer thread(*a.proto);
    a.proto->on_desktop_resume = [&] { thread.resume(); };
    a.proto->dispatch("1a2b3c4d", a.proto->sign_command("desktop|" + a.proto->own_session().AsText() +
                                                         "|init|viewer"));
    EXPECT_TRUE(thread.Started());
    // The thread's rounds run here, on the main thread.
    while (a.sent_word("desktop").size() < 4) core::MainDispatcher::instance().wait_for_work(100);
    thread.Terminate();
    while (!thread.Finished()) core::MainDispatcher::instance().wait_for_work(10);
  }
  EXPECT_GE(pictures, 3);
  const auto sent = a.sent_word("desktop");
  EXPECT_TRUE(sent[0].second.find("|start|init|") != ByteString::npos);
  EXPECT_TRUE(sent[1].second.find("|data|JPEG|") != ByteString::npos);
}

}  // namespace
}  // namespace nelvo::overlay

namespace nelvo::overlay {
namespace {

TEST(HubProtocol, TextsWithoutAHandlerReachTheHubsOwnProtocol) {
  core::ScopedManualClock clock;
  tkzar hub;
  tprotocol& p = hub.protocol();
  EXPECT_EQ(&p, &hub.protocol());
  // No identity store signed in: the text is dropped and makes no session.
  hub.dispatch_text_message("5E6F7G8H", "request|" + testing::head("H1", "5E6F7G8H", "1A2B3C4D"));
  EXPECT_FALSE(p.has_session("H1"));
  // A handler set by the host takes the texts instead.
  int handled = 0;
  hub.set_text_handler([&](const ByteString&, const ByteString&) { ++handled; });
  hub.dispatch_text_message("5E6F7G8H", "x");
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace nelvo::overlay
