// The zip reader on archives written with libzip's own writer, for names and
// attributes that no archiving tool would produce on purpose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/zip.h"
#include "support/crash_mode.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

struct Item {
  std::string name;
  std::string data;        // ignored for folders
  bool folder = false;
  std::uint32_t unix_mode = 0;  // 0: no Unix attributes
};

void make_zip(const std::filesystem::path& path, const std::vector<Item>& items) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& it : items) {
    zip_int64_t index;
    if (it.folder) {
      index = zip_dir_add(z, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, it.data.data(), it.data.size(), 0);
      index = zip_file_add(z, it.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(index, 0) << it.name << ": " << zip_strerror(z);
    if (it.unix_mode) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, it.unix_mode << 16);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string read_unpacked(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

std::size_t count_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
}

TEST(ZipReader, ListsTopLevelEntriesAndExtractsThemOneByOne) {
  testing::TempDir dir;
  const auto archive = dir.path() / "pkg.zip";
  make_zip(archive, {{"Setup.exe", "MZ-setup", false, S_IFREG | 0755},
                     {"lib/", "", true},
                     {"lib\\core.dll", "core"},              // Windows separator
                     {"./docs//readme.txt", "read me"},     // "." and empty components
                     {"lib/sub/deep.bin", std::string(3 * 1024 * 1024 + 5, 'z')},
                     {"empty/", "", true}});
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  const std::vector<std::pair<std::string, ZipEntryKind>> expected = {
      {"Setup.exe", ZipEntryKind::file},
      {"lib", ZipEntryKind::folder},
      {"docs", ZipEntryKind::folder},
      {"empty", ZipEntryKind::folder}};
  ASSERT_EQ(reader->top_level().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reader->top_level()[i].name, expected[i].first);
    EXPECT_EQ(reader->top_level()[i].kind, expected[i].second);
  }
  EXPECT_EQ(reader->total_size(), 8u + 4 + 7 + 3 * 1024 * 1024 + 5);

  const auto target = dir.path() / "P";
  std::filesystem::create_directory(target);
  std::uint64_t last = 0;
  int calls = 0;
  ASSERT_TRUE(reader->extract("lib", target, [&](std::uint64_t done) {
    EXPECT_GT(done, last);
    last = done;
    ++calls;
  }).has_value());
  EXPECT_EQ(last, 4u + 3 * 1024 * 1024 + 5);
  EXPECT_GE(calls, 2);
  EXPECT_EQ(read_unpacked(target / "lib" / "core.dll"), "core");
  EXPECT_FALSE(std::filesystem::exists(target / "Setup.exe"));

  for (const auto& name : {"Setup.exe", "docs", "empty"}) ASSERT_TRUE(reader->extract(name, target).has_value());
  EXPECT_EQ(read_unpacked(target / "docs" / "readme.txt"), "read me");
  EXPECT_TRUE(std::filesystem::is_directory(target / "empty"));
  const auto perms = std::filesystem::status(target / "Setup.exe").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::owner_exec & std::filesystem::status(target / "lib" / "core.dll").permissions(),
            std::filesystem::perms::none);
  EXPECT_FALSE(reader->extract("nothing", target).has_value());
  EXPECT_EQ(count_files(target), 8u);  // no temporary file left behind
}

