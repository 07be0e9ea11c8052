/*
 * Takes the "|"-separated text commands that reach the leaf, ties each one to a session and turns
 * it into store changes, events and answers. Control enters through dispatch(), which checks size
 * and sign-in state, drops idle sessions, checks the signature of the words that need one, lets
 * take_head() find or make the session, and then calls the handler for the word. Handlers share
 * the session list, the store behind ProtocolStore and a set of optional callbacks, and work on a
 * bare session pointer that is good only until the session is released or swept. The signed
 * commands carry location records, file operations and desktop pictures between computers of the
 * same user. A UidStore adapts the global identity store to the interface the handlers use.
 */
#include "overlay/tprotocol.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include "core/clock.h"
#include "core/suite.h"
#include "core/util.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "overlay/link.h"

namespace nelvo::overlay {

namespace {

// An empty string is refused, so that a lone "-" or "+" does not pass as a number in
// read_decimal().
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The loop variable is unsigned so that bytes above 127 do not shift to a negative index. Byte
// 0xAF becomes "af"; the digits are lower case because from_hex() accepts no others.
ByteString to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  ByteString out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Fails on an odd length, on upper-case digits and on any other character. Empty input gives an
// empty string, not a failure, so callers that need a certain length must check it themselves, as
// verify_signed() does.
std::optional<ByteString> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ByteString out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int h = nib(hex[i]), l = nib(hex[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
  }
  return out;
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters pass through unchanged.
ByteString lower(ByteString s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// A value of another kind, such as an unset one, becomes empty text.
ByteString var_text(const uid::Variant& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* w = std::get_if<WideString>(&v)) return wide_to_utf8(*w);
  return {};
}

// Text is read leniently: "12abc" gives 12 and "abc" gives 0. An unset value also gives 0, which
// for a contact's "auth" reads as not accepted.
std::int64_t var_int(const uid::Variant& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* w = std::get_if<WideString>(&v)) return leading_number(wide_to_utf8(*w));
  return 0;
}

// Text counts as true only when it is exactly "true"; "True" and "1" are false. An integer is true
// when it is not zero.
bool var_bool(const uid::Variant& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const auto* w = std::get_if<WideString>(&v)) return *w == u"true";
  return false;
}

// Removes quotes anywhere in the text, not just the outer pair that location_record() puts around
// a quoted field.
ByteString strip_quotes(const ByteString& s) {
  ByteString out;
  for (char c : s)
    if (c != '"') out += c;
  return out;
}

std::uint32_t unix_seconds() { return static_cast<std::uint32_t>(core::clock().unix_ms() / 1000); }

}  // namespace

// --- field reading ------------------------------------------------------------

ByteString FieldReader::next() {
  // The read is counted even when no field is left. Without a bar the result is empty and the
  // remaining text stays: on "a|b" the first call gives "a", the second gives "" and rest() is
  // still "b". handle_status() relies on this to recognise a bare "Offline".
  ++m_reads;
  const auto bar = m_text.find('|');
  if (bar == ByteString::npos) return {};
  ByteString field = m_text.substr(0, bar);
  m_text.erase(0, bar + 1);
  return field;
}

// For a field that may be the last one: without a bar it hands out all that remains and leaves the
// reader empty, where next() would return nothing.
ByteString FieldReader::next_or_rest() {
  ++m_reads;
  const auto bar = m_text.find('|');
  if (bar == ByteString::npos) return std::exchange(m_text, {});
  ByteString field = m_text.substr(0, bar);
  m_text.erase(0, bar + 1);
  return field;
}

// Strict reading: the whole field must be an optional sign and 1 to 19 digits, or there is no
// value. Nineteen digits fit an unsigned 64-bit number (9999999999999999999 is below
// 18446744073709551615), so the range check after the loop sees the true value.
std::optional<std::int64_t> read_decimal(const ByteString& field) {
  std::string_view s = field;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!is_digits(s) || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (next / 10 != v && v != 0) return std::nullopt;
    v = next;
  }
  // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
  // digits without the sign are refused.
  if (v > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  // The negation is done on the unsigned value, because negating the lowest 64-bit number as a
  // signed one would overflow.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// Lenient counterpart of read_decimal(): it takes the digits at the front and never fails. "42px"
// gives 42, "-7" gives -7, and "px" or an empty field gives 0.
std::int64_t leading_number(const ByteString& field) {
  std::size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
  std::uint64_t v = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    // Stops before the multiplication could overflow, so an overlong number keeps its leading
    // digits: twenty nines give eighteen nines. One more digit after a value at the limit can
    // still pass INT64_MAX by a little, which the std::min below cuts back.
    if (v > static_cast<std::uint64_t>(INT64_MAX) / 10) break;
    v = v * 10 + static_cast<std::uint64_t>(field[i] - '0');
  }
  const auto s = static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  return negative ? -s : s;
}

// Only the low byte decides: "1" and "-1" are true, "0" and "256" are false. A field that is no
// number gives no value, which makes read_head() refuse the whole head.
std::optional<bool> read_flag(const ByteString& field) {
  const auto v = read_decimal(field);
  if (!v) return std::nullopt;
  return (static_cast<std::uint64_t>(*v) & 0xFF) != 0;
}

// Reads the fields in their order on the wire: session id, the flags of side a, its uid, the flags
// of side b, its uid. The last uid may end the text, hence next_or_rest(); commands without
// further fields end there.
std::optional<SessionHead> read_head(FieldReader& r) {
  SessionHead h;
  h.id = r.next();
  for (auto& f : h.a) {
    const auto v = read_flag(r.next());
    if (!v) return std::nullopt;
    f = *v;
  }
  h.uid_a = r.next();
  for (auto& f : h.b) {
    const auto v = read_flag(r.next());
    if (!v) return std::nullopt;
    f = *v;
  }
  h.uid_b = r.next_or_rest();
  return h;
}

// --- the store behind the interface -----------------------------------------------

