/*
 * Checks property animations and timers against the fixture's hand-driven clock, so the expected
 * values follow from elapsed milliseconds and not from real waiting. A test sets up its nodes,
 * starts an animation directly, through its enabled flag or by a hover trigger, then advances the
 * clock and reads the animated property back. Locals of a test body die before the fixture's clock
 * does and before TearDown counts the live nodes.
 */
#include <QPainter>
#include <vector>

#include "gui_fixture.h"
#include "platform/gui/animation.h"
#include "platform/gui/form.h"
#include "platform/gui/timer.h"

namespace nelvo::platform::gui {
namespace {

using Animations = GuiTest;

TEST_F(Animations, FrameTimesFollowTheDrivenClock) {
  Form form;
  auto* r = new Rectangle(&form);
  r->set_parent(&form);
  r->set_opacity(0);
  auto* a = new FloatAnimation(&form);
  a->set_parent(r);
  a->set_property_name(u"opacity");
  // Times are set in seconds while the clock counts milliseconds: the delay runs to 500 and the
  // animation from there to 1000. No start or stop value is set, so the run from 0 to 1 relies on
  // the defaults.
  a->set_delay(0.5f);
  a->set_duration(0.5f);
  int processed = 0, finished = 0;
  a->on_process = [&](Animation&) { ++processed; };
  a->on_finish = [&](Animation&) { ++finished; };
  a->start();
  clock.advance(499);
  EXPECT_EQ(processed, 0);
  EXPECT_FLOAT_EQ(r->opacity(), 0);
  clock.advance(1);
  EXPECT_EQ(processed, 1) << "the first frame when the delay ends";
  clock.advance(250);
  // At 750 ms half the duration is over, hence about 0.5; the tolerance leaves room for a last
  // frame slightly before this moment.
  EXPECT_NEAR(r->opacity(), 0.5, 0.04);
  EXPECT_TRUE(a->running());
  clock.advance(249);
  EXPECT_EQ(finished, 0);
  clock.advance(1);
  EXPECT_EQ(finished, 1);
  EXPECT_FLOAT_EQ(r->opacity(), 1);
  EXPECT_FALSE(a->running());
  EXPECT_GE(processed, 500 / int(Animation::kFrameMs));
  clock.advance(1000);
  EXPECT_EQ(finished, 1);
}

TEST_F(Animations, StopJumpsToTheEndStopAtCurrentFreezes) {
  Form form;
  auto* r = new Rectangle(&form);
  r->set_parent(&form);
  auto* a = new FloatAnimation(&form);
  a->set_parent(r);
  a->set_property_name(u"Position.X");
  a->set_start_value(0);
  a->set_stop_value(100);
  a->set_duration(1);
  int finished = 0;
  a->on_finish = [&](Animation&) { ++finished; };

  a->start();
  clock.advance(300);
  a->stop_at_current();
  const float frozen = r->x();
  // 300 of 1000 ms on the way from 0 to 100 give about 30.
  EXPECT_NEAR(frozen, 30, 2);
  clock.advance(2000);
  EXPECT_EQ(r->x(), frozen);
  EXPECT_EQ(finished, 0);

  // Inverse swaps the ends: this run goes down from 100, and stop() lands on 0 after only 300 ms.
  // Unlike stop_at_current(), stop() also reports the finish.
  a->set_inverse(true);
  a->start();
  clock.advance(300);
  a->stop();
  EXPECT_EQ(r->x(), 0) << "inverse ends at the start value";
  EXPECT_EQ(finished, 1);
  a->stop();
  EXPECT_EQ(finished, 1) << "stopping a stopped animation does nothing";

  a->set_inverse(false);
  // Enabling starts a run and disabling ends it as stop() does, at 100 and with a second finish,
  // although no time passes in between.
  a->set_enabled(true);
  EXPECT_TRUE(a->running());
  a->set_enabled(false);
  EXPECT_EQ(r->x(), 100);
  EXPECT_EQ(finished, 2);
}

TEST_F(Animations, HoverTriggersRunForwardAndInverse) {
  Form form;
  form.set_bounds(0, 0, 100, 100);
  auto* r = new Rectangle(&form);
  r->set_parent(&form);
  r->set_bounds(0, 0, 50, 50);
  auto* a = new ColorAnimation(&form);
  a->set_parent(r);
  a->set_property_name(u"Fill.Color");
  // No duration is set, so the checks below rely on a default of 200 ms: red is near 100 after 100
  // ms and exactly 200 after 200 ms.
  a->set_start_value(QColor(0, 0, 0));
  a->set_stop_value(QColor(200, 100, 0));
  a->set_trigger(u"ISMOUSEOVER=true");
  a->set_trigger_inverse(u"IsMouseOver=False");
  form.show();
  testing::move_to(form, {10, 10});
  clock.advance(100);
  EXPECT_NEAR(r->fill().red(), 100, 10);
  clock.advance(100);
  EXPECT_EQ(r->fill(), QColor(200, 100, 0));
  testing::move_to(form, {80, 80});
  clock.advance(200);
  EXPECT_EQ(r->fill(), QColor(0, 0, 0));
}

TEST_F(Animations, TriggerConditions) {
  Form form;
  auto* c = new Layout(&form);
  c->set_flag(u"IsActive", true);
  // A trigger fires only if the changed property is among its conditions and all of them hold,
  // ignoring case. IsActive is set and IsMouseOver is not, so "IsActive=true;IsMouseOver=true"
  // fails on its second half; a name without a value does not fire either.
  struct Case {
    const char16_t* trigger;
    const char16_t* property;
    bool fires;
  } cases[] = {
      {u"IsActive=true", u"isactive", true},
      {u"isactive=TRUE", u"IsActive", true},
      {u"IsActive=false", u"IsActive", false},
      {u"IsActive=true", u"IsMouseOver", false},
      {u"IsActive=true;IsMouseOver=false", u"IsActive", true},
      {u"IsActive=true;IsMouseOver=true", u"IsActive", false},
      {u"IsActive", u"IsActive", false},
      {u"", u"IsActive", false},
      {u"IsVisible=true", u"IsVisible", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Animator::trigger_fires(*c, k.trigger, k.property), k.fires) << wide_to_utf8(k.trigger);
  }
}

TEST_F(Animations, BitmapCrossFadesIntoTheTarget) {
  Form form;
  auto* img = new Image(&form);
  img->set_parent(&form);
  QImage black(4, 4, QImage::Format_ARGB32_Premultiplied), white(4, 4, QImage::Format_ARGB32_Premultiplied);
  black.fill(QColor(0, 0, 0));
  white.fill(QColor(255, 255, 255));
  auto* a = new BitmapAnimation(&form);
  a->set_parent(img);
  a->set_start_value(black);
  a->set_stop_value(white);
  a->start();
  EXPECT_EQ(img->bitmap().pixel(1, 1), black.pixel(1, 1));
  clock.advance(100);
  // Halfway through the fade red lies midway between 0 and 255, about 128.
  EXPECT_NEAR(qRed(img->bitmap().pixel(1, 1)), 128, 12);
  EXPECT_EQ(qAlpha(img->bitmap().pixel(1, 1)), 255) << "a cross-fade stays opaque";
  clock.advance(100);
  EXPECT_EQ(img->bitmap().pixel(1, 1), white.pixel(1, 1));
}

TEST_F(Animations, UnknownPropertyIsRefused) {
  FloatAnimation a;
  EXPECT_THROW(a.set_property_name(u"Colour"), std::invalid_argument);
}

TEST_F(Animations, FreedWhileRunningCancelsItsFrames) {
  Form form;
  auto* r = new Rectangle(&form);
  r->set_parent(&form);
  auto* a = new FloatAnimation(&form);
  a->set_parent(r);
  a->set_property_name(u"Position.X");
  a->set_start_value(0);
  a->set_stop_value(100);
  a->set_duration(1);
  int finished = 0;
  a->on_finish = [&](Animation&) { ++finished; };
  a->start();
  clock.advance(300);
  const float moved = r->x();
  EXPECT_NEAR(moved, 30, 2);
  delete a;
  // No frame reaches the freed animation (the sanitizers would see it) and
  // none moves its target or finishes it any more.
  clock.advance(2000);
  EXPECT_EQ(r->x(), moved);
  EXPECT_EQ(finished, 0);
}

using Timers = GuiTest;

TEST_F(Timers, EqualDueTimesFireInArmingOrderAndEnablingArmsFromNow) {
  std::vector<int> fired;
  Timer a, b, c;
  a.set_interval(100);
  b.set_interval(50);
  c.set_interval(100);
  a.on_timer = [&](Timer&) { fired.push_back(1); };
  b.on_timer = [&](Timer&) { fired.push_back(2); };
  c.on_timer = [&](Timer&) { fired.push_back(3); };
  // c is armed before a, so the order 3, 1, 2 at 100 ms cannot come from the order of declaration.
  c.set_enabled(true);
  a.set_enabled(true);
  clock.advance(50);
  b.set_enabled(true);  // due at 100 as well, armed last
  clock.advance(50);
  EXPECT_EQ(fired, (std::vector<int>{3, 1, 2}));
  fired.clear();
  a.set_enabled(false);
  clock.advance(30);
  a.set_enabled(true);  // off and on: from now, due at 230
  clock.advance(99);
  // b at 150, then c and b at 200 (c was re-armed first); a waits for 230.
  EXPECT_EQ(fired, (std::vector<int>{2, 3, 2}));
  clock.advance(1);
  EXPECT_EQ(fired.back(), 1);
}

TEST_F(Timers, HandlerMayFreeItsTimer) {
  auto* t = new Timer();
  int fired = 0;
  t->set_interval(10);
  // The lambda lives in the timer it deletes, so it must not touch its captures after the delete;
  // the count goes up first. The clock runs on for 90 ms more, which would show a freed timer
  // being armed again.
  t->on_timer = [&](Timer& self) {
    ++fired;
    delete &self;
  };
  t->set_enabled(true);
  clock.advance(100);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace nelvo::platform::gui
