/*
 * Builds resource containers in two ways, by running the packing tool of the build and by
 * assembling bytes by hand, and checks what the reader makes of both. A test writes a pack into
 * its own temporary folder, opens it through TResources and then asks for folder counts or file
 * contents. The hand-built layout is a 9-byte start, 6 bytes per folder row, 12 bytes per file
 * row, then the contents, so a test can put false counts or offsets into an otherwise regular
 * header.
 */
#include "core/resources.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

extern char** environ;

namespace nelvo::core {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
  // Parents are made first because an ofstream creates no folders. The unnamed stream closes at
  // the end of its statement, so the bytes are written out before a tool or reader opens the path.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a match with known text also proves
// that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the writer tool of the build; returns its exit code.
int run_respack(const fs::path& source, const fs::path& output) {
  std::string tool = (nelvo::testing::tools_dir() / "respack" / "respack").string();
  // Named strings keep the argument buffers alive, since argv holds bare pointers into them.
  std::string a = source.string(), b = output.string();
  std::vector<char*> argv{tool.data(), a.data(), b.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number, not -1. A tool that did not start and one ended by a
  // signal both give -1 here, which no exit code can equal, as those run from 0 to 255.
  if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A container written by hand: header fields as given, then `tail`.
std::string container(std::uint16_t folders, std::uint32_t files,
                      const std::vector<std::pair<std::string, std::uint16_t>>& folder_rows,
                      const std::vector<TResourceFile>& file_rows, const std::string& tail = {}) {
  // Nothing ties the two counts to the rows passed in, which lets a caller announce 0xFFFFFFFF
  // files and supply one.
  std::string out = "KzR" + tutil::u16_to_bytes(folders) + tutil::u32_to_bytes(files);
  for (const auto& [name, count] : folder_rows) {
    out += tutil::u32_to_bytes(tutil::crc32_text(name)) + tutil::u16_to_bytes(count);
  }
  for (const auto& f : file_rows) {
    out += tutil::u32_to_bytes(f.Hash) + tutil::u32_to_bytes(f.Offset) + tutil::u32_to_bytes(f.Size);
  }
  return out + tail;
}

std::uint32_t file_hash(const std::string& folder, const std::string& file) {
  return tutil::crc32_text(folder + "\\" + file);
}

TEST(Resources, PackFromWriterToolReadsBackEveryFile) {
  testing::TempDir dir;
  std::map<std::pair<std::string, std::string>, std::string> files = {
      {{"error256", "sprite1.png"}, std::string("\x89PNG\r\n\x1a\n\0\0\x01", 11)},
      {{"error256", "sprite2.png"}, std::string(70000, '\xAB')},
      {{"error256", "sprite10.png"}, "ten"},
      {{"sounds", "click.mp3"}, "ID3-click"},
      {{"sounds", "empty.mp3"}, ""},
      {{"uid", "sprite1.png"}, "uid frame"},
  };
  for (const auto& [key, bytes] : files) write_file(dir.path() / "src" / key.first / key.second, bytes);
  const fs::path pack = dir.path() / "resources.bin";
  ASSERT_EQ(run_respack(dir.path() / "src", pack), 0);

  TResources res;
  res.Open(pack.string(), true);
  EXPECT_EQ(res.FilesInFolder("error256"), 3u);
  EXPECT_EQ(res.FilesInFolder("sounds"), 2u);
  EXPECT_EQ(res.FilesInFolder("uid"), 1u);
  EXPECT_EQ(res.FilesInFolder("Error256"), 0u);  // names are case-sensitive
  EXPECT_EQ(res.FilesInFolder("nothing"), 0u);
  for (const auto& [key, bytes] : files) {
    // The starting text shows that extraction replaces the buffer; for empty.mp3 it must end up
    // empty.
    ByteString ms = "left over";
    res.ExtractStream(ms, key.first, key.second);
    EXPECT_EQ(ms, bytes) << key.first << "\\" << key.second;
  }
  // The contents follow the header without gaps.
  std::uint64_t total = 9 + 6 * 3 + 12 * files.size();
  // The header takes 9 + 18 + 72 = 99 bytes and the contents 11 + 70000 + 3 + 9 + 0 + 9 = 70032,
  // so the pack has 70131.
  for (const auto& [key, bytes] : files) total += bytes.size();
  EXPECT_EQ(fs::file_size(pack), total);

  ByteString ms = "held data before";
  res.ExtractStream(ms, "sounds", "missing.mp3");
  EXPECT_TRUE(ms.empty());
  res.ExtractStream(ms, "SOUNDS", "click.mp3");
  EXPECT_TRUE(ms.empty());
}

TEST(Resources, WriterToolRefusesWhatCannotBePacked) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
  };
  // A path ending in a slash stands for an empty folder, the others for files.
  const std::vector<Case> cases = {
      {"no folder at all", {}},
      {"only empty folders", {{"empty/", ""}}},
      {"a file outside any folder", {{"loose.png", "x"}, {"a/b.png", "y"}}},
      {"a folder inside a folder", {{"a/b/c.png", "x"}}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    fs::create_directories(dir.path() / "src");
    for (const auto& [rel, bytes] : c.files) {
      if (rel.ends_with('/')) fs::create_directories(dir.path() / "src" / rel);
      else write_file(dir.path() / "src" / rel, bytes);
    }
    // An output already in place must survive a refusal unchanged, with no temporary neighbour
    // left behind.
    write_file(dir.path() / "out.bin", "older pack");
    EXPECT_EQ(run_respack(dir.path() / "src", dir.path() / "out.bin"), 1) << c.what;
    EXPECT_EQ(read_file(dir.path() / "out.bin"), "older pack") << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "out.bin.tmp")) << c.what;
  }
}

