// The two orders the crash mode's disk may keep names and data in. A writer
// is safe only when it is safe in both: names durable at their folder's sync
// (a rename not yet synced is undone whole), and names durable at once with
// data durable only at its file's sync (a rename or unlink that reaches the
// disk before the pages written ahead of it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/locked_file.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void put_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

constexpr const char* kGone = "<gone>";
std::string content_or_gone(const fs::path& p) { return fs::exists(p) ? bytes_of(p) : kGone; }

// Each case runs from the same files: "target" holds "old", "victim" holds
// "victim"; then one sequence of calls, a cut, and what each order keeps.
struct OrderCase {
  const char* name;
  void (*run)(const fs::path& dir);
  const char* target_at_folder_sync;
  const char* target_at_once;
  const char* victim_at_folder_sync;
  const char* victim_at_once;
};

void write_new(const fs::path& path, const std::string& bytes, bool sync) {
  auto t = LockedFile::create_plain(path, LockedFile::Plain::New, 0640);
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE((*t)->write_at(bytes.data(), bytes.size(), 0));
  if (sync) {
    ASSERT_TRUE((*t)->sync());
  }
}

const OrderCase kCases[] = {
    {"synced temporary renamed, folder not synced",
     [](const fs::path& d) {
       write_new(d / "temp", "new", true);
       ASSERT_TRUE(rename_file(d / "temp", d / "target"));
     },
     "old", "new", "victim", "victim"},
    // The fault the second order exists for: the rename outruns the data.
    {"unsynced temporary renamed",
     [](const fs::path& d) {
       write_new(d / "temp", "new", false);
       ASSERT_TRUE(rename_file(d / "temp", d / "target"));
     },
     "old", "", "victim", "victim"},
    {"synced temporary renamed, folder synced",
     [](const fs::path& d) {
       write_new(d / "temp", "new", true);
       ASSERT_TRUE(rename_file(d / "temp", d / "target"));
       ASSERT_TRUE(sync_folder(d));
     },
     "new", "new", "victim", "victim"},
    {"removed, folder not synced",
     [](const fs::path& d) { ASSERT_TRUE(remove_file(d / "victim")); }, "old", "old", "victim", kGone},
    {"written in place, then removed",
     [](const fs::path& d) {
       auto f = LockedFile::open(d / "victim", FileAccess::ReadWrite, FileShare::ReadWrite);
       ASSERT_TRUE(f);
       ASSERT_TRUE((*f)->write_at("V", 1, 0));
       f->reset();
       ASSERT_TRUE(remove_file(d / "victim"));
     },
     "old", "old", "victim", kGone},
    {"written in place, unsynced, under a new name",
     [](const fs::path& d) {
       auto f = LockedFile::open(d / "victim", FileAccess::ReadWrite, FileShare::ReadWrite);
       ASSERT_TRUE(f);
       ASSERT_TRUE((*f)->write_at("V", 1, 0));
       f->reset();
       ASSERT_TRUE(rename_file(d / "victim", d / "target"));
     },
     "old", "victim", "victim", kGone},
    {"new file synced with its data, folder not synced",
     [](const fs::path& d) { write_new(d / "victim2", "x", true); }, "old", "old", "victim", "victim"},
};

TEST(CrashOrder, EachOrderKeepsItsOwnNamesAndOnlySyncedData) {
  for (const CrashOrder order : {CrashOrder::NamesAtFolderSync, CrashOrder::NamesAtOnce}) {
    const bool at_once = order == CrashOrder::NamesAtOnce;
    for (const OrderCase& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (at_once ? " / names at once" : " / names at folder sync"));
      testing::TempDir dir;
      put_bytes(dir.path() / "target", "old");
      put_bytes(dir.path() / "victim", "victim");
      clear_file_faults();
      crash_mode_begin(order);
      EXPECT_EQ(crash_order(), order);
      c.run(dir.path());
      power_cut();
      crash_mode_end();
      EXPECT_EQ(content_or_gone(dir.path() / "target"), at_once ? c.target_at_once : c.target_at_folder_sync);
      EXPECT_EQ(content_or_gone(dir.path() / "victim"), at_once ? c.victim_at_once : c.victim_at_folder_sync);
      EXPECT_FALSE(fs::exists(dir.path() / "temp")) << "a temporary name outlived the cut";
      // A name made since the folder's last sync stays only when names are
      // durable at once, with its synced data.
      EXPECT_EQ(content_or_gone(dir.path() / "victim2"), at_once && std::string(c.name).starts_with("new") ? "x" : kGone);
    }
  }
  EXPECT_EQ(crash_order(), CrashOrder::NamesAtFolderSync) << "the order outlived its mode";
}

