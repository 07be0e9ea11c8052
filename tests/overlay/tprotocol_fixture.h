// Computers for the text command protocol's tests: each has an in-memory
// identity store and its own dispatcher; a small relay hands every text sent
// to a uid to every computer signed in with that uid, with the sender's uid as
// the relay reports it, as the routers do. Time is the driven clock.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <tuple>

#include "core/clock.h"
#include "overlay/tprotocol.h"
#include "platform/signature.h"

namespace nelvo::overlay::testing {

using Row = std::map<std::string, uid::Variant, std::less<>>;

// In-memory store behind one dispatcher. Tests fill the public fields directly. Calls that would
// act outside the store are noted in `calls` as a word and its arguments joined by colons, and
// outgoing texts go to `sent`, so a test can check what a command did and in what order.
struct FakeStore final : ProtocolStore {
  uid::TUIDState state = uid::TUIDState::signed_in;
  ByteString uid;
  ByteString location;
  bool open = true;
  std::uint8_t presence = 1;
  struct Contact {
    Row fields;
    bool deleted = false;
  };
  // Live and deleted rows share this map, so a pin has at most one row and its flag tells which
  // kind it is.
  std::map<ByteString, Contact> contacts;
  std::vector<Row> locations;
  Row config, profile;
  ByteString avatar_file;
  // Shared, so that several computers can hold one identity's key. While null, signing gives
  // nullopt and verifying gives false.
  std::shared_ptr<platform::Ed25519PrivateKey> key;
  std::vector<std::pair<ByteString, ByteString>> sent;
  std::vector<ByteString> calls;
  std::function<void(const ByteString& to, const ByteString& text)> relay;

  // "ocp" set: the row an incoming request or an acceptance leaves; clear:
  // the user's own request, not answered yet.
  void contact(const ByteString& pin, std::int64_t auth, bool deleted = false, bool ocp = true) {
    // Replaces the whole row, so fields set earlier on this pin are gone.
    contacts[pin] = {{{"auth", auth}, {"ocp", ocp}}, deleted};
  }
  // Gives -1 only when a live row has no integer "auth". A missing or deleted contact reads as 0,
  // just like a live one with auth 0.
  std::int64_t auth_of(const ByteString& pin) {
    auto v = contact_value(pin, "auth");
    return std::holds_alternative<std::int64_t>(v) ? std::get<std::int64_t>(v) : -1;
  }