TEST(Resources, RefusedContainersRaiseTheOneMessage) {
  // With 0xFFFFFFFF file rows the header size needs more than 32 bits: 15 + 12 * 0xFFFFFFFF wraps
  // to 3, which would seem to fit the 91-byte container.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"8 bytes", std::string("KzR\x01\x00\x01\x00\x00", 8)},
      {"wrong magic", "KzD" + container(1, 1, {{"a", 1}}, {{file_hash("a", "b"), 0, 0}}).substr(3)},
      {"folder count 0", container(0, 1, {}, {{file_hash("a", "b"), 0, 0}})},
      {"file count 0", container(1, 0, {{"a", 0}}, {})},
      {"0xFFFFFFFF files in a small container",
       container(1, 0xFFFFFFFFu, {{"a", 1}}, {{file_hash("a", "b"), 0, 0}}, std::string(64, 'x'))},
      {"65535 folders, header one row short", container(0xFFFF, 1, {{"a", 1}}, {})},
      {"header one byte short",
       container(1, 1, {{"a", 1}}, {{file_hash("a", "b"), 0, 0}}).substr(0, 9 + 6 + 11)},
  };
  for (const auto& [what, bytes] : cases) {
    testing::TempDir dir;
    write_file(dir.path() / "r.bin", bytes);
    TResources res;
    // Caught by hand and not with EXPECT_THROW, because the message is compared too.
    try {
      res.Open((dir.path() / "r.bin").string(), true);
      ADD_FAILURE() << what << ": opened";
    } catch (const EResourceError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Critical Error: Unable to load KzD resource! Please reinstall Nelvo software.")
          << what;
    }
    EXPECT_TRUE(res.folders().empty() && res.files().empty()) << what;
  }
  TResources res;
  EXPECT_THROW(res.Open("/nonexistent/resources.bin", true), EResourceError);
}

TEST(Resources, RowsPastTheEndOpenAndDeliverNothingFromOutside) {
  testing::TempDir dir;
  const std::string inside = "INSIDE";
  // Header H = 9 + 6 + 12 * 4 = 63 bytes, then 6 content bytes at offset 63.
  const std::string bytes = container(1, 4, {{"f", 4}},
                                      {{file_hash("f", "ok"), 63, 6},
                                       {file_hash("f", "long"), 63, 7},
                                       {file_hash("f", "far"), 1000, 4},
                                       {file_hash("f", "wrap"), 0xFFFFFFF0u, 0x20}},
                                      inside);
  write_file(dir.path() / "r.bin", bytes);
  TResources res;
  res.Open((dir.path() / "r.bin").string(), false);
  ASSERT_EQ(res.files().size(), 4u);
  ByteString ms;
  res.ExtractStream(ms, "f", "ok");
  EXPECT_EQ(ms, inside);
  // The file is 69 bytes long. The row "long" ends at 70, "far" starts at 1000, and "wrap" would
  // end at 0x10 if offset plus size were summed in 32 bits, so it catches a bounds check that
  // wraps.
  for (const char* name : {"long", "far", "wrap"}) {
    ms = "previous";
    res.ExtractStream(ms, "f", name);
    EXPECT_TRUE(ms.empty()) << name;
  }

  // A header exactly H bytes long whose only row points past it still opens.
  const std::string bare = container(1, 1, {{"g", 1}}, {{file_hash("g", "x"), 27, 1}});
  ASSERT_EQ(bare.size(), 27u);
  write_file(dir.path() / "bare.bin", bare);
  TResources res2;
  res2.Open((dir.path() / "bare.bin").string(), true);
  EXPECT_EQ(res2.FilesInFolder("g"), 1u);
  res2.ExtractStream(ms, "g", "x");
  EXPECT_TRUE(ms.empty());
}

TEST(Resources, EmbeddedResourcesAreFoundWithoutRegardToCase) {
  static const std::uint8_t bytes[] = {1, 2, 3};
  register_embedded_resource("TEST_PACK_BIN", bytes);
  auto found = find_embedded_resource("test_pack_bin");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 3u);
  // The result points at the registered array itself, so those bytes have to outlive the
  // registration.
  EXPECT_EQ(found->data(), bytes);
  unregister_embedded_resource("Test_Pack_Bin");
  EXPECT_FALSE(find_embedded_resource("TEST_PACK_BIN").has_value());
}

}  // namespace
}  // namespace nelvo::core
