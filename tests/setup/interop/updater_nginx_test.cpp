// The updater against nginx from Debian on loopback: certificates made with
// openssl, packages made with zip and signed with pkgsign, the result checked
// with unzip, desktop-file-validate and xmllint. A small misbehaving Python
// server on loopback plays what nginx will not: endless bodies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/clock.h"
#include "core/util.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "support/scoped_env.h"
#include "core/suite.h"
#include "setup/updater.h"
#include "support/certs.h"
#include "support/child_process.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

// Drives the real updater, on a real machine host, through whole installations, updates and
// repairs, and judges it by files on disk, registry values and recorded events. The fixture keeps
// one certificate authority and one nginx for the suite, while each test gets a fresh sandbox
// folder, signing key and settings. A test first publishes signed packages, then a catalogue
// stating their sizes, builds an updater with make, and steps it: the first step reads the
// catalogue, Proceed lets it go on, and run_until steps it to a wanted state. Some tests edit
// archive bytes and sign them again, so that the failure comes from the archive's content and not
// from its signature.
extern char** environ;

namespace nelvo::setup {
namespace {

namespace stdfs = std::filesystem;
using platform::Hive;
using platform::RegistryStore;
using platform::RegValue;
using testing::CertValidity;
using testing::NginxServer;
using testing::run_checked;
using testing::run_program;
using testing::TempDir;
using testing::TestCa;

// Ends with a backslash so that an application's display name can be appended directly to form its
// key.
const std::u16string kUninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The package signer built beside the tests.
std::string pkgsign() { return nelvo::testing::tools_dir().string() + "/pkgsign/pkgsign"; }

// Creates missing parent folders and replaces any earlier content, so callers can write into a
// tree that does not exist yet.
void write_file(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Binary mode keeps each byte as it is. A file that cannot be opened reads as an empty string, so
// a log that has not been written yet counts as empty.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `to` over every `from` in the file (same length): names that zip
// itself will not store.
void patch(const stdfs::path& file, const std::string& from, const std::string& to) {
  std::string bytes = slurp(file);
  // An entry's name stands in the local header and again in the central directory, and the loop
  // changes both. Equal lengths matter because the archive stores offsets and name lengths that
  // this does not update. "zz/x" to "../x" keeps four bytes. The signature made before no longer
  // fits afterwards, so callers sign again.
  for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, to.size(), to);
  }
  write_file(file, bytes);
}

// Sets the uncompressed size that both the local and the central header of
// entry `name` state (so the archive stays consistent with itself).
void state_size(const stdfs::path& file, const std::string& name, std::uint32_t size) {
  std::string bytes = slurp(file);
  // Writes the size least significant byte first, as zip headers store numbers: 4096 becomes the
  // bytes 00 10 00 00 in hex.
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  int patched = 0;
  for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    // In a local header the name begins 30 bytes after the signature and the uncompressed size
    // lies at offset 22. Looking for the signature in front of the name skips places where the
    // same text merely occurs in an entry's content.
    if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) {
      put32(at - 30 + 22);
      ++patched;
    } else if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) {
      // In a central directory record the name begins at offset 46 and the uncompressed size lies
      // at 24.
      put32(at - 46 + 24);
      ++patched;
    }
  }
  // One local and one central record are expected. Fewer would mean the name was not found in
  // both, more that another entry's name begins with the same text.
  EXPECT_EQ(patched, 2);
  write_file(file, bytes);
}

// A tree's files with their contents, folders with a trailing "/".
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    // is_directory follows symbolic links, so a link to a folder has to be ruled out separately;
    // it is then listed without the slash. The iterator does not descend into such links either.
    if (it->is_directory() && !it->is_symlink()) out[rel + "/"] = "";
    else out[rel] = slurp(it->path());
  }
  return out;
}

