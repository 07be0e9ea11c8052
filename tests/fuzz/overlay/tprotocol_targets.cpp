/*
 * Exercises the text command protocol against an in-memory identity store and aborts when a limit
 * is passed. Each body that dispatches builds its own World, so sessions, rows and the key do not
 * carry over between inputs. Commands are signed through the protocol under test, which lets
 * fuzzed fields get past the signature check to the code behind it. The store checks the protocol
 * from the other side, on row writes and outgoing texts.
 */
#include "tprotocol_targets.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "overlay/tprotocol.h"
#include "platform/signature.h"

namespace nelvo::overlay::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* kLocal = "1a2b3c4d";
constexpr const char* kPeer = "5e6f7g8h";

// An identity store in memory: signed in, one contact, rows that the
// record may add. It serves no files (running as root is pretended).
struct Store final : ProtocolStore {
  std::map<std::string, uid::Variant, std::less<>> fields;
  std::vector<std::map<std::string, uid::Variant, std::less<>>> rows;
  // Signing and verifying in this store use the same key, so a signature made here is accepted
  // here. It is generated anew for each store, and a signature kept from an earlier run would not
  // verify.
  platform::Ed25519PrivateKey key = *platform::Ed25519PrivateKey::generate();
  std::size_t sent = 0;

  uid::TUIDState sign_in_state() override { return uid::TUIDState::signed_in; }
  ByteString local_uid() override { return kLocal; }
  ByteString local_location_id() override { return "AAAAAAAAAAAAAAAA"; }
  bool profile_open() override { return true; }
  std::uint8_t status() override { return 1; }
  // Only the peer is a known contact, and it is not among the deleted ones; the local uid is no
  // contact either.
  bool contact_exists(const ByteString& pin, bool deleted) override { return !deleted && pin == kPeer; }
  uid::Variant contact_value(const ByteString&, std::string_view) override { return std::int64_t{2}; }
  void set_contact_value(const ByteString&, std::string_view, const uid::Variant&) override {}
  void set_deleted_contact_value(const ByteString&, std::string_view, const uid::Variant&) override {}
  void add_contact(const ByteString&, const ByteString&, const ByteString&, std::int64_t, bool) override {}
  void unlink_contact(const ByteString&) override {}
  void send_auth_level(const ByteString&, int) override {}
  void resend_status() override {}
  void resend_unread_messages(const ByteString&) override {}
  void mark_message_read(const ByteString&, const ByteString&) override {}
  void apply_synced_record(const ByteString&) override {}
  int location_count() override { return static_cast<int>(rows.size()); }
  uid::Variant location_value_at(int i, std::string_view f) override {
    // A read outside the rows gives an empty value, while a write outside them aborts in
    // set_location_value_at.
    if (i < 0 || i >= location_count()) return {};
    auto it = rows[i].find(f);
    return it == rows[i].end() ? uid::Variant{} : it->second;
  }
  uid::Variant location_value(const ByteString&, std::string_view) override { return {}; }
  int add_location(const ByteString& id) override {
    rows.push_back({{"location_id", WideString(W(id))}});
    return location_count() - 1;
  }
  void set_location_value_at(int i, std::string_view f, const uid::Variant& v) override {
    check(i >= 0 && i < location_count());
    rows[i][std::string(f)] = v;
  }
  uid::Variant config_value(std::string_view) override { return {}; }
  uid::Variant profile_value(std::string_view) override { return {}; }
  ByteString avatar_path() override { return {}; }
  void send_to_contact(const ByteString&, const ByteString& text) override {
    // Whatever the input, the protocol must not send a text longer than its own limit.
    check(text.size() <= tprotocol::kMaxMessageText);
    ++sent;
  }
  std::optional<ByteString> identity_sign(const ByteString& data) override {
    auto s = key.sign(data);
    return s ? std::optional<ByteString>(*s) : std::nullopt;
  }
  bool identity_verify(const ByteString& data, const ByteString& sig) override {
    return key.public_key().verify(data, sig).has_value();
  }
};

struct World {
  Store store;
  // The protocol is constructed from the store, so the store must stay declared first: members are
  // built in that order and destroyed in reverse.
  tprotocol proto{store};
  World() {
    proto.log = [](const ByteString&) {};
    proto.running_as_root = [] { return true; };
  }
};

}  // namespace

void tprotocol_head(std::string_view data) {
  FieldReader r{ByteString(data)};
  const auto h = read_head(r);
  if (h) {
    // The bar separates fields, so one inside a field that was read means the split went wrong.
    check(h->id.find('|') == ByteString::npos);
    check(h->uid_a.find('|') == ByteString::npos && h->uid_b.find('|') == ByteString::npos);
  }
  check(r.rest().size() <= data.size());
  // The 80 steps bound the loop even if a read fails to advance.
  for (int i = 0; i < 80 && !r.rest().empty(); ++i) (void)r.next_or_rest();
  check(r.overrun() || r.rest().empty() || r.rest().size() <= data.size());
}

void tprotocol_dispatch(std::string_view data) {
  if (data.empty()) return;
  World w;
  const ByteString sender = (data[0] & 1) ? kLocal : kPeer;
  const ByteString text(data.substr(1));
  w.proto.dispatch(sender, text);
  // The same text goes in twice, bare and then signed, to reach both the refusal and the handling
  // of signed commands. Both use one World, so the second call sees what the first left behind.
  w.proto.dispatch(sender, w.proto.sign_command(text));
  check(w.proto.session_count() <= tprotocol::kMaxSessions);
}

void tprotocol_record(std::string_view data) {
  World w;
  const ByteString own = w.proto.own_session().AsText();
  // The record is addressed to the protocol's own session, whose text form stands where the head
  // is expected.
  w.proto.dispatch(kLocal, w.proto.sign_command("kzar|" + own + "|info|" + ByteString(data)));
  // The store starts without rows, and one record may add one location at most.
  check(w.store.rows.size() <= 1);
}

void tprotocol_answer(std::string_view data) {
  World w;
  FieldReader r{ByteString(data)};
  const ByteString sub = r.next();
  ByteString key = r.next();
  PeerAnswerFields waiting;
  if (sub == "dr" || sub == "fr") {
    // For these two kinds the key may itself contain bars, so it runs up to the last one:
    // "dr|a|b|c" gives the rest "a|b|c" and the key "a|b". With no bar after the kind, the start
    // is clamped to the end and the rest is empty.
    const ByteString rest = ByteString(data).substr(sub.size() + 1 < data.size() ? sub.size() + 1 : data.size());
    const auto bar = rest.rfind('|');
    key = bar == ByteString::npos ? rest : rest.substr(0, bar);
  }
  // The adapter waits for the very key the input names, so the answer can match instead of being
  // dropped as unasked.
  waiting.pending.push_back(sub + "|" + key);
  // The protocol receives a pointer to a local, which must stay alive until the dispatch below has
  // returned.
  w.proto.peer_adapters = [&] { return std::vector<PeerAnswerFields*>{&waiting}; };
  const ByteString own = w.proto.own_session().AsText();
  w.proto.dispatch(kLocal, w.proto.sign_command("razk|" + own + "|" + ByteString(data)));
  // A listing is taken from the answer, so it can't grow beyond the input.
  check(waiting.listing.size() <= data.size());
}

}  // namespace nelvo::overlay::fuzz
