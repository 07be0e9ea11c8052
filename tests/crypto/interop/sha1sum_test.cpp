#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "crypto/interop/tool.h"
#include "crypto/sha1.h"
#include "crypto/test_util.h"
#include "support/sandbox.h"

namespace nelvo::crypto {
namespace {

// TSha1 against coreutils' sha1sum on random files, the padding edges and a
// 10 MiB file among them; the file is hashed in uneven chunks as a reader
// of files would.
TEST(Sha1SumInteropTest, RandomFilesMatchSha1sum) {
  nelvo::testing::TempDir dir;
  std::mt19937 rng(1804);
  for (std::size_t len : {0u, 1u, 55u, 56u, 64u, 1000u, 65536u + 7, 1048576u + 13, 10485760u}) {
    const ByteString data = test::random_bytes(rng, len);
    const auto path = dir.path() / ("f" + std::to_string(len));
    std::ofstream(path, std::ios::binary) << data;
    const auto out = test::run_tool({"sha1sum", "-b", path.string()});
    ASSERT_TRUE(out.has_value()) << "sha1sum failed";
    TSha1 sha;
    for (std::size_t at = 0; at < len;) {
      const std::size_t n = std::min<std::size_t>(len - at, 1 + rng() % 100000);
      sha.Update(data.data() + at, n);
      at += n;
    }
    sha.Final();
    EXPECT_EQ(test::hex(sha.GetDigest()), out->substr(0, 40)) << len << " bytes";
  }
}

}  // namespace
}  // namespace nelvo::crypto
