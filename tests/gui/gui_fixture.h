// The shared fixture of the GUI framework tests: a driven clock, a clean
// dispatcher and a check that every node made by the test was freed.
#pragma once

#include <gtest/gtest.h>

#include "platform/gui/object.h"
#include "platform/gui/testing.h"

namespace nelvo::platform::gui {

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override { m_live_before = Object::live_count(); }
  void TearDown() override { EXPECT_EQ(Object::live_count(), m_live_before) << "nodes left alive"; }

  testing::GuiClock clock;

 private:
  std::int64_t m_live_before = 0;
};

}  // namespace nelvo::platform::gui
