// The file-operation worker, headless: the test thread is the main thread and
// pumps the dispatcher while the worker runs; fixture trees are made in a
// temporary folder and compared with diff -r, sha256sum and openssl.
#include "fs/file_process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/util.h"
#include "fs/fs.h"
#include "support/child_process.h"
#include "support/crash_mode.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "uid/uid.h"

namespace nelvo::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::run_program;

// The same size and seed give the same bytes, and tests use different seeds for different files so
// that mixed-up contents would show.
std::string bytes_of(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Creates missing parent folders and replaces an existing file. The temporary stream is closed at
// the end of the statement, so the bytes can be read back as soon as this returns.
void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string, so a test that must tell missing from
// empty checks for existence separately.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

WideString W(const stdfs::path& p) { return utf8_to_wide(p.string()); }
// Adds the trailing slash that destination roots and item folders carry in these tests.
WideString Wdir(const stdfs::path& p) { return utf8_to_wide(p.string() + "/"); }

// Every file and folder below `root`, relative, with the file contents.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).string();
    // Folders are recorded under a marker, so an empty folder that appears or disappears changes
    // the snapshot as well.
    out[rel] = e.is_directory() ? std::string("<dir>") : read_file(e.path());
  }
  return out;
}

// The names in `folder`, the partial files of unfinished copies among them.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // directory_iterator gives no particular order; sorting lets the result be compared with a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// What the window layer would do, scripted by the test.
class Host : public FileProcessHost {
 public:
  // The reply given to each error tile. With wait the process is paused and no choice is made.
  enum class Answer { cancel, skip, try_again, overwrite, wait };
  Answer answer = Answer::cancel;
  std::vector<std::pair<std::uint8_t, WideString>> errors;
  std::vector<std::int64_t> done;  // done bytes at each publication
  // Runs inside each publication, after the byte count is recorded, so a test can pause, cancel or
  // feed the process at an exact position.
  std::function<void(TFileProcess&)> on_published;
  bool finished = false;

  // Records the error before replying, so errors holds one entry for each tile shown, including
  // repeated ones after Try again.
  void ShowErrorTile(TFileProcess& p, std::uint8_t kind, const WideString& text) override {
    errors.emplace_back(kind, text);
    switch (answer) {
      case Answer::cancel: p.Cancel(); break;
      case Answer::skip: p.ChooseSkip(); break;
      case Answer::try_again: p.ChooseTryAgain(); break;
      case Answer::overwrite: p.ChooseOverwrite(); break;
      case Answer::wait: p.SetPaused(true); break;
    }
  }
  void Published(TFileProcess& p) override {
    done.push_back(p.Shared().done);
    if (on_published) on_published(p);
  }
  void Finished(TFileProcess&) override { finished = true; }
};

// Gives each test its own folder, file system object and profile store, and puts the latter two in
// the globals g_fs and g_uid for as long as the test lasts.
class FileProcessTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: the folder first, then the environment
  // that points into it, and only then m_files. Moving m_sandbox below m_files would let the file
  // system object be built with the caller's environment.
  FileProcessTest() : m_sandbox(m_dir), m_files(u"tester", u"host", u"ID", 2) {
    core::dispatcher().set_main_thread();
    m_saved_fs = g_fs;
    g_fs = &m_files;
    m_saved_uid = uid::g_uid;
    uid::g_uid = &m_store;
    // The state is set before the profile is opened. The test for a missing profile later changes
    // it to ready and then expects the encrypt to be refused.
    m_store.state = uid::TUIDState::connecting;
    m_store.open_profile();
    stdfs::create_directories(src());
    stdfs::create_directories(dst());
  }
  // The destructor body runs before the members are destroyed, so the globals are put back while
  // m_files and m_store still exist.
  ~FileProcessTest() override {
    g_fs = m_saved_fs;
    uid::g_uid = m_saved_uid;
  }
  stdfs::path src() const { return m_dir.path() / "src"; }
  stdfs::path dst() const { return m_dir.path() / "dst"; }
  // A source folder on another file system than dst(), where a move has to
  // copy; empty when this machine has no second one (/dev/shm).
  stdfs::path other_fs_src() {
    // Device numbers decide: if /dev/shm and dst() share one, a move between them would be a plain
    // rename, and the caller gets an empty path. The temporary folder is made once and kept in
    // m_other, so it lives as long as the fixture.
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || !S_ISDIR(a.st_mode)) return {};
    if (!m_other) m_other = std::make_unique<testing::TempDir>(stdfs::path("/dev/shm"));
    if (::stat(m_other->path().c_str(), &a) != 0 || ::stat(dst().c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
    return m_other->path();
  }

  // Fills in what a selected entry carries: its path, its parent folder with a trailing slash, and
  // the adapter that serves it, which is the local one unless another is given.
  TAdapterFileInfo item(const stdfs::path& p, tfs_nelvo_adapter* adapter = nullptr) {
    TAdapterFileInfo i;
    i.path = W(p);
    i.folder = Wdir(p.parent_path());
    i.adapter = adapter ? adapter : &m_files;
    return i;
  }

  // Starts the worker and pumps the main dispatcher until it has finished;
  // `each` runs on the main thread between pumps.
  void run(TFileProcess& p, Host& host, const std::function<void()>& each = {}) {
    p.Start();
    // The cap on turns makes a worker that never finishes fail the test. The assertion after the
    // loop returns from this helper only, so the calling test goes on.
    for (int turns = 0; !host.finished && turns < 2'000'000; ++turns) {
      core::dispatcher().wait_for_work(50);
      if (each) each();
    }
    ASSERT_TRUE(host.finished);
    p.WaitFor();
  }

  std::unique_ptr<TFileProcess> make(Host& host, TYOXProcessType op, std::vector<TAdapterFileInfo> items,
                                     const WideString& root) {
    // The destination is set before Start, so the worker finds it from its first step. The caller
    // owns the process and must keep the host alive as long as it runs.
    auto p = std::make_unique<TFileProcess>(&host, op, std::move(items));
    p->Shared().destination_root = root;
    return p;
  }

  // Everything the file system object touches stays inside the test's folder.
  struct Sandbox {
    explicit Sandbox(const testing::TempDir& dir) {
      env.set("NELVO_ROOT", (dir.path() / "root").string());
      env.set("HOME", "/home/tester");
      // A value inherited from the caller would take the place of the default below HOME.
      env.clear("XDG_DATA_HOME");
    }
    testing::ScopedEnv env;
  };

  testing::TempDir m_dir;
  std::unique_ptr<testing::TempDir> m_other;
  Sandbox m_sandbox;
  core::ScopedManualClock m_clock;
  tfs m_files;
  uid::tuid m_store;
  tfs* m_saved_fs = nullptr;
  uid::tuid* m_saved_uid = nullptr;
};

