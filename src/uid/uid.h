// tuid: the identity and profile store. One thread object, created once by
// the process object, that owns two single-file databases of the SQL engine:
//
//   settings database  <data root>/cache/<storage name 0>.vfs, opened by the
//                      constructor and kept open: config, routers,
//                      failed_routers and the applications' heartbeat table
//                      apps, shared by every suite process of this user;
//   profile database   <data root>/transactions/<storage name 17>.vfs,
//                      opened by open_profile while a user is signed in.
//
// Both are brought to the schema texts of schema.cpp when their tables are
// opened, and every value the other subsystems read or write goes through
// the accessors below. This header is what the other libraries and the
// windows use; the sign-in machine's steps, the database plumbing, the
// data-set handlers and the record sync are in uid/uid_internal.h, for the
// store's own units and the tests that drive them.
//
// States: `state` is the sign-in state; its diagram, who moves it and its
// rules are in uid/sign_in_state.h. The store's thread runs one machine
// step per pass and rests between passes until the state is stored again.
//
// Locking:
//   - Every accessor holds the one store-wide recursive lock (lock()) for
//     its whole run. Lock order: store, then the engine's session, then
//     database data. Never hold it across Thread::Synchronize.
//   - The state and the flags and counters beside it (ready, running,
//     profile_open, unlocked, presence, retry_count, sign_out_tick, ...)
//     are read and written outside that lock, so each is an atomic or the
//     state cell. sign_out_tick is one because sign_out writes it on the
//     caller's thread while the store's thread reads it waiting in
//     signing_out.
//
// What must stay true:
//   - Once started (Start), the thread's first act sets `ready`; the
//     process object polls it.
//   - Readers never give NULL: a missing row or a NULL field gives the
//     schema default of "<table>/<field>"; a field the schema does not
//     declare gives the boolean false.
//   - Accessors of profile tables answer only while a profile counts as
//     signed in (profile_signed_in; profile_value also in fetching_avatar);
//     a refused reader by key gives false, a refused count -1.
//   - Rows are deleted softly (`_del_` = the deletion time) and every table
//     is filtered to the live rows; `_upd_` and `_del_` stamps are the
//     store's Unix time (core::local_unix_seconds).
//   - The "apps" table is installed as tos's applications table
//     (core::set_apps_table) for the store's lifetime; core never sees a
//     data set.
//   - The secret fields (location.password, location.socks_password,
//     location.secret, crypto.key, identity.private_key) are stored only in
//     their protected form ("~P1~" + Base64 of nonce, ciphertext and tag,
//     AES-256-GCM under a key derived from the profile passphrase) and never
//     logged; a value stored in the clear is read unchanged and protected at
//     its next write.
//   - The destructor sets the process object's byte flag (process_flag).
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/os.h"
#include "core/thread.h"
#include "core/timer.h"
#include "core/types.h"
#include "crypto/aes128.h"
#include "platform/error.h"
#include "platform/signature.h"
#include "uid/sign_in_state.h"

namespace nelvo::sql {
class TDataSet;
class TVFSDatabase;
class TVFSQuery;
class TVFSTable;
class EDatabaseError;
}  // namespace nelvo::sql

namespace nelvo::uid {

// A field value as the store's neighbours see it: null, boolean, integer or
// text.
using Variant = std::variant<std::monostate, bool, std::int64_t, WideString>;

// A derived storage name and its passphrase.
struct TStorageSecurity {
  WideString name;
  WideString key;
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

// Storage name and passphrase of a machine-identifier index: the hash text
// of the identifier grouped by four, and the hash text of that name.
TStorageSecurity derive_storage_security(int index);

// The platform's Variant conversions that callers use on stored values
// (key-value tables give their values back as text): a boolean from a
// boolean, a non-zero number, or a text "True"/"False" in any case or a
// number; an integer from a boolean, a number or the decimal text (0 when
// the text is not a number).
bool variant_to_bool(const Variant& v);
std::int64_t variant_to_int(const Variant& v);

// The schema default of "<table>/<field>" in the settings schema (settings
// = true) or the profile schema; false when not declared.
Variant schema_default(bool settings, std::string_view table_and_field);
// A switch of the "config" section: g_uid's value, or the schema's default
// while there is no store. Text reads as tutil::text_to_bool does.
bool config_switch(const std::string& key);

class tuid;

// Row access to one open table of the store by raw position: every row in
// table order, deleted ones included. It is how tos reads the apps table
// and how tools and tests put rows in place; the store's own accessors keep
// to the live rows. Hold tuid::lock() across a sequence of calls.
class StoreTable {
 public:
  StoreTable(tuid& store, sql::TVFSTable& table) : m_store(store), m_table(table) {}
  const std::string& name() const;
  int record_count();
  // Null for a missing row or field.
  Variant field(int row, std::string_view field_name);
  // Edits the field of an existing row and posts it; stamps nothing.
  void set_field(int row, std::string_view field_name, const Variant& value);
  // Appends a row and posts it, with "_upd_" (now) and "_del_" (0) unless
  // given; its position.
  int append(const std::map<std::string, Variant, std::less<>>& row);
  sql::TVFSTable& table() { return m_table; }