// The relative names of a tree, folders with a trailing "/".
std::set<std::string> tree(const stdfs::path& root) {
  std::set<std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    // The slash matches the way unzip lists folder entries, so the set can be compared with its
    // output directly.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// Python's HTTPS server on a loopback socket made here (so it accepts before
// Python has started): serves `www` below its folder, logs every request's
// path to "requests.log", and answers a file that has a ".endless" marker
// beside it with a body without length that never ends.
class HostileServer {
 public:
  // Prepares the folder and script, opens the listening socket, then starts Python with the
  // descriptor's number, the folder and the certificate paths as arguments. It throws when the
  // socket or the child process cannot be set up.
  HostileServer(const stdfs::path& dir, const testing::ServerCert& cert) : m_dir(dir) {
    stdfs::create_directories(m_dir / "www/software/updates");
    write_file(m_dir / "server.py", kScript);
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by Python: no close-on-exec
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero here, so the system picks a free one; getsockname then writes
    // the chosen port back into addr. Tests running side by side therefore do not compete for a
    // fixed port.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, 16) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    m_port = ntohs(addr.sin_port);
    std::vector<std::string> argv{"python3", (m_dir / "server.py").string(), std::to_string(m_fd),
                                  m_dir.string(), cert.cert.string(), cert.key.string()};
    std::vector<char*> args;
    // The pointers refer to the strings inside argv, so argv must stay unchanged until the process
    // has been spawned. The null pointer added after them ends the list.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (m_dir / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: output is opened onto server.log first, then
    // the error stream is made a copy of it. Python's tracebacks thus end up in the text that
    // log() returns.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Looks python3 up in PATH and returns an error number directly instead of setting errno.
    const int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start python3");
  }
  // Stops the child and waits for it before closing the socket, so no Python process is still
  // writing into the folder when the sandbox is deleted.
  ~HostileServer() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait, in which case it is simply started again; any other result
    // ends the loop.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(m_fd);
  }
  // The object owns a process and a descriptor; a copy would stop and close them a second time.
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  stdfs::path www() const { return m_dir / "www"; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  std::string log() const { return slurp(m_dir / "server.log"); }
  // How often `path` was asked for.
  int requests(const std::string& path) const {
    // The script logs paths with the query cut off, one to a line, and whole lines are compared.
    // Requests for "plimet.zip.sig" therefore do not count as requests for "plimet.zip". The count
    // runs over the server's whole life, not per updater.
    std::istringstream lines(slurp(m_dir / "requests.log"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line == path;
    return n;
  }

 private:
  // The server is created unbound, its own socket is closed, and the inherited one is wrapped in
  // TLS in its place. Each request is logged before it is answered, so a client that has received
  // a reply finds it counted. Paths are resolved and must stay below www, otherwise the answer is
  // 403. The endless body carries no Content-Length and stops when writing fails, that is, when
  // the client hangs up. Requests run in daemon threads, so one endless reply does not block the
  // others.
  static constexpr const char* kScript = R"(import os, socket, ssl, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

fd, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
www = os.path.realpath(os.path.join(root, 'www'))

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split('?', 1)[0]
        with open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(path + '\n')
        name = os.path.realpath(os.path.join(www, path.lstrip('/')))
        if not name.startswith(www + os.sep):
            self.send_error(403)
            return
        if os.path.exists(name + '.endless'):
            self.send_response(200)
            self.send_header('Content-Type', 'application/zip')
            self.send_header('Connection', 'close')
            self.end_headers()
            block = bytes(65536)
            try:
                while True:
                    self.wfile.write(block)
            except OSError:
                pass
            return
        try:
            with open(name, 'rb') as f:
                body = f.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(ThreadingHTTPServer):
    daemon_threads = True

server = Server(('127.0.0.1', 0), Handler, bind_and_activate=False)
server.socket.close()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(socket.socket(fileno=fd), server_side=True)
server.serve_forever()
)";

  stdfs::path m_dir;
  int m_fd = -1;
  std::uint16_t m_port = 0;
  pid_t m_pid = -1;
};

// One application row of a test catalogue. The texts go into the XML exactly as given, so markup
// in fullname has to be written escaped, as in "&lt;b&gt;". The size is filled in once the package
// file exists.
struct Package {
  int id;
  std::string name;
  std::string fullname;
  std::string file;
  std::int64_t size = 0;
  std::string version = "1.2.3";
};

// Members beginning with s_ live for the whole suite, the others for one test. The shared nginx
// folder is emptied whenever a sandbox is entered, so published files do not carry over, and make
// ties an updater to the host and event list kept here.
class UpdaterInterop : public ::testing::Test {
 public:
  // The order matters: the authority needs the folder, the certificate needs the authority, and
  // nginx needs the certificate's files.
  static void SetUpTestSuite() {
    s_dir = std::make_unique<TempDir>();
    stdfs::create_directories(s_dir->path() / "ca");
    s_ca = std::make_unique<TestCa>(s_dir->path() / "ca");
    auto cert = s_ca->issue("good", {"127.0.0.1", "localhost"});
    // The server itself insists on the query's keys in their order.
    const std::string check =
        "    location = /software/sync.php {\n"
        "      default_type application/xml;\n"
        "      if ($args !~ \"^k=[0-9A-F]{16}&v=1\\.6\\.10&a=0&w=[0-9.]+&h=[0-9.]+&p=1&o=[0-9]+&"
        "m=[0-9]+&s=[0-9A-F]{8}&l=1&b=[01]$\") { return 403; }\n"
        "    }\n";
    // The pattern is anchored at both ends, so a missing, additional or misplaced key gives 403
    // and no catalogue. Every test that reads its catalogue from this server therefore checks the
    // updater's query as well.
    s_server = std::make_unique<NginxServer>(testing::NginxOptions{cert.cert, cert.key, check, ""});
  }
  // Takes things down in the reverse order, so nginx has stopped before the folder with its
  // certificate disappears.
  static void TearDownTestSuite() {
    s_server.reset();
    s_ca.reset();
    s_dir.reset();
  }

  void SetUp() override { enter_sandbox(); }
  // This path is a global, so a value left by one test would otherwise reach the next.
  void TearDown() override { core::local_catalogue_path.clear(); }

  // Can be called more than once in a test: each call swaps in a new empty root, new keys and new
  // settings, and clears the recorded events. Packages published earlier are gone afterwards.
  void enter_sandbox() {
    m_sandbox = std::make_unique<TempDir>();
    const auto& root = m_sandbox->path();
    env.set("NELVO_ROOT", root.string());
    env.set("NELVO_AS_ADMIN", "1");
    env.set("HOME", (root / "home/user").string());
    // These variables may be set in the session that runs the tests, and the XDG ones would then
    // name folders outside the sandbox.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DESKTOP_DIR", "PKEXEC_UID"}) env.clear(v);
    stdfs::create_directories(root / "home/user/Desktop");
    // nginx and its folder are shared by the suite, so files published by the previous test must
    // go first.
    stdfs::remove_all(s_server->www() / "software");
    stdfs::create_directories(s_server->www() / "software/updates");
    m_stage = root / "stage";
    stdfs::create_directories(m_stage);
    // Leaves pkg.key for signing and pkg.pub for the settings below. Since each sandbox has its
    // own pair, the key configured is the one that make_package signs with by default.
    run_checked({pkgsign(), "keygen", (m_stage / "pkg").string()});
    set_setting(u"UpdateServer", s_server->url(""));
    set_setting(u"PackagePublicKey", slurp(m_stage / "pkg.pub"));
    // The test authority is not in the system's certificate store, so its root has to be named for
    // the updater to accept nginx.
    set_setting(u"ExtraCAFile", s_ca->root_cert().string());
    // 2 is the id of plimet in the standard suite, and 0 is the id of the update package.
    core::TargetAppId = 2;
    core::RunningAppId = 0;
    core::local_catalogue_path.clear();
    set_screen_size({1280, 800});
    events.clear();
  }

  void set_setting(std::u16string_view name, const std::string& value) {
    auto store = RegistryStore::open(Hive::local_machine);
    // A failed assertion returns from this method only; the test is marked as failed but runs on.
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set_value(kSettingsKey, name, RegValue::of_string(utf8_to_wide(value))));
  }

  // Zips the files (relative name -> content; a content starting with "->"
  // makes a symbolic link to the rest) into the served package and signs it.
  stdfs::path make_package(const std::string& file, const std::map<std::string, std::string>& files,
                           const std::string& key = "pkg") {
    const auto src = m_stage / (file + ".d");
    // Without this, files from an earlier package of the same name would be zipped in again.
    stdfs::remove_all(src);
    // -r takes in folders, -y stores symbolic links as links instead of following them, and -0
    // stores content uncompressed. The last makes the archive grow byte for byte with its content,
    // which publish_suite relies on to reach an exact size.
    std::vector<std::string> argv{"zip", "-q", "-r", "-y", "-0", (m_stage / file).string()};
    std::set<std::string> tops;
    for (const auto& [rel, content] : files) {
      if (content.starts_with("->")) {
        stdfs::create_directories((src / rel).parent_path());
        stdfs::create_symlink(content.substr(2), src / rel);
      } else {
        write_file(src / rel, content);
      }
      // Keeps the top-level name: "data/blob.bin" gives "data", while "plimet.exe" has no slash
      // and stays whole. The set drops duplicates and sorts, so "data" is archived before
      // "plimet.exe", an order the halfway failure test depends on.
      tops.insert(rel.substr(0, rel.find('/')));
    }
    argv.insert(argv.end(), tops.begin(), tops.end());
    // zip adds to an archive that already exists, so old entries would survive a rebuild.
    stdfs::remove(m_stage / file);
    // Runs inside the source folder so that the entry names are relative to it.
    run_checked(argv, src);
    const auto served = s_server->www() / "software/updates" / file;
    stdfs::copy_file(m_stage / file, served, stdfs::copy_options::overwrite_existing);
    // Signs the served copy, with the signature placed beside it under the added ending ".sig".
    // The returned path lets a test alter the served file and sign it again; the copy in the stage
    // folder stays as zip made it.
    run_checked({pkgsign(), "sign", (m_stage / (key + ".key")).string(), served.string()});
    return served;
  }

  void publish_catalogue(const std::vector<Package>& pkgs, const std::string& prolog = "") {
    write_file(s_server->www() / "software/sync.php", catalogue_text(pkgs, prolog));
  }

  static std::string catalogue_text(const std::vector<Package>& pkgs, const std::string& prolog = "") {
    // The prolog goes between the XML declaration and the root element, the place where a DOCTYPE
    // has to stand. Nothing is escaped here, which lets a test put raw entity references into a
    // name.
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + prolog + "<software>\n";
    for (const auto& p : pkgs) {
      x += "  <application id=\"" + std::to_string(p.id) + "\" name=\"" + p.name + "\" fullname=\"" +
           p.fullname + "\" version=\"" + p.version + "\" filename=\"" + p.file + "\" size=\"" +
           std::to_string(p.size) + "\" winsize=\"1\"><description><p>New</p></description></application>\n";
    }
    return x + "</software>\n";
  }

  // The standard suite; with `exact_size` plimet.zip is exactly 10240000 bytes.
  std::vector<Package> publish_suite(bool exact_size = false) {
    // Tests address these by position, with plimet at index 2.
    std::vector<Package> pkgs{{0, "update", "&lt;b&gt;Nelvo Software&lt;/b&gt; Update", "update.zip"},
                              {100, "libraries", "Libraries", "libraries.zip"},
                              {2, "plimet", "&lt;b&gt;Nelvo&lt;/b&gt; Plimet", "plimet.zip"}};
    make_package("update.zip", {{"Setup.exe", "#!/bin/sh\necho updater\n"}});
    make_package("libraries.zip", {{"libraries/a.so", "lib"}, {"libraries/sub/b.txt", "b"}});
    std::string blob(exact_size ? 10'000'000 : 1000, '\0');
    // A fixed seed gives the same bytes on each run.
    std::mt19937 gen(7);
    for (auto& c : blob) c = static_cast<char>(gen());
    std::map<std::string, std::string> files{{"plimet.exe", "#!/bin/sh\necho plimet\n"},
                                             {"data/blob.bin", blob}};
    auto served = make_package("plimet.zip", files);
    if (exact_size) {
      // The first build measures the overhead of the zip headers. If it came to 10,000,600 bytes,
      // the content would grow by 239,400 and the second build would hit 10,240,000. This works
      // because the content is stored uncompressed and the entry names do not change.
      blob.resize(blob.size() + (10'240'000 - stdfs::file_size(served)));
      files["data/blob.bin"] = blob;
      served = make_package("plimet.zip", files);
      EXPECT_EQ(stdfs::file_size(served), 10'240'000u);
    }
    // Sizes are read after all packages are final, and the catalogue is written last, so that it
    // states what the server really delivers.
    for (auto& p : pkgs) p.size = static_cast<std::int64_t>(stdfs::file_size(s_server->www() / "software/updates" / p.file));
    publish_catalogue(pkgs);
    return pkgs;
  }

  std::unique_ptr<TNelvoUpdate> make(TUpdateMode mode) {
    // The fixture owns the host and hands the updater a raw pointer, so the host has to live as
    // long as the updater uses it.
    m_host = make_machine_host([] { return true; });
    auto u = std::make_unique<TNelvoUpdate>(m_host.get());
    u->Mode = mode;
    auto rec = [this](const char* name) {
      return [this, name](TNelvoUpdate* s) {
        const std::string e = std::string(name) + "@" + std::to_string(int(s->GetState()));
        // Records the event with the state's number, such as "DownloadProgress@2". Consecutive
        // equal progress events collapse into one, because their number depends on how the data
        // arrives; other events are kept even when repeated, so a doubled "Finished" would show
        // up.
        if (events.empty() || events.back() != e || e.find("Progress") == std::string::npos) events.push_back(e);
      };
    };
    u->OnDownloadStart = rec("DownloadStart");
    u->OnUpdateNetworkError = rec("UpdateNetworkError");
    u->OnUpdateAvailable = rec("UpdateAvailable");
    u->OnUpToDate = rec("UpToDate");
    u->OnInstallNetworkError = rec("InstallNetworkError");
    u->OnInstallRequired = rec("InstallRequired");
    u->OnAlreadyInstalled = rec("AlreadyInstalled");
    u->OnDownloadProgress = rec("DownloadProgress");
    u->OnInstallProgress = rec("InstallProgress");
    u->OnRegistering = rec("Registering");
    u->OnFinished = rec("Finished");
    return u;
  }

  // Runs steps until `state`; false when the loop ended or it never came.
  bool run_until(TNelvoUpdate& u, TUpdateState state) {
    // The limit turns an updater that never gets there into a failed test instead of a hang. The
    // state is looked at after a step, so being in the wanted state on entry is not enough.
    for (int i = 0; i < 100000; ++i) {
      if (!u.RunStep()) return false;
      if (u.GetState() == state) return true;
    }
    return false;
  }

  std::optional<RegValue> value(std::u16string_view key, std::u16string_view name) {
    // A failed read and an absent value both come back as nullopt. Tests that dereference the
    // result directly count on the value being there.
    auto v = RegistryStore::open(Hive::local_machine)->value(key, name);
    return v ? *v : std::nullopt;
  }

  // Asked for on each call and not stored, because enter_sandbox moves the root in the middle of
  // some tests.
  stdfs::path program() const { return platform::program_folder(); }

  testing::ScopedEnv env;
  core::ScopedManualClock clock;
  std::vector<std::string> events;
  std::unique_ptr<UpdaterHost> m_host;
  std::unique_ptr<TempDir> m_sandbox;
  stdfs::path m_stage;

  static inline std::unique_ptr<TempDir> s_dir;
  static inline std::unique_ptr<TestCa> s_ca;
  static inline std::unique_ptr<NginxServer> s_server;
};

TEST_F(UpdaterInterop, FirstInstallationFromTheServer) {
  publish_suite(true);
  auto u = make(umSetup);
  ASSERT_TRUE(u->RunStep()) << u->LastError() << s_server->error_log();
  // The first step only reads the catalogue and reports; nothing is downloaded until Proceed.
  ASSERT_EQ(events, std::vector<std::string>{"InstallRequired@5"});
  u->Proceed();
  ASSERT_TRUE(run_until(*u, usIdle)) << u->LastError();
  EXPECT_EQ(events, (std::vector<std::string>{"InstallRequired@5", "DownloadStart@5",
                                              "DownloadProgress@2", "InstallProgress@3",
                                              "Registering@4", "Finished@4"}));

  // The tree is what unzip lists, with Setup.exe as update.exe.
  std::set<std::string> expected;
  for (const char* pkg : {"update.zip", "libraries.zip", "plimet.zip"}) {
    std::istringstream lines(run_checked({"unzip", "-Z1", (m_stage / pkg).string()}));
    // Entries of all three packages merge into one set, since they are unpacked into the same
    // program folder.
    for (std::string line; std::getline(lines, line);) expected.insert(line == "Setup.exe" ? "update.exe" : line);
  }
  EXPECT_EQ(tree(program()), expected);
  EXPECT_EQ(slurp(program() / "plimet.exe"), "#!/bin/sh\necho plimet\n");

  // Shortcuts and the autostart entry pass desktop-file-validate.
  std::vector<stdfs::path> entries;
  for (auto folder : {platform::desktop_folder(), platform::programs_menu_folder(), platform::autostart_folder()}) {
    ASSERT_TRUE(folder);
    for (const auto& e : stdfs::directory_iterator(*folder)) entries.push_back(e.path());
  }
  // Three entries over the three folders together; more would mean that the supporting packages
  // got shortcuts too.
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    auto r = run_program({"desktop-file-validate", e.string()});
    EXPECT_EQ(r.exit_code, 0) << e << "\n" << r.output << slurp(e);
  }
  EXPECT_EQ(platform::desktop_folder()->filename(), "Desktop");
  // The catalogue's fullname carries bold tags around "Nelvo"; the file name, like the uninstall
  // key below, holds the name without them.
  EXPECT_TRUE(stdfs::exists(*platform::desktop_folder() / "Nelvo Plimet.desktop"));

  // The store: the uninstall values, the version keys and the autostart value.
  const std::u16string key = kUninstall + u"Nelvo Plimet";
  auto names = RegistryStore::open(Hive::local_machine)->value_names(key);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 17u);
  // The package has exactly 10,240,000 bytes, which is 10,000 KiB, and the expected value is four
  // times that. This is why the test publishes the suite with the exact size.
  EXPECT_EQ(value(key, u"EstimatedSize")->integer, 40000);
  EXPECT_EQ(value(key, u"DisplayVersion")->text, u"1.2.3");
  EXPECT_EQ(value(key, u"Publisher")->text, u"Nelvo");
  auto uninstall = RegistryStore::open(Hive::local_machine)->subkey_names(kUninstall);
  ASSERT_TRUE(uninstall);
  // Three packages were installed, yet only the application itself is listed for uninstalling.
  EXPECT_EQ(uninstall->size(), 1u);
  for (auto [app, id] : {std::pair{u"update", 0}, {u"libraries", 100}, {u"plimet", 2}}) {
    EXPECT_EQ(value(std::u16string(u"Software\\Nelvo\\") + app, u"id")->integer, id);
    EXPECT_EQ(value(std::u16string(u"Software\\Nelvo\\") + app, u"version")->text, u"1.2.3");
  }
  EXPECT_EQ(value(u"Software\\Microsoft\\Windows\\CurrentVersion\\Run", u"Nelvo Update")->text,
            u"\"" + utf8_to_wide((program() / "update.exe").string()) + u"\" -welcome +silent +startup");

  // The saved catalogue is well-formed XML; no package is left behind (the
  // engines' run lock stays, empty).
  const auto transactions = *platform::data_root() / "transactions";
  auto lint = run_program({"xmllint", "--noout", "--nonet", (transactions / "update.xml").string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.output;
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(transactions)) left.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"update.lock", "update.xml"}));
}

