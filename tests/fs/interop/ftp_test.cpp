// The FTP location against pyftpdlib on loopback: explicit TLS with the
// test's own CA, transfers through the worker, listings, changes and the
// refusals (plain FTP, a wrong host name, an untrusted CA, a wrong password).
#include <cstring>
#include <set>

#include "platform/ftp.h"

#include "fs/remote_fixture.h"
#include "remote_interop.h"
#include "support/remote_servers.h"
#include "support/certs.h"

namespace nelvo::fs::test {
namespace {

// Runs a TLS server over the served() folder for each test. Because that folder is on the local
// disk, the tests can prepare and check the server's files directly, without going through the
// client.
class FtpInterop : public RemoteInterop {
 protected:
  FtpInterop() {
    const auto cert = m_ca->issue("ftp", {"127.0.0.1"});
    m_server = std::make_unique<testing::FtpServer>(served(), kPassword, cert.cert, cert.key);
    stdfs::create_directories(served() / "up");
  }
  AdapterPtr ftp(const std::string& password = kPassword) {
    return location("FTP", u"ftp://127.0.0.1", m_server->port(), password);
  }
  // Held by pointer so that a test can destroy the server for good with reset(); stop() and
  // start() instead interrupt one that comes back.
  std::unique_ptr<testing::FtpServer> m_server;
};

TEST_F(FtpInterop, FilesGoUpAndComeBackByteExact) {
  auto server = ftp();
  ASSERT_TRUE(server);
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  // The sizes cover no data at all, a single byte, one byte more than 1 MiB, so that the last
  // block is a short one, and a long transfer of 20 MiB.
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
      // A position above 0 puts the pause in the middle of the transfer. The flag allows one pause
      // only; without it the first report after resuming would pause the copy again.
      if (!paused && p.Shared().remote_position > 0) {
        p.SetPaused(true);
        paused = true;
      }
    };
    auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(m_dir.path().string() + "/"),
                  static_cast<std::int64_t>(bytes.size()), u"ftp://127.0.0.1/up/");
    // Counts the looks taken while the process is paused; the 200th lets it go on.
    int looks = 0;
    // A set keeps distinct positions only, so a single entry after 200 looks means that no byte
    // was reported during the pause.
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
    // Compared inside EXPECT_TRUE so that a mismatch does not print 8 MiB of bytes.
    EXPECT_TRUE(read_file(served() / "up/big.bin") == bytes);
  }
  // Cancelled at the first report: at most the report in hand follows.
  expect_cancel_stops(*server, u"ftp://127.0.0.1/up/big.bin", u"ftp://127.0.0.1/up/", bytes.size());
}

TEST_F(FtpInterop, ACutTransferTriedAgainArrivesWhole) {
  auto server = ftp();
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  // The expected text ends in a blank because the reason for the failure follows it.
  retry_after_cut(*server, u"ftp://127.0.0.1", [&] { m_server->stop(); }, [&] { m_server->start(); },
                  u"Unable to connect to <b>ftp://127.0.0.1</b> ");
}

TEST_F(FtpInterop, FolderTreesAndUtf8NamesRoundTrip) {
  auto server = ftp();
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  tree_round_trip(*server, u"ftp://127.0.0.1");
}

TEST_F(FtpInterop, AServerWithoutUtf8RefusesThoseNamesAlone) {
  // The server does not offer UTF-8: a name beyond ASCII is refused with an
  // error for that file alone, never stored under another name.
  const auto cert = m_ca->issue("ascii", {"127.0.0.1"});
  // The folder must be there before the server that serves it is started.
  stdfs::create_directories(m_dir.path() / "ascii/up");
  testing::FtpServer ascii(m_dir.path() / "ascii", kPassword, cert.cert, cert.key, true);
  auto server = location("FTP", u"ftp://127.0.0.1", ascii.port());
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  // The two plain names show that the refused one does not stop the rest of the folder.
  const stdfs::path source = m_dir.path() / "source" / "mixed";
  write_file(source / "a.txt", "a");
  write_file(source / "日本.txt", "nihon");
  write_file(source / "z.txt", "z");
  ScriptedHost host;
  // The second path is the parent of the copied folder, so the part below it, "mixed", is what
  // appears under up/.
  auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"), 0,
                u"ftp://127.0.0.1/up/");
  run(*p, host);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_NE(host.errors[0].find(u"日本.txt"), WideString::npos) << wide_to_utf8(host.errors[0]);
  std::set<std::string> stored;
  // Read from the disk and not through a listing, so a file stored under a garbled name would show
  // up here.
  for (const auto& e : stdfs::directory_iterator(m_dir.path() / "ascii/up/mixed")) stored.insert(e.path().filename());
  EXPECT_EQ(stored, (std::set<std::string>{"a.txt", "z.txt"}));
}