 private:
  bool go_to(int row);
  // Leaves an edit or insert that failed part-way without posting it.
  void cancel();
  tuid& m_store;
  sql::TVFSTable& m_table;
};

class tuid : public core::Thread {
 public:
  // Builds the store and opens the settings database in the cache folder of
  // the data root (created when missing, file mode 0600). The thread starts
  // at Start(). Raises when the settings database cannot be created or
  // opened.
  tuid();
  ~tuid() override;
  // Asks the thread to end and ends its rest.
  void Terminate();

  // --- state ------------------------------------------------------------------------------
  // Set as the first act of the thread body.
  std::atomic<bool> ready{false};
  // Retry counter of the data-set error handlers; 0 after every post.
  std::atomic<int> retry_count{0};
  // Row writers clear it while they fill a row; record-sync messages go out
  // only while it is set.
  std::atomic<bool> sync_allowed{true};
  // The user's presence (core::presence_code).
  std::atomic<std::uint8_t> presence{0};
  core::Timer sign_out_timer;
  core::Timer heartbeat_timer;
  // Set while a profile is open (from the start of opening it to the end of
  // a sign-out).
  std::atomic<bool> profile_open{false};
  // While set the heartbeat writes status 1 and the login window shows its
  // unlock frame.
  std::atomic<bool> unlocked{false};

  // Events; fired only when assigned.
  std::function<void(void* sender, std::int64_t total_encrypted)> on_storage_usage;
  std::function<void(const WideString& text)> on_status_text;
  std::function<void(tuid&)> on_signed_in;
  std::function<void(tuid&)> on_sign_in_failed;
  std::function<void(tuid&)> on_signing_out;
  std::function<void(void* sender, const Variant& value)> on_sign_out_finished;
  std::function<void(void* sender)> on_profile_file_received;
  std::function<void(const WideString& text)> on_profile_found;
  std::function<void(tuid&)> on_locked;
  std::function<void(tuid&)> on_lock_refused;
  // Fired only by the overlay's replies to the store's file requests, with
  // the requested file's name: an avatar arrived or is not stored on the
  // network, a contact's profile arrived or is missing.
  std::function<void(const ByteString& name)> on_avatar_received;
  std::function<void(const ByteString& name)> on_avatar_missing;
  std::function<void(const ByteString& name)> on_contact_profile_received;
  std::function<void(const ByteString& name)> on_contact_profile_missing;

  WideString reported_status_text;
  // The signed-in user's alias; "anonymous" while nobody is signed in.
  WideString alias = u"anonymous";
  WideString status_text;
  // The tick of the last sign_out: written by the caller's thread, read by
  // the store's thread while it waits in signing_out.
  std::atomic<std::uint32_t> sign_out_tick{0};
  // Set while a sign-out writes its backup: the wait for the routers'
  // confirmation starts only once the backup goes up.
  std::atomic<bool> sign_out_writing{false};
  // Cleared at construction, set when the thread body starts.
  std::atomic<bool> running{false};
  std::atomic<bool> overlay_busy{false};
  // The sign-in state (uid/sign_in_state.h); every store wakes the thread.
  SignInState state;
  std::vector<WideString> awaited_files;
  std::vector<WideString> asked_aliases;
  ByteString last_asked_alias;
  // The one cipher object of the store; the file worker uses it.
  crypto::TBTAES128 cipher;
  // Entries 0-16 derived from the machine identifiers at construction;
  // entry 17 names the profile database and its backup.
  std::array<TStorageSecurity, 33> storage_security;

  // The byte flag of the process object that the destructor sets; not owned.
  std::atomic<std::uint8_t>* process_flag = nullptr;
  // The signed-in user name (empty while signed out); the settings window
  // shows it.
  WideString user_name;

