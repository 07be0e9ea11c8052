/*
 * Sends mouse, wheel, drop and key events to a shown form and checks which node hears them and in
 * what order. The fixture builds the form with one node inside another and records their events in
 * a shared log, which the tests compare as a whole or clear after a preparing step. Tests that
 * need more, such as coordinates or wheel steps, put their own handlers on the nodes.
 */
#include <QApplication>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "gui_fixture.h"
#include "platform/gui/control.h"
#include "platform/gui/form.h"

namespace nelvo::platform::gui {
namespace {

// A shown form with a frame "P" (0,0 200x200) holding a rectangle "C"
// (50,50 50x50); every mouse event is logged as "<event>:<node>".
class Dispatch : public GuiTest {
 protected:
  // The base SetUp goes first so that its count of live nodes is taken before the form and its
  // children exist.
  void SetUp() override {
    GuiTest::SetUp();
    form = new Form();
    form->set_bounds(0, 0, 300, 300);
    parent = add(new Frame(form), "P", form, {0, 0, 200, 200});
    child = add(new Rectangle(form), "C", parent, {50, 50, 50, 50});
    form->show();
  }
  // The form must go before the base TearDown, which expects the live node count to be back at its
  // old value. The dispatcher outlives the test, so a handler that refers to a test's local
  // variables must not stay installed.
  void TearDown() override {
    delete form;
    core::dispatcher().set_exception_handler({});
    GuiTest::TearDown();
  }
  Control* add(Control* c, const char* name, Object* p, QRectF r) {
    // Each handler captures its own copy of the name, so the log entries do not depend on the
    // caller's pointer.
    const std::string n = name;
    c->set_name(utf8_to_wide(name));
    c->set_parent(p);
    c->set_bounds(r.x(), r.y(), r.width(), r.height());
    c->on_mouse_enter = [this, n](Control&) { log.push_back("enter:" + n); };
    c->on_mouse_leave = [this, n](Control&) { log.push_back("leave:" + n); };
    c->on_mouse_down = [this, n](Control&, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {
      log.push_back("down:" + n);
    };
    c->on_mouse_up = [this, n](Control&, Qt::MouseButton, Qt::KeyboardModifiers, float, float) {
      log.push_back("up:" + n);
    };
    c->on_click = [this, n](Control&) { log.push_back("click:" + n); };
    return c;
  }

  Form* form = nullptr;
  Control* parent = nullptr;
  // Not owned here: the nodes go with the form. After a handler has deleted the child, this
  // pointer dangles and must not be used.
  Control* child = nullptr;
  std::vector<std::string> log;
};

using Log = std::vector<std::string>;

TEST_F(Dispatch, HoverIsOneNodeAndEnteringAChildLeavesTheParent) {
  testing::move_to(*form, {10, 10});
  EXPECT_TRUE(parent->is_mouse_over());
  testing::move_to(*form, {60, 60});
  EXPECT_FALSE(parent->is_mouse_over());
  EXPECT_TRUE(child->is_mouse_over());
  testing::move_to(*form, {61, 61});
  testing::move_to(*form, {250, 250});
  testing::move_to(*form, {60, 60});
  testing::leave(*form);
  // The move to (61,61) stays inside C and logs nothing. (250,250) lies outside P as well, so C is
  // left without an enter for P.
  EXPECT_EQ(log, (Log{"enter:P", "leave:P", "enter:C", "leave:C", "enter:C", "leave:C"}));
  EXPECT_EQ(form->hovered(), nullptr);
  EXPECT_EQ(form->last_mouse_position(), QPointF(60, 60));
}

TEST_F(Dispatch, ClickNeedsPressAndReleaseOnTheSameNode) {
  testing::click(*form, *child);
  log.erase(log.begin());  // the enter
  EXPECT_EQ(log, (Log{"down:C", "up:C", "click:C"}));
  log.clear();
  testing::press_at(*form, {60, 60});
  // (10,10) is over P, yet C gets the release because it took the press. Only then does the hover
  // move on, so "up:C" comes before "leave:C".
  testing::release_at(*form, {10, 10});
  // The release goes to where the press began, but it is no click.
  EXPECT_EQ(log, (Log{"down:C", "up:C", "leave:C", "enter:P"}));
}

TEST_F(Dispatch, DoubleClickArrivesAsASecondPress) {
  testing::move_to(*form, {60, 60});
  log.clear();
  // What the window system sends: press, release, double click, release.
  testing::press_at(*form, {60, 60});
  testing::release_at(*form, {60, 60});
  QTest::mouseDClick(form->widget(), Qt::LeftButton, {}, QPoint(60, 60));
  testing::release_at(*form, {60, 60});
  EXPECT_EQ(log, (Log{"down:C", "up:C", "click:C", "down:C", "up:C", "click:C"}));
}

TEST_F(Dispatch, AutoCaptureKeepsMovesOutsideTheNode) {
  std::vector<QPointF> moves;
  child->set_auto_capture(true);
  child->on_mouse_move = [&](Control&, Qt::KeyboardModifiers, float x, float y) { moves.emplace_back(x, y); };
  testing::press_at(*form, {60, 60});
  testing::move_to(*form, {250, 250});
  EXPECT_EQ(form->hovered(), child);
  ASSERT_FALSE(moves.empty());
  // C starts at (50,50) in the form, so form position (250,250) is (200,200) for C.
  EXPECT_EQ(moves.back(), QPointF(200, 200)) << "local coordinates outside the node";
  testing::release_at(*form, {250, 250});
  // The release ends the capture and the hover is worked out anew; only the bare form lies at
  // (250,250).
  EXPECT_EQ(form->hovered(), nullptr);
}

TEST_F(Dispatch, WheelStepsAccumulateAndBubble) {
  std::vector<std::string> wheel;
  child->on_mouse_wheel = [&](Control&, Qt::KeyboardModifiers, int delta, bool& handled) {
    wheel.push_back("C" + std::to_string(delta));
    // Upward steps stay unhandled and go on to P. Downward steps end at C, so -240 arrives as two
    // steps of -120 that P does not see.
    handled = delta < 0;  // the child handles only downward steps
  };
  parent->on_mouse_wheel = [&](Control&, Qt::KeyboardModifiers, int delta, bool& handled) {
    wheel.push_back("P" + std::to_string(delta));
    handled = true;
  };
  testing::wheel(*form, *child, 40);
  testing::wheel(*form, *child, 40);
  EXPECT_TRUE(wheel.empty()) << "80 of 120 is no step yet";
  testing::wheel(*form, *child, 40);
  EXPECT_EQ(wheel, (Log{"C120", "P120"}));
  wheel.clear();
  testing::wheel(*form, *child, -240);
  EXPECT_EQ(wheel, (Log{"C-120", "C-120"}));
  wheel.clear();
  testing::wheel_at(*form, {10, 10}, 120);
  EXPECT_EQ(wheel, (Log{"P120"}));
}

TEST_F(Dispatch, DropsGoToTheFirstAcceptingNodeUpward) {
  std::vector<WideString> dropped;
  // C has no drag handlers, so the drop over it goes up to P, which takes exactly one file; with
  // two, on_drag_drop must not run.
  parent->on_drag_over = [](Control&, const std::vector<WideString>& files, bool& accept) {
    accept = files.size() == 1;
  };
  parent->on_drag_drop = [&](Control&, const std::vector<WideString>& files) { dropped = files; };
  EXPECT_TRUE(testing::drop(*form, *child, {QStringLiteral("/tmp/a.txt")}));
  EXPECT_EQ(dropped, std::vector<WideString>{u"/tmp/a.txt"});
  dropped.clear();
  EXPECT_FALSE(testing::drop(*form, *child, {QStringLiteral("/tmp/a"), QStringLiteral("/tmp/b")}));
  EXPECT_TRUE(dropped.empty());
}

TEST_F(Dispatch, HiddenOrDisabledHoveredNodeIsLeft) {
  testing::move_to(*form, {60, 60});
  child->set_enabled(false);
  // The hover must end without a further mouse move, and P does not take it over at once.
  EXPECT_EQ(form->hovered(), nullptr);
  EXPECT_FALSE(child->is_mouse_over());
}

TEST_F(Dispatch, ExceptionsStopAtTheDispatchBoundary) {
  int reported = 0;
  core::dispatcher().set_exception_handler([&](std::exception_ptr) { ++reported; });
  child->on_click = [](Control&) { throw std::runtime_error("handler failed"); };
  EXPECT_NO_THROW(testing::click(*form, *child));
  EXPECT_EQ(reported, 1);
}

TEST_F(Dispatch, HandlerMayFreeTheNodeItRunsFor) {
  // The node dies during its own press, so the form must forget it as pressed and hovered. The
  // release then finds P at (60,60).
  child->on_mouse_down = [](Control& c, Qt::MouseButton, Qt::KeyboardModifiers, float, float) { delete &c; };
  testing::press_at(*form, {60, 60});
  testing::release_at(*form, {60, 60});
  EXPECT_EQ(parent->children().size(), 0u);
  EXPECT_EQ(form->pressed(), nullptr);
  EXPECT_EQ(form->hovered(), parent);
}

TEST_F(Dispatch, KeysReachTheForm) {
  std::vector<int> keys;
  // keyClick sends a press and a release; listening to the release alone gives one entry.
  form->on_key_up = [&](Form&, int key, QChar, Qt::KeyboardModifiers) { keys.push_back(key); };
  QTest::keyClick(form->widget(), Qt::Key_Return);
  EXPECT_EQ(keys, std::vector<int>{Qt::Key_Return});
}

}  // namespace
}  // namespace nelvo::platform::gui
