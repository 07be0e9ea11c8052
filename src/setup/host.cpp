// The machine host of the updater: the program's folders through the
// platform's folder map, the machine's facts, and the HTTPS, zip, signature
// and shortcut layers.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/net.h"
#include "core/os.h"
#include "fs/fs.h"
#include "platform/http.h"
#include "platform/os.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/signature.h"
#include "platform/zip.h"
#include "core/suite.h"
#include "uid/uid.h"
#include "setup/updater.h"

namespace nelvo::setup {

namespace {

// Passes downloads to one platform client that is set up once in the constructor. Each get and
// cancel of this object acts on that same client.
class HttpTransport final : public UpdateTransport {
 public:
  explicit HttpTransport(const TransportOptions& options) {
    platform::HttpSettings s;
    s.socket_timeout_ms = options.timeout_ms;
    s.send_buffer_bytes = options.send_buffer;
    s.user_agent = options.user_agent;
    s.extra_ca_file = options.extra_ca_file.string();
    m_client.set_settings(std::move(s));
  }
  [[nodiscard]] std::expected<void, platform::Error> get(const ByteString& url, HttpSink& sink,
                                       std::int64_t expected_length) override {
    // The callbacks hold the sink by reference, so it must live until the get returns. The results
    // of on_begin and on_data go back to the client; on_end and on_error report nothing back.
    platform::HttpCallbacks cb;
    cb.on_begin = [&] { return sink.on_begin(); };
    cb.on_data = [&](std::string_view block) { return sink.on_data(block); };
    cb.on_end = [&] { sink.on_end(); };
    cb.on_error = [&](const platform::Error&) { sink.on_error(); };
    // A negative length means the size is not known in advance; 0 is passed on as a real length.
    auto r = m_client.get(url, cb, expected_length < 0 ? platform::kAnyLength : expected_length);
    if (!r) {
      // Only the message is extended, so callers can still tell errors apart by kind and code. A
      // code of 404 adds ", status 404"; a code of 0 adds no status.
      platform::Error e = r.error();
      e.message = fmt::format("{} ({}{})", e.message, platform::to_string(e.kind),
                              e.code ? fmt::format(", status {}", e.code) : std::string());
      return std::unexpected(std::move(e));
    }
    return {};
  }
  void cancel() override { m_client.interrupt(); }

 private:
  platform::HttpClient m_client;
};

class ZipArchive final : public PackageArchive {
 public:
  explicit ZipArchive(platform::ZipReader reader) : m_reader(std::move(reader)) {
    // Reads the member, because the parameter has already been moved from. The list is filled in
    // the reader's order, so an index into root() is also valid for top_level(), which extract
    // relies on.
    for (const auto& e : m_reader.top_level()) {
      m_root.push_back({utf8_to_wide(e.name), e.kind == platform::ZipEntryKind::folder});
    }
  }
  const std::vector<ArchiveEntry>& root() const override { return m_root; }
  [[nodiscard]] std::expected<void, platform::Error> extract(
      std::size_t index, const fs::path& target,
      const std::function<void(std::uint64_t)>& progress) override {
    if (index >= m_reader.top_level().size()) return std::unexpected(std::string("no such entry"));
    return m_reader.extract(m_reader.top_level()[index].name, target, progress);
  }

 private:
  platform::ZipReader m_reader;
  std::vector<ArchiveEntry> m_root;
};

class SignatureVerifier final : public PackageVerifier {
 public:
  // Only stores the key text. It is parsed in verify, so an unusable key shows up there as a
  // content error and not when the verifier is made.
  explicit SignatureVerifier(const ByteString& pem) : m_pem(pem) {}
  [[nodiscard]] std::expected<void, platform::Error> verify(const fs::path& package,
                                          const ByteString& signature) override {
    auto key = platform::Ed25519PublicKey::from_pem(m_pem);
    if (!key) return std::unexpected(platform::Error(platform::ErrorKind::content, "the package key setting is not usable: " + key.error().message));
    // The whole file is the signed message; map it rather than copy it.
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    if (fd < 0) return std::unexpected(platform::system_error(errno, "cannot open", package));
    struct stat st {};
    // Asks the open descriptor, not the path, so type and size belong to the very file that gets
    // mapped even if the path is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(package.string() + " is not a file");
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::expected<void, platform::Error> r;
    // mmap refuses a length of 0, so an empty file is checked as an empty message and the
    // signature still decides.
    if (size == 0) {
      r = key->verify({}, signature);
    } else {
      void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(platform::system_error(error, "cannot read", package));
      }
      // The view points straight into the mapping, so the unmapping has to wait until verify has
      // returned.
      r = key->verify(std::string_view(static_cast<const char*>(data), size), signature);
      ::munmap(data, size);
    }
    ::close(fd);
    return r;
  }

