// The include-graph check: on a small tree of its own (the real tree is its
// own ctest entry), an include that climbs the graph or reaches a library
// not linked fails and is named; includes inside the graph pass. Test and
// benchmark programs are held to what they link, and to their layer, and a
// library's folder lies inside another's only when it builds on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "support/sandbox.h"
#include "support/source_paths.h"

namespace nelvo::core {
namespace {

namespace stdfs = std::filesystem;

std::string checker() { return nelvo::testing::tools_dir().string() + "/includegraph/nelvo-includegraph"; }

void write(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class IncludeGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    // base <- mid <- top, and a side library beside mid; base sees one
    // header-only piece of mid.
    write(root() / "graph.txt",
          "library lib_base src/base\nlinks lib_base\nsees lib_base mid/types.h\n"
          "library lib_mid src/mid\nlinks lib_mid lib_base\n"
          "library lib_side src/side\nlinks lib_side lib_base\n"
          "library lib_top src/top src/top_extra\nlinks lib_top lib_mid lib_side\n"
          "library lib_sub src/top/sub\nlinks lib_sub lib_top\n"
          // A program of mid's layer: a folder of tests and a single file.
          "program prog_mid tests/mid bench/mid_bench.cpp\nlinks prog_mid lib_mid\nlayer prog_mid lib_mid\n");
    write(root() / "src/base/base.h", "#pragma once\n#include <vector>\n#include \"mid/types.h\"\n");
    write(root() / "src/mid/types.h", "#pragma once\n");
    write(root() / "src/top_extra/x.h", "#pragma once\n#include \"top/top.h\"\n");
    write(root() / "src/mid/mid.h", "#pragma once\n#include \"base/base.h\"\n");
    write(root() / "src/side/side.cpp", "#include \"side/side.h\"\n#include \"base/base.h\"\n");
    write(root() / "src/top/top.cpp", "#include \"mid/mid.h\"\n#include \"side/side.h\"\n#include \"top_extra/x.h\"\n");
    write(root() / "src/top/sub/sub.cpp", "#include \"top/top.h\"\n#include \"base/base.h\"\n");
    // Its own headers, the test support and a fixture named like a library's
    // folder (tests/ is on the include path too) are no library's.
    write(root() / "tests/mid/mid_test.cpp",
          "#include \"mid/mid.h\"\n#include \"base/base.h\"\n#include \"fixture.h\"\n"
          "#include \"support/sandbox.h\"\n#include \"top/top_fixture.h\"\n#include \"../src/mid/types.h\"\n");
    write(root() / "bench/mid_bench.cpp", "#include \"mid/mid.h\"\n#include \"../tests/support/certs.h\"\n");
    write(root() / "bench/top_bench.cpp", "#include \"top/top.h\"\n");  // no program's
    write(root() / "src/top/top.h", "#pragma once\n");
  }
  stdfs::path root() const { return m_dir.path(); }
  testing::ProgramResult check() { return testing::run_program({checker(), (root() / "graph.txt").string(), root().string()}); }

 private:
  testing::TempDir m_dir;
};

TEST_F(IncludeGraph, IncludesDownTheGraphPass) {
  const auto result = check();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "");
}

TEST_F(IncludeGraph, AnUpwardIncludeFailsAndIsNamed) {
  write(root() / "src/mid/up.cpp", "#include \"mid/mid.h\"\n  #  include \"top/top.h\"\n");
  const auto result = check();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "src/mid/up.cpp:2: includes \"top/top.h\" of lib_top, which lib_mid does not link\n");
}

TEST_F(IncludeGraph, ASidewaysIncludeAndASubfolderLibraryAreChecked) {
  // side does not link mid; the sub-library's folder is not its parent's.
  write(root() / "src/side/cross.h", "#include \"mid/mid.h\"\n");
  write(root() / "src/top/up.h", "#include \"top/sub/sub.h\"\n");
  const auto result = check();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("src/side/cross.h:1: includes \"mid/mid.h\" of lib_mid, which lib_side"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("src/top/up.h:1: includes \"top/sub/sub.h\" of lib_sub, which lib_top"), std::string::npos)
      << result.output;
}

TEST_F(IncludeGraph, AProgramIncludesOnlyWhatItLinksAndLinksOnlyItsLayer) {
  std::ofstream(root() / "graph.txt", std::ios::app)
      << "program prog_low tests/low\nlinks prog_low lib_base lib_top\nlayer prog_low lib_mid\n";
  write(root() / "tests/mid/up_test.cpp", "#include \"mid/mid.h\"\n#include \"top/top.h\"\n");
  write(root() / "bench/mid_bench.cpp", "#include \"side/side.h\"\n");
  write(root() / "src/side/side.h", "#pragma once\n");
  write(root() / "tests/low/low_test.cpp", "#include \"top/top.h\"\n");
  const auto result = check();
  EXPECT_EQ(result.exit_code, 1);
  // The program's link above its layer is named even where its includes pass.
  EXPECT_EQ(result.output,
            "prog_low: links lib_top, above its layer (lib_mid)\n"
            "tests/mid/up_test.cpp:2: includes \"top/top.h\" of lib_top, which prog_mid does not link\n"
            "bench/mid_bench.cpp:1: includes \"side/side.h\" of lib_side, which prog_mid does not link\n");
}

TEST_F(IncludeGraph, AFolderInsideALibraryItDoesNotBuildOnFailsAndIsNamed) {
  // sub builds on top and may lie in its folder; low lies below top.
  std::ofstream(root() / "graph.txt", std::ios::app) << "library lib_low src/top/low\nlinks lib_low lib_base\n";
  write(root() / "src/top/low/low.h", "#pragma once\n#include \"base/base.h\"\n");
  const auto result = check();
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output,
            "src/top/low: the folder of lib_low lies inside src/top, the folder of lib_top, which it does not "
            "build on\n");
}

TEST_F(IncludeGraph, AnUnreadableGraphIsAnErrorNotAPass) {
  const auto result = testing::run_program({checker(), (root() / "missing.txt").string(), root().string()});
  EXPECT_EQ(result.exit_code, 2);
}

}  // namespace
}  // namespace nelvo::core