namespace {

// u() dereferences the global store without a test, so each method that uses it checks uid::g_uid
// first and otherwise answers with a neutral value or does nothing. The global is read at each
// call, so the adapter keeps no state and may be made before the identity store exists.
class UidStore final : public ProtocolStore {
 public:
  uid::tuid& u() { return *uid::g_uid; }
  // Without a store the state is "ready", and dispatch() then drops every message because it wants
  // "signed_in".
  uid::TUIDState sign_in_state() override { return uid::g_uid ? u().state.load() : uid::TUIDState::ready; }
  ByteString local_uid() override { return uid::g_uid ? wide_to_utf8(u().alias) : ByteString{}; }
  ByteString local_location_id() override { return core::g_os ? wide_to_utf8(core::g_os->machine_id(0)) : ByteString{}; }
  bool profile_open() override { return uid::g_uid && u().profile_open.load(); }
  std::uint8_t status() override { return uid::g_uid ? u().presence.load() : std::uint8_t{0}; }
  bool contact_exists(const ByteString& pin, bool deleted) override {
    return uid::g_uid && u().contact_exists(W(pin), deleted);
  }
  uid::Variant contact_value(const ByteString& pin, std::string_view field) override {
    return uid::g_uid ? u().contact_value(W(pin), field) : uid::Variant{false};
  }
  void set_contact_value(const ByteString& pin, std::string_view field, const uid::Variant& value) override {
    if (uid::g_uid) u().set_contact_value(W(pin), field, value);
  }
  void set_deleted_contact_value(const ByteString& pin, std::string_view field, const uid::Variant& value) override {
    // Only a deleted row may take the value: writing through the live-row
    // writer would add a live contact under the peer's pin.
    if (uid::g_uid && u().contact_exists(W(pin), true)) u().set_deleted_contact_value(W(pin), field, value);
  }
  void add_contact(const ByteString& pin, const ByteString& alias, const ByteString& text, std::int64_t auth,
                   bool ocp) override {
    // The store's own writer revives a deleted row in place and leaves a
    // live contact as it is.
    if (uid::g_uid) u().add_contact(W(pin), W(alias), ocp, static_cast<std::uint8_t>(std::clamp<std::int64_t>(auth, 0, 255)), W(text));
  }
  void unlink_contact(const ByteString& pin) override {
    if (uid::g_uid) u().unlink_contact(W(pin));
  }
  void send_auth_level(const ByteString& pin, int level) override {
    if (uid::g_uid) u().send_auth_level(pin, static_cast<std::uint8_t>(std::clamp(level, 0, 255)));
  }
  void resend_status() override {
    if (uid::g_uid) u().resend_status();
  }
  void resend_unread_messages(const ByteString& pin) override {
    if (uid::g_uid) u().resend_unread_messages(W(pin));
  }
  void mark_message_read(const ByteString& receiver, const ByteString& unique_id) override {
    if (uid::g_uid) u().mark_sent_message_read(W(receiver), unique_id);
  }
  void apply_synced_record(const ByteString&) override {}
  // -1 means there is no store. Loops over the locations then make no pass, and add_location()
  // checks for the store before it counts.
  int location_count() override { return uid::g_uid ? u().location_count() : -1; }
  uid::Variant location_value_at(int index, std::string_view field) override {
    return uid::g_uid ? u().location_value_at(index, field) : uid::Variant{};
  }
  uid::Variant location_value(const ByteString& id, std::string_view field) override {
    return uid::g_uid ? u().location_value(W(id), field) : uid::Variant{};
  }
  // The new row's index is the present count: with rows 0 to 2 the id is written at index 3 and 3
  // is returned. The id is the row's first value, so that later lookups by "location_id" can find
  // it. Returns -1 when there is no store.
  int add_location(const ByteString& id) override {
    if (!uid::g_uid) return -1;
    const int n = std::max(0, u().location_count());
    u().set_location_value_at(n, "location_id", W(id));
    return n;
  }
  void set_location_value_at(int index, std::string_view field, const uid::Variant& value) override {
    if (uid::g_uid) u().set_location_value_at(index, field, value);
  }
  uid::Variant config_value(std::string_view key) override {
    return uid::g_uid ? u().config_value(key) : uid::Variant{};
  }
  uid::Variant profile_value(std::string_view key) override {
    return uid::g_uid ? u().profile_value(key) : uid::Variant{};
  }
  // Needs the file system, the cache and the identity store; if one is absent the path is empty
  // and handle_avatar_request() sends nothing.
  ByteString avatar_path() override {
    if (!fs::g_fs || !fs::g_cache || !uid::g_uid) return {};
    return wide_to_utf8(fs::g_fs->sync_folder() + fs::g_cache->avatar_file_name(u().alias) + u".pgp");
  }
  void send_to_contact(const ByteString& uid, const ByteString& text) override {
    if (uid::g_uid) u().send_to_contact(uid, text);
  }
  // No value means there is no identity key or the signing failed; sign_command() then sends an
  // empty signature, which verify_signed() refuses.
  std::optional<ByteString> identity_sign(const ByteString& data) override {
    if (!uid::g_uid) return std::nullopt;
    auto key = u().identity_key();
    if (!key) return std::nullopt;
    auto sig = key->sign(data);
    if (!sig) return std::nullopt;
    return *sig;
  }
  // Without a store or a key nothing verifies, so signed commands are dropped and not let through
  // unchecked.
  bool identity_verify(const ByteString& data, const ByteString& signature) override {
    if (!uid::g_uid) return false;
    auto key = u().identity_key();
    return key && key->public_key().verify(data, signature).has_value();
  }
};

}  // namespace

std::unique_ptr<ProtocolStore> store_from_uid() { return std::make_unique<UidStore>(); }

// --- the dispatcher -----------------------------------------------------------------

tprotocol::tprotocol(ProtocolStore& store) : m_store(store) {
  // The range includes 0, which handle_answer_call() draws again, so a port it uses lies between 1
  // and 65534. Each thread has its own generator, so no lock is needed.
  draw_port = [] {
    static thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(0, 65534)(gen));
  };
  running_as_root = [] { return ::geteuid() == 0; };
}

tprotocol::~tprotocol() = default;

void tprotocol::write_log(const ByteString& line) {
  if (log)
    log(line);
  else
    std::fprintf(stderr, "tprotocol: %s\n", line.c_str());
}

// The pointer stays good while other sessions are added, because each session lives in its own
// allocation. It dangles once the session is released or swept.
TYOXNetworkSession* tprotocol::find(const ByteString& id) const {
  for (const auto& e : m_sessions)
    if (e.session->id == id) return e.session.get();
  return nullptr;
}

// Unlike a session pointer, the returned entry lies inside the vector itself: adding or erasing a
// session may move it, so use it at once and do not keep it.
tprotocol::Entry* tprotocol::entry_of(const TYOXNetworkSession* session) {
  for (auto& e : m_sessions)
    if (e.session.get() == session) return &e;
  return nullptr;
}