// Extraction is not all-or-nothing (the updater's staging is), but each file
// is: after a power cut at any sync, or an injected error at any write,
// sync, rename or creation, every name in the target holds its whole
// content and no temporary file is left; a successful extraction survives
// the cut whole. A cut with names durable at once may keep a temporary
// file's name without its bytes: the next extraction removes it and
// finishes the job.
TEST(ZipReader, EveryExtractedNameHoldsItsWholeFileAfterAPowerCutOrAFault) {
  testing::TempDir dir;
  const auto archive = dir.path() / "pkg.zip";
  const std::map<std::string, std::string> files = {
      {"a.exe", "MZ-a"}, {"lib/b.dll", std::string(1024 * 1024 + 3, 'b')}, {"lib/sub/c.txt", "c"}, {"d.txt", "d"}};
  std::vector<Item> items;
  for (const auto& [name, data] : files) items.push_back({name, data});
  make_zip(archive, items);
  const auto target = dir.path() / "out";

  // What the target holds: -1 for a half file or a leftover, else the number
  // of whole files. `temps_allowed`: right after a cut, before a next run.
  auto whole_files = [&](bool temps_allowed = false) -> int {
    int whole = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
      if (e.is_directory()) continue;
      if (temps_allowed && e.path().filename().string().starts_with(".nelvo-extract-")) continue;
      const auto name = std::filesystem::relative(e.path(), target).string();
      auto it = files.find(name);
      if (it == files.end() || read_unpacked(e.path()) != it->second) {
        ADD_FAILURE() << "half or stray file: " << name;
        return -1;
      }
      ++whole;
    }
    return whole;
  };
  auto extract = [&] {
    auto reader = ZipReader::open(archive);
    EXPECT_TRUE(reader.has_value());
    return reader && reader->extract_all(target).has_value();
  };
  auto reset = [&] {
    std::filesystem::remove_all(target);
    std::filesystem::create_directory(target);
  };

  reset();
  int syncs = 0, counts[4] = {};
  const FileCall kinds[] = {FileCall::Write, FileCall::Sync, FileCall::Rename, FileCall::Create};
  {
    FaultScope faults;
    ASSERT_TRUE(extract());
    syncs = file_calls(FileCall::Sync);
    for (int k = 0; k < 4; ++k) counts[k] = file_calls(kinds[k]);
  }
  ASSERT_GE(syncs, 2 * static_cast<int>(files.size()));  // each file and its folder
  int leftovers_swept = 0;
  for (const CrashOrder order : kCrashOrders)
  for (int n = 1; n <= syncs + 1; ++n) {
    SCOPED_TRACE("power cut before sync " + std::to_string(n) + ", " + crash_order_name(order));
    reset();
    bool done = false;
    {
      CrashScope crash(order);
      crash_at_sync(n);
      done = extract();
      power_cut();
    }
    EXPECT_EQ(done, n > syncs);
    const int whole = whole_files(order == CrashOrder::NamesAtOnce);
    EXPECT_GE(whole, 0);
    if (done) {
      EXPECT_EQ(whole, static_cast<int>(files.size()));
      EXPECT_EQ(whole_files(), whole);
      continue;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
      if (e.path().filename().string().starts_with(".nelvo-extract-")) ++leftovers_swept;
    }
    // The next run: the whole tree, and nothing else.
    EXPECT_TRUE(extract());
    EXPECT_EQ(whole_files(), static_cast<int>(files.size()));
  }
  EXPECT_GT(leftovers_swept, 0) << "no cut left a temporary file: the sweep is untested";
  for (int k = 0; k < 4; ++k) {
    for (int n = 1; n <= counts[k]; ++n) {
      SCOPED_TRACE("error at call " + std::to_string(n) + " of kind " + std::to_string(static_cast<int>(kinds[k])));
      reset();
      FaultScope faults;
      set_file_fault(kinds[k], n, kinds[k] == FileCall::Write ? ENOSPC : EIO);
      auto reader = ZipReader::open(archive);
      ASSERT_TRUE(reader.has_value());
      auto r = reader->extract_all(target);
      ASSERT_FALSE(r.has_value()) << "an injected error passed for success";
      EXPECT_EQ(r.error().code, kinds[k] == FileCall::Write ? ENOSPC : EIO);
      EXPECT_GE(whole_files(), 0);
    }
  }
}