  // --- databases and tables ---------------------------------------------------------------
  // Position in the open tables of the table with exactly that name; -1
  // when it is not open.
  int table_index(std::string_view name);
  // Row access to the table at an index from table_index; nullptr for any
  // other index. Hold lock() while using it.
  StoreTable* table_at(int index);
  std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(m_mutex); }
  // One last heartbeat, the heartbeat timer disabled, every table freed and
  // the settings tables opened again.
  void close_profile_tables();
  // Opens the profile database (a file that starts with "{" is replaced by
  // an empty database) and its tables; sets profile_open.
  void open_profile();
  // Frees the profile query and closes the profile database (the profile
  // tables must have been closed first).
  void close_profile_database();
  // Full path of the profile database file.
  std::string profile_file();

  // --- record access ----------------------------------------------------------------------
  // Writers marked tx return false when the write was rolled back (the
  // callers may ignore it); nothing is raised.
  Variant config_value(std::string_view key);
  bool set_config_value(std::string_view key, const Variant& value);
  Variant profile_value(std::string_view key);
  bool set_profile_value(std::string_view key, const Variant& value);
  Variant location_value(const WideString& location_id, std::string_view field);
  bool set_location_value(const WideString& location_id, std::string_view field, const Variant& value);
  Variant contact_value(const WideString& pin, std::string_view field);
  bool set_contact_value(const WideString& pin, std::string_view field, const Variant& value);
  bool set_deleted_contact_value(const WideString& pin, std::string_view field, const Variant& value);
  Variant group_value(const WideString& text, std::string_view field);
  Variant group_map_pin(const WideString& group_map_id, const WideString& pin);
  // Readers by position give an empty Variant when the row is missing.
  Variant location_value_at(int n, std::string_view field);
  bool set_location_value_at(int n, std::string_view field, const Variant& value);
  Variant group_value_at(int n, std::string_view field, bool include_deleted = false);
  Variant contact_value_at(int n, std::string_view field, bool include_deleted = false);
  bool set_contact_value_at(int n, std::string_view field, const Variant& value, bool include_deleted = false);
  Variant router_value_at(int n, std::string_view field);
  bool set_router_value_at(int n, std::string_view field, const Variant& value);
  Variant failed_router_value_at(int n, std::string_view field);
  void set_failed_router_value_at(int n, std::string_view field, const Variant& value);
  int location_count();
  int contact_count(bool include_deleted = false);
  int group_count(bool include_deleted = false);
  int router_count();
  int failed_router_count();
  int online_device_count();
  bool location_exists(const WideString& location_id);
  int add_location(const WideString& location_id);
  void delete_location(const WideString& location_id);
  // A received record (message 180); records carry nothing yet.
  void apply_synced_record(const ByteString& text);

  // A profile counts as signed in: connecting, authorized, signed_in or
  // reconnecting.
  bool profile_signed_in() const;

  // --- heartbeat and lock -----------------------------------------------------------------
  // The heartbeat_timer's handler: refreshes this application's apps row,
  // or ends the application when another process asked it to quit.
  void heartbeat();
  bool lock_with_credentials(const WideString& user, const WideString& password);
  // The credentials remembered at login (memory only; wiped when cleared).
  void remember_credentials(const WideString& user, const WideString& password);
  void clear_remembered_credentials();
  // Asks the application to end; by default the main dispatcher's quit.
  // The process object installs its application's terminate.
  std::function<void()> terminate_application;
  // Every quit request that ended this application's heartbeat.
  std::atomic<int> quit_requests{0};

  // --- credentials (credentials.cpp) ------------------------------------------------------
  // The profile of this computer signs in with a user name and a password.
  // The per-user store keeps them under "SOFTWARE\Nelvo\Profile": the user
  // name ("User"), the profile's uid ("Pin", made once at registration and
  // kept when the credentials change) and a salted PBKDF2-HMAC-SHA-256
  // verifier of the password ("Verifier"). The password itself is never
  // stored, logged or shown. Each call answers an empty text when it
  // succeeded, else the message for the user; a refusal changes nothing.
  //
  // Registers the first profile of this computer; signs it in as far as the
  // store's fields go (alias = the new uid, user_name, the remembered
  // credentials). The caller moves the sign-in machine.
  WideString register_credentials(const WideString& user, const WideString& password);
  // A registration given up before its profile opened (it waits for the
  // overlay): the stored credentials go when they are the ones registered
  // under `pin`, so the user can register again. True when they went.
  bool forget_registration(const WideString& pin);
  // Checks a sign-in; on success sets alias, user_name and the remembered
  // credentials as register_credentials does.
  WideString check_credentials(const WideString& user, const WideString& password);
  // Whether the user name and password are the registered ones (no field
  // changes).
  bool credentials_match(const WideString& user, const WideString& password);
  // The signed-in user changes the user name and, when `new_password` is
  // not empty, the password; `current_password` must be the registered one.
  WideString change_credentials(const WideString& current_password, const WideString& new_user,
                                const WideString& new_password);
  bool has_credentials();
  // The work factor of new verifiers (tests lower it; stored verifiers
  // carry their own).
  static inline std::uint32_t credential_iterations = 600000;