// Returns null at the limit, and callers must pass that on. The new entry starts with the current
// tick count and is not held, so sweep_idle() may remove it later.
TYOXNetworkSession* tprotocol::new_session() {
  if (m_sessions.size() >= kMaxSessions) return nullptr;
  m_sessions.push_back({std::make_unique<TYOXNetworkSession>(), core::ticks(), false});
  return m_sessions.back().session.get();
}

bool tprotocol::has_session(const ByteString& id) const { return find(id) != nullptr; }

// Null means either that the id is unknown and nothing was to be made, or that the session limit
// is reached. A new session takes the given id, so that the peer's next command under that id
// finds it again.
TYOXNetworkSession* tprotocol::get_session(const ByteString& id, bool create) {
  if (auto* s = find(id)) return s;
  if (!create) return nullptr;
  auto* s = new_session();
  if (s) s->id = id;
  return s;
}

// Looks at the text up to the first bar, or all of it when there is none. The caller must have
// taken the command word off already.
bool tprotocol::message_has_session(const ByteString& text) const {
  return has_session(text.substr(0, text.find('|')));
}

// Destroys the session, so every pointer to it dangles afterwards. A pointer that is not in the
// list removes nothing, since it is only compared.
void tprotocol::release_session(TYOXNetworkSession* session) {
  std::erase_if(m_sessions, [&](const Entry& e) { return e.session.get() == session; });
}

// A held session is passed over by sweep_idle() however long it is unused; release_session() still
// removes it.
void tprotocol::hold_session(TYOXNetworkSession* session, bool held) {
  if (auto* e = entry_of(session)) e->held = held;
}

// Made on first use and made again if it was released. It is held from the start, because its id
// marks this leaf's own messages in dispatch() and must not change through idleness.
TYOXNetworkSession& tprotocol::own_session() {
  TYOXNetworkSession* s = m_own_id.empty() ? nullptr : find(m_own_id);
  if (!s) {
    // The own session never counts against the limit: make room by taking
    // it outside new_session's check.
    m_sessions.push_back({std::make_unique<TYOXNetworkSession>(), core::ticks(), true});
    m_own_id = m_sessions.back().session->id;
    s = m_sessions.back().session.get();
  }
  // Set at each call and not just once, so that the head carries the uid that is current when a
  // text is built.
  s->uid_a = s->uid_b = m_store.local_uid();
  return *s;
}

// Removes sessions unused for kIdleMs or longer. dispatch() calls it before it looks up a session;
// calling it while a pointer to an old session is in use could destroy that session.
void tprotocol::sweep_idle() {
  const std::uint64_t now = core::ticks();
  std::erase_if(m_sessions, [&](const Entry& e) { return !e.held && now - e.last_used >= kIdleMs; });
}

// Blocked means a live contact with an "auth" above 2. A stranger is not blocked, so handlers that
// want a contact must also ask is_accepted_contact(): auth 0 or 1 fails both tests. A null session
// counts as blocked.
bool tprotocol::is_blocked_peer(TYOXNetworkSession* session) {
  if (!session) return true;
  if (!m_store.contact_exists(session->uid_b, false)) return false;
  return var_int(m_store.contact_value(session->uid_b, "auth")) > 2;
}

// A peer becomes a contact (auth 2) only by the user's acceptance or by its
// "accepted" to a request the user sent (handle_accepted). Until then its
// messages, resent messages, status (presence, nickname, avatar key, status
// text), avatar and calls reach no event, and a message not kept gets no
// receipt, so that its sender sends it again once accepted.
bool tprotocol::is_accepted_contact(const ByteString& pin) {
  return m_store.contact_exists(pin, false) && var_int(m_store.contact_value(pin, "auth")) == 2;
}

// Each tick closes one session and arms the timer again while ids remain. The list holds ids, not
// pointers, so a session that has gone in the meantime is simply skipped.
void tprotocol::on_close_timer() {
  close_timer_enabled = false;
  if (close_list.empty()) return;
  if (auto* s = find(close_list.front())) release_session(s);
  close_list.erase(close_list.begin());
  if (!close_list.empty()) close_timer_enabled = true;
}

void tprotocol::send(const ByteString& uid, const ByteString& text) { m_store.send_to_contact(uid, text); }

// --- signatures -------------------------------------------------------------------

ByteString tprotocol::sign_command(const ByteString& text) {
  // Appends one field, "time,nonce,signature", to the text. The nonce makes two signings of the
  // same text differ, which the receiver's replay check needs. Sixteen random bytes give the 32
  // hex digits that verify_signed() expects.
  std::array<unsigned char, 16> nonce{};
  std::random_device rd;
  for (auto& b : nonce) b = static_cast<unsigned char>(rd());
  const ByteString stamp =
      std::to_string(unix_seconds()) + "," + to_hex(std::string_view(reinterpret_cast<char*>(nonce.data()), 16));
  // The signature covers the time and the nonce as well as the text, so neither can be altered to
  // pass an old command off as a new one.
  const auto sig = m_store.identity_sign(text + "|" + stamp);
  return text + "|" + stamp + "," + (sig ? to_hex(*sig) : ByteString{});
}

void tprotocol::send_signed(const ByteString& uid, const ByteString& text) { send(uid, sign_command(text)); }

// On success the signature field is cut from the text and true is returned; on failure the text is
// left as it was. The cheap format and time checks come first, and the nonce is noted last.
bool tprotocol::verify_signed(ByteString& text) {
  auto fail = [&](const char* why) {
    write_log(ByteString("dropped a signed command: ") + why);
    return false;
  };
  // Searches from the end because the body may contain bars of its own, such as those in a desktop
  // picture, while the signature field has none.
  const auto bar = text.rfind('|');
  if (bar == ByteString::npos) return fail("no signature field");
  const std::string_view field = std::string_view(text).substr(bar + 1);
  const auto c1 = field.find(',');
  // When the first comma is missing, c2 takes over its npos, so the single test below covers both
  // cases.
  const auto c2 = c1 == std::string_view::npos ? c1 : field.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return fail("malformed signature field");
  const ByteString time_text(field.substr(0, c1));
  const ByteString nonce(field.substr(c1 + 1, c2 - c1 - 1));
  const auto sig = from_hex(field.substr(c2 + 1));
  const auto time = read_decimal(time_text);
  if (!time || nonce.size() != 32 || !from_hex(nonce) || !sig || sig->size() != 64)
    return fail("malformed signature field");
  // Signed 64-bit, so that the comparison with a time from the sender, which may be negative,
  // works as expected.
  const std::int64_t now = unix_seconds();
  if (*time > now + kSignatureWindowS || *time < now - kSignatureWindowS) return fail("time out of window");
  // Forget nonces older than the window; a nonce inside it is a replay.
  while (!m_nonce_times.empty() && m_nonce_times.begin()->first < now - kSignatureWindowS) {
    // The bound matches the time check above: a nonce exactly kSignatureWindowS old stays, because
    // a copy of its message would still pass that check. Both containers must lose the entry
    // together, and m_nonces goes first since its key is read from the other.
    m_nonces.erase(m_nonce_times.begin()->second);
    m_nonce_times.erase(m_nonce_times.begin());
  }
  if (m_nonces.contains(nonce)) return fail("nonce seen before");
  const ByteString body = text.substr(0, bar);
  // Rebuilds exactly the bytes sign_command() signed, with the time as the text received; writing
  // the number out again could differ, for instance for a leading zero.
  if (!m_store.identity_verify(body + "|" + time_text + "," + nonce, *sig)) return fail("bad signature");
  // Noted only after the signature has proved good. Noting it earlier would let a forged message
  // use up the nonce of a real one and fill the containers.
  m_nonces.emplace(nonce, *time);
  m_nonce_times.emplace(*time, nonce);
  text = body;
  return true;
}

