// The storage-location adapters of every place that is not this computer:
// the user's other computers (tfs_remote_adapter, over the overlay's peer
// file commands), FTP, SFTP and WebDAV servers, and the placeholders of the
// EDI, SSH and eight cloud location types, which reach no service.
//
// Invariants:
//  1. No operation raises to its caller; failures answer false, -1 or a code
//     and reach the user through the owner's error report.
//  2. No password appears in a URL, a report, last_error or a log line.
//  3. A name from a listing that is empty, ".", "..", or holds "/" or NUL
//     never reaches search_results.
//  4. An operation that does nothing answers a failure, never 0: only what
//     happened is reported as done.
//  5. Peer requests wait for their replies on the core clock; a key stays in
//     pending_requests only while its request waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "fs/adapter.h"
#include "fs/registry.h"
#include "platform/error.h"

namespace nelvo::platform {
class FtpClient;
class SftpClient;
struct DavSettings;
}  // namespace nelvo::platform

namespace nelvo::fs {

// The answer of an operation that a location does not carry out.
inline constexpr int kNotSupported = kSystemError + 95;  // EOPNOTSUPP
inline constexpr char16_t kNotSupportedText[] = u"Operation not supported";

// Makes the adapter of a location row's type: the registry's default maker.
AdapterPtr make_location_adapter(int type, tfs* owner, const LocationRow& row);

// A name from a server or peer listing that may be kept (invariant 3).
bool is_listable_name(const WideString& name);

// --- Placeholders: EDI, SSH and the cloud types ----------------------------------

class tfs_placeholder_adapter : public tfs_nelvo_adapter {
 public:
  tfs_placeholder_adapter(int type, tfs* owner, const LocationRow& row);
  ~tfs_placeholder_adapter() override;
  int type() const { return m_type; }

  int open_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share) override;
  int create_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share) override;
  void close_file(TStream* stream) override;
  bool file_exists(const WideString& path) const override;
  bool directory_exists(const WideString& path) const override;
  std::int32_t read(TStream*, std::span<std::uint8_t>, std::int32_t, std::int32_t) override;
  std::int32_t write(TStream*, std::span<const std::uint8_t>, std::int32_t, std::int32_t) override;
  std::int64_t get_size(TStream*) override;
  void set_size(TStream*, std::int64_t) override;
  std::int64_t get_position(TStream*) override;
  std::int64_t seek(TStream*, int, std::int64_t) override;
  int get_file_times(const WideString&, double&, double&, double&) override;
  int delete_file(const WideString& path) override;
  int rename(const WideString&, const WideString&) override;
  int make_directory(const WideString& path) override;
  int remove_directory(const WideString& path) override;
  int get_entry_info(const WideString&, TElFSEntryInformation&) override;
  int set_entry_info(const WideString&, const TElFSEntryInformation&, std::uint32_t) override;
  bool list_entries(const WideString&, const WideString&, EntryList&, bool, const std::vector<WideString>&,
                    const WideString&) override;
  int download_file(const WideString& remote, const WideString& local, int tile, int entry) override;
  bool search(const WideString& folder) override;
  int rename_file(const WideString& old_path, const WideString& new_path) override;
  int rename_folder(const WideString& old_path, const WideString& new_path) override;
  void connect() override;
  void disconnect() override;

 private:
  bool is(LocationKind k) const { return m_type == location_index(k); }
  bool is_edi_or_ssh() const { return is(LocationKind::edi) || is(LocationKind::ssh); }
  // Amazon S3, Azure, iCloud and Yandex: the types that look connected.
  bool is_listing_cloud() const {
    return is(LocationKind::amazon_s3) || is(LocationKind::azure) || is(LocationKind::icloud) ||
           is(LocationKind::yandex);
  }
  void connect_quietly() const { const_cast<tfs_placeholder_adapter*>(this)->ensure_connected(); }
  int not_supported();
  int map_and_fail(const WideString& old_path, const WideString& new_path);
  int m_type;
};

// --- The user's other computers --------------------------------------------------