TEST_F(FtpInterop, ListingsAndChangesMatchTheServer) {
  write_file(served() / "one blank.txt", "12345");
  write_file(served() / "two  blanks.txt", "1");
  write_file(served() / ".dot", "..");
  stdfs::create_directories(served() / "sub");
  auto server = ftp();
  server->search(u"ftp://127.0.0.1/");
  std::map<WideString, std::pair<bool, std::int64_t>> listed;
  // A folder's size is set to 0 on both sides, since the number a server lists for a folder says
  // nothing comparable.
  for (const auto& r : server->search_results) listed[r.path] = {r.is_folder, r.is_folder ? 0 : r.size};
  std::map<WideString, std::pair<bool, std::int64_t>> on_disk;
  for (const auto& e : stdfs::directory_iterator(served())) {
    // The dot file may be missing from the listing, but if it is listed it has to match like the
    // others.
    if (e.path().filename().string() == ".dot" && !listed.count(u".dot")) continue;  // servers may hide dot files
    on_disk[utf8_to_wide(e.path().filename().string())] = {e.is_directory(),
                                                           e.is_directory() ? 0 : static_cast<std::int64_t>(e.file_size())};
  }
  EXPECT_EQ(listed, on_disk);

  const WideString at = u"ftp://127.0.0.1/";
  // Each check answers for its own kind: an existing folder is not a file, and an existing file is
  // not a folder.
  EXPECT_TRUE(server->file_exists(at + u"one blank.txt"));
  EXPECT_FALSE(server->file_exists(at + u"sub"));
  EXPECT_TRUE(server->directory_exists(at + u"sub"));
  EXPECT_FALSE(server->directory_exists(at + u"one blank.txt"));
  // The changing calls return 0 on success and -1 on failure.
  EXPECT_EQ(server->make_directory(at + u"made"), 0);
  EXPECT_TRUE(stdfs::is_directory(served() / "made"));
  // The new name lies in another folder, so a rename also serves as a move.
  EXPECT_EQ(server->rename_file(at + u"one blank.txt", at + u"made/moved.txt"), 0);
  EXPECT_EQ(read_file(served() / "made/moved.txt"), "12345");
  EXPECT_EQ(server->rename_folder(at + u"made", at + u"made2"), 0);
  // The file goes first, so that the folder is empty when it is removed.
  EXPECT_EQ(server->delete_file(at + u"made2/moved.txt"), 0);
  EXPECT_EQ(server->remove_directory(at + u"made2"), 0);
  EXPECT_FALSE(stdfs::exists(served() / "made2"));
  // A missing file: false, and the server's own words.
  EXPECT_EQ(server->delete_file(at + u"missing.txt"), -1);
  EXPECT_NE(server->last_error_text().find(u"No such file"), WideString::npos) << wide_to_utf8(server->last_error_text());
  EXPECT_EQ(server->rename_file(at + u"missing.txt", at + u"other.txt"), -1);
  expect_no_password(*server);
  // "No" from an existence check is an answer, not an error to show.
  (void)reported();
  // Whatever was reported up to here has been discarded, so the last check speaks for these two
  // calls alone.
  EXPECT_FALSE(server->directory_exists(at + u"missing"));
  EXPECT_FALSE(server->file_exists(at + u"missing.txt"));
  EXPECT_TRUE(reported().empty());
}

TEST_F(FtpInterop, RefusalsSayWhyAndNeverShowThePassword) {
  // A wrong password.
  auto wrong = ftp("not-the-password");
  // A failed connect does not throw; the outcome is read from connected and last_error_text().
  wrong->connect();
  EXPECT_FALSE(wrong->connected);
  // rfind with position 0 tries only the start of the text, which makes it a test for a prefix.
  EXPECT_EQ(wrong->last_error_text().rfind(u"Unable to connect to <b>ftp://127.0.0.1</b> ", 0), 0u)
      << wide_to_utf8(wrong->last_error_text());
  EXPECT_EQ(wide_to_utf8(wrong->last_error_text()).find("not-the-password"), std::string::npos);

  // A plain-only server: refused unless the location allows plain transport.
  stdfs::create_directories(m_dir.path() / "plain");
  write_file(m_dir.path() / "plain/p.txt", "p");
  // Without a certificate and key the server speaks plain FTP only.
  testing::FtpServer plain(m_dir.path() / "plain", kPassword);
  auto refused = location("FTP", u"ftp://127.0.0.1", plain.port());
  refused->connect();
  EXPECT_FALSE(refused->connected);
  EXPECT_EQ(refused->last_error_text(), u"Unable to connect to <b>ftp://127.0.0.1</b> TLS required");
  auto allowed = location("FTP", u"ftp://127.0.0.1", plain.port(), kPassword, true);
  allowed->connect();
  ASSERT_TRUE(allowed->connected);
  // Connecting also lists the root folder, so the results are filled without a search.
  ASSERT_EQ(allowed->search_results.size(), 1u);
  EXPECT_EQ(allowed->search_results[0].path, u"p.txt");

  // Certificates: one for another host name, one from a CA nobody trusts.
  const auto other_name = m_ca->issue("other", {"other.example"});
  stdfs::create_directories(m_dir.path() / "ca2");
  testing::TestCa stranger(m_dir.path() / "ca2", "Stranger CA");
  const auto untrusted = stranger.issue("untrusted", {"127.0.0.1"});
  // Each certificate is wrong in one way only: the first has a trusted CA but another host name,
  // the second the right name but an unknown CA. Each check therefore has to refuse on its own.
  for (const auto& cert : {other_name, untrusted}) {
    testing::FtpServer server(served(), kPassword, cert.cert, cert.key);
    auto a = location("FTP", u"ftp://127.0.0.1", server.port());
    a->connect();
    EXPECT_FALSE(a->connected) << cert.cert;
    EXPECT_EQ(a->last_error_text().rfind(u"Unable to connect to <b>", 0), 0u);
    expect_no_password(*a);
  }
}