// A remote location made up by the test: a fixed listing, downloads from a
// map, uploads that fail or land in a map.
class FakeRemote : public tfs_nelvo_adapter {
 public:
  // Paths are full uris with forward slashes; files and folders are keyed by those full paths.
  explicit FakeRemote(const WideString& uri) : tfs_nelvo_adapter(nullptr, u"L1", uri, 0, u"", u"", 0) {
    set_path_form(uri, u'/');
  }
  std::map<WideString, std::string> files;
  std::set<WideString> folders;
  std::vector<WideString> listing;  // names search() gives for any folder
  bool uploads_fail = false;
  std::map<WideString, std::string> uploaded;
  std::vector<WideString> deleted;
  std::vector<WideString> made;
  // Downloads to fail after half the bytes, reporting progress as a server
  // transfer does (position 0 many times, then the bytes so far).
  int downloads_to_cut = 0;

  bool file_exists(const WideString& p) const override { return files.count(p) > 0; }
  bool directory_exists(const WideString& p) const override { return folders.count(p) > 0; }
  // The first result is the listed folder itself, marked with is_listed_folder; the entries
  // follow. The results of an earlier search are cleared, so they don't add up.
  bool search(const WideString& folder) override {
    search_results.clear();
    TAdvancedSearchRec own;
    own.is_folder = own.is_listed_folder = true;
    own.path = folder;
    search_results.push_back(own);
    for (const WideString& n : listing) {
      TAdvancedSearchRec r;
      r.path = n;
      // Five bytes, the length of the "12345" that download_file serves for a path not in files.
      r.size = 5;
      search_results.push_back(r);
    }
    return true;
  }
  int download_file(const WideString& remote, const WideString& local, int, int) override {
    // The count comes first because files[remote] would insert an empty entry for an unknown path,
    // and file_exists would then report it.
    const std::string bytes = files.count(remote) ? files[remote] : std::string("12345");
    const auto size = static_cast<std::int64_t>(bytes.size());
    // Reports position 0 three times before any byte arrives, so a count that added up reports
    // instead of following the position would go wrong.
    if (TFileProcess* p = TFileProcess::Running()) {
      for (int i = 0; i < 3; ++i) p->ReportProgress(0, size);
    }
    // Each cut leaves half the bytes on disk and reports that position, then fails with a text.
    // The counter goes down, so with a value of 1 the next attempt runs whole.
    if (downloads_to_cut > 0) {
      --downloads_to_cut;
      write_file(wide_to_utf8(local), bytes.substr(0, bytes.size() / 2));
      if (TFileProcess* p = TFileProcess::Running()) p->ReportProgress(size / 2, size);
      last_error = u"Connection lost";
      return kNotActive;
    }
    write_file(wide_to_utf8(local), bytes);
    if (TFileProcess* p = TFileProcess::Running()) p->ReportProgress(size, size);
    return 0;
  }
  // Records the order of creation, and makes the new folder visible to directory_exists at once.
  int make_directory(const WideString& p) override {
    made.push_back(p);
    folders.insert(p);
    return 0;
  }
  int upload_file(const WideString& local, const WideString& remote, int, int) override {
    if (uploads_fail) {
      last_error = u"Connection lost";
      return kNotActive;
    }
    // Reads the local file at the time of the call, so the contents can still be checked after a
    // move has removed the source.
    uploaded[remote] = read_file(wide_to_utf8(local));
    return 0;
  }
  int delete_file(const WideString& p) override {
    deleted.push_back(p);
    files.erase(p);
    return 0;
  }
  int rename_file(const WideString&, const WideString&) override { return -1; }
  int rename_folder(const WideString&, const WideString&) override { return -1; }
  void connect() override {}
  void disconnect() override {}
};

// Partial names stay hidden, within the 255 bytes a name may hold, valid
// UTF-8 and distinct per name, and the same on every call.
TEST(PartialName, FitsANameWhateverItsLength) {
  // Up to 249 bytes the name is kept whole: the dot, 249 bytes and ".part" make exactly 255. From
  // 250 bytes on something has to be cut.
  EXPECT_EQ(partial_name("a.txt"), ".a.txt.part");
  EXPECT_EQ(partial_name("a.txt", "x1"), ".a.txt.x1.part");
  EXPECT_EQ(partial_name(std::string(249, 'a')), "." + std::string(249, 'a') + ".part");
  // One single-byte character followed by two-byte ones, up to 253 bytes. Characters start at odd
  // offsets, so a cut that ignores their boundaries could split one.
  std::string accented = "x";
  while (accented.size() < 253) accented += "\xC3\xA9";
  for (const std::string& name : {std::string(250, 'a'), std::string(255, 'a'), accented, accented + "zz"}) {
    for (const std::string_view tag : {std::string_view(), std::string_view("Ab3_9xYz")}) {
      const std::string part = partial_name(name, tag);
      EXPECT_LE(part.size(), 255u) << name.size();
      EXPECT_EQ(part.front(), '.');
      EXPECT_TRUE(part.ends_with(std::string(tag) + ".part")) << part;
      EXPECT_EQ(part, partial_name(name, tag));
      // Names that differ only in their last byte must still get different partial names, even
      // though the end of the name is where a plain cut would take bytes away.
      EXPECT_NE(part, partial_name(name.substr(0, name.size() - 1) + "b", tag));
      // The trip through UTF-16 returns the same bytes only if the shortened name is valid UTF-8.
      EXPECT_EQ(wide_to_utf8(utf8_to_wide(part)), part) << "a character was cut in two";
    }
  }
}

