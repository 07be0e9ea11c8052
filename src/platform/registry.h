// registry: the system's registry on Linux. Hierarchical keys holding typed
// values (string, 32-bit integer, binary), one store file per hive:
//
//   HKLM (Hive::local_machine)  <machine root>/var/lib/Nelvo/registry/machine.nreg
//   HKCU (Hive::current_user)   $XDG_CONFIG_HOME/Nelvo/user.nreg (re-rooted)
//
// Key paths are written as the system writes them ("SOFTWARE\Nelvo\App"):
// "\"-separated, empty components ignored. Key and value names match without
// regard to case and are stored as first written.
//
// Invariants:
//   1. Every change is one read-modify-write under an exclusive flock on
//      "<store>.lock", so two processes writing at once lose nothing.
//   2. The store file is replaced whole: a temporary file in the same folder
//      is written, fsynced and renamed over it, and the folder is fsynced.
//      A process killed at any point leaves either the old or the new store.
//   3. A damaged store gives a clear Error on every read and every write and
//      is never overwritten; readers never take the lock (rename is atomic).
//   4. Only the administrator (paths.h is_admin) writes the HKLM store.
//
// Store file, all integers little-endian:
//
//   offset  size  field
//   0       4     magic "NREG"
//   4       2     format version, 1
//   6       2     reserved, 0
//   8       4     payload length N
//   12      4     CRC-32 (ISO-HDLC) of the payload
//   16      N     payload: the root key record (its name is empty)
//
//   key record
//     2        name length L in UTF-16 units (<= 255)
//     2L       name, UTF-16LE
//     4        value count V
//     V times  value record
//     4        subkey count S
//     S times  key record (nesting at most 512 deep)
//
//   value record
//     2        name length L in UTF-16 units (<= 16383; 0 is the default value)
//     2L       name, UTF-16LE
//     1        kind: 1 string, 2 32-bit integer, 3 binary
//     4        data length D (string: even; integer: 4; at most 1 MiB)
//     D        data: string UTF-16LE, integer int32 LE, binary bytes
//
// The payload must be consumed exactly; anything else is damage.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types.h"
#include "platform/paths.h"

namespace nelvo::platform {

enum class Hive { local_machine, current_user };

enum class ValueKind : std::uint8_t { string = 1, integer = 2, binary = 3 };

struct RegValue {
  ValueKind kind = ValueKind::string;
  WideString text;
  std::int32_t integer = 0;
  ByteString binary;

  static RegValue of_string(WideString text);
  static RegValue of_integer(std::int32_t value);
  static RegValue of_binary(ByteString bytes);
  bool operator==(const RegValue&) const = default;
};

// One key of the tree, as loaded from a store.
struct RegKey {
  WideString name;
  std::vector<std::pair<WideString, RegValue>> values;
  std::vector<RegKey> subkeys;

  RegKey* find_subkey(std::u16string_view name);
  const RegKey* find_subkey(std::u16string_view name) const;
  const RegValue* find_value(std::u16string_view name) const;
  // Follows a "\"-separated path; nullptr when a component is missing.
  const RegKey* find_path(std::u16string_view path) const;
  // Follows the path, adding the missing keys with the names as given.
  RegKey& make_path(std::u16string_view path);
  // Replaces or appends; an existing value keeps the name it was written with.
  void set_value(std::u16string_view name, RegValue value);
  bool remove_value(std::u16string_view name);
};

// Names compare equal without regard to case.
bool same_name(std::u16string_view a, std::u16string_view b);

// The components of a key path, empty ones dropped.
std::vector<WideString> split_key_path(std::u16string_view path);

// The serialized form of a tree and its checked parser (exposed for tests).
ByteString encode_store(const RegKey& root);
[[nodiscard]] std::expected<RegKey, Error> decode_store(std::string_view bytes);

class RegistryStore {
 public:
  // A store in the given file. `admin_writes_only` refuses writes unless
  // is_admin(); open(Hive::local_machine) sets it. The temporary file of a
  // write a power cut stopped is removed here when no writer is at work.
  explicit RegistryStore(std::filesystem::path file, bool admin_writes_only = false);

  // The store of a hive under the current machine root.
  [[nodiscard]] static std::expected<RegistryStore, Error> open(Hive hive);

  const std::filesystem::path& file() const { return m_file; }

  // The whole tree; an empty root when the store does not exist yet.
  [[nodiscard]] std::expected<RegKey, Error> load() const;
  [[nodiscard]] std::expected<bool, Error> key_exists(std::u16string_view key) const;
  [[nodiscard]] std::expected<std::optional<RegValue>, Error> value(std::u16string_view key,
                                                      std::u16string_view name) const;
  [[nodiscard]] std::expected<std::vector<WideString>, Error> subkey_names(std::u16string_view key) const;
  [[nodiscard]] std::expected<std::vector<WideString>, Error> value_names(std::u16string_view key) const;

  // Creates missing keys on the way.
  [[nodiscard]] std::expected<void, Error> set_value(std::u16string_view key, std::u16string_view name,
                                       const RegValue& value);
  [[nodiscard]] std::expected<void, Error> create_key(std::u16string_view key);
  // False when there was nothing to delete.
  [[nodiscard]] std::expected<bool, Error> delete_value(std::u16string_view key, std::u16string_view name);
  // Deletes the key with everything under it; the root cannot be deleted.
  [[nodiscard]] std::expected<bool, Error> delete_key(std::u16string_view key);

  // One locked read-modify-write: `edit` sees the current tree and returns
  // whether it changed it; nothing is written when it returns false.
  [[nodiscard]] std::expected<void, Error> update(const std::function<bool(RegKey& root)>& edit);

  // Test seam: called at each stage of replacing the file, so a test can end
  // the process there. Not for production use.
  enum class WriteStage { temp_half_written, temp_written, renamed };
  static void set_write_hook_for_tests(std::function<void(WriteStage)> hook);

 private:
  // Removes what a write cut by a power cut left behind, when no writer is
  // at work.
  void clear_leftover() const;

  std::filesystem::path m_file;
  bool m_admin_writes_only = false;
};

}  // namespace nelvo::platform