// Where peer requests go. The text command protocol serves it: it heads the
// request with the identity's own session, signs it and sends it to the
// user's own uid as peer message 184. The process installs it with the
// overlay; while none is installed every request fails unanswered at once.
class PeerRequestChannel {
 public:
  virtual ~PeerRequestChannel() = default;
  // The user's own overlay session as text (id, four flags, uid, four flags, uid).
  virtual ByteString session_text() = 0;
  // The recipient of the requests: the user's own alias.
  virtual ByteString own_alias() = 0;
  virtual void send(const ByteString& recipient, const ByteString& request) = 0;
};
void set_peer_request_channel(std::shared_ptr<PeerRequestChannel> channel);
// The installed channel; nullptr when there is none.
std::shared_ptr<PeerRequestChannel> peer_request_channel();

// A reply of the other computer ("razk|" + session + "|" + command + "|" +
// rest), delivered by the overlay's dispatcher. `own_session_id` is the id of
// this program's own session (replies that carry it are not handled). True
// when an adapter waited for it.
bool deliver_peer_reply(const ByteString& reply, const ByteString& own_session_id = {});

// The parts of a reply, as deliver_peer_reply reads them; nullopt for a text
// that is not a reply.
struct PeerReply {
  ByteString session_id;
  ByteString command;
  ByteString rest;  // everything after the command word and its "|"
  ByteString key;   // command + "|" + the field that names the request
};
std::optional<PeerReply> parse_peer_reply(std::string_view text);
// The entries of a "dir" reply's rest (after the quoted path); nullopt when
// the text breaks the entry layout.
std::optional<std::vector<TAdvancedSearchRec>> parse_peer_listing(std::string_view rest);

class tfs_remote_adapter : public tfs_nelvo_adapter {
 public:
  static constexpr std::uint32_t kReplyWaitMs = 3000;
  static constexpr std::int64_t kChunkBytes = 60000;

  tfs_remote_adapter(tfs* owner, const LocationRow& row);
  ~tfs_remote_adapter() override;

  bool file_exists(const WideString& path) const override;
  bool directory_exists(const WideString& path) const override;
  int delete_file(const WideString& path) override;
  int make_directory(const WideString& path) override;
  int remove_directory(const WideString& path) override;
  bool list_entries(const WideString& folder, const WideString&, EntryList&, bool, const std::vector<WideString>&,
                    const WideString&) override;
  int download_file(const WideString& remote, const WideString& local, int tile, int entry) override;
  int upload_file(const WideString& local, const WideString& remote, int tile, int entry) override;
  bool search(const WideString& folder) override;
  int rename_file(const WideString& old_path, const WideString& new_path) override;
  int rename_folder(const WideString& old_path, const WideString& new_path) override;
  void connect() override;
  void disconnect() override;

  // Installed by the shared-content panel: marks the location on line.
  static inline std::function<void(const WideString& location_id)> on_location_online;

  // The dispatcher's side (deliver_peer_reply): true when the key waited here.
  bool take_reply(const PeerReply& reply);
  std::size_t pending_count() const;

 private:
  enum class Wait { answered, timed_out, refused };
  // The request step: key added, text sent, reply awaited; refused when the
  // path cannot travel in the system code page.
  Wait request(const ByteString& command, const WideString& argument, const ByteString& tail = {},
               const WideString& key_argument = {});
  int change(const ByteString& command, const WideString& path);
  int rename_entry(const ByteString& command, const WideString& old_path, const WideString& new_path);
  bool exists(const ByteString& command, const WideString& path, bool folder);

  mutable std::mutex m_lock;  // pending_requests and the reply fields
  bool m_reply_flag = false;
  std::int64_t m_reply_position = 0;
  std::int64_t m_reply_size = 0;
  ByteString m_reply_data;
  std::vector<TAdvancedSearchRec> m_reply_entries;
  // The folder the last "dir" reply listed (expanded, as sent): search_results
  // answers file_exists and directory_exists only for paths in this folder.
  WideString m_listed_folder;
  int m_progress_tile = -1;
};

// --- Servers -----------------------------------------------------------------------

// Asks the user on the main thread whether to trust a server's host key seen
// for the first time; installed by the windows. Without it keys are refused.
using HostKeyConfirm = std::function<bool(const WideString& host, const WideString& fingerprint)>;
void set_host_key_confirm(HostKeyConfirm confirm);

