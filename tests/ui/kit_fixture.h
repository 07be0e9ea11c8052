// The shared fixture of the kit tests: a driven clock, the kit's unit-wide
// objects, and a check that every node made by the test was freed and that
// the last window took the focus manager and the tool-tip with it.
#pragma once

#include <gtest/gtest.h>

#include "platform/gui/object.h"
#include "platform/gui/testing.h"
#include "ui/focus.h"
#include "ui/hint.h"
#include "ui/kit.h"

namespace nelvo::ui {

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeNelvo2D();
    m_live_before = gui::Object::live_count();
  }
  void TearDown() override {
    EXPECT_EQ(FocusManager, nullptr);
    EXPECT_EQ(GlobalHint, nullptr);
    EXPECT_EQ(gui::Object::live_count(), m_live_before) << "nodes left alive";
    FinalizeNelvo2D();
  }

  gui::testing::GuiClock clock;

 private:
  std::int64_t m_live_before = 0;
};

}  // namespace nelvo::ui
