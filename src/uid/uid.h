// tuid (stand-in): the identity and profile store as its neighbours see it,
// until the real store, on the embedded database, replaces this unit in
// place. It keeps the settings and applications tables and the profile's
// tables in memory, answers every missing value with the schema's default,
// and never signs a profile in by itself.
//
// What the neighbours rely on, and what must stay true when the real store
// arrives:
//   - Once started (Start), the thread's first act sets `ready`; the
//     process object polls it.
//   - config_value / location_value / profile_value / contact_value /
//     group_value_at fall back to the schema default of "<table>/<field>";
//     a field the schema does not declare gives the boolean false.
//   - location_value and group_count answer only while a profile is signed
//     in (sign-in states 2, 7, 9 and 11): false and -1 otherwise.
//   - The "apps" table is installed as tos's applications table
//     (core::set_apps_table) for the store's lifetime.
//   - Every table operation takes the store's lock, so the main thread and
//     the updater thread never overlap on a table.
//   - The destructor sets the process object's byte flag (process_flag).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/os.h"
#include "core/thread.h"
#include "core/types.h"
#include "crypto/aes128.h"
#include "platform/signature.h"

namespace nelvo::uid {

// A field value: null, boolean, integer or text.
using Variant = std::variant<std::monostate, bool, std::int64_t, WideString>;

// One table kept in memory: rows of field values by name, in append order.
class MemoryTable {
 public:
  explicit MemoryTable(std::string name) : m_name(std::move(name)) {}
  const std::string& name() const { return m_name; }
  int record_count() const { return static_cast<int>(m_rows.size()); }
  // Null for a missing row or field.
  Variant field(int row, std::string_view field_name) const;
  // Edits the field of an existing row and posts it; stamps nothing (the
  // store's accessors stamp "_upd_" themselves).
  void set_field(int row, std::string_view field_name, Variant value);
  // Appends a row and posts it, with "_upd_" (now) and "_del_" (0) unless
  // given; its index.
  int append(std::map<std::string, Variant, std::less<>> row);

 private:
  std::string m_name;
  std::vector<std::map<std::string, Variant, std::less<>>> m_rows;
};

// One row of the profile's crypto table: a chunk of an encrypted file, found
// by the digest of its plain form (original) or of its enciphered form.
struct TYOXCryptoRecord {
  std::uint16_t algorithm = 0;
  ByteString original;
  ByteString crypto;
  ByteString key;
  bool encrypted = false;
  std::int64_t size = 0;
};

// One row of the profile's uri table: a file or folder name and the
// obfuscated name it carries while encrypted (names only, no folders).
struct TYOXURIRegistry {
  WideString location;
  WideString original;
  WideString obfuscated;
};

// The schema default of "<table>/<field>" in the settings schema (settings
// = true) or the profile schema; false when not declared.
Variant schema_default(bool settings, std::string_view table_and_field);
// A switch of the "config" section: g_uid's value, or the schema's default
// while there is no store (as the store itself answers while its settings
// are not open). Text reads as tutil::text_to_bool does.
bool config_switch(const std::string& key);

class tuid : public core::Thread {
 public:
  tuid();
  ~tuid() override;

  // Set as the first act of the thread body.
  std::atomic<bool> ready{false};
  // True while the profile databases are open (signed in).
  std::atomic<std::uint8_t> open_profile{0};
  std::atomic<bool> signed_in{false};
  WideString alias = u"anonymous";
  std::uint8_t status = 0;
  // 0 ready with nothing open, 2/7/9/11 signed in, 10 signing out.
  std::atomic<std::uint8_t> sign_in_state{0};
  // The byte flag of the process object that the destructor sets; not owned.
  std::atomic<std::uint8_t>* process_flag = nullptr;

  bool sign_out();
  // A profile is signed in (states 2, 7, 9 and 11).
  bool profile_signed_in() const { return profile_is_signed_in(); }