TEST_F(UpdaterInterop, RepairReinstallsEveryInstalledApplication) {
  publish_suite();
  auto first = make(umSetup);
  ASSERT_TRUE(first->RunStep());
  first->Proceed();
  ASSERT_TRUE(run_until(*first, usIdle)) << first->LastError();
  first.reset();

  // Three kinds of damage: a missing program, a file with wrong content and a missing updater. The
  // versions in the store are left alone, so they still match the catalogue.
  stdfs::remove(program() / "plimet.exe");
  write_file(program() / "libraries/a.so", "damaged");
  stdfs::remove(program() / "update.exe");
  events.clear();
  auto u = make(umRepair);
  u->OnlyTarget = 0;
  ASSERT_TRUE(u->RunStep()) << u->LastError();
  EXPECT_EQ(events, std::vector<std::string>{"UpdateAvailable@5"});
  u->Proceed();
  // All three packages are fetched again although none has a newer version.
  EXPECT_EQ(u->GetDownloadCount(), 3);
  ASSERT_TRUE(run_until(*u, usIdle)) << u->LastError();
  EXPECT_EQ(events.back(), "Finished@4");
  EXPECT_TRUE(stdfs::exists(program() / "plimet.exe"));
  EXPECT_TRUE(stdfs::exists(program() / "update.exe"));
  EXPECT_EQ(slurp(program() / "libraries/a.so"), "lib");
}

