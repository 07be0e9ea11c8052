// The router's per-user store: small files its leaves keep (profile
// backups, avatars, presence markers) and the identity keys it has pinned.
//
// Folder layout (under the store folder the router is given):
//   files/<name>   the stored files, by plain name
//   uploads/<name> an upload of several pieces under way; its last piece
//                  renames it over files/<name>, so readers see the old
//                  file or the new one whole, never a part
//   owners         one line per owned name: uid, one space, name
//   keys           one line per pinned uid: uid, one space, 64 hex digits
// Both index files are replaced whole (write, sync, rename), so a crash
// leaves the old or the new index.
//
// Invariants:
//  1. A name is used only when it is a plain file name (is_plain_store_name);
//     every path is files/ + that name, opened without following links.
//  2. The first proven uid that writes a name owns it; only it writes again.
//  3. A write never starts past the file's current size; one file stays
//     within the file limit, one uid's files within the per-uid limit, the
//     whole store within the store limit.
//  4. The first key pinned for a uid stays; another key for it is refused.
//  5. Reading is open to everyone; it never creates or changes anything.
//  6. The books (sizes, used) count the uploads under way beside the
//     stored files they will replace.
//
// Threads: used on the router thread only (router.h); no locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "core/types.h"
#include "platform/locked_file.h"

namespace nelvo::overlay {

struct StoreLimits {
  std::uint64_t file = 64ull << 20;
  std::uint64_t per_uid = 128ull << 20;
  std::uint64_t store = 2ull << 30;
};

class RouterStore {
 public:
  RouterStore(std::filesystem::path folder, StoreLimits limits);

  // Creates the folders and reads the indexes; false when the folder cannot
  // be made or read.
  bool open();

  // Up to `max` bytes from `offset`; nothing for a refused name, a missing
  // file or an offset past the end.
  struct Piece {
    std::uint64_t size = 0;
    ByteString data;
  };
  std::optional<Piece> read(std::string_view name, std::uint64_t offset, std::size_t max) const;

  // Writes `data` at `offset` for `uid`; the position after the write, or
  // nothing when refused (owner, offset, limits, name, disk).
  std::optional<std::uint64_t> write(std::string_view uid, std::string_view name, std::uint64_t offset,
                                     std::uint64_t total, std::string_view data);

  enum class Pin { pinned_now, same_key, other_key, failed };
  Pin pin_key(std::string_view uid, std::string_view public_key);

  std::optional<ByteString> owner(std::string_view name) const;
  std::uint64_t used() const { return m_used; }

 private:
  std::filesystem::path file_path(std::string_view name) const;
  std::filesystem::path upload_path(std::string_view name) const;
  // Ends an upload under way of `name` and removes its file.
  void drop_upload(std::string_view name);
  std::uint64_t used_by(std::string_view uid) const;
  bool save_owners() const;
  bool save_keys() const;

  std::filesystem::path m_folder;
  StoreLimits m_limits;
  std::map<ByteString, ByteString, std::less<>> m_owners;  // name -> uid
  std::map<ByteString, std::uint64_t, std::less<>> m_sizes;  // name -> bytes
  std::map<ByteString, ByteString, std::less<>> m_keys;    // uid -> 32-byte key
  struct Upload {
    std::unique_ptr<platform::LockedFile> file;
    std::uint64_t size = 0;
  };
  std::map<ByteString, Upload, std::less<>> m_uploads;  // name -> upload under way
  std::uint64_t m_used = 0;
};

}  // namespace nelvo::overlay
