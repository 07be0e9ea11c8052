// tfs_nelvo_adapter: the one object type through which every place where the
// user's files live is reached (the local disk, the shell namespace, the
// user's other computers, servers and placeholders). The file-operation
// worker, panels and settings pages hold adapters only through this
// interface and choose the adapter of a path by the path's prefix.
//
// Invariants:
//  1. Operations never raise to their callers: they answer a code (0 or one
//     of the codes below), false, 0, -1 or an empty result, and keep the
//     message of a caught exception in last_error().
//  2. The registry of open streams is the only state guarded by a lock;
//     streams are opened and closed through open() and close(), which keep
//     the registry right.
//  3. Failures reach the user only through the owner's error report, which
//     its timer delivers on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "core/types.h"

namespace nelvo::fs {

class tfs;

// Result codes of the adapter operations.
inline constexpr int kOk = 0;
inline constexpr int kFileNotFound = 103426;
inline constexpr int kPathNotFound = 103427;
inline constexpr int kAlreadyExists = 103428;
inline constexpr int kAccessDenied = 103429;
inline constexpr int kEmptyMask = 103511;
inline constexpr int kSystemError = 104448;  // + the system's error number; alone: a short write
inline constexpr int kNotActive = 104536;

// The message reported with a code ("File not found" ...); empty for 0.
// kAlreadyExists answers the file form; make_directory words its own.
WideString error_text(int code);

// Open mode bits and share modes.
enum : std::uint32_t {
  fmRead = 1,
  fmWrite = 2,
  fmCreate = 4,
  fmAppend = 8,
  fmTruncate = 16,
};
enum : int { smExclusive = 0, smDenyRead = 1, smDenyWrite = 2, smDenyNone = 3 };

// Entry information flags of set_entry_info.
enum : std::uint32_t { eiAttributes = 1, eiModificationTime = 2, eiCreationTime = 4, eiAccessTime = 8 };

// Windows attribute bits that entries carry (derived from the POSIX mode).
enum : std::uint32_t {
  faReadOnly = 0x01,
  faHidden = 0x02,
  faDirectory = 0x10,
  faArchive = 0x20,
};

// A stream that an adapter opened; only the adapter that made it reads it.
class TStream {
 public:
  virtual ~TStream() = default;
};

// One listed entry of search().
struct TAdvancedSearchRec {
  bool is_folder = false;
  bool is_listed_folder = false;  // the record that stands for the listed folder itself
  WideString path;                // full path (local) or name (peer listings)
  std::int32_t number = 0;
  std::int64_t size = 0;  // 0 for folders and drives
  std::uint32_t time = 0;  // unix seconds; 0 in local listings
};

// What an entry of a listing is.
enum class EntryKind : int { file = 1, folder = 2 };

// The entry-information object of get_entry_info, set_entry_info and
// list_entries. Times are date-time values (days from 1899-12-30) in UTC.
struct TElFSEntryInformation {
  std::uint32_t attributes = 0;
  double access_time = 0;
  double creation_time = 0;
  double modification_time = 0;
  EntryKind kind = EntryKind::file;
  WideString name;
  WideString full_name;
  std::int64_t size = 0;
  std::int32_t number = 0;
  WideString text;
};
using EntryList = std::vector<std::unique_ptr<TElFSEntryInformation>>;

// Location types, stored in a location row's "location_type" by name
// (location_type_name); the number is the type's place in the table of
// names and schemes and is what adapters, settings pages and panels pass.
enum class LocationKind : int {
  win = 0,  // the user's own computers and devices, reached over the overlay
  mac = 1,
  lin = 2,
  ios = 3,
  android = 4,  // the last of the user's own devices
  ftp = 5,
  amazon_s3 = 6,
  azure = 7,
  box = 8,
  webdav = 9,
  dropbox = 10,
  edi = 11,
  google_drive = 12,
  icloud = 13,
  sftp = 14,
  one_drive = 15,
  ssh = 16,
  yandex = 17,
};
constexpr int location_index(LocationKind k) { return static_cast<int>(k); }
inline constexpr int kLocationTypeCount = location_index(LocationKind::yandex) + 1;
// Whether a type is one of the user's own computers or devices.
constexpr bool is_own_device(int type) { return type >= 0 && type <= location_index(LocationKind::android); }
struct LocationType {
  std::u16string_view name;
  std::u16string_view scheme;
  std::uint8_t flags;
};
const LocationType& location_type(int type);  // type 0..17

// Location flags.
enum : std::uint8_t { lfServerAddress = 0x01, lfUserPassword = 0x02 };

class tfs_nelvo_adapter {
 public:
  tfs_nelvo_adapter(tfs* owner, const WideString& location_id, const WideString& uri, std::uint16_t port,
                    const WideString& username, const WideString& password, std::uint8_t flags);
  virtual ~tfs_nelvo_adapter();
  tfs_nelvo_adapter(const tfs_nelvo_adapter&) = delete;
  tfs_nelvo_adapter& operator=(const tfs_nelvo_adapter&) = delete;