  uid::TUIDState sign_in_state() override { return state; }
  ByteString local_uid() override { return uid; }
  ByteString local_location_id() override { return location; }
  bool profile_open() override { return open; }
  std::uint8_t status() override { return presence; }
  bool contact_exists(const ByteString& pin, bool deleted) override {
    auto it = contacts.find(pin);
    // The user's own uid is never a contact, and the flag must match exactly: a live row is not
    // found when asking for deleted ones.
    return pin != uid && it != contacts.end() && it->second.deleted == deleted;
  }
  uid::Variant contact_value(const ByteString& pin, std::string_view field) override {
    auto it = contacts.find(pin);
    // No live row gives integer zero, while a live row lacking the field gives an empty Variant.
    if (it == contacts.end() || it->second.deleted) return std::int64_t{0};
    auto f = it->second.fields.find(field);
    return f == it->second.fields.end() ? uid::Variant{} : f->second;
  }
  // As the store: only a live row takes a value; none is made.
  void set_contact_value(const ByteString& pin, std::string_view field, const uid::Variant& value) override {
    auto it = contacts.find(pin);
    if (it == contacts.end() || it->second.deleted) return;
    it->second.fields[std::string(field)] = value;
  }
  void set_deleted_contact_value(const ByteString& pin, std::string_view field, const uid::Variant& value) override {
    contacts[pin].fields[std::string(field)] = value;
    calls.push_back("deleted:" + pin + ":" + std::string(field));
  }
  void add_contact(const ByteString& pin, const ByteString&, const ByteString&, std::int64_t auth,
                   bool ocp) override {
    // A fresh row also revives an unlinked contact: the deleted flag is cleared and the old fields
    // are dropped.
    contacts[pin] = {{{"auth", auth}, {"ocp", ocp}}, false};
  }
  void unlink_contact(const ByteString& pin) override {
    // The row keeps its fields; only the flag hides it from contact_value and set_contact_value.
    contacts[pin].deleted = true;
    calls.push_back("unlink:" + pin);
  }
  void send_auth_level(const ByteString& pin, int level) override {
    calls.push_back("auth:" + pin + ":" + std::to_string(level));
  }
  void resend_status() override { calls.push_back("resend_status"); }
  void resend_unread_messages(const ByteString& pin) override { calls.push_back("resend_unread:" + pin); }
  void mark_message_read(const ByteString& receiver, const ByteString& id) override {
    calls.push_back("read:" + receiver + ":" + id);
  }
  void apply_synced_record(const ByteString& text) override { calls.push_back("sync:" + text); }
  int location_count() override { return static_cast<int>(locations.size()); }
  uid::Variant location_value_at(int index, std::string_view field) override {
    if (index < 0 || index >= location_count()) return {};
    auto f = locations[index].find(field);
    return f == locations[index].end() ? uid::Variant{} : f->second;
  }
  uid::Variant location_value(const ByteString& id, std::string_view field) override {
    // Ids are stored wide, so the narrow id is widened for the comparison. The first match wins,
    // and an unknown id gives the same empty Variant as a missing field.
    for (int i = 0; i < location_count(); ++i)
      if (location_value_at(i, "location_id") == uid::Variant{WideString(W(id))}) return location_value_at(i, field);
    return {};
  }
  int add_location(const ByteString& id) override {
    locations.push_back({{"location_id", WideString(W(id))}});
    return location_count() - 1;
  }
  void set_location_value_at(int index, std::string_view field, const uid::Variant& value) override {
    // Writing past the end grows the list: index 2 on an empty list makes three rows, the first
    // two without any field, even "location_id".
    if (index >= location_count()) locations.resize(index + 1);
    locations[index][std::string(field)] = value;
  }
  uid::Variant config_value(std::string_view key) override {
    auto f = config.find(key);
    return f == config.end() ? uid::Variant{} : f->second;
  }
  uid::Variant profile_value(std::string_view key) override {
    auto f = profile.find(key);
    return f == profile.end() ? uid::Variant{} : f->second;
  }
  ByteString avatar_path() override { return avatar_file; }
  void send_to_contact(const ByteString& to, const ByteString& text) override {
    // Recorded before the relay runs, so the text is listed even when no relay is set.
    sent.emplace_back(to, text);
    if (relay) relay(to, text);
  }
  std::optional<ByteString> identity_sign(const ByteString& data) override {
    if (!key) return std::nullopt;
    auto s = key->sign(data);
    return s ? std::optional<ByteString>(*s) : std::nullopt;
  }
  bool identity_verify(const ByteString& data, const ByteString& signature) override {
    // Checks against this store's own key, so only signatures made with the same identity key
    // pass.
    return key && key->public_key().verify(data, signature).has_value();
  }
};

// Each call makes a new identity. Give the same pointer to two Computers to make them one user's
// machines.
inline std::shared_ptr<platform::Ed25519PrivateKey> new_identity_key() {
  auto k = platform::Ed25519PrivateKey::generate();
  return std::make_shared<platform::Ed25519PrivateKey>(*k);
}

// The log hook captures `this`, so a Computer must stay at one address once built.
struct Computer {
  Computer(ByteString uid, ByteString location, std::shared_ptr<platform::Ed25519PrivateKey> key) {
    store.uid = std::move(uid);
    store.location = std::move(location);
    store.key = std::move(key);
    proto = std::make_unique<tprotocol>(store);
    proto->log = [this](const ByteString& line) { log.push_back(line); };
    // Fixed to false so that results do not depend on the account running the tests.
    proto->running_as_root = [] { return false; };
  }
  // The texts sent with the given command word, oldest first.
  std::vector<std::pair<ByteString, ByteString>> sent_word(std::string_view word) const {
    std::vector<std::pair<ByteString, ByteString>> out;
    // The word ends at the first bar: "kzar|h|dl" counts as "kzar". A text without a bar is
    // compared whole.
    for (const auto& s : store.sent)
      if (s.second.substr(0, s.second.find('|')) == word) out.push_back(s);
    return out;
  }
  FakeStore store;
  std::unique_ptr<tprotocol> proto;
  std::vector<ByteString> log;
};

// The routers: a text for a uid reaches every computer signed in with it.
class Relay {
 public:
  void join(Computer& c) {
    m_all.push_back(&c);
    // Captures both the relay and the computer by address, so both must live as long as texts are
    // sent or pumped.
    c.store.relay = [this, &c](const ByteString& to, const ByteString& text) {
      // Queued instead of dispatched at once, so an answer sent from inside a dispatch does not
      // re-enter another dispatcher. The sender is the store's uid, whatever the text claims.
      m_queue.emplace_back(c.store.uid, to, text);
    };
  }
  // Delivers until nothing is left; `tap` sees every delivery.
  void pump() {
    // Answers queued during a dispatch are delivered in the same call, so computers that keep
    // answering each other would never let it return.
    while (!m_queue.empty()) {
      // Copied out, because pop_front destroys the entry.
      auto [from, to, text] = m_queue.front();
      m_queue.pop_front();
      if (tap) tap(from, to, text);
      // The sender gets its own text too when it writes to its own uid. A text for a uid nobody
      // joined with is dropped.
      for (auto* c : m_all)
        if (c->store.uid == to) c->proto->dispatch(from, text);
    }
  }
  // Runs once per queued text, before any computer gets it, however many share the uid.
  std::function<void(const ByteString&, const ByteString&, const ByteString&)> tap;

 private:
  std::vector<Computer*> m_all;
  std::deque<std::tuple<ByteString, ByteString, ByteString>> m_queue;
};

// A head text: id|a flags|uid a|b flags|uid b.
inline ByteString head(const ByteString& id, const ByteString& uid_a, const ByteString& uid_b,
                       const ByteString& a_flags = "0|0|0|0", const ByteString& b_flags = "0|0|0|0") {
  // With default flags, ids "S", "A" and "B" give "S|0|0|0|0|A|0|0|0|0|B", eleven fields. Other
  // flags must also hold four values to keep uid b in its place.
  return id + "|" + a_flags + "|" + uid_a + "|" + b_flags + "|" + uid_b;
}

}  // namespace nelvo::overlay::testing
