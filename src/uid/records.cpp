// Record access: the accessors of the key-value tables config and profile,
// of the row tables by key and by position, the counts and the location-row
// operations, and the record-sync message they send.
#include <charconv>
#include <stdexcept>

#include "core/clock.h"
#include "core/util.h"
#include "crypto/crypto.h"
#include "platform/registry.h"
#include "sql/database.h"
#include "sql/engine.h"
#include "sql/table.h"
#include "uid/all_rows.h"
#include "uid/backup.h"
#include "uid/secrets.h"
#include "uid/store_messages.h"
#include "uid/uid.h"
#include "uid/uid_internal.h"

namespace nelvo::uid {

namespace {

// Narrow text columns, memos included. Their bytes are taken as UTF-8, so read_store_field and
// store_value widen them and write_store_field narrows what it stores.
bool is_text_type(sql::TVFSBaseFieldType t) {
  return t == sql::bft::String || t == sql::bft::Char || t == sql::bft::Memo;
}

// Wide columns carry UTF-16 as it is and skip the secret handling, which read_store_field and
// write_store_field apply to the narrow text types.
bool is_wide_type(sql::TVFSBaseFieldType t) {
  return t == sql::bft::WideString || t == sql::bft::WideChar || t == sql::bft::WideMemo;
}

// The platform's Variant-to-text conversion.
ByteString variant_text(const Variant& v) {
  // A null matches none of the three cases and comes out as empty text. The spelling
  // "True"/"False" reads back through variant_to_bool, which ignores ASCII case.
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const WideString* s = std::get_if<WideString>(&v)) return wide_to_utf8(*s);
  return {};
}

// Strict conversion: text must be one whole decimal number, with blanks allowed at either end. "
// 42 " gives 42; "4x", "+5", a number beyond 64 bits, empty text and a null throw
// std::invalid_argument. variant_to_int is the forgiving form.
std::int64_t variant_integer(const Variant& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i;
  const ByteString text = variant_text(v);
  std::size_t from = 0;
  while (from < text.size() && text[from] == ' ') ++from;
  std::size_t to = text.size();
  while (to > from && text[to - 1] == ' ') --to;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data() + from, text.data() + to, n);
  // from_chars stops at the first character it cannot use without calling that an error, so the
  // end is compared too: for "4x" it reads 4 and stops at the "x", and the value is refused.
  if (from == to || ec != std::errc() || end != text.data() + to) {
    throw std::invalid_argument("not an integer");
  }
  return n;
}

bool variant_bool(const Variant& v) { return variant_to_bool(v); }

// A null stands for "no value stored". The readers below test for it to decide whether the
// schema's default applies, so it must stay distinct from empty text, 0 and false.
bool is_null(const Variant& v) { return std::holds_alternative<std::monostate>(v); }

std::int64_t now() { return core::local_unix_seconds(); }

// The table's row count; -1 when it cannot be read.
std::int64_t row_count(sql::TVFSTable& t) {
  try {
    // A failure becomes -1, which the positional setters rely on: their test n > count then
    // refuses every n from 0 up, so nothing is written to a table that could not be counted.
    return t.RecordCount();
  } catch (const std::exception&) {
    return -1;
  }
}

// Writes `field` into the current row (`found`) or into a new live row, with
// the change's stamp. Sync is held off until the row is whole.
void write_row_field(tuid& store, sql::TVFSTable& t, bool found, std::string_view field, const Variant& value) {
  // If a step below throws, the flag stays off until tx_write's handler turns it on again, so this
  // must run inside a tx_write callback.
  store.sync_allowed = false;
  if (found) {
    t.Edit();
  } else {
    t.Append();
    // A stamp of 0 is what deleted_stamp reports for a live row. An edited row keeps the stamp it
    // has.
    write_store_field(store, t, "_del_", std::int64_t{0});
  }
  write_store_field(store, t, field, value);
  write_store_field(store, t, "_upd_", now());
  // Back on before Post: by now the value and its change stamp are both in the row, so nothing
  // half filled can be sent.
  store.sync_allowed = true;
  t.Post();
}

