// The profile backup: one database file turned into an armoured,
// passphrase-enciphered OpenPGP message in the sync folder, and back.
//
// Writing (write_backup) never puts the old backup or the database at risk:
//  1. The message goes to a ".tmp" sibling of the backup (0600, never
//     following a link), is read back from disk and deciphered; only when
//     that gives the database's exact bytes is it synced, renamed over the old
//     backup and the folder synced.
//  2. Any failure removes the temporary file and keeps the old backup; the
//     caller keeps the database file (it deletes it only after success).
//     One a power cut left (a disk may keep its name without its bytes) is
//     removed by the next write or restore, before anything else.
//
// Restoring (restore_backup) treats the backup as outside input (it may have
// come over the network):
//  1. Only a complete armoured message whose CRC-24 and integrity check pass,
//     deciphered with the passphrase, whose literal file name is the expected
//     one and whose content the caller's check accepts as a database file, is
//     written: through a ".tmp" sibling (0600), synced and renamed.
//  2. Anything else writes nothing and leaves the backup as it is.
//
// The passphrase is a secret: it never appears in an error text, and the
// plain database bytes this unit holds are wiped before they are freed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/armor.h"
#include "platform/error.h"

namespace nelvo::uid {

// The steps of a backup, for injected failures and kill points in tests.
enum class BackupStep { read_database, enciphered, temp_written, read_back, verified, renamed };

struct BackupRequest {
  std::filesystem::path database;
  std::filesystem::path backup;
  // The literal data packet's file name (the backup's own name).
  std::string literal_name;
  std::string_view passphrase;
  // The armour headers (the machine summary).
  platform::ArmorHeaders headers;
  // The literal time stamp: seconds since 1970.
  std::uint32_t time = 0;
  // 0: the library's measured count (as GnuPG calibrates); tests pass a
  // small one.
  std::size_t s2k_iterations = 0;
  // Called after each step; an Error it returns fails the backup there.
  std::function<std::expected<void, platform::Error>(BackupStep)> step_hook;
};

// Writes the backup of `request.database` (see the top). The length of the
// backup written on success.
[[nodiscard]] std::expected<std::uint64_t, platform::Error> write_backup(const BackupRequest& request);

struct RestoreRequest {
  std::filesystem::path backup;
  std::filesystem::path database;
  std::string literal_name;
  std::string_view passphrase;
  // True when the bytes are a database file of the engine's format.
  std::function<bool(std::string_view)> is_database;
};

[[nodiscard]] std::expected<void, platform::Error> restore_backup(const RestoreRequest& request);

// The computer a backup was written on, as its armour headers describe it.
struct MachineFacts {
  std::string software;  // the running application's title, tags removed
  std::string version;
  std::string platform;  // "Linux"
  std::string build, major, minor;  // from the kernel release
  std::string name;                 // os-release's PRETTY_NAME
  std::uint64_t ram_bytes = 0;
  int cpu_count = 0;
  double cpu_mhz = 0;
  std::string video_card;  // empty without a display controller
  double screen_width = 0, screen_height = 0;  // 0 headless
};

// The kernel release's numbers ("6.1.0-18-amd64": major 6, minor 1, build
// 0); missing parts stay empty.
void parse_kernel_release(std::string_view release, std::string& major, std::string& minor, std::string& build);
// PRETTY_NAME of an os-release text (quotes and backslash escapes undone);
// empty when absent.
std::string os_release_pretty_name(std::string_view text);
// The machine summary as armour headers: the labels padded to ten
// characters; the two separator lines as "Comment: -" (a bare "-" is no
// armour header, and GnuPG and rnp refuse or misread the message).
platform::ArmorHeaders machine_summary_headers(const MachineFacts& facts);

// The payload of the backup upload (overlay message 194): alias, position
// 0, the whole length, the backup's name and its first 64000 bytes.
std::string backup_upload_payload(std::string_view alias, std::string_view name, std::string_view backup);

// The largest backup read back or restored, and the largest database backed
// up.
inline constexpr std::uint64_t kMaxBackupBytes = platform::kArmorMaxText;

}  // namespace nelvo::uid