// One line of an FTP LIST reply as an entry; nullopt for a line that names
// nothing ("total 3", ".", "..", an empty name).
std::optional<TAdvancedSearchRec> parse_ftp_list_line(std::string_view line);

// The host and port a server row names: the uri's host part; the row's port
// when it is 1 to 65535, else a port written in the uri, else `default_port`.
struct ServerAddress {
  ByteString host;
  std::uint16_t port = 0;
};
ServerAddress server_address(const WideString& uri, const WideString& scheme, std::uint16_t row_port,
                             std::uint16_t default_port);

// What an FTP and an SFTP server share: one session, and one body for the
// listings, checks, changes and transfers. The protocol supplies the steps
// that differ: whether a session is up, the bytes a path travels as, the
// listing of one folder and what already stands on the server.
//
// Invariants:
//  1. m_client is touched only under m_client_lock (recursive: a connect
//     lists the first folder, a download checks the file first).
//  2. An upload travels under its partial name and takes the target's name
//     only once all of it is there.
//  3. A session that failed to open or to list, or that the server
//     dropped, is closed and counts as not connected, so that the next call
//     opens a new one.
//  4. A transfer that finds no session, and cannot open one, answers
//     kNotActive with the reason the attempt reported: a server that is
//     down is never told as a missing file.
template <class Client>
class tfs_server_adapter : public tfs_nelvo_adapter {
 public:
  tfs_server_adapter(tfs* owner, const LocationRow& row);
  ~tfs_server_adapter() override;

  bool file_exists(const WideString& path) const override;
  bool directory_exists(const WideString& path) const override;
  int delete_file(const WideString& path) override;
  int make_directory(const WideString& path) override;
  int remove_directory(const WideString& path) override;
  bool list_entries(const WideString& folder, const WideString&, EntryList&, bool, const std::vector<WideString>&,
                    const WideString&) override;
  int download_file(const WideString& remote, const WideString& local, int tile, int entry) override;
  int resume_download(const WideString& remote, const WideString& local, std::int64_t from, int tile,
                      int entry) override;
  int upload_file(const WideString& local, const WideString& remote, int tile, int entry) override;
  bool search(const WideString& folder) override;
  int rename_file(const WideString& old_path, const WideString& new_path) override;
  int rename_folder(const WideString& old_path, const WideString& new_path) override;
  void disconnect() override;

 protected:
  // Connected with an open session; a session the server dropped is closed
  // and a new one opened (whose failure is reported).
  bool ready();
  // Whether the entry stands on the server as a folder (or as a file), on a
  // ready session; an error when the server could not be asked.
  virtual std::expected<bool, platform::Error> probe(const WideString& path, bool folder) = 0;
  // The check of file_exists and directory_exists: a failure to ask is
  // reported and answers false.
  bool exists(const WideString& path, bool folder) const;
  // The bytes a caller's path travels as in a change (delete, make, rename)
  // and in a transfer; nullopt (reported) when the server cannot take it.
  virtual std::optional<std::string> change_name(const WideString& path) = 0;
  virtual std::optional<std::string> transfer_name(const WideString& path) = 0;
  // Whether a file stands under `name`: an upload removes it first where the
  // server's rename does not replace a file.
  virtual bool holds_file(const std::string& name) = 0;
  // Sends the bytes under `partial`, then gives them the name `target`;
  // `stored` tells whether all the bytes arrived (a failure after that is
  // the rename's).
  virtual std::expected<void, platform::Error> send(const std::string& partial, const std::string& target,
                                                    std::uint64_t size,
                                                    const std::function<std::size_t(char*, std::size_t)>& source,
                                                    const std::function<bool(std::uint64_t, std::uint64_t)>& progress,
                                                    bool& stored);
  // Adds the entries of the caller's folder (as given and expanded) to
  // search_results; a failure is reported and closes the session. `every_name`
  // (an operation on the folder, through search) keeps the names a listing
  // shown to the user leaves out: a copy or move carries every file.
  virtual bool list_into(const WideString& folder, const WideString& expanded, bool every_name) = 0;
  // What a transfer reports when no session can be had and the attempt gave
  // no reason.
  virtual WideString not_connected_text() const = 0;
  // A session that went during a call, with the reason, worded as a failed
  // connection is.
  virtual WideString connection_lost_text(const WideString& reason) const = 0;
  // A transfer found no session and could not open one (invariant 4).
  int not_connected();

