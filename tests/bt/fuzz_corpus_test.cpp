// Replays the fuzz targets' seed corpus (and every input that once crashed)
// under the sanitizers of the normal test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../fuzz/bt/targets.h"
#include "bt_fixture.h"
#include "support/source_paths.h"

namespace nelvo::bt {
namespace {

// Feeds each seed file, read whole in binary mode, to one fuzz target in-process. Targets return
// nothing, so bad input shows up as a crash, a sanitizer report or an escaped exception; a missing
// corpus folder throws too.
void replay(const char* name, void (*target)(const std::uint8_t*, std::size_t)) {
  std::filesystem::path dir = nelvo::testing::source_dir() / "tests/fuzz/bt/corpus" / name;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++count;
  }
  // An empty folder would otherwise pass without having run the target once.
  EXPECT_GT(count, 0) << name;
}

// A new target needs a line here and a corpus folder of the same name holding at least one file.
TEST(FuzzCorpusTest, ReplaysClean) {
  replay("bencode", fuzz::bencode_one);
  replay("metainfo", fuzz::metainfo_one);
  replay("tracker", fuzz::tracker_one);
  replay("client_name", fuzz::client_name_one);
  replay("peer_wire", fuzz::peer_wire_one);
  replay("chunked", fuzz::chunked_one);
  replay("extension", fuzz::extension_one);
  replay("krpc", fuzz::krpc_one);
  replay("node_file", fuzz::node_file_one);
}

// A separate suite, because GoogleTest does not allow TEST and TEST_F to share one suite name.
class FuzzResumeCorpusTest : public test::BtSandbox {};

TEST_F(FuzzResumeCorpusTest, ReplaysClean) { replay("resume", fuzz::resume_one); }

}  // namespace
}  // namespace nelvo::bt
