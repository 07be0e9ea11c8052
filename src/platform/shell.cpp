/*
 * Starts other programs and writes the desktop entries that start them later. All starting goes
 * through spawn(), which hands back a process id that still has to be waited for; spawn_detached()
 * gives that wait to a thread, and shell_open() and open_program() build on it, while
 * run_elevated() leaves the wait to its caller. Command text is cut by split_parameters() into an
 * argument vector, which is either started directly or turned into an Exec line by entry_text().
 * No state is kept between calls, but each start reads the process environment.
 */
#include "platform/shell.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

namespace stdfs = std::filesystem;

namespace nelvo::platform {

namespace {

// Desktop entry string escapes: backslash and control characters.
std::string escape_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec key: quoted when it holds a reserved character,
// with the characters that stay special inside quotes escaped, and every
// "%" doubled so no field code is read into it.
std::string exec_argument(const std::string& arg) {
  // Holding one of these puts the argument in quotes. "%" is not among them, as doubling is
  // enough: 50% becomes 50%% without quotes.
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string doubled;
  for (char c : arg) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  // An empty argument must be quoted, or it would vanish between the blanks of the Exec line.
  bool quote = doubled.empty() || doubled.find_first_of(reserved) != std::string::npos ||
               doubled.front() == '=';
  if (!quote) return doubled;
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// On success the caller owns the child and must wait for it, or it stays a zombie once it ends.
std::expected<pid_t, Error> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(Error{EINVAL, "nothing to start"});
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which outlive the call; the cast only fits the C
  // signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.working_folder.empty()) {
    // The folder is changed in the child before the program is executed, so a relative program
    // path with a slash is looked up from there.
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str());
  }
  std::vector<char*> env;
  // Only pointers into environ are gathered, not copies, so the environment must not change until
  // the child is started. Names are compared whole, up to the "=".
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(options.unset_environment.begin(), options.unset_environment.end(), name) ==
        options.unset_environment.end()) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = options.search_path
               ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data())
               : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and need not set errno, so rc is what gets reported.
  if (rc != 0) return std::unexpected(system_error(rc, "cannot start", argv[0]));
  return pid;
}

std::expected<int, Error> wait_for_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno, "cannot wait for process " + std::to_string(pid)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // As shells do it: a child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::expected<void, Error> spawn_detached(const std::vector<std::string>& argv,
                                          const SpawnOptions& options) {
  NELVO_TRY(pid, spawn(argv, options));
  // The thread exists to reap the child, and takes the id by value since this function returns
  // first. The exit status is dropped, so success means no more than that the program started.
  std::thread([p = pid] { (void)wait_for_exit(p); }).detach();
  return {};
}

std::vector<std::string> elevated_command(const stdfs::path& program,
                                          const std::vector<std::string>& args) {
  std::string elevate = env_value("NELVO_ELEVATE");
  // pkexec clears most of the environment, so "env" sets what a graphical program needs again on
  // the other side: pkexec env DISPLAY=:0 /usr/bin/tool arg. An override is taken as one argument
  // and is not split at blanks.
  std::vector<std::string> argv{elevate.empty() ? std::string("pkexec") : elevate, "env"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"}) {
    std::string value = env_value(name);
    if (!value.empty()) argv.push_back(std::string(name) + "=" + value);
  }
  if (in_sandbox()) {
    argv.push_back("NELVO_ROOT=" + machine_root().string());
    argv.push_back("NELVO_AS_ADMIN=1");
  }
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::expected<pid_t, Error> run_elevated(const stdfs::path& program, const std::vector<std::string>& args) {
  // "env" would look a bare name up along PATH on the elevated side and might find another program
  // than the caller meant.
  if (!program.is_absolute()) {
    return std::unexpected(Error{EINVAL, "an elevated program needs an absolute path: \"" +
                                             program.string() + "\""});
  }
  SpawnOptions options;
  options.working_folder = program.parent_path();
  // For the elevating command, by default a bare name; the program itself is absolute.
  options.search_path = true;
  return spawn(elevated_command(program, args), options);
}

std::expected<void, Error> shell_open(const std::string& target) {
  if (target.empty()) return std::unexpected(Error{EINVAL, "nothing to open"});
  // xdg-open reads a leading "-" as an option.
  std::string safe = target.front() == '-' ? "./" + target : target;
  SpawnOptions options;
  options.search_path = true;
  return spawn_detached({"xdg-open", safe}, options);
}

// Backslashes are literal unless a quote follows them; then each pair gives one, and an odd one
// left over makes the quote literal. Blanks split only outside quotes.
std::vector<std::string> split_parameters(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  // Kept apart from `current` being empty, so that "" still yields an empty argument while a run
  // of blanks yields none.
  bool in_arg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      std::size_t j = i;
      while (j < text.size() && text[j] == '\\') ++j;
      std::size_t n = j - i;
      if (j < text.size() && text[j] == '"') {
        current.append(n / 2, '\\');
        // Three backslashes and a quote give one backslash and a literal quote; two and a quote
        // give one backslash, and the quote then toggles.
        if (n % 2) {
          current += '"';
          i = j;
        } else {
          i = j - 1;  // the quote itself toggles quoting next
        }
      } else {
        current.append(n, '\\');
        i = j - 1;
      }
      in_arg = true;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      in_arg = true;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) out.push_back(current);
      current.clear();
      in_arg = false;
      continue;
    }
    current += c;
    in_arg = true;
  }
  // The last argument has no blank after it to end it; an unclosed quote simply runs to the end of
  // the text.
  if (in_arg) out.push_back(current);
  return out;
}