  // --- Operations in slot order ---------------------------------------------
  void split_path(const WideString& path, WideString& folder, WideString& name) const;
  bool is_absolute_path(const WideString& path) const;
  virtual int open_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share);
  virtual void close_file(TStream* stream);
  void forget_stream(TStream* stream);
  void set_case_sensitive(bool on) { m_case_sensitive = on; }
  virtual void expand_path(const WideString& path, WideString& out) const;
  virtual tfs_nelvo_adapter* clone() const { return nullptr; }
  int compare_paths(const WideString& a, const WideString& b) const;
  virtual int create_file(const WideString& path, std::uint32_t mode, TStream*& stream, int share);
  virtual bool file_exists(const WideString& path) const;
  virtual bool directory_exists(const WideString& path) const;
  // `count` bytes at `offset` into `buffer`; bytes moved, 0 on failure or
  // when offset + count lies outside the buffer.
  virtual std::int32_t read(TStream* stream, std::span<std::uint8_t> buffer, std::int32_t offset,
                            std::int32_t count);
  virtual std::int32_t write(TStream* stream, std::span<const std::uint8_t> buffer, std::int32_t offset,
                             std::int32_t count);
  virtual std::int64_t get_size(TStream* stream);
  virtual void set_size(TStream* stream, std::int64_t size);
  virtual std::int64_t get_position(TStream* stream);
  virtual std::int64_t seek(TStream* stream, int origin, std::int64_t offset);
  virtual int get_file_times(const WideString& path, double& creation, double& modification, double& access);
  int set_file_times(const WideString& path, double creation, double modification, double access);
  virtual int delete_file(const WideString& path);
  virtual int rename(const WideString& old_path, const WideString& new_path);
  int copy_by_streams(const WideString& source, const WideString& target);
  virtual int make_directory(const WideString& path);
  virtual int remove_directory(const WideString& path);
  virtual int get_entry_info(const WideString& path, TElFSEntryInformation& info);
  virtual int set_entry_info(const WideString& path, const TElFSEntryInformation& info, std::uint32_t flags);
  bool is_active() const { return true; }
  virtual void get_current_folder(WideString& out) const { out.clear(); }
  virtual void set_current_folder(const WideString&) {}
  virtual bool list_entries(const WideString& folder, const WideString& relative_prefix, EntryList& out,
                            bool recursive, const std::vector<WideString>& masks, const WideString& regex);
  // Whole-file transfers (remote path, local path or the other way round,
  // progress-tile index, item index): 0 only when the whole file arrived,
  // that is when the bytes written equal the size the other end reported.
  // An adapter that makes no transfer answers a failure.
  virtual int download_file(const WideString&, const WideString&, int, int);
  // A download taken up again after the first `from` bytes, which the local
  // file already holds (what a cut transfer left); the local file ends
  // whole as with download_file. A location that cannot start inside a
  // file downloads it whole.
  virtual int resume_download(const WideString& remote, const WideString& local, std::int64_t from, int tile,
                              int entry);
  virtual int upload_file(const WideString&, const WideString&, int, int);
  // False for a location that answers checks but moves no bytes: the worker
  // refuses to copy, move or download from it instead of taking its files
  // for empty folders.
  virtual bool makes_transfers() const { return true; }
  virtual bool search(const WideString& folder) = 0;
  virtual int rename_file(const WideString& old_path, const WideString& new_path) = 0;
  virtual int rename_folder(const WideString& old_path, const WideString& new_path) = 0;
  virtual void connect() = 0;
  virtual void disconnect() = 0;

  // --- Non-virtual operations -------------------------------------------------
  bool ensure_connected();
  void path_from_uri(const WideString& path, WideString& out) const;
  const WideString& last_error_text() const { return last_error; }
  // The open wrapper: 104536 when not active; 103426 for a missing file
  // unless `mode` creates; else open_file, and the stream is registered.
  int open(const WideString& path, std::uint32_t mode, TStream*& stream, int share);
  // The close wrapper: forget_stream, then close_file.
  void close(TStream* stream);
  std::size_t open_stream_count() const;

  // --- Fields -----------------------------------------------------------------
  std::uint16_t port;
  WideString alias;
  WideString uri;
  WideString scheme;
  WideString location_id;
  WideString last_error;
  WideString username;
  WideString password;
  bool connected = false;
  bool searching = false;
  bool search_done = false;
  std::uint8_t flags;
  tfs* owner;
  std::int32_t result_cursor = -1;
  std::unique_ptr<TStream> transfer_stream;
  std::vector<WideString> pending_requests;
  std::vector<TAdvancedSearchRec> search_results;
  std::int32_t row_index = -1;
  WideString listing_folder;
  std::uint8_t location_type = 0;
  bool transfer_active = false;

  const WideString& base_path() const { return m_base_path; }
  char16_t delimiter() const { return m_delimiter; }
  char16_t alternative_delimiter() const { return m_alternative_delimiter; }
  bool case_sensitive() const { return m_case_sensitive; }

 protected:
  // Subclass constructors set their scheme, base path and delimiters.
  void set_path_form(const WideString& base_path, char16_t delimiter);
  // The owner's entry-removed notification with the entry's last path
  // component; 0. Adapters call it after their own removal.
  int notify_entry_removed(const WideString& path);
  // Stores `message` as last_error and hands it to the owner's report.
  void report(const WideString& message);

 private:
  WideString m_base_path;
  char16_t m_delimiter = u'\\';
  char16_t m_alternative_delimiter = u'/';
  bool m_case_sensitive = false;
  mutable std::mutex m_streams_lock;
  std::vector<TStream*> m_streams;
};

// Location type names: "Unknown" for a number outside the table; a name not
// in the table (compared exactly) gives 0.
WideString location_type_name(int type);
int location_type_from_name(const WideString& name);

// The URI-form expansion: a path that starts with `scheme` has doubled
// delimiters collapsed (see expand_path); any other path comes back as is.
WideString expand_uri_path(const WideString& path, const WideString& scheme, char16_t delimiter);

}  // namespace nelvo::fs