// The sizes sit around the chunk of 1,048,576 bytes: none, one byte less, exactly one chunk, and
// two chunks with a rest. Deep, empty and long-named entries cover the tree walk.
TEST_F(FileProcessTest, CopiesATreeLocallyAndDiffFindsNoDifference) {
  const stdfs::path tree = src() / "tree";
  write_file(tree / "empty.txt", "");
  write_file(tree / "almost.bin", bytes_of(1'048'575, 1));
  write_file(tree / "exact.bin", bytes_of(1'048'576, 2));
  write_file(tree / "three.bin", bytes_of(3'000'000, 3));
  write_file(tree / "sub/small.txt", "small");
  write_file(tree / "sub/deeper/deep.bin", bytes_of(70'000, 4));
  write_file(tree / "sub" / std::string(255, 'N'), "longest name");  // too long for ".name.<tag>.part"
  stdfs::create_directories(tree / "sub/empty_folder");

  Host host;
  auto p = make(host, TYOXProcessType::ptCopy, {item(tree)}, Wdir(dst()));
  run(*p, host);
  EXPECT_TRUE(host.errors.empty());
  // diff -r also reports entries found on one side only, so a missing empty folder or a leftover
  // partial file fails here.
  const auto diff = run_program({"diff", "-r", tree.string(), (dst() / "tree").string()});
  EXPECT_EQ(diff.exit_code, 0) << diff.output;
  // Folders and the empty file add nothing: the five other files come to 5,167,168 bytes.
  EXPECT_EQ(p->Shared().done, 1'048'575 + 1'048'576 + 3'000'000 + 5 + 70'000 + 12);
  EXPECT_EQ(p->Shared().total, p->Shared().done);
}

TEST_F(FileProcessTest, ALargeFileGoesInChunksAndWaitsWhilePaused) {
  const std::string bytes = bytes_of(3'000'000, 5);
  write_file(src() / "three.bin", bytes);
  const stdfs::path target = dst() / "three.bin";

  Host host;
  auto p = make(host, TYOXProcessType::ptCopy, {item(src() / "three.bin")}, Wdir(dst()));
  bool paused = false;
  std::uint64_t paused_at = 0;
  std::vector<std::uintmax_t> sizes_while_paused;
  host.on_published = [&](TFileProcess& proc) {
    // Pauses exactly once, after the first chunk. The local flag stays set after the process
    // resumes, so a later publication of the same count can't pause it again.
    if (!paused && proc.Shared().done == 1'048'576) {
      proc.SetPaused(true);
      paused = true;
      paused_at = m_clock->slept_ms();
    }
  };
  run(*p, host, [&] {
    if (paused && p->Shared().paused) {
      // Until whole, the bytes sit under a partial name beside the target.
      const auto names = names_in(dst());
      EXPECT_EQ(names.size(), 1u);
      if (names.size() != 1 || !names[0].starts_with(".three.bin.") || !names[0].ends_with(".part")) return;
      // Sampled on each turn of the pump: if the worker kept writing while paused, a later sample
      // would be larger than one chunk.
      sizes_while_paused.push_back(stdfs::file_size(dst() / names[0]));
      if (m_clock->slept_ms() >= paused_at + 1000) p->SetPaused(false);  // a second on the driven clock
    }
  });
  ASSERT_FALSE(sizes_while_paused.empty());
  EXPECT_TRUE(std::all_of(sizes_while_paused.begin(), sizes_while_paused.end(),
                          [](std::uintmax_t s) { return s == 1'048'576; }));
  std::vector<std::int64_t> passes;
  for (std::size_t i = 1; i < host.done.size(); ++i) {
    // Publications that repeat the same count are passed over, leaving the size of each real
    // advance: 3,000,000 is twice 1,048,576 and a rest of 902,848.
    if (host.done[i] > host.done[i - 1]) passes.push_back(host.done[i] - host.done[i - 1]);
  }
  EXPECT_EQ(passes, (std::vector<std::int64_t>{1'048'576, 1'048'576, 902'848}));
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(names_in(dst()), std::vector<std::string>{"three.bin"});
}

// A received file moves on the peer protocol's terms: its item waits while
// the handlers raise its count (which shows as done bytes), ends at its
// size, or when the handlers end it: a 0-byte file whole, a refused one
// with its text and the one choice Skip. A received name is the sender's,
// never a place here: a folder of that name in the working folder is not
// listed.
TEST_F(FileProcessTest, AReceiveWaitsForItsBytesAndEndsOnTheProtocolsWord) {
  stdfs::create_directories(src() / "movie.mkv" / "inside");
  write_file(src() / "movie.mkv" / "inside" / "secret.txt", "x");
  const stdfs::path cwd = stdfs::current_path();
  // The working folder now holds a folder with the name of the first offered file. If the received
  // name were looked up there, the scan would pick up "inside" and the item count would not be 3.
  stdfs::current_path(src());
  std::vector<TAdapterFileInfo> items(3);
  const std::pair<const char16_t*, std::int64_t> offered[] = {{u"movie.mkv", 3000}, {u"empty.bin", 0}, {u"bad.bin", 10}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].path = offered[i].first;
    items[i].size = offered[i].second;
    items[i].counted = true;
    items[i].adapter = &m_files;
  }
  Host host;
  // The refused third item raises an error tile, and skipping is the choice it offers.
  host.answer = Host::Answer::skip;
  auto p = make(host, TYOXProcessType::ptReceive, items, Wdir(dst()));
  std::vector<std::int64_t> steps;  // what the handlers did, in order
  host.on_published = [&](TFileProcess& q) {
    const auto& s = q.Shared();
    // Nothing is fed during the scan or before an item is current, because the steps below go by
    // the index of the current item.
    if (s.scanning || s.current < 0) return;
    if (s.current == 0 && steps.size() < 2) {
      // The bytes come in two parts, the second once the first shows.
      const std::int64_t next = steps.empty() ? 1000 : (s.done >= 1000 ? 3000 : -1);
      if (next < 0) return;
      // The count is a position and not an increment: 1000, then 3000, which is the offered size
      // and ends the item.
      q.SetTransferred(0, next);
      steps.push_back(next);
    } else if (s.current == 1 && steps.size() == 2) {
      // Without a text the item ends as complete. This is what lets a 0-byte file finish, since no
      // bytes will ever raise its count.
      q.EndTransfer(1);
      steps.push_back(0);
    } else if (s.current == 2 && steps.size() == 3) {
      // With a text the item ends as an error, and the text reaches the host unchanged.
      q.EndTransfer(2, u"refused");
      steps.push_back(-10);
    }
  };
  run(*p, host);
  // Runs even if the helper's assertion failed, since that returns from run alone; later tests
  // would otherwise start in a folder that is gone.
  stdfs::current_path(cwd);
  EXPECT_EQ(steps, (std::vector<std::int64_t>{1000, 3000, 0, -10}));
  EXPECT_EQ(p->ItemCount(), 3);
  EXPECT_NE(std::find(host.done.begin(), host.done.end(), 1000), host.done.end());
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0], (std::pair<std::uint8_t, WideString>{kTransferError, u"refused"}));
  EXPECT_EQ(kTransferError, feSkip);
  // The receive item only follows the count. Nothing here writes the bytes, so no file and no
  // partial may appear.
  EXPECT_TRUE(names_in(dst()).empty());
}

TEST_F(FileProcessTest, ACancelledCopyLeavesNeitherAShortFileNorItsPartial) {
  write_file(src() / "three.bin", bytes_of(3'000'000, 6));
  write_file(src() / "later.txt", "later");
  Host host;
  auto p = make(host, TYOXProcessType::ptCopy, {item(src() / "three.bin"), item(src() / "later.txt")}, Wdir(dst()));
  std::vector<std::string> halfway;
  host.on_published = [&](TFileProcess& proc) {
    // Cancels after the first of three chunks and notes what the folder held at that moment; the
    // empty check keeps a later publication from overwriting the note.
    if (proc.Shared().done == 1'048'576 && halfway.empty()) {
      halfway = names_in(dst());
      proc.Cancel();
    }
  };
  run(*p, host);
  ASSERT_EQ(halfway.size(), 1u);
  EXPECT_FALSE(halfway[0] == "three.bin") << "a short copy sat under the final name";
  EXPECT_TRUE(host.errors.empty());
  // Neither the partial of the first file nor any trace of the second may remain, so a cancel ends
  // the whole job and not just the current item.
  EXPECT_EQ(names_in(dst()), std::vector<std::string>{});
}

TEST_F(FileProcessTest, ACopyIntoItsOwnFolderPicksFreeNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;  // made first ("" content: a folder)
    std::vector<std::string> items;
    std::vector<std::pair<std::string, std::string>> expect;  // path -> content afterwards
  };
  // The number goes before the extension and the first free one is taken: with "a (1).txt"
  // present, "a.txt" becomes "a (2).txt". A name that already has a number gets another, "a (1)
  // (1).txt". In the last case "a" is a prefix of "ab.txt", and renaming the folder must not carry
  // over to the file.
  const std::vector<Case> cases = {
      {{{"Photos/x.jpg", "x"}, {"Photos/sub/y.jpg", "y"}, {"Photos (1)/z.jpg", "z"}},
       {"Photos"},
       {{"Photos (2)/x.jpg", "x"}, {"Photos (2)/sub/y.jpg", "y"}, {"Photos (1)/z.jpg", "z"}}},
      {{{"a.txt", "A"}, {"a (1).txt", "A1"}}, {"a.txt", "a (1).txt"}, {{"a (2).txt", "A"}, {"a (1) (1).txt", "A1"}}},
      {{{"a/f.txt", "F"}, {"ab.txt", "AB"}}, {"a", "ab.txt"}, {{"a (1)/f.txt", "F"}, {"ab (1).txt", "AB"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const stdfs::path dir = src() / ("case" + std::to_string(n++));
    for (const auto& [path, content] : c.files) write_file(dir / path, content);
    std::vector<TAdapterFileInfo> items;
    for (const std::string& i : c.items) items.push_back(item(dir / i));
    Host host;
    auto p = make(host, TYOXProcessType::ptCopy, items, Wdir(dir));
    run(*p, host);
    EXPECT_TRUE(host.errors.empty()) << dir;
    for (const auto& [path, content] : c.expect) {
      EXPECT_EQ(read_file(dir / path), content) << dir / path;
    }
    // The sources are checked again, because a wrong choice of name would write over one of them.
    for (const auto& [path, content] : c.files) EXPECT_EQ(read_file(dir / path), content) << "source " << path;
  }
}

TEST_F(FileProcessTest, ADeleteRemovesEveryFileBeforeItsFolder) {
  const stdfs::path tree = src() / "tree";
  write_file(tree / "a.txt", "a");
  write_file(tree / "sub/b.txt", "b");
  write_file(tree / "sub/deeper/c.txt", "c");
  stdfs::create_directories(tree / "sub/empty");
  std::vector<std::string> order;
  // Records each path as it is deleted. The hook refers to a local vector, so it is removed after
  // the run; m_files outlives this test body.
  m_files.on_entry_deleted = [&](const WideString& path) { order.push_back(wide_to_utf8(path)); };

  Host host;
  auto p = make(host, TYOXProcessType::ptDelete, {item(tree)}, {});
  run(*p, host);
  m_files.on_entry_deleted = nullptr;
  EXPECT_TRUE(host.errors.empty());
  EXPECT_FALSE(stdfs::exists(tree));
  // Three files and the four folders tree, sub, deeper and empty.
  ASSERT_EQ(order.size(), 7u);
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // The slash is added so that only entries below a folder match it, and not a sibling whose
      // name merely starts the same way.
      EXPECT_NE(order[i].rfind(order[j] + "/", 0), 0u) << order[i] << " went after its folder " << order[j];
    }
  }
}

TEST_F(FileProcessTest, AMoveUnderAFileSizeLimitFailsAndKeepsTheSource) {
  const stdfs::path from = other_fs_src();
  if (from.empty()) NELVO_MISSING_PEER("a second file system at /dev/shm") << "a move across file systems copies";
  const std::string bytes = bytes_of(3'000'000, 6);
  write_file(from / "big.bin", bytes);
  // The size limit applies to a whole process and a lowered hard limit can't normally be raised
  // again, so the move runs in a child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // One chunk of 1,048,576 bytes fits below the limit and the second does not. SIGXFSZ is
    // ignored so that the write fails with an error; by default the signal would end the child.
    const rlimit limit{1'500'000, 1'500'000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    core::dispatcher().set_main_thread();
    Host host;
    auto p = make(host, TYOXProcessType::ptMove, {item(from / "big.bin")}, Wdir(dst() / "in"));
    p->Start();
    for (int turns = 0; !host.finished && turns < 100000; ++turns) core::dispatcher().wait_for_work(50);
    p->WaitFor();
    // The kind of the single expected error travels as the exit code; 99 stands for no error or
    // more than one.
    const int code = host.errors.size() == 1 ? host.errors[0].first : 99;
    // _exit skips the flushing of streams, so that is done here. It also skips destructors, which
    // would otherwise remove the temporary folders the parent still has to inspect.
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kTargetError);
  EXPECT_EQ(read_file(from / "big.bin"), bytes);
  EXPECT_FALSE(stdfs::exists(dst() / "in/big.bin")) << "the partial target is removed";
}

TEST_F(FileProcessTest, AMoveKilledHalfwayKeepsTheSource) {
  const stdfs::path from = other_fs_src();
  if (from.empty()) NELVO_MISSING_PEER("a second file system at /dev/shm") << "a move across file systems copies";
  const std::string bytes = bytes_of(3'000'000, 11);
  write_file(from / "big.bin", bytes);
  // The child writes one byte once it is paused after its first chunk, which tells the parent when
  // to kill it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    core::dispatcher().set_main_thread();
    Host host;
    auto p = make(host, TYOXProcessType::ptMove, {item(from / "big.bin")}, Wdir(dst()));
    host.on_published = [&](TFileProcess& proc) {
      if (proc.Shared().done >= 1'048'576 && !proc.Shared().paused) {
        // Pausing comes before the signal to the parent, so no second chunk is written between the
        // message and the kill.
        proc.SetPaused(true);
        (void)!::write(ready[1], "k", 1);  // killed here, between two chunks
      }
    };
    p->Start();
    // Keeps the child pumping until it is killed; it has no exit of its own.
    for (;;) core::dispatcher().wait_for_work(50);
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so if the child dies early the read returns 0 and the
  // assertion fails instead of waiting forever.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(read_file(from / "big.bin"), bytes);
  // The killed copy's bytes stay under their partial name only.
  const auto names = names_in(dst());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".big.bin.") && names[0].ends_with(".part")) << names[0];
  EXPECT_EQ(stdfs::file_size(dst() / names[0]), 1'048'576u);
}

TEST_F(FileProcessTest, AMoveWithinOneFileSystemRenamesAndNeverReplacesUnasked) {
  const stdfs::path tree = src() / "tree";
  write_file(tree / "a.bin", bytes_of(2'500'000, 7));
  write_file(tree / "sub/b.txt", "b");
  write_file(src() / "taken.txt", "mine");
  write_file(dst() / "taken.txt", "theirs");
  const auto before = snapshot(tree);
  struct stat st {};
  ASSERT_EQ(::stat((tree / "a.bin").c_str(), &st), 0);
  // A rename keeps the inode and a copy gets a new one, so comparing the two tells which of them
  // happened.
  const ino_t inode = st.st_ino;

  Host host;
  host.answer = Host::Answer::skip;
  auto p = make(host, TYOXProcessType::ptMove, {item(tree), item(src() / "taken.txt")}, Wdir(dst()));
  run(*p, host);
  EXPECT_EQ(snapshot(dst() / "tree"), before);
  EXPECT_FALSE(stdfs::exists(tree));
  ASSERT_EQ(::stat((dst() / "tree/a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "renamed, not copied";
  // The 4 bytes of the skipped "taken.txt" count as done too, so the progress still reaches its
  // total.
  EXPECT_EQ(p->Shared().done, 2'500'000 + 1 + 4);
  // The existing target is an error to answer, not a silent replacement.
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].first, kTargetError);
  EXPECT_EQ(read_file(dst() / "taken.txt"), "theirs");
  EXPECT_EQ(read_file(src() / "taken.txt"), "mine");

  Host again;
  // The error tile is shown this time as well; the target is replaced only after the host has
  // answered with overwrite.
  again.answer = Host::Answer::overwrite;
  auto q = make(again, TYOXProcessType::ptMove, {item(src() / "taken.txt")}, Wdir(dst()));
  run(*q, again);
  EXPECT_EQ(again.errors.size(), 1u);
  EXPECT_EQ(read_file(dst() / "taken.txt"), "mine");
  EXPECT_FALSE(stdfs::exists(src() / "taken.txt"));
}

// Runs the same move twice, first with a failing upload and then with a working one: the source
// may go only after the upload has succeeded.
TEST_F(FileProcessTest, AMoveToALocationWhoseUploadFailsKeepsTheSource) {
  auto remote = std::make_shared<FakeRemote>(u"fake://srv/");
  remote->uploads_fail = true;
  m_files.location_source = [] {
    return std::optional<std::vector<LocationRow>>({{u"Server", u"L1", u"FTP", u"fake://srv/", 21, u"", u""}});
  };
  m_files.adapter_factory = [&](int, tfs*, const LocationRow&) -> AdapterPtr { return remote; };
  // The refresh asks location_source for the rows and the factory for their adapters, so both are
  // set before it. From then on a destination starting with the uri is served by the fake.
  m_files.location_adapters_refresh();
  write_file(src() / "keep.txt", "precious");

  Host host;
  auto p = make(host, TYOXProcessType::ptMove, {item(src() / "keep.txt")}, u"fake://srv/in/");
  run(*p, host);
  ASSERT_EQ(host.errors.size(), 1u);
  // No session at the location: Try again is the choice that helps.
  EXPECT_EQ(host.errors[0].first, kSourceError);
  EXPECT_EQ(host.errors[0].second, u"Connection lost");
  EXPECT_EQ(read_file(src() / "keep.txt"), "precious");

  remote->uploads_fail = false;
  Host again;
  auto q = make(again, TYOXProcessType::ptMove, {item(src() / "keep.txt")}, u"fake://srv/in/");
  run(*q, again);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(remote->uploaded[u"fake://srv/in/keep.txt"], "precious");
  EXPECT_FALSE(stdfs::exists(src() / "keep.txt")) << "moved once the upload arrived";
}

TEST_F(FileProcessTest, ADownloadCutHalfwayIsTakenAgainWholeOnTryAgain) {
  FakeRemote remote(u"fake://srv/");
  // 3 << 20 is 3,145,728 bytes, so the cut attempt writes and reports 1,572,864 before it fails.
  remote.files[u"fake://srv/big.bin"] = std::string(3 << 20, 'b');
  remote.downloads_to_cut = 1;
  Host host;
  host.answer = Host::Answer::try_again;
  std::int64_t total = 0;
  host.on_published = [&](TFileProcess& p) { total = p.Shared().total; };
  TAdapterFileInfo i;
  i.path = u"fake://srv/big.bin";
  i.folder = u"fake://srv/";
  i.adapter = &remote;
  i.size = 3 << 20;
  // The size is given with the item and marked as counted, so the total is known from the start.
  i.counted = true;
  auto p = make(host, TYOXProcessType::ptCopy, {i}, Wdir(dst()));
  run(*p, host);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].second, u"Connection lost");
  EXPECT_EQ(read_file(dst() / "big.bin"), remote.files[u"fake://srv/big.bin"]);
  EXPECT_FALSE(stdfs::exists(dst() / ".big.bin.part"));
  // Exactly 100 %: the cut half left the count, the many reports at
  // position 0 added nothing.
  EXPECT_EQ(host.done.back(), 3 << 20);
  EXPECT_EQ(total, 3 << 20);
  // If the bytes of the cut attempt stayed in the count, it would climb to 4,718,592.
  for (std::int64_t d : host.done) EXPECT_LE(d, 3 << 20);
}

