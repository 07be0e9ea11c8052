// The zip reader on archives made by Info-ZIP's zip, checked against unzip,
// including entries patched to escape the target folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/zip.h"
#include "support/child_process.h"
#include "support/sandbox.h"

namespace nelvo::platform {
namespace {

using testing::run_checked;
using testing::TempDir;

// Builds archives with Info-ZIP's zip, opens them with ZipReader and compares the outcome with
// unzip and the source files. Ordinary archives must extract completely, while hostile names,
// links in the target and damaged data must give errors without stray files. The helpers write
// sources, alter names inside a finished archive and list a folder in the form unzip uses. Each
// test works in its own temporary folder, with sources, archive and target side by side.
void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const std::filesystem::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}

// Replaces every occurrence of `from` by `to` (same length) in the file: the
// local header and the central directory both carry the name.
void patch(const std::filesystem::path& file, const std::string& from, const std::string& to) {
  // Zip headers record name lengths and offsets, so a name of another length would break the
  // archive itself. A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(from.size(), to.size());
  std::string data = read_file(file);
  std::size_t hits = 0;
  for (std::size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1), ++hits) {
    data.replace(at, from.size(), to);
  }
  // More than two hits would mean that file content was changed as well, fewer that one of the
  // headers was missed. The archive is written back only after this check.
  ASSERT_EQ(hits, 2u) << "expected the name in the local header and the central directory";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// Gives paths relative to the root, with a slash after real folders as unzip -Z1 prints them:
// "lang/" and "lang/en.txt". A link to a folder gets no slash, and the iterator does not descend
// into it.
std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    names.insert(rel);
  }
  return names;
}

TEST(ZipTool, ExtractsWhatUnzipLists) {
  TempDir dir;
  const auto src = dir.path() / "src";
  write_file(src / "Setup.exe", "MZ setup");
  write_file(src / "Messenger.exe", "MZ messenger");
  write_file(src / "lang" / "en.txt", "hello");
  write_file(src / "lang" / "de" / "de.txt", std::string(200000, 'd'));
  // An empty folder has an entry of its own in the archive and must be created too, though no file
  // in it would bring it about.
  std::filesystem::create_directories(src / "plugins");
  const auto archive = dir.path() / "messenger.zip";
  // Run from src, so the stored names are relative to it and match what tree() gives for the
  // target.
  run_checked({"zip", "-q", "-r", archive.string(), "Setup.exe", "Messenger.exe", "lang", "plugins"}, src);

  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.has_value()) << reader.error().message;
  const auto target = dir.path() / "P";
  std::filesystem::create_directory(target);
  // Extraction goes by top-level name, so asking for "lang" has to bring the nested
  // "lang/de/de.txt" along.
  for (const auto& top : reader->top_level()) {
    ASSERT_TRUE(reader->extract(top.name, target).has_value()) << top.name;
  }
  std::set<std::string> listed;
  std::istringstream lines(run_checked({"unzip", "-Z1", archive.string()}));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) listed.insert(line);
  }
  EXPECT_EQ(tree(target), listed);
  for (const auto& f : {"Setup.exe", "lang/de/de.txt", "lang/en.txt"}) {
    EXPECT_EQ(read_file(target / f), read_file(src / f)) << f;
  }
}