  // --- secrets ------------------------------------------------------------------------------
  // The passphrase the secret fields are protected under: the user's own
  // (per-user store "SOFTWARE\Nelvo\Profile", value "Passphrase") or the
  // default derived like the storage names from machine identifier 17.
  WideString profile_passphrase();

  // --- overlay and messages -----------------------------------------------------------------
  // Sends an overlay message to every logged-in router link; the overlay
  // installs `message_sender`. The most recent messages are also recorded,
  // oldest first: at most kSentRecordCount of them and kSentRecordBytes of
  // payload, so that a long run does not grow without end.
  static constexpr std::size_t kSentRecordCount = 256;
  static constexpr std::size_t kSentRecordBytes = 1u << 20;
  void send_message(std::uint8_t id, const ByteString& payload);
  std::function<void(std::uint8_t id, const ByteString& payload)> message_sender;
  std::vector<std::pair<std::uint8_t, ByteString>> sent_messages();
  // The stored-file requests go through the leaf's stored-file client, which
  // registers each one so that the routers' replies are taken (and asks for
  // every further piece); the overlay installs it. Each request is also
  // recorded with the messages above, as the message it sends.
  struct StoredFileRequests {
    std::function<void(const ByteString& name)> fetch;  // 189
    // 194 with the sync folder's file of that name, then one 196 per piece
    // the router asks for.
    std::function<void(const ByteString& name)> upload_backup;
  };
  StoredFileRequests stored_file_requests;
  void fetch_stored_file(const ByteString& name);
  // `backup` is the file's content, for the record only.
  void upload_backup(const ByteString& name, std::string_view backup);
  // Where the store's notes go (stderr by default); never given a secret.
  std::function<void(const std::string& line)> log_sink;

  // --- not yet on the profile database's own operations ------------------------------------
  bool sign_out();
  // The Ed25519 identity key of the signed-in profile; made once for a
  // profile that has none. Never logged or shown.
  std::optional<platform::Ed25519PrivateKey> identity_key();
  bool contact_exists(const WideString& pin, bool deleted_only = false);
  // What the windows call a contact: the nickname its status brought, or
  // its pin while it has none of its own (none stored, an empty one, or
  // the default nickname every profile starts with).
  WideString contact_name(const WideString& pin);
  // A live group with that name or group id.
  bool group_exists(const WideString& text);
  // A group given by name or id; an empty group text gives true.
  bool is_contact_in_group(const WideString& group, const WideString& pin);
  void set_contact_in_group(const WideString& group_id, const WideString& pin, bool member);
  // False when the row could not be stored (rolled back and logged).
  bool add_crypto_record(const TYOXCryptoRecord& record);
  // Overwrites the index-th live row and tells the new total
  // (on_storage_usage); false, and nothing told, when there is no such row
  // or it could not be stored.
  bool update_crypto_record(int index, const TYOXCryptoRecord& record);
  bool crypto_record_at(int index, TYOXCryptoRecord& out);
  int find_crypto_record(const ByteString& digest);
  // The rows of many chunk digests in one walk of the table: for each digest
  // its live row (-1 when none) and, when found, the row's record.
  std::vector<int> find_crypto_records(const std::vector<ByteString>& digests, std::vector<TYOXCryptoRecord>& out);
  // Writes the records in one transaction: those with a row (as found by
  // find_crypto_records under the same lock) update it, the others are
  // appended. False when nothing was stored; then no key of them may be
  // relied on.
  bool put_crypto_records(const std::vector<std::pair<int, TYOXCryptoRecord>>& records);
  std::int64_t encrypted_size();
  // False when the row could not be stored (rolled back and logged); an
  // entry already there counts as stored.
  bool add_uri_entry(const TYOXURIRegistry& entry);
  int find_uri_entry(const WideString& path);
  bool uri_entry_at(int index, TYOXURIRegistry& out);
  bool decrypt_file_to_stream(const WideString& path, ByteString& stream);
  static ByteString chunk_digest(std::int64_t file_size, std::int64_t position, const ByteString& bytes);
  // The most recent texts are recorded like the messages above (at most
  // kSentRecordCount of them and kSentRecordBytes of text): a shared file
  // travels as texts.
  void send_to_contact(const ByteString& recipient, const ByteString& command);
  std::function<void(const ByteString& recipient, const ByteString& command)> contact_sender;
  std::vector<std::pair<ByteString, ByteString>> sent_to_contacts();
  void clear_sent_to_contacts();