TEST_F(FileProcessTest, ACutDownloadSkippedLeavesNothingBehind) {
  FakeRemote remote(u"fake://srv/");
  remote.files[u"fake://srv/big.bin"] = std::string(1 << 20, 'b');
  remote.downloads_to_cut = 1;
  Host host;
  // The cut has already left half the file on disk when the tile appears, so skipping has to
  // remove it.
  host.answer = Host::Answer::skip;
  TAdapterFileInfo i;
  i.path = u"fake://srv/big.bin";
  i.folder = u"fake://srv/";
  i.adapter = &remote;
  i.size = 1 << 20;
  i.counted = true;
  auto p = make(host, TYOXProcessType::ptCopy, {i}, Wdir(dst()));
  run(*p, host);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_FALSE(stdfs::exists(dst() / "big.bin"));
  EXPECT_FALSE(stdfs::exists(dst() / ".big.bin.part")) << "nothing takes the skipped bytes up again";
}

TEST_F(FileProcessTest, AFolderTreeGoesUpWithSlashesBelowAServerRoot) {
  auto remote = std::make_shared<FakeRemote>(u"fake://srv/");
  m_files.location_source = [] {
    return std::optional<std::vector<LocationRow>>({{u"Server", u"L1", u"FTP", u"fake://srv/", 21, u"", u""}});
  };
  m_files.adapter_factory = [&](int, tfs*, const LocationRow&) -> AdapterPtr { return remote; };
  m_files.location_adapters_refresh();
  write_file(src() / "tree" / "sub dir" / "deeper" / "a.txt", "a");
  write_file(src() / "tree" / "b.txt", "b");
  Host host;
  auto p = make(host, TYOXProcessType::ptCopy, {item(src() / "tree")}, u"fake://srv/in/");
  run(*p, host);
  EXPECT_TRUE(host.errors.empty());
  // Each folder is made before the ones inside it, with the space in "sub dir" kept as it is. The
  // destination "in" itself is not created.
  EXPECT_EQ(remote->made, (std::vector<WideString>{u"fake://srv/in/tree", u"fake://srv/in/tree/sub dir",
                                                   u"fake://srv/in/tree/sub dir/deeper"}));
  EXPECT_EQ(remote->uploaded, (std::map<WideString, std::string>{{u"fake://srv/in/tree/b.txt", "b"},
                                                                {u"fake://srv/in/tree/sub dir/deeper/a.txt", "a"}}));
}

