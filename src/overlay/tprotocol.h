// tprotocol: the text command dispatcher. Everything one signed-in identity
// says to a contact, or to its own other computers, arrives here as a
// "|"-separated 8-bit text (relayed messages 185 and 187) and is answered
// through the identity store's send_to_contact (message 184).
//
// What must stay true:
//  1. Nothing is handled unless the identity store is signed in (signed_in).
//  2. A head is read into plain values first and checked against the sender
//     the relay reported; a command that fails that check leaves no session
//     behind and changes none.
//  3. Commands that act on the identity's own computers ("kzar", "razk",
//     "desktop", "sync") carry one extra last field: unix time, a
//     16-byte nonce and an Ed25519 signature with the identity key over the
//     text before that field plus the time and nonce. A bad signature, a
//     time more than 5 minutes off or a nonce seen within that window drops
//     the command without an answer and with one log line that holds no
//     command contents. These checks trust no router.
//     A router's "off" notice cannot be signed: it is raised only when its
//     first field is the uid the relay reported as its sender.
//  4. A text over 65000 bytes, or one whose fields would be read past the
//     64th, is dropped; "desktop" texts may fill one relayed message, so
//     that a signed picture of up to 65400 bytes less the signature still
//     passes. The session list holds at most 1024 sessions; idle
//     sessions the host does not hold are released after 10 minutes.
//  5. Runs on the main thread only; no lock guards the lists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "fs/adapter.h"
#include "fs/remote.h"
#include "overlay/session.h"
#include "uid/uid.h"

namespace nelvo::overlay {

// What the protocol reads and changes of the identity store. The default
// (store_from_uid) is the src/uid store; tests install an in-memory one.
class ProtocolStore {
 public:
  virtual ~ProtocolStore() = default;
  virtual uid::TUIDState sign_in_state() = 0;
  virtual ByteString local_uid() = 0;
  // This computer's 16-character location id.
  virtual ByteString local_location_id() = 0;
  virtual bool profile_open() = 0;
  virtual std::uint8_t status() = 0;

  virtual bool contact_exists(const ByteString& pin, bool deleted) = 0;
  virtual uid::Variant contact_value(const ByteString& pin, std::string_view field) = 0;
  virtual void set_contact_value(const ByteString& pin, std::string_view field, const uid::Variant& value) = 0;
  virtual void set_deleted_contact_value(const ByteString& pin, std::string_view field,
                                         const uid::Variant& value) = 0;
  virtual void add_contact(const ByteString& pin, const ByteString& alias, const ByteString& text,
                           std::int64_t auth, bool ocp) = 0;
  virtual void unlink_contact(const ByteString& pin) = 0;
  virtual void send_auth_level(const ByteString& pin, int level) = 0;
  virtual void resend_status() = 0;
  virtual void resend_unread_messages(const ByteString& pin) = 0;
  // A receipt from `receiver`: its unread message of that unique id, sent
  // to `receiver`, becomes read.
  virtual void mark_message_read(const ByteString& receiver, const ByteString& unique_id) = 0;
  virtual void apply_synced_record(const ByteString& text) = 0;

  virtual int location_count() = 0;
  virtual uid::Variant location_value_at(int index, std::string_view field) = 0;
  virtual uid::Variant location_value(const ByteString& location_id, std::string_view field) = 0;
  virtual int add_location(const ByteString& location_id) = 0;
  virtual void set_location_value_at(int index, std::string_view field, const uid::Variant& value) = 0;
  virtual uid::Variant config_value(std::string_view key) = 0;
  virtual uid::Variant profile_value(std::string_view key) = 0;
  // The avatar file of the local uid (sync folder + cache name + ".pgp").
  virtual ByteString avatar_path() = 0;

  virtual void send_to_contact(const ByteString& uid, const ByteString& text) = 0;
  // The identity key: signature of `data`, and a check of one.
  virtual std::optional<ByteString> identity_sign(const ByteString& data) = 0;
  virtual bool identity_verify(const ByteString& data, const ByteString& signature) = 0;