// --- dispatch ---------------------------------------------------------------------

TYOXNetworkSession* tprotocol::take_head(const ByteString& sender, FieldReader& r, bool create) {
  // Reads the head after the command word and returns its session, or null when the head is
  // malformed, the sender is not the peer it names, the id is unknown and may not be made, or the
  // limit is reached. The id is looked at before it is consumed, so that an unknown one can be
  // turned away first.
  const ByteString id = r.rest().substr(0, r.rest().find('|'));
  if (!create && !has_session(id)) return nullptr;
  const auto head = read_head(r);
  if (!head || r.overrun()) return nullptr;
  const ByteString local = m_store.local_uid();
  // The peer is the end that is not this user. When both ends are this user, as between his own
  // computers, the peer is the local uid too and the sender must be the same.
  const ByteString& peer = head->uid_b == local ? head->uid_a : head->uid_b;
  if (peer != sender) return nullptr;
  TYOXNetworkSession* s = get_session(head->id, create);
  if (!s) return nullptr;
  // Sessions are kept from the local side: uid_a is this user, uid_b the peer. A head written by
  // the peer as a = peer, b = local is therefore turned round, flags included; handlers can then
  // answer to uid_b without asking who began.
  if (head->uid_b == local) {
    s->uid_b = head->uid_a;
    s->b = head->a;
    s->a = head->b;
    s->uid_a = local;
  } else {
    s->a = head->a;
    s->uid_a = head->uid_a;
    s->b = head->b;
    s->uid_b = head->uid_b;
  }
  // A valid command counts as use and restarts the idle time measured by sweep_idle().
  if (auto* e = entry_of(s)) e->last_used = core::ticks();
  return s;
}

// True only for traffic of the user with himself: the sender and both ends are the local uid. It
// guards the location and file commands and the desktop subscription.
bool tprotocol::own_only(const ByteString& sender, const TYOXNetworkSession* s) {
  const ByteString local = m_store.local_uid();
  return s && sender == local && s->uid_a == local && s->uid_b == local;
}

// `sender` is the uid the text came from; take_head() compares it with the uids written in the
// text. Messages that fail a check are dropped without an answer.
void tprotocol::dispatch(const ByteString& sender, const ByteString& text) {
  if (text.size() > kMaxMessageText) return;
  FieldReader r(text);
  const ByteString word = r.next();
  // Two limits apply: a "desktop" text may use all of kMaxMessageText because it carries pictures,
  // other words stop at kMaxText.
  if (text.size() > kMaxText && word != "desktop") return;
  if (m_store.sign_in_state() != uid::TUIDState::signed_in) return;
  sweep_idle();

  static const std::vector<std::string_view> kSigned{"kzar", "razk", "desktop", "sync"};
  ByteString body = text;
  if (std::find(kSigned.begin(), kSigned.end(), word) != kSigned.end()) {
    if (!verify_signed(body)) return;
    // The reader starts again on the body without its signature; otherwise the last field would
    // still carry it. The word is read a second time to skip it.
    r = FieldReader(body);
    r.next();
  }

  // Three groups decide how a session is found. Words in kMade may make one, those in kKnown need
  // one that exists, and those in kEcho are dropped when they name this leaf's own session, as a
  // text it sent to its own uid does when it comes back.
  static const std::vector<std::string_view> kEcho{"status", "request", "accepted", "unlink",
                                                   "link",   "kzar",    "razk",     "cache"};
  static const std::vector<std::string_view> kMade{"status",     "request",        "accepted",     "unlink",
                                                   "link",       "kzar",           "razk",         "cache",
                                                   "avatar_request", "avatar",     "instant_pm",   "instant_sync",
                                                   "instant_read",   "share",      "desktop"};
  static const std::vector<std::string_view> kKnown{"answer_call",       "stop_call",         "call_started",
                                                    "call_tunnel",       "call_pause_toggle", "call_microphone_toggle",
                                                    "call_video_toggle", "start_file_transfer"};
  auto in = [&](const std::vector<std::string_view>& v) { return std::find(v.begin(), v.end(), word) != v.end(); };

  if (word == "sync") {
    m_store.apply_synced_record(r.rest());
    return;
  }
  if (word == "off") {
    // A router tells that a leaf left under the leaf's own verified uid, so
    // the notice must name its reported sender: a user may say that he
    // left, never that someone else did.
    const ByteString rest = r.rest();
    if (!sender.empty() && rest.substr(0, rest.find('|')) == sender && m_store.on_off) m_store.on_off(rest);
    return;
  }

  TYOXNetworkSession* s = nullptr;
  if (in(kMade)) {
    if (in(kEcho) && r.rest().substr(0, r.rest().find('|')) == own_session().id) return;
    s = take_head(sender, r, true);
  } else if (word == "start_call") {
    // A "start_call" for a session that already exists is dropped, so a repeated message does not
    // announce the same call twice.
    if (message_has_session(r.rest())) return;
    s = take_head(sender, r, true);
  } else if (in(kKnown)) {
    // These words go on with something begun earlier; an unknown id is dropped here and makes no
    // session.
    if (!message_has_session(r.rest())) return;
    s = take_head(sender, r, false);
  } else {
    return;  // an unknown word
  }
  if (!s) return;

  if (word == "status") return handle_status(s, r);
  if (word == "request") return handle_request(s);
  if (word == "accepted") return handle_accepted(s);
  if (word == "unlink") return handle_unlink(s);
  if (word == "link") return handle_link(s);
  if (word == "kzar") return handle_kzar(sender, s, r);
  // This handler also gets the whole text without its signature, because the file adapters match
  // an answer on the full command.
  if (word == "razk") return handle_razk(sender, s, r, body);
  if (word == "cache") return;  // "get" and "set" are recognised and do nothing
  if (word == "avatar_request") return handle_avatar_request(s, r);
  if (word == "avatar") {
    if (is_accepted_contact(s->uid_b) && !is_blocked_peer(s) && on_avatar) on_avatar(s, r.rest());
    return;
  }
  if (word == "instant_pm") return handle_instant_pm(s, r);
  if (word == "instant_sync") return handle_instant_sync(s, r);
  if (word == "instant_read") return handle_instant_read(s, r);
  if (word == "share") return handle_share(s, r);
  if (word == "desktop") return handle_desktop(sender, s, r);
  if (word == "start_call") {
    if (is_accepted_contact(s->uid_b) && !is_blocked_peer(s) && on_incoming_call) on_incoming_call(s);
    return;
  }
  if (word == "answer_call") return handle_answer_call(s);
  if (word == "call_tunnel") return handle_call_tunnel(s, r);
  if (word == "call_started") return handle_call_started(s);
  if (word == "stop_call") return handle_stop_call(s);
  // Only the three toggles and "start_file_transfer" get this far, since the other words have
  // returned above; this one check serves all four.
  if (!is_accepted_contact(s->uid_b) || is_blocked_peer(s)) return;
  if (word == "call_pause_toggle" && on_call_pause_toggle) on_call_pause_toggle(s, r.rest());
  if (word == "call_microphone_toggle" && on_call_microphone_toggle) on_call_microphone_toggle(s, r.rest());
  if (word == "call_video_toggle" && on_call_video_toggle) on_call_video_toggle(s, r.rest());
  if (word == "start_file_transfer" && on_file_transfer_start) on_file_transfer_start(s);
}