TEST_F(FileProcessTest, OverwriteReplacesTheTargetWithTheSource) {
  write_file(src() / "a.txt", "new bytes");
  write_file(dst() / "a.txt", "old");
  Host host;
  host.answer = Host::Answer::overwrite;
  auto p = make(host, TYOXProcessType::ptCopy, {item(src() / "a.txt")}, Wdir(dst()));
  run(*p, host);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].first, kTargetError);
  EXPECT_EQ(read_file(dst() / "a.txt"), "new bytes");
  EXPECT_EQ(read_file(src() / "a.txt"), "new bytes");
  // Exactly one entry means the replacement left neither a partial nor a backup beside the target.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dst()), stdfs::directory_iterator()), 1) << "no temporary left";
}

TEST_F(FileProcessTest, NamesFromARemoteListingStayInsideTheDestination) {
  FakeRemote remote(u"fake://srv/");
  remote.folders = {u"fake://srv/box"};
  // Five names could leave the folder or name no entry of their own: "../x" would land in dst()
  // itself, and "a/b" in a subfolder nobody listed. Only "good.txt" may be copied.
  remote.listing = {u"../x", u"a/b", u"", u".", u"..", u"good.txt"};
  // Taken over the whole temporary folder and not just dst(), so a file written elsewhere in it
  // would show up in the comparison.
  const auto before = snapshot(m_dir.path());
  Host host;
  host.answer = Host::Answer::skip;
  TAdapterFileInfo box;
  box.path = u"fake://srv/box";
  box.folder = u"fake://srv/";
  box.adapter = &remote;
  auto p = make(host, TYOXProcessType::ptCopy, {box}, Wdir(dst()));
  run(*p, host);
  ASSERT_EQ(host.errors.size(), 5u);
  for (const auto& [kind, text] : host.errors) {
    EXPECT_EQ(kind, kSkipOnly);  // Try again cannot mend a name
    EXPECT_EQ(text, u"Invalid file name");
  }
  auto after = snapshot(m_dir.path());
  // Takes out the two entries that are meant to be new; what is left must equal the earlier state.
  after.erase("dst/box");
  after.erase("dst/box/good.txt");
  EXPECT_EQ(after, before);
  EXPECT_EQ(read_file(dst() / "box/good.txt"), "12345");
}