// Holds the table's read lock for one lookup. The engine's own steps (the
// search, the re-read of the found record) each take the same lock: held
// here they nest inside it, so the lookup takes the shared lock once and
// loads the table's state once instead of once per step, and it reads one
// consistent state. Another process's commit still shows at the next
// lookup: the state is loaded again whenever the lock is taken afresh.
// Refused (the table stays write-locked beyond the engine's own wait), the
// lookup fails as the engine's search would, without waiting a second time.
class ReadLock {
 public:
  // A table without a cursor goes on without a lock, and the destructor then has nothing to
  // release.
  explicit ReadLock(sql::TVFSTable& t) : m_cursor(t.Cursor) {
    // 2250 tries with a pause of 40 ms come to about 90 seconds before the lock counts as refused.
    constexpr std::int32_t kTries = 2250, kPauseMs = 40;
    if (m_cursor && !m_cursor->LockTable(kRead, kTries, kPauseMs, false)) {
      m_cursor = nullptr;
      throw std::runtime_error("the table is locked");
    }
  }
  ~ReadLock() {
    if (!m_cursor) return;
    // A destructor that lets an exception out ends the program, and this one may run while another
    // exception is already unwinding.
    try {
      m_cursor->UnlockTable(kRead, false);
    } catch (...) {
    }
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  static constexpr std::int32_t kRead = 1;  // the table's shared read lock
  sql::TVFSCursor* m_cursor;
};

// Moves `t` to the first live row whose key is exactly `key`. The engine's
// search probes the table's key index; it compares by collation, so what it
// finds is checked, and a near match falls back to a pass over the rows.
bool locate_key(tuid& store, sql::TVFSTable& t, std::string_view key) {
  // On success the table stands on the found row, so a caller can go straight on to Edit or read
  // its fields. After a false the position means nothing.
  sql::TVFSVariant wanted;
  wanted.SetAsString(ByteString(key));
  // No fallback pass is needed here: a search by collation accepts more than an exact match, so
  // when it finds nothing there is no exact row either.
  if (!t.Locate("data", {&wanted}, 0)) return false;
  const Variant exact = utf8_to_wide(key);
  if (read_store_field(store, t, "data") == exact) return true;
  // The search may stop at a near match while the exact key sits in another row. If collation
  // ignores case, a search for "Name" can land on "name"; this pass goes on until the text itself
  // is equal.
  for (t.First(); !t.Eof(); t.Next()) {
    if (read_store_field(store, t, "data") == exact) return true;
  }
  return false;
}

// read_store_field of a field that is no BLOB, from the value the engine
// gave for it (TField's own accessors convert the same value the same way).
Variant store_value(const sql::TField& f, sql::TVFSVariant& v) {
  // A stored null must stay null here, since key_value replaces it with the schema's default.
  if (v.IsNull()) return {};
  const sql::TVFSBaseFieldType base = f.BaseType();
  if (is_text_type(base)) return utf8_to_wide(v.GetAsString());
  if (is_wide_type(base)) return v.GetAsWideString();
  if (base == sql::bft::Logical) return v.GetAsLogical() != 0;
  // Every remaining type is read as a 64-bit integer. The conversion changes the caller's value in
  // place, which is why it comes in as a non-const reference.
  if (v.DataType() != sql::bft::LargeInt) v.ConvertTo(sql::bft::LargeInt);
  return v.GetAsLargeInt();
}

// The value of a key read without moving the table: the engine's lookup
// runs locate_key's search (live rows, the key index) and gives the found
// row's key and value from its scratch buffer, so the row is neither read
// again nor made current. `unsure` when the answer needs locate_key: a
// near match (collation), or fields this path does not read (BLOB, secret).
struct KeyLookup {
  bool unsure = false;
  // Meaningful only while `unsure` is false. A found row can still carry a null `value`, which
  // key_value treats like a missing row.
  bool found = false;
  Variant value;
};

KeyLookup lookup_key(sql::TVFSTable& t, std::string_view key) {
  KeyLookup r;
  const sql::TField* data = t.FindField("data");
  const sql::TField* value = t.FindField("data_value");
  // Protected values have to be opened with the profile's key, which only read_store_field does,
  // so such tables are left to locate_key. A missing column goes the same way.
  if (!data || !value || data->IsBlob() || value->IsBlob() ||
      secrets::is_secret_field(t.TableName(), "data") || secrets::is_secret_field(t.TableName(), "data_value")) {
    r.unsure = true;
    return r;
  }
  sql::TVFSVariant wanted;
  wanted.SetAsString(ByteString(key));
  std::vector<std::unique_ptr<sql::TVFSVariant>> got;
  t.Lookup("data", {&wanted}, "data;data_value", got);
  // The results come in the order the fields were asked for: 0 is the key, 1 the value. A null key
  // means that no row answered.
  if (got.size() != 2 || got[0]->IsNull()) return r;  // no live row has the key
  // The row found differs from the key in exact text. An exact row may still exist elsewhere, so
  // this is reported as undecided and not as absent.
  if (store_value(*data, *got[0]) != Variant(utf8_to_wide(key))) {
    r.unsure = true;
    return r;
  }
  r.found = true;
  r.value = store_value(*value, *got[1]);
  return r;
}

// 0 means live; a deleted row carries the time of its deletion, as delete_location writes it. A
// table without the column and a row where it is null both count as live.
std::int64_t deleted_stamp(sql::TVFSTable& t) {
  const sql::TField* del = t.FindField("_del_");
  return !del || del->IsNull() ? 0 : del->AsLargeInt();
}

// Remote-service location types; every other name (and an unknown one)
// names a device.
bool is_device_type(const WideString& name) {
  static const char16_t* const kServices[] = {u"FTP",     u"Amazon S3", u"Azure",    u"Box.net", u"WebDAV",
                                              u"DropBox", u"EDI",       u"GoogleDrive", u"iCloud", u"SFTP",
                                              u"OneDrive", u"SSH",      u"Yandex"};
  for (const char16_t* s : kServices) {
    // The comparison is exact, case included: "FTP" is a service, while "ftp" and an empty name
    // count as devices.
    if (name == s) return false;
  }
  return true;
}

}  // namespace

