// The FTP location against pyftpdlib on loopback: explicit TLS with the
// test's own CA, transfers through the worker, listings, changes and the
// refusals (plain FTP, a wrong host name, an untrusted CA, a wrong password).
#include <set>

#include "fs/remote_fixture.h"
#include "platform/registry.h"
#include "servers.h"
#include "support/certs.h"
#include "support/child_process.h"

namespace nelvo::fs::test {
namespace {

const std::string kPassword = "s3cret-Pa55";

std::string sha256(const stdfs::path& p) {
  const auto r = testing::run_checked({"sha256sum", p.string()});
  return r.substr(0, 64);
}

class RemoteInterop : public RemoteFixture {
 protected:
  RemoteInterop() {
    m_env.set("NELVO_AS_ADMIN", "1");
    stdfs::create_directories(m_dir.path() / "ca");
    m_ca = std::make_unique<testing::TestCa>(m_dir.path() / "ca");
    auto store = platform::RegistryStore::open(platform::Hive::local_machine);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->set_value(u"Software\\Nelvo\\Setup", u"ExtraCAFile",
                                 platform::RegValue::of_string(utf8_to_wide(m_ca->root_cert().string()))));
    stdfs::create_directories(served());
    stdfs::create_directories(local());
  }
  stdfs::path served() const { return m_dir.path() / "served"; }
  stdfs::path local() const { return m_dir.path() / "local"; }
  WideString local_root() const { return utf8_to_wide(local().string() + "/"); }

  AdapterPtr location(const std::string& type, const WideString& uri, std::uint16_t port,
                      const std::string& password = kPassword, bool plain = false) {
    LocationRow row;
    row.alias = u"server";
    row.location_id = utf8_to_wide(type + std::to_string(rows.size()));
    row.location_type = utf8_to_wide(type);
    row.uri = uri;
    row.port = port;
    row.username = u"alice";
    row.password = utf8_to_wide(password);
    row.plain_transport = plain;
    return add_location(row);
  }

  // Every text an adapter showed or reported holds no password.
  void expect_no_password(const tfs_nelvo_adapter& a) {
    EXPECT_EQ(wide_to_utf8(a.last_error_text()).find(kPassword), std::string::npos) << wide_to_utf8(a.last_error_text());
  }

  // Copies a local file up and the server's copy back down, both through the
  // worker; both copies must equal the source.
  void round_trip(tfs_nelvo_adapter& server, const WideString& server_root, const std::string& name,
                  const std::string& bytes) {
    const stdfs::path source = m_dir.path() / "source" / name;
    write_file(source, bytes);
    {
      ScriptedHost host;
      auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"),
                    static_cast<std::int64_t>(bytes.size()), server_root + u"/up/");
      run(*p, host);
      EXPECT_TRUE(host.errors.empty()) << name << ": " << (host.errors.empty() ? "" : wide_to_utf8(host.errors[0]));
    }
    EXPECT_EQ(sha256(served() / "up" / name), sha256(source)) << name;
    {
      ScriptedHost host;
      auto p = copy(host, &server, server_root + u"/up/" + utf8_to_wide(name), server_root + u"/up/",
                    static_cast<std::int64_t>(bytes.size()), local_root());
      run(*p, host);
      EXPECT_TRUE(host.errors.empty()) << name << ": " << (host.errors.empty() ? "" : wide_to_utf8(host.errors[0]));
    }
    EXPECT_EQ(sha256(local() / name), sha256(source)) << name;
  }

  void expect_cancel_stops(tfs_nelvo_adapter& server, const WideString& path, const WideString& folder,
                           std::size_t size) {
    ScriptedHost host;
    std::int64_t at_cancel = -1;
    std::set<std::int64_t> later;
    host.on_published = [&](TFileProcess& p) {
      const std::int64_t position = p.Shared().remote_position;
      if (at_cancel >= 0 && position > at_cancel) later.insert(position);
      if (at_cancel < 0 && position > 0) {
        p.Cancel();
        at_cancel = position;
      }
    };
    auto p = copy(host, &server, path, folder, static_cast<std::int64_t>(size), local_root());
    run(*p, host);
    EXPECT_GT(at_cancel, 0);
    EXPECT_LE(later.size(), 1u);
    EXPECT_LT(stdfs::file_size(local() / tutil_name(path)), size);
    EXPECT_FALSE(server.transfer_active);
  }
  static std::string tutil_name(const WideString& path) {
    return wide_to_utf8(path.substr(path.find_last_of(u'/') + 1));
  }