  // Notifications of the store.
  std::function<void(TYOXNetworkSession*)> on_changed;
  std::function<void(const ByteString& pin, const ByteString& alias)> on_contact_request;
  // A router's notice that a leaf left: "<uid>", or "<uid>|<machine id>"
  // for the uid's own other computers.
  std::function<void(const ByteString& text)> on_off;
};

// The src/uid store (g_uid) behind the interface above.
std::unique_ptr<ProtocolStore> store_from_uid();

// The answer fields of one peer location adapter, which the "razk" answers
// fill. The adapter waits until its pending entry is gone.
struct PeerAnswerFields {
  std::vector<ByteString> pending;
  bool reply = false;
  std::vector<fs::TAdvancedSearchRec> listing;
  std::int64_t position = 0;
  std::int64_t size = 0;
  ByteString data;
};

// Reads fields off the front of a command text. Reading a field takes the
// text before the first "|" and that "|"; with no "|" left it reads empty and
// leaves the text. More than 64 reads mark the reader overrun.
class FieldReader {
 public:
  static constexpr int kMaxFields = 64;
  explicit FieldReader(ByteString text) : m_text(std::move(text)) {}
  ByteString next();
  // The head's last field: the text before the next "|", or the whole rest.
  ByteString next_or_rest();
  const ByteString& rest() const { return m_text; }
  ByteString& rest() { return m_text; }
  bool overrun() const { return m_reads > kMaxFields; }

 private:
  ByteString m_text;
  int m_reads = 0;
};

// The head's values as read, before they touch a session.
struct SessionHead {
  ByteString id;
  std::array<bool, 4> a{};
  ByteString uid_a;
  std::array<bool, 4> b{};
  ByteString uid_b;
};
// Reads the 11 head fields; nothing when a flag is not a decimal number.
std::optional<SessionHead> read_head(FieldReader& reader);
// A flag field: set when the low 8 bits of its decimal value are not zero.
std::optional<bool> read_flag(const ByteString& field);
// A decimal 64-bit number, strictly; nothing for anything else.
std::optional<std::int64_t> read_decimal(const ByteString& field);
// The leading digits' value (optionally signed), 0 when none.
std::int64_t leading_number(const ByteString& field);

// The desktop-sharing pictures: a grab of the primary screen's top-left
// 600x400 pixels, encoded as JPEG. Installed by the host (the screen layer);
// nothing means no picture could be taken.
using DesktopPicture = std::function<std::optional<ByteString>()>;

class tprotocol {
 public:
  static constexpr std::size_t kMaxText = 65000;
  static constexpr std::size_t kMaxSessions = 1024;
  static constexpr std::uint64_t kIdleMs = 10 * 60 * 1000;
  static constexpr std::int64_t kSignatureWindowS = 5 * 60;
  static constexpr std::size_t kDlChunk = 60000;
  static constexpr std::size_t kDesktopCut = 65400;
  // The text room of one relayed message: a 65533-byte frame less the two
  // obscuring bytes, the uid and ";". Desktop pictures may use all of it.
  static constexpr std::size_t kMaxMessageText = 65522;
  // "|" time "," 32 hex digits "," 128 hex digits, the time at most 20 digits.
  static constexpr std::size_t kSignatureFieldMax = 1 + 20 + 1 + 32 + 1 + 128;

  explicit tprotocol(ProtocolStore& store);
  ~tprotocol();
  tprotocol(const tprotocol&) = delete;
  tprotocol& operator=(const tprotocol&) = delete;

  // The identity store it reads, whose notifications a host assigns.
  ProtocolStore& store() { return m_store; }