// Accepts what variant_text writes and plain numbers: "TRUE" and "2" are true; "false", "0", empty
// text and a null are false. Other words go through variant_to_int, which gives 0, so "abc" is
// false too.
bool variant_to_bool(const Variant& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (const WideString* s = std::get_if<WideString>(&v)) {
    WideString lower;
    // Only A to Z are folded, so the result does not depend on the locale.
    for (char16_t c : *s) lower += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    if (lower == u"true") return true;
    if (lower == u"false" || lower.empty()) return false;
    return variant_to_int(v) != 0;
  }
  return false;
}

// For callers that prefer 0 to an exception when the value is null or no number. Writes use
// variant_integer directly, so that bad text stops the write instead of being stored as 0.
std::int64_t variant_to_int(const Variant& v) {
  try {
    return variant_integer(v);
  } catch (const std::invalid_argument&) {
    return 0;
  }
}

// ---- Field values --------------------------------------------------------------------------

Variant read_store_field(tuid& store, sql::TVFSTable& table, std::string_view field) {
  const sql::TField* f = table.FindField(std::string(field));
  // A column the table lacks reads like a null one, so callers fall back to the schema's default
  // in both cases.
  if (!f || f->IsNull()) return {};
  const sql::TVFSBaseFieldType base = f->BaseType();
  if (is_text_type(base)) {
    ByteString text = f->AsString();
    // Both tests matter: a value in a secret column that does not carry the protected form is
    // returned as it is stored.
    if (secrets::is_secret_field(table.TableName(), field) && secrets::is_protected(text)) {
      std::optional<ByteString> plain = secrets::unprotect(store.field_key(), text);
      if (!plain) {
        store.log("uid: a protected value of " + table.TableName() + "/" + std::string(field) +
                  " does not open under the profile passphrase");
        // Empty text, not null: a null would make the callers answer with the schema's default, as
        // if nothing had been stored.
        return WideString();
      }
      WideString value = utf8_to_wide(*plain);
      // Clears the decrypted UTF-8 copy once the wide one exists. The caller then holds the plain
      // text and answers for it.
      secrets::wipe(*plain);
      return value;
    }
    return utf8_to_wide(text);
  }
  if (is_wide_type(base)) return f->AsWideString();
  if (base == sql::bft::Logical) {
    sql::TVFSVariant v;
    f->GetValue(v);
    return v.GetAsLogical() != 0;
  }
  return f->AsLargeInt();
}

// The table must already be in Edit or Append. The value is converted to the column's type; text
// that does not fit or is no number throws, and tx_write turns that into a rollback.
void write_store_field(tuid& store, sql::TVFSTable& table, std::string_view field, const Variant& value) {
  sql::TField& f = table.FieldByName(std::string(field));
  // Clearing makes the field read as null again, which brings the schema's default back for
  // readers that use one.
  if (is_null(value)) {
    f.Clear();
    return;
  }
  const sql::TVFSBaseFieldType base = f.BaseType();
  if (is_text_type(base)) {
    ByteString text = variant_text(value);
    const bool secret = secrets::is_secret_field(table.TableName(), field);
    // Empty text is stored as it is, without protection, so an empty secret needs no key to be
    // read back.
    if (secret && !text.empty()) {
      ByteString sealed = secrets::protect(store.field_key(), text);
      // The plain text is wiped before the sealed one replaces it, since the assignment alone need
      // not overwrite the old bytes. The size check below then measures the sealed form, which is
      // what the column has to hold.
      secrets::wipe(text);
      text = std::move(sealed);
    }
    // A text column keeps as many bytes as its size: whatever lies beyond
    // would be dropped, cutting a character in half or leaving a protected
    // secret that no longer opens. Such a text is refused whole, before the
    // row is touched, and the message names only the column.
    if (!f.IsBlob() && f.Size() > 0 && text.size() > static_cast<std::size_t>(f.Size())) {
      const std::size_t bytes = text.size();
      secrets::wipe(text);
      throw TextTooLong("the text for " + table.TableName() + "." + std::string(field) + " takes " +
                        std::to_string(bytes) + " bytes" + (secret ? " protected" : "") + "; the column holds " +
                        std::to_string(f.Size()));
    }
    f.SetAsString(text);
    secrets::wipe(text);
    return;
  }
  if (is_wide_type(base)) {
    f.SetAsWideString(utf8_to_wide(variant_text(value)));
    return;
  }
  if (base == sql::bft::Logical) {
    sql::TVFSVariant v;
    v.SetAsLogical(variant_bool(value) ? 1 : 0);
    f.SetValue(v);
    return;
  }
  // Throws for text that is no whole number: "12a" meant for an integer column abandons the write
  // instead of storing 12 or 0.
  f.SetAsLargeInt(variant_integer(value));
}

// ---- Secrets' key ----------------------------------------------------------------------------

TStorageSecurity derive_storage_security(int index) {
  // The shared objects are used when they exist; otherwise temporary ones live until the function
  // returns. This lets it work before the globals are set up.
  std::unique_ptr<core::tos> own_os;
  core::tos* os = core::g_os;
  if (!os) os = (own_os = std::make_unique<core::tos>()).get();
  std::unique_ptr<crypto::tcrypto> own_crypto;
  const crypto::tcrypto* hasher = crypto::g_crypto;
  if (!hasher) hasher = (own_crypto = std::make_unique<crypto::tcrypto>()).get();
  TStorageSecurity s;
  s.name = core::tutil::group_by_four(hasher->hash_text(os->machine_id(index)));
  // The key is the hash of the name with its grouping in place, not of the machine id. Changing
  // how the name is grouped would change the key, and values protected under it would no longer
  // open.
  s.key = hasher->hash_text(s.name);
  return s;
}