  // --- neighbours, presence and the sign-in's hooks (signin.cpp) -----------------------------
  // What the store uses of the overlay hub, its text protocol, the file
  // system and the screen. The overlay and the file system link the store
  // (not the other way round), so the process object wires these to tkzar,
  // tprotocol, tfs and the GUI; an unset hook does nothing (flags read false).
  struct Neighbours {
    std::function<bool()> on_line;
    std::function<bool()> connecting;
    // Whether any router may be reached now (tkzar::router_in_reach):
    // while connecting, the status says "No network" when none may.
    std::function<bool()> router_in_reach;
    // The hub's network start (tkzar::start_network: its reset, lists and
    // threads, in their order); network_start calls it between its own steps.
    std::function<void()> start_network;
    std::function<void()> stop_network, on_network_down, broadcast_status;
    // The process object's two network counters set to 0.
    std::function<void()> reset_network_counters;
    // tfs: the network start tick, the location adapters' refresh and close.
    std::function<void(std::uint32_t tick)> set_network_start_tick;
    std::function<void()> location_adapters_refresh, close_location_adapters;
    // tfs.disk_free_space of the system drive: free and total bytes.
    std::function<std::pair<std::int64_t, std::int64_t>()> disk_free_space;
    // tcache.avatar_file_name and tcache.profile_file_name of an alias.
    std::function<WideString(const WideString& alias)> avatar_file_name, profile_file_name;
    // tprotocol: whether its status callback is assigned, the call itself
    // (with the network session whose user texts are the alias), and the
    // session as text (TYOXNetworkSession.AsText) after its user texts are
    // set to the alias and the peer: a text to every contact names the
    // alias twice, one to a contact names the contact, whose answer then
    // names the sender it came from.
    std::function<bool()> has_status_callback;
    std::function<void(const ByteString& alias, const WideString& status_name)> status_callback;
    std::function<ByteString(const ByteString& alias, const ByteString& peer)> session_text;
    // tmme.video_card_name and the primary screen's size (0 x 0 headless).
    std::function<std::string()> video_card_name;
    std::function<std::pair<double, double>()> screen_size;
  };
  Neighbours neighbours;
  // Arms sign_out_timer, whose tick finishes the sign-out (500 ms on).
  void start_sign_out_timer();
  // Presence: a change goes to the status callback and out as message 186.
  void set_status(std::uint8_t code);
  void resend_status();
  void request_profile_by_alias(const WideString& alias);
  void import_network_profile() {}
  void network_start();
  // The backup's S2K iteration count (0: calibrated; tests set a small one)
  // and a hook after each backup step (tests: injected failures).
  std::size_t backup_s2k_iterations = 0;
  std::function<std::expected<void, platform::Error>(int step)> backup_step_hook;
  std::string sync_file();
  // Set: config_value and profile_value find their key as the writers do
  // (the table moves to the row) instead of the lookup that leaves the
  // table where it is (tests compare the two).
  bool key_lookup_by_locate = false;

  // --- contacts, groups and messages (contacts.cpp) -------------------------------------------
  static bool is_valid_pin(const WideString& pin);
  int deleted_contact_recno(const WideString& pin);
  void add_contact(const WideString& pin, const WideString& alias, bool ocp, std::uint8_t auth,
                   const WideString& text);
  void unlink_contact(const WideString& pin);
  void send_auth_level(const ByteString& pin, std::uint8_t level);
  void send_unlink_notice(const ByteString& pin);
  // Stores a message once: a message whose sender and unique id a row
  // already holds (a copy sent again) is not stored a second time.
  void add_message(std::uint8_t app, const WideString& sender, const ByteString& unique, std::uint8_t isread,
                   std::uint8_t msg_type, const WideString& text, const WideString& receiver);
  void mark_message_read(const ByteString& unique);
  // A receipt: only the unread message with that unique id that was sent
  // to `receiver` becomes read, so a peer can mark no message it never got.
  void mark_sent_message_read(const WideString& receiver, const ByteString& unique);
  // Sends the first unread message to `pin` not sent again in this run as
  // "instant_sync", and remembers it: one message per call, so each receipt
  // that comes back draws the next one.
  void resend_unread_messages(const WideString& pin);
  void add_group(const WideString& name, bool with_message);