TEST_F(FtpInterop, ASkippedDownloadLeavesNoPartialFile) {
  auto server = ftp();
  skipped_download_leaves_nothing(*server, u"ftp://127.0.0.1", [&] { m_server->stop(); }, [&] { m_server->start(); });
}

TEST_F(FtpInterop, ADownServerIsToldAsSuchBothWays) {
  auto server = ftp();
  // Gone with its listening socket: a connection is refused at once.
  down_server_says_so(*server, u"ftp://127.0.0.1", [&] { m_server.reset(); }, u"Unable to connect to <b>ftp://127.0.0.1</b> ");
}

// The files of an operation go through one login and its TLS session: 500
// files up, and back down, and the server saw a single login.
TEST_F(FtpInterop, AFolderOfManyFilesTakesOneLogin) {
  const stdfs::path source = m_dir.path() / "source" / "many";
  // Every file has its own content, so two files swapped on the way would show in the tree
  // comparison.
  for (int i = 0; i < 500; ++i) write_file(source / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  // This one location serves both copies below, which is what makes a single login possible.
  auto server = ftp();
  {
    ScriptedHost host;
    auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"), 0,
                  u"ftp://127.0.0.1/up/");
    run(*p, host);
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
  }
  EXPECT_EQ(tree(served() / "up" / "many"), tree(source));
  {
    ScriptedHost host;
    // For the way back the server is the source adapter and the target a local folder; on the way
    // up m_files was the source and the FTP side was given by its address.
    auto p = copy(host, server.get(), u"ftp://127.0.0.1/up/many", u"ftp://127.0.0.1/up/", 0, local_root());
    run(*p, host);
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
  }
  EXPECT_EQ(tree(local() / "many"), tree(source));
  const std::string log = m_server->log();
  std::size_t logins = 0;
  // Each search starts one character past the last match, so every login is counted once, and npos
  // ends the loop.
  for (std::size_t at = 0; (at = log.find("logged in", at)) != std::string::npos; ++at) ++logins;
  EXPECT_EQ(logins, 1u);
}

TEST_F(FtpInterop, AnExistingTargetAsksBeforeItIsReplaced) {
  auto server = ftp();
  existing_target_asks(*server, u"ftp://127.0.0.1");
}

TEST_F(FtpInterop, AMoveOntoItselfIsRefusedAndACopyTakesAFreeName) {
  auto server = ftp();
  move_onto_itself_touches_nothing(*server, u"ftp://127.0.0.1");
}

TEST_F(FtpInterop, AFolderCopiedOntoAFolderAsksAboutTheFilesThere) {
  // The helper gets only the address; the location object is kept alive through the call.
  auto server = ftp();
  folder_copy_onto_a_folder_asks(u"ftp://127.0.0.1");
}

TEST_F(FtpInterop, AFolderToADownServerAsksOnce) {
  auto server = ftp();
  down_server_folder_says_so(*server, u"ftp://127.0.0.1", [&] { m_server.reset(); }, u"Unable to connect to <b>ftp://127.0.0.1</b> ");
}

TEST_F(FtpInterop, ADestinationThatIsAFileOrMissingIsToldOnce) {
  auto server = ftp();
  unusable_destination_says_so(*server, u"ftp://127.0.0.1");
}

TEST_F(FtpInterop, AFullDiskDuringADownloadSaysSo) {
  auto server = ftp();
  full_disk_says_so(*server, u"ftp://127.0.0.1");
}

