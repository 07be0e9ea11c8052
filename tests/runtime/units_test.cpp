/*
 * Starts and stops the program's units through their real globals and checks both directions. An
 * observer turns every reported step into a line such as "initialize" plus the unit's name, and
 * the expected lines are built from unit_steps(), read forwards for start-up and backwards for
 * shut-down. The globals that the units own serve as a second witness: set after initialization,
 * null after finalization. All of this state belongs to the process, so both tests finalize the
 * units and clear the media records at their end.
 */
#include "runtime/units.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/process.h"
#include "runtime/seams.h"
#include "progress/shared_content.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "media/player.h"
#include "share/index.h"
#include "sql/engine.h"
#include "vfs/formats.h"
#include "vfs/memory.h"

namespace nelvo::runtime {
namespace {

TEST(Units, InitializeInOrderOnceAndFinalizeInReverse) {
  std::vector<std::string> events;
  // The observer writes into a local vector, so it has to be removed again before the test
  // returns.
  set_unit_observer([&](std::string_view event, std::string_view unit) {
    events.push_back(std::string(event) + " " + std::string(unit));
  });
  // The record names are compared as a whole list further down, so entries left from earlier would
  // fail that comparison.
  media::clear_media_records();

  initialize_units();
  std::vector<std::string> expected;
  for (const auto& s : unit_steps()) expected.push_back("initialize " + std::string(s.unit));
  EXPECT_EQ(events, expected);
  // Strictly rising step numbers: two units sharing one number fail here as well as two in the
  // wrong order.
  for (std::size_t i = 1; i < unit_steps().size(); ++i) {
    EXPECT_LT(unit_steps()[i - 1].step, unit_steps()[i].step);
  }

  EXPECT_NE(runtime::g_process, nullptr);
  EXPECT_NE(share::g_sync, nullptr);
  EXPECT_NE(progress::g_shared_content, nullptr);
  EXPECT_NE(fs::g_location_adapters, nullptr);
  EXPECT_NE(vfs::g_vfs_memory_manager, nullptr);
  EXPECT_TRUE(vfs::CipherRegistered("TCipher_Rijndael"));
  EXPECT_EQ(vfs::RegisteredStringFormats().size(), 6u);
  // An ASSERT, because the next line dereferences the session.
  ASSERT_NE(sql::g_default_session, nullptr);
  EXPECT_EQ(sql::g_default_session->SessionName(), "Default");
  std::vector<std::string> records;
  for (const auto& r : media::media_records()) records.push_back(r.name);
  EXPECT_EQ(records, (std::vector<std::string>{"bmpcap", "stream", "gdi2", "air"}));

  // A second run initializes nothing again.
  runtime::tprocess* process = runtime::g_process;
  // Emptied first, so that any line found afterwards can only come from the second run.
  events.clear();
  initialize_units();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(runtime::g_process, process);

  finalize_units();
  expected.clear();
  for (auto it = unit_steps().rbegin(); it != unit_steps().rend(); ++it) {
    expected.push_back("finalize " + std::string(it->unit));
  }
  EXPECT_EQ(events, expected);
  EXPECT_EQ(runtime::g_process, nullptr);
  EXPECT_EQ(share::g_sync, nullptr);
  EXPECT_EQ(progress::g_shared_content, nullptr);
  EXPECT_EQ(fs::g_location_adapters, nullptr);
  EXPECT_EQ(vfs::g_vfs_memory_manager, nullptr);
  EXPECT_EQ(sql::g_sessions, nullptr);

  // Finalization runs only for what initialized.
  events.clear();
  finalize_units();
  EXPECT_TRUE(events.empty());
  set_unit_observer(nullptr);
  media::clear_media_records();
}

// The hooks the unit steps fill are checked when the steps are done (the
// process start-up's own check does not see them), and the check names a
// hook that is taken away.
TEST(Units, UnitStepsFillEveryUnitSeamAndTheCheckNamesAnEmptyOne) {
  media::clear_media_records();
  initialize_units();
  EXPECT_EQ(empty_seams(core::SeamFill::unit_step), std::vector<std::string>{});
  fs::set_host_key_confirm(nullptr);
  // Exactly one entry is expected, so taking this hook away must not make the check report any
  // other.
  EXPECT_EQ(empty_seams(core::SeamFill::unit_step), std::vector<std::string>{"fs: set_host_key_confirm"});
  finalize_units();
  media::clear_media_records();
}

}  // namespace
}  // namespace nelvo::runtime