TEST_F(UpdaterInterop, BadPackagesInstallNothing) {
  // spoil runs after the sound suite has been published and damages one thing; error is a piece of
  // text that LastError must then contain.
  struct Case {
    const char* what;
    std::function<void(UpdaterInterop&, std::vector<Package>&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"404", [](UpdaterInterop& t, auto&) { stdfs::remove(t.s_server->www() / "software/updates/plimet.zip"); },
       "404"},
      {"truncated", [](UpdaterInterop& t, auto&) {
         const auto f = t.s_server->www() / "software/updates/plimet.zip";
         // The catalogue goes on stating the full size, so the download comes up 100 bytes short.
         stdfs::resize_file(f, stdfs::file_size(f) - 100);
       }, "download of plimet.zip failed"},
      {"bad signature", [](UpdaterInterop& t, auto&) {
         run_checked({pkgsign(), "keygen", (t.m_stage / "other").string()});
         // Signed with a valid key, but not the one whose public half is in the settings.
         t.make_package("plimet.zip", {{"plimet.exe", "x"}}, "other");
       }, "signature check"},
      {"dot-dot entry", [](UpdaterInterop& t, auto&) {
         const auto f = t.make_package("plimet.zip", {{"plimet.exe", "x"}, {"zz/x", "escaped"}});
         patch(f, "zz/x", "../x");
         // Signing after the patch makes the signature valid again, so the package gets past that
         // check and is refused for its entry name.
         run_checked({pkgsign(), "sign", (t.m_stage / "pkg.key").string(), f.string()});
       }, "cannot open plimet.zip"},
      {"absolute entry", [](UpdaterInterop& t, auto&) {
         const auto f = t.make_package("plimet.zip", {{"plimet.exe", "x"}, {"Xtmp/x", "escaped"}});
         patch(f, "Xtmp/x", "/tmp/x");
         run_checked({pkgsign(), "sign", (t.m_stage / "pkg.key").string(), f.string()});
       }, "cannot open plimet.zip"},
      {"symlink entry", [](UpdaterInterop& t, auto&) {
         t.make_package("plimet.zip", {{"plimet.exe", "x"}, {"link", "->/etc"}});
       }, "cannot open plimet.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty machine, so files left by one cannot hide or cause a failure
    // in the next.
    enter_sandbox();
    auto pkgs = publish_suite();
    c.spoil(*this, pkgs);
    for (auto& p : pkgs) {
      const auto f = s_server->www() / "software/updates" / p.file;
      // The stated size follows the altered package, so the size does not trip the download before
      // the intended check. The truncated case is left out because the mismatch is its point, and
      // in the 404 case there is no file to measure.
      if (p.file == "plimet.zip" && stdfs::exists(f) && std::string(c.what) != "truncated") {
        p.size = static_cast<std::int64_t>(stdfs::file_size(f));
      }
    }
    publish_catalogue(pkgs);
    auto u = make(umSetup);
    ASSERT_TRUE(u->RunStep()) << u->LastError();
    u->Proceed();
    // A failed installation goes back to usCheck rather than to usIdle, where a finished one ends.
    ASSERT_TRUE(run_until(*u, usCheck));
    EXPECT_EQ(events.back(), "InstallNetworkError@0");
    EXPECT_NE(u->LastError().find(c.error), std::string::npos) << u->LastError();
    EXPECT_FALSE(stdfs::exists(program() / "plimet.exe"));
    EXPECT_FALSE(stdfs::exists(program() / "link"));
    // An entry "../x" unpacked below the program folder would land here, right beside it.
    EXPECT_FALSE(stdfs::exists(program().parent_path() / "x"));
    EXPECT_FALSE(stdfs::exists(m_sandbox->path() / "tmp/x"));
    EXPECT_FALSE(value(u"Software\\Nelvo\\plimet", u"version"));
  }
}

TEST_F(UpdaterInterop, AnArchiveThatFailsHalfwayLeavesTheProgramFolderAsItWas) {
  auto pkgs = publish_suite();
  auto first = make(umSetup);
  ASSERT_TRUE(first->RunStep()) << first->LastError();
  first->Proceed();
  ASSERT_TRUE(run_until(*first, usIdle)) << first->LastError();
  first.reset();
  const auto before = snapshot(program());
  // Makes sure the snapshot really covers the file that the failing update would have replaced.
  ASSERT_TRUE(before.count("data/blob.bin"));

  // A validly signed update whose first entry ("data") is sound and whose
  // second ("plimet.exe") states more bytes than it holds.
  const auto f = make_package("plimet.zip", {{"data/blob.bin", "new blob"}, {"plimet.exe", "new plimet"}});
  // "new plimet" has 10 bytes while both headers now claim 4096. The package is signed again
  // afterwards, so it passes the signature check and fails while being extracted.
  state_size(f, "plimet.exe", 4096);
  run_checked({pkgsign(), "sign", (m_stage / "pkg.key").string(), f.string()});
  // Only plimet moves from 1.2.3 to 1.3.0, so it is the one download counted below.
  pkgs[2].version = "1.3.0";
  pkgs[2].size = static_cast<std::int64_t>(stdfs::file_size(f));
  publish_catalogue(pkgs);

  events.clear();
  auto u = make(umUpdate);
  ASSERT_TRUE(u->RunStep()) << u->LastError();
  ASSERT_EQ(events, std::vector<std::string>{"UpdateAvailable@5"});
  u->Proceed();
  ASSERT_EQ(u->GetDownloadCount(), 1);
  ASSERT_TRUE(run_until(*u, usCheck));
  EXPECT_EQ(events.back(), "UpdateNetworkError@0");
  EXPECT_NE(u->LastError().find("cannot extract plimet.exe"), std::string::npos) << u->LastError();
  // Compares contents as well as names, so a new blob.bin left by the sound first entry would be
  // noticed.
  EXPECT_EQ(snapshot(program()), before);
  EXPECT_FALSE(stdfs::exists(program().parent_path() / (program().filename().string() + ".staging")));
  EXPECT_EQ(value(u"Software\\Nelvo\\plimet", u"version")->text, u"1.2.3");

  // Mended, the same update goes in whole.
  make_package("plimet.zip", {{"data/blob.bin", "new blob"}, {"plimet.exe", "new plimet"}});
  // make_package rebuilt the file at the same served path, so f still names it; its size has
  // changed and must be published again.
  pkgs[2].size = static_cast<std::int64_t>(stdfs::file_size(f));
  publish_catalogue(pkgs);
  u.reset();
  events.clear();
  auto v = make(umUpdate);
  ASSERT_TRUE(v->RunStep()) << v->LastError();
  v->Proceed();
  ASSERT_TRUE(run_until(*v, usIdle)) << v->LastError();
  EXPECT_EQ(events.back(), "Finished@4");
  auto after = snapshot(program());
  EXPECT_EQ(after["data/blob.bin"], "new blob");
  EXPECT_EQ(after["plimet.exe"], "new plimet");
  // The same number of files and folders as before shows that the update left nothing extra
  // behind.
  EXPECT_EQ(after.size(), before.size());
  EXPECT_FALSE(stdfs::exists(program().parent_path() / (program().filename().string() + ".staging")));
}

TEST_F(UpdaterInterop, AHostileServerCannotFillTheTransactionsFolderOrRepeatADownload) {
  const auto pkgs = publish_suite();
  for (const auto& p : pkgs) {
    if (p.id == 2) continue;
    auto store = RegistryStore::open(Hive::local_machine);
    ASSERT_TRUE(store->set_value(u"Software\\Nelvo\\" + utf8_to_wide(p.name), u"version",
                                 RegValue::of_string(u"1.2.3")));
  }
  Package plimet = pkgs[2];
  // The certificate comes from the authority that the settings already name, so the connection
  // succeeds and the tests reach the replies themselves.
  HostileServer server(m_sandbox->path() / "hostile", s_ca->issue("hostile", {"127.0.0.1"}));
  for (const char* f : {"plimet.zip", "plimet.zip.sig"}) {
    stdfs::copy_file(s_server->www() / "software/updates" / f, server.www() / "software/updates" / f);
  }
  set_setting(u"UpdateServer", server.url());
  const auto transactions = *platform::data_root() / "transactions";
  // Lists what is in the folder apart from the saved catalogue and the lock, so an empty set means
  // that no whole or partial package remains.
  auto left = [&] {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(transactions)) names.insert(e.path().filename().string());
    names.erase("update.xml");
    names.erase("update.lock");
    return names;
  };
  // Publishes a catalogue and takes one updater through it. read_ok is the result expected of the
  // first step. When no application was read there is nothing to proceed with, and the updater is
  // returned as it is.
  auto run = [&](const std::vector<Package>& catalogue, bool read_ok = true) {
    write_file(server.www() / "software/sync.php", catalogue_text(catalogue));
    events.clear();
    auto u = make(umSetup);
    EXPECT_EQ(u->RunStep(), read_ok) << u->LastError() << server.log();
    if (!u->Applications.empty()) {
      u->Proceed();
      // Stops at either outcome, usIdle after success or usCheck after a failure, and leaves it to
      // the caller to tell them apart.
      for (int i = 0; i < 100000 && u->GetState() != usIdle && u->GetState() != usCheck; ++i) {
        if (!u->RunStep()) break;
      }
    }
    return u;
  };

  {
    SCOPED_TRACE("a size of -1: the catalogue is refused, its file never asked for");
    // The marker's existence is what counts, so it may be empty. It stays in place for the next
    // block as well.
    write_file(server.www() / "software/updates/plimet.zip.endless", "");
    Package bad = plimet;
    bad.size = -1;
    auto u = run({bad}, false);
    EXPECT_NE(u->LastError().find("has no usable size"), std::string::npos) << u->LastError();
    EXPECT_EQ(events, std::vector<std::string>{"InstallNetworkError@5"});
    EXPECT_TRUE(u->Applications.empty());
    EXPECT_EQ(server.requests("/software/updates/plimet.zip"), 0);
    EXPECT_EQ(left(), std::set<std::string>{});
  }
  {
    SCOPED_TRACE("an endless body stops at the catalogue's size");
    auto u = run({plimet});
    EXPECT_EQ(u->GetState(), usCheck);
    EXPECT_EQ(events.back(), "InstallNetworkError@0");
    EXPECT_NE(u->LastError().find("longer than the expected"), std::string::npos) << u->LastError();
    // One request shows that the download was not tried again after being cut off. The blocks
    // share one server and its log, so these counts build on each other and depend on the order of
    // the blocks.
    EXPECT_EQ(server.requests("/software/updates/plimet.zip"), 1);
    EXPECT_EQ(left(), std::set<std::string>{});
    EXPECT_FALSE(stdfs::exists(program() / "plimet.exe"));
  }
  {
    SCOPED_TRACE("10,000 entries of one id download its package once");
    // Without the marker the server delivers the real package copied above.
    stdfs::remove(server.www() / "software/updates/plimet.zip.endless");
    auto u = run(std::vector<Package>(10000, plimet));
    EXPECT_EQ(u->GetState(), usIdle) << u->LastError();
    EXPECT_EQ(events.back(), "Finished@4");
    EXPECT_EQ(u->Applications.size(), 1u);
    EXPECT_EQ(server.requests("/software/updates/plimet.zip"), 2);  // the endless one, then this one
    // The signature is fetched once in total, so the endless download never got as far as asking
    // for it.
    EXPECT_EQ(server.requests("/software/updates/plimet.zip.sig"), 1);
    EXPECT_TRUE(stdfs::exists(program() / "plimet.exe"));
    EXPECT_EQ(left(), std::set<std::string>{});
  }
}

