// The transfer window's tiles and the shared-content panel under the
// offscreen platform on the driven clock; workers run for real and the test
// pumps the main dispatcher.
#include "progress/transfer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "core/os.h"
#include "core/suite.h"
#include "fs/file_view.h"
#include "fs/fs.h"
#include "platform/paths.h"
#include "progress/shared_content.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"
#include "ui/kit_fixture.h"
#include "uid/uid.h"

namespace nelvo::progress {
namespace {

namespace stdfs = std::filesystem;
using TileState = TVisualProcess::TileState;

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// worker is started on the file. An existing file is replaced, which the tests use to put an old
// content back.
void write_file(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// expected bytes fails without an exception.
std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

WideString W(const stdfs::path& p) { return utf8_to_wide(p.string()); }

// A remote location whose downloads always fail, counting the attempts.
class FailingRemote : public fs::tfs_nelvo_adapter {
 public:
  FailingRemote() : fs::tfs_nelvo_adapter(nullptr, u"L9", u"fake://srv/", 0, u"", u"", 0) {}
  // Raised by each call of download_file. The tests read it only while the tile waits for a
  // choice, when the worker has stopped trying.
  int attempts = 0;
  // The path answers as a file and not as a folder, and get_entry_info gives it a size, so the
  // work gets as far as the download, which is where it has to fail.
  bool file_exists(const WideString&) const override { return true; }
  bool directory_exists(const WideString&) const override { return false; }
  int get_entry_info(const WideString&, fs::TElFSEntryInformation& info) override {
    info.size = 10;
    return 0;
  }
  // Sets last_error before returning the failure code, so a text for the failure is in place when
  // the caller sees the code.
  int download_file(const WideString&, const WideString&, int, int) override {
    ++attempts;
    last_error = u"Connection reset & closed";
    return fs::kNotActive;
  }
  bool search(const WideString&) override { return false; }
  int rename_file(const WideString&, const WideString&) override { return -1; }
  int rename_folder(const WideString&, const WideString&) override { return -1; }
  void connect() override {}
  void disconnect() override {}
};

// Wraps one overlay session, so a test can give a process a session without a network. Id and
// AsText read the same object, which keeps the id on a button and the head of a message in
// agreement.
class Session final : public fs::ShareSession {
 public:
  ByteString Id() const override { return session.id; }
  ByteString AsText() const override { return session.AsText(); }
  overlay::TYOXNetworkSession session;
};

class ProgressTest : public ui::KitTest {
 protected:
  // The order matters. The test's thread becomes the main thread before any worker exists,
  // NELVO_ROOT points into the temporary folder before the profile is opened, and the file system
  // and user globals are there before the window. fs::TransferWindow only borrows the window; the
  // unique_ptr owns it.
  void SetUp() override {
    KitTest::SetUp();
    core::dispatcher().set_main_thread();
    m_env.set("NELVO_ROOT", m_root.str());
    m_env.set("HOME", "/home/tester");
    m_env.clear("XDG_DATA_HOME");
    fs::g_fs = new fs::tfs(u"tester", u"pc", u"0", 1);
    uid::g_uid = new uid::tuid();
    uid::g_uid->alias = u"me";
    uid::g_uid->state = uid::TUIDState::connecting;
    uid::g_uid->open_profile();
    progress_unit_initialize();
    window = std::make_unique<TTransferWindow>();
    fs::TransferWindow = window.get();
  }
  // Takes things down in reverse. The global pointer is cleared before the window goes, so that
  // nothing finds a dead window through it. The queued work then runs while g_uid and g_fs still
  // exist, and only after that are the two deleted and set to null.
  void TearDown() override {
    fs::TransferWindow = nullptr;
    window.reset();
    core::dispatcher().run_pending();  // finished workers freed
    progress_unit_finalize();
    delete uid::g_uid;
    uid::g_uid = nullptr;
    delete fs::g_fs;
    fs::g_fs = nullptr;
    KitTest::TearDown();
  }

  stdfs::path dir() const { return m_root.path() / "files"; }

  // The folder ends in a slash and the size is left unset. The adapter is a borrowed pointer: one
  // passed by a test must live until the process that uses it has gone. Without one the local file
  // system is taken.
  fs::TAdapterFileInfo item(const stdfs::path& p, fs::tfs_nelvo_adapter* adapter = nullptr) {
    fs::TAdapterFileInfo i;
    i.path = W(p);
    i.folder = W(p.parent_path()) + u"/";
    i.adapter = adapter ? adapter : fs::g_fs;
    return i;
  }

  // Pumps until `done` holds (or gives up).
  bool pump_until(const std::function<bool()>& done) {
    // The condition is tested on the main thread before each wait, so it may read tiles and may
    // itself have effects, as the ring test's does. The number of turns is bounded, so a worker
    // that never gets there makes the test fail instead of hang, and the condition gets one last
    // try after the final turn.
    for (int turns = 0; turns < 200000; ++turns) {
      if (done()) return true;
      core::dispatcher().wait_for_work(20);
    }
    return done();
  }
  // Needs both the state and a visible Skip button. A click on Try again moves the tile out of
  // error_waits, so calling this again after the click waits for a new error and is not satisfied
  // by the old one.
  bool waits_for_choice(TVisualProcess* tile) {
    return pump_until([&] { return tile->State == TileState::error_waits && tile->SkipButton->visible(); });
  }
  // The process has left the window's list when this returns true, so a test should take what it
  // needs from the process or its tile beforehand.
  bool all_done() {
    return pump_until([&] { return window->Processes.empty(); });
  }

  // Members are destroyed in reverse order, so the environment is put back before the temporary
  // folder is removed.
  testing::TempDir m_root;
  testing::ScopedEnv m_env;
  std::unique_ptr<TTransferWindow> window;
};

TEST_F(ProgressTest, ThreeTilesStackWithTheirContentHeight) {
  for (int i = 0; i < 3; ++i) {
    // The process is made but not started, so no worker changes the tile while its place is
    // checked. The tile is tied to it by the thread id.
    auto* p = new fs::TFileProcess(window.get(), fs::TYOXProcessType::ptCopy, {});
    window->Processes.push_back(p);
    window->Tiles.push_back(new TVisualProcess(window.get(), p->ThreadID()));
  }
  LayoutProcessTiles(*window);
  // Tiles begin at 80 and follow each other by 98: 80, 178, 276. A fourth would begin at 374, and
  // the content height is 80 more than that, 454.
  EXPECT_EQ(window->Tiles[0]->Outer->y(), 80);
  EXPECT_EQ(window->Tiles[1]->Outer->y(), 178);
  EXPECT_EQ(window->Tiles[2]->Outer->y(), 276);
  EXPECT_EQ(window->ContentHeight, 454);
  EXPECT_EQ(window->Tiles[0]->Inner->fill(), kRowEven);
  EXPECT_EQ(window->Tiles[1]->Inner->fill(), kRowOdd);
  // Every part of a tile stays inside the window's tile container.
  for (TVisualProcess* t : window->Tiles) {
    EXPECT_LE(t->Outer->x() + t->Outer->width(), window->TileContainer->width());
  }
}

TEST_F(ProgressTest, AnErrorShowsTheKindsChoicesAndAFittedText) {
  struct Case {
    std::uint8_t kind;
    // Pointers to members let one loop check different buttons. The order from right to left
    // matters, because each button's place is measured from the one before it.
    std::vector<std::pair<ui::TYOXButton* TVisualProcess::*, WideString>> shown;  // right to left
    ui::TYOXButton* TVisualProcess::*hidden;
  };
  // Skip is offered for both kinds. An error at the target adds Overwrite, one at the source adds
  // Try again, and the button that does not apply must be hidden.
  const std::vector<Case> cases = {
      {fs::kTargetError,
       {{&TVisualProcess::SkipButton, u"gray"}, {&TVisualProcess::OverwriteButton, u"red"}},
       &TVisualProcess::TryAgainButton},
      {fs::kSourceError,
       {{&TVisualProcess::SkipButton, u"gray"}, {&TVisualProcess::TryAgainButton, u"green"}},
       &TVisualProcess::OverwriteButton},
  };
  const WideString long_text =
      u"The connection to the server was reset by the peer while the file Q&A notes.txt was being written there";
  for (const Case& c : cases) {
    auto* p = new fs::TFileProcess(window.get(), fs::TYOXProcessType::ptCopy, {});
    window->Processes.push_back(p);
    auto* tile = new TVisualProcess(window.get(), p->ThreadID());
    window->Tiles.push_back(tile);
    ShowErrorTile(*window, *p, c.kind, long_text);
    // Showing the error also pauses the process, so its worker holds still until a choice is made.
    EXPECT_TRUE(p->Shared().paused);
    EXPECT_EQ(tile->State, TileState::error_waits);
    EXPECT_EQ(tile->Inner->fill(), kErrorFace);
    EXPECT_FALSE(tile->PauseButton->visible());
    EXPECT_TRUE(tile->CheckBox->visible());
    EXPECT_TRUE(tile->CheckBox->Checked);
    // Starts at the tile's right edge and moves to the left edge of each button checked. With a
    // tile of width w, Skip spans w-78 to w-8, and the 80 wide button beside it spans w-166 to
    // w-86.
    float right = tile->Outer->width();
    for (const auto& [member, colour] : c.shown) {
      ui::TYOXButton* b = tile->*member;
      EXPECT_TRUE(b->visible());
      EXPECT_EQ(b->ColorName, colour);
      EXPECT_EQ(b->width(), member == &TVisualProcess::SkipButton ? 70 : 80);
      EXPECT_EQ(b->x() + b->width(), right - 8);
      EXPECT_EQ(b->y() + b->height(), tile->Outer->height() - 8);
      // The tag carries the thread id, the same number that ties the tile to its process.
      EXPECT_EQ(b->tag(), p->ThreadID());
      right = b->x();
    }
    EXPECT_FALSE((tile->*c.hidden)->visible());
    const WideString shown = tile->TimeValue->GetPlainText();
    EXPECT_NE(shown.find(u"..."), WideString::npos) << wide_to_utf8(shown);
    // The text is shortened in the middle: it still begins with "The conn" and ends with "en
    // there", with the dots in between.
    EXPECT_EQ(shown.substr(0, 8), long_text.substr(0, 8));
    EXPECT_EQ(shown.substr(shown.size() - 8), long_text.substr(long_text.size() - 8));
  }
  // A short text shows whole, with a single "&".
  ShowErrorTile(*window, *window->Processes[0], fs::kSourceError, u"Q&A.txt is locked");
  EXPECT_EQ(window->Tiles[0]->TimeValue->GetPlainText(), u"Q&A.txt is locked");
  WideString fitted;
  FitTextToWidth(u"Q&A", 250, fitted);
  // The fitted form doubles the ampersand, while the tile's plain text above has a single one.
  // Code that passes text on has to know which of the two forms it holds.
  EXPECT_EQ(fitted, u"Q&&A");
  FitTextToWidth(long_text, 250, fitted);
  // The fitted text may hold a doubled ampersand of which only one is shown, so its measured width
  // may pass the limit by less than one ampersand.
  EXPECT_LT(TextWidth(fitted), 250 + TextWidth(u"&"));
  EXPECT_NE(fitted.find(u"..."), WideString::npos);
  // The tile shows one "&" for the doubled one.
  EXPECT_EQ(FittedToHtml(u"Q&&A <b>"), u"Q&A &lt;b&gt;");
}

// A file larger than one pass is copied over several passes; while it is,
// its tile names it (not "...") and counts it among the items left,
// and the copy arrives whole.
TEST_F(ProgressTest, ALargeFileNamesItsTileWhileItIsCopied) {
  // The 17 odd bytes keep the size off a whole number of MiB, so a copy that lost a short last
  // block would not compare equal.
  const std::string bytes(3 * 1048576 + 17, 'x');
  write_file(dir() / "src" / "big & large.bin", bytes);
  stdfs::create_directories(dir() / "dst");
  fs::TFileProcess* p = StartFileProcess(*window, fs::TYOXProcessType::ptCopy,
                                         {item(dir() / "src" / "big & large.bin")}, 0, W(dir() / "dst"), 0);
  TVisualProcess* tile = window->TileByTag(p->ThreadID());
  ASSERT_NE(tile, nullptr);
  // The test is on the main thread and has not pumped yet, so nothing from the worker can have
  // reached the tile.
  EXPECT_EQ(tile->NameLabel->GetPlainText(), u"...");
  // Between passes the worker waits for the main thread: each pump is one pass.
  ASSERT_TRUE(pump_until([&] { return !p->Shared().scanning && p->Shared().offset > 0; }));
  EXPECT_EQ(tile->NameLabel->GetPlainText(), u"big & large.bin");
  // The file being copied still counts as left, so a single item reads 1 and not 0 during its own
  // copy.
  EXPECT_EQ(tile->ItemsValue->GetPlainText(), u"1");
  EXPECT_TRUE(all_done());
  EXPECT_EQ(read_file(dir() / "dst" / "big & large.bin"), bytes);
}

// While a file is copied its tile shows how far the copy is and how long
// it has left: the ring draws an arc and its percentage grows, and "Time
// remaining:" gives a time once a second of copying has been measured.
TEST_F(ProgressTest, TheRingAndTheTimeLeftFollowACopy) {
  const std::string bytes(12 * 1048576 + 5, 'y');
  write_file(dir() / "src" / "movie.mkv", bytes);
  stdfs::create_directories(dir() / "dst");
  fs::TFileProcess* p =
      StartFileProcess(*window, fs::TYOXProcessType::ptCopy, {item(dir() / "src" / "movie.mkv")}, 0, W(dir() / "dst"), 0);
  TVisualProcess* tile = window->TileByTag(p->ThreadID());
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->TimeValue->GetPlainText(), u"...");
  std::vector<int> percents;
  std::vector<WideString> times;
  bool arc = false;
  // This condition does the sampling as well: each turn moves the clock and records the ring and
  // the time, and it holds only once the list of processes is empty.
  ASSERT_TRUE(pump_until([&] {
    if (window->Processes.empty()) return true;
    // Each pass of the copy takes a quarter of a second on the driven clock.
    clock.advance(250);  // runs the main thread's queue: the copy may end here
    // Asked a second time because the step of the clock may have ended the copy. The tile belongs
    // to that process, and reading it after the process has gone would touch a deleted object.
    if (window->Processes.empty()) return true;
    percents.push_back(tile->Ring->Percent());
    times.push_back(tile->TimeValue->GetPlainText());
    const QImage overlay = tile->Ring->Overlay1->bitmap();
    if (!overlay.isNull() && tile->Ring->Percent() > 0) {
      // Looks down one column in the upper half, four pixels right of the middle, where an arc
      // that starts at the top and runs clockwise appears first. One pixel that is not fully
      // transparent is enough.
      for (int y = 0; y < overlay.height() / 2 && !arc; ++y) arc = qAlpha(overlay.pixel(overlay.width() / 2 + 4, y)) > 0;
    }
    return false;
  }));
  EXPECT_EQ(read_file(dir() / "dst" / "movie.mkv"), bytes);
  EXPECT_TRUE(arc) << "the ring drew the part done";
  // Equal neighbours are allowed, since two samples may fall within the same pass; only a step
  // backwards fails.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // At least one value must lie strictly between the ends, so a ring that jumped from 0 to 100
  // would not pass.
  EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int v) { return v > 0 && v < 100; }));
  // FormatRemaining ends in " s" for times under an hour, and the "..." shown before the first
  // measurement does not.
  EXPECT_TRUE(std::any_of(times.begin(), times.end(), [](const WideString& t) { return t.ends_with(u" s"); }))
      << "a time left was shown";
}