// --- contacts and presence ------------------------------------------------------------

void tprotocol::handle_status(TYOXNetworkSession* s, FieldReader& r) {
  const ByteString local = m_store.local_uid();
  // A sign-off is the bare word "Offline" with no bar after it, so next() finds no field and
  // leaves the word in rest(). Other statuses run name, avatar key, alias, text and perhaps a
  // location id.
  const ByteString name = r.next();
  if (name.empty() && r.rest() == "Offline") {
    if (on_status && (s->uid_b == local || is_accepted_contact(s->uid_b))) on_status(s, "Offline");
    m_store.resend_status();
    if (s->uid_b != local && m_store.profile_open()) m_store.resend_unread_messages(s->uid_b);
    return;
  }
  const ByteString avatar_key = r.next();
  const ByteString alias = r.next();
  // The sending computer's location id follows the text; a sender that puts
  // none there makes the text the last field.
  ByteString status_text, location_id;
  // With "busy" left, the text is "busy" and the location id is empty; with "busy|loc7" left, the
  // text is "busy" and the id "loc7".
  if (r.rest().find('|') == ByteString::npos) {
    status_text = r.rest();
  } else {
    status_text = r.next();
    location_id = r.rest();
  }
  if (s->uid_b != local && m_store.contact_exists(s->uid_b, true)) {
    // The user deleted this contact, so the peer is told to unlink as well. The row's pin is then
    // changed, which means the peer's next status no longer finds a deleted row and does not cause
    // another "unlink".
    send(s->uid_b, "unlink|" + own_session().AsText());
    // A random number that no longer matches the peer; eight digits at most,
    // so that it fits the pin column (a longer text would be refused there).
    std::random_device rd;
    m_store.set_deleted_contact_value(s->uid_b, "pin", WideString(W(std::to_string(rd() % 100000000u))));
    if (m_store.on_changed) m_store.on_changed(s);
    return;
  }
  if (is_blocked_peer(s)) return;
  // What a peer says of itself reaches the profile only once it is a
  // contact: asking is not enough.
  const bool own = s->uid_a == local && s->uid_b == local;
  if (own || is_accepted_contact(s->uid_b)) {
    if (on_avatar_key) on_avatar_key(s, avatar_key);
    if (on_alias) on_alias(s, alias);
    if (on_status_text) on_status_text(s, status_text);
  }
  if (own) {
    bool found = false;
    // A status from another of the user's own computers. If its location is stored but offline,
    // the events fire and this computer's record is sent; if it is already online nothing is
    // needed; if it is unknown the record is sent, which starts the exchange that stores it.
    for (int i = 0; i < m_store.location_count(); ++i) {
      if (var_text(m_store.location_value_at(i, "location_id")) != location_id) continue;
      found = true;
      if (!var_bool(m_store.location_value_at(i, "online"))) {
        if (on_status) on_status(s, name);
        if (on_own_location) on_own_location(s, location_id);
        peer_info_text(s);
      }
    }
    if (!found) peer_info_text(s);
  } else if (on_status && is_accepted_contact(s->uid_b)) {
    on_status(s, name);
  }
  // A status shows that the peer can be reached now, so messages it has not confirmed are sent
  // again. Blocked and deleted contacts have returned earlier.
  if (s->uid_b != local && m_store.profile_open()) m_store.resend_unread_messages(s->uid_b);
}

// Stores a stranger as an asker: auth 0 with "ocp" set. That flag is what lets handle_accepted()
// tell this row from a request the user sent himself. The pin doubles as the alias, since a
// request carries no name.
void tprotocol::handle_request(TYOXNetworkSession* s) {
  if (is_blocked_peer(s) || m_store.contact_exists(s->uid_b, false)) return;
  m_store.add_contact(s->uid_b, s->uid_b, {}, 0, true);
  if (m_store.on_contact_request) m_store.on_contact_request(s->uid_b, s->uid_b);
  if (m_store.on_changed) m_store.on_changed(s);
  if (on_status) {
    WideString name;
    core::tutil::status_name(m_store.status(), name);
    on_status(s, wide_to_utf8(name));
  }
}