TEST_F(UpdaterInterop, RefusedCertificatesEndTheCheck) {
  stdfs::create_directories(s_dir->path() / "stranger");
  TestCa other(s_dir->path() / "stranger", "Other CA");
  struct Case {
    const char* what;
    testing::ServerCert cert;
  };
  // Each certificate has a single defect: the first is from the known authority but for another
  // host, the second has the right names but is expired, and the third has the right names but an
  // authority that the settings do not name.
  const Case cases[] = {
      {"other host", s_ca->issue("other", {"other.example"})},
      {"expired", s_ca->issue("expired", {"127.0.0.1", "localhost"}, CertValidity::expired)},
      {"untrusted", other.issue("untrusted", {"127.0.0.1", "localhost"})},
  };
  publish_suite();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Uses no query check, and a good catalogue is put in place below, so the certificate is the
    // one thing left that can make the step fail.
    NginxServer bad(testing::NginxOptions{c.cert.cert, c.cert.key, "", ""});
    stdfs::create_directories(bad.www() / "software");
    stdfs::copy_file(s_server->www() / "software/sync.php", bad.www() / "software/sync.php");
    set_setting(u"UpdateServer", bad.url(""));
    events.clear();
    auto u = make(umUpdate);
    EXPECT_FALSE(u->RunStep());
    EXPECT_EQ(events, std::vector<std::string>{"UpdateNetworkError@5"});
    EXPECT_NE(u->LastError().find("TLS or certificate"), std::string::npos) << u->LastError();
  }
}