// The publication that ends the work shows at once, however soon after the
// one before: the tile goes right after it, at its full ring.
TEST_F(ProgressTest, ATileShowsItsWorkDoneBeforeItGoes) {
  write_file(dir() / "src" / "short.bin", std::string(1048576 + 5, 's'));
  stdfs::create_directories(dir() / "dst");
  std::vector<int> last;
  // The callback runs while the tile is still at its index, which is the last moment its ring can
  // be read.
  window->OnProcessRemoved = [&](int index) { last.push_back(window->Tiles[static_cast<std::size_t>(index)]->Ring->Percent()); };
  StartFileProcess(*window, fs::TYOXProcessType::ptCopy, {item(dir() / "src" / "short.bin")}, 0, W(dir() / "dst"), 0);
  ASSERT_TRUE(pump_until([&] { return window->Processes.empty(); }));
  // The callback refers to a local vector, and the window lives on until TearDown, so it is
  // removed before the vector goes.
  window->OnProcessRemoved = nullptr;
  // Comparing the whole vector checks two things: one tile was removed, and its ring stood at 100.
  EXPECT_EQ(last, std::vector<int>{100});
}

// A share's texts go to the contact under the user's own uid: its head
// names both sides, as the contact's sender check wants.
TEST_F(ProgressTest, AShareTilesTextsNameTheUserAndTheContact) {
  write_file(dir() / "src" / "gift.bin", "gift");
  // For a share the destination is the contact's uid, not a folder.
  fs::TFileProcess* p =
      StartFileProcess(*window, fs::TYOXProcessType::ptShare, {item(dir() / "src" / "gift.bin")}, 0, u"BOB00002", 0);
  TVisualProcess* tile = window->TileByTag(p->ThreadID());
  // Anything sent while the share was starting is dropped, so the first two entries below come
  // from the two clicks.
  uid::g_uid->clear_sent_to_contacts();
  TransferPauseClick(*window, *tile->PauseButton);
  TransferCancelClick(*window, *tile->CancelButton);
  const auto sent = uid::g_uid->sent_to_contacts();
  // At least two and not exactly two, because only the first two messages are of interest here.
  ASSERT_GE(sent.size(), 2u);
  const ByteString head = p->Session->AsText();
  // The first 32 characters are left out of the comparison. In the rest, "me" is the alias SetUp
  // gave the user, and the contact's uid stands at the end.
  EXPECT_EQ(head.substr(32), "|0|0|0|0|me|0|0|0|0|BOB00002");
  EXPECT_EQ(sent[0], (std::pair<ByteString, ByteString>{"BOB00002", "share|" + head + "|pause|true"}));
  EXPECT_EQ(sent[1], (std::pair<ByteString, ByteString>{"BOB00002", "share|" + head + "|cancel|true"}));
  // The process was paused when it was cancelled, so this also shows that a cancel ends a paused
  // process.
  ASSERT_TRUE(pump_until([&] { return window->Processes.empty(); }));
}