  Variant config_value(std::string_view key);
  void set_config_value(std::string_view key, const Variant& value);
  Variant location_value(const WideString& machine_id, std::string_view field);
  // Live rows of the profile's location table; -1 while no profile is signed in.
  int location_count();
  // A field of the n-th live location row (from 0); the schema default when
  // the row is out of range or the value is null.
  Variant location_value_at(int index, std::string_view field);
  // Needs no lock: the table array is fixed when the store is created.
  int table_index(std::string_view name);
  // The table at an index from table_index; nullptr for any other index.
  // Hold lock() while using it.
  MemoryTable* table_at(int index);
  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_mutex); }

  Variant profile_value(std::string_view key);
  void set_profile_value(std::string_view key, const Variant& value);
  Variant contact_value(const WideString& pin, std::string_view field);
  void set_contact_value(const WideString& pin, std::string_view field, const Variant& value);
  bool contact_exists(const WideString& pin, bool deleted_only = false);

  // The Ed25519 identity key of the signed-in uid (alias), which proves the
  // uid to routers; nothing while no profile is signed in. Until the profile
  // database keeps it as a protected secret, one key pair per uid is made on
  // first use and kept in memory only. Never logged or shown.
  std::optional<platform::Ed25519PrivateKey> identity_key();
  int group_count(bool live_only = true);
  Variant group_value_at(int index, std::string_view field, bool skip_deleted = true);
  // Live contact rows (-1 while no profile is signed in) and a field of the
  // n-th one (the schema default when out of range).
  int contact_count();
  Variant contact_value_at(int index, std::string_view field);
  bool group_exists(const WideString& group_id);
  Variant group_value(const WideString& group_id, std::string_view field);
  bool is_contact_in_group(const WideString& group_id, const WideString& pin);
  void set_contact_in_group(const WideString& group_id, const WideString& pin, bool member);
  // Sets a field of the n-th live location row, appending a row when the
  // index is past the end.
  void set_location_value_at(int index, std::string_view field, const Variant& value);
  // Marks the live row of that location id deleted ("_del_" and "_upd_" set
  // to now); nothing when there is none.
  void delete_location(const WideString& location_id);

  // The signed-in user name (empty while signed out); the settings window
  // shows it.
  WideString user_name;
  // The open profile is locked: the login window shows its unlock page
  // while it is set.
  std::atomic<bool> locked{false};

  // --- Encrypted storage: the crypto and uri rows ---------------------------
  // The key is kept as given (the real store keeps it protected at rest).
  void add_crypto_record(const TYOXCryptoRecord& record);
  void update_crypto_record(int index, const TYOXCryptoRecord& record);
  bool crypto_record_at(int index, TYOXCryptoRecord& out);
  // The first row whose original or crypto digest is `digest`; -1 when none
  // or while no profile is signed in.
  int find_crypto_record(const ByteString& digest);
  // Sum of the sizes of the rows marked encrypted.
  std::int64_t encrypted_size();
  // Full paths in; the row keeps file names. Nothing when the original is
  // already known.
  void add_uri_entry(const TYOXURIRegistry& entry);
  // The row whose original or obfuscated name is the path's file name; -1
  // when none or while no profile is signed in.
  int find_uri_entry(const WideString& path);
  bool uri_entry_at(int index, TYOXURIRegistry& out);
  // Reads an encrypted file in chunks of at most 1 MiB and appends each to
  // `stream`, deciphered when its digest names a row marked encrypted; false
  // when the file cannot be read.
  bool decrypt_file_to_stream(const WideString& path, ByteString& stream);
  // The digest of a chunk at `position` of a file of `file_size` bytes:
  // Base64 of SHA-1 over both numbers in decimal and the bytes, "/" as blank.
  static ByteString chunk_digest(std::int64_t file_size, std::int64_t position, const ByteString& bytes);

  // Sends a command text to a contact (peer message 184 through the
  // overlay, which installs `contact_sender`); every call is also recorded.
  void send_to_contact(const ByteString& recipient, const ByteString& command);
  std::function<void(const ByteString& recipient, const ByteString& command)> contact_sender;
  std::vector<std::pair<ByteString, ByteString>> sent_to_contacts();
  void clear_sent_to_contacts();

  // The one cipher object of the store; the file worker uses it.
  crypto::TBTAES128 cipher;

 protected:
  void Execute() override;

 private:
  class AppsAccess;

  bool profile_is_signed_in() const;
  MemoryTable* find(std::string_view name);
  // The first live row whose `key_field` equals `key`, or -1.
  int live_row(MemoryTable& table, std::string_view key_field, const Variant& key);
  Variant key_value(std::string_view table, std::string_view key);
  void set_key_value(std::string_view table, std::string_view key, const Variant& value);

  std::mutex m_mutex;
  std::vector<std::unique_ptr<MemoryTable>> m_tables;
  std::unique_ptr<AppsAccess> m_apps;
  std::uint64_t m_sign_out_ticks = 0;
  std::map<WideString, platform::Ed25519PrivateKey> m_identity_keys;
  std::vector<std::pair<ByteString, ByteString>> m_sent;
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern tuid* g_uid;

}  // namespace nelvo::uid
