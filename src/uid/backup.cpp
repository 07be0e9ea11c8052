#include "uid/backup.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>

#include "platform/atomic_file.h"
#include "platform/pgp.h"

namespace nelvo::uid {

namespace {

using platform::Error;
using platform::ErrorKind;

// A string whose bytes are wiped when it goes.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// The whole file, refusing one larger than `limit` (a link is not followed).
[[nodiscard]] std::expected<void, Error> read_whole(const std::filesystem::path& path, std::uint64_t limit, std::string& out) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(platform::system_error(errno, "cannot open", path));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(platform::system_error(errno, "cannot read", path));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error{ErrorKind::content, "not a file: " + path.string()});
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(Error{ErrorKind::too_large, "larger than " + std::to_string(limit) + " bytes: " +
                                                           path.string()});
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(platform::system_error(errno, "cannot read", path));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that shrank while read is not the file that was measured.
  if (done != out.size()) return std::unexpected(Error{ErrorKind::truncated, "the file changed while read: " +
                                                                                  path.string()});
  return {};
}

std::filesystem::path temp_of(const std::filesystem::path& file) {
  std::filesystem::path t = file;
  t += ".tmp";
  return t;
}

[[nodiscard]] std::expected<void, Error> step(const BackupRequest& request, BackupStep s) {
  if (request.step_hook) return request.step_hook(s);
  return {};
}

// Deciphers an armoured message and checks its literal name; the plain bytes
// go to `out` (wiped by the caller's holder).
[[nodiscard]] std::expected<void, Error> open_message(std::string_view text, std::string_view passphrase,
                                        std::string_view literal_name, std::string& out) {
  NELVO_TRY(armored, platform::armor_decode(text, "PGP MESSAGE", platform::kPgpMaxMessageBytes));
  auto plain = platform::decrypt_with_passphrase(armored.data, passphrase);
  if (!plain) return std::unexpected(plain.error());
  if (plain->file_name != literal_name) {
    explicit_bzero(plain->data.data(), plain->data.size());
    return std::unexpected(Error{ErrorKind::content, "the backup holds another file (\"" + plain->file_name + "\")"});
  }
  out = std::move(plain->data);
  return {};
}

}  // namespace

std::expected<std::uint64_t, Error> write_backup(const BackupRequest& request) {
  if (request.passphrase.empty()) {
    return std::unexpected(Error{ErrorKind::invalid_request, "a backup is never written without a passphrase"});
  }
  // A backup a power cut stopped may have left its temporary file (the disk
  // kept the name, not the bytes): it goes first, so a run that fails early
  // leaves nothing either.
  (void)platform::remove_leftover_temp(request.backup);
  Wiped database;
  NELVO_TRY_VOID(read_whole(request.database, platform::kPgpMaxOutputBytes, database.bytes));
  NELVO_TRY_VOID(step(request, BackupStep::read_database));

  platform::PgpEncryptOptions options;
  options.file_name = request.literal_name;
  options.time = request.time;
  options.s2k_iterations = request.s2k_iterations;
  NELVO_TRY(message, platform::encrypt_with_passphrase(database.bytes, request.passphrase, options));
  NELVO_TRY(text, platform::armor_encode(message, "PGP MESSAGE", request.headers));
  NELVO_TRY_VOID(step(request, BackupStep::enciphered));

  // What reaches the disk is what a restore will read: the message must
  // decipher to the database's exact bytes, and the disk must give the
  // message back byte for byte, before it replaces anything. The deciphering
  // (most of it the passphrase's key derivation) runs beside the write and
  // its sync. Declared after everything it reads, so every way out waits for
  // it; with no thread to spare it runs at get().
  auto deciphered = std::async(std::launch::async | std::launch::deferred, [&]() -> std::expected<void, Error> {
    Wiped again;
    if (auto r = open_message(text, request.passphrase, request.literal_name, again.bytes); !r) {
      return std::unexpected(Error{ErrorKind::content, "the backup written does not read back: " + r.error().message});
    }
    if (again.bytes != database.bytes) {
      return std::unexpected(Error{ErrorKind::content, "the backup written does not give the database back"});
    }
    return {};
  });

  NELVO_TRY(writer, platform::AtomicFileWriter::create(request.backup, 0600, ".tmp"));
  NELVO_TRY_VOID(writer.write(text));
  NELVO_TRY_VOID(step(request, BackupStep::temp_written));

  std::string stored;
  NELVO_TRY_VOID(read_whole(temp_of(request.backup), kMaxBackupBytes, stored));
  NELVO_TRY_VOID(step(request, BackupStep::read_back));
  if (stored != text) {
    return std::unexpected(
        Error{ErrorKind::content, "the backup written does not read back: the disk gave other bytes"});
  }
  NELVO_TRY_VOID(deciphered.get());
  NELVO_TRY_VOID(step(request, BackupStep::verified));

  NELVO_TRY_VOID(writer.commit());
  NELVO_TRY_VOID(step(request, BackupStep::renamed));
  return stored.size();
}