  // --- events (unassigned ones are skipped) ---
  std::function<void(TYOXNetworkSession*, const ByteString& location_id)> on_own_location;
  std::function<void(TYOXNetworkSession*)> on_incoming_call;
  std::function<void(TYOXNetworkSession*)> on_desktop_start;
  std::function<void(TYOXNetworkSession*)> on_desktop_done;
  std::function<void(TYOXNetworkSession*, const ByteString& jpeg)> on_desktop_data;
  std::function<void(TYOXNetworkSession*, const ByteString& text, const ByteString& id, std::uint32_t time)>
      on_instant_message;
  std::function<void(TYOXNetworkSession*&)> on_call_started;
  // Takes the session over: the handler releases it (release_session).
  std::function<void(TYOXNetworkSession*&)> on_call_stopped;
  std::function<void(TYOXNetworkSession*&)> on_file_transfer_start;
  std::function<void(TYOXNetworkSession*, const ByteString&)> on_call_video_toggle;
  std::function<void(TYOXNetworkSession*, const ByteString&)> on_call_pause_toggle;
  std::function<void(TYOXNetworkSession*, const ByteString&)> on_call_microphone_toggle;
  std::function<void(TYOXNetworkSession*, const ByteString& status)> on_status;
  std::function<void(TYOXNetworkSession*, const ByteString& key)> on_avatar_key;
  std::function<void(TYOXNetworkSession*, const ByteString& rest)> on_avatar;
  std::function<void(TYOXNetworkSession*, const ByteString& alias)> on_alias;
  std::function<void(TYOXNetworkSession*, const ByteString& text)> on_status_text;
  std::function<void(TYOXNetworkSession*, const ByteString&)> on_share_pause;
  std::function<void(TYOXNetworkSession*, const ByteString&)> on_share_done;
  std::function<void(TYOXNetworkSession*, const ByteString&)> on_share_cancel;
  std::function<void(TYOXNetworkSession*, std::uint32_t offset, std::uint32_t length)> on_share_read;
  std::function<void(TYOXNetworkSession*, std::uint32_t, std::uint32_t, std::uint32_t, const ByteString& data)>
      on_share_write;
  std::function<void(TYOXNetworkSession*, const ByteString& text, std::int64_t number)> on_share_request;

  // --- neighbours the host wires (defaults: nothing) ---
  // Router messages 197 and 198 on every logged-in link.
  std::function<void(std::uint8_t id, const ByteString& payload)> send_router_message;
  // The media engine's call audio and the shared-content panel's switches.
  std::function<void(std::uint16_t send_port, std::uint16_t receive_port)> start_call_audio;
  std::function<void()> stop_call_audio;
  std::function<void(const TYOXNetworkSession&)> apply_call_media;
  // The peer location adapters' answer fields, in the adapter array's order.
  std::function<std::vector<PeerAnswerFields*>()> peer_adapters;
  // The local file system adapter that serves remote file operations.
  fs::tfs_nelvo_adapter* local_fs = nullptr;
  // The desktop picture source (grab and encode). Unassigned, "init"
  // registers nothing: the host assigns it only where grabs work.
  DesktopPicture desktop_picture;
  // One line per dropped signed command and per served file operation.
  std::function<void(const ByteString& line)> log;
  // Random 16-bit port draws (tests replace it).
  std::function<std::uint16_t()> draw_port;
  // Whether the process runs with effective uid 0 (tests replace it).
  std::function<bool()> running_as_root;

  // --- sessions ---
  // A new session with a fresh id, registered; nullptr when the list is full.
  TYOXNetworkSession* new_session();
  bool has_session(const ByteString& id) const;
  TYOXNetworkSession* get_session(const ByteString& id, bool create);
  bool message_has_session(const ByteString& text) const;
  // Frees a session (the host after on_call_stopped, the close list).
  void release_session(TYOXNetworkSession* session);
  std::size_t session_count() const { return m_sessions.size(); }
  // The host holds a session: it is never released as idle.
  void hold_session(TYOXNetworkSession* session, bool held);
  // The identity store's own session: both uids the local uid.
  TYOXNetworkSession& own_session();
  bool is_blocked_peer(TYOXNetworkSession* session);

  // The close list and its 100 ms timer's handler.
  std::vector<ByteString> close_list;
  bool close_timer_enabled = false;
  void on_close_timer();

  // --- dispatch ---
  void dispatch(const ByteString& sender, const ByteString& text);

  // --- sending ---
  // Appends the signature field of a command to the identity's own computers.
  ByteString sign_command(const ByteString& text);
  void send_signed(const ByteString& uid, const ByteString& text);
  // The location record of this computer under "kzar" or "razk".
  ByteString location_record(const ByteString& word);
  void peer_info_text(TYOXNetworkSession* session);