WideString tuid::profile_passphrase() {
  if (auto store = platform::RegistryStore::open(platform::Hive::current_user)) {
    // The sources are tried in order: a non-empty string in the registry, the entry already held
    // in storage_security, then one derived afresh. An empty value or one of another kind counts
    // as absent.
    if (auto value = store->value(u"SOFTWARE\\Nelvo\\Profile", u"Passphrase"); value && *value) {
      if ((*value)->kind == platform::ValueKind::string && !(*value)->text.empty()) return (*value)->text;
    }
  }
  const TStorageSecurity& entry = storage_security[17];
  if (!entry.key.empty()) return entry.key;
  return derive_storage_security(17).key;
}

// Keeps the derived key and derives again only when the passphrase has changed since the last
// call, so a changed registry value takes effect at the next use. The result refers to the member
// itself: its content changes with the passphrase, so use it at once and do not keep it.
const ByteString& tuid::field_key() {
  // Readers such as key_value already hold this lock when they get here through read_store_field,
  // so lock() must allow the same thread to enter again.
  auto guard = lock();
  WideString passphrase = profile_passphrase();
  if (m_field_key.empty() || passphrase != m_field_key_passphrase) {
    // Old key and old passphrase are cleared before the new ones are assigned, so that neither is
    // left behind in a released buffer.
    secrets::wipe(m_field_key);
    m_field_key = secrets::derive_key(passphrase);
    secrets::wipe(m_field_key_passphrase);
    m_field_key_passphrase = passphrase;
  }
  secrets::wipe(passphrase);
  return m_field_key;
}

// ---- Gates ---------------------------------------------------------------------------------

bool tuid::gate_states(bool also_fetching_avatar) const {
  // The state is loaded once, so all comparisons judge the same value even if another thread
  // changes it meanwhile. profile_value passes true and can read while the avatar is being
  // fetched; set_profile_value does not and is refused then.
  const TUIDState s = state.load();
  return s == TUIDState::signed_in || s == TUIDState::authorized || s == TUIDState::reconnecting ||
         s == TUIDState::connecting || (also_fetching_avatar && s == TUIDState::fetching_avatar);
}

// Tells whether the profile's query object exists; it says nothing of the sign-in state, so many
// callers test gate_states as well.
bool tuid::gate_open() const { return m_profile_query != nullptr; }

bool tuid::profile_signed_in() const {
  const TUIDState s = state.load();
  return s == TUIDState::connecting || s == TUIDState::authorized || s == TUIDState::signed_in ||
         s == TUIDState::reconnecting;
}

// ---- Writing -------------------------------------------------------------------------------

bool tuid::tx_write(sql::TVFSTable& table, const std::function<void()>& write, bool durable) {
  // The table's own database decides where the transaction runs; anything not named "settings"
  // belongs to the profile. `write` must do its Edit or Append and its Post itself.
  sql::TVFSDatabase* db = table.DatabaseName() == "settings" ? m_settings_db.get() : m_profile_db.get();
  if (!db) return false;
  try {
    db->StartTransaction();
    write();
    db->Commit(durable);
    return true;
  } catch (...) {
    int code = 0;
    std::string refused;
    try {
      // Rethrown to sort the cause: an engine error gives its code, a text too long its message,
      // and anything else is logged as code 0. No exception from the write reaches the caller,
      // which sees only false.
      throw;
    } catch (const sql::EVFSEngineError& e) {
      code = e.ErrorCode;
    } catch (const TextTooLong& e) {
      refused = e.what();
    } catch (...) {
    }
    // `write` may have thrown while it held sync off; left that way, later changes would no longer
    // be sent.
    sync_allowed = true;
    // The open edit is dropped first, then the transaction is rolled back. If StartTransaction
    // itself failed there is none to roll back, hence the test below.
    cancel_edit(table);
    try {
      if (db->InTransaction()) db->Rollback();
    } catch (...) {
    }
    // Only the table, the column and the code: a value may be a secret.
    if (!refused.empty()) log("uid: a write to " + table.TableName() + " was refused: " + refused);
    else log("uid: a write to " + table.TableName() + " was rolled back (code " + std::to_string(code) + ")");
    return false;
  }
}

// Appends to the log of sent messages and trims the oldest entries until both limits hold. The
// callers hold the store's lock.
void tuid::record_sent(std::uint8_t id, const ByteString& payload) {
  m_sent_messages.emplace_back(id, payload);
  m_sent_bytes += payload.size();
  std::size_t drop = 0;
  // The newest entry stays even when it alone exceeds the byte limit. With a limit of 20 bytes and
  // payloads of 5, 5 and 20, the total of 30 falls to 25, then 20, and the last entry remains.
  while (drop + 1 < m_sent_messages.size() &&
         (m_sent_messages.size() - drop > kSentRecordCount || m_sent_bytes > kSentRecordBytes))
    m_sent_bytes -= m_sent_messages[drop++].second.size();
  // The dropped entries go in one erase, so the remaining ones are moved only once.
  m_sent_messages.erase(m_sent_messages.begin(), m_sent_messages.begin() + static_cast<std::ptrdiff_t>(drop));
}

