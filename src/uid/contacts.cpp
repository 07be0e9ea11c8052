// Contacts, groups and messages of the signed-in profile, and the overlay
// messages the store sends for them (182 auth level, 183 unlink notice, 184
// a text command to a contact).
//
// Rows are never removed: deleting sets `_del_` to the deletion time, and a
// deleted contact added again is revived in its own row.
#include "core/clock.h"
#include "core/os.h"
#include "core/suite.h"
#include "core/util.h"
#include "sql/table.h"
#include "uid/all_rows.h"
#include "uid/store_messages.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::uid {

namespace {

// A bool counts as 1 or 0 and every other kind of value as 0, so a row whose `_del_` or `isread`
// holds no number is taken as live or unread.
std::int64_t integer_of(const Variant& v) {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

WideString text_of(const Variant& v) {
  if (const WideString* s = std::get_if<WideString>(&v)) return *s;
  return {};
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

// Four pairs of a digit and an ASCII letter of either case: "1a2b3c4d" passes, "a1b2c3d4" fails at
// its first pair. The length test comes first because the loop reads pin[i + 1] unchecked.
bool tuid::is_valid_pin(const WideString& pin) {
  if (pin.size() != 8) return false;
  for (std::size_t i = 0; i < 8; i += 2) {
    if (!is_digit(pin[i]) || !is_ascii_letter(pin[i + 1])) return false;
  }
  return true;
}

// Gives the 1-based position of the first deleted row with this pin. The position counts live and
// deleted rows together, so it only means something to a scan that also runs under AllRows. A
// closed gate, a missing table, no match and a failed read all give -1.
int tuid::deleted_contact_recno(const WideString& pin) {
  if (!gate_open() || !gate_states()) return -1;
  auto guard = lock();
  sql::TVFSTable* t = find_table("contact");
  if (!t) return -1;
  try {
    AllRows all(*t);
    int recno = 1;
    for (t->First(); !t->Eof(); t->Next(), ++recno) {
      if (read_store_field(*this, *t, "pin") == Variant(pin) && integer_of(read_store_field(*this, *t, "_del_")) > 0) {
        return recno;
      }
    }
  } catch (const std::exception&) {
  }
  return -1;
}

void tuid::add_contact(const WideString& pin, const WideString& contact_alias, bool ocp, std::uint8_t auth,
                       const WideString& text) {
  if (pin == alias || !gate_states()) return;
  // deleted_contact_recno takes the same lock again further down, so lock() must allow nesting on
  // one thread. Holding it here keeps the row number valid until the row is edited.
  auto guard = lock();
  sql::TVFSTable* t = find_table("contact");
  if (!t) return;
  // Expects the row to be in edit or append state already. sync_allowed is off only while the
  // fields are written and is on again before Post.
  auto fill = [&] {
    sync_allowed = false;
    write_store_field(*this, *t, "_upd_", core::local_unix_seconds());
    write_store_field(*this, *t, "_del_", std::int64_t{0});
    write_store_field(*this, *t, "pin", pin);
    write_store_field(*this, *t, "alias", contact_alias);
    write_store_field(*this, *t, "text", text);
    write_store_field(*this, *t, "ocp", ocp);
    write_store_field(*this, *t, "auth", std::int64_t{auth});
    sync_allowed = true;
    t->Post();
  };
  try {
    const int recno = deleted_contact_recno(pin);
    if (recno > 0) {
      // The AllRows inside deleted_contact_recno ended with that call. Without a new one the
      // deleted rows would be hidden again and the count would lead to a different row.
      AllRows all(*t);
      t->First();
      // First() already stands on row 1, so row 4 needs a move of 3. A shorter move means the row
      // is not there, and nothing is written rather than another contact overwritten.
      if (recno > 1 && t->MoveBy(recno - 1) != recno - 1) return;
      t->Edit();
      fill();
    } else if (!contact_exists(pin, false)) {
      // Reached only for a pin with neither a deleted row nor an existing contact; the alias, text
      // and auth of an existing one are left alone.
      t->Append();
      fill();
    }
  } catch (const std::exception&) {
    // fill may have thrown after switching this off, and it would then stay off for later writes.
    sync_allowed = true;
    cancel_edit(*t);
    log("uid: a contact could not be written");
  }
}

// Marks the contact deleted, then its memberships and messages, and tells the other side last. An
// unknown pin or a failed contact write ends it before anything is sent; a failure in the later
// tables is only logged, and the notices still go out.
void tuid::unlink_contact(const WideString& pin) {
  if (!gate_states()) return;
  {
    auto guard = lock();
    sql::TVFSTable* contacts = find_table("contact");
    if (!contacts) return;
    const std::int64_t now = core::local_unix_seconds();
    bool found = false;
    try {
      for (contacts->First(); !contacts->Eof(); contacts->Next()) {
        if (read_store_field(*this, *contacts, "pin") != Variant(pin)) continue;
        contacts->Edit();
        write_store_field(*this, *contacts, "auth", std::int64_t{0});
        write_store_field(*this, *contacts, "avatar_key", WideString());
        // The pin replaces the chosen name, so the deleted row no longer carries it.
        write_store_field(*this, *contacts, "alias", pin);
        write_store_field(*this, *contacts, "_upd_", now);
        write_store_field(*this, *contacts, "_del_", now);
        contacts->Post();
        found = true;
        break;
      }
    } catch (const std::exception&) {
      cancel_edit(*contacts);
      log("uid: a contact could not be unlinked");
      return;
    }
    if (!found) return;
    // Memberships and messages of the contact; each scan starts again after
    // a row leaves the live-row filter.
    auto mark_deleted = [&](const char* table, const std::function<bool(sql::TVFSTable&)>& matches) {
      sql::TVFSTable* t = find_table(table);
      if (!t) return;
      try {
        // One row is marked per pass, so three matches take four passes, the last finding none.
        // The loop ends only because a posted row drops out of the live rows; if it stayed
        // visible, it would match for ever.
        for (bool again = true; again;) {
          again = false;
          for (t->First(); !t->Eof(); t->Next()) {
            if (!matches(*t)) continue;
            t->Edit();
            write_store_field(*this, *t, "_del_", now);
            write_store_field(*this, *t, "_upd_", now);
            t->Post();
            again = true;
            break;
          }
        }
      } catch (const std::exception&) {
        cancel_edit(*t);
        log(std::string("uid: rows of ") + table + " could not be marked deleted");
      }
    };
    const Variant key = pin;
    mark_deleted("group_map", [&](sql::TVFSTable& t) { return read_store_field(*this, t, "pin") == key; });
    mark_deleted("message", [&](sql::TVFSTable& t) {
      // Either side matches, so both directions of the conversation are marked.
      return read_store_field(*this, t, "from_msg") == key || read_store_field(*this, t, "to_msg") == key;
    });
  }
  // From here on the guard's scope has ended, so the table lock is not held while sending.
  const ByteString pin8 = wide_to_utf8(pin);
  const ByteString alias8 = wide_to_utf8(alias);
  // session_text is an optional hook; when it is not set the session part is empty and the message
  // is just "unlink|".
  const ByteString session = neighbours.session_text ? neighbours.session_text(alias8, alias8) : ByteString();
  send_to_contact(pin8, "unlink|" + session);
  send_unlink_notice(pin8);
}

// The payload is the pin and the level in decimal, such as "1a2b3c4d;2".
void tuid::send_auth_level(const ByteString& pin, std::uint8_t level) {
  send_message(msg_contact_auth, pin + ";" + std::to_string(level));
}

void tuid::send_unlink_notice(const ByteString& pin) { send_message(msg_contact_remove, pin); }

void tuid::add_message(std::uint8_t app, const WideString& sender, const ByteString& unique, std::uint8_t isread,
                       std::uint8_t msg_type, const WideString& text, const WideString& receiver) {
  if (!profile_open || !gate_states()) return;
  auto guard = lock();
  sql::TVFSTable* t = find_table("message");
  if (!t) return;
  try {
    // A sender sends a message again ("instant_sync") while its first copy
    // may still be on the way or already stored, so a message that arrives
    // twice must be stored once: the sender and its unique id name it. A
    // deleted row counts too, or a late copy would bring the message back.
    if (!unique.empty()) {
      // A message without a unique id, like the one add_group stores, skips this search and is
      // appended directly.
      AllRows all(*t);
      const Variant from = sender;
      const Variant key = utf8_to_wide(unique);
      for (t->First(); !t->Eof(); t->Next()) {
        // Both fields must match: the same id from another sender is a different message.
        if (read_store_field(*this, *t, "unique_msg") == key && read_store_field(*this, *t, "from_msg") == from) {
          return;
        }
      }
    }
    const std::int64_t now = core::local_unix_seconds();
    t->Append();
    write_store_field(*this, *t, "from_msg", sender);
    write_store_field(*this, *t, "app", std::int64_t{app});
    write_store_field(*this, *t, "to_msg", receiver);
    write_store_field(*this, *t, "msg", text);
    write_store_field(*this, *t, "type_msg", std::int64_t{core::tutil::msg_type_to_stored(msg_type)});
    write_store_field(*this, *t, "time_msg", now);
    write_store_field(*this, *t, "isread", std::int64_t{isread});
    write_store_field(*this, *t, "unique_msg", utf8_to_wide(unique));
    write_store_field(*this, *t, "_upd_", now);
    write_store_field(*this, *t, "_del_", std::int64_t{0});
    t->Post();
    StoreInternals::record_sync(*this, *t);
  } catch (const std::exception&) {
    cancel_edit(*t);
    log("uid: a message could not be stored");
  }
}

void tuid::mark_message_read(const ByteString& unique) { mark_read(unique, nullptr); }

void tuid::mark_sent_message_read(const WideString& receiver, const ByteString& unique) { mark_read(unique, &receiver); }

// Marks the first unread row with this id; a null receiver accepts a message to anyone. Rows
// already read are skipped, so a repeated receipt does not move `_upd_` again.
void tuid::mark_read(const ByteString& unique, const WideString* receiver) {
  if (!gate_states()) return;
  auto guard = lock();
  sql::TVFSTable* t = find_table("message");
  if (!t) return;
  try {
    const Variant key = utf8_to_wide(unique);
    const Variant to = receiver ? Variant(*receiver) : Variant();
    for (t->First(); !t->Eof(); t->Next()) {
      if (integer_of(read_store_field(*this, *t, "isread")) != 0 || read_store_field(*this, *t, "unique_msg") != key) {
        continue;
      }
      if (receiver && read_store_field(*this, *t, "to_msg") != to) continue;
      t->Edit();
      write_store_field(*this, *t, "isread", std::int64_t{1});
      write_store_field(*this, *t, "_upd_", core::local_unix_seconds());
      t->Post();
      return;
    }
  } catch (const std::exception&) {
    cancel_edit(*t);
    log("uid: a message could not be marked read");
  }
}

// Sends at most one message per call: the first unread one to this pin whose id is not in
// m_resent_messages. Three waiting messages therefore need three calls. The row's content is
// copied out under the lock and sent after it is released.
void tuid::resend_unread_messages(const WideString& pin) {
  if (!profile_open || !gate_states()) return;
  ByteString unique, text;
  std::int64_t time = 0;
  {
    auto guard = lock();
    sql::TVFSTable* t = find_table("message");
    if (!t) return;
    try {
      const Variant key = pin;
      for (t->First(); !t->Eof(); t->Next()) {
        if (integer_of(read_store_field(*this, *t, "isread")) != 0 || read_store_field(*this, *t, "to_msg") != key) {
          continue;
        }
        // A message without a unique id can never be answered with a receipt.
        const Variant id = read_store_field(*this, *t, "unique_msg");
        const auto* id_text = std::get_if<WideString>(&id);
        if (!id_text || id_text->empty()) continue;
        const ByteString candidate = wide_to_utf8(*id_text);
        if (m_resent_messages.contains(candidate)) continue;
        unique = candidate;
        time = integer_of(read_store_field(*this, *t, "time_msg"));
        const Variant msg = read_store_field(*this, *t, "msg");
        const auto* msg_text = std::get_if<WideString>(&msg);
        text = msg_text ? wide_to_utf8(*msg_text) : ByteString();
        // Entered before the send, so a further call moves on to the next message instead of
        // picking this one again.
        m_resent_messages.insert(unique);
        break;
      }
    } catch (const std::exception&) {
      log("uid: the unread messages could not be read");
      return;
    }
  }
  if (unique.empty()) return;
  // The head names the contact: its receipt then names the sender it comes
  // from, and the text protocol takes it.
  const ByteString session =
      neighbours.session_text ? neighbours.session_text(wide_to_utf8(alias), wide_to_utf8(pin)) : ByteString();
  // The time is the one stored with the message, not the time of resending. The text comes last,
  // so a "|" inside it cannot shift the fields before it.
  send_to_contact(wide_to_utf8(pin), "instant_sync|" + session + "|" + unique + "|" + std::to_string(time) + "|" + text);
}

void tuid::add_group(const WideString& name, bool with_message) {
  if (!gate_states() || group_exists(name)) return;
  const ByteString guid = wide_to_utf8(core::tutil::new_guid_text(true));
  // The id is "@" and the first 10 hex digits of the SHA-1 of a fresh GUID, 11 characters in all.
  // It does not depend on the name, so a later rename would not invalidate it.
  const WideString group_id = u"@" + utf8_to_wide(core::tutil::bytes_to_hex(core::tutil::sha1_bytes(guid)).substr(0, 10));
  {
    auto guard = lock();
    sql::TVFSTable* t = find_table("group");
    if (!t) return;
    try {
      t->Append();
      write_store_field(*this, *t, "_upd_", core::local_unix_seconds());
      write_store_field(*this, *t, "_del_", std::int64_t{0});
      write_store_field(*this, *t, "name", name);
      write_store_field(*this, *t, "group_id", group_id);
      t->Post();
    } catch (const std::exception&) {
      cancel_edit(*t);
      log("uid: a group could not be written");
      return;
    }
  }
  if (with_message) {
    // Stored as read and without a unique id, so resend_unread_messages passes over it. The
    // group's lock scope has ended; add_message takes its own.
    add_message(core::RunningAppId, alias, ByteString(), 1, 6, u"Group <b>" + name + u"</b> created.", group_id);
  }
}

// The text may be a group's name or its id, so add_group also refuses a name that equals an
// existing id. Empty text and a failed read both answer false.
bool tuid::group_exists(const WideString& text) {
  if (!gate_open() || !gate_states() || text.empty()) return false;
  auto guard = lock();
  sql::TVFSTable* t = find_table("group");
  if (!t) return false;
  try {
    const Variant key = text;
    for (t->First(); !t->Eof(); t->Next()) {
      if (read_store_field(*this, *t, "name") == key || read_store_field(*this, *t, "group_id") == key) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// An empty group means no restriction and answers true at once, while an unknown one answers
// false. The group may be given by name or id; group_value turns either into the id that
// group_map_pin needs.
bool tuid::is_contact_in_group(const WideString& group, const WideString& pin) {
  if (group.empty()) return true;
  if (!group_exists(group)) return false;
  const WideString gid = text_of(group_value(group, "group_id"));
  if (gid.empty()) return true;
  return group_map_pin(gid, pin) == Variant(pin);
}

}  // namespace nelvo::uid
