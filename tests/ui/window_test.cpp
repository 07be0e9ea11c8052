/*
 * Checks how kit windows limit their bounds, share one FocusManager and pass the input between
 * them, and how they highlight navigation links. A TNelvo2DForm joins FocusManager->Forms when
 * constructed, and the indices compared here (ActiveIndex, PrevActiveIndex, the result of
 * FormIndexOf) are positions in that list, with -1 for none, so the order in which a test declares
 * its windows matters. ShowForm makes a window active, links it to the one active before through
 * PrevActiveIndex and switches that one's listed controls off; HideForm follows the link back and
 * restores them. AllLinks and MainWindows outlive a single window, so the tests that fill them
 * also empty them.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit_fixture.h"
#include "ui/button.h"
#include "ui/control.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

using Window = KitTest;

struct BoundsCase {
  const char* what;
  TFormConstraints limits;
  QRect request;
  QRect expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BoundsCase; without it a failing case would be printed as raw bytes.
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.what; }


// KitTest already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class WindowBounds : public KitTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(WindowBounds, ClampedBeforeTheyApply) {
  const BoundsCase& c = GetParam();
  TNelvo2DForm form;
  form.Constraints = c.limits;
  int resized = 0;
  // The handler is attached just before SetBounds, so the count covers that one call: moving and
  // resizing together must give a single notification, although this form is never shown.
  form.on_resize = [&](gui::Form&) { ++resized; };
  form.SetBounds(c.request.x(), c.request.y(), c.request.width(), c.request.height());
  EXPECT_EQ(QRect(form.left(), form.top(), form.width(), form.height()), c.expected) << c.what;
  EXPECT_EQ(resized, 1) << "the resize runs at once, window hidden or not";
}

// Zero leaves a side unlimited, so a case names only the limits it needs. The sizes come first and
// the position last, each as a minimum and maximum pair.
TFormConstraints limits(int min_w, int max_w, int min_h, int max_h, int min_l = 0, int max_l = 0, int min_t = 0,
                        int max_t = 0) {
  TFormConstraints c;
  c.MinWidth = min_w;
  c.MaxWidth = max_w;
  c.MinHeight = min_h;
  c.MaxHeight = max_h;
  c.MinLeft = min_l;
  c.MaxLeft = max_l;
  c.MinTop = min_t;
  c.MaxTop = max_t;
  return c;
}

// The maximum has the last word. With a minimum of 400 and a maximum of 300, widths 100 and 900
// both end at 300; applying the minimum last would give 400 for both. The position is clamped in
// the same way: left -5 rises to 10 and top 400 falls to 300, while the size 10 by 10 passes
// because its limits are zero.
INSTANTIATE_TEST_SUITE_P(
    Limits, WindowBounds,
    ::testing::Values(
        BoundsCase{"no limits pass the request", {}, {-50, -20, 640, 480}, {-50, -20, 640, 480}},
        BoundsCase{"a maximum below its minimum wins (narrow)", limits(400, 300, 0, 0), {0, 0, 100, 50},
                   {0, 0, 300, 50}},
        BoundsCase{"a maximum below its minimum wins (wide)", limits(400, 300, 0, 0), {0, 0, 900, 50},
                   {0, 0, 300, 50}},
        BoundsCase{"minimum height raises", limits(0, 0, 200, 600), {0, 0, 100, 50}, {0, 0, 100, 200}},
        BoundsCase{"maximum height lowers", limits(0, 0, 200, 600), {0, 0, 100, 900}, {0, 0, 100, 600}},
        BoundsCase{"position limits", limits(0, 0, 0, 0, 10, 500, 20, 300), {-5, 400, 10, 10}, {10, 300, 10, 10}},
        BoundsCase{"negative limits are no limits", limits(-1, -1, -1, -1, -1, -1, -1, -1), {-9, -9, 1, 1},
                   {-9, -9, 1, 1}}));

TEST_F(Window, AllWindowsShareOneFocusManagerAndTheLastFreesIt) {
  // Both windows live on the heap so that the test picks the order of destruction. The first one
  // goes first, which shows that the manager belongs to all the windows and not to the one that
  // was there when it was made.
  auto* a = new TNelvo2DForm();
  TNelvo2DFocus* shared = FocusManager;
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(GlobalHint, nullptr);
  auto* b = new TNelvo2DForm();
  EXPECT_EQ(FocusManager, shared);
  EXPECT_EQ(FocusManager->Forms, (std::vector<TNelvo2DForm*>{a, b}));
  EXPECT_EQ(a->PrevActiveIndex, -1);
  delete a;
  EXPECT_EQ(FocusManager->Forms, (std::vector<TNelvo2DForm*>{b}));
  delete b;
  EXPECT_EQ(FocusManager, nullptr);
  EXPECT_EQ(GlobalHint, nullptr);
  // A window made after the last one went gets a new manager, and is active in it from the start.
  TNelvo2DForm again;
  ASSERT_NE(FocusManager, nullptr);
  EXPECT_EQ(FocusManager->ActiveIndex, 0);
  EXPECT_EQ(FocusManager->Forms.size(), 1u);
}

TEST_F(Window, FormIndexOfWalksUpToARegisteredWindow) {
  TNelvo2DForm first, second;
  auto* frame = new gui::Frame(&second);
  frame->set_parent(&second);
  auto* deep = new gui::Layout(&second);
  deep->set_parent(frame);
  gui::Form plain;  // not a kit window
  auto* stray = new gui::Layout(&plain);
  stray->set_parent(&plain);
  // The walk goes from deep to frame to second, which was constructed after first and so has index
  // 1. The walk from stray ends at a form that never registered, and loose has no parent at all;
  // both give -1, as does null.
  EXPECT_EQ(FocusManager->FormIndexOf(deep), 1);
  EXPECT_EQ(FocusManager->FormIndexOf(&first), 0);
  EXPECT_EQ(FocusManager->FormIndexOf(stray), -1);
  EXPECT_EQ(FocusManager->FormIndexOf(nullptr), -1);
  gui::Layout loose;
  EXPECT_EQ(FocusManager->FormIndexOf(&loose), -1);
}

TEST_F(Window, ASecondaryWindowDisablesTheControlsBelowIt) {
  TNelvo2DForm wizard, box;
  std::vector<TNelvo2DControl*> controls;
  for (int i = 0; i < 3; ++i) {
    auto* c = new TNelvo2DControl(&wizard);
    SetControlParent(c, &wizard);
    controls.push_back(c);
  }
  // One control is off before the box opens, so that restoring can be told apart from simply
  // switching everything on.
  controls[2]->set_enabled(false);
  auto* unlisted = new TNelvo2DControl(&wizard);
  unlisted->set_parent(&wizard);  // placed directly: not in Controls
  EXPECT_EQ(wizard.Controls.size(), 3u);

  box.ShowForm();
  EXPECT_EQ(FocusManager->ActiveIndex, 1);
  EXPECT_EQ(box.PrevActiveIndex, 0);
  for (auto* c : controls) EXPECT_FALSE(c->enabled());
  EXPECT_TRUE(controls[0]->SavedEnabled);
  EXPECT_FALSE(controls[2]->SavedEnabled);
  EXPECT_TRUE(unlisted->enabled());

  // Were the second showing to record the active window as the previous one, box would link to
  // itself with index 1 and hiding it would never lead back to wizard.
  box.ShowForm();  // already active: nothing
  EXPECT_EQ(box.PrevActiveIndex, 0);

  box.HideForm();
  EXPECT_EQ(FocusManager->ActiveIndex, 0);
  EXPECT_TRUE(controls[0]->enabled());
  EXPECT_TRUE(controls[1]->enabled());
  EXPECT_FALSE(controls[2]->enabled()) << "disabled before, disabled after";
  EXPECT_TRUE(controls[2]->FocusDisabled);

  wizard.HideForm();  // PrevActiveIndex -1: nothing
  EXPECT_EQ(FocusManager->ActiveIndex, 0);
}

TEST_F(Window, MainWindowsAreLeftAlone) {
  TNelvo2DForm wizard, main;
  auto* c = new TNelvo2DControl(&wizard);
  SetControlParent(c, &wizard);
  // This registration is what exempts main, so it must precede ShowForm. An ordinary second window
  // would have moved ActiveIndex to 1 and switched the control off.
  MainWindows[0].reset(&main);
  main.ShowForm();
  EXPECT_TRUE(c->enabled());
  EXPECT_EQ(FocusManager->ActiveIndex, 0);
  MainWindows[0].reset();
}

// Every sequence of four steps of showing and hiding three windows over a
// base window, and of showing the base window again over them, checked
// after each step against a plain stack of the windows: the active window is
// the stack's top and the chain below it the rest of the stack; only the
// top's controls are on (a hidden window's come back for its next showing);
// the keyboard is at the top; and once the three are hidden the base window
// has the input again.
TEST_F(Window, TheChainOfWindowsFollowsEveryOrderOfShowingAndHiding) {
  TNelvo2DForm base, a, b, c;
  TNelvo2DForm* const all[] = {&base, &a, &b, &c};
  std::map<TNelvo2DForm*, TNelvo2DControl*> control;
  for (TNelvo2DForm* f : all) {
    control[f] = new TNelvo2DControl(f);
    SetControlParent(control[f], f);
  }
  auto index = [](TNelvo2DForm* f) { return FocusManager->FormIndexOf(f); };
  // The base window is in the expected stack from the start, and check compares visibility with
  // the stack, so it must be on screen before the first step.
  base.show();
  struct Step {
    TNelvo2DForm* window;
    bool show;
  };
  // Seven steps in all. Hiding the base is not among them, so the expected stack is never empty
  // and check may take its back.
  std::vector<Step> steps = {{&base, true}};
  for (TNelvo2DForm* f : {&a, &b, &c}) {
    steps.push_back({f, true});
    steps.push_back({f, false});
  }
  auto name = [&](TNelvo2DForm* f) { return f == &a ? "a" : f == &b ? "b" : f == &c ? "c" : "base"; };
  auto in = [](const std::vector<TNelvo2DForm*>& stack, TNelvo2DForm* f) {
    return std::find(stack.begin(), stack.end(), f) != stack.end();
  };
  // The state against the stack (bottom first); an empty text when right.
  auto check = [&](const std::vector<TNelvo2DForm*>& stack) -> std::string {
    TNelvo2DForm* top = stack.back();
    if (FocusManager->ActiveIndex != index(top)) return std::string("active is not ") + name(top);
    // Walks down from the top in neighbouring pairs. For the stack base, a, b it wants b linked to
    // a and a linked to base; the bottom has no neighbour and is checked for -1 afterwards.
    for (auto it = stack.rbegin(); it + 1 != stack.rend(); ++it) {
      if ((*it)->PrevActiveIndex != index(*(it + 1))) return std::string("the chain skips below ") + name(*it);
    }
    if (stack.front()->PrevActiveIndex != -1) return "the chain goes on below its bottom";
    for (TNelvo2DForm* f : all) {
      const bool lower = f != top && in(stack, f);
      // A control must be on exactly when its window is not a lower one, so equality of the two
      // flags is the error. Hidden windows count as not lower.
      if (control[f]->enabled() == lower) return std::string(name(f)) + (lower ? " is not faded" : " is dead");
      if (f->visible() != in(stack, f)) return std::string(name(f)) + " is shown wrongly";
      if (!in(stack, f) && f->PrevActiveIndex != -1) return std::string(name(f)) + " is hidden but linked";
    }
    QCoreApplication::processEvents();
    if (QGuiApplication::focusWindow() != top->widget()->windowHandle())
      return std::string("the keyboard is not at ") + name(top);
    return {};
  };
  const std::size_t n = steps.size();
  std::size_t sequences = 1;
  for (int k = 0; k < 4; ++k) sequences *= n;
  for (std::size_t code = 0; code < sequences; ++code) {
    std::vector<TNelvo2DForm*> stack = {&base};
    std::string done, fault;
    // Reads code as a four-digit number in base 7, lowest digit first, which reaches all 2401
    // sequences. Code 10 gives the digits 3, 1, 0, 0: show b, show a, show base, show base.
    for (std::size_t k = 0, rest = code; k < 4 && fault.empty(); ++k, rest /= n) {
      const Step& s = steps[rest % n];
      done += std::string(s.show ? " show " : " hide ") + name(s.window);
      // Taking the window out first serves both kinds of step: showing an open window moves it to
      // the top instead of listing it twice, and hiding one that is not open changes nothing.
      stack.erase(std::remove(stack.begin(), stack.end(), s.window), stack.end());
      if (s.show) {
        s.window->ShowForm();
        stack.push_back(s.window);
      } else {
        s.window->HideForm();
      }
      fault = check(stack);
    }
    // The same four windows serve every sequence, so each must end with only the base open. The
    // first fault is kept, and the assertion stops the loop there, before a wrong state can spoil
    // later sequences.
    for (TNelvo2DForm* f : {&a, &b, &c}) f->HideForm();
    if (fault.empty()) fault = check({&base});
    ASSERT_EQ(fault, "") << "after" << done;
  }
}

// The program may turn a control on or off while a window above has taken
// its window's controls: that takes effect, and the control comes back as
// the program last left it when the window above goes.
TEST_F(Window, AControlTheProgramChangesUnderAnotherWindowComesBackAsItLeftIt) {
  // In each row the outcome equals what was set while the box was open, whatever the control was
  // before. In the first row the saved state is on, the program then says off, and closing the box
  // must not bring the saved state back.
  const struct {
    bool before, set_while_taken, after;
  } cases[] = {{true, false, false}, {false, true, true}, {true, true, true}, {false, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.before << " then " << k.set_while_taken);
    TNelvo2DForm wizard, box;
    auto* button = new TYOXButton(&wizard);
    SetControlParent(button, &wizard);
    button->set_enabled(k.before);
    wizard.ShowForm();
    box.ShowForm();
    EXPECT_FALSE(button->enabled());
    button->set_enabled(k.set_while_taken);
    EXPECT_EQ(button->enabled(), k.set_while_taken);
    box.HideForm();
    EXPECT_EQ(button->enabled(), k.after);
    EXPECT_FLOAT_EQ(button->opacity(), k.after ? 1.0f : kDisabledButtonOpacity);
    wizard.HideForm();
  }
}

TEST_F(Window, RestoreEnabledWithoutDisablingDoesNothing) {
  TNelvo2DControl c;
  c.set_enabled(false);
  // The saved state is planted by hand, with nothing having switched the control off. Restoring
  // must notice that and not copy it.
  c.SavedEnabled = true;
  c.RestoreEnabled();
  EXPECT_FALSE(c.enabled());
}

TEST_F(Window, ShadowPieces) {
  TNelvo2DForm form;
  EXPECT_EQ(form.ShadowOpacity(), 0);
  form.SetShadowOpacity(0.5f);  // no first piece: nothing
  for (auto& p : form.ShadowPieces) {
    p = new gui::Image(&form);
    p->set_parent(&form);
  }
  // With the pieces in place the value reaches them all the way to index 7, not just the first
  // one.
  form.SetShadowOpacity(0.25f);
  EXPECT_FLOAT_EQ(form.ShadowOpacity(), 0.25f);
  EXPECT_FLOAT_EQ(form.ShadowPieces[7]->opacity(), 0.25f);
  form.HideShadow();
  EXPECT_FALSE(form.ShadowPieces[3]->visible());
}

// A navigation link as the link controls will be: it swaps its looks.
class FakeLink : public TNelvo2DControl, public KitLinkSeam {
 public:
  explicit FakeLink(gui::Object* owner, WideString key) : TNelvo2DControl(owner) { KeyText = std::move(key); }
  WideString ImageName() const override { return image; }
  WideString HoverImageName() const override { return hover; }
  void SetImage(const WideString& n) override { image = n; }
  void SetHoverImage(const WideString& n) override { hover = n; }
  void SetCaptionBold(bool b) override { bold = b; }
  WideString Caption() const override { return caption; }
  // Counts the calls, so the test can see that a highlight sets the caption again exactly once.
  void SetText(const WideString& c) override {
    caption = c;
    ++layouts;
  }
  WideString image = u"nav", hover = u"nav_over", caption = u"Files";
  bool bold = false;
  int layouts = 0;
};

TEST_F(Window, ResetLinkHighlightsTheLinkWhoseKeyStartsTheText) {
  TNelvo2DForm form;
  auto* files = new FakeLink(&form, u"files:");
  auto* other = new FakeLink(&form, u"peers:");
  // The wanted link stands second, so taking the first entry without comparing keys would fail.
  AllLinks = {other, files};
  LinkClickTick = 0;

  form.ResetLink(u"nothing:/here");
  EXPECT_FALSE(form.GlobalLink);

  form.ResetLink(u"files:/music");
  EXPECT_EQ(form.GlobalLink.get(), files);
  // The key grows from the prefix to the whole text, and later texts are compared with this longer
  // key.
  EXPECT_EQ(files->KeyText, u"files:/music");
  EXPECT_EQ(files->image, u"nav_over");
  EXPECT_TRUE(files->bold);
  EXPECT_EQ(files->layouts, 1);

  clock.advance(499);
  form.ResetLink(u"elsewhere");  // within 500 ms of the highlight: nothing
  EXPECT_EQ(form.GlobalLink.get(), files);

  clock.advance(1);
  form.ResetLink(u"files:/music/rock");  // still contains the key
  EXPECT_EQ(form.GlobalLink.get(), files);
  // The clock has not moved since the call before, yet the highlight changes. Keeping the same
  // link therefore must not start the 500 ms wait anew.
  form.ResetLink(u"peers:/x");
  EXPECT_EQ(form.GlobalLink.get(), other);
  EXPECT_EQ(files->image, u"nav");
  EXPECT_FALSE(files->bold);
  // The links were made with the local form as owner, so the list is emptied before that form goes
  // out of scope.
  AllLinks.clear();
}

}  // namespace
}  // namespace nelvo::ui