void tuid::send_message(std::uint8_t id, const ByteString& payload) {
  std::function<void(std::uint8_t, const ByteString&)> sender;
  {
    auto guard = lock();
    record_sent(id, payload);
    // A copy, so the call below does not depend on the member staying unchanged. With no sender
    // set, the message is still recorded.
    sender = message_sender;
  }
  if (sender) sender(id, payload);
}

void tuid::fetch_stored_file(const ByteString& name) {
  std::function<void(const ByteString&)> fetch;
  {
    auto guard = lock();
    record_sent(msg_fetch_file, wide_to_utf8(alias) + ";" + name);
    fetch = stored_file_requests.fetch;
  }
  // Outside the store's lock: the client takes its own lock first, then
  // the store's (its replies read the store).
  if (fetch) fetch(name);
}

void tuid::upload_backup(const ByteString& name, std::string_view backup) {
  std::function<void(const ByteString&)> upload;
  {
    auto guard = lock();
    // The record holds the backup itself, while the callback gets only its name.
    record_sent(msg_backup_upload, backup_upload_payload(wide_to_utf8(alias), name, backup));
    upload = stored_file_requests.upload_backup;
  }
  if (upload) upload(name);
}

std::vector<std::pair<std::uint8_t, ByteString>> tuid::sent_messages() {
  // Returns a copy, so the caller can walk through it while other threads go on sending.
  auto guard = lock();
  return m_sent_messages;
}

ByteString StoreInternals::serialize_record(tuid&, sql::TVFSTable&) { return {}; }

void tuid::apply_synced_record(const ByteString&) { core::sleep_ms(1); }

void StoreInternals::record_sync(tuid& store, sql::TVFSTable& table) {
  // Sends nothing while a row is being filled or when no device is online. The count is also 0
  // when the gates are closed, so a closed profile sends nothing.
  if (!store.sync_allowed || store.online_device_count() <= 0) return;
  store.send_message(msg_profile_row, wide_to_utf8(store.alias) + ";" + serialize_record(store, table));
}

// ---- Key-value tables ------------------------------------------------------------------------

Variant tuid::key_value(bool settings, std::string_view table_name, std::string_view key) {
  {
    auto guard = lock();
    if (sql::TVFSTable* t = find_table(table_name)) {
      try {
        // The engine's own search: live rows only, exact text (keys are
        // ASCII names).
        ReadLock read(*t);
        KeyLookup found;
        // The flag forces the slower path, which moves the table to the row. Otherwise lookup_key
        // answers first and locate_key runs only when it is unsure.
        found.unsure = key_lookup_by_locate;
        if (!found.unsure) found = lookup_key(*t, key);
        if (!found.unsure) {
          if (found.found && !is_null(found.value)) return found.value;
        } else if (locate_key(*this, *t, key)) {
          Variant v = read_store_field(*this, *t, "data_value");
          if (!is_null(v)) return v;
        }
      } catch (const std::exception&) {
      }
    }
  }
  // Reached when the table or the key is missing, the value is null, or reading failed, a refused
  // read lock included. Callers cannot tell these cases apart.
  return schema_default(settings, std::string(table_name) + "/" + std::string(key));
}

bool tuid::set_key_value(bool, std::string_view table_name, std::string_view key, const Variant& value,
                         bool stamp_del_on_edit, bool sync) {
  auto guard = lock();
  sql::TVFSTable* t = find_table(table_name);
  if (!t) return false;
  const bool ok = tx_write(*t, [&] {
    const Variant wanted = utf8_to_wide(key);
    // Searched inside the transaction, so the row found is the one the same transaction edits and
    // two writers do not both append the key.
    const bool found = locate_key(*this, *t, key);
    sync_allowed = false;
    if (found) {
      t->Edit();
      if (stamp_del_on_edit) write_store_field(*this, *t, "_del_", std::int64_t{0});
    } else {
      t->Append();
      write_store_field(*this, *t, "data", wanted);
      write_store_field(*this, *t, "_del_", std::int64_t{0});
    }
    // Every value is stored as text, whatever its type: true becomes "True", 5 becomes "5", a null
    // becomes empty text. Readers turn it back with variant_to_bool or variant_to_int.
    write_store_field(*this, *t, "data_value", utf8_to_wide(variant_text(value)));
    write_store_field(*this, *t, "_upd_", now());
    sync_allowed = true;
    t->Post();
  });
  if (sync) StoreInternals::record_sync(*this, *t);
  return ok;
}

// Settings have no gate: they can be read and written whatever the sign-in state, and their
// changes are not synced.
Variant tuid::config_value(std::string_view key) { return key_value(true, "config", key); }

bool tuid::set_config_value(std::string_view key, const Variant& value) {
  return set_key_value(true, "config", key, value, false, false);
}

Variant tuid::profile_value(std::string_view key) {
  // A closed gate answers false, not null and not the schema's default, so a caller that needs to
  // know the difference must test the gates itself.
  if (!gate_open() || !gate_states(true)) return false;
  return key_value(false, "profile", key);
}

bool tuid::set_profile_value(std::string_view key, const Variant& value) {
  if (!gate_states()) return false;
  return set_key_value(false, "profile", key, value, true, true);
}