// The client's replies stay in step with its commands after any command
// the server refused: uploads, renames, folders and deletes into a file or
// a missing folder, each followed by calls that must get their own answers.
TEST_F(FtpInterop, TheClientStaysInStepAfterRefusedCommands) {
  // As blk is a plain file, no path below it can exist or be made, so the server has to refuse
  // every command that uses one.
  write_file(served() / "fx" / "blk", "a file, not a folder");
  write_file(served() / "real.txt", "real");
  platform::FtpSettings settings;
  settings.host = "127.0.0.1";
  settings.port = m_server->port();
  settings.username = "alice";
  settings.password = kPassword;
  settings.extra_ca_file = m_ca->root_cert().string();
  // The client is driven directly, without a location, so that the answer to each single command
  // can be checked.
  platform::FtpClient client(settings);
  ASSERT_TRUE(client.open());
  const std::string body = "bytes";
  // Makes a reader that hands out body piece by piece and moves the caller's at along; with room
  // for 3 bytes it returns 3, then 2, then 0 for the end. The reader holds at by reference, so at
  // must outlive the upload and be 0 before the next one.
  auto source = [&](std::size_t& at) {
    return [&](char* buffer, std::size_t size) {
      const std::size_t n = std::min(size, body.size() - at);
      std::memcpy(buffer, body.data() + at, n);
      at += n;
      return n;
    };
  };
  // Makes four kinds of call whose right answers are known. If a leftover reply from a refused
  // command were still waiting, one of these calls would read it as its own and give a wrong
  // answer or an error.
  auto still_in_step = [&](int round) {
    SCOPED_TRACE(round);
    auto file = client.file_exists("/real.txt");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(*file);
    auto folder = client.directory_exists("/fx");
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_TRUE(*folder);
    std::string got;
    auto down = client.download("/real.txt", [&](std::string_view b) { got += b; return true; }, {});
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(got, "real");
    std::size_t at = 0;
    // The round number gives each upload a fresh name, so a file from an earlier round can't pass
    // for this one.
    const std::string name = "/up/r" + std::to_string(round);
    bool stored = false;
    auto up = client.upload(name + ".part", body.size(), source(at), {}, name, stored);
    ASSERT_TRUE(up) << up.error().message;
    // Reading the final name shows both that the bytes arrived and that the .part file was
    // renamed.
    EXPECT_EQ(read_file(served() / "up" / ("r" + std::to_string(round))), body);
  };
  int round = 0;
  // As a folder's files went up into the file: a check, the refused upload
  // and the removal of its partial file, file after file.
  for (int i = 0; i < 13; ++i) {
    const std::string target = "/fx/blk/dir10/f" + std::to_string(i);
    auto there = client.file_exists(target);
    // Two results in one: the question itself must succeed, and its answer must be no. Nothing
    // there is not an error, even below a path that is a file.
    ASSERT_TRUE(there) << there.error().message;
    EXPECT_FALSE(*there);
    std::size_t at = 0;
    bool stored = false;
    auto up = client.upload("/fx/blk/dir10/.f.part", body.size(), source(at), {}, target, stored);
    ASSERT_FALSE(up);
    // EPSV asks the server for a data connection. An error that names it would mean the failure
    // was pinned on that step and not on the refused upload.
    EXPECT_EQ(up.error().message.find("EPSV"), std::string::npos) << up.error().message;
    // The refused upload stored nothing, so there is no partial file to remove.
    EXPECT_FALSE(client.remove_file("/fx/blk/dir10/.f.part"));
  }
  still_in_step(++round);
  // Each pass sends seven commands that can't succeed or find anything and checks the client after
  // every one, so three passes run rounds 2 to 22 and also catch a slip that builds up slowly.
  for (int i = 0; i < 3; ++i) {
    std::size_t at = 0;
    bool stored = false;
    EXPECT_FALSE(client.upload("/fx/blk/dir10/.f.part", body.size(), source(at), {}, "/fx/blk/dir10/f", stored));
    still_in_step(++round);
    // The refused upload may already have read from the source, so the position is wound back.
    at = 0;
    // This form passes no final name, so the upload is tried without a rename to follow.
    EXPECT_FALSE(client.upload("/nope/.f.part", body.size(), source(at), {}));
    still_in_step(++round);
    EXPECT_FALSE(client.make_directory("/fx/blk/dir10"));
    still_in_step(++round);
    EXPECT_FALSE(client.rename("/missing", "/other"));
    still_in_step(++round);
    EXPECT_FALSE(client.remove_file("/missing"));
    still_in_step(++round);
    EXPECT_FALSE(client.download("/fx/blk/x", [](std::string_view) { return true; }, {}));
    still_in_step(++round);
    auto none = client.file_exists("/fx/blk/x");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    still_in_step(++round);
  }
  // None of the refused commands may have replaced or changed the file that stood in their way.
  EXPECT_EQ(read_file(served() / "fx" / "blk"), "a file, not a folder");
}

}  // namespace
}  // namespace nelvo::fs::test
