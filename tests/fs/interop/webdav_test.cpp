// The WebDAV location against nginx with its dav modules, basic
// authentication from an htpasswd file made by openssl, over https with the
// test's own CA.
#include <fstream>

#include "fs/remote_fixture.h"
#include "remote_interop.h"
#include "platform/webdav.h"
#include "support/nginx_server.h"
#include "support/scoped_switch.h"

namespace nelvo::fs::test {
namespace {

class DavInterop : public RemoteInterop {
 protected:
  DavInterop() {
    const auto cert = m_ca->issue("dav", {"127.0.0.1"});
    const std::string hash = testing::run_checked({"openssl", "passwd", "-apr1", kPassword});
    // nginx's workers (nobody, when the tests run as root) read this file.
    stdfs::permissions(m_auth.path(), stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
    const stdfs::path htpasswd = m_auth.path() / "htpasswd";
    std::ofstream(htpasswd) << "alice:" << hash;
    stdfs::permissions(htpasswd, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_read |
                                     stdfs::perms::group_read);
    testing::NginxOptions options;
    options.cert = cert.cert;
    options.key = cert.key;
    options.main_config = "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;";
    options.server_config = "location / {\n  dav_methods PUT DELETE MKCOL COPY MOVE;\n"
                            "  dav_ext_methods PROPFIND OPTIONS;\n  auth_basic \"files\";\n"
                            "  auth_basic_user_file " + htpasswd.string() + ";\n}\n";
    m_server = std::make_unique<testing::NginxServer>(options);
    www = m_server->www();
    write_file(www / "a.txt", "12345");
    write_file(www / "b  c.txt", "1");
    stdfs::create_directories(www / "sub");
  }
  AdapterPtr dav(const std::string& password = kPassword, const WideString& uri = u"dav://127.0.0.1",
                 bool plain = false) {
    return location("WebDAV", uri, m_server->port(), password, plain);
  }
  std::map<WideString, std::pair<bool, std::int64_t>> listed(const tfs_nelvo_adapter& a) {
    std::map<WideString, std::pair<bool, std::int64_t>> out;
    for (const auto& r : a.search_results) out[r.path] = {r.is_folder, r.size};
    return out;
  }
  testing::TempDir m_auth;
  std::unique_ptr<testing::NginxServer> m_server;
  stdfs::path www;
};

TEST_F(DavInterop, TheRootListingEqualsTheServedFolder) {
  auto server = dav();
  server->connect();
  EXPECT_TRUE(server->connected);
  std::map<WideString, std::pair<bool, std::int64_t>> on_disk;
  for (const auto& e : stdfs::directory_iterator(www)) {
    on_disk[utf8_to_wide(e.path().filename().string())] = {e.is_directory(),
                                                           e.is_directory() ? 0 : static_cast<std::int64_t>(e.file_size())};
  }
  EXPECT_EQ(listed(*server), on_disk) << m_server->error_log();
  // Existence: both checks only ask whether the server knows the path.
  EXPECT_TRUE(server->file_exists(u"dav://127.0.0.1/a.txt"));
  EXPECT_TRUE(server->directory_exists(u"dav://127.0.0.1/sub"));
  EXPECT_TRUE(server->directory_exists(u"dav://127.0.0.1/b  c.txt"));
  EXPECT_FALSE(server->file_exists(u"dav://127.0.0.1/missing.txt"));
  // Changes are not made, and say so.
  EXPECT_EQ(server->delete_file(u"dav://127.0.0.1/a.txt"), kNotSupported);
  EXPECT_EQ(server->last_error_text(), u"Operation not supported");
  EXPECT_EQ(server->make_directory(u"dav://127.0.0.1/new"), kNotSupported);
  EXPECT_EQ(server->remove_directory(u"dav://127.0.0.1/sub"), kNotSupported);
  EXPECT_EQ(server->rename_folder(u"dav://127.0.0.1/sub", u"dav://127.0.0.1/sub2"), kNotSupported);
  EXPECT_TRUE(stdfs::exists(www / "a.txt"));
  EXPECT_TRUE(stdfs::is_directory(www / "sub"));
  EXPECT_FALSE(stdfs::exists(www / "new"));
}

// The location answers checks but moves no bytes: a download, copy or move
// from it says so, of a file or a folder, and creates and deletes nothing.
TEST_F(DavInterop, TakingFilesFromItSaysItMakesNoTransfers) {
  write_file(www / "sub" / "in.txt", "in");
  auto server = dav();
  server->connect();
  ASSERT_TRUE(server->connected);
  const auto before = tree(www);
  for (const auto kind : {TYOXProcessType::ptCopy, TYOXProcessType::ptMove, TYOXProcessType::ptDownload}) {
    for (const WideString name : {u"a.txt", u"sub"}) {
      SCOPED_TRACE(static_cast<int>(kind));
      SCOPED_TRACE(wide_to_utf8(name));
      ScriptedHost host;
      std::vector<WideString> ready;
      m_files.on_download_ready = [&](const WideString& path) { ready.push_back(path); };
      auto p = operation(host, kind, server.get(), u"dav://127.0.0.1/" + name, u"dav://127.0.0.1/", 5, local_root());
      run(*p, host);
      m_files.on_download_ready = nullptr;
      EXPECT_EQ(host.errors, std::vector<WideString>{u"This location makes no transfers"});
      EXPECT_TRUE(ready.empty());
      EXPECT_TRUE(stdfs::is_empty(local()));
      EXPECT_EQ(tree(www), before);
    }
  }
}

// As a destination it is refused once, before the source is looked at: a
// copy or move of a file or of a 13-file folder raises one error, and
// nothing is made on the server or taken from here.
TEST_F(DavInterop, SendingFilesToItIsRefusedOnce) {
  const stdfs::path here = m_dir.path() / "source";
  for (int i = 0; i < 12; ++i) write_file(here / "folder" / ("f" + std::to_string(i)), "x");
  write_file(here / "folder" / "sub" / "deep", "deep");
  write_file(here / "one.txt", "one");
  auto server = dav();
  server->connect();
  ASSERT_TRUE(server->connected);
  const auto served_before = tree(www);
  const auto sources_before = tree(here);
  const WideString local_folder = utf8_to_wide(here.string() + "/");
  for (const auto kind : {TYOXProcessType::ptCopy, TYOXProcessType::ptMove}) {
    for (const WideString name : {u"one.txt", u"folder"}) {
      SCOPED_TRACE(static_cast<int>(kind));
      SCOPED_TRACE(wide_to_utf8(name));
      ScriptedHost host;
      auto p = operation(host, kind, &m_files, local_folder + name, local_folder, 0, u"dav://127.0.0.1/");
      run(*p, host);
      EXPECT_EQ(host.errors, std::vector<WideString>{u"This location makes no transfers"});
      EXPECT_EQ(host.kinds, std::vector<std::uint8_t>{kSourceError});
      EXPECT_EQ(tree(www), served_before);
      EXPECT_EQ(tree(here), sources_before);
    }
  }
}

TEST_F(DavInterop, AWrongPasswordSaysSo) {
  auto server = dav("not-the-password");
  server->connect();
  EXPECT_TRUE(server->search_results.empty());
  EXPECT_FALSE(server->connected);
  EXPECT_EQ(server->last_error_text(),
            u"Unable to connect to <b>dav://127.0.0.1</b> the server refused the user name or password (401)");
  EXPECT_FALSE(server->file_exists(u"dav://127.0.0.1/a.txt"));
  expect_no_password(*server);
  EXPECT_EQ(wide_to_utf8(server->last_error_text()).find("not-the-password"), std::string::npos);
}

TEST_F(DavInterop, ALargeFolderListsWholeAndOneOverTheLimitSaysSo) {
  // 12,000 entries: a reply of several MiB, listed whole.
  for (int i = 0; i < 12000; ++i) std::ofstream(www / ("entry-with-a-longer-name-" + std::to_string(i) + ".txt"));
  auto server = dav();
  server->connect();
  EXPECT_TRUE(server->connected);
  EXPECT_EQ(server->search_results.size(), 12003u) << wide_to_utf8(server->last_error_text());
  // Over the limit (lowered here so the folder need not be huge): the reason
  // shows, nothing is listed in part.
  testing::ScopedSwitch<std::size_t> limit(platform::dav_reply_limit, std::size_t{1} << 20);
  auto capped = dav();
  capped->connect();
  EXPECT_TRUE(capped->search_results.empty());
  EXPECT_EQ(capped->last_error_text(),
            u"Unable to navigate to <b>dav://127.0.0.1</b> the folder's listing is larger than 1 MiB");
}

TEST_F(DavInterop, PlainHttpNeedsTheLocationsConsent) {
  auto refused = dav(kPassword, u"dav://http://127.0.0.1");
  refused->connect();
  EXPECT_TRUE(refused->search_results.empty());
  EXPECT_EQ(refused->last_error_text(), u"Unable to connect to <b>dav://http://127.0.0.1</b> TLS required");
  // With consent the request goes out (here to a TLS port, which answers
  // it with an error of its own).
  auto allowed = dav(kPassword, u"dav://http://127.0.0.1", true);
  EXPECT_FALSE(allowed->file_exists(u"dav://http://127.0.0.1/a.txt"));
  EXPECT_NE(allowed->last_error_text(), u"TLS required");
  EXPECT_FALSE(allowed->last_error_text().empty());
}

}  // namespace
}  // namespace nelvo::fs::test
