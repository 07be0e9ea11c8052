/*
 * Builds small trees of real files in a temporary directory, runs the share indexer over them and
 * checks what it hands to the hub. The fixture holds the callbacks, sync store and hub list that a
 * run works on. A test writes its files and adjusts the environment first, then has run_once start
 * an index thread, wait for it and return the paths it opened. Hub list, counter and saved files
 * outlive a run, so a second run in the same test meets the results of the first. The last group
 * checks the folder rules without starting a run.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <set>

#include "core/clock.h"
#include "core/failure.h"
#include "core/util.h"
#include "share/bt_services.h"
#include "share/indexer.h"
#include "share_fixture.h"

namespace nelvo::share {
namespace {

using core::tutil;
using test::noise;
using test::write_file;

// A manual clock whose wall time starts at the real now, so that files that
// `touch -d` dates relative to today compare as they would in a run.
class WallManualClock {
 public:
  // The second argument is the present time in milliseconds since the Unix epoch.
  WallManualClock()
      : m_clock(10'000'000, std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) {
    // The global clock points into this object, so the object has to outlive whatever reads the
    // clock.
    core::set_clock(&m_clock);
  }
  // The destructor body runs before m_clock is destroyed, so the global pointer is withdrawn while
  // its target still exists.
  ~WallManualClock() { core::set_clock(nullptr); }

 private:
  core::ManualClock m_clock;
};

class Indexing : public ::testing::Test {
 protected:
  // Only sync is set here because it needs the directories' paths. The environment is filled in
  // the body and keeps pointers to the fixture's own members.
  Indexing() : sync(dirs.paths()) {
    root = dirs.dir.path() / "sync";
    std::filesystem::create_directories(root);
    env.sync = &sync;
    env.sync_folder = root.string() + "/";
    env.shared_folders_file = dirs.cache / "Shared Folders.txt";
    env.hub = &hub;
    env.hub_count = &count;
    // With this off, the "drives" callback and "Shared Folders.txt" add no folders. The failure
    // tests turn it on to reach a throwing "drives".
    env.index_location = [] { return false; };
    env.index_priority = [] { return 5; };
    env.drives = [] { return std::vector<std::string>{}; };
    env.share_complete = [this] { ++completes; };
  }

  // One indexing run; the paths it opened to hash.
  std::vector<std::string> run_once() {
    // Each run gets a new index object, so anything a later run reuses comes from the fixture's
    // members or from disk.
    tindex index(env);
    index.Start();
    index.WaitFor();
    // The failure tests come through here too: a failure provoked inside a run has to be handled
    // there and must not surface as the thread's exception.
    EXPECT_EQ(index.FatalException(), "");
    return index.opened_files();
  }

  // A set folds repeated paths together, so tests also compare the counter or the list size to
  // notice a file filed twice.
  std::set<std::string> hub_paths() const {
    std::set<std::string> out;
    for (const auto& r : hub.list) out.insert(r->path);
    return out;
  }

  // The pointer is borrowed from hub.list and must not be used after the list is cleared. An
  // unknown path gives nullptr.
  const record_shared_file* hub_record(const std::string& path) const {
    for (const auto& r : hub.list) {
      if (r->path == path) return r.get();
    }
    return nullptr;
  }

  // Returns the full path in the form the hub records use. Give each file of a test its own seed:
  // equal content would count as a second copy and not be filed.
  std::string file(const std::string& relative, std::size_t size, unsigned seed) {
    const auto p = root / relative;
    // Files the media readers take for what their names say.
    const std::string ext = p.extension().string();
    write_file(p, ext == ".mp3" ? test::framed_mp3(size, seed) : ext == ".jpg" ? test::framed_jpeg(size, seed) : noise(size, seed));
    return p.string();
  }

  // Members are built in this order and destroyed in reverse. The clock has to come first so that
  // it is installed before sync exists and removed after it is gone, and dirs has to precede sync,
  // which is built from its paths.
  WallManualClock clock;
  test::ShareDirs dirs;
  tsync sync;
  std::filesystem::path root;
  overlay::HubShares hub;
  std::atomic<std::uint32_t> count{0};
  int completes = 0;
  IndexEnvironment env;
};

TEST_F(Indexing, FilesExactlyWhatTheRulesShareAndReusesThemOnTheNextStart) {
  std::set<std::string> want;
  // The sizes bracket the limits for each kind: a PDF of 40,000 bytes is shared and one of 20,000
  // is not, a JPEG of 70,000 is and one of 60,000 is not, while an MP3 of 500 bytes is enough.
  want.insert(file("doc40k.pdf", 40'000, 1));
  file("doc20k.pdf", 20'000, 2);
  file("img60k.jpg", 60'000, 3);
  want.insert(file("img70k.jpg", 70'000, 4));
  want.insert(file("song.mp3", 300 * 1024, 5));
  want.insert(file("tiny.mp3", 500, 6));
  // This folder name has a hyphen after eight characters, as a GUID has, but is an ordinary name
  // and must be walked.
  want.insert(file("abcdefgh-ijk/inner.mp3", 3000, 7));
  file("sync_partial.mp3", 3000, 8);
  file("notes.txt", 3000, 9);
  file("System32/hidden.mp3", 3000, 10);
  file("{12345678-1234-1234-1234-123456789012}/hidden.mp3", 3000, 11);
  // The two torrents differ only in age and content. The cutoff lies between 29 and 31 days, so
  // just the younger one is expected.
  const std::string fresh = file("fresh.torrent", 600, 12);
  const std::string stale = file("stale.torrent", 600, 13);
  test::run("touch -d '29 days ago' '" + fresh + "' && touch -d '31 days ago' '" + stale + "'");
  want.insert(fresh);
  // Outside the tree: reached only through links, and through "Shared
  // Folders.txt" while "index_location" is off.
  const auto outside = dirs.dir.path() / "outside";
  write_file(outside / "elsewhere.pdf", noise(40'000, 14));
  std::filesystem::create_symlink(outside / "elsewhere.pdf", root / "link.pdf");
  std::filesystem::create_directory_symlink(outside, root / "linkdir");
  // Opening a FIFO for reading normally blocks until a writer appears, so a run that took this for
  // an MP3 by its name would hang in WaitFor.
  ASSERT_EQ(::mkfifo((root / "pipe.mp3").c_str(), 0600), 0);
  write_file(dirs.cache / "Shared Folders.txt", outside.string() + "\r\n");

  const std::vector<std::string> opened = run_once();
  EXPECT_EQ(hub_paths(), want);
  EXPECT_EQ(count.load(), want.size());
  // Each new file is read once, in the second walk.
  EXPECT_EQ(std::multiset<std::string>(opened.begin(), opened.end()), std::multiset<std::string>(want.begin(), want.end()));
  EXPECT_GE(completes, 1);
  // The index's working copy must not be left in the transactions directory once a run has ended.
  EXPECT_FALSE(std::filesystem::exists(dirs.transactions / "local_index.db"));
  {
    std::lock_guard lock(hub.hash_lock);
    // The contents all differ, so there is one hash for each filed file.
    EXPECT_EQ(hub.shared_hashes.size(), want.size());
  }
  const record_shared_file* song = hub_record((root / "song.mp3").string());
  ASSERT_NE(song, nullptr);
  EXPECT_EQ(song->title, "song");
  // sha1sum prints 40 hex digits and then the path. The digits are turned into 20 raw bytes, the
  // form in which the record holds its hash.
  EXPECT_EQ(song->hash, tutil::hex_to_bytes(test::run("sha1sum '" + song->path + "'").substr(0, 40)));
  EXPECT_FALSE(tdht::queued_keywords().empty());
  // Kept by path, because the second run need not list the files in the same order.
  std::map<std::string, std::pair<ByteString, std::uint32_t>> first;
  for (const auto& r : hub.list) first[r->path] = {r->hash, r->piece_table_offset};

  // The next start takes everything from the saved share list: no file is read.
  hub.shared_hashes.clear();
  const std::vector<std::string> reread = run_once();
  EXPECT_TRUE(reread.empty()) << reread.size();
  EXPECT_EQ(hub_paths(), want);
  EXPECT_EQ(count.load(), want.size());
  for (const auto& r : hub.list) {
    EXPECT_EQ(r->hash, first[r->path].first) << r->path;
    // Files of up to 1024 bytes have no piece table and keep offset 0. Here these are tiny.mp3
    // with 500 bytes and fresh.torrent with 600.
    if (r->size <= 1024) {
      EXPECT_EQ(r->piece_table_offset, 0u);
      continue;
    }
    // The offsets name the tables of the committed index.
    platform::UniqueFd serving = sync.export_piece_table(r->hash, r->piece_table_offset);
    EXPECT_TRUE(static_cast<bool>(serving)) << r->path;
  }
}

TEST_F(Indexing, FileThatShrinksBeforeItIsHashedIsNotFiled) {
  const std::string keep = file("keep.mp3", 5000, 1);
  const std::string shrinks = file("shrinks.mp3", 5000, 2);
  // Counts reports for shrinks.mp3 alone, since the path is compared before the increment. On the
  // second one the file goes from 5000 to 4000 bytes, so its recorded size no longer holds.
  int seen = 0;
  env.on_progress = [&](const WideString& path, const WideString&, std::uint64_t, std::uint64_t, std::uint64_t,
                        std::uint64_t) {
    // The second report of the file comes in the hashing walk, after its size was taken.
    if (wide_to_utf8(path) == shrinks && ++seen == 2) std::filesystem::resize_file(shrinks, 4000);
  };
  run_once();
  // keep.mp3 is still filed, which shows that the changed file is dropped without ending the run.
  EXPECT_EQ(hub_paths(), std::set<std::string>{keep});
}

// Both copies have the same name and bytes, so the checks hold whichever of them the walk meets
// first. With no other details given, "Band - Song" is split into artist and title.
TEST_F(Indexing, TheSecondCopyOfAFileIsNotFiled) {
  const std::string content = test::framed_mp3(3000, 9);
  write_file(root / "one" / "Band - Song.mp3", content);
  write_file(root / "two" / "Band - Song.mp3", content);
  run_once();
  ASSERT_EQ(hub.list.size(), 1u);
  EXPECT_EQ(hub.list[0]->title, "Song");
  EXPECT_EQ(hub.list[0]->artist, "Band");
  EXPECT_EQ(hub.list[0]->media_values[0], 32u);
  EXPECT_EQ(hub.list[0]->media_values[1], 44100u);
}

// A file's extra text names the other artists of its category in lower case, leaving out its own.
// In Rock, both Alpha songs get "beta" and the Beta song gets "alpha", once although Alpha has two
// songs. Gamma is alone in Jazz and gets nothing.
TEST_F(Indexing, RelatedArtists) {
  struct Song {
    std::string name, artist;
    std::string content;
  };
  std::vector<Song> songs = {{"a1.mp3", "Alpha", test::framed_mp3(2000, 1)}, {"b1.mp3", "Beta", test::framed_mp3(2000, 2)},
                             {"a2.mp3", "Alpha", test::framed_mp3(2000, 3)}, {"c1.mp3", "Gamma", test::framed_mp3(2000, 4)}};
  // A separate store writes the details to the same paths, so they reach the run through the saved
  // file.
  tsync details(dirs.paths());
  for (const Song& s : songs) {
    write_file(root / s.name, s.content);
    auto e = std::make_unique<record_edited_details>();
    // Details are matched to a file by the SHA-1 of its content, and the key is derived from that
    // hash, so the two have to be set together.
    e->hash = test::sha1(s.content);
    e->key = tutil::hash_sum16(e->hash);
    e->title = s.name;
    e->artist = s.artist;
    e->category = s.name == "c1.mp3" ? "Jazz" : "Rock";
    e->shared = 1;
    details.edited_details().put(std::move(e));
  }
  ASSERT_TRUE(details.save_edited_details());
  run_once();
  auto extra = [&](const std::string& name) {
    const record_shared_file* r = hub_record((root / name).string());
    // "missing" keeps a file that was not filed apart from one with empty extra text, which is
    // what c1.mp3 is expected to have.
    return r ? r->extra_text : ByteString("missing");
  };
  EXPECT_EQ(extra("a1.mp3"), "beta");
  EXPECT_EQ(extra("a2.mp3"), "beta");
  EXPECT_EQ(extra("b1.mp3"), "alpha");
  EXPECT_EQ(extra("c1.mp3"), "");
}

// A run that fails ends there, traced and counted, and the finishing steps
// still run: the host hears that the thread is done and no exception
// escapes it, whether the failure was an error or out of memory.
TEST_F(Indexing, AFailingRunIsTracedAndStillFinishes) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> drives;
    const char* line;
  } cases[] = {
      {"drives unreadable", []() -> std::vector<std::string> { throw std::runtime_error("no mount table"); },
       "nelvo: share index: run: no mount table; dropped, going on\n"},
      {"out of memory", []() -> std::vector<std::string> { throw std::bad_alloc(); },
       "nelvo: share index: run: out of memory; the thread's work ends\n"},
  };
  // A file that a normal run would file, so the empty list checked below means the run ended
  // before filing.
  file("song.mp3", 3000, 1);
  int finished = 0;
  env.index_location = [] { return true; };
  env.on_finished = [&] { ++finished; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.drives = c.drives;
    // The failure counts add up over the process, so the rise is compared and not the total.
    const std::uint64_t before = core::failure_count("share index: run");
    const int finished_before = finished;
    ::testing::internal::CaptureStderr();
    run_once();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(core::failure_count("share index: run"), before + 1);
    EXPECT_EQ(core::failure_count("share index: finishing steps"), 0u);
    EXPECT_EQ(finished, finished_before + 1);
    EXPECT_TRUE(hub.list.empty()) << "a failed run filed nothing";
  }
}

// A file that fails is left out and the run goes on; out of memory at a
// file ends the run. A failure in the finishing steps, or a run with no index
// at all, still tells the host that the thread is done.
TEST_F(Indexing, AFailingFileOrFinishingStepIsTracedAndTheHostHearsTheEnd) {
  // The largest size_t, which no real list length reaches, marks cases where the number filed is
  // left open.
  constexpr std::size_t kAny = ~std::size_t{0};
  struct Case {
    const char* name;
    const char* site;  // armed, or nullptr: no index
    core::Fault fault;
    const char* line;
    std::size_t filed;  // kAny: what a run cut short filed before it ended
    // How far each count rises. Running out of memory while reading media details passes through
    // three levels, so the details, the file and the run each count one failure and print one
    // line. An ordinary error stops at the level where it occurred.
    int metadata_failures, file_failures, run_failures, finish_failures;
  } cases[] = {
      {"a file fails", "share index: file", core::Fault::Error,
       "nelvo: share index: file: armed fault; dropped, going on\n", 1, 0, 1, 0, 0},
      {"out of memory at a file", "share index: file", core::Fault::OutOfMemory,
       "nelvo: share index: file: out of memory; the thread's work ends\n"
       "nelvo: share index: run: out of memory; the thread's work ends\n",
       kAny, 0, 1, 1, 0},
      {"a file's media details fail", "share metadata: shared file", core::Fault::Error,
       "nelvo: share metadata: shared file: armed fault; dropped, going on\n", 1, 1, 0, 0, 0},
      {"out of memory reading media details", "share metadata: shared file", core::Fault::OutOfMemory,
       "nelvo: share metadata: shared file: out of memory; the thread's work ends\n"
       "nelvo: share index: file: out of memory; the thread's work ends\n"
       "nelvo: share index: run: out of memory; the thread's work ends\n",
       kAny, 1, 1, 1, 0},
      {"the finishing steps fail", "share index: finishing steps", core::Fault::Error,
       "nelvo: share index: finishing steps: armed fault; dropped, going on\n", 2, 0, 0, 0, 1},
      {"no index", nullptr, core::Fault::Error, "", 0, 0, 0, 0, 0},
  };
  const std::string a = file("one.mp3", 3000, 1);
  const std::string b = file("two.mp3", 3000, 2);
  int finished = 0;
  env.index_location = [] { return true; };
  env.on_finished = [&] { ++finished; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a sync store the run files nothing and prints nothing, yet on_finished must still be
    // called.
    env.sync = c.site ? &sync : nullptr;
    if (c.site) core::arm_failure(c.site, c.fault);
    const std::uint64_t metadata = core::failure_count("share metadata: shared file");
    const std::uint64_t files = core::failure_count("share index: file");
    const std::uint64_t runs = core::failure_count("share index: run");
    const std::uint64_t finishes = core::failure_count("share index: finishing steps");
    const int finished_before = finished;
    // Emptied so that the size checked below belongs to this case alone.
    hub.list.clear();
    ::testing::internal::CaptureStderr();
    run_once();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    // An armed fault is used up when it fires, so this proves that the run really reached the
    // site.
    EXPECT_FALSE(core::failure_armed());
    EXPECT_EQ(core::failure_count("share metadata: shared file"), metadata + c.metadata_failures);
    EXPECT_EQ(core::failure_count("share index: file"), files + c.file_failures);
    EXPECT_EQ(core::failure_count("share index: run"), runs + c.run_failures);
    EXPECT_EQ(core::failure_count("share index: finishing steps"), finishes + c.finish_failures);
    EXPECT_EQ(finished, finished_before + 1);
    if (c.filed != kAny) {
      EXPECT_EQ(hub.list.size(), c.filed);
    }
  }
  // Keeps a fault that did not fire from striking a later test.
  core::disarm_failure();
}

// Folders are compared without regard to case or a trailing slash, and one inside a listed folder
// is refused. "/data/synced" merely begins with the same letters as "/data/sync" and is accepted,
// so the match has to end at a path separator. The newer entry comes out first.
TEST(IndexingRules, FolderListAndSkippedNames) {
  std::vector<std::string> folders;
  EXPECT_TRUE(tindex::add_shared_folder(folders, "/data/sync/"));
  EXPECT_FALSE(tindex::add_shared_folder(folders, "/data/SYNC"));
  EXPECT_FALSE(tindex::add_shared_folder(folders, "/data/sync/inner"));
  EXPECT_FALSE(tindex::add_shared_folder(folders, "/x"));
  EXPECT_TRUE(tindex::add_shared_folder(folders, "/data/synced"));
  EXPECT_EQ(folders, (std::vector<std::string>{"/data/synced", "/data/sync"}));
  for (const char* skip : {"System32", "WINDOWS", "Program Files (x86)", "$Recycle.Bin",
                           "{12345678-1234-1234-1234-123456789012}"})
    EXPECT_TRUE(tindex::is_skipped_folder_name(skip)) << skip;
  // The last name has eleven digits in its final group where a GUID has twelve, so it is not
  // skipped.
  for (const char* keep : {"abcdefgh-ijk", "systems", "{12345678-1234-1234-1234-12345678901}"})
    EXPECT_FALSE(tindex::is_skipped_folder_name(keep)) << keep;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const std::string& m : tindex::mount_points()) {
    EXPECT_NE(m.rfind("/proc", 0), 0u) << m;
    EXPECT_NE(m.rfind("/sys", 0), 0u) << m;
  }
}

}  // namespace
}  // namespace nelvo::share