std::expected<void, Error> open_program(const stdfs::path& program, const std::string& parameters) {
  std::vector<std::string> argv{program.string()};
  for (std::string& p : split_parameters(parameters)) argv.push_back(std::move(p));
  SpawnOptions options;
  // "tool" is searched for along PATH; "./tool" has a parent folder and is taken as it stands.
  options.search_path = !program.has_parent_path();
  return spawn_detached(argv, options);
}

stdfs::path desktop_entry_path(const stdfs::path& link) {
  stdfs::path out = link;
  out.replace_extension(".desktop");
  return out;
}

namespace {

std::string entry_text(const std::vector<std::string>& argv, const std::string& name) {
  std::string exec;
  // An empty `exec` marks the first argument reliably, as exec_argument never returns an empty
  // string. argv must hold at least one element, since front() is read below.
  for (const std::string& arg : argv) exec += (exec.empty() ? "" : " ") + exec_argument(arg);
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + escape_string(name) + "\n";
  // Two layers, in this order: quoting for Exec, then escaping for the string value. The argument
  // a$b becomes "a\$b" and stands in the file as "a\\$b".
  text += "Exec=" + escape_string(exec) + "\n";
  stdfs::path folder = stdfs::path(argv.front()).parent_path();
  if (!folder.empty()) text += "Path=" + escape_string(folder.string()) + "\n";
  text += "Terminal=false\n";
  return text;
}

Error check_entry_name(const std::string& name) {
  // The name becomes a file name: a slash would lead out of the autostart folder, and the dot rule
  // also covers "..".
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
    return Error{EINVAL, "not a usable autostart name: \"" + name + "\""};
  }
  return Error{};
}

}  // namespace

std::string desktop_entry_text(const stdfs::path& target, const std::string& name) {
  return entry_text({target.string()}, name.empty() ? target.stem().string() : name);
}

std::expected<stdfs::path, Error> write_autostart_entry(const std::string& name,
                                                     const std::string& command) {
  // Name and command are checked before any folder is made, so bad input leaves nothing on disk.
  Error bad = check_entry_name(name);
  if (bad.code) return std::unexpected(bad);
  std::vector<std::string> argv = split_parameters(command);
  if (argv.empty()) return std::unexpected(Error{EINVAL, "an autostart value without a command"});
  NELVO_TRY(folder, autostart_folder());
  NELVO_TRY(made, ensure_folder(folder, is_admin() ? 0755 : 0700));
  // Appended, not put in place of an extension: "tool 1.2" keeps its ".2". remove_autostart_entry
  // must build the same name to find the file.
  stdfs::path path = made / (name + ".desktop");
  NELVO_TRY_VOID(replace_file(path, entry_text(argv, name), 0644));
  return path;
}

std::expected<bool, Error> remove_autostart_entry(const std::string& name) {
  Error bad = check_entry_name(name);
  if (bad.code) return std::unexpected(bad);
  NELVO_TRY(folder, autostart_folder());
  stdfs::path path = folder / (name + ".desktop");
  if (::unlink(path.c_str()) == 0) return true;
  // An entry that is already gone is no error; false tells the caller that nothing was removed.
  if (errno == ENOENT) return false;
  return std::unexpected(system_error(errno, "cannot remove the autostart entry", path));
}

std::expected<std::optional<stdfs::path>, Error> create_desktop_entry(const stdfs::path& target,
                                                                   const stdfs::path& link) {
  stdfs::path path = desktop_entry_path(link);
  struct stat st{};
  // lstat also sees a dangling link, which counts as taken. An empty optional means that the name
  // is in use and was left alone.
  if (lstat(path.c_str(), &st) == 0) return std::optional<stdfs::path>();
  std::string text = desktop_entry_text(target, link.stem().string());
  // O_EXCL settles the race with a file that appears after the lstat; that ends as EEXIST, with
  // the same empty result.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<stdfs::path>();
    return std::unexpected(system_error(errno, "cannot create the shortcut", path));
  }
  std::size_t done = 0;
  // One write may take only part of the text, so the loop goes on from `done`.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as the clean-up calls may set errno anew.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(system_error(err, "cannot write the shortcut", path));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::optional<stdfs::path>(path);
}

}  // namespace nelvo::platform