// ---- Encrypt and decrypt ----------------------------------------------------------

std::string openssl_ecb(const std::string& hex_key, const std::string& plain, const stdfs::path& scratch) {
  // With -nopad openssl accepts whole 16-byte blocks only, so callers cut the tail off first. The
  // output is as long as the input, and both scratch files are overwritten on each call.
  write_file(scratch / "in.bin", plain);
  const auto r = run_program({"openssl", "enc", "-aes-128-ecb", "-nopad", "-K", hex_key, "-in",
                              (scratch / "in.bin").string(), "-out", (scratch / "out.bin").string()});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return read_file(scratch / "out.bin");
}

// 27 characters, an equals sign and ".kz". The length is tested first, so the index and the
// substring stay within the name.
bool is_obfuscated(const std::string& name) {
  return name.size() == 31 && name.substr(28) == ".kz" && name[27] == '=';
}

TEST_F(FileProcessTest, EncryptMatchesOpensslAndDecryptRestoresTheTree) {
  const stdfs::path tree = src() / "vault";
  const std::map<std::string, std::string> plain = {
      {"two_chunks.bin", bytes_of(1'048'576 + 100, 7)},
      {"short.txt", bytes_of(37, 8)},
      {"tiny.txt", "abc"},
      {"sub/three.bin", bytes_of(3'000'000, 9)},
      // Over one step's run of chunks: its keys go to the store in two commits.
      {"sub/runs.bin", bytes_of(static_cast<std::size_t>(kChunkSize * kCipherRun + 100), 12)},
  };
  for (const auto& [path, bytes] : plain) write_file(tree / path, bytes);
  write_file(tree / "empty.txt", "");
  // Encryption works in place, so a copy is set aside to compare with after the decrypt.
  run_program({"cp", "-a", tree.string(), (m_dir.path() / "pristine").string()});
  const auto sums = run_program({"sh", "-c", "cd '" + tree.string() + "' && find . -type f | sort | xargs sha256sum"});

  Host host;
  auto p = make(host, TYOXProcessType::ptEncrypt, {item(tree)}, Wdir(src()));
  run(*p, host);
  ASSERT_TRUE(host.errors.empty()) << wide_to_utf8(host.errors[0].second);

  // The folder was renamed once; its files carry obfuscated names; the empty
  // file is left alone.
  std::vector<stdfs::path> tops;
  for (const auto& e : stdfs::directory_iterator(src())) tops.push_back(e.path());
  ASSERT_EQ(tops.size(), 1u);
  const stdfs::path vault = tops[0];
  EXPECT_TRUE(is_obfuscated(vault.filename().string())) << vault;
  EXPECT_EQ(read_file(vault / "empty.txt"), "");
  int files = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(vault)) {
    if (e.path().filename() == "empty.txt") continue;
    EXPECT_TRUE(is_obfuscated(e.path().filename().string())) << e.path();
    files += e.is_regular_file() ? 1 : 0;
  }
  // One for each entry of plain, so no file was lost and none was added.
  EXPECT_EQ(files, 5);

  // Each enciphered chunk is openssl's ECB of the plain chunk's whole blocks,
  // the tail left plain; every key is 32 lower-case hex digits.
  const stdfs::path scratch = m_dir.path() / "scratch";
  stdfs::create_directories(scratch);
  for (const auto& [path, bytes] : plain) {
    const int row = m_store.find_uri_entry(W(stdfs::path(path).filename()));
    ASSERT_GE(row, 0);
    uid::TYOXURIRegistry uri;
    m_store.uri_entry_at(row, uri);
    stdfs::path enc_path = vault;
    // The folder was renamed too, so its current name has to be looked up before the file inside
    // can be reached.
    if (path.rfind("sub/", 0) == 0) {
      uid::TYOXURIRegistry sub;
      m_store.uri_entry_at(m_store.find_uri_entry(u"sub"), sub);
      enc_path /= wide_to_utf8(sub.obfuscated);
    }
    enc_path /= wide_to_utf8(uri.obfuscated);
    const std::string enc = read_file(enc_path);
    // Enciphering keeps the length, which is why the file's size can be part of the chunk digest
    // both before and after.
    ASSERT_EQ(enc.size(), bytes.size());
    for (std::size_t pos = 0; pos < bytes.size(); pos += 1'048'576) {
      const std::string chunk = bytes.substr(pos, 1'048'576);
      uid::TYOXCryptoRecord rec;
      // A chunk's key is found by a digest over the file's size, the chunk's position and its
      // plain bytes, so equal bytes at another position have their own record.
      ASSERT_TRUE(m_store.crypto_record_at(
          m_store.find_crypto_record(uid::tuid::chunk_digest(static_cast<std::int64_t>(bytes.size()),
                                                             static_cast<std::int64_t>(pos), chunk)),
          rec));
      EXPECT_EQ(rec.key.size(), 32u);
      EXPECT_EQ(rec.key.find_first_not_of("0123456789abcdef"), std::string::npos) << rec.key;
      EXPECT_EQ(rec.algorithm, 0xFFFF);
      // Rounds down to whole blocks: 37 bytes give 32 enciphered and 5 plain, and the 3 bytes of
      // "abc" stay plain entirely. openssl is not run when there is no whole block.
      const std::size_t whole = chunk.size() / 16 * 16;
      std::string expect = whole ? openssl_ecb(rec.key, chunk.substr(0, whole), scratch) : std::string();
      expect += chunk.substr(whole);
      EXPECT_EQ(enc.substr(pos, chunk.size()), expect) << path << " at " << pos;
    }
  }

  // A second encrypt changes no byte and no name.
  const auto once = snapshot(src());
  Host again;
  // The item is the already renamed folder. Enciphering it again would need the first layer's keys
  // for the way back, so it must be recognised and left unchanged.
  auto q = make(again, TYOXProcessType::ptEncrypt, {item(vault)}, Wdir(src()));
  run(*q, again);
  EXPECT_TRUE(again.errors.empty());
  EXPECT_EQ(snapshot(src()), once);

  // Decrypt restores the names and the bytes.
  Host back;
  auto r = make(back, TYOXProcessType::ptDecrypt, {item(vault)}, Wdir(src()));
  run(*r, back);
  EXPECT_TRUE(back.errors.empty());
  // The decrypt was given the renamed folder, yet the comparison uses the original path, so it
  // passes only if the names came back as well.
  const auto diff = run_program({"diff", "-r", (m_dir.path() / "pristine").string(), tree.string()});
  EXPECT_EQ(diff.exit_code, 0) << diff.output;
  EXPECT_EQ(run_program({"sh", "-c", "cd '" + tree.string() + "' && find . -type f | sort | xargs sha256sum"}).output,
            sums.output);
}

