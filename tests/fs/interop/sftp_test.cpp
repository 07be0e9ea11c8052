// The SFTP location against rclone's SFTP server on loopback: host keys in
// "known_hosts", transfers through the worker, listings and changes.
#include <set>

#include "fs/remote_fixture.h"
#include "remote_interop.h"
#include "support/remote_servers.h"

namespace nelvo::fs::test {
namespace {

// Drives the SFTP adapter from one side and looks at the served folder on disk from the other, so
// a result is checked against real files and not against the adapter's own word. The fixture
// starts a server before a test body runs; a test then builds adapters with sftp(), connects them
// or leaves that to the first operation, and runs transfers whose errors gather in a ScriptedHost.
// Tests that stop the server start a new one on the old port with the old key file, because
// existing adapters keep their port and known_hosts ties the address to the key. Longer scenarios
// live in RemoteInterop and get the address and stop or start callbacks from here.
class SftpInterop : public RemoteInterop {
 protected:
  SftpInterop() {
    // The callback reads answer at the moment of the question, not when it is installed, so a test
    // can flip the flag between two connections. Host and fingerprint end up in one string, which
    // is why the host key test searches for "SHA256:" inside an entry and not at its start.
    set_host_key_confirm([this](const WideString& host, const WideString& fingerprint) {
      asked.push_back(host + u" " + fingerprint);
      return answer;
    });
    // The key file and the rclone folder lie outside the served folder. Were they inside,
    // comparisons of tree(served()) would see files that no test wrote.
    m_server = std::make_unique<testing::SftpServer>(served(), kPassword, m_dir.path() / "hostkey", m_dir.path() / "rclone");
    // The upload destination of several tests, which has to exist before a copy starts. Listings
    // of the served root contain it too, so comparisons must expect it.
    stdfs::create_directories(served() / "up");
  }
  // Builds the adapter without connecting it. The port is read from the running server here, so
  // call this while m_server is set; after reset() the pointer is null.
  AdapterPtr sftp(const std::string& password = kPassword) {
    return location("SFTP", u"sftp://127.0.0.1", m_server->port(), password);
  }
  stdfs::path known_hosts() { return stdfs::path(wide_to_utf8(m_files.data_folder())) / "known_hosts"; }