void tprotocol::handle_accepted(TYOXNetworkSession* s) {
  if (is_blocked_peer(s)) return;
  // Only an answer to the user's own request (the row it left: auth 0,
  // "ocp" clear), or a repeat from a contact already accepted: anyone who
  // knows a pin could otherwise make himself a contact, or bring back one
  // the user deleted ("link" revives a deleted row as an asker only).
  if (!m_store.contact_exists(s->uid_b, false)) return;
  const auto auth = var_int(m_store.contact_value(s->uid_b, "auth"));
  // Passes auth 2, and auth 0 with "ocp" clear. An asker's row (auth 0, "ocp" set), auth 1 and
  // higher levels are refused.
  if (auth != 2 && (auth != 0 || var_bool(m_store.contact_value(s->uid_b, "ocp")))) return;
  m_store.set_contact_value(s->uid_b, "ocp", true);
  m_store.set_contact_value(s->uid_b, "auth", std::int64_t{2});
  m_store.send_auth_level(s->uid_b, 2);
}

// Only a live contact is unlinked, but the change event fires in either case.
void tprotocol::handle_unlink(TYOXNetworkSession* s) {
  if (m_store.contact_exists(s->uid_b, false)) m_store.unlink_contact(s->uid_b);
  if (m_store.on_changed) m_store.on_changed(s);
}

// Only a deleted row comes back, with auth 0 and "ocp" set, the same as a new asker; a peer with
// no row at all adds nothing.
void tprotocol::handle_link(TYOXNetworkSession* s) {
  if (m_store.contact_exists(s->uid_b, true)) m_store.add_contact(s->uid_b, s->uid_b, {}, 0, true);
  if (m_store.on_changed) m_store.on_changed(s);
}

// --- location information ------------------------------------------------------------

namespace {

// Says how a record field is written and read back. A secret is sent empty, and a "skip" field is
// sent but ignored on arrival; both keep their place so that the fields after them do not shift.
enum class Kind { text, quoted, security, integer, skip, boolean, secret };
// One table drives both location_record() and store_location_record(), and its order is the order
// on the wire. A field added or moved here shifts every later one for a computer that still has
// the other order.
struct RecordField {
  std::string_view name;
  Kind kind;
};
// Fields 15 to 42 of the location record, after the location id.
constexpr RecordField kRecord[] = {
    {"alias", Kind::quoted},
    {"location_type", Kind::text},
    {"security", Kind::security},
    {"uri", Kind::quoted},
    {"username", Kind::text},
    {"password", Kind::secret},
    {"ip", Kind::text},
    {"port", Kind::integer},
    {"dhtport", Kind::skip},
    {"last_access", Kind::integer},
    {"show_hidden_files", Kind::boolean},
    {"show_system_files", Kind::boolean},
    {"socks_type", Kind::integer},
    {"index_location", Kind::boolean},
    {"index_priority", Kind::integer},
    {"max_connections", Kind::integer},
    {"socks_ip", Kind::text},
    {"socks_port", Kind::integer},
    {"socks_username", Kind::secret},
    {"socks_password", Kind::secret},
    {"upload_band_allow", Kind::integer},
    {"download_band_allow", Kind::integer},
    {"more_resource_use_on_idle", Kind::boolean},
    {"limit_upload", Kind::integer},
    {"max_upload_per_ip", Kind::integer},
    {"max_download_allowed", Kind::integer},
    {"total_size", Kind::integer},
    {"free_size", Kind::integer},
};

}  // namespace

// Builds word, session head, "info", location id and then one field for each row of kRecord.
// take_head(), the handler and store_location_record() read them back in that order.
ByteString tprotocol::location_record(const ByteString& word) {
  const ByteString id = m_store.local_location_id();
  ByteString out = word + "|" + own_session().AsText() + "|info|" + id;
  const std::string app = std::to_string(core::RunningAppId);
  for (const auto& f : kRecord) {
    ByteString v;
    const auto value = m_store.location_value(id, f.name);
    switch (f.kind) {
      case Kind::quoted:
        // The uri is made from the location id, whatever the row has stored; the alias is the
        // stored text.
        v = "\"" + (f.name == "uri" ? "kzar://" + id : var_text(value)) + "\"";
        break;
      case Kind::security: {
        // The stored visibility code, named as tutil names it everywhere.
        const auto code = var_int(value);
        // visibility_name() takes a byte, so a code outside 0 to 255 is named "unknown"; cut to a
        // byte, 256 would pass for code 0.
        v = std::in_range<std::uint8_t>(code)
                ? wide_to_utf8(core::tutil::visibility_name(static_cast<std::uint8_t>(code), false))
                : ByteString("unknown");
        break;
      }
      case Kind::secret:
        break;  // secrets never leave this computer
      // The ports are this application's own: the sign-in keeps one pair per
      // application of the suite, under its index.
      case Kind::integer:
        v = std::to_string(f.name == "port" ? var_int(m_store.config_value("port_" + app)) : var_int(value));
        break;
      case Kind::skip:
        v = std::to_string(var_int(m_store.config_value("dhtport_" + app)));
        break;
      case Kind::boolean:
        v = var_bool(value) ? "true" : "false";
        break;
      case Kind::text:
        v = var_text(value);
        break;
    }
    // The bar is written for an empty value too, so the number of fields stays the same.
    out += "|" + v;
  }
  return out;
}

void tprotocol::peer_info_text(TYOXNetworkSession* session) { send_signed(session->uid_b, location_record("kzar")); }

// Stores a location seen for the first time. A known one is left entirely as it is, its "online"
// value included, so a record never overwrites local settings.
void tprotocol::store_location_record(FieldReader& r, const ByteString& location_id) {
  for (int i = 0; i < m_store.location_count(); ++i)
    if (var_text(m_store.location_value_at(i, "location_id")) == location_id) return;
  const int row = m_store.add_location(location_id);
  if (row < 0) return;
  m_store.set_location_value_at(row, "online", true);
  for (const auto& f : kRecord) {
    // Read before the switch, so every kind consumes its field and the reader stays in step with
    // the table. The last field has no bar after it, hence next_or_rest().
    const ByteString v = r.next_or_rest();
    switch (f.kind) {
      case Kind::quoted:
        m_store.set_location_value_at(row, f.name, W(strip_quotes(v)));
        break;
      case Kind::text:
        m_store.set_location_value_at(row, f.name, W(v));
        break;
      case Kind::secret:
        // An empty secret never overwrites what is stored.
        if (!v.empty()) m_store.set_location_value_at(row, f.name, W(v));
        break;
      case Kind::security: {
        m_store.set_location_value_at(row, f.name, std::int64_t{core::tutil::visibility_code(W(v))});
        break;
      }
      case Kind::integer: {
        const auto n = read_decimal(v);
        if (!n) return;  // the row keeps what was stored so far
        // A port is cut to its low 16 bits: 65616 is stored as 80. Other numbers are stored whole.
        m_store.set_location_value_at(row, f.name, f.name == "port" ? std::int64_t(*n & 0xFFFF) : *n);
        break;
      }
      case Kind::skip:
        break;
      case Kind::boolean:
        m_store.set_location_value_at(row, f.name, v == "true");
        break;
    }
  }
}