TEST_F(FileProcessTest, AFileEncipheredWithAnOldShortKeyStillDecrypts) {
  // Rows written before keys grew to 32 hex digits hold 16 characters of the
  // old alphabet; their key bytes follow the cipher's key-text rule.
  const std::string old_key = "Ab3-xY9_k2!*q7Zp";
  // The old key text is turned into key bytes by the cipher's own rule and then into hex, because
  // openssl takes the key in that form.
  const auto key = crypto::TBTAES128::key_bytes(utf8_to_wide(old_key));
  const std::string hex = core::tutil::bytes_to_hex(std::string(key.begin(), key.end()));
  std::string hex_lower = hex;
  std::transform(hex_lower.begin(), hex_lower.end(), hex_lower.begin(), ::tolower);
  const std::string plain = bytes_of(1000, 10);
  const stdfs::path scratch = m_dir.path() / "scratch";
  stdfs::create_directories(scratch);
  // 1000 bytes are 62 whole blocks, 992 bytes, and a plain tail of 8.
  const std::string enc = openssl_ecb(hex_lower, plain.substr(0, 992), scratch) + plain.substr(992);
  const std::string name = "OLDOLDOLDOLDOLDOLDOLDOLDOLD=.kz";
  write_file(src() / name, enc);
  uid::TYOXCryptoRecord rec;
  rec.algorithm = 0xFFFF;
  // The record holds the digests of both forms of the chunk, so a decrypt that sees only the
  // enciphered bytes can still find the key. The file is a single chunk at position 0.
  rec.original = uid::tuid::chunk_digest(1000, 0, plain);
  rec.crypto = uid::tuid::chunk_digest(1000, 0, enc);
  rec.key = old_key;
  rec.encrypted = true;
  rec.size = 1000;
  m_store.add_crypto_record(rec);
  // Links the plain path with the current one; from this row the decrypt learns to rename the file
  // back to letter.txt.
  m_store.add_uri_entry({u"", W(src() / "letter.txt"), W(src() / name)});

  Host host;
  auto p = make(host, TYOXProcessType::ptDecrypt, {item(src() / name)}, Wdir(src()));
  run(*p, host);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(read_file(src() / "letter.txt"), plain);
  EXPECT_FALSE(stdfs::exists(src() / name));
}