  // Opens `client` as the session; on a failure reports `before` + the
  // reason + `after` and closes it.
  bool open_session(std::unique_ptr<Client> client, const WideString& before, const WideString& after);

  std::unique_ptr<Client> m_client;
  mutable std::recursive_mutex m_client_lock;

 private:
  enum class Change { remove_file, remove_directory, make_directory, rename };
  int change(Change what, const WideString& path, const WideString& new_path = {});
  int rename_entry(const WideString& old_path, const WideString& new_path);
};

extern template class tfs_server_adapter<platform::FtpClient>;
extern template class tfs_server_adapter<platform::SftpClient>;

class tfs_ftp_adapter : public tfs_server_adapter<platform::FtpClient> {
 public:
  tfs_ftp_adapter(tfs* owner, const LocationRow& row);
  bool plain_transport = false;

  void connect() override;

 protected:
  std::expected<bool, platform::Error> probe(const WideString& path, bool folder) override;
  std::optional<std::string> change_name(const WideString& path) override;
  std::optional<std::string> transfer_name(const WideString& path) override;
  bool holds_file(const std::string& name) override;
  // The rename goes on the upload's own call.
  std::expected<void, platform::Error> send(const std::string& partial, const std::string& target, std::uint64_t size,
                                            const std::function<std::size_t(char*, std::size_t)>& source,
                                            const std::function<bool(std::uint64_t, std::uint64_t)>& progress,
                                            bool& stored) override;
  bool list_into(const WideString& folder, const WideString& expanded, bool every_name) override;
  WideString not_connected_text() const override;
  WideString connection_lost_text(const WideString& reason) const override;

 private:
  WideString server_path(const WideString& path) const;  // the caller's path less the uri
  WideString listing_path(const WideString& path) const;  // expand_path, then path_from_uri
  // The bytes a server path travels as; nullopt (reported) when the server
  // cannot take the name unchanged.
  std::optional<std::string> wire_name(const WideString& path);
};

class tfs_sftp_adapter : public tfs_server_adapter<platform::SftpClient> {
 public:
  tfs_sftp_adapter(tfs* owner, const LocationRow& row);
  // The absolute path of "." after login; every server path starts with it.
  WideString home_folder = u".";

  void connect() override;

 protected:
  std::expected<bool, platform::Error> probe(const WideString& path, bool folder) override;
  std::optional<std::string> change_name(const WideString& path) override;
  std::optional<std::string> transfer_name(const WideString& path) override;
  bool holds_file(const std::string& name) override;
  bool list_into(const WideString& folder, const WideString& expanded, bool every_name) override;
  WideString not_connected_text() const override;
  WideString connection_lost_text(const WideString& reason) const override;

 private:
  ByteString server_path(const WideString& path) const;
  ByteString listing_path(const WideString& path) const;
  // Adds the entries of home_folder + `server_relative`; names that begin
  // with "." only with `every_name`.
  bool list_server_folder(const WideString& server_relative, bool every_name);
};

class tfs_dav_adapter : public tfs_nelvo_adapter {
 public:
  tfs_dav_adapter(tfs* owner, const LocationRow& row);
  ~tfs_dav_adapter() override;
  bool plain_transport = false;
  // "host:port" (with "https://" or "http://" in front when the uri names
  // one), as the first listing used it.
  WideString base_url;

  bool file_exists(const WideString& path) const override;
  bool directory_exists(const WideString& path) const override;
  int delete_file(const WideString& path) override;
  int make_directory(const WideString& path) override;
  int remove_directory(const WideString& path) override;
  bool list_entries(const WideString& folder, const WideString&, EntryList&, bool, const std::vector<WideString>&,
                    const WideString&) override;
  bool search(const WideString& folder) override;
  int rename_file(const WideString& old_path, const WideString& new_path) override;
  int rename_folder(const WideString& old_path, const WideString& new_path) override;
  void connect() override;
  void disconnect() override;
  bool makes_transfers() const override { return false; }

 private:
  bool exists(const WideString& path) const;
  std::string request_base() const;
  // The client settings of this location: its address, login and trust.
  platform::DavSettings client_settings() const;
};

}  // namespace nelvo::fs