// "info" stores the other computer's record and answers with this one's as "razk"; any other
// second word is a file operation to serve. As handle_razk() sends no record back, the exchange
// ends after one message each way.
void tprotocol::handle_kzar(const ByteString& sender, TYOXNetworkSession* s, FieldReader& r) {
  if (!own_only(sender, s)) return;
  const ByteString sub = r.next();
  if (sub != "info") return serve_file_request(s, sub, r);
  const ByteString location_id = r.next_or_rest();
  store_location_record(r, location_id);
  send_signed(s->uid_b, location_record("razk"));
  if (on_status) on_status(s, "info");
  if (on_own_location) on_own_location(s, location_id);
}

void tprotocol::handle_razk(const ByteString& sender, TYOXNetworkSession* s, FieldReader& r,
                            const ByteString& body) {
  // The signature was checked in dispatch(); this also demands that the sender and both ends are
  // the local uid.
  if (!own_only(sender, s)) return;
  const ByteString sub = r.next();
  if (sub != "info") {
    // The answer of a remote file operation: the storage locations' peer
    // adapters wait for it by its key, as do the answer fields a host wired.
    (void)fs::deliver_peer_reply(body, own_session().id);
    return match_file_answer(sub, r);
  }
  const ByteString location_id = r.next_or_rest();
  store_location_record(r, location_id);
  if (on_status) on_status(s, "info");
  if (on_own_location) on_own_location(s, location_id);
}

void tprotocol::handle_avatar_request(TYOXNetworkSession* s, FieldReader& r) {
  if (!m_store.contact_exists(s->uid_b, false) || is_blocked_peer(s)) return;
  const auto auth = var_int(m_store.contact_value(s->uid_b, "auth"));
  if (auth != 1 && auth != 2) return;
  const ByteString key = var_text(m_store.profile_value("avatar_key"));
  // The file is sent only when the peer names the current avatar key; a request for an older
  // picture gets no answer.
  if (key != r.rest()) return;
  const ByteString path = m_store.avatar_path();
  if (path.empty()) return;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  ByteString bytes;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= kMaxText) bytes.append(buf, n);
  std::fclose(f);
  // The picture's bytes come last because they may contain bars; the receiver takes them with
  // rest() and does not split them.
  send(s->uid_b, "avatar|" + s->AsText() + "|" + m_store.local_uid() + "|" + key + "|" + bytes);
}

// --- messages and sharing ---------------------------------------------------------------

void tprotocol::handle_instant_pm(TYOXNetworkSession* s, FieldReader& r) {
  // There are three outcomes: an accepted contact's message is delivered and confirmed, a blocked
  // one's is confirmed without delivery, and anyone else's gets neither.
  if (!m_store.contact_exists(s->uid_b, false)) return;
  // A blocked contact's message is answered and dropped, so it stops
  // sending; an asker's is neither kept nor answered, so its sender sends
  // it again once accepted.
  const bool blocked = is_blocked_peer(s);
  if (!blocked && !is_accepted_contact(s->uid_b)) return;
  const ByteString id = r.next();
  // The message carries no time, so the time of arrival is used; handle_instant_sync() uses the
  // one its sender wrote.
  if (!blocked && on_instant_message) on_instant_message(s, r.rest(), id, unix_seconds());
  send(s->uid_b, "instant_read|" + s->AsText() + "|" + id);
}

void tprotocol::handle_instant_sync(TYOXNetworkSession* s, FieldReader& r) {
  const ByteString id = r.next();
  const ByteString time = r.next();
  // With the profile closed the message cannot be kept, so no receipt goes out and the sender
  // still counts it as unread.
  if (!m_store.profile_open()) return;
  // Only an accepted contact's message is kept, as with "instant_pm":
  // anyone who knows a pin could otherwise write into the profile. A
  // message not kept gets no receipt, so its sender sends it again once
  // accepted; a blocked contact's is answered, so it stops.
  const bool blocked = is_blocked_peer(s);
  if (!blocked && !is_accepted_contact(s->uid_b)) return;
  if (!blocked && on_instant_message) {
    const auto t = read_decimal(time);
    // An unreadable time drops the message before the receipt, so it is not confirmed without
    // having been delivered.
    if (!t) return;
    on_instant_message(s, r.rest(), id, static_cast<std::uint32_t>(*t));
  }
  send(s->uid_b, "instant_read|" + s->AsText() + "|" + id);
  // The exchange runs both ways: after taking the peer's message, this side sends again what the
  // peer has not confirmed.
  m_store.resend_unread_messages(s->uid_b);
}

void tprotocol::handle_instant_read(TYOXNetworkSession* s, FieldReader& r) {
  if (!m_store.profile_open()) return;
  // A receipt is taken only from a live, unblocked contact and only for a
  // message sent to it: anyone else who learns an id must not mark it read,
  // or the message would never be sent again to the one it was for.
  if (m_store.contact_exists(s->uid_b, false) && !is_blocked_peer(s)) m_store.mark_message_read(s->uid_b, r.rest());
  // Runs whether or not the receipt was taken, so the messages still unconfirmed go out again.
  m_store.resend_unread_messages(s->uid_b);
}

void tprotocol::handle_share(TYOXNetworkSession* s, FieldReader& r) {
  if (is_blocked_peer(s)) return;
  const ByteString sub = r.next();
  // Lenient and cut to 32 bits: a field that is no number counts as 0 and "-1" becomes 4294967295,
  // so the event handlers must check the ranges themselves.
  auto low = [](const ByteString& f) { return static_cast<std::uint32_t>(leading_number(f)); };
  if (sub == "request") {
    // The number is read in a statement of its own, before rest(), because C++ does not fix the
    // order in which call arguments are evaluated.
    const auto number = leading_number(r.next());
    if (on_share_request) on_share_request(s, r.rest(), number);
  } else if (sub == "read") {
    const auto offset = low(r.next());
    if (on_share_read) on_share_read(s, offset, low(r.rest()));
  } else if (sub == "write") {
    // Initialisers in one declaration run from left to right, so a, b and c get the fields in
    // order. As arguments of the call below, the three reads could run in any order.
    const auto a = low(r.next()), b = low(r.next()), c = low(r.next());
    if (on_share_write) on_share_write(s, a, b, c, r.rest());
  } else if (sub == "done") {
    if (on_share_done) on_share_done(s, r.rest());
  } else if (sub == "pause") {
    if (on_share_pause) on_share_pause(s, r.rest());
  } else if (sub == "cancel") {
    if (on_share_cancel) on_share_cancel(s, r.rest());
  }
}