// The power goes before each sync of an encrypt in turn: the store's
// writes fail from then on (their rollbacks too), the job still ends, and
// after the reboot a decrypt gives the file back whole under its own name.
TEST_F(FileProcessTest, AnEncryptCutByAPowerFailureEndsAndLosesNothing) {
  // One full chunk and 300 bytes more, so a cut can also fall between the work on two chunks.
  const std::string plain = bytes_of(static_cast<std::size_t>(kChunkSize + 300), 21);
  for (const auto order : platform::kCrashOrders)
  for (int n = 1;; ++n) {
    SCOPED_TRACE("power cut before sync " + std::to_string(n) + ", " + platform::crash_order_name(order));
    // Each round has its own folder, because the store keeps its rows from one round to the next.
    const stdfs::path folder =
        src() / ("round" + std::to_string(n) + (order == platform::CrashOrder::NamesAtOnce ? "-at-once" : ""));
    write_file(folder / "a.bin", plain);
    bool reached = false;
    {
      platform::CrashScope crash(order);
      platform::crash_at_sync(n);
      Host host;
      // Once the power is gone the steps fail and raise tiles; skipping lets the job run on to its
      // end.
      host.answer = Host::Answer::skip;
      auto p = make(host, TYOXProcessType::ptEncrypt, {item(folder / "a.bin")}, Wdir(folder));
      p->Start();
      for (int turns = 0; !host.finished && turns < 20'000; ++turns) core::dispatcher().wait_for_work(50);
      ASSERT_TRUE(host.finished) << "the job never ended";
      p->WaitFor();
      // Read before power_cut below, so it tells whether this round's planned cut was met during
      // the job.
      reached = platform::power_is_cut();
      // The store is closed while the cut still holds, tables before the database, so nothing held
      // in memory can reach the disk late. It is opened again after the scope has ended.
      m_store.close_profile_tables();
      m_store.close_profile_database();
      platform::power_cut();
    }
    m_store.open_profile();
    std::vector<TAdapterFileInfo> items;
    for (const auto& e : stdfs::directory_iterator(folder)) items.push_back(item(e.path()));
    // The file may be found under its old or its new name, but there must be just one, with
    // neither a partial nor a second copy.
    ASSERT_EQ(items.size(), 1u);
    Host back;
    auto r = make(back, TYOXProcessType::ptDecrypt, items, Wdir(folder));
    run(*r, back);
    EXPECT_TRUE(back.errors.empty()) << wide_to_utf8(back.errors[0].second);
    EXPECT_TRUE(read_file(folder / "a.bin") == plain)
        << "the file did not come back whole; the folder holds " << items[0].path.size() << " "
        << wide_to_utf8(items[0].path);
    // A round whose cut was never reached means n has passed the last sync, so this order is done
    // and the next one starts. The limit of 200 keeps the loop finite.
    if (!reached || HasFatalFailure() || n > 200) break;
  }
}

TEST_F(FileProcessTest, EncryptWithoutAProfileLeavesTheFileAlone) {
  m_store.state = uid::TUIDState::ready;
  write_file(src() / "a.txt", "secret text of some length");
  Host host;
  host.answer = Host::Answer::skip;
  auto p = make(host, TYOXProcessType::ptEncrypt, {item(src() / "a.txt")}, Wdir(src()));
  run(*p, host);
  ASSERT_EQ(host.errors.size(), 1u);
  EXPECT_EQ(host.errors[0].second, u"No profile is signed in");
  // The refusal comes before the first write, so the bytes and the name are unchanged.
  EXPECT_EQ(read_file(src() / "a.txt"), "secret text of some length");
}

TEST(FileProcessKeys, KeysAndNamesHaveTheirForms) {
  const ByteString key = TFileProcess::NewChunkKey();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), ByteString::npos);
  // Two keys in a row must differ; a generator that restarted from the same state would fail here.
  EXPECT_NE(TFileProcess::NewChunkKey(), key);
  WideString text;
  TFileProcess::RandomText(64, text);
  EXPECT_EQ(text.size(), 64u);
  for (char16_t c : text) EXPECT_NE(TFileProcess::kKeyAlphabet.find(c), std::u16string_view::npos);
  // Letters in both cases, ten digits and six other characters, 68 in all.
  EXPECT_EQ(TFileProcess::kKeyAlphabet.size(), 26u + 26u + 10u + 6u);
  const std::string name = wide_to_utf8(TFileProcess::ObfuscatedName());
  EXPECT_TRUE(is_obfuscated(name)) << name;
  WideString parent;
  TFileProcess::ParentFolder(u"/a/b/c.txt", parent);
  // The parent keeps its trailing slash, the same form Wdir gives.
  EXPECT_EQ(parent, u"/a/b/");
}

}  // namespace
}  // namespace nelvo::fs