  testing::ScopedEnv m_env;
  std::unique_ptr<testing::TestCa> m_ca;
};

class FtpInterop : public RemoteInterop {
 protected:
  FtpInterop() {
    const auto cert = m_ca->issue("ftp", {"127.0.0.1"});
    m_server = std::make_unique<FtpServer>(served(), kPassword, cert.cert, cert.key);
    stdfs::create_directories(served() / "up");
  }
  AdapterPtr ftp(const std::string& password = kPassword) {
    return location("FTP", u"ftp://127.0.0.1", m_server->port(), password);
  }
  std::unique_ptr<FtpServer> m_server;
};

TEST_F(FtpInterop, FilesGoUpAndComeBackByteExact) {
  auto server = ftp();
  ASSERT_TRUE(server);
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  round_trip(*server, u"ftp://127.0.0.1", "empty.bin", "");
  round_trip(*server, u"ftp://127.0.0.1", "one.bin", "x");
  round_trip(*server, u"ftp://127.0.0.1", "mib.bin", random_bytes((1 << 20) + 1, 1));
  round_trip(*server, u"ftp://127.0.0.1", "twenty.bin", random_bytes(20 << 20, 2));
}

TEST_F(FtpInterop, APausedTransferResumesAndACancelledOneStops) {
  auto server = ftp();
  const std::string bytes = random_bytes(8 << 20, 3);
  const stdfs::path source = m_dir.path() / "big.bin";
  write_file(source, bytes);
  // Paused at the first report: the transfer reports nothing more while the
  // tile holds it; resumed, it ends byte-exact.
  {
    ScriptedHost host;
    bool paused = false;
    host.on_published = [&](TFileProcess& p) {
      if (!paused && p.Shared().remote_position > 0) {
        p.SetPaused(true);
        paused = true;
      }
    };
    auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(m_dir.path().string() + "/"),
                  static_cast<std::int64_t>(bytes.size()), u"ftp://127.0.0.1/up/");
    int looks = 0;
    std::set<std::int64_t> positions;
    run(*p, host, [&] {
      if (!p->Shared().paused) return;
      positions.insert(p->Shared().remote_position);
      if (++looks == 200) p->SetPaused(false);
    });
    EXPECT_TRUE(paused);
    EXPECT_EQ(looks, 200);
    EXPECT_EQ(positions.size(), 1u);
    EXPECT_TRUE(host.errors.empty());
    EXPECT_TRUE(read_file(served() / "up/big.bin") == bytes);
  }
  // Cancelled at the first report: at most the report in hand follows.
  expect_cancel_stops(*server, u"ftp://127.0.0.1/up/big.bin", u"ftp://127.0.0.1/up/", bytes.size());
}

