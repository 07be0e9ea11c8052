/*
 * Turns contact list and chat actions into changes of the profile store followed by text protocol
 * messages to the other pin. The steps that change something on request run their checks first and
 * return an error before touching the store or the network. Past the checks, the store row is
 * written and the message sent after it, with the pin's session supplying the text that identifies
 * both ends. No contact state is kept here: it is read afresh from the row's "auth" and "ocp"
 * values, so one step decides what the next will allow.
 */
#include "runtime/contact_steps.h"

#include <random>
#include <vector>

#include "overlay/tprotocol.h"
#include "uid/uid.h"

namespace nelvo::runtime {

namespace {

using platform::Error;
using platform::ErrorKind;

ByteString new_message_id() {
  // 16 hexadecimal digits: unique enough among one user's messages, and
  // inside the store's 20-character column.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t v = gen();
  ByteString out(16, '0');
  // Digits come out lowest first, and the preset zeros need no padding step: a value of 0x2f gives
  // "f2" followed by fourteen zeros.
  for (char& c : out) {
    c = kDigits[v & 15];
    v >>= 4;
  }
  return out;
}

}  // namespace

ContactSteps::ContactSteps(uid::tuid& store, overlay::tprotocol& protocol) : m_store(store), m_protocol(protocol) {}

// Only the hold is given up here, the sessions are not deleted. The protocol object must still be
// alive at this point.
ContactSteps::~ContactSteps() {
  for (auto& [pin, s] : m_sessions) m_protocol.hold_session(s, false);
}

std::expected<void, platform::Error> ContactSteps::signed_in() const {
  if (!m_store.profile_open.load() || m_store.state.load() != uid::TUIDState::signed_in)
    return std::unexpected(Error(ErrorKind::invalid_request, "Sign in first."));
  return {};
}

std::expected<void, platform::Error> ContactSteps::other_pin(const WideString& pin) const {
  if (!uid::tuid::is_valid_pin(pin))
    return std::unexpected(Error(ErrorKind::invalid_request, "A PIN is four digit-letter pairs, such as 1a2b3c4d."));
  // The comparison is exact, with no folding of case.
  if (pin == m_store.alias) return std::unexpected(Error(ErrorKind::invalid_request, "That is your own PIN."));
  return {};
}

// Makes at most one session per pin: the map lookup inserts a null entry for a new pin, which is
// filled and held at once. Later calls reuse it, with both ends written again.
overlay::TYOXNetworkSession& ContactSteps::session_with(const ByteString& pin) {
  auto& s = m_sessions[pin];
  if (s == nullptr) {
    s = m_protocol.new_session();
    m_protocol.hold_session(s, true);
  }
  // The user may have changed since the session was made.
  s->uid_a = wide_to_utf8(m_store.alias);
  s->uid_b = pin;
  return *s;
}

bool ContactSteps::asks_us(const WideString& pin) {
  // An incoming request leaves the row at auth 0 with "ocp" set; the
  // user's own request leaves it clear until the other side accepts.
  return m_store.contact_exists(pin) && uid::variant_to_int(m_store.contact_value(pin, "auth")) == 0 &&
         uid::variant_to_int(m_store.contact_value(pin, "ocp")) != 0;
}

bool ContactSteps::waits_for(const WideString& pin) {
  return m_store.contact_exists(pin) && uid::variant_to_int(m_store.contact_value(pin, "auth")) == 0 &&
         uid::variant_to_int(m_store.contact_value(pin, "ocp")) == 0;
}

std::expected<void, platform::Error> ContactSteps::ask(const WideString& pin) {
  if (auto r = signed_in(); !r) return r;
  // The pin is checked before the store is asked about it, so a malformed pin never reaches a row
  // lookup.
  if (auto r = other_pin(pin); !r) return r;
  // A request with no answer yet may have gone nowhere (the person was
  // off line, or this user's link was not yet known by its pin): asking
  // again sends it again.
  if (m_store.contact_exists(pin) && !waits_for(pin))
    return std::unexpected(Error(ErrorKind::refused, "This person is in your contacts already."));
  // A repeated request skips this and keeps its row. A row whose owner is asking us was refused
  // above, since "ocp" is set there; it has to be accepted instead.
  if (!m_store.contact_exists(pin)) m_store.add_contact(pin, pin, false, 0, WideString());
  const ByteString p = wide_to_utf8(pin);
  m_store.send_to_contact(p, "request|" + session_with(p).AsText());
  return {};
}

std::expected<void, platform::Error> ContactSteps::accept(const WideString& pin) {
  if (auto r = signed_in(); !r) return r;
  if (auto r = other_pin(pin); !r) return r;
  if (!asks_us(pin)) return std::unexpected(Error(ErrorKind::refused, "This person has not asked to be your contact."));
  const ByteString p = wide_to_utf8(pin);
  m_store.set_contact_value(pin, "ocp", true);
  // From here asks_us is false, so a second accept or a late decline is refused, and send lets
  // messages through to this pin.
  m_store.set_contact_value(pin, "auth", std::int64_t{2});
  m_store.send_auth_level(p, 2);
  const ByteString head = session_with(p).AsText();
  m_store.send_to_contact(p, "accepted|" + head);
  m_store.send_to_contact(p, "status|" + head + "|Offline");
  m_store.resend_status();
  return {};
}

std::expected<void, platform::Error> ContactSteps::decline(const WideString& pin) {
  if (auto r = signed_in(); !r) return r;
  if (auto r = other_pin(pin); !r) return r;
  // Without this check an accepted contact could be unlinked through decline.
  if (!asks_us(pin)) return std::unexpected(Error(ErrorKind::refused, "This person has not asked to be your contact."));
  m_store.unlink_contact(pin);
  return {};
}

std::expected<ByteString, platform::Error> ContactSteps::send(const WideString& pin, const WideString& text) {
  if (auto r = signed_in(); !r) return std::unexpected(r.error());
  if (auto r = other_pin(pin); !r) return std::unexpected(r.error());
  if (!m_store.contact_exists(pin) || uid::variant_to_int(m_store.contact_value(pin, "auth")) != 2)
    return std::unexpected(Error(ErrorKind::refused, "Messages go only to contacts who accepted."));
  if (text.empty()) return std::unexpected(Error(ErrorKind::invalid_request, "Write a message first."));
  // The size counts UTF-16 units, so a character outside the basic plane takes two: 256 units
  // pass, 257 are refused. The UTF-8 form sent may be longer in bytes.
  if (text.size() > kMaxMessage)
    return std::unexpected(Error(ErrorKind::too_large,
                                 "A message holds at most " + std::to_string(kMaxMessage) + " characters."));
  const ByteString p = wide_to_utf8(pin);
  const ByteString id = new_message_id();
  // The row is stored under the same id that is sent, and before sending, so a receipt naming that
  // id has a row to mark.
  m_store.add_message(0, m_store.alias, id, 0, 0, text, pin);
  m_store.send_to_contact(p, "instant_pm|" + session_with(p).AsText() + "|" + id + "|" + wide_to_utf8(text));
  return id;
}

// Works in two passes: the ids are collected under the store's lock, then marked once it is
// released. Returns 0 when nobody is signed in or the table is missing.
int ContactSteps::read(const WideString& pin) {
  if (!signed_in()) return 0;
  std::vector<ByteString> unread;
  {
    const int index = m_store.table_index("message");
    auto guard = m_store.lock();
    uid::StoreTable* t = m_store.table_at(index);
    if (t == nullptr) return 0;
    for (int r = 0; r < t->record_count(); ++r) {
      if (t->field(r, "from_msg") != uid::Variant(pin) || t->field(r, "to_msg") != uid::Variant(m_store.alias) ||
          uid::variant_to_int(t->field(r, "isread")) != 0 || uid::variant_to_int(t->field(r, "_del_")) != 0)
        continue;
      const uid::Variant id = t->field(r, "unique_msg");
      // A row whose id is not text is passed over and not counted.
      if (const auto* text = std::get_if<WideString>(&id)) unread.push_back(wide_to_utf8(*text));
    }
  }
  // Marking after the scan keeps the table from being changed by this loop while its rows are
  // walked by index.
  for (const ByteString& id : unread) m_store.mark_message_read(id);
  return static_cast<int>(unread.size());
}

}  // namespace nelvo::runtime
