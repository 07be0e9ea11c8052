// paths: the machine root and where the program's folders and stores live on
// Linux.
//
// Everything the program touches outside its own files hangs off one machine
// root. By default that is the real system ("/"); NELVO_ROOT=<dir> moves all
// of it into <dir> (a sandbox), so tests, the demo and users without root run
// the installer for real. Inside a sandbox every absolute location below,
// including the user's home and XDG folders, is re-rooted under <dir>.
//
//   what                         administrator          ordinary user
//   program folder               /opt/Nelvo             /opt/Nelvo
//   data root                    /var/lib/Nelvo (0755)  $XDG_DATA_HOME/Nelvo (0700)
//   system store (HKLM)          /var/lib/Nelvo/registry
//   per-user store (HKCU)        $XDG_CONFIG_HOME/Nelvo
//   programs menu                /usr/share/applications  $XDG_DATA_HOME/applications
//   autostart entries            /etc/xdg/autostart     $XDG_CONFIG_HOME/autostart
//   desktop folder               the invoking user's XDG desktop folder
//
// Administrator means effective uid 0; inside a sandbox, and only there,
// NELVO_AS_ADMIN=1 counts as administrator so tests can stand in for
// elevation. Under pkexec the invoking user is PKEXEC_UID, and the desktop
// folder is that user's, not root's.
//
// Invariants:
//   - Nothing here caches: the environment is read on every call, so a test
//     can move the root between cases.
//   - Locations are pure computations; only ensure_folder and
//     ensure_data_root create anything, and they never create inside, nor
//     accept as the result, a folder that another user could write, nor
//     follow a symbolic link in the last component.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace nelvo::platform {

// The environment variable's value; empty when it is unset.
std::string env_value(const char* name);

// --- machine root and privileges ---

// NELVO_ROOT made absolute, or "/" when it is unset or empty.
std::filesystem::path machine_root();

// True when NELVO_ROOT names a sandbox.
bool in_sandbox();

// An absolute system path moved under the machine root ("/etc/x" becomes
// "<root>/etc/x"; unchanged without a sandbox). A relative path is taken as
// relative to "/".
std::filesystem::path rooted(const std::filesystem::path& system_path);

// Effective uid 0, or NELVO_AS_ADMIN=1 inside a sandbox.
bool is_admin();

// The effective uid that the privilege questions above and below use: the
// real one, unless a test has set another with set_effective_uid_for_tests
// (std::nullopt restores the real one). Ownership checks of files always use
// the real effective uid.
uid_t effective_uid();
void set_effective_uid_for_tests(std::optional<uid_t> uid);

// --- the user ---

// The home folder of the process's user: $HOME when absolute, else the
// password database. Not re-rooted.
[[nodiscard]] std::expected<std::filesystem::path, Error> home_folder();

// The home folder of the user who started us: under pkexec (effective uid 0
// and PKEXEC_UID set) that user's home from the password database, else
// home_folder(). Not re-rooted.
[[nodiscard]] std::expected<std::filesystem::path, Error> invoking_home_folder();

// --- the folder map (all re-rooted) ---

std::filesystem::path program_folder();
[[nodiscard]] std::expected<std::filesystem::path, Error> data_root();
// The data root the process's user has as an ordinary user, whatever the
// process counts as: what data_root() gives without the administrator.
[[nodiscard]] std::expected<std::filesystem::path, Error> user_data_root();
std::filesystem::path system_store_folder();
[[nodiscard]] std::expected<std::filesystem::path, Error> user_store_folder();
[[nodiscard]] std::expected<std::filesystem::path, Error> desktop_folder();
[[nodiscard]] std::expected<std::filesystem::path, Error> programs_menu_folder();
[[nodiscard]] std::expected<std::filesystem::path, Error> autostart_folder();

// --- creating folders safely ---

// Creates `folder` and its missing parents (parents with mode 0700) and
// gives the last component exactly `mode`. Refuses, with an Error, when a
// component it would create in, or the folder itself, is writable by
// another user, when the folder is a symbolic link or not a folder, or when
// it belongs to another user (root's folders are accepted as parents).
[[nodiscard]] std::expected<std::filesystem::path, Error> ensure_folder(const std::filesystem::path& folder, mode_t mode);

// The data root, created when missing: 0755 for the administrator, 0700 for
// an ordinary user.
[[nodiscard]] std::expected<std::filesystem::path, Error> ensure_data_root();

}  // namespace nelvo::platform
