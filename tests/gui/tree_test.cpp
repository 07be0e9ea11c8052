/*
 * Checks the node tree of the GUI layer and the services around it: ownership, stacking, hit
 * testing, alignment, text size, painting, closing, blocking boxes, the event loop and screens. A
 * node is tied to the tree in two ways, by the owner passed to its constructor and by the parent
 * given to set_parent, and the tests read back computed rectangles, pixels of a rendered image or
 * a return value. Application::instance(), core::dispatcher() and the current Screens are shared
 * by the whole process, so a test that changes one puts it back at its end. Where a call blocks,
 * the event that ends it is queued beforehand.
 */
#include <QApplication>
#include <memory>
#include <string>

#include "gui_fixture.h"
#include "platform/gui/application.h"
#include "platform/gui/control.h"
#include "platform/gui/form.h"
#include "platform/gui/screens.h"
#include "platform/gui/timer.h"
#include "core/clock.h"
#include "core/dispatcher.h"
#include <QCoreApplication>
#include <QLineEdit>
#include <thread>

namespace nelvo::platform::gui {
namespace {

using Tree = GuiTest;

TEST_F(Tree, OwnerFreesComponentsAndParentFreesRemainingChildren) {
  auto* owner = new Layout();
  auto* a = new Rectangle(owner);
  auto* b = new Rectangle(owner);
  auto* stray = new Rectangle();  // no owner, only a child
  a->set_parent(owner);
  stray->set_parent(a);
  b->set_parent(a);
  // Components count owned nodes (a and b), children count parented ones (stray and b), so b
  // stands in two lists and must leave both when it is deleted on its own.
  EXPECT_EQ(owner->components().size(), 2u);
  EXPECT_EQ(a->children().size(), 2u);
  Weak<Control> watch(stray);
  delete b;  // leaves both lists
  EXPECT_EQ(owner->components().size(), 1u);
  EXPECT_EQ(a->children().size(), 1u);
  // Nothing owns stray, so only the parent chain can free it: the owner frees a, and a frees the
  // child it still has. The weak reference shows this without touching freed memory.
  delete owner;
  EXPECT_FALSE(watch);
}

TEST_F(Tree, ZOrderAndAncestor) {
  // The form is on the stack and owns the nodes created with &form, so they go when it leaves
  // scope and the test deletes nothing.
  Form form;
  auto* l = new Layout(&form);
  l->set_parent(&form);
  auto* a = new Rectangle(&form);
  auto* b = new Rectangle(&form);
  a->set_parent(l);
  b->set_parent(l);
  // Children are kept bottom to top: the last one added is in front, and bring_to_front moves a
  // node to the end of the list.
  EXPECT_EQ(l->children().back(), b);
  a->bring_to_front();
  EXPECT_EQ(l->children().back(), a);
  EXPECT_EQ(a->form(), &form);
  EXPECT_EQ(a->ancestor<Layout>(), l);
}

struct HitCase {
  const char* what;
  QPointF at;
  const char* expected;  // name of the node, "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of HitCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const HitCase& c, std::ostream* os) { *os << c.what; }


// GuiTest is already a test fixture, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second ::testing::Test base.
class HitTest : public GuiTest, public ::testing::WithParamInterface<HitCase> {};

// A 400x300 form:
//   layout "L" (0,0 200x200, no hits) holding image "I" (10,10 50x50)
//     and label "T" (100,10 50x20, no hits)
//   rectangle "Z" (0,100 50x50, opacity 0) inside L
//   rectangle "H" (60,100 50x50, invisible) inside L
//   rectangle "D" (120,100 50x50, disabled) inside L
//   rectangle "R" (250,0 100x20, rotated 90 degrees about its centre)
//   rectangle "C" (250,200 40x40, clips children) holding "K" (30,30 40x40)
//   rectangle "B" (0,250 100x40) with "F" on top at (0,250 50x40)
TEST_P(HitTest, TopmostVisibleHitTestableNodeWins) {
  Form form;
  form.set_bounds(0, 0, 400, 300);
  // Bounds are relative to the parent, and the order of the calls is the stacking order among
  // siblings. The node is returned as a Control so that the one property a case is about can be
  // set in the same statement.
  auto make = [&](Control* c, const char* name, Object* parent, QRectF r) {
    c->set_name(utf8_to_wide(name));
    c->set_parent(parent);
    c->set_bounds(r.x(), r.y(), r.width(), r.height());
    return c;
  };
  auto* l = make(new Layout(&form), "L", &form, {0, 0, 200, 200});
  make(new Image(&form), "I", l, {10, 10, 50, 50});
  make(new Label(&form), "T", l, {100, 10, 50, 20});
  make(new Rectangle(&form), "Z", l, {0, 100, 50, 50})->set_opacity(0);
  make(new Rectangle(&form), "H", l, {60, 100, 50, 50})->set_visible(false);
  make(new Rectangle(&form), "D", l, {120, 100, 50, 50})->set_enabled(false);
  // The centre is (300, 10), so after the quarter turn the shape covers x 290 to 310 and y -40 to
  // 60. That takes in (300, 45) and leaves out (260, 10), which the unturned rectangle would
  // contain.
  make(new Rectangle(&form), "R", &form, {250, 0, 100, 20})->set_rotation(90);
  auto* c = make(new Rectangle(&form), "C", &form, {250, 200, 40, 40});
  c->set_clip_children(true);
  // In form coordinates K spans (280, 230) to (320, 270), but C ends at (290, 240). Thus (285,
  // 235) reaches K, while (300, 250) lies in K and is cut off by the clip.
  make(new Rectangle(&form), "K", c, {30, 30, 40, 40});
  make(new Rectangle(&form), "B", &form, {0, 250, 100, 40});
  make(new Rectangle(&form), "F", &form, {0, 250, 50, 40});

  const HitCase& hc = GetParam();
  Control* hit = form.hit(hc.at);
  // A miss gives a null pointer, which is turned into the empty name the table uses for no hit.
  EXPECT_EQ(hit ? wide_to_utf8(hit->name()) : std::string(), hc.expected) << hc.what;
}

// The last case uses the corner of I: it starts at 10 and is 50 wide and high, so 60 is the first
// coordinate outside. L lies beneath but takes no hits, hence the empty name.
INSTANTIATE_TEST_SUITE_P(
    Rules, HitTest,
    ::testing::Values(HitCase{"image inside a layout", {20, 20}, "I"},
                      HitCase{"layout alone takes no hits", {150, 180}, ""},
                      HitCase{"label takes no hits", {110, 15}, ""},
                      HitCase{"opacity 0 still hits", {10, 110}, "Z"},
                      HitCase{"invisible never hits", {70, 110}, ""},
                      HitCase{"disabled never hits", {130, 110}, ""},
                      HitCase{"rotated: inside the turned shape", {300, 45}, "R"},
                      HitCase{"rotated: outside the turned shape", {260, 10}, ""},
                      HitCase{"clipped child inside the clip", {285, 235}, "K"},
                      HitCase{"clipped child outside the clip", {300, 250}, ""},
                      HitCase{"the later sibling is on top", {10, 260}, "F"},
                      HitCase{"the earlier sibling where uncovered", {80, 260}, "B"},
                      HitCase{"right and bottom edges are outside", {60, 60}, ""}));

TEST_F(Tree, AlignmentPlacesChildrenAndResizeRunsAtOnce) {
  Form form;
  int resized = 0;
  form.on_resize = [&](Form&) { ++resized; };
  auto* right = new Rectangle(&form);
  right->set_size(30, 10);
  right->set_align(Align::right);
  right->set_parent(&form);
  auto* client = new Layout(&form);
  client->set_align(Align::client);
  client->set_margins({5, 5, 5, 5});
  client->set_parent(&form);
  auto* centred = new Rectangle(&form);
  centred->set_size(20, 10);
  centred->set_parent(client);
  centred->set_align(Align::center);

  form.set_bounds(100, 50, 200, 100);  // hidden window: Qt would delay this
  EXPECT_EQ(resized, 1);
  // The right-aligned node keeps its width of 30 and takes the full height, so x is 200 - 30 =
  // 170. The client gets the remaining 170x100 less 5 on each side, 160x90. The centred node sits
  // at 5 + (160 - 20) / 2 = 75 and 5 + (90 - 10) / 2 = 45. The form's own position (100, 50) does
  // not enter form_rect.
  EXPECT_EQ(right->form_rect(), QRectF(170, 0, 30, 100));
  EXPECT_EQ(client->form_rect(), QRectF(5, 5, 160, 90));
  EXPECT_EQ(centred->form_rect(), QRectF(75, 45, 20, 10));
  form.set_bounds(100, 50, 200, 100);
  EXPECT_EQ(resized, 1) << "the same size is no resize";
}

TEST_F(Tree, LabelAcceleratorsAndEvenRounding) {
  EXPECT_EQ(Label::strip_accelerators(QStringLiteral("&Next")), QStringLiteral("Next"));
  EXPECT_EQ(Label::strip_accelerators(QStringLiteral("Terms && conditions")), QStringLiteral("Terms & conditions"));
  EXPECT_EQ(Label::strip_accelerators(QStringLiteral("end&")), QStringLiteral("end"));
  Form form;
  auto* label = new Label(&form);
  auto* text = new Text(&form);
  // A label reads && as one literal ampersand, while Text takes its string as it stands, so the
  // two different strings must measure the same.
  label->set_text(u"A&&B");
  text->set_text(u"A&B");
  EXPECT_FLOAT_EQ(label->text_width(), text->text_width()) << "a label shows A&B like canvas text A&B";
  // Ties go to the even neighbour. 2.5 is the telling value, since rounding halves up would give
  // 3; 3.5 gives 4 either way.
  EXPECT_EQ(round_even(2.5f), 2.0f);
  EXPECT_EQ(round_even(3.5f), 4.0f);
}

TEST_F(Tree, AutoSizedTextMeasuresPinnedFont) {
  Form form;
  auto* t = new Text(&form);
  TextStyle s;
  s.pixel_size = 12;
  t->set_style(s);
  t->set_auto_size(true);
  t->set_text(u"Hello");
  // Liberation Sans at 12 px (Arial metrics): H 8.666, e 6.674, l 2.666 x2, o 6.674.
  EXPECT_NEAR(t->width(), 27.35, 0.05);
  EXPECT_GT(t->height(), 12);
}

TEST_F(Tree, OpacityMultipliesDownAndInvisibleDoesNotPaint) {
  Form form;
  form.set_bounds(0, 0, 40, 20);
  auto* outer = new Layout(&form);
  outer->set_parent(&form);
  outer->set_bounds(0, 0, 40, 20);
  outer->set_opacity(0.5f);
  auto* red = new Rectangle(&form);
  red->set_parent(outer);
  red->set_bounds(0, 0, 20, 20);
  red->set_fill(Qt::red);
  red->set_opacity(0.5f);
  auto* hidden = new Rectangle(&form);
  hidden->set_parent(&form);
  hidden->set_bounds(20, 0, 20, 20);
  hidden->set_fill(Qt::blue);
  hidden->set_visible(false);
  const QImage img = testing::render_to_image(form);
  // The opacities multiply: 0.5 * 0.5 * 255 is about 64. The next check reads the hidden node's
  // area, where alpha 0 also shows that the form paints no background of its own into the image.
  EXPECT_NEAR(qAlpha(img.pixel(10, 10)), 64, 2);
  EXPECT_EQ(qAlpha(img.pixel(30, 10)), 0);
  const QImage hi = testing::render_to_image(form, 2);
  EXPECT_EQ(hi.size(), QSize(80, 40));
}

TEST_F(Tree, TerminateBeforeRunReturnsAtOnce) {
  auto& app = Application::instance();
  app.reset();
  Form* made = nullptr;
  app.create_form(made);
  app.terminate();
  // A terminate made before run is not lost: run returns 0 instead of waiting for events, yet the
  // form has been created and is the main form by then.
  EXPECT_EQ(app.run(), 0);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(app.main_form(), made);
  delete made;
  app.reset();
}

TEST_F(Tree, ClosingTheMainFormTerminates) {
  auto& app = Application::instance();
  app.reset();
  Form* main = nullptr;
  Form* other = nullptr;
  // The form created first becomes the main form, so the order of these two calls decides whose
  // close ends the program.
  app.create_form(main);
  app.create_form(other);
  app.create_forms();
  ASSERT_EQ(app.main_form(), main);
  bool asked = false;
  main->on_close_query = [&](Form&, bool& can_close) {
    asked = true;
    can_close = false;
  };
  main->close();
  EXPECT_TRUE(asked);
  EXPECT_FALSE(app.terminated()) << "the close was refused";
  other->close();
  EXPECT_FALSE(app.terminated());
  // The handler would refuse again, so it is removed before the close that has to succeed.
  main->on_close_query = nullptr;
  main->close();
  EXPECT_TRUE(app.terminated());
  delete main;
  delete other;
  app.reset();
}

TEST_F(Tree, EmbeddedEditFollowsItsNode) {
  Form form;
  form.set_bounds(0, 0, 300, 200);
  auto* frame = new Frame(&form);
  frame->set_parent(&form);
  frame->set_bounds(20, 30, 200, 100);
  auto* host = new Embedded(&form);
  host->set_parent(frame);
  host->set_bounds(10, 5, 120, 24);
  host->set_native(new QLineEdit());
  EXPECT_EQ(host->native()->parentWidget(), form.widget());
  // The widget's Qt parent is the form's widget, not the frame, so its geometry is the sum of the
  // offsets: 20 + 10 and 30 + 5. Moving the frame to x 40 must therefore move the widget to 50.
  EXPECT_EQ(host->native()->geometry(), QRect(30, 35, 120, 24));
  frame->set_position(40, 30);
  host->set_size(100, 24);
  EXPECT_EQ(host->native()->geometry(), QRect(50, 35, 100, 24));
  // Qt reports a widget as visible only when its ancestors are shown too, so the form has to be
  // shown before visibility can be checked.
  form.show();
  EXPECT_TRUE(host->native()->isVisible());
  // A parent hidden or shown takes the widget along at once, with no paint
  // between: nothing else would move it.
  frame->set_visible(false);
  EXPECT_FALSE(host->native()->isVisible());
  frame->set_visible(true);
  EXPECT_TRUE(host->native()->isVisible());
}

TEST_F(Tree, UnsmoothedPiecesLandOnWholePixels) {
  Form form;
  form.set_bounds(0, 0, 20, 10);
  auto* piece = new Image(&form);
  piece->set_parent(&form);
  QImage red(4, 4, QImage::Format_ARGB32_Premultiplied);
  red.fill(Qt::red);
  piece->set_bitmap(red);
  piece->set_wrap_mode(WrapMode::stretch);
  piece->set_smooth(false);
  piece->set_bounds(2.4f, 0, 5.2f, 10);  // 2.4 .. 7.6 snaps to 2 .. 8
  const QImage img = testing::render_to_image(form);
  // Columns 2 and 7 would each be covered by only 0.6 without the snap, giving an alpha of about
  // 153 and a soft edge.
  EXPECT_EQ(qAlpha(img.pixel(1, 5)), 0);
  EXPECT_EQ(qAlpha(img.pixel(2, 5)), 255) << "no half-covered column";
  EXPECT_EQ(qAlpha(img.pixel(7, 5)), 255);
  EXPECT_EQ(qAlpha(img.pixel(8, 5)), 0);
}

TEST_F(Tree, BlockingBoxRunsItsOwnLoopWhileTimersAndOtherWindowsGoOn) {
  Application::instance().reset();
  Form owner;
  owner.set_bounds(0, 0, 200, 100);
  owner.show();
  Form box;
  box.set_bounds(20, 20, 100, 50);
  auto* ok = new Rectangle(&box);
  ok->set_parent(&box);
  ok->set_bounds(0, 0, 50, 50);
  ok->on_click = [&](Control&) { box.end_blocking(6); };
  int ticks_seen = 0;
  Timer timer;
  timer.set_interval(100);
  timer.on_timer = [&](Timer&) { ++ticks_seen; };
  timer.set_enabled(true);
  // The answer is queued first; it runs inside the box's loop.
  QMetaObject::invokeMethod(
      qApp,
      [&] {
        EXPECT_TRUE(box.blocking());
        clock.advance(250);
        testing::click(box, *ok);
      },
      Qt::QueuedConnection);
  EXPECT_EQ(box.run_blocking(&owner), 6);
  // The clock moves 250 ms in one step with an interval of 100, so the ticks due at 100 and 200
  // have run and the one at 300 has not.
  EXPECT_EQ(ticks_seen, 2);
  EXPECT_FALSE(box.visible());
  EXPECT_FALSE(box.blocking());

  QMetaObject::invokeMethod(qApp, [&] { box.close(); }, Qt::QueuedConnection);
  EXPECT_EQ(box.run_blocking(&owner), 0) << "closed without a result";

  // Termination ends the box with -1, distinct from the 0 of a plain close. It also leaves the
  // shared application terminated, which is why the reset follows.
  QMetaObject::invokeMethod(qApp, [] { Application::instance().terminate(); }, Qt::QueuedConnection);
  EXPECT_EQ(box.run_blocking(nullptr), -1) << "ended by termination";
  Application::instance().reset();
}

TEST(EventLoopBridge, PostedWorkAndDueTimersRunInTheQtLoop) {
  // The real clock: the bridge is what the program runs on.
  core::dispatcher().reset();
  auto& app = Application::instance();
  app.install_event_loop_bridge();
  bool posted = false, timed = false;
  std::thread worker([&] { core::dispatcher().post([&] { posted = true; }); });
  // The post is complete once the worker is joined, and the work itself runs in processEvents on
  // this thread, so the plain bool flags need no lock.
  worker.join();
  core::dispatcher().schedule(core::ticks(), [&] { timed = true; });
  // The number of passes is bounded, so a broken bridge fails the checks below instead of hanging
  // the run.
  for (int i = 0; i < 1000 && !(posted && timed); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  EXPECT_TRUE(posted);
  EXPECT_TRUE(timed);
  app.remove_event_loop_bridge();
  core::dispatcher().reset();
}

TEST(ScreensTest, FakeScreensAnswerWhereAPointIs) {
  ScreenInfo a, b;
  a.name = u"one";
  a.geometry = a.available = QRect(0, 0, 1920, 1080);
  b.name = u"two";
  b.geometry = b.available = QRect(1920, 0, 1280, 800);
  b.device_pixel_ratio = 2;
  FakeScreens fake({a, b});
  Screens::set_current(&fake);
  EXPECT_EQ(Screens::current().screen_at({2000, 10}).name, u"two");
  // A point on no screen still gets an answer, here "one", which is both the nearest and the
  // primary screen.
  EXPECT_EQ(Screens::current().screen_at({-5, -5}).name, u"one");
  EXPECT_EQ(Screens::current().primary().name, u"one");
  // The fake is a local that was set by pointer, so it has to be taken out before it leaves scope.
  // Null brings back the platform's real screens, which the rest of the test reads.
  Screens::set_current(nullptr);
  const auto real = Screens::current().screens();
  ASSERT_EQ(real.size(), 2u) << "the test platform's two screens";
  EXPECT_EQ(Screens::current().screen_at({2000, 100}).device_pixel_ratio, 2);
  EXPECT_EQ(Screens::current().screen_at({100, 100}).device_pixel_ratio, 1);
}

}  // namespace
}  // namespace nelvo::platform::gui