// The cut at the n-th sync works alike in both orders, and after the cut
// the mode goes on in the order it began with.
TEST(CrashOrder, TheOrderHoldsAcrossCutsUntilTheModeEnds) {
  testing::TempDir dir;
  put_bytes(dir.path() / "target", "old");
  clear_file_faults();
  crash_mode_begin(CrashOrder::NamesAtOnce);
  crash_at_sync(1);
  write_new(dir.path() / "temp", "new", false);
  {
    auto t = LockedFile::open(dir.path() / "temp", FileAccess::ReadWrite, FileShare::ReadWrite);
    ASSERT_TRUE(t);
    EXPECT_FALSE((*t)->sync());
  }
  EXPECT_TRUE(power_is_cut());
  EXPECT_FALSE(rename_file(dir.path() / "temp", dir.path() / "target"));
  power_cut();
  EXPECT_EQ(bytes_of(dir.path() / "temp"), "");  // its name was durable, its data never
  EXPECT_EQ(crash_order(), CrashOrder::NamesAtOnce);
  ASSERT_TRUE(remove_file(dir.path() / "temp"));
  power_cut();
  EXPECT_FALSE(fs::exists(dir.path() / "temp"));
  crash_mode_end();
}

// A cut inside a file's sync: of the sectors the sync would have made
// durable, those the disk reached hold their new bytes and the rest their
// synced ones, the size is the new one or the synced one, and another
// file's unsynced writes are lost as at any cut.
TEST(CrashOrder, ACutInsideASyncKeepsOnlyTheSectorsThatGotThere) {
  constexpr auto kSector = static_cast<std::size_t>(kCrashSector);
  const std::string old_bytes(3 * kSector, 'o');
  // Sectors 0 and 2 rewritten, 1 unchanged, a fourth sector added.
  std::string new_bytes = old_bytes + std::string(kSector, 'n');
  new_bytes.replace(0, kSector, kSector, 'n');
  new_bytes.replace(2 * kSector, kSector, kSector, 'n');
  const auto sectors = [&](const std::string& pattern) {  // 'o', 'n' or 'z' (zeros) a sector
    std::string out;
    for (const char c : pattern) out += std::string(kSector, c == 'z' ? '\0' : c);
    return out;
  };
  const struct {
    const char* label;
    std::function<bool(std::int64_t)> reached;
    std::string expected;
  } cases[] = {
      {"all of it", [](std::int64_t) { return true; }, new_bytes},
      {"none of it", [](std::int64_t) { return false; }, old_bytes},
      {"the first sector and the size", [](std::int64_t at) { return at <= 0; }, sectors("nooz")},
      {"the last sectors, not the size", [](std::int64_t at) { return at > 0; }, sectors("oon")},
      {"the size and the last sector", [](std::int64_t at) { return at < 0 || at == 3 * kCrashSector; },
       sectors("ooon")},
  };
  for (const CrashOrder order : {CrashOrder::NamesAtFolderSync, CrashOrder::NamesAtOnce})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (order == CrashOrder::NamesAtOnce ? ", names at once" : ""));
      testing::TempDir dir;
      put_bytes(dir.path() / "target", old_bytes);
      put_bytes(dir.path() / "other", "other");
      clear_file_faults();
      crash_mode_begin(order);
      crash_inside_sync(2, c.reached);
      {
        auto other = LockedFile::open(dir.path() / "other", FileAccess::ReadWrite, FileShare::ReadWrite);
        auto target = LockedFile::open(dir.path() / "target", FileAccess::ReadWrite, FileShare::ReadWrite);
        ASSERT_TRUE(other && target);
        ASSERT_TRUE((*other)->write_at("OTHER", 5, 0));
        ASSERT_TRUE((*other)->sync());  // the first sync passes
        ASSERT_TRUE((*other)->write_at("again", 5, 0));
        // Written twice: the disk has only the newest bytes to write back.
        ASSERT_TRUE((*target)->write_at(std::string(2 * kSector, 'x').data(), 2 * kSector, 0));
        ASSERT_TRUE((*target)->write_at(new_bytes.data(), new_bytes.size(), 0));
        EXPECT_FALSE((*target)->sync());
        EXPECT_TRUE(power_is_cut());
      }
      power_cut();
      crash_mode_end();
      EXPECT_TRUE(bytes_of(dir.path() / "target") == c.expected);
      EXPECT_EQ(bytes_of(dir.path() / "other"), "OTHER");
    }
}

}  // namespace
}  // namespace nelvo::platform
