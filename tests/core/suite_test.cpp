/*
 * Pins the suite's application table row by row and checks the lookup that maps an id to a row of
 * it. The expected rows are a second copy of the table, so a change to a title, file name or
 * version has to be made in both places.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/suite.h"

namespace nelvo::setup {
namespace {

TEST(SuiteTableTest, TenRowsInTableOrder) {
  struct Row {
    int id;
    const char* title;
    const char* key;
    const char* exe;
    const char* version;
  };
  const Row want[] = {
      {0, "<b>Nelvo Software</b> Update", "update", "Setup.exe", "1.6.10"},
      {1, "<b>Nelvo</b> Skorra", "skorra", "skorra.exe", "0.9.120"},
      {2, "<b>Nelvo</b> Plimet", "plimet", "plimet.exe", "1.0.31"},
      {3, "<b>Nelvo</b> Quosk", "quosk", "quosk.exe", "0.0.2"},
      {4, "<b>Nelvo</b> Durvel", "durvel", "durvel.exe", "0.0.1"},
      {5, "<b>Nelvo</b> Sennio", "sennio", "sennio.exe", "1.0.8"},
      {6, "<b>Nelvo</b> Vatho", "vatho", "vatho.exe", "0.0.1"},
      {7, "<b>Nelvo</b> Gorrin", "gorrin", "gorrin.exe", "0.0.1"},
      {8, "<b>Nelvo</b> Fenwy", "fenwy", "fenwy.exe", "0.0.1"},
      {100, "<b>Run-Time</b> Libraries & Graphics", "libraries", "libraries", "3.2.5"},
  };
  // A fatal check, since the loop below indexes the real table by the expected row count.
  ASSERT_EQ(core::SuiteApplications.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& row = core::SuiteApplications[i];
    EXPECT_EQ(row.id, want[i].id);
    EXPECT_EQ(row.title, want[i].title);
    EXPECT_EQ(row.key, want[i].key);
    EXPECT_EQ(row.exe, want[i].exe);
    EXPECT_EQ(row.version, want[i].version);
    // Every title carries HTML for the wizard; plain-text users strip it.
    EXPECT_NE(row.title.find("<b>"), std::string_view::npos);
    EXPECT_NE(row.title.find("</b>"), std::string_view::npos);
  }
}

TEST(SuiteTableTest, LookupById) {
  // Covers the whole range of the 8-bit id. The counter is an int because an 8-bit one would wrap
  // from 255 to 0 and never end the loop.
  for (int id = 0; id <= 255; ++id) {
    SCOPED_TRACE(id);
    const core::TSuiteApplication* row = core::find_suite_application(static_cast<std::uint8_t>(id));
    // Ids 0 to 8 equal their index. Id 100 breaks that rule and sits at index 9, so an id must not
    // be used as an index.
    if (id <= 8) {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row, &core::SuiteApplications[id]);
    } else if (id == core::kLibrariesAppId) {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row, &core::SuiteApplications[9]);
      EXPECT_EQ(row->key, "libraries");
    } else {
      EXPECT_EQ(row, nullptr);
    }
  }
  EXPECT_EQ(core::find_suite_application(core::kUpdaterAppId)->exe, "Setup.exe");
}

TEST(SuiteTableTest, ProcessWideIdsStartAsTheProgramSetsThem) {
  // These read shared variables as they stand, so a test that changes them must restore them.
  EXPECT_EQ(core::RunningAppId, 0);
  EXPECT_EQ(core::TargetAppId, 2);
}

}  // namespace
}  // namespace nelvo::setup