TEST(ZipTool, EntriesThatWouldLeaveTheTargetExtractNothing) {
  struct Case {
    const char* name;
    std::string stored;   // name given to zip
    std::string patched;  // same length, written over it afterwards; empty: none
    bool symlink;
    const char* reason;
  };
  // The stored and patched names match in length: "zz/escape.txt" and "../escape.txt" have 13
  // characters each, the absolute pair 15.
  const Case cases[] = {
      {"dot-dot", "zz/escape.txt", "../escape.txt", false, "\"..\""},
      {"absolute", "Xtmp/escape.txt", "/tmp/escape.txt", false, "absolute"},
      {"symlink", "link", "", true, "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto src = dir.path() / "src";
    write_file(src / "ok.txt", "fine");
    if (c.symlink) {
      std::filesystem::create_symlink("/etc", src / c.stored);
    } else {
      write_file(src / c.stored, "escaped");
    }
    const auto archive = dir.path() / "evil.zip";
    // -y stores the symbolic link as a link; without it zip would follow it to /etc.
    run_checked({"zip", "-q", "-y", archive.string(), "ok.txt", c.stored}, src);
    if (!c.patched.empty()) patch(archive, c.stored, c.patched);
    // unzip sees the hostile name too, so the archive really carries it.
    const std::string listing = run_checked({"unzip", "-Z1", archive.string()});
    EXPECT_NE(listing.find(c.patched.empty() ? c.stored : c.patched), std::string::npos) << listing;

    auto reader = ZipReader::open(archive);
    // Opening already fails, so the harmless ok.txt in the same archive cannot be extracted
    // either.
    ASSERT_FALSE(reader.has_value());
    EXPECT_NE(reader.error().message.find(c.reason), std::string::npos) << reader.error().message;
  }
}

TEST(ZipTool, NothingIsWrittenThroughLinksAlreadyInTheTarget) {
  TempDir dir;
  const auto src = dir.path() / "src";
  write_file(src / "app.exe", "new program");
  write_file(src / "data" / "file.txt", "payload");
  const auto archive = dir.path() / "pkg.zip";
  run_checked({"zip", "-q", "-r", archive.string(), "app.exe", "data"}, src);

  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside);
  write_file(outside / "victim.exe", "victim");
  const auto target = dir.path() / "P";
  std::filesystem::create_directories(target);
  // The names of both links are those of archive entries, so plain writes into the target would
  // land in the outside folder.
  std::filesystem::create_symlink(outside / "victim.exe", target / "app.exe");
  std::filesystem::create_directory_symlink(outside, target / "data");

  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.has_value());
  // A file: the link is replaced by the new file, its target is untouched.
  ASSERT_TRUE(reader->extract("app.exe", target).has_value());
  EXPECT_FALSE(std::filesystem::is_symlink(target / "app.exe"));
  EXPECT_EQ(read_file(target / "app.exe"), "new program");
  EXPECT_EQ(read_file(outside / "victim.exe"), "victim");
  // A folder: a link where the folder should be is an error.
  auto folder = reader->extract("data", target);
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().message.find("link"), std::string::npos) << folder.error().message;
  // The victim is still alone there: file.txt was not written through the folder link before the
  // error came.
  EXPECT_EQ(tree(outside), (std::set<std::string>{"victim.exe"}));
}

TEST(ZipTool, ACorruptedEntryLeavesNoFileBehind) {
  TempDir dir;
  const auto src = dir.path() / "src";
  const std::string content = "ORIGINAL-CONTENT-" + std::string(1000, 'q');
  write_file(src / "data.bin", content);
  const auto archive = dir.path() / "stored.zip";
  run_checked({"zip", "-q", "-0", archive.string(), "data.bin"}, src);  // stored: bytes as they are
  std::string bytes = read_file(archive);
  const auto at = bytes.find("ORIGINAL");
  ASSERT_NE(at, std::string::npos);
  // Changes one byte of content and no header or size, so the archive still opens and the damage
  // shows when the entry's checksum is compared.
  bytes[at] = 'X';
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_NE(testing::run_program({"unzip", "-tq", archive.string()}).exit_code, 0);  // unzip agrees

  const auto target = dir.path() / "P";
  std::filesystem::create_directories(target);
  auto reader = ZipReader::open(archive);
  ASSERT_TRUE(reader.has_value());
  auto result = reader->extract("data.bin", target);
  ASSERT_FALSE(result.has_value());
  // The failed extraction must not leave a partial or damaged data.bin in the target.
  EXPECT_TRUE(tree(target).empty());
}

}  // namespace
}  // namespace nelvo::platform
