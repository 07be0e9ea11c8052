// The README's demo repository as scripts/demorepo.sh makes it (openssl,
// zip, pkgsign), served by nginx: the program installs from it through the
// wizard with the trust anchors the run command gives the sandbox.
#include <sstream>

#include "program_run.h"
#include "support/source_paths.h"

namespace nelvo::setup {
namespace {

class DemoRepository : public ProgramRun {
 public:
  static void SetUpTestSuite() {
    ProgramRun::SetUpTestSuite();
    s_demo = s_dir->path() / "demo";
    s_installed = s_dir->path() / "installed";
    testing::run_checked({"bash", nelvo::testing::source_dir().string() + "/scripts/demorepo.sh", s_demo.string(),
                          built_program().string(), pkgsign(), s_installed.string(), suite_program().string()});
    s_demo_server = std::make_unique<testing::NginxServer>(
        testing::NginxOptions{s_demo / "ca/server.pem", s_demo / "ca/server.key",
                              "    location = /software/sync.php { default_type application/xml; }\n", ""});
    stdfs::copy(s_demo / "www", s_demo_server->www(), stdfs::copy_options::recursive);
  }
  static void TearDownTestSuite() {
    s_demo_server.reset();
    ProgramRun::TearDownTestSuite();
  }
  void SetUp() override {
    ProgramRun::SetUp();
    set_setting(u"UpdateServer", s_demo_server->url(""));
    set_setting(u"PackagePublicKey", slurp(s_demo / "keys/pkg.pub"));
    set_setting(u"ExtraCAFile", (s_demo / "ca/ca.pem").string());
  }

  static stdfs::path suite_program() { return nelvo::testing::tools_dir() / "nelvo-suite/nelvo-suite"; }

  static inline stdfs::path s_demo;
  static inline stdfs::path s_installed;
  static inline std::unique_ptr<testing::NginxServer> s_demo_server;
};

TEST_F(DemoRepository, HoldsNoPrivateKeyInWhatItServes) {
  for (const auto& e : stdfs::recursive_directory_iterator(s_demo / "www")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(slurp(e.path()).find("PRIVATE KEY"), std::string::npos) << e.path();
  }
  // The private keys are readable by their owner alone.
  for (const char* key : {"keys/pkg.key", "ca/ca.key", "ca/server.key"}) {
    EXPECT_EQ(stdfs::status(s_demo / key).permissions() & (stdfs::perms::group_all | stdfs::perms::others_all),
              stdfs::perms::none)
        << key;
  }
}

// "winsize" is what the package unpacks to, counted by unzip itself: the
// installer's percentage and slider run on it.
TEST_F(DemoRepository, CatalogueStatesEveryPackagesUnpackedSize) {
  const std::string catalogue = slurp(s_demo / "www/software/sync.php");
  // The value of attribute `name` in the entry that starts at `from`.
  auto attribute = [&](std::size_t from, const std::string& name) {
    const std::string open = " " + name + "=\"";
    const std::size_t at = catalogue.find(open, from);
    if (at == std::string::npos) return std::string();
    const std::size_t begin = at + open.size();
    return catalogue.substr(begin, catalogue.find('"', begin) - begin);
  };
  int entries = 0;
  for (std::size_t at = catalogue.find("<application "); at != std::string::npos;
       at = catalogue.find("<application ", at + 1)) {
    ++entries;
    const std::string file = attribute(at, "filename");
    const auto package = s_demo / "www/software/updates" / file;
    EXPECT_EQ(attribute(at, "size"), std::to_string(stdfs::file_size(package))) << file;
    const auto listed = testing::run_program({"unzip", "-Zt", package.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    // "<n> files, <bytes> bytes uncompressed, <bytes> bytes compressed: ..."
    std::istringstream words(listed.output);
    std::string count, files, unpacked;
    words >> count >> files >> unpacked;
    EXPECT_EQ(attribute(at, "winsize"), unpacked) << file << ": " << listed.output;
  }
  EXPECT_EQ(entries, static_cast<int>(core::SuiteApplications.size()));
}

TEST_F(DemoRepository, WizardInstallsTheDemoApplication) {
  install(2);
  EXPECT_EQ(installed_version("plimet"), u"1.0.31");
  EXPECT_EQ(installed_version("update"), u"1.6.10");
  EXPECT_EQ(installed_version("libraries"), u"3.2.5");
  // The demo suite program is the application, with its desktop entry; the
  // updater's package held this program.
  EXPECT_TRUE(slurp(program() / "plimet.exe") == slurp(suite_program()));
  EXPECT_NE(stdfs::status(program() / "plimet.exe").permissions() & stdfs::perms::owner_exec, stdfs::perms::none);
  const auto valid = testing::run_program({"desktop-file-validate", (program() / "plimet.desktop").string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.output;
  EXPECT_TRUE(slurp(program() / "update.exe") == slurp(built_program()));
  // Every application of the table is in the catalogue, and each installs.
  const std::string catalogue = slurp(s_demo / "www/software/sync.php");
  for (const auto& row : core::SuiteApplications) {
    EXPECT_NE(catalogue.find("name=\"" + std::string(row.key) + "\""), std::string::npos) << row.key;
  }
  install(5);
  EXPECT_EQ(installed_version("sennio"), u"1.0.8");
}

}  // namespace
}  // namespace nelvo::setup
