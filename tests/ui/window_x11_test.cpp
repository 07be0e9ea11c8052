// Windows on a real X server with no window manager (Xvfb): nothing there
// raises a window or hands it the keyboard but the program itself. A message
// box and a window that a window opens must lie above their owner in the
// server's stacking order and hold the server's input focus; a window that
// closes hands the keyboard back to the window below it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit_fixture.h"
#include "support/child_process.h"
#include "ui/control.h"
#include "ui/infobox.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

namespace t = gui::testing;

xcb_connection_t* x_connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_window_t x_window(const gui::Form& form) { return static_cast<xcb_window_t>(form.widget()->winId()); }

// The root's children from bottom to top, as the server stacks them.
std::vector<xcb_window_t> stacking() {
  xcb_connection_t* c = x_connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  return {kids, kids + xcb_query_tree_children_length(tree.get())};
}

xcb_window_t focused() {
  xcb_connection_t* c = x_connection();
  std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> r(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
  return r ? r->focus : XCB_NONE;
}

bool viewable(const gui::Form& form) {
  xcb_connection_t* c = x_connection();
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> r(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, x_window(form)), nullptr), &std::free);
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Whether `upper` lies above `lower` among the root's children.
::testing::AssertionResult above(const gui::Form& upper, const gui::Form& lower) {
  const auto order = stacking();
  const auto u = std::find(order.begin(), order.end(), x_window(upper));
  const auto l = std::find(order.begin(), order.end(), x_window(lower));
  if (u == order.end() || l == order.end()) return ::testing::AssertionFailure() << "a window is no child of the root";
  if (u > l) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stacked at " << (u - order.begin()) << ", its owner at "
                                       << (l - order.begin());
}

// The server answers asynchronously: map, restack and focus requests take
// effect once the program's own events have gone round. Up to 5 s of short
// waits on the outside server, never a timing under test.
bool settled(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    usleep(2000);
  }
  return true;
}

::testing::AssertionResult on_top_with_the_keyboard(const gui::Form& form, const gui::Form& owner) {
  settled([&] { return viewable(form) && focused() == x_window(form) && above(form, owner); });
  if (!viewable(form)) return ::testing::AssertionFailure() << "not mapped";
  if (const auto a = above(form, owner); !a) return a;
  if (focused() != x_window(form))
    return ::testing::AssertionFailure() << "the keyboard is at " << focused() << ", not at " << x_window(form);
  return ::testing::AssertionSuccess();
}

// Runs only as the child that the test below starts under Xvfb (disabled, so
// that only the parent asks for it by name).
class WindowsOnX11 : public KitTest {};

TEST_F(WindowsOnX11, DISABLED_Child) {
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "runs only under Xvfb, from the test below";
  // The box window is made at start-up, before any window, as the program
  // makes it.
  InfoBoxForm = new TInfoBoxForm();
  const std::unique_ptr<TInfoBoxForm> box(InfoBoxForm);
  TNelvo2DForm owner, child;
  owner.set_bounds(100, 100, 600, 400);
  child.set_bounds(200, 150, 400, 300);
  for (TNelvo2DForm* f : {&owner, &child}) {
    auto* c = new TNelvo2DControl(f);
    SetControlParent(c, f);
  }
  owner.ShowForm();
  EXPECT_TRUE(settled([&] { return viewable(owner) && focused() == x_window(owner); }))
      << "a window shown takes the keyboard";

  // A box from the window, twice: the second time its window exists from the
  // first, and windows mapped since lie above it unless it is raised.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ::testing::AssertionResult box_on_top = ::testing::AssertionFailure() << "the box never waited";
    QMetaObject::invokeMethod(
        qApp,
        [&] {
          box_on_top = on_top_with_the_keyboard(*InfoBoxForm, owner);
          t::click(*InfoBoxForm, *InfoBoxManager->Buttons.at(0).get());
        },
        Qt::QueuedConnection);
    EXPECT_EQ(InfoBoxManager->Ask(&owner, kConfirmationBox, u"Go on?", u"Yes,No", 1), 0);
    EXPECT_TRUE(box_on_top);
    EXPECT_TRUE(settled([&] { return focused() == x_window(owner); })) << "the box gives the keyboard back";

    // A window the window opens, and closes again.
    child.ShowForm();
    EXPECT_TRUE(on_top_with_the_keyboard(child, owner));
    child.HideForm();
    EXPECT_TRUE(settled([&] { return focused() == x_window(owner); })) << "the window below takes the keyboard back";
    // The owner shown again over the child's place before the next box.
    owner.ShowForm();
  }

  // A window shown again while another one lies over it comes back on top.
  child.ShowForm();
  EXPECT_TRUE(on_top_with_the_keyboard(child, owner));
  owner.ShowForm();
  EXPECT_TRUE(on_top_with_the_keyboard(owner, child));
  child.ShowForm();
  EXPECT_TRUE(on_top_with_the_keyboard(child, owner));
  child.HideForm();
}

TEST(WindowsOnX11Server, ABoxAndAWindowOpenAboveTheirOwnerWithTheKeyboard) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto run = nelvo::testing::run_program(
      // libxkbcommon-x11 hands strndup a name without its terminating zero,
      // which strict string checks report inside the X11 platform plugin;
      // Qt's xcb plugin also keeps its connection until exit.
      {"env", "QT_QPA_PLATFORM=xcb", "ASAN_OPTIONS=detect_leaks=0:strict_string_checks=0", "xvfb-run", "-a", "-s",
       "-screen 0 1280x1024x24 -nolisten tcp", self, "--gtest_filter=WindowsOnX11.DISABLED_Child",
       "--gtest_also_run_disabled_tests"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace nelvo::ui