// The next extraction sweeps what a cut one left, in the folders it writes
// to, and nothing else: not a name merely like ours, not a link with our
// name, not another folder; and not while another extraction into the same
// target is running.
TEST(ZipReader, AnExtractionRemovesOnlyItsOwnLeftovers) {
  testing::TempDir dir;
  const auto archive = dir.path() / "pkg.zip";
  make_zip(archive, {{"a.txt", "a"}, {"lib/b.txt", "b"}});
  const auto target = dir.path() / "out";
  const std::string ours = ".nelvo-extract-0123456789abcdef";
  auto put = [](const std::filesystem::path& p) { std::ofstream(p) << "half"; };
  std::filesystem::create_directories(target / "lib");
  std::filesystem::create_directories(target / "other");
  put(dir.path() / "victim");

  put(target / ours);
  {
    // Another extraction into the target holds it: its files are live.
    const int busy = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_SH), 0);
    auto reader = ZipReader::open(archive);
    ASSERT_TRUE(reader.has_value());
    EXPECT_TRUE(reader->extract_all(target).has_value());
    EXPECT_TRUE(std::filesystem::exists(target / ours));
    ::close(busy);
  }

  put(target / "lib" / ours);
  put(target / "other" / ours);
  put(target / ".nelvo-extract-mine");
  put(target / (ours + "0"));
  std::filesystem::create_symlink(dir.path() / "victim", target / "lib" / ".nelvo-extract-fedcba9876543210");
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->extract("lib", target).has_value());
  EXPECT_FALSE(std::filesystem::exists(target / ours));
  EXPECT_FALSE(std::filesystem::exists(target / "lib" / ours));
  EXPECT_TRUE(std::filesystem::exists(target / "other" / ours));  // no entry writes there
  EXPECT_TRUE(std::filesystem::exists(target / ".nelvo-extract-mine"));
  EXPECT_TRUE(std::filesystem::exists(target / (ours + "0")));
  EXPECT_TRUE(std::filesystem::is_symlink(target / "lib" / ".nelvo-extract-fedcba9876543210"));
  EXPECT_EQ(read_unpacked(dir.path() / "victim"), "half");
  EXPECT_EQ(read_unpacked(target / "lib" / "b.txt"), "b");
}

TEST(ZipReader, RefusesAWholeArchiveForOneUnsafeEntry) {
  struct Case {
    const char* name;
    Item bad;
    const char* reason;
  };
  const Case cases[] = {
      {"parent", {"../x", "evil"}, "\"..\""},
      {"parent deep", {"a/b/../../../x", "evil"}, "\"..\""},
      {"parent backslash", {"a\\..\\..\\x", "evil"}, "\"..\""},
      {"absolute", {"/tmp/x", "evil"}, "absolute"},
      {"absolute backslash", {"\\tmp\\x", "evil"}, "absolute"},
      {"drive", {"C:x", "evil"}, "drive"},
      {"only dots", {"./.", "evil"}, "no name"},
      {"symlink", {"link", "/etc/passwd", false, S_IFLNK | 0777}, "symbolic link"},
      {"fifo", {"pipe", "", false, S_IFIFO | 0644}, "special"},
      {"file and folder", {"good/inner", "x"}, "both a file and a folder"},
      {"long name part", {"dir/" + std::string(256, 'n'), "x"}, "longer than 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto archive = dir.path() / "pkg.zip";
    // The unsafe entry comes last, after entries that would be fine alone.
    std::vector<Item> items = {{"first.txt", "1"}, {"good", "2"}, c.bad};
    make_zip(archive, items);
    auto reader = ZipReader::open(archive);
    ASSERT_FALSE(reader.has_value());
    EXPECT_NE(reader.error().message.find(c.reason), std::string::npos) << reader.error().message;
  }
}

TEST(ZipReader, RefusesMoreEntriesOrBytesThanItsLimits) {
  testing::TempDir dir;
  const auto archive = dir.path() / "many.zip";
  make_zip(archive, {{"a", "12345"}, {"b", "12345"}, {"c/d", "12345"}});
  struct Case {
    ZipLimits limits;
    bool opens;
  };
  const Case cases[] = {{{3, 15}, true}, {{2, 15}, false}, {{3, 14}, false}};
  for (const auto& c : cases) {
    auto reader = ZipReader::open(archive, c.limits);
    EXPECT_EQ(reader.has_value(), c.opens) << c.limits.max_entries << " " << c.limits.max_total_bytes;
    if (!reader) {
      EXPECT_EQ(reader.error().kind, ErrorKind::too_large);
    }
  }
}

TEST(ZipReader, NotAnArchiveIsAClearError) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "fake.zip") << "this is not a zip archive at all";
  for (const auto& path : {dir.path() / "fake.zip", dir.path() / "missing.zip"}) {
    auto reader = ZipReader::open(path);
    ASSERT_FALSE(reader.has_value());
    EXPECT_NE(reader.error().message.find("cannot open"), std::string::npos);
  }
}

}  // namespace
}  // namespace nelvo::platform
