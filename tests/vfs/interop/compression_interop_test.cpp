// The engine's zlib and bzip2 buffers against Debian's own tools, both ways:
// zlib-flate (qpdf) for zlib streams, bzip2 and bunzip2 for bzip2 streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "vfs/compression.h"

// Each sample is sent through an engine buffer call and a command-line tool, and what comes back
// must equal the sample. One direction compresses in the engine and unpacks in the tool, the other
// does the reverse. The data travels through the files "in" and "out" in the fixture's own
// temporary directory, and each tool run overwrites them, so a result is read back before the next
// run starts. Both tests finish with a stream that holds no bytes.
extern char** environ;

namespace nelvo::vfs {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before a tool is started on it.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs argv with standard input from `in` and standard output to `out` (the
// tools read and write streams); the exit code, -1 when it did not run.
int run_filter(const std::vector<std::string>& argv, const fs::path& in, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // O_TRUNC matters because the fixture reuses one output file: a shorter result would otherwise
  // keep the tail of a longer one before it.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the list has to end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Looks the tool up on PATH and returns an error number instead of setting errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool ended by a signal has no exit code and gives -1 as well.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Input {
  const char* name;
  std::string bytes;
};

std::vector<Input> inputs() {
  // The fixed seed gives the same samples on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::string random(200000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string text;
  static const char* words[] = {"settings ", "profile ", "node ", "router ", "share\n", "BLOB ", "index "};
  while (text.size() < 1500000) text += words[rng() % 7];
  std::string mixed = text.substr(0, 300000) + random.substr(0, 50000) + std::string(100000, '\0');
  return {{"one byte", "x"}, {"random", random}, {"text", text}, {"mixed", mixed}};
}

class VfsCompressionInterop : public ::testing::Test {
 protected:
  fs::path file(const char* name) const { return m_dir.path() / name; }
  // Engine output through the tool, answering what the tool made of it.
  std::string tool_decodes(const std::vector<std::string>& argv, std::string_view stream) {
    write_file(file("in"), stream);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(run_filter(argv, file("in"), file("out")), 0);
    return read_file(file("out"));
  }
  nelvo::testing::TempDir m_dir;
};

std::string engine(bool compress, TVFSCompressionAlgorithm alg, std::int32_t level, std::string_view in,
                   std::int32_t expected = 0) {
  CompressionBuffer out;
  // Carries the expected length in and the length of the result out.
  std::int32_t size = expected;
  const bool ok = compress ? CompressBuffer(alg, level, in.data(), static_cast<std::int32_t>(in.size()), out, size)
                           : DecompressBuffer(alg, in.data(), static_cast<std::int32_t>(in.size()), out, size);
  EXPECT_TRUE(ok);
  return ok ? std::string(reinterpret_cast<char*>(out.get()), static_cast<std::size_t>(size)) : std::string();
}

TEST_F(VfsCompressionInterop, ZlibBothWaysWithZlibFlate) {
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    for (int level : {-1, 1, 9}) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
      EXPECT_TRUE(tool_decodes({"zlib-flate", "-uncompress"}, engine(true, kCompressionZlib, level, in.bytes)) ==
                  in.bytes);
    }
    const std::string tool = tool_decodes({"zlib-flate", "-compress=6"}, in.bytes);
    EXPECT_TRUE(engine(false, kCompressionZlib, 0, tool) == in.bytes);
    // The same stream again, this time with the exact length given in advance instead of 0.
    EXPECT_TRUE(engine(false, kCompressionZlib, 0, tool, static_cast<std::int32_t>(in.bytes.size())) == in.bytes);
  }
  // An empty input makes a valid stream that holds nothing (zlib-flate
  // writes nothing for it, so zlib's own one-shot call makes it): the engine
  // answers false, as for every empty result.
  Bytef made[64];
  // Goes in as the room in the array and comes back as the length of the stream.
  uLongf made_size = sizeof made;
  ASSERT_EQ(::compress(made, &made_size, reinterpret_cast<const Bytef*>(""), 0), Z_OK);
  const std::string empty(reinterpret_cast<char*>(made), made_size);
  // The tool accepts the stream with exit code 0, so the engine's false below is about the empty
  // result and not about damaged data.
  EXPECT_EQ(tool_decodes({"zlib-flate", "-uncompress"}, empty), "");
  CompressionBuffer out;
  std::int32_t size = 0;
  EXPECT_FALSE(DecompressBuffer(kCompressionZlib, empty.data(), static_cast<std::int32_t>(empty.size()), out, size));
  EXPECT_EQ(out, nullptr);
}

TEST_F(VfsCompressionInterop, Bzip2BothWaysWithBzip2) {
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    for (int level : {1, 9}) {
      EXPECT_TRUE(tool_decodes({"bunzip2", "-c"}, engine(true, kCompressionBZip, level, in.bytes)) == in.bytes);
    }
    const std::string tool = tool_decodes({"bzip2", "-9", "-c"}, in.bytes);
    EXPECT_TRUE(engine(false, kCompressionBZip, 0, tool) == in.bytes);
    EXPECT_TRUE(engine(false, kCompressionBZip, 0, tool, static_cast<std::int32_t>(in.bytes.size())) == in.bytes);
  }
  const std::string empty = tool_decodes({"bzip2", "-c"}, "");
  // Unlike zlib-flate, bzip2 writes a real stream for empty input. Without this check the engine
  // could answer false merely for being given no bytes.
  ASSERT_FALSE(empty.empty());
  CompressionBuffer out;
  std::int32_t size = 0;
  EXPECT_FALSE(DecompressBuffer(kCompressionBZip, empty.data(), static_cast<std::int32_t>(empty.size()), out, size));
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace nelvo::vfs