std::expected<void, Error> restore_backup(const RestoreRequest& request) {
  // The sign-in restores a profile that was signed out, whose backup no
  // sign-out is writing: what a cut backup or restore left is removed.
  (void)platform::remove_leftover_temp(request.backup);
  (void)platform::remove_leftover_temp(request.database);
  std::string text;
  NELVO_TRY_VOID(read_whole(request.backup, kMaxBackupBytes, text));
  Wiped plain;
  NELVO_TRY_VOID(open_message(text, request.passphrase, request.literal_name, plain.bytes));
  if (!request.is_database || !request.is_database(plain.bytes)) {
    return std::unexpected(Error{ErrorKind::content, "the backup does not hold a database file"});
  }
  return platform::replace_file(request.database, plain.bytes, 0600);
}

std::string backup_upload_payload(std::string_view alias, std::string_view name, std::string_view backup) {
  return std::string(alias) + ";0;" + std::to_string(backup.size()) + ";" + std::string(name) + ";" +
         std::string(backup.substr(0, 64000));
}

void parse_kernel_release(std::string_view release, std::string& major, std::string& minor, std::string& build) {
  std::string* parts[] = {&major, &minor, &build};
  for (std::string* p : parts) p->clear();
  std::size_t at = 0;
  for (std::string* p : parts) {
    std::size_t end = at;
    while (end < release.size() && release[end] >= '0' && release[end] <= '9') ++end;
    if (end == at) break;
    *p = std::string(release.substr(at, end - at));
    if (end >= release.size() || release[end] != '.') break;
    at = end + 1;
  }
}

std::string os_release_pretty_name(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    line.remove_prefix(12);
    std::string value;
    const char quote = !line.empty() && (line.front() == '"' || line.front() == '\'') ? line.front() : 0;
    if (quote) line.remove_prefix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (quote && line[i] == quote) break;
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    return value;
  }
  return {};
}

namespace {

// "#,###" of a whole number: thousands separated by ","; nothing for 0.
std::string thousands(std::uint64_t n) {
  if (n == 0) return {};
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The general format with at most 6 significant digits.
std::string general6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6G", v);
  return buf;
}

}  // namespace

platform::ArmorHeaders machine_summary_headers(const MachineFacts& f) {
  const double kib = static_cast<double>(f.ram_bytes) / 1024.0;
  return {
      {"Software  ", f.software},
      {"Version   ", f.version},
      {"Comment", "-"},
      {"Platform  ", f.platform},
      {"Build     ", f.build},
      {"Major     ", f.major},
      {"Minor     ", f.minor},
      {"Name      ", f.name},
      {"Major SPV.", "0"},
      {"Minor SPV.", "0"},
      {"Comment", "-"},
      {"RAM       ", thousands(static_cast<std::uint64_t>(std::llround(kib))) + " KB"},
      {"CPU Count ", std::to_string(f.cpu_count)},
      {"Frequency ", general6(f.cpu_mhz) + " MHz"},
      {"Video Card", f.video_card},
      {"Resolution", std::to_string(std::llround(f.screen_width)) + "x" + std::to_string(std::llround(f.screen_height))},
  };
}

}  // namespace nelvo::uid