TEST_F(FtpInterop, ListingsAndChangesMatchTheServer) {
  write_file(served() / "one blank.txt", "12345");
  write_file(served() / "two  blanks.txt", "1");
  write_file(served() / ".dot", "..");
  stdfs::create_directories(served() / "sub");
  auto server = ftp();
  server->search(u"ftp://127.0.0.1/");
  std::map<WideString, std::pair<bool, std::int64_t>> listed;
  for (const auto& r : server->search_results) listed[r.path] = {r.is_folder, r.is_folder ? 0 : r.size};
  std::map<WideString, std::pair<bool, std::int64_t>> on_disk;
  for (const auto& e : stdfs::directory_iterator(served())) {
    if (e.path().filename().string() == ".dot" && !listed.count(u".dot")) continue;  // servers may hide dot files
    on_disk[utf8_to_wide(e.path().filename().string())] = {e.is_directory(),
                                                           e.is_directory() ? 0 : static_cast<std::int64_t>(e.file_size())};
  }
  EXPECT_EQ(listed, on_disk);

  const WideString at = u"ftp://127.0.0.1/";
  EXPECT_TRUE(server->file_exists(at + u"one blank.txt"));
  EXPECT_FALSE(server->file_exists(at + u"sub"));
  EXPECT_TRUE(server->directory_exists(at + u"sub"));
  EXPECT_FALSE(server->directory_exists(at + u"one blank.txt"));
  EXPECT_EQ(server->make_directory(at + u"made"), 0);
  EXPECT_TRUE(stdfs::is_directory(served() / "made"));
  EXPECT_EQ(server->rename_file(at + u"one blank.txt", at + u"made/moved.txt"), 0);
  EXPECT_EQ(read_file(served() / "made/moved.txt"), "12345");
  EXPECT_EQ(server->rename_folder(at + u"made", at + u"made2"), 0);
  EXPECT_EQ(server->delete_file(at + u"made2/moved.txt"), 0);
  EXPECT_EQ(server->remove_directory(at + u"made2"), 0);
  EXPECT_FALSE(stdfs::exists(served() / "made2"));
  // A missing file: false, and the server's own words.
  EXPECT_EQ(server->delete_file(at + u"missing.txt"), -1);
  EXPECT_NE(server->last_error_text().find(u"No such file"), WideString::npos) << wide_to_utf8(server->last_error_text());
  EXPECT_EQ(server->rename_file(at + u"missing.txt", at + u"other.txt"), -1);
  expect_no_password(*server);
}

TEST_F(FtpInterop, RefusalsSayWhyAndNeverShowThePassword) {
  // A wrong password.
  auto wrong = ftp("not-the-password");
  wrong->connect();
  EXPECT_FALSE(wrong->connected);
  EXPECT_EQ(wrong->last_error_text().rfind(u"Unable to connect to <b>ftp://127.0.0.1</b> ", 0), 0u)
      << wide_to_utf8(wrong->last_error_text());
  EXPECT_EQ(wide_to_utf8(wrong->last_error_text()).find("not-the-password"), std::string::npos);

  // A plain-only server: refused unless the location allows plain transport.
  stdfs::create_directories(m_dir.path() / "plain");
  write_file(m_dir.path() / "plain/p.txt", "p");
  FtpServer plain(m_dir.path() / "plain", kPassword);
  auto refused = location("FTP", u"ftp://127.0.0.1", plain.port());
  refused->connect();
  EXPECT_FALSE(refused->connected);
  EXPECT_EQ(refused->last_error_text(), u"Unable to connect to <b>ftp://127.0.0.1</b> TLS required");
  auto allowed = location("FTP", u"ftp://127.0.0.1", plain.port(), kPassword, true);
  allowed->connect();
  ASSERT_TRUE(allowed->connected);
  ASSERT_EQ(allowed->search_results.size(), 1u);
  EXPECT_EQ(allowed->search_results[0].path, u"p.txt");

  // Certificates: one for another host name, one from a CA nobody trusts.
  const auto other_name = m_ca->issue("other", {"other.example"});
  stdfs::create_directories(m_dir.path() / "ca2");
  testing::TestCa stranger(m_dir.path() / "ca2", "Stranger CA");
  const auto untrusted = stranger.issue("untrusted", {"127.0.0.1"});
  for (const auto& cert : {other_name, untrusted}) {
    FtpServer server(served(), kPassword, cert.cert, cert.key);
    auto a = location("FTP", u"ftp://127.0.0.1", server.port());
    a->connect();
    EXPECT_FALSE(a->connected) << cert.cert;
    EXPECT_EQ(a->last_error_text().rfind(u"Unable to connect to <b>", 0), 0u);
    expect_no_password(*a);
  }
}

}  // namespace
}  // namespace nelvo::fs::test