TEST_F(UpdaterInterop, AHostileCatalogueIsHarmless) {
  auto pkgs = publish_suite();
  // The references go into the catalogue unescaped. With the prolog they name a local file and a
  // nested entity; lol2 would expand to five copies of "lol".
  pkgs[2].fullname = "&xxe;&lol2;";
  publish_catalogue(pkgs,
                    "<!DOCTYPE software [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">"
                    "<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;\">]>\n");
  auto u = make(umSetup);
  // Refused whole: the no-connection path, nothing read, nothing saved.
  EXPECT_FALSE(u->RunStep());
  EXPECT_EQ(events, std::vector<std::string>{"InstallNetworkError@5"});
  EXPECT_TRUE(u->Applications.empty());
  EXPECT_FALSE(stdfs::exists(*platform::data_root() / "transactions/update.xml"));

  // Without the declaration the reference stays text and the rest installs.
  publish_catalogue(pkgs);
  events.clear();
  auto v = make(umSetup);
  ASSERT_TRUE(v->RunStep()) << v->LastError();
  // The odd name does not cost the other applications their place: all three are read.
  ASSERT_EQ(v->Applications.size(), 3u);
  EXPECT_EQ(wide_to_utf8(v->Applications[2]->fullname), "&xxe;&lol2;");
  const auto saved = *platform::data_root() / "transactions/update.xml";
  auto lint = run_program({"xmllint", "--noout", "--nonet", saved.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.output;  // saved with the "&" escaped
  v->Proceed();
  ASSERT_TRUE(run_until(*v, usIdle)) << v->LastError();
  // The uninstall key carries the reference as literal text, which shows that it was not expanded
  // on the way into the store either.
  EXPECT_TRUE(RegistryStore::open(Hive::local_machine)->key_exists(kUninstall + u"&xxe;&lol2;").value());
}

TEST_F(UpdaterInterop, AQueryOutOfOrderIsRefusedByTheServer) {
  publish_suite();
  // The server's check is real: the same catalogue without a query is refused.
  auto r = run_program({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                        s_ca->root_cert().string(), s_server->url("/software/sync.php?b=0&k=0")});
  // curl discards the body and prints only the status code, so the output is exactly the number.
  // The query begins with "b=", while the pattern demands "k=" at the start.
  EXPECT_EQ(r.output, "403");
}

}  // namespace
}  // namespace nelvo::setup