  // One entry per question, in order. Its size is the proof that a known key, or a changed one,
  // raised no question.
  std::vector<WideString> asked;
  // True by default, so a test that is not about host keys gets past the unknown key on its first
  // connection.
  bool answer = true;
  // Held by pointer so that a test can stop the server with reset() and later put another one in
  // its place.
  std::unique_ptr<testing::SftpServer> m_server;
};

TEST_F(SftpInterop, FilesGoUpAndComeBackByteExact) {
  auto server = sftp();
  server->connect();
  // An ASSERT, since without a session the transfers below would fail one after another and hide
  // the real cause, which is the text printed here.
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  round_trip(*server, u"sftp://127.0.0.1", "empty.bin", "");
  round_trip(*server, u"sftp://127.0.0.1", "one.bin", "x");
  // (1 << 20) + 1 is 1,048,577 bytes, one byte past a MiB, so a loss at the end of a full block
  // would show. The sizes before it cover no byte and a single byte; the next is 20,971,520.
  round_trip(*server, u"sftp://127.0.0.1", "mib.bin", random_bytes((1 << 20) + 1, 1));
  round_trip(*server, u"sftp://127.0.0.1", "twenty.bin", random_bytes(20 << 20, 2));
}

// Pauses a download once some bytes have moved, looks at it 200 times while it stands still, then
// lets it go on. A single position over those looks shows that the pause holds, and the final
// comparison shows that resuming neither skips nor repeats bytes.
TEST_F(SftpInterop, APausedTransferResumesAndACancelledOneStops) {
  auto server = sftp();
  const std::string bytes = random_bytes(8 << 20, 3);
  write_file(served() / "up/big.bin", bytes);
  {
    // Declared before the operation, so the operation is destroyed first and does not outlive the
    // host it reports to.
    ScriptedHost host;
    bool paused = false;
    host.on_published = [&](TFileProcess& p) {
      // The paused flag lets this happen once. Without it, the first report after resuming would
      // pause again, and nothing would release it, since looks has by then gone past 200.
      if (!paused && p.Shared().remote_position > 0) {
        p.SetPaused(true);
        paused = true;
      }
    };
    auto p = copy(host, server.get(), u"sftp://127.0.0.1/up/big.bin", u"sftp://127.0.0.1/up/",
                  static_cast<std::int64_t>(bytes.size()), local_root());
    int looks = 0;
    std::set<std::int64_t> positions;
    run(*p, host, [&] {
      if (!p->Shared().paused) return;
      // A set keeps distinct positions: 200 looks at a transfer that really stands still leave one
      // element. The check for exactly 1 also fails if the pause was not seen at all, when the set
      // stays empty.
      positions.insert(p->Shared().remote_position);
      if (++looks == 200) p->SetPaused(false);
    });
    EXPECT_TRUE(paused);
    EXPECT_EQ(positions.size(), 1u);
    EXPECT_TRUE(host.errors.empty());
    // Compared inside EXPECT_TRUE and not with EXPECT_EQ, so a mismatch does not print 8 MiB of
    // random bytes.
    EXPECT_TRUE(read_file(local() / "big.bin") == bytes);
    // Removed so that the finished copy cannot be mistaken for something the cancelled transfer
    // left behind.
    stdfs::remove(local() / "big.bin");
  }
  expect_cancel_stops(*server, u"sftp://127.0.0.1/up/big.bin", u"sftp://127.0.0.1/up/", bytes.size());
}

TEST_F(SftpInterop, ACutTransferTriedAgainArrivesWhole) {
  auto server = sftp();
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  // Read while the server runs: the restart callback is called after reset(), when m_server is
  // null and cannot tell its port.
  const std::uint16_t port = m_server->port();
  retry_after_cut(
      *server, u"sftp://127.0.0.1", [&] { m_server.reset(); },
      [&] {
        // The old key file is needed as well as the old port. With another key the second try
        // would be refused as a changed host key.
        m_server = std::make_unique<testing::SftpServer>(served(), kPassword, m_dir.path() / "hostkey",
                                                         m_dir.path() / "rclone", port);
      },
      u"SFTP connection failed with message [");
}

TEST_F(SftpInterop, FolderTreesAndUtf8NamesRoundTrip) {
  auto server = sftp();
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  tree_round_trip(*server, u"sftp://127.0.0.1");
}

TEST_F(SftpInterop, ANameTheServerCannotHoldFailsThatFileAlone) {
  auto server = sftp();
  server->connect();
  ASSERT_TRUE(server->connected) << wide_to_utf8(server->last_error_text());
  // The helper gets the address but no adapter: the operation finds its destination among the
  // defined locations by that address.
  refused_name_fails_alone(u"sftp://127.0.0.1");
}

TEST_F(SftpInterop, ASessionTheServerDroppedIsOpenedAgain) {
  write_file(served() / "here.txt", "here");
  auto server = sftp();
  server->connect();
  ASSERT_TRUE(server->connected);
  const std::uint16_t port = m_server->port();
  m_server.reset();
  // The first call finds the session gone and fails; the server back, the
  // next calls go through a new session.
  EXPECT_FALSE(server->file_exists(u"sftp://127.0.0.1/here.txt"));
  m_server = std::make_unique<testing::SftpServer>(served(), kPassword, m_dir.path() / "hostkey", m_dir.path() / "rclone",
                                                   port);
  EXPECT_TRUE(server->file_exists(u"sftp://127.0.0.1/here.txt")) << wide_to_utf8(server->last_error_text());
  EXPECT_TRUE(server->connected);
  // A change has to go through the new session as well as a lookup. It is confirmed on disk, since
  // 0 is just what the adapter claims.
  EXPECT_EQ(server->make_directory(u"sftp://127.0.0.1/made"), 0);
  EXPECT_TRUE(stdfs::is_directory(served() / "made"));
}

TEST_F(SftpInterop, ListingsAndChangesMatchTheServer) {
  // Names with one blank and with two in a row have to come back unchanged; a listing that
  // shortened runs of blanks would differ from the names on disk.
  write_file(served() / "one blank.txt", "12345");
  write_file(served() / "two  blanks.txt", "1");
  write_file(served() / ".hidden", "..");
  stdfs::create_directories(served() / "sub");
  auto server = sftp();
  // The listing shown (the first one, on connecting) leaves hidden names out;
  // an operation's listing of the same folder carries them.
  server->connect();
  // Copied out before search() runs, since that call fills the same search_results. Keyed by name,
  // so the order in which the server lists entries does not matter.
  std::map<WideString, std::pair<bool, std::int64_t>> listed;
  for (const auto& r : server->search_results) listed[r.path] = {r.is_folder, r.size};
  server->search(u"sftp://127.0.0.1/");
  std::set<WideString> searched;
  for (const auto& r : server->search_results) searched.insert(r.path);
  EXPECT_TRUE(searched.contains(u".hidden"));
  // An operation that walked into "." or ".." would enter the same folder again or climb out of
  // it, so neither may reach the results.
  EXPECT_FALSE(searched.contains(u".") || searched.contains(u".."));
  std::map<WideString, std::pair<bool, std::int64_t>> on_disk;
  for (const auto& e : stdfs::directory_iterator(served())) {
    const std::string name = e.path().filename().string();
    // Expected here are "one blank.txt", "two  blanks.txt", "sub" and "up". The size is 0 even for
    // "one blank.txt", which holds 5 bytes; names with a leading dot are left out to match the
    // shown listing.
    if (name.front() != '.') on_disk[utf8_to_wide(name)] = {e.is_directory(), 0};  // sizes are always 0 here
  }
  EXPECT_EQ(listed, on_disk);

  const WideString at = u"sftp://127.0.0.1/";
  // The two checks tell files from folders: a path that exists as the other kind counts as
  // missing.
  EXPECT_TRUE(server->file_exists(at + u"one blank.txt"));
  EXPECT_FALSE(server->file_exists(at + u"sub"));
  EXPECT_TRUE(server->directory_exists(at + u"sub"));
  EXPECT_FALSE(server->directory_exists(at + u"one blank.txt"));
  // From here on a step needs the one before it: "made" receives the file, is renamed to "made2"
  // with the file inside, and is emptied before it is removed. One failure therefore brings
  // further ones with it.
  EXPECT_EQ(server->make_directory(at + u"made"), 0);
  EXPECT_TRUE(stdfs::is_directory(served() / "made"));
  EXPECT_EQ(server->rename_file(at + u"one blank.txt", at + u"made/moved.txt"), 0);
  EXPECT_EQ(read_file(served() / "made/moved.txt"), "12345");
  EXPECT_EQ(server->rename_folder(at + u"made", at + u"made2"), 0);
  EXPECT_EQ(server->delete_file(at + u"made2/moved.txt"), 0);
  EXPECT_EQ(server->remove_directory(at + u"made2"), 0);
  EXPECT_FALSE(stdfs::exists(served() / "made2"));
  // A failed delete returns -1; the reason has to be read from last_error_text().
  EXPECT_EQ(server->delete_file(at + u"missing.txt"), -1);
  EXPECT_NE(server->last_error_text().find(u"No such file"), WideString::npos) << wide_to_utf8(server->last_error_text());
  expect_no_password(*server);
  // The adapter works from the home folder the server reported.
  EXPECT_FALSE(static_cast<tfs_sftp_adapter*>(server.get())->home_folder.empty());
}

// Two servers whose addresses begin alike, the shorter registered first: a
// path on the second goes to the second.
TEST_F(SftpInterop, APathGoesToTheServerItsUriNames) {
  const stdfs::path other = m_dir.path() / "served10";
  stdfs::create_directories(other);
  // Another loopback address with its own key file and rclone folder. Port 0 leaves the choice of
  // a free port open, so the location below asks second.port() for the result.
  testing::SftpServer second(other, kPassword, m_dir.path() / "hostkey10", m_dir.path() / "rclone10", 0, "127.0.0.10");
  auto first = sftp();
  auto tenth = location("SFTP", u"sftp://127.0.0.10", second.port());
  const stdfs::path source = m_dir.path() / "source" / "x";
  write_file(source, "to the tenth");
  ScriptedHost host;
  auto p = copy(host, &m_files, utf8_to_wide(source.string()), utf8_to_wide(source.parent_path().string() + "/"), 12,
                u"sftp://127.0.0.10/");
  run(*p, host);
  EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
  EXPECT_EQ(read_file(other / "x"), "to the tenth");
  // Nothing but the folder made by the fixture is on the first server, so the file did not land
  // there either.
  EXPECT_EQ(tree(served()), (std::map<std::string, std::string>{{"up", "<folder>"}}));
}

// Hidden files and folders go with the folder that holds them: copied,
// downloaded and moved, all of them arrive, and a moved folder is gone.
TEST_F(SftpInterop, HiddenNamesTravelWithTheirFolder) {
  // Covers a plain file, a hidden file, a file in a hidden folder and a hidden file in a plain
  // folder. The four contents must differ, because the download check below tells the files apart
  // by their bytes.
  const std::map<std::string, std::string> files = {
      {"plain.txt", "plain"}, {".hidden", "hidden"}, {".dot folder/inner.txt", "inner"}, {"sub/.deep", "deep"}};
  auto make = [&] {
    for (const auto& [name, bytes] : files) write_file(served() / "box" / name, bytes);
  };
  make();
  // Taken from disk before the first transfer, as the move at the end deletes the source.
  const auto expected = tree(served() / "box");
  auto server = sftp();
  {
    ScriptedHost host;
    auto p = copy(host, server.get(), u"sftp://127.0.0.1/box", u"sftp://127.0.0.1/", 0, local_root());
    run(*p, host);
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
    EXPECT_EQ(tree(local() / "box"), expected);
    // Clears the target so the later transfers of the same folder meet no existing files, which
    // would raise questions.
    stdfs::remove_all(local() / "box");
  }
  {
    // Within the server, relayed through this computer.
    ScriptedHost host;
    auto p = copy(host, server.get(), u"sftp://127.0.0.1/box", u"sftp://127.0.0.1/", 0, u"sftp://127.0.0.1/up/");
    run(*p, host);
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
    EXPECT_EQ(tree(served() / "up" / "box"), expected);
  }
  {
    std::set<std::string> ready;
    // Reads the file as soon as its path is reported, collecting contents and not names.
    m_files.on_download_ready = [&](const WideString& path) {
      ready.insert(read_file(wide_to_utf8(path)));
    };
    ScriptedHost host;
    auto p = operation(host, TYOXProcessType::ptDownload, server.get(), u"sftp://127.0.0.1/box", u"sftp://127.0.0.1/",
                       0, local_root());
    run(*p, host);
    // The callback refers to ready, which ends with this block while m_files lives on, so it has
    // to be taken off here.
    m_files.on_download_ready = nullptr;
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
    // Each file arrives under a cache name of its own: known by its bytes.
    EXPECT_EQ(ready, (std::set<std::string>{"plain", "hidden", "inner", "deep"}));
    stdfs::remove_all(local() / "box");
  }
  {
    ScriptedHost host;
    // The move comes last because it removes the folder that the other transfers read.
    auto p = operation(host, TYOXProcessType::ptMove, server.get(), u"sftp://127.0.0.1/box", u"sftp://127.0.0.1/", 0,
                       local_root());
    run(*p, host);
    for (const auto& e : host.errors) ADD_FAILURE() << wide_to_utf8(e);
    EXPECT_EQ(tree(local() / "box"), expected);
    EXPECT_FALSE(stdfs::exists(served() / "box"));
  }
}

// The server restarted between two operations: the first operation after
// it goes through on a new session, with no error, each kind of transfer.
TEST_F(SftpInterop, TheFirstOperationAfterARestartGoesThrough) {
  const std::uint16_t port = m_server->port();
  // The reset() must stay a step of its own. In a plain assignment the new server would be built
  // before the old one is destroyed, and both would want the same port.
  auto restart = [&] {
    m_server.reset();
    m_server = std::make_unique<testing::SftpServer>(served(), kPassword, m_dir.path() / "hostkey",
                                                     m_dir.path() / "rclone", port);
  };
  // The files hold 1000 'a', 1001 'b' and 1002 'c', so a swapped, shortened or doubled file
  // changes the tree.
  for (int i = 0; i < 3; ++i) write_file(served() / "folder" / ("f" + std::to_string(i)), std::string(1000 + i, 'a' + i));
  write_file(served() / "file.bin", random_bytes((1 << 20) + 5, 4));
  const stdfs::path up = m_dir.path() / "source" / "upfolder";
  for (int i = 0; i < 3; ++i) write_file(up / ("u" + std::to_string(i)), std::string(500 + i, 'k'));
  write_file(m_dir.path() / "source" / "up.bin", random_bytes(70000, 5));
  auto server = sftp();
  server->connect();
  ASSERT_TRUE(server->connected);
  const WideString at = u"sftp://127.0.0.1/";
  const WideString here = utf8_to_wide((m_dir.path() / "source").string() + "/");
  // One transfer with its source adapter and its own check. The checks capture local variables by
  // reference and are called in the loop below, while those still exist.
  struct Step {
    const char* name;
    tfs_nelvo_adapter* adapter;
    WideString path, folder, destination;
    std::function<void()> check;
  };
  const std::vector<Step> steps = {
      {"folder download", server.get(), at + u"folder", at, local_root(),
       [&] { EXPECT_EQ(tree(local() / "folder"), tree(served() / "folder")); }},
      {"folder upload", &m_files, here + u"upfolder", here, at + u"up/",
       [&] { EXPECT_EQ(tree(served() / "up" / "upfolder"), tree(up)); }},
      {"file download", server.get(), at + u"file.bin", at, local_root(),
       [&] { EXPECT_TRUE(read_file(local() / "file.bin") == read_file(served() / "file.bin")); }},
      {"file upload", &m_files, here + u"up.bin", here, at + u"up/",
       [&] { EXPECT_TRUE(read_file(served() / "up" / "up.bin") == read_file(m_dir.path() / "source" / "up.bin")); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Restarted before each step, so the step meets a session that the server dropped and not one
    // that the step before had already renewed.
    restart();
    ScriptedHost host;
    // The size passed is 0 for the files too; the checks compare contents, so the transfer has to
    // run to the real end of the file.
    auto p = copy(host, step.adapter, step.path, step.folder, 0, step.destination);
    run(*p, host);
    EXPECT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors.empty() ? WideString() : host.errors[0]);
    step.check();
  }
  // Nothing failed, so nothing was reported either (no stale status of an
  // earlier call, no "No such file" for a target that is not there yet).
  EXPECT_EQ(reported(), std::vector<WideString>{});
}

TEST_F(SftpInterop, ASkippedDownloadLeavesNoPartialFile) {
  auto server = sftp();
  const std::uint16_t port = m_server->port();
  skipped_download_leaves_nothing(
      *server, u"sftp://127.0.0.1", [&] { m_server.reset(); },
      [&] {
        m_server = std::make_unique<testing::SftpServer>(served(), kPassword, m_dir.path() / "hostkey",
                                                         m_dir.path() / "rclone", port);
      });
}

TEST_F(SftpInterop, ADownServerIsToldAsSuchBothWays) {
  auto server = sftp();
  // The server stays down to the end of the test, so there is no start callback. The expected text
  // stops at the bracket because the wording after it depends on the kind of failure.
  down_server_says_so(*server, u"sftp://127.0.0.1", [&] { m_server.reset(); }, u"SFTP connection failed with message [");
}

// With only sftp://127.0.0.1 defined, a copy or move to sftp://127.0.0.11/
// names no location: refused once, before anything is looked at, made or
// deleted; nothing lands under the current folder (where such a path would
// name a folder "sftp:").
TEST_F(SftpInterop, ADestinationNoLocationNamesIsRefusedWhole) {
  auto server = sftp();
  const stdfs::path here = m_dir.path() / "source";
  // Twelve files of 1 to 12 bytes plus one in a subfolder: refusing file by file would give 13
  // errors where exactly one is expected below.
  for (int i = 0; i < 12; ++i) write_file(here / "dir36" / ("f" + std::to_string(i)), std::string(i + 1, 'x'));
  write_file(here / "dir36" / "sub" / "deep", "deep");
  write_file(here / "one.txt", "one");
  write_file(served() / "box" / "a", "a");
  write_file(served() / "box" / "sub" / "b", "b");
  write_file(served() / "file.txt", "file");
  const auto sources_before = tree(here);
  const auto served_before = tree(served());
  const stdfs::path cwd = m_dir.path() / "cwd";
  stdfs::create_directories(cwd);
  // Changes the current folder of the whole process and puts it back when the test ends, also when
  // an ASSERT leaves early. The old folder is saved before the change, and the restore comes
  // before the fixture is destroyed.
  struct InFolder {
    explicit InFolder(const stdfs::path& p) : saved(stdfs::current_path()) { stdfs::current_path(p); }
    ~InFolder() { stdfs::current_path(saved); }
    stdfs::path saved;
  } in_cwd(cwd);
  const WideString local_folder = utf8_to_wide(here.string() + "/");
  const WideString at = u"sftp://127.0.0.1/";
  struct Source {
    const char* name;
    tfs_nelvo_adapter* adapter;
    WideString path, folder;
  };
  const std::vector<Source> sources = {
      {"local file", &m_files, local_folder + u"one.txt", local_folder},
      {"local folder", &m_files, local_folder + u"dir36", local_folder},
      {"remote file", server.get(), at + u"file.txt", at},
      {"remote folder", server.get(), at + u"box", at},
  };
  // Two kinds times four sources make eight runs over the same trees. This works because a refused
  // operation changes nothing, which each run checks against the snapshots; the move is the kind
  // that could lose a source.
  for (const auto kind : {TYOXProcessType::ptCopy, TYOXProcessType::ptMove}) {
    for (const Source& source : sources) {
      SCOPED_TRACE(std::string(kind == TYOXProcessType::ptCopy ? "copy " : "move ") + source.name);
      ScriptedHost host;
      auto p = operation(host, kind, source.adapter, source.path, source.folder, 0, u"sftp://127.0.0.11/");
      run(*p, host);
      // Comparing the whole vector checks the count along with the text: a second error would fail
      // here.
      EXPECT_EQ(host.errors, std::vector<WideString>{u"No location is defined for <b>sftp://127.0.0.11/</b>"});
      EXPECT_EQ(host.kinds, std::vector<std::uint8_t>{kSourceError});
      EXPECT_EQ(tree(here), sources_before);
      EXPECT_EQ(tree(served()), served_before);
      EXPECT_TRUE(stdfs::is_empty(cwd));
      EXPECT_TRUE(stdfs::is_empty(local()));
    }
  }
}

TEST_F(SftpInterop, AnExistingTargetAsksBeforeItIsReplaced) {
  auto server = sftp();
  existing_target_asks(*server, u"sftp://127.0.0.1");
}

// Five connections walk through the cases: key declined, key accepted, key known, key changed, key
// of another type. The number of questions goes 1, 2, 2, 2, 2.
TEST_F(SftpInterop, HostKeysAreAskedForOnceAndAChangedKeyIsRefused) {
  answer = false;
  auto first = sftp();
  first->connect();
  EXPECT_FALSE(first->connected);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find(u"SHA256:"), WideString::npos);
  EXPECT_EQ(first->last_error_text().rfind(u"SFTP connection failed with message [", 0), 0u);
  // A declined key must not be stored. The file may be absent or empty; both mean that nothing was
  // remembered.
  EXPECT_TRUE(!stdfs::exists(known_hosts()) || stdfs::file_size(known_hosts()) == 0);

  answer = true;
  auto second = sftp();
  second->connect();
  EXPECT_TRUE(second->connected) << wide_to_utf8(second->last_error_text());
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_GT(stdfs::file_size(known_hosts()), 0u);
  // Masks out the bit that lets other users read the file; it must be clear.
  EXPECT_EQ(stdfs::status(known_hosts()).permissions() & stdfs::perms::others_read, stdfs::perms::none);
  auto third = sftp();
  third->connect();
  EXPECT_TRUE(third->connected);
  EXPECT_EQ(asked.size(), 2u);  // known now: not asked again

  // The same address with another host key: refused without a question.
  const std::uint16_t port = m_server->port();
  // Both sessions are closed before the server goes, so no open session to the old server remains
  // when the new one takes the port.
  second->disconnect();
  third->disconnect();
  m_server.reset();
  m_server = std::make_unique<testing::SftpServer>(served(), kPassword, m_dir.path() / "hostkey2", m_dir.path() / "rclone2", port);
  auto fourth = sftp();
  fourth->connect();
  EXPECT_FALSE(fourth->connected);
  // The flag answer is still true, so a question here would have accepted the new key. The count
  // staying at 2 shows that the refusal came without asking.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_NE(fourth->last_error_text().find(u"changed"), WideString::npos) << wide_to_utf8(fourth->last_error_text());

  // A key of another type for the same address: changed all the same.
  m_server.reset();
  // A lookup by address and key type together would find no RSA entry, take the host for a new one
  // and ask. The address alone has to decide.
  testing::run_checked({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", (m_dir.path() / "hostkey3").string()});
  m_server = std::make_unique<testing::SftpServer>(served(), kPassword, m_dir.path() / "hostkey3", m_dir.path() / "rclone3", port);
  auto fifth = sftp();
  fifth->connect();
  EXPECT_FALSE(fifth->connected);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_NE(fifth->last_error_text().find(u"changed"), WideString::npos) << wide_to_utf8(fifth->last_error_text());
}

TEST_F(SftpInterop, AWrongPasswordSaysSoWithoutThePassword) {
  auto wrong = sftp("not-the-password");
  wrong->connect();
  EXPECT_FALSE(wrong->connected);
  EXPECT_EQ(wrong->last_error_text().rfind(u"SFTP connection failed with message [", 0), 0u)
      << wide_to_utf8(wrong->last_error_text());
  // Searches for the password this adapter was given, not for kPassword, since that is the one
  // that could slip into the message.
  EXPECT_EQ(wide_to_utf8(wrong->last_error_text()).find("not-the-password"), std::string::npos);
}

TEST_F(SftpInterop, AMoveOntoItselfIsRefusedAndACopyTakesAFreeName) {
  auto server = sftp();
  move_onto_itself_touches_nothing(*server, u"sftp://127.0.0.1");
}

TEST_F(SftpInterop, AFolderCopiedOntoAFolderAsksAboutTheFilesThere) {
  auto server = sftp();
  folder_copy_onto_a_folder_asks(u"sftp://127.0.0.1");
}

TEST_F(SftpInterop, AFolderToADownServerAsksOnce) {
  auto server = sftp();
  // The callback captures the fixture and stops the server when the helper chooses, so server is
  // built first, while the port can still be read.
  down_server_folder_says_so(*server, u"sftp://127.0.0.1", [&] { m_server.reset(); }, u"SFTP connection failed with message [");
}

TEST_F(SftpInterop, ADestinationThatIsAFileOrMissingIsToldOnce) {
  auto server = sftp();
  unusable_destination_says_so(*server, u"sftp://127.0.0.1");
}

TEST_F(SftpInterop, AFullDiskDuringADownloadSaysSo) {
  auto server = sftp();
  full_disk_says_so(*server, u"sftp://127.0.0.1");
}

}  // namespace
}  // namespace nelvo::fs::test