  // --- registries and location queries (registries.cpp) ---------------------------------------
  // Finds the row by the record's crypto name and overwrites it.
  void update_crypto_record(const TYOXCryptoRecord& record);
  std::int64_t total_encrypted_size();
  std::int64_t server_location_count();
  std::int64_t desktop_location_count();
  bool is_own_location_uri(const WideString& text);

 protected:
  void Execute() override;

 private:
  class AppsAccess;
  friend class StoreTable;
  // The machine's steps, the database plumbing, the data-set handlers and
  // the record sync (uid/uid_internal.h).
  friend struct StoreInternals;

  // The open table of that name, or nullptr.
  sql::TVFSTable* find_table(std::string_view name);
  void log(const std::string& line);

  // The thread's rest after a pass that began with `seen` stores.
  void rest_after_pass(std::uint64_t seen);
  bool gate_states(bool also_fetching_avatar = false) const;
  // Marks the first unread message with that unique id read; with a
  // receiver, only one sent to it.
  void mark_read(const ByteString& unique, const WideString* receiver);
  bool gate_open() const;
  Variant key_value(bool settings, std::string_view table, std::string_view key);
  bool set_key_value(bool settings, std::string_view table, std::string_view key, const Variant& value,
                     bool stamp_del_on_edit, bool sync);
  Variant row_value_by_key(std::string_view table, std::string_view key_field, const WideString& key,
                           std::string_view field);
  bool set_row_value_by_key(std::string_view table, std::string_view key_field, const WideString& key,
                            std::string_view field, const Variant& value, bool deleted_rows);
  Variant value_at_counted(std::string_view table, int n, std::string_view field, bool include_deleted);
  int count_rows(std::string_view table, bool include_deleted);
  // Runs a tx writer: `write` scans, edits or appends and posts; commit, or
  // rollback and false. A `durable` commit is on the disk when this returns
  // (it survives a power cut, not only the process's death): for rows that
  // files on disk depend on, such as the keys of enciphered chunks.
  bool tx_write(sql::TVFSTable& table, const std::function<void()>& write, bool durable = false);
  void open_database(std::unique_ptr<sql::TVFSDatabase>& db, std::unique_ptr<sql::TVFSQuery>& query,
                     const std::string& name, const std::string& path);
  void free_tables();
  // Protecting the secret fields (uid/uid_internal.h).
  friend Variant read_store_field(tuid& store, sql::TVFSTable& table, std::string_view field);
  friend void write_store_field(tuid& store, sql::TVFSTable& table, std::string_view field, const Variant& value);
  const ByteString& field_key();

  std::recursive_mutex m_mutex;
  std::unique_ptr<sql::TVFSDatabase> m_settings_db;
  std::unique_ptr<sql::TVFSDatabase> m_profile_db;
  std::unique_ptr<sql::TVFSQuery> m_settings_query;
  std::unique_ptr<sql::TVFSQuery> m_profile_query;
  // Every open table of both schemas, in opening order, with its row view.
  std::vector<std::unique_ptr<sql::TVFSTable>> m_tables;
  std::vector<std::unique_ptr<StoreTable>> m_views;
  std::unique_ptr<AppsAccess> m_apps;
  bool m_owns_engine = false;
  WideString m_remembered_user;
  WideString m_remembered_password;
  ByteString m_field_key;
  WideString m_field_key_passphrase;
  std::optional<platform::Ed25519PrivateKey> m_identity_key;
  std::vector<std::pair<std::uint8_t, ByteString>> m_sent_messages;
  // Under the store's lock.
  void record_sent(std::uint8_t id, const ByteString& payload);
  std::size_t m_sent_bytes = 0;
  std::vector<std::pair<ByteString, ByteString>> m_sent;
  std::size_t m_sent_text_bytes = 0;
  // Unique ids of the messages resend_unread_messages sent in this run.
  std::set<ByteString> m_resent_messages;
};

// The global instance, created by tprocess.startup and freed by shutdown.
extern tuid* g_uid;

}  // namespace nelvo::uid
