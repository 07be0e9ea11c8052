// Operations of the store that its neighbours use ahead of the sign-in
// machine, the contacts and the registries: kept small, on the profile
// tables, until those arrive.
#include "uid/uid.h"
#include "uid/uid_internal.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

#include "core/clock.h"
#include "core/util.h"
#include "sql/table.h"
#include "uid/secrets.h"

namespace nelvo::uid {

namespace {

// Reads and writes the profile's identity key, contacts, group memberships, crypto records and uri
// entries, and passes commands on to contacts. Most operations take the store lock, fetch their
// table with find_table and step its cursor from the first row, giving a harmless result if the
// table is not open. Crypto and uri rows are addressed by position, which the find methods return
// and go_to_live resolves; a position holds only until rows change. Writes stamp _upd_ with the
// current time and set _del_ to 0 for a live row or to the time of deletion. Usage and send
// callbacks run after the method's own lock scope has ended.
WideString text_of(const Variant& v) {
  const WideString* s = std::get_if<WideString>(&v);
  return s ? *s : WideString();
}

// A value that is neither integer nor boolean reads as 0, so a row without a deletion mark counts
// as live.
std::int64_t integer_of(const Variant& v) {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

// Uri entries are stored and searched by file name alone, so the same name in two folders is the
// same entry.
WideString file_name_of(const WideString& path) { return core::tutil::extract_file_name(path); }

}  // namespace

// Works before a store exists by falling back to the schema's default, where the key is looked up
// with "config/" in front.
bool config_switch(const std::string& key) {
  return variant_to_bool(g_uid != nullptr ? g_uid->config_value(key) : schema_default(true, "config/" + key));
}

// Returns the profile's signing key from memory, else from the identity table, else newly made. A
// key is generated only when that table has no row; an existing row that cannot be opened gives
// nullopt, and so does being signed out.
std::optional<platform::Ed25519PrivateKey> tuid::identity_key() {
  auto guard = lock();
  if (!profile_signed_in() || !StoreInternals::profile_query(*this)) return std::nullopt;
  if (m_identity_key) return m_identity_key;
  sql::TVFSTable* t = find_table("identity");
  if (!t) return std::nullopt;
  try {
    t->First();
    if (!t->Eof()) {
      // The private key passes through two text buffers here, and each is wiped as soon as the
      // next step has read it.
      WideString pem = text_of(read_store_field(*this, *t, "private_key"));
      ByteString text = wide_to_utf8(pem);
      secrets::wipe(pem);
      auto key = platform::Ed25519PrivateKey::from_pem(text);
      secrets::wipe(text);
      if (key) return m_identity_key = std::move(*key);
      // A key that does not open (another passphrase) is never replaced:
      // the identity would be lost for good.
      log("uid: the identity key of this profile does not open");
      return std::nullopt;
    }
    auto key = platform::Ed25519PrivateKey::generate();
    if (!key) return std::nullopt;
    ByteString pem = key->to_pem();
    // The new key is posted before it is kept in memory. If the write throws, nothing is cached
    // and callers do not start using an identity that would be gone after a restart.
    t->Append();
    write_store_field(*this, *t, "private_key", utf8_to_wide(pem));
    secrets::wipe(pem);
    write_store_field(*this, *t, "_upd_", core::local_unix_seconds());
    write_store_field(*this, *t, "_del_", std::int64_t{0});
    t->Post();
    m_identity_key = std::move(*key);
    // The public half is an ordinary profile value.
    set_key_value(false, "profile", "identity_key",
                  utf8_to_wide(core::tutil::bytes_to_hex(m_identity_key->public_key().to_raw())), true, false);
    return m_identity_key;
  } catch (const std::exception&) {
    cancel_edit(*t);
    log("uid: the identity key could not be kept");
    return std::nullopt;
  }
}

// Tells whether a live contact with this pin exists, or a deleted one if deleted_only is set. The
// profile's own alias is not a contact.
bool tuid::contact_exists(const WideString& pin, bool deleted_only) {
  if (pin == alias || !profile_signed_in()) return false;
  auto guard = lock();
  sql::TVFSTable* t = find_table("contact");
  if (!t) return false;
  const bool was = t->Filtered();
  bool result = false;
  try {
    // The filter is lifted so that deleted rows can be seen, and put back below even after an
    // error, because the table is shared with other methods that rely on it.
    t->SetFiltered(false);
    for (t->First(); !t->Eof(); t->Next()) {
      if (read_store_field(*this, *t, "pin") != Variant(pin)) continue;
      const bool live = integer_of(read_store_field(*this, *t, "_del_")) <= 0;
      // A live row (true) matches when deleted_only is false, and a deleted row (false) matches
      // when it is true. A row in the wrong state does not end the search, as another row may hold
      // the same pin.
      if (live != deleted_only) {
        result = true;
        break;
      }
    }
  } catch (const std::exception&) {
  }
  t->SetFiltered(was);
  return result;
}

WideString tuid::contact_name(const WideString& pin) {
  const Variant alias = contact_value(pin, "alias");
  const WideString* name = std::get_if<WideString>(&alias);
  // An alias equal to the schema's default was not chosen by the contact, so the pin is shown
  // instead, as it is for an empty or missing one.
  if (name == nullptr || name->empty() || Variant(*name) == schema_default(false, "profile/alias")) return pin;
  return *name;
}

// Adds or removes one membership, identified by group and pin together. Removing a member that has
// no row does nothing, and adding one whose row is found leaves that row untouched.
void tuid::set_contact_in_group(const WideString& group_id, const WideString& pin, bool member) {
  auto guard = lock();
  sql::TVFSTable* t = find_table("group_map");
  if (!t) return;
  try {
    for (t->First(); !t->Eof(); t->Next()) {
      if (read_store_field(*this, *t, "group_map_id") != Variant(group_id) ||
          read_store_field(*this, *t, "pin") != Variant(pin)) {
        continue;
      }
      if (!member) {
        t->Edit();
        // Removal keeps the row and marks it with the time. One reading of the clock serves both
        // fields, so change and deletion carry the same second.
        const std::int64_t now = core::local_unix_seconds();
        write_store_field(*this, *t, "_upd_", now);
        write_store_field(*this, *t, "_del_", now);
        t->Post();
      }
      return;
    }
    if (!member) return;
    t->Append();
    write_store_field(*this, *t, "group_map_id", group_id);
    write_store_field(*this, *t, "pin", pin);
    write_store_field(*this, *t, "_upd_", core::local_unix_seconds());
    write_store_field(*this, *t, "_del_", std::int64_t{0});
    t->Post();
  } catch (const std::exception&) {
    // The cancel of a write the disk refused may fail too: it must not
    // throw past here.
    cancel_edit(*t);
    log("uid: a group membership could not be written");
  }
}

// ---- Crypto and uri rows --------------------------------------------------------

namespace {

// Fills the current row without opening or posting it: the caller must have called Append or Edit
// and must Post afterwards. Writing 0 to _del_ makes the row live.
void write_crypto(tuid& store, sql::TVFSTable& t, const TYOXCryptoRecord& r) {
  write_store_field(store, t, "algorithm", std::int64_t{r.algorithm});
  write_store_field(store, t, "original", utf8_to_wide(r.original));
  write_store_field(store, t, "crypto", utf8_to_wide(r.crypto));
  write_store_field(store, t, "key", utf8_to_wide(r.key));
  write_store_field(store, t, "encrypted", r.encrypted);
  write_store_field(store, t, "size", r.size);
  write_store_field(store, t, "_upd_", core::local_unix_seconds());
  write_store_field(store, t, "_del_", std::int64_t{0});
}

// Moves to the n-th live row; false when there is none.
bool go_to_live(sql::TVFSTable& t, int n) {
  if (n < 0) return false;
  t.First();
  if (n > 0 && t.MoveBy(n) != n) return false;
  return t.HasRecord();
}

}  // namespace

bool tuid::add_crypto_record(const TYOXCryptoRecord& record) {
  if (!gate_states()) return false;
  // A digest already present counts as success and nothing is written. The search looks at both
  // the original and crypto columns.
  if (find_crypto_record(record.crypto) >= 0) return true;
  {
    auto guard = lock();
    sql::TVFSTable* t = find_table("crypto");
    if (!t) return false;
    // A failed write is rolled back and logged; a rollback that fails too
    // must not throw past here, or the caller's thread dies unreported.
    const bool stored = tx_write(*t, [&] {
      t->Append();
      write_crypto(*this, *t, record);
      t->Post();
    }, true);
    if (!stored) return false;
  }
  // Called once the guard above is gone, so the handler does not run inside this method's lock.
  if (on_storage_usage) on_storage_usage(this, total_encrypted_size());
  return true;
}

// Overwrites the row at a position with all fields of the record. Returns false for a position out
// of range, a failed write or a row that is not there.
bool tuid::update_crypto_record(int index, const TYOXCryptoRecord& record) {
  if (!gate_states()) return false;
  {
    auto guard = lock();
    sql::TVFSTable* t = find_table("crypto");
    if (!t || index < 0 || index >= t->RecordCount()) return false;
    // Only a row that is there changes: a record no row answers to is no
    // update (add_crypto_record appends).
    bool found = false;
    // The early return inside the block is no error to tx_write, so its result alone cannot show
    // whether a row was changed; found carries that.
    const bool stored = tx_write(*t, [&] {
      if (!go_to_live(*t, index)) return;
      found = true;
      t->Edit();
      write_crypto(*this, *t, record);
      t->Post();
    }, true);
    if (!stored || !found) return false;
  }
  if (on_storage_usage) on_storage_usage(this, total_encrypted_size());
  return true;
}

// Leaves out untouched when it returns false, because every check comes before the first
// assignment.
bool tuid::crypto_record_at(int index, TYOXCryptoRecord& out) {
  auto guard = lock();
  sql::TVFSTable* t = find_table("crypto");
  if (!t || index < 0 || index >= t->RecordCount() || !go_to_live(*t, index)) return false;
  out.algorithm = static_cast<std::uint16_t>(integer_of(read_store_field(*this, *t, "algorithm")));
  out.original = wide_to_utf8(text_of(read_store_field(*this, *t, "original")));
  out.crypto = wide_to_utf8(text_of(read_store_field(*this, *t, "crypto")));
  out.key = wide_to_utf8(text_of(read_store_field(*this, *t, "key")));
  // Compared with true instead of converted, so a value of another type reads as not encrypted.
  out.encrypted = read_store_field(*this, *t, "encrypted") == Variant(true);
  out.size = integer_of(read_store_field(*this, *t, "size"));
  return true;
}

// Returns the position of the first row whose original or crypto digest matches, or -1. An empty
// digest is refused early, since it would match rows with an empty column.
int tuid::find_crypto_record(const ByteString& digest) {
  if (!profile_signed_in() || digest.empty()) return -1;
  auto guard = lock();
  sql::TVFSTable* t = find_table("crypto");
  if (!t) return -1;
  const Variant key = utf8_to_wide(digest);
  int live = 0;
  for (t->First(); !t->Eof(); t->Next(), ++live) {
    if (read_store_field(*this, *t, "original") == key || read_store_field(*this, *t, "crypto") == key) return live;
  }
  return -1;
}

// Looks up many digests in one pass over the table instead of one scan each. Both results run
// parallel to digests: rows holds the position or -1, and out holds the record or a default one.
std::vector<int> tuid::find_crypto_records(const std::vector<ByteString>& digests,
                                           std::vector<TYOXCryptoRecord>& out) {
  std::vector<int> rows(digests.size(), -1);
  out.assign(digests.size(), TYOXCryptoRecord{});
  if (!profile_signed_in() || digests.empty()) return rows;
  auto guard = lock();
  sql::TVFSTable* t = find_table("crypto");
  if (!t) return rows;
  std::map<ByteString, std::size_t> wanted;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // emplace keeps the first index for a repeated digest. For {a, a} with a at row 4 the result
    // is {4, -1}. Empty digests are left out and stay -1.
    if (!digests[i].empty()) wanted.emplace(digests[i], i);
  }
  std::size_t left = wanted.size();
  int live = 0;
  // left counts the distinct digests still to be found, so the scan ends as soon as the last one
  // is.
  for (t->First(); !t->Eof() && left > 0; t->Next(), ++live) {
    for (const char* name : {"original", "crypto"}) {
      const auto it = wanted.find(wide_to_utf8(text_of(read_store_field(*this, *t, name))));
      // The first matching row wins, as in find_crypto_record. It also stops a row whose two
      // columns hold the same digest from lowering left twice.
      if (it == wanted.end() || rows[it->second] >= 0) continue;
      rows[it->second] = live;
      --left;
      TYOXCryptoRecord& r = out[it->second];
      r.algorithm = static_cast<std::uint16_t>(integer_of(read_store_field(*this, *t, "algorithm")));
      r.original = wide_to_utf8(text_of(read_store_field(*this, *t, "original")));
      r.crypto = wide_to_utf8(text_of(read_store_field(*this, *t, "crypto")));
      r.key = wide_to_utf8(text_of(read_store_field(*this, *t, "key")));
      r.encrypted = read_store_field(*this, *t, "encrypted") == Variant(true);
      r.size = integer_of(read_store_field(*this, *t, "size"));
    }
  }
  return rows;
}

// Writes a batch as one unit: a pair with a row of 0 or more edits that row, a negative one
// appends. Given (3, a) and (-1, b), row 3 is overwritten first and b is added after it.
bool tuid::put_crypto_records(const std::vector<std::pair<int, TYOXCryptoRecord>>& records) {
  if (records.empty()) return true;
  if (!gate_states()) return false;
  {
    auto guard = lock();
    sql::TVFSTable* t = find_table("crypto");
    if (!t) return false;
    const bool stored = tx_write(*t, [&] {
      // Rows are edited before any is appended: an append may move the
      // rows after it, and the edits go by position.
      for (const auto& [row, record] : records) {
        if (row < 0) continue;
        // Throwing abandons the whole batch, so edits already made are undone too. Skipping the
        // row would store only part of what the caller asked for.
        if (!go_to_live(*t, row)) throw std::runtime_error("a crypto row moved");
        t->Edit();
        write_crypto(*this, *t, record);
        t->Post();
      }
      for (const auto& [row, record] : records) {
        if (row >= 0) continue;
        t->Append();
        write_crypto(*this, *t, record);
        t->Post();
      }
    }, true);
    if (!stored) return false;  // rolled back and logged
  }
  if (on_storage_usage) on_storage_usage(this, total_encrypted_size());
  return true;
}

// Sums the size field of rows marked encrypted: sizes 10 and 5 encrypted and 20 plain give 15.
std::int64_t tuid::encrypted_size() {
  auto guard = lock();
  sql::TVFSTable* t = find_table("crypto");
  std::int64_t total = 0;
  if (!t) return 0;
  for (t->First(); !t->Eof(); t->Next()) {
    if (read_store_field(*this, *t, "encrypted") == Variant(true)) total += integer_of(read_store_field(*this, *t, "size"));
  }
  return total;
}

bool tuid::add_uri_entry(const TYOXURIRegistry& entry) {
  // Matches by file name against both name columns, so a name already used as either counts as
  // present and the call succeeds without writing.
  if (find_uri_entry(entry.original) >= 0) return true;
  auto guard = lock();
  sql::TVFSTable* t = find_table("uri");
  if (!t) return false;
  return tx_write(*t, [&] {
    t->Append();
    write_store_field(*this, *t, "location", entry.location);
    write_store_field(*this, *t, "original", file_name_of(entry.original));
    write_store_field(*this, *t, "obfuscated", file_name_of(entry.obfuscated));
    write_store_field(*this, *t, "_upd_", core::local_unix_seconds());
    write_store_field(*this, *t, "_del_", std::int64_t{0});
    t->Post();
  }, true);
}

// Strips the folder from the path before comparing, just as add_uri_entry does before storing. The
// position returned is the one uri_entry_at takes.
int tuid::find_uri_entry(const WideString& path) {
  if (!profile_signed_in()) return -1;
  const Variant name = file_name_of(path);
  auto guard = lock();
  sql::TVFSTable* t = find_table("uri");
  if (!t) return -1;
  int live = 0;
  for (t->First(); !t->Eof(); t->Next(), ++live) {
    if (read_store_field(*this, *t, "original") == name || read_store_field(*this, *t, "obfuscated") == name) {
      return live;
    }
  }
  return -1;
}

bool tuid::uri_entry_at(int index, TYOXURIRegistry& out) {
  auto guard = lock();
  sql::TVFSTable* t = find_table("uri");
  if (!t || index < 0 || index >= t->RecordCount() || !go_to_live(*t, index)) return false;
  out.location = text_of(read_store_field(*this, *t, "location"));
  out.original = text_of(read_store_field(*this, *t, "original"));
  out.obfuscated = text_of(read_store_field(*this, *t, "obfuscated"));
  return true;
}

// Binds a chunk to its place by hashing the decimal file size and position ahead of the bytes.
// Size 1000 at position 0 puts "10000" in front, so equal bytes at another position of that file
// hash differently.
ByteString tuid::chunk_digest(std::int64_t file_size, std::int64_t position, const ByteString& bytes) {
  const ByteString text = std::to_string(file_size) + std::to_string(position);
  return core::tutil::base64_no_slash(core::tutil::sha1_bytes(text + bytes));
}

// Records the command and then hands it to the sender. The record is kept even when no sender is
// set.
void tuid::send_to_contact(const ByteString& recipient, const ByteString& command) {
  std::function<void(const ByteString&, const ByteString&)> sender;
  {
    auto guard = lock();
    m_sent.emplace_back(recipient, command);
    m_sent_text_bytes += command.size();
    std::size_t drop = 0;
    // Drops the oldest records until both limits hold. If the count limit were 3, five small
    // records would lose two. Stopping at drop + 1 keeps the newest one even when it exceeds the
    // byte limit alone.
    while (drop + 1 < m_sent.size() &&
           (m_sent.size() - drop > kSentRecordCount || m_sent_text_bytes > kSentRecordBytes))
      m_sent_text_bytes -= m_sent[drop++].second.size();
    m_sent.erase(m_sent.begin(), m_sent.begin() + static_cast<std::ptrdiff_t>(drop));
    // The hook is copied under the lock and called after it is released, so a slow sender, or one
    // that calls back into the store, does not hold up other threads.
    sender = contact_sender;
  }
  if (sender) sender(recipient, command);
}

std::vector<std::pair<ByteString, ByteString>> tuid::sent_to_contacts() {
  auto guard = lock();
  return m_sent;
}

void tuid::clear_sent_to_contacts() {
  auto guard = lock();
  m_sent.clear();
  // The byte total must be reset with the list, or later sends would count text that is gone and
  // drop records too early.
  m_sent_text_bytes = 0;
}

}  // namespace nelvo::uid