// --- calls -----------------------------------------------------------------------------

void tprotocol::handle_answer_call(TYOXNetworkSession* s) {
  if (!is_accepted_contact(s->uid_b) || is_blocked_peer(s)) return;
  // With ports 5000, 5001, 5002 and 5003 drawn, the peer is told "5002|5001" and sends on 5002 and
  // receives on 5001, while this side sends on 5000 and receives on 5003. The router is given all
  // four and the peer's uid.
  std::uint16_t p[4];
  // A port of 0 names no port: it is drawn again like a collision.
  do {
    // All four are drawn again on a clash. The ports must differ within each tunnel (0 and 1, 2
    // and 3) and between the two send ports and the two receive ports; p[0] may equal p[3], and
    // p[1] may equal p[2].
    for (auto& v : p) v = draw_port();
  } while (p[0] == p[1] || p[2] == p[3] || p[0] == p[2] || p[1] == p[3] ||
           std::find(std::begin(p), std::end(p), 0) != std::end(p));
  // Copies, because dispatch() below takes its arguments by reference and runs event handlers that
  // may release the session.
  const ByteString peer = s->uid_b;
  const ByteString head = s->AsText();
  send(peer, "call_tunnel|" + head + "|" + std::to_string(p[2]) + "|" + std::to_string(p[1]));
  if (send_router_message)
    send_router_message(msg_tunnel_open, std::to_string(p[0]) + ";" + std::to_string(p[1]) + ";" +
                                          std::to_string(p[2]) + ";" + std::to_string(p[3]) + ";" + peer);
  if (start_call_audio) start_call_audio(p[0], p[3]);
  send(peer, "call_started|" + head);
  // Handles the same command locally as if the peer had sent it, so both sides start the call
  // through handle_call_started(). The head passes take_head() because it names the peer as uid_b.
  dispatch(peer, "call_started|" + head);
}

void tprotocol::handle_call_tunnel(TYOXNetworkSession* s, FieldReader& r) {
  // Any command can make a session under an id its sender chose: the
  // session alone does not prove a call with a contact.
  if (!is_accepted_contact(s->uid_b) || is_blocked_peer(s)) return;
  if (apply_call_media) apply_call_media(*s);
  const auto send_port = read_decimal(r.next());
  const auto receive_port = read_decimal(r.rest());
  if (!send_port || !receive_port) return;
  const auto sp = static_cast<std::uint16_t>(*send_port), rp = static_cast<std::uint16_t>(*receive_port);
  // Checked after the cut to 16 bits, so "65536", which becomes 0, is refused as well.
  if (sp == 0 || rp == 0) return;
  if (start_call_audio) start_call_audio(sp, rp);
}

void tprotocol::handle_call_started(TYOXNetworkSession* s) {
  if (!is_accepted_contact(s->uid_b) || is_blocked_peer(s)) return;
  if (apply_call_media) apply_call_media(*s);
  if (on_call_started) on_call_started(s);
}

void tprotocol::handle_stop_call(TYOXNetworkSession* s) {
  // Comes before the contact check, so that a tunnel is closed even when the peer was blocked or
  // removed during the call.
  if (send_router_message) send_router_message(msg_tunnel_close, s->uid_b);
  if (!is_accepted_contact(s->uid_b) || is_blocked_peer(s)) return;
  if (stop_call_audio) stop_call_audio();
  // With a handler set, releasing the session is left to it; otherwise it happens here, and s must
  // not be used afterwards.
  if (on_call_stopped)
    on_call_stopped(s);
  else
    release_session(s);
}

// --- desktop sharing -------------------------------------------------------------------

void tprotocol::handle_desktop(const ByteString& sender, TYOXNetworkSession* s, FieldReader& r) {
  const ByteString sub = r.next();
  if (sub == "init") {
    // Without a picture source (a desktop that refuses grabs) nothing is
    // registered and nothing answered.
    if (!own_only(sender, s) || !desktop_picture) return;
    // Each "init" adds an entry, even one already in the list; desktop_step() then sends one copy
    // for each entry and every "done" takes away one.
    desktop_subscribers.push_back(r.rest());
    // The flag keeps the resume event from firing again for each further subscriber.
    if (!m_desktop_running) {
      m_desktop_running = true;
      if (on_desktop_resume) on_desktop_resume();
    }
    send_signed(s->uid_b, "desktop|" + s->AsText() + "|start|init");
  } else if (sub == "start") {
    if (on_desktop_start) on_desktop_start(s);
  } else if (sub == "data") {
    if (on_desktop_data) on_desktop_data(s, r.rest());
  } else if (sub == "done") {
    const ByteString entry = lower(r.rest());
    // Compared without regard to ASCII case, and only the first match is removed. A "done" for an
    // entry that is not listed raises no event.
    const auto it = std::find_if(desktop_subscribers.begin(), desktop_subscribers.end(),
                                 [&](const ByteString& e) { return lower(e) == entry; });
    if (it == desktop_subscribers.end()) return;
    desktop_subscribers.erase(it);
    if (on_desktop_done) on_desktop_done(s);
  }
}

// Sends one picture to every subscriber; it does nothing without subscribers, without a picture
// source or when the source has no picture. The data goes to the user's own uid, where his other
// computers receive it.
void tprotocol::desktop_step() {
  if (desktop_subscribers.empty() || !desktop_picture) return;
  auto picture = desktop_picture();
  if (!picture) return;
  const ByteString local = m_store.local_uid();
  ByteString text = "desktop|" + own_session().AsText() + "|data|";
  // The cut, and no more than the signed command leaves room for in one
  // relayed message.
  const std::size_t room = kMaxMessageText - std::min(kMaxMessageText, text.size() + kSignatureFieldMax);
  if (picture->size() > std::min(kDesktopCut, room)) picture->resize(std::min(kDesktopCut, room));
  text += *picture;
  // Each copy is signed anew and so has its own nonce; a second copy with the same signature would
  // be dropped by verify_signed() as a replay.
  for (std::size_t i = 0; i < desktop_subscribers.size(); ++i) send_signed(local, text);
}

}  // namespace nelvo::overlay