// ---- Row tables by key --------------------------------------------------------------------------

Variant tuid::row_value_by_key(std::string_view table_name, std::string_view key_field, const WideString& key,
                               std::string_view field) {
  {
    auto guard = lock();
    if (sql::TVFSTable* t = find_table(table_name)) {
      try {
        const Variant wanted = key;
        // A pass over the rows with an exact comparison; the first match decides. If its field is
        // null the search ends there and the default applies, even if a later row has the same
        // key.
        for (t->First(); !t->Eof(); t->Next()) {
          if (read_store_field(*this, *t, key_field) != wanted) continue;
          Variant v = read_store_field(*this, *t, field);
          if (!is_null(v)) return v;
          break;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return schema_default(false, std::string(table_name) + "/" + std::string(field));
}

bool tuid::set_row_value_by_key(std::string_view table_name, std::string_view key_field, const WideString& key,
                                std::string_view field, const Variant& value, bool deleted_rows) {
  if (!gate_states()) return false;
  auto guard = lock();
  sql::TVFSTable* t = find_table(table_name);
  if (!t) return false;
  bool ok = false;
  {
    // Must outlive the transaction, since the search below needs the deleted rows in view. The
    // block ends it before the sync message is built.
    std::optional<AllRows> all;
    if (deleted_rows) all.emplace(*t);
    ok = tx_write(*t, [&] {
      const Variant wanted = key;
      bool found = false;
      for (t->First(); !t->Eof(); t->Next()) {
        // In this mode only deleted rows are candidates, so a live row with the same key is passed
        // over and stays untouched.
        if (deleted_rows && deleted_stamp(*t) <= 0) continue;
        if (read_store_field(*this, *t, key_field) == wanted) {
          found = true;
          break;
        }
      }
      sync_allowed = false;
      if (found) {
        t->Edit();
      } else {
        t->Append();
        // The key, so that the row can be found again.
        write_store_field(*this, *t, key_field, wanted);
      }
      write_store_field(*this, *t, field, value);
      write_store_field(*this, *t, "_upd_", now());
      // Live rows are stamped as live. For deleted rows the stamp is left alone, so changing a
      // field does not bring the row back.
      if (!deleted_rows) write_store_field(*this, *t, "_del_", std::int64_t{0});
      sync_allowed = true;
      t->Post();
    });
  }
  StoreInternals::record_sync(*this, *t);
  return ok;
}

Variant tuid::location_value(const WideString& location_id, std::string_view field) {
  if (!gate_states()) return false;
  return row_value_by_key("location", "location_id", location_id, field);
}

bool tuid::set_location_value(const WideString& location_id, std::string_view field, const Variant& value) {
  return set_row_value_by_key("location", "location_id", location_id, field, value, false);
}

Variant tuid::contact_value(const WideString& pin, std::string_view field) {
  if (!gate_states()) return false;
  return row_value_by_key("contact", "pin", pin, field);
}

bool tuid::set_contact_value(const WideString& pin, std::string_view field, const Variant& value) {
  // Only a live row takes a value: none is made for a pin that has none,
  // and a deleted one is not brought back. A peer's word (its "accepted",
  // its status) writes through here, and must never make it a contact;
  // add_contact makes and revives rows. Looked for before any transaction,
  // under the lock the write takes too, so a word about a row nobody has
  // costs no write.
  if (!gate_states()) return false;
  auto guard = lock();
  sql::TVFSTable* t = find_table("contact");
  if (!t) return false;
  bool live = false;
  try {
    const Variant wanted = pin;
    // Only the answer counts, not the position: after a match the loop still moves on one row, and
    // set_row_value_by_key searches again from the start. A read error leaves `live` false, so the
    // write is refused.
    for (t->First(); !t->Eof() && !live; t->Next())
      live = deleted_stamp(*t) <= 0 && read_store_field(*this, *t, "pin") == wanted;
  } catch (const std::exception&) {
  }
  if (!live) return false;
  return set_row_value_by_key("contact", "pin", pin, field, value, false);
}

bool tuid::set_deleted_contact_value(const WideString& pin, std::string_view field, const Variant& value) {
  return set_row_value_by_key("contact", "pin", pin, field, value, true);
}

Variant tuid::group_value(const WideString& text, std::string_view field) {
  if (!gate_states()) return false;
  {
    auto guard = lock();
    if (sql::TVFSTable* t = find_table("group")) {
      try {
        const Variant wanted = text;
        for (t->First(); !t->Eof(); t->Next()) {
          // The text may be a group's id or its name. The first row where either is equal wins, so
          // one row's name can hide a later row's id.
          if (read_store_field(*this, *t, "group_id") != wanted && read_store_field(*this, *t, "name") != wanted) {
            continue;
          }
          Variant v = read_store_field(*this, *t, field);
          if (!is_null(v)) return v;
          break;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return schema_default(false, "group/" + std::string(field));
}

Variant tuid::group_map_pin(const WideString& group_map_id, const WideString& pin) {
  {
    auto guard = lock();
    if (sql::TVFSTable* t = find_table("group_map")) {
      try {
        for (t->First(); !t->Eof(); t->Next()) {
          // Both fields must match, so the answer is the pin itself when that pin belongs to that
          // mapping, and the schema's default otherwise.
          if (read_store_field(*this, *t, "group_map_id") != Variant(group_map_id) ||
              read_store_field(*this, *t, "pin") != Variant(pin)) {
            continue;
          }
          Variant v = read_store_field(*this, *t, "pin");
          if (!is_null(v)) return v;
          break;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return schema_default(false, "group_map/pin");
}

// ---- Row tables by position ------------------------------------------------------------------

Variant tuid::location_value_at(int n, std::string_view field) {
  if (!gate_open() || !gate_states()) return {};
  auto guard = lock();
  sql::TVFSTable* t = find_table("location");
  if (!t) return {};
  try {
    const std::int64_t count = t->RecordCount();
    // Positions count from 0. One outside the table gives null, whereas an empty field in an
    // existing row gives the schema's default.
    if (n < 0 || n >= count) return {};
    t->First();
    if (n > 0) t->MoveBy(n);
    if (t->Eof() && !t->HasRecord()) return {};
    Variant v = read_store_field(*this, *t, field);
    if (!is_null(v)) return v;
  } catch (const std::exception&) {
    return {};
  }
  return schema_default(false, "location/" + std::string(field));
}

bool tuid::set_location_value_at(int n, std::string_view field, const Variant& value) {
  if (!gate_open() || !gate_states()) return false;
  auto guard = lock();
  sql::TVFSTable* t = find_table("location");
  if (!t) return false;
  const std::int64_t count = row_count(*t);
  // A position equal to the count is allowed and means a new row: with 3 rows, 0 to 2 edit, 3
  // appends and 4 is refused.
  if (n < 0 || n > count) return false;
  const bool ok = tx_write(*t, [&] {
    sync_allowed = false;  // held off before the move too: a move that fails sends nothing
    if (n < count) {
      t->First();
      if (n > 0) t->MoveBy(n);
    }
    write_row_field(*this, *t, n < count, field, value);
  });
  StoreInternals::record_sync(*this, *t);
  return ok;
}

Variant tuid::value_at_counted(std::string_view table_name, int n, std::string_view field, bool include_deleted) {
  if (!gate_open() || !gate_states()) return {};
  auto guard = lock();
  sql::TVFSTable* t = find_table(table_name);
  if (!t || n < 0) return {};
  try {
    // Brings deleted rows into view as well, so the loop itself decides which ones count towards
    // the position.
    AllRows all(*t);
    int seen = 0;
    for (t->First(); !t->Eof(); t->Next()) {
      if (!include_deleted && deleted_stamp(*t) != 0) continue;
      // Counts the accepted rows from 0. With A live, B deleted and C live, position 1 is C when
      // deleted rows are left out and B when they are included.
      if (seen++ != n) continue;
      Variant v = read_store_field(*this, *t, field);
      if (!is_null(v)) return v;
      return schema_default(false, std::string(table_name) + "/" + std::string(field));
    }
  } catch (const std::exception&) {
  }
  return {};
}

Variant tuid::group_value_at(int n, std::string_view field, bool include_deleted) {
  return value_at_counted("group", n, field, include_deleted);
}

Variant tuid::contact_value_at(int n, std::string_view field, bool include_deleted) {
  return value_at_counted("contact", n, field, include_deleted);
}

bool tuid::set_contact_value_at(int n, std::string_view field, const Variant& value, bool include_deleted) {
  if (!gate_open() || !gate_states()) return false;
  auto guard = lock();
  sql::TVFSTable* t = find_table("contact");
  if (!t) return false;
  const std::int64_t count = row_count(*t);
  if (n < 0 || n > count) return false;
  bool ok = false;
  {
    AllRows all(*t);
    ok = tx_write(*t, [&] {
      bool found = false;
      int seen = 0;
      for (t->First(); !t->Eof(); t->Next()) {
        if (!include_deleted && deleted_stamp(*t) != 0) continue;
        if (seen++ == n) {
          found = true;
          break;
        }
      }
      // If the loop ran out of rows, `found` is false and a new live row is appended, as for a
      // position just past the last one.
      write_row_field(*this, *t, found, field, value);
    });
  }
  StoreInternals::record_sync(*this, *t);
  return ok;
}

Variant tuid::router_value_at(int n, std::string_view field) {
  {
    auto guard = lock();
    if (sql::TVFSTable* t = find_table("routers")) {
      try {
        for (t->First(); !t->Eof(); t->Next()) {
          // Routers are found by their id, which is the position plus one, and not by row order:
          // position 0 reads the row with id 1.
          if (read_store_field(*this, *t, "id") != Variant(std::int64_t{n} + 1)) continue;
          Variant v = read_store_field(*this, *t, field);
          if (!is_null(v)) return v;
          break;
        }
      } catch (const std::exception&) {
      }
    }
  }
  return schema_default(true, "routers/" + std::string(field));
}

bool tuid::set_router_value_at(int n, std::string_view field, const Variant& value) {
  auto guard = lock();
  sql::TVFSTable* t = find_table("routers");
  if (!t) return false;
  // The table's database name leads tx_write to the right database. Router changes send no sync
  // message.
  return tx_write(*t, [&] {
    bool found = false;
    for (t->First(); !t->Eof(); t->Next()) {
      if (read_store_field(*this, *t, "id") == Variant(std::int64_t{n} + 1)) {
        found = true;
        break;
      }
    }
    if (found) t->Edit();
    else t->Append();
    write_store_field(*this, *t, field, value);
    write_store_field(*this, *t, "_upd_", now());
    write_store_field(*this, *t, "_del_", std::int64_t{0});
    t->Post();
  });
}

Variant tuid::failed_router_value_at(int, std::string_view) { return {}; }

void tuid::set_failed_router_value_at(int, std::string_view, const Variant&) {}

// ---- Counts ----------------------------------------------------------------------------------------

int tuid::location_count() {
  // -1 stands for "unknown": a closed gate, a missing table or a count that could not be read.
  // Callers must test for it before using the number.
  if (!gate_open() || !gate_states()) return -1;
  auto guard = lock();
  sql::TVFSTable* t = find_table("location");
  if (!t) return -1;
  return static_cast<int>(row_count(*t));
}

int tuid::count_rows(std::string_view table_name, bool include_deleted) {
  if (!gate_open() || !gate_states()) return -1;
  auto guard = lock();
  sql::TVFSTable* t = find_table(table_name);
  if (!t) return -1;
  try {
    AllRows all(*t);
    int count = 0;
    for (t->First(); !t->Eof(); t->Next()) {
      // Live means a stamp of 0 or less, so a negative one counts as live here.
      if (include_deleted || deleted_stamp(*t) <= 0) ++count;
    }
    return count;
  } catch (const std::exception&) {
    return -1;
  }
}

int tuid::contact_count(bool include_deleted) { return count_rows("contact", include_deleted); }

int tuid::group_count(bool include_deleted) { return count_rows("group", include_deleted); }

int tuid::router_count() {
  if (!gate_open() || !gate_states()) return -1;
  auto guard = lock();
  sql::TVFSTable* t = find_table("routers");
  return t ? static_cast<int>(t->RecordCount()) : -1;
}

int tuid::failed_router_count() {
  if (!gate_open() || !gate_states()) return -1;
  auto guard = lock();
  sql::TVFSTable* t = find_table("failed_routers");
  return t ? static_cast<int>(t->RecordCount()) : -1;
}

int tuid::online_device_count() {
  auto guard = lock();
  const int n = location_count();
  // Turns the -1 of a closed or unreadable table into 0, so this count is never negative.
  if (n <= 0) return 0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const Variant type = location_value_at(i, "location_type");
    const WideString* name = std::get_if<WideString>(&type);
    // A type that is null or no text is passed on as an empty name, which counts as a device. With
    // an online "FTP" row, an online laptop and an offline phone, the result is 1.
    const bool device = is_device_type(name ? *name : WideString());
    if (device && variant_bool(location_value_at(i, "online"))) ++count;
  }
  return count;
}

// ---- Location rows ---------------------------------------------------------------------------------

bool tuid::location_exists(const WideString& location_id) {
  if (!gate_open() || !gate_states()) return false;
  auto guard = lock();
  sql::TVFSTable* t = find_table("location");
  if (!t) return false;
  try {
    for (t->First(); !t->Eof(); t->Next()) {
      // The first exact match ends the pass. A read error gives false, the same answer as for an
      // id that is not there.
      if (read_store_field(*this, *t, "location_id") == Variant(location_id)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

int tuid::add_location(const WideString& location_id) {
  if (!gate_states()) return 0;
  auto guard = lock();
  sql::TVFSTable* t = find_table("location");
  if (!t) return 0;
  try {
    bool found = false;
    for (t->First(); !t->Eof(); t->Next()) {
      if (read_store_field(*this, *t, "location_id") == Variant(location_id)) {
        found = true;
        break;
      }
    }
    // An existing row is reused and stamped as live again, so adding the same id twice leaves one
    // row.
    if (found) t->Edit();
    else t->Append();
    write_store_field(*this, *t, "location_id", location_id);
    write_store_field(*this, *t, "_upd_", now());
    write_store_field(*this, *t, "_del_", std::int64_t{0});
    t->Post();
    // RecNo counts from 1 and the positional accessors from 0, so the first row comes back as 0.
    // The same 0 is returned on failure, so the result alone does not prove that a row was added.
    return static_cast<int>(t->RecNo()) - 1;
  } catch (const std::exception&) {
    // This write runs without tx_write, so the half-filled row has to be dropped here before the
    // table is used again.
    cancel_edit(*t);
    log("uid: a location row could not be added");
    return 0;
  }
}

void tuid::delete_location(const WideString& location_id) {
  if (!gate_open() || !gate_states()) return;
  auto guard = lock();
  sql::TVFSTable* t = find_table("location");
  if (!t) return;
  try {
    for (t->First(); !t->Eof(); t->Next()) {
      if (read_store_field(*this, *t, "location_id") != Variant(location_id)) continue;
      t->Edit();
      // The row is marked, not removed. One reading of the clock serves both fields, so the change
      // and the deletion carry the same time.
      const std::int64_t stamp = now();
      write_store_field(*this, *t, "_upd_", stamp);
      write_store_field(*this, *t, "_del_", stamp);
      t->Post();
      return;
    }
  } catch (const std::exception&) {
    cancel_edit(*t);
    log("uid: a location row could not be deleted");
  }
}

}  // namespace nelvo::uid
