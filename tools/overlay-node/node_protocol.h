// The node program's identity store for the text command protocol: contacts
// and location rows in memory, commands out as relayed message 184, and
// every event of the dispatcher written as an "event proto ..." line.
#pragma once

#include <map>
#include <string>

#include "overlay/link.h"
#include "overlay/peer.h"
#include "overlay/tprotocol.h"
#include "platform/signature.h"

namespace nelvo::tools {

// Answers the dispatcher's questions about contacts from two maps keyed by pin. Presence in auth
// makes a pin a contact, and ocp only adds a flag to it. Commands going out pass through
// tpeer::send_message, and events are reported as text lines through m_say. Location and config
// queries get empty answers. No lock is taken here, so calls that touch the maps must not overlap.
class NodeProtocolStore final : public overlay::ProtocolStore {
 public:
  NodeProtocolStore(ByteString uid, ByteString location, platform::Ed25519PrivateKey key,
                    std::function<void(const std::string&)> say)
      : m_uid(std::move(uid)), m_location(std::move(location)), m_key(std::move(key)), m_say(std::move(say)) {}

  std::map<ByteString, std::int64_t> auth;  // live contacts
  std::map<ByteString, bool> ocp;           // set: asked by the contact, or accepted
  uid::TUIDState sign_in_state() override { return uid::TUIDState::signed_in; }
  ByteString local_uid() override { return m_uid; }
  ByteString local_location_id() override { return m_location; }
  bool profile_open() override { return true; }
  std::uint8_t status() override { return 1; }
  // Deleted contacts are not kept, so asking for one is always false. The node's own uid is
  // refused even if it stands in auth.
  bool contact_exists(const ByteString& pin, bool deleted) override {
    return !deleted && pin != m_uid && auth.contains(pin);
  }
  // The type of the answer matters to the caller: auth comes back as int64, ocp as bool. Reading
  // ocp for an unknown pin inserts false, which does not make it a contact, since contact_exists
  // looks only at auth. Anything else yields int64 0.
  uid::Variant contact_value(const ByteString& pin, std::string_view field) override {
    if (field == "auth" && auth.contains(pin)) return auth[pin];
    if (field == "ocp") return ocp[pin];
    return std::int64_t{0};
  }
  // As the profile store: only a live contact takes a value.
  void set_contact_value(const ByteString& pin, std::string_view field, const uid::Variant& value) override {
    if (!auth.contains(pin)) return;
    // A value of the wrong type is dropped without an error. The event line below is still
    // written, so it reports the call rather than a change.
    if (field == "auth" && std::holds_alternative<std::int64_t>(value)) auth[pin] = std::get<std::int64_t>(value);
    if (field == "ocp" && std::holds_alternative<bool>(value)) ocp[pin] = std::get<bool>(value);
    m_say("event proto contact " + pin + " " + std::string(field));
  }
  void set_deleted_contact_value(const ByteString&, std::string_view, const uid::Variant&) override {}
  // Adding a pin that is already there overwrites both values.
  void add_contact(const ByteString& pin, const ByteString&, const ByteString&, std::int64_t a, bool asked) override {
    auth[pin] = a;
    ocp[pin] = asked;
    m_say("event proto added " + pin + " " + std::to_string(a));
  }
  // Both maps are cleared because contact_value reads ocp without looking at auth, so a flag left
  // behind would still be answered.
  void unlink_contact(const ByteString& pin) override {
    auth.erase(pin);
    ocp.erase(pin);
  }
  void send_auth_level(const ByteString& pin, int level) override {
    overlay::tpeer::send_message(nullptr, overlay::msg_contact_auth, pin + ";" + std::to_string(level));
  }
  void resend_status() override { m_say("event proto resend_status"); }
  void resend_unread_messages(const ByteString& pin) override { m_say("event proto resend_unread " + pin); }
  void mark_message_read(const ByteString&, const ByteString& id) override { m_say("event proto read " + id); }
  void apply_synced_record(const ByteString& text) override { m_say("event proto sync " + text); }
  int location_count() override { return 0; }
  uid::Variant location_value_at(int, std::string_view) override { return {}; }
  uid::Variant location_value(const ByteString&, std::string_view) override { return {}; }
  // No row is ever added, in keeping with a location_count of 0.
  int add_location(const ByteString&) override { return -1; }
  void set_location_value_at(int, std::string_view, const uid::Variant&) override {}
  uid::Variant config_value(std::string_view) override { return {}; }
  uid::Variant profile_value(std::string_view key) override {
    if (key == "avatar_key") return WideString(u"AV1");
    return {};
  }
  ByteString avatar_path() override { return avatar; }
  ByteString avatar;
  void send_to_contact(const ByteString& to, const ByteString& text) override {
    overlay::tpeer::send_message(nullptr, overlay::msg_text_to_uid, to + ";" + text);
    // Only the part before the first '|' is reported: "a|b|c" gives "a". Without a '|', find
    // returns npos and substr keeps the whole text.
    m_say("event proto sent " + to + " " + text.substr(0, text.find('|')));
  }
  std::optional<ByteString> identity_sign(const ByteString& data) override {
    auto s = m_key.sign(data);
    return s ? std::optional<ByteString>(*s) : std::nullopt;
  }
  // Checks against the public half of m_key, so it accepts signatures made by this node's own
  // identity, not those of a peer.
  bool identity_verify(const ByteString& data, const ByteString& signature) override {
    return m_key.public_key().verify(data, signature).has_value();
  }

 private:
  ByteString m_uid, m_location;
  platform::Ed25519PrivateKey m_key;
  std::function<void(const std::string&)> m_say;
};

}  // namespace nelvo::tools