  // --- desktop sharing ---
  std::vector<ByteString> desktop_subscribers;
  // One round of the sharing thread: when viewers are registered, one
  // picture, sent once per viewer to the local uid. The thread calls it and
  // sleeps 1 ms; tests call it directly.
  void desktop_step();
  // Whether the sharing thread was asked to run (the first accepted "init").
  bool desktop_running() const { return m_desktop_running; }
  std::function<void()> on_desktop_resume;

 private:
  struct Entry {
    std::unique_ptr<TYOXNetworkSession> session;
    std::uint64_t last_used = 0;
    bool held = false;
  };

  TYOXNetworkSession* find(const ByteString& id) const;
  Entry* entry_of(const TYOXNetworkSession* session);
  void sweep_idle();
  // Reads and checks the head; nullptr when the command is to be dropped.
  TYOXNetworkSession* take_head(const ByteString& sender, FieldReader& reader, bool create);
  bool verify_signed(ByteString& text);
  bool own_only(const ByteString& sender, const TYOXNetworkSession* s);
  bool is_accepted_contact(const ByteString& pin);
  void send(const ByteString& uid, const ByteString& text);
  void write_log(const ByteString& line);

  void handle_status(TYOXNetworkSession* s, FieldReader& r);
  void handle_request(TYOXNetworkSession* s);
  void handle_accepted(TYOXNetworkSession* s);
  void handle_unlink(TYOXNetworkSession* s);
  void handle_link(TYOXNetworkSession* s);
  void handle_kzar(const ByteString& sender, TYOXNetworkSession* s, FieldReader& r);
  void handle_razk(const ByteString& sender, TYOXNetworkSession* s, FieldReader& r, const ByteString& body);
  void store_location_record(FieldReader& r, const ByteString& location_id);
  void handle_avatar_request(TYOXNetworkSession* s, FieldReader& r);
  void handle_instant_pm(TYOXNetworkSession* s, FieldReader& r);
  void handle_instant_sync(TYOXNetworkSession* s, FieldReader& r);
  void handle_instant_read(TYOXNetworkSession* s, FieldReader& r);
  void handle_share(TYOXNetworkSession* s, FieldReader& r);
  void handle_desktop(const ByteString& sender, TYOXNetworkSession* s, FieldReader& r);
  void handle_answer_call(TYOXNetworkSession* s);
  void handle_call_tunnel(TYOXNetworkSession* s, FieldReader& r);
  void handle_call_started(TYOXNetworkSession* s);
  void handle_stop_call(TYOXNetworkSession* s);
  // Remote file operations (tprotocol_files.cpp).
  void serve_file_request(TYOXNetworkSession* s, const ByteString& sub, FieldReader& r);
  void match_file_answer(const ByteString& sub, FieldReader& r);

  ProtocolStore& m_store;
  std::vector<Entry> m_sessions;
  ByteString m_own_id;
  std::multimap<std::int64_t, ByteString> m_nonce_times;
  std::map<ByteString, std::int64_t> m_nonces;
  bool m_desktop_running = false;
};

// The channel of the storage locations' peer adapters (fs::PeerRequestChannel)
// as this protocol serves it: a request is headed by the identity store's own
// session, signed with the identity key like every command to the identity's
// own computers, and sent to the user's own uid as message 184. The protocol
// is main-thread only, so every call is carried over to the main thread.
// `protocol` names the hub's dispatcher, nullptr while there is none: then
// nothing is sent and the adapter's wait ends unanswered.
class ProtocolRequestChannel final : public fs::PeerRequestChannel {
 public:
  using Source = std::function<tprotocol*()>;
  explicit ProtocolRequestChannel(Source protocol) : m_protocol(std::move(protocol)) {}
  ByteString session_text() override;
  ByteString own_alias() override;
  void send(const ByteString& recipient, const ByteString& request) override;

 private:
  Source m_protocol;
};

// Folder-entry text of a "dir" answer: flag, flag, quoted name, number,
// size, number, each followed by "|".
ByteString folder_entry_text(bool first, bool second, const ByteString& name, std::int64_t size);

}  // namespace nelvo::overlay
