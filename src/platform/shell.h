// shell: starting programs, elevated starts, the desktop's "open" and
// freedesktop shortcuts.
//
// Invariants:
//   - Every start is posix_spawn with an argument array: no text is ever
//     handed to a shell, so no argument can change what runs.
//   - Programs started and not waited for are reaped by a small waiter
//     thread, so they never linger as zombies.
//   - An elevated start runs the command in NELVO_ELEVATE (default "pkexec",
//     one program, not a command line) as
//       <elevate> env DISPLAY=... [WAYLAND_DISPLAY=... XAUTHORITY=...]
//                     [NELVO_ROOT=... NELVO_AS_ADMIN=1] <program> <args...>
//     because pkexec clears the environment: the display variables that are
//     set, and in a sandbox its root, travel in the argument array.
//   - A shortcut is a freedesktop ".desktop" file written once with
//     O_EXCL: an existing file of that name is left as it is.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace nelvo::platform {

struct SpawnOptions {
  std::filesystem::path working_folder;  // empty: the caller's
  bool search_path = false;  // look argv[0] up in PATH when it has no "/"
  // Names left out of the child's environment (the rest is passed on).
  std::vector<std::string> unset_environment;
};

// Starts argv[0] with the arguments; the child's pid.
[[nodiscard]] std::expected<pid_t, Error> spawn(const std::vector<std::string>& argv,
                                  const SpawnOptions& options = {});

// Waits for a child started by spawn; its exit code, or 128 + the signal
// that ended it.
[[nodiscard]] std::expected<int, Error> wait_for_exit(pid_t pid);

// Starts a program and leaves it running; a waiter thread reaps it.
[[nodiscard]] std::expected<void, Error> spawn_detached(const std::vector<std::string>& argv,
                                          const SpawnOptions& options = {});

// The argument array of an elevated start of `program` with `args` (see
// above). Exposed so the exact array can be checked.
std::vector<std::string> elevated_command(const std::filesystem::path& program,
                                          const std::vector<std::string>& args);

// Starts `program` elevated, in its own folder; the pid of the elevating
// command, which the caller waits for (pkexec serves only a living parent).
[[nodiscard]] std::expected<pid_t, Error> run_elevated(const std::filesystem::path& program,
                                         const std::vector<std::string>& args);

// The desktop's "open" of a file, folder or address through xdg-open.
[[nodiscard]] std::expected<void, Error> shell_open(const std::string& target);

// Splits a parameter text as the system's command lines are split:
// blanks separate, double quotes group, 2n backslashes before a quote give
// n backslashes, 2n+1 give n and a literal quote.
std::vector<std::string> split_parameters(const std::string& text);

// Starts a program with a parameter text, split as above.
[[nodiscard]] std::expected<void, Error> open_program(const std::filesystem::path& program, const std::string& parameters);

// The file name a shortcut gets: its extension changed to ".desktop"
// (appended when there is none).
std::filesystem::path desktop_entry_path(const std::filesystem::path& link);

// The text of a desktop entry that starts `target` in its folder, named
// after the link's file name.
std::string desktop_entry_text(const std::filesystem::path& target, const std::string& name);

// Writes the shortcut at desktop_entry_path(link) unless a file of that
// name exists; the path written, or nullopt when one was there already.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, Error> create_desktop_entry(const std::filesystem::path& target,
                                                                   const std::filesystem::path& link);

// The mirror of an autostart value ("Run" key): "<name>.desktop" in
// autostart_folder() that runs the command text (split as above), written
// whole (temporary file and rename) so it always matches the stored value.
// A name that is empty, starts with "." or holds "/" is refused.
[[nodiscard]] std::expected<std::filesystem::path, Error> write_autostart_entry(const std::string& name,
                                                     const std::string& command);
// Removes the mirror; false when there was none.
[[nodiscard]] std::expected<bool, Error> remove_autostart_entry(const std::string& name);

}  // namespace nelvo::platform