// A share that waits a minute for its contact's first bytes: the time left
// counts from when bytes move, not from when the tile came.
TEST_F(ProgressTest, TheTimeLeftCountsFromTheFirstBytesNotFromTheWait) {
  fs::TAdapterFileInfo incoming;
  incoming.path = u"movie.mkv";
  incoming.size = 1000;
  incoming.counted = true;
  // Not started: the test stands for its publications.
  auto* p = new fs::TFileProcess(window.get(), fs::TYOXProcessType::ptReceive, {incoming});
  window->Processes.push_back(p);
  auto* tile = new TVisualProcess(window.get(), p->ThreadID());
  window->Tiles.push_back(tile);
  fs::FileProcessState& s = p->Shared();
  s.scanning = false;
  s.current = 0;
  s.total = 1000;
  // Published with nothing moved at 0, 30 and 60 s, then 500 bytes a
  // second later: 500 left at that rate.
  std::vector<WideString> shown;
  // Counted from the first movement, 500 bytes took one second, so the other 500 need 1 s. Counted
  // from the tile's creation they took 61 s, and the tile would show "1 min 1 s".
  for (const auto& [wait, done] : std::vector<std::pair<std::uint64_t, std::int64_t>>{
           {0, 0}, {30'000, 0}, {30'000, 0}, {1'000, 500}}) {
    clock.advance(wait);
    s.done = done;
    window->Published(*p);
    shown.push_back(tile->TimeValue->GetPlainText());
  }
  EXPECT_EQ(shown, (std::vector<WideString>{u"...", u"...", u"...", u"1 s"}));
}

// The cases sit on both sides of each change of unit. From an hour on the seconds are dropped:
// 7265 is 2 hours, 1 minute and 5 seconds, and reads as "2 h 1 min".
TEST(TimeRemaining, ReadsAsAPersonSaysIt) {
  const struct {
    std::int64_t seconds;
    const char16_t* text;
  } cases[] = {{0, u"0 s"},          {59, u"59 s"},          {60, u"1 min 0 s"},
               {3599, u"59 min 59 s"}, {3600, u"1 h 0 min"}, {7265, u"2 h 1 min"}};
  for (const auto& c : cases) EXPECT_EQ(FormatRemaining(c.seconds), c.text) << c.seconds;
}

TEST_F(ProgressTest, PauseAllFollowsTheTiles) {
  for (int i = 0; i < 2; ++i) {
    auto* p = new fs::TFileProcess(window.get(), fs::TYOXProcessType::ptCopy, {});
    window->Processes.push_back(p);
    window->Tiles.push_back(new TVisualProcess(window.get(), p->ThreadID()));
  }
  // A click toggles its own tile only. The common button changes to "Restart all" when the last
  // running tile is paused, and changes back as soon as one of them runs again.
  TransferPauseClick(*window, *window->Tiles[0]->PauseButton);
  EXPECT_EQ(window->PauseAllButton->HintText, u"Pause all processes");
  EXPECT_EQ(window->Tiles[0]->PauseButton->HintText, u"Restart process");
  TransferPauseClick(*window, *window->Tiles[1]->PauseButton);
  EXPECT_EQ(window->PauseAllButton->HintText, u"Restart all processes");
  EXPECT_TRUE(window->AllPaused);
  TransferPauseClick(*window, *window->Tiles[0]->PauseButton);
  EXPECT_EQ(window->PauseAllButton->HintText, u"Pause all processes");
  EXPECT_FALSE(window->AllPaused);
  EXPECT_FALSE(window->Processes[0]->Shared().paused);
}

TEST_F(ProgressTest, TryAgainForAllRetriesSilentlyThirtyTwoTimes) {
  // The process keeps a pointer to this local object, so the test has to see the process finished
  // before it returns.
  FailingRemote remote;
  fs::TFileProcess* p = StartFileProcess(*window, fs::TYOXProcessType::ptCopy,
                                         {item("/remote/a.bin", &remote)}, 0, W(dir()), 0);
  TVisualProcess* tile = window->TileByTag(p->ThreadID());
  ASSERT_TRUE(waits_for_choice(tile));
  EXPECT_EQ(remote.attempts, 1);
  EXPECT_TRUE(tile->TryAgainButton->visible());
  // The box is ticked by default when an error is shown, so this choice stands for later errors
  // too and the state becomes retry_all.
  g_shared_content->TryAgainClick(*window, *tile->TryAgainButton);
  EXPECT_EQ(tile->State, TileState::retry_all);
  ASSERT_TRUE(waits_for_choice(tile));
  // One attempt at the start, one for the click itself, then 32 repeated without asking: 34 in
  // all.
  EXPECT_EQ(remote.attempts, 1 + 1 + 32);
  // Without the box ticked the next choice asks again after one attempt.
  tile->CheckBox->SetChecked(false);
  g_shared_content->TryAgainClick(*window, *tile->TryAgainButton);
  EXPECT_EQ(tile->State, TileState::running);
  ASSERT_TRUE(waits_for_choice(tile));
  // The 34 so far and a single new one. The earlier silent retries do not carry over once the box
  // is cleared.
  EXPECT_EQ(remote.attempts, 35);
  // Skipping the only item leaves nothing to do, so the process ends.
  g_shared_content->SkipClick(*window, *tile->SkipButton);
  EXPECT_TRUE(all_done());
}

TEST_F(ProgressTest, SkipAndOverwriteForAllAnswerLaterErrorsAlone) {
  write_file(dir() / "src/a.txt", "new a");
  write_file(dir() / "src/b.txt", "new b");
  write_file(dir() / "dst/a.txt", "old a");
  write_file(dir() / "dst/b.txt", "old b");
  // Both names already exist in the destination, so each item in turn meets an error there.
  const auto items = std::vector<fs::TAdapterFileInfo>{item(dir() / "src/a.txt"), item(dir() / "src/b.txt")};
  {
    fs::TFileProcess* p = StartFileProcess(*window, fs::TYOXProcessType::ptCopy, items, 0, W(dir() / "dst"), 1);
    TVisualProcess* tile = window->TileByTag(p->ThreadID());
    ASSERT_TRUE(waits_for_choice(tile));
    EXPECT_TRUE(tile->OverwriteButton->visible());
    g_shared_content->SkipClick(*window, *tile->SkipButton);  // ticked: every later error is skipped
    EXPECT_TRUE(all_done());
    EXPECT_EQ(read_file(dir() / "dst/a.txt"), "old a");
    EXPECT_EQ(read_file(dir() / "dst/b.txt"), "old b");
  }
  {
    fs::TFileProcess* p = StartFileProcess(*window, fs::TYOXProcessType::ptCopy, items, 0, W(dir() / "dst"), 1);
    TVisualProcess* tile = window->TileByTag(p->ThreadID());
    ASSERT_TRUE(waits_for_choice(tile));
    // The box is still ticked, so this one answer must also cover b.txt. The tile changes at once,
    // before the worker has gone on: Overwrite disappears and Pause returns.
    g_shared_content->OverwriteClick(*window, *tile->OverwriteButton);
    EXPECT_EQ(tile->State, TileState::overwrite_all);
    EXPECT_FALSE(tile->OverwriteButton->visible());
    EXPECT_TRUE(tile->PauseButton->visible());
    EXPECT_TRUE(all_done());
    EXPECT_EQ(read_file(dir() / "dst/a.txt"), "new a");
    EXPECT_EQ(read_file(dir() / "dst/b.txt"), "new b");
    // The source is still there, as it must be after a copy.
    EXPECT_EQ(read_file(dir() / "src/a.txt"), "new a");
  }
  {
    // The block before left "new a" here. Without the old text put back, a failed overwrite could
    // not be told from a good one.
    write_file(dir() / "dst/a.txt", "old a");
    fs::TFileProcess* p =
        StartFileProcess(*window, fs::TYOXProcessType::ptCopy, {items[0]}, 0, W(dir() / "dst"), 0);
    TVisualProcess* tile = window->TileByTag(p->ThreadID());
    ASSERT_TRUE(waits_for_choice(tile));
    // With the box cleared the answer serves this error alone, so the tile goes back to running
    // and not to overwrite_all.
    tile->CheckBox->SetChecked(false);
    g_shared_content->OverwriteClick(*window, *tile->OverwriteButton);
    EXPECT_EQ(tile->State, TileState::running);
    // The text after the check is built only if the wait failed. The process is then still in the
    // list, so p and the tile can be read.
    EXPECT_TRUE(all_done()) << p->Shared().index << " paused " << p->Shared().paused << " ow "
                            << p->Shared().overwrite_index << " state " << static_cast<int>(tile->State) << " "
                            << wide_to_utf8(tile->TimeValue->GetPlainText());
    EXPECT_EQ(read_file(dir() / "dst/a.txt"), "new a");
  }
  EXPECT_FALSE(window->visible()) << "the last finished operation hides the window";
}

// ---- The panel ------------------------------------------------------------------------------

TEST_F(ProgressTest, TheListsFollowTheProfile) {
  // The panel is a global that outlives this test, while the panes and buttons given to it belong
  // to local forms. The end of the test therefore has to take them all out again.
  TYOXSharedContent& c = *g_shared_content;
  ui::TNelvo2DForm main;
  auto* locations = new gui::Layout(&main);
  locations->set_parent(&main);
  auto* contacts = new gui::Layout(&main);
  contacts->set_parent(&main);
  auto* groups = new gui::Layout(&main);
  groups->set_parent(&main);
  c.LocationPane = {locations, nullptr, &main};
  c.ContactPane = {contacts, nullptr, &main};
  c.GroupPane = {groups, nullptr, &main};

  // The first row has this machine's own id and is on line, yet it must not appear among the
  // locations.
  const WideString own = core::tos().machine_id(0);
  struct Row {
    WideString id, type, uri;
    bool online;
  };
  const std::vector<Row> rows = {{own, u"Lin", u"kzar://own/", true},
                                 {u"PEER0001", u"Win", u"kzar://peer-off/", false},
                                 {u"PEER0002", u"Lin", u"kzar://peer-on/", true},
                                 {u"FTP00001", u"FTP", u"ftp://files.example/", false}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const int n = static_cast<int>(i);
    uid::g_uid->set_location_value_at(n, "location_id", rows[i].id);
    uid::g_uid->set_location_value_at(n, "location_type", rows[i].type);
    uid::g_uid->set_location_value_at(n, "uri", rows[i].uri);
    uid::g_uid->set_location_value_at(n, "alias", rows[i].uri);
    uid::g_uid->set_location_value_at(n, "online", rows[i].online);
  }
  uid::g_uid->add_contact(u"ANN00001", u"Ann", true, 0, {});
  uid::g_uid->add_contact(u"BOB00002", u"Bob", true, 0, {});
  uid::g_uid->set_contact_value(u"BOB00002", "auth", std::int64_t{4});

  // In the ready state the lists stay empty, and each pane keeps a height of 32, even though the
  // profile already holds locations and contacts.
  uid::g_uid->state = uid::TUIDState::ready;
  c.RefreshLinks();
  EXPECT_EQ(locations->height(), 32);
  EXPECT_EQ(contacts->height(), 32);
  EXPECT_EQ(groups->height(), 32);
  EXPECT_TRUE(c.LocationLinks.empty());

  uid::g_uid->state = uid::TUIDState::connecting;
  c.RefreshLinks();
  // The list may also hold links that are hidden, so only the visible ones are compared.
  std::vector<WideString> shown;
  for (auto* l : c.LocationLinks) {
    if (l->visible()) shown.push_back(l->KeyText);
  }
  // A peer that is off line is hidden, but the FTP location is listed although it is off line too.
  EXPECT_EQ(shown, (std::vector<WideString>{u"kzar://peer-on/", u"ftp://files.example/"}));
  // Two visible rows of 20, with 8 and 24 around them, make 72. Hidden links take no height.
  EXPECT_EQ(locations->height(), 8 + 2 * 20 + 24);
  EXPECT_EQ(c.LocationLinks[1]->ImageName(), u"protocol_ftps_off");
  // A peer coming on line appears.
  c.SetLocationOnline(0, u"PEER0001");
  int visible = 0;
  for (auto* l : c.LocationLinks) visible += l->visible() ? 1 : 0;
  EXPECT_EQ(visible, 3);
  // Bob is blocked (auth 4): listed only below 3, and his pane offers Unblock.
  ASSERT_EQ(c.ContactLinks.size(), 1u);
  EXPECT_EQ(c.ContactLinks[0]->Uid, u"ANN00001");
  ui::TNelvo2DForm pane;
  auto* block = new ui::TYOXAdvancedButton(&pane);
  c.Contact.BlockSwitch = block;
  // The list leaves a blocked contact out, so his link is made by hand to open the pane.
  ui::T2DContactLink bob(nullptr, u"BOB00002");
  c.ShowContact(bob);
  EXPECT_EQ(block->HintText, u"Unblock");
  EXPECT_EQ(block->ImageName, u"switch_block_red");
  // Ann is in the family group: her pane ticks its box; a change enables Save.
  {
    // The lock covers the direct access to the tables and is released at the end of this block,
    // before the next calls on g_uid.
    auto lock = uid::g_uid->lock();
    uid::g_uid->table_at(uid::g_uid->table_index("group"))
        ->append({{"group_id", WideString(u"@fam")}, {"name", WideString(u"Family")}});
    uid::g_uid->table_at(uid::g_uid->table_index("group"))
        ->append({{"group_id", WideString(u"@work")}, {"name", WideString(u"Work")}});
  }
  uid::g_uid->set_contact_in_group(u"@fam", u"ANN00001", true);
  // ShowContact ran for Bob with only the block switch in place. From here on it also has a pane
  // and a Save button to fill.
  auto* save = new ui::TNelvo2DControl(&pane);
  c.Contact.Pane = new gui::Layout(&pane);
  c.Contact.SaveButton = save;
  c.ShowContact(*c.ContactLinks[0]);
  EXPECT_EQ(block->HintText, u"Block Contact");
  // The switch and the group boxes follow the glass of the application, as
  // the contact links' own boxes do: light on the dark glass of 1 to 3.
  EXPECT_EQ(c.GroupChecks.at(0)->Theme, c.ContactLinks[0]->SelectBox->Theme);
  // A global setting, put back after the loop so that it does not change how later tests are
  // drawn.
  const std::uint8_t saved_target = core::TargetAppId;
  // One target from each side of the range: 2 takes the black switch and white boxes, 5 the grey
  // switch and black boxes.
  for (const auto& [target, image, theme] :
       {std::tuple{std::uint8_t{2}, u"switch_block_black", ui::TNelvo2DTheme::White},
        std::tuple{std::uint8_t{5}, u"switch_block_grey", ui::TNelvo2DTheme::Black}}) {
    core::TargetAppId = target;
    c.ShowContact(*c.ContactLinks[0]);
    EXPECT_EQ(block->ImageName, image) << int{target};
    ASSERT_FALSE(c.GroupChecks.empty());
    EXPECT_EQ(c.GroupChecks[0]->Theme, theme) << int{target};
  }
  core::TargetAppId = saved_target;
  // Ann's pane has been shown several times by now. There are still two boxes, one for each group,
  // so showing it again replaces the boxes and does not add to them.
  ASSERT_EQ(c.GroupChecks.size(), 2u);
  EXPECT_TRUE(c.GroupChecks[0]->Checked);
  EXPECT_FALSE(c.GroupChecks[1]->Checked);
  EXPECT_LT(c.GroupChecks[0]->y(), c.GroupChecks[1]->y());
  // Filling the boxes from the profile must not count as a change by the user; only
  // GroupCheckChanged, called here in place of a click, enables Save.
  EXPECT_FALSE(save->enabled());
  c.GroupCheckChanged();
  EXPECT_TRUE(save->enabled());
  c.GroupChecks.clear();
  c.Contact = {};
  // The lists hold plain pointers, so the links are deleted first and the lists cleared
  // afterwards, while the panes they were made for still exist.
  for (auto* l : c.LocationLinks) delete l;
  for (auto* l : c.ContactLinks) delete l;
  for (auto* l : c.GroupLinks) delete l;
  c.LocationLinks.clear();
  c.ContactLinks.clear();
  c.GroupLinks.clear();
  c.LocationPane = c.ContactPane = c.GroupPane = {};
}

TEST_F(ProgressTest, AcceptIntoAChosenFolderAsksForTheFirstBytes) {
  TDestinationChooser chooser;
  bool shown = false;
  // Stands in for the real dialog: it only notes that it was asked for. The test then fills in the
  // answer and calls OnComplete itself.
  chooser.Show = [&] { shown = true; };
  g_shared_content->Chooser = &chooser;
  fs::TAdapterFileInfo incoming;
  incoming.path = u"/remote/movie.mkv";
  incoming.folder = u"/remote/";
  fs::TFileProcess* p = StartFileProcess(*window, fs::TYOXProcessType::ptReceive, {incoming}, 0, u"", 0);
  auto session = std::make_shared<Session>();
  p->Session = session;
  p->Shared().contact = u"ANN00001";
  TVisualProcess* tile = window->TileByTag(p->ThreadID());
  // The button carries the session's id. AcceptClick hands that id on to the chooser, as the check
  // of its Text shows.
  tile->AcceptButton->KeyText = utf8_to_wide(session->Id());
  g_shared_content->AcceptClick(*window, *tile->AcceptButton);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(chooser.Open);
  EXPECT_EQ(chooser.Text, utf8_to_wide(session->Id()));
  chooser.Folder = W(dir() / "In");
  chooser.Confirmed = true;
  // Cleared after the click and before the answer, so the single message below is one that
  // confirming the folder sent.
  uid::g_uid->clear_sent_to_contacts();
  chooser.OnComplete();
  EXPECT_FALSE(chooser.Open);
  // The folder was chosen without a slash at its end, and the destination root has one added.
  EXPECT_EQ(p->Shared().destination_root, W(dir() / "In") + u"/");
  const auto sent = uid::g_uid->sent_to_contacts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "ANN00001");
  EXPECT_EQ(sent[0].second, "share|" + session->AsText() + "|read|0|32000");
  // The chooser is a local object, so the global panel lets go of it before it is destroyed.
  g_shared_content->Chooser = nullptr;
}

TEST_F(ProgressTest, HoldStopsVideoMicrophoneAndSpeaker) {
  // Records the calls in order. Comparing the whole list makes a missing, an extra or a reordered
  // call fail.
  struct Media : CallMedia {
    std::vector<std::string> calls;
    void start_video_capture() override { calls.push_back("video on"); }
    void stop_video_capture() override { calls.push_back("video off"); }
    void start_microphone() override { calls.push_back("microphone on"); }
    void stop_microphone() override { calls.push_back("microphone off"); }
    void stop_wave_in() override { calls.push_back("wave in off"); }
    void start_wave_out() override { calls.push_back("speaker on"); }
    void stop_wave_out() override { calls.push_back("speaker off"); }
  } media;
  g_shared_content->Media = &media;
  overlay::TYOXNetworkSession s;
  // These flags stay the same for both calls of ApplyCallMedia. Only b[3] differs between them, so
  // it alone decides whether everything stops or starts.
  s.a = {true, false, true, false};
  s.b = {false, true, false, true};
  g_shared_content->ApplyCallMedia(s);
  EXPECT_EQ(media.calls, (std::vector<std::string>{"video off", "wave in off", "speaker off"}));
  // Emptied so that the second comparison sees the calls of the second run alone.
  media.calls.clear();
  s.b[3] = false;
  g_shared_content->ApplyCallMedia(s);
  EXPECT_EQ(media.calls, (std::vector<std::string>{"video on", "microphone on", "speaker on"}));
  // The recorder is local, so the global panel must not keep its address after the test.
  g_shared_content->Media = nullptr;
}

}  // namespace
}  // namespace nelvo::progress