 private:
  ByteString m_pem;
};

// Answers the updater's questions about this machine. Folders, machine id and user agent come from
// the process-wide objects when those exist, and otherwise from platform calls or a short-lived
// object, so they work before the globals are set.
class MachineHost final : public UpdaterHost {
 public:
  explicit MachineHost(std::function<bool()> proceed_run) : m_proceed_run(std::move(proceed_run)) {}
  // An empty function counts as a no.
  bool proceed_run() override { return m_proceed_run && m_proceed_run(); }
  UpdaterFolders folders() override {
    // A folder that cannot be found leaves its path empty instead of raising an error, so callers
    // must test for empty before use.
    UpdaterFolders f;
    if (nelvo::fs::g_fs) {
      // The process's own folder service, once the process object made it.
      f.program = wide_to_utf8(nelvo::fs::g_fs->program_folder());
      f.transactions = wide_to_utf8(nelvo::fs::g_fs->transactions_folder());
    } else {
      f.program = platform::program_folder();
      if (auto root = platform::ensure_data_root()) {
        // Mode 0700 gives access to the owner alone.
        if (auto t = platform::ensure_folder(*root / "transactions", 0700)) f.transactions = *t;
      }
    }
    if (auto d = platform::desktop_folder()) f.desktop = *d;
    if (auto m = platform::programs_menu_folder()) f.programs_menu = *m;
    if (auto a = platform::autostart_folder()) f.autostart = *a;
    return f;
  }
  [[nodiscard]] std::expected<UpdaterSettings, platform::Error> settings() override { return UpdaterSettings::load(); }
  ByteString machine_id() override {
    if (core::g_os) return wide_to_utf8(core::g_os->machine_id(core::RunningAppId));
    core::tos os;
    return wide_to_utf8(os.machine_id(core::RunningAppId));
  }
  std::pair<int, int> os_version() override {
    auto v = platform::kernel_version();
    // An unreadable kernel version is reported as 0 and 0, not as an error.
    return v ? std::pair{v->major, v->minor} : std::pair{0, 0};
  }
  ByteString user_agent() override {
    if (core::g_net) return core::g_net->user_agent();
    core::tnet net;
    return net.user_agent();
  }
  std::unique_ptr<UpdateTransport> make_transport(const TransportOptions& options) override {
    return std::make_unique<HttpTransport>(options);
  }
  [[nodiscard]] std::expected<std::unique_ptr<PackageArchive>, platform::Error> open_archive(
      const fs::path& package) override {
    NELVO_TRY(reader, platform::ZipReader::open(package));
    return std::make_unique<ZipArchive>(std::move(reader));
  }
  std::unique_ptr<PackageVerifier> make_verifier(const ByteString& public_key) override {
    return std::make_unique<SignatureVerifier>(public_key);
  }
  [[nodiscard]] std::expected<void, platform::Error> create_shortcut(const fs::path& target,
                                                   const fs::path& link) override {
    NELVO_TRY(written, platform::create_desktop_entry(target, link));
    (void)written;
    return {};
  }
  bool app_update_allowed() override {
    // Without the uid object there is no setting to read, and the answer is no.
    if (!uid::g_uid) return false;
    return uid::variant_to_bool(uid::g_uid->config_value("app_update"));
  }
  // This program starts a copy of itself from the transactions folder (so
  // the program folder's file can be replaced); inside a suite application
  // the program folder's updater is started.
  void start_background_update(const std::vector<std::string>& params) override {
    fs::path program;
    if (core::RunningAppId == core::kUpdaterAppId) {
      std::error_code ec;
      // On Linux this link names the running executable whatever argv[0] says.
      const fs::path self = fs::read_symlink("/proc/self/exe", ec);
      const UpdaterFolders f = folders();
      // The method returns nothing, so a failure up to the copy ends it silently with no process
      // started.
      if (ec || f.transactions.empty()) return;
      program = f.transactions / self.filename();
      // Replaces a copy left by an earlier run, which would otherwise make the copy fail.
      fs::copy_file(self, program, fs::copy_options::overwrite_existing, ec);
      if (ec) return;
    } else {
      program = platform::program_folder() / "update.exe";
    }
    // The program's path comes first, as argv[0], and the parameters follow unchanged:
    // {"+repair:2"} becomes {program, "+repair:2"}.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), params.begin(), params.end());
    platform::SpawnOptions options;
    // The transactions folder for the updater's own copy, the program folder otherwise.
    options.working_folder = program.parent_path();
    (void)platform::spawn_detached(argv, options);
  }
  bool updater_heartbeat_fresh() override {
    // Makes no temporary object, unlike machine_id: without g_os the updater counts as not
    // running.
    return core::g_os && core::g_os->check_app_running(core::kUpdaterAppId, false, false, false);
  }

 private:
  std::function<bool()> m_proceed_run;
};

}  // namespace

// The caller owns the host. The function is kept as long as the host lives, so whatever it refers
// to must live as long.
std::unique_ptr<UpdaterHost> make_machine_host(std::function<bool()> proceed_run) {
  return std::make_unique<MachineHost>(std::move(proceed_run));
}

}  // namespace nelvo::setup
