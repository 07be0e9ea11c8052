// tstored_files: the leaf's side of the routers' per-user stored files
// (profile backups, avatars, reference files, presence markers). It asks
// for a file piece by piece (189, then 190 or 191), writes the pieces that
// come back as 192, continues its uploads when a router asks for the next
// piece (193), and lets the replies drive the identity store's sign-in and
// sign-out states.
//
// Messages (decimal numbers, data at most 64000 bytes):
//   189  uid ";" name                       first piece
//   190  uid ";" name ";" offset             own profile backup, next piece
//   191  uid ";" name ";" offset             next piece
//   192  name ";" offset ";" total ";" data, or "NOT_FOUND"
//   194  uid ";0;" total ";" name ";" data   first piece of the own backup
//   196  uid ";" offset ";" total ";" name ";" data
//   193  name ";" offset reached ";" total ";" data just stored
//   195  "profile_sync"
//
// Invariants:
//  1. A received piece is written only for a fetch this leaf asked for,
//     under the name it asked for (a plain file name), at the offset it
//     expects next; a piece over 64000 bytes, a total over 64 MiB or a
//     piece that ends past its total is dropped with its fetch. A
//     "NOT_FOUND" answers the oldest request still unanswered, so a fetch
//     asked twice (the hub asks for the own backup at each network start)
//     takes both of its answers and leaves none for the next fetch.
//  2. A 193 is answered only for an upload this leaf runs, from the file in
//     the sync folder; a file that is gone sends nothing.
//  3. A file that cannot be opened or written ends its fetch without a new
//     request; the sign-in state stays as it was.
//
// Locking: m_lock guards m_fetches and m_uploads; it is recursive because a
// reply handler sends the next request through the same object. Under
// m_lock a reply only reads the host (state, folders, names), sends, and
// asks the reference-name callback, which takes the identity store's lock
// (order: m_lock, then the store's). What a reply does to the host (its
// state, its events, the sign-out timer) is noted under m_lock, with
// copies of the host's callbacks, and done in the same order once m_lock
// is let go: the timer's start waits for the main thread (Synchronize),
// and the main thread may itself be waiting for m_lock in fetch().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <map>
#include <vector>

#include "core/types.h"
#include "overlay/router_wire.h"
#include "uid/sign_in_state.h"

namespace nelvo::overlay {

// What the client uses of the identity store and the node; unset members
// do nothing (events) or answer empty.
struct StoredFileHost {
  std::function<uid::TUIDState()> state;
  std::function<void(uid::TUIDState)> set_state;
  std::function<bool()> profile_open;
  std::function<ByteString()> uid;
  std::function<std::filesystem::path()> sync_folder;
  std::function<std::filesystem::path()> transactions_folder;
  // The own profile backup's name, without ".pgp".
  std::function<ByteString()> backup_name;
  std::function<void()> import_profile;
  // Whole file received while signed in (the store's avatar bookkeeping and
  // its file-received event).
  std::function<void(const ByteString& name)> file_received;
  // Removes the name from the pending reference names; true when it was one.
  std::function<bool(const ByteString& name)> take_reference_name;
  std::function<void(const ByteString& name)> avatar_received;
  std::function<void(const ByteString& name)> avatar_missing;
  std::function<void(const ByteString& name)> contact_profile_received;
  std::function<void(const ByteString& name)> contact_profile_missing;
  std::function<void()> sign_out_done;
  std::function<void()> backup_stored;
  std::function<void()> start_sign_out_timer;
  // A router asked for the next piece of an upload (the sign-out's wait for
  // the confirmation runs on while the backup goes up).
  std::function<void()> upload_progressed;
  // Sends a message on every logged-in router link.
  std::function<void(std::uint8_t id, const ByteString& payload)> send;
};

// The identity store (src/uid) and the data folder's "sync" and
// "transactions" folders; sends through the leaf.
StoredFileHost default_stored_file_host();

class tstored_files {
 public:
  static constexpr std::uint64_t kMaxTotal = 64ull << 20;

  explicit tstored_files(StoredFileHost host) : m_host(std::move(host)) {}
  // Replaces the host (the node tool, which runs without the identity store).
  void set_host(StoredFileHost host) {
    std::lock_guard l(m_lock);
    m_host = std::move(host);
  }

  // Requests (each goes to every logged-in router).
  void fetch(const ByteString& name);         // 189
  bool store(const ByteString& name);         // 196 from offset 0 of the sync folder's file
  bool store_backup(const ByteString& name);  // 194, the own profile backup

  // Replies, from the leaf's dispatcher.
  void route_file_reply(const ByteString& payload);  // 192
  void send_next_piece(const ByteString& payload);   // 193
  void handle_write_done(const ByteString& payload); // 195

  std::size_t pending_fetches();

 private:
  struct Fetch {
    ByteString name;
    std::uint64_t expected = 0;
    bool to_transactions = false;
    // Requests for it not answered yet: a "NOT_FOUND" names no file, so it
    // answers the oldest fetch still waiting for one.
    unsigned waiting = 1;
    // The store's state when it was last asked for: a "NOT_FOUND" ends a
    // wait (for the own profile, an avatar, a contact's profile) only when
    // it answers the fetch that wait began with.
    uid::TUIDState asked_in = uid::TUIDState::ready;
  };
  // What a reply does to the host, in order, for after m_lock.
  using HostCalls = std::vector<std::function<void()>>;

  uid::TUIDState state() const { return m_host.state ? m_host.state() : uid::TUIDState::ready; }
  void later_set_state(HostCalls& calls, uid::TUIDState s) const;
  static void later(HostCalls& calls, const std::function<void()>& call);
  static void later(HostCalls& calls, const std::function<void(const ByteString&)>& event, const ByteString& name);
  static void run(HostCalls& calls);
  void send(std::uint8_t id, const ByteString& p) {
    if (m_host.send) m_host.send(id, p);
  }
  ByteString uid() const { return m_host.uid ? m_host.uid() : ByteString(); }
  bool upload_piece(std::uint8_t id, const ByteString& name, std::uint64_t offset);
  // The own backup has pieces still to send (m_lock held).
  bool backup_upload_running() const;
  // Writes the piece of `f`; the position after it, or nothing on failure.
  std::optional<std::uint64_t> write_piece(const std::filesystem::path& file, std::uint64_t offset,
                                           const ByteString& data);
  // Both with m_lock held.
  void route_locked(const ByteString& payload, HostCalls& calls);
  void receive_file_piece(Fetch& f, const StoredPiece& piece, HostCalls& calls);
  void receive_profile_piece(Fetch& f, const StoredPiece& piece, HostCalls& calls);

  StoredFileHost m_host;
  std::recursive_mutex m_lock;
  std::vector<Fetch> m_fetches;
  // Each running upload, with how many more times its 193s may restart a
  // sign-out's wait: one for each piece after the first, so a router that
  // keeps asking cannot hold a sign-out open past a bound the backup's size
  // sets.
  std::map<ByteString, std::uint64_t> m_uploads;
};

}  // namespace nelvo::overlay
