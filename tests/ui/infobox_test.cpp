/*
 * Tests the modal message box by opening it for real and answering it from the event loop. Each
 * test queues an answer first and then calls InfoBoxManager, whose call returns only once that
 * answer has run inside the box's wait. The manager, InfoBoxForm, FocusManager and the sound
 * recorder are globals shared by all of it, so the fixture sets them up and clears them around
 * each test. Layout, sounds and check boxes are mostly read after the call returns, because the
 * hidden box keeps its last state until the next one opens.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kit_fixture.h"
#include "platform/gui/application.h"
#include "sprite_pack.h"
#include "ui/infobox.h"

namespace nelvo::ui {
namespace {

namespace t = gui::testing;
using testing::ScopedPack;

// Runs `fn` from the event loop: queued before a box opens, it runs inside
// the box's wait, as the user's answer would.
void queue(std::function<void()> fn) {
  // A queued call waits for the event loop even when made on the same thread. A direct call would
  // run `fn` at once, before there is a box to answer.
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// The kit's sound seam as the test answers it: the profile's switches, and
// every play and stop in order. (The runtime installs the profile store's
// switch and the media engine's player here; their own tests cover them.)
struct SoundSeam {
  std::map<std::string, bool> switches;  // a switch not named here is on
  std::vector<std::string> asked;         // the switches asked, in order
  std::vector<std::string> calls;         // "play <name>" and "stop"
};
// File-wide because the callbacks put into KitSounds capture nothing and reach it by name.
SoundSeam sounds;

void install_sound_seam() {
  // Drops the previous test's records, so each test starts with every switch on and empty lists.
  sounds = {};
  KitSounds = {
      [](const std::string& key) {
        sounds.asked.push_back(key);
        auto it = sounds.switches.find(key);
        // The end check comes first, so a key without an entry reads as on and the iterator is not
        // dereferenced.
        return it == sounds.switches.end() || it->second;
      },
      [](const WideString& name, bool loop) {
        // A looped play gets a different string, so comparing with "play error" also checks that
        // the sound was not looped.
        sounds.calls.push_back("play " + wide_to_utf8(name) + (loop ? " looped" : ""));
      },
      [] { sounds.calls.push_back("stop"); },
  };
}

// The manager owns the buttons and the pointer is borrowed. They outlive the closing of their box,
// but the next box replaces them, so look a button up again instead of keeping it. A bad index
// throws from at().
TYOXButton* button(std::size_t i) { return InfoBoxManager->Buttons.at(i).get(); }
TYOXCheckBox* check_box(std::size_t i) { return InfoBoxManager->CheckBoxes.at(i).get(); }
void click_button(std::size_t i) { t::click(*InfoBoxForm, *button(i)); }

// Three frames per icon folder and a sound per kind.
std::vector<ScopedPack::File> box_pack() {
  std::vector<ScopedPack::File> files;
  // The pictures are 128 pixels square in nelvo256 too, so a test must tell the folders apart by
  // Folder() and not by bitmap size.
  for (const char* folder : {"nelvo128", "nelvo256", "question128", "warning128", "error128"}) {
    for (int i = 1; i <= 3; ++i) {
      files.push_back({folder, "sprite" + std::to_string(i) + ".png", testing::png_of(Qt::blue, 128)});
    }
  }
  for (const char* sound : {"question", "warning", "error"}) {
    // The content is just forty copies of the name's first letter. That is enough here, since
    // plays end in the recorder.
    files.push_back({"audio", std::string(sound) + ".mp3", ByteString(40, sound[0])});
  }
  return files;
}

// Gives each test a shown window to wait over and a fresh box. The kit is initialised before
// either window is made, and both windows are freed before KitTest::TearDown checks that no node
// and no focus manager is left.
class InfoBox : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    install_sound_seam();
    wizard = new TNelvo2DForm();
    // The centre of this window is (550, 350), which the centring checks rely on.
    wizard->set_bounds(200, 100, 700, 500);
    // A probe: its enabled state shows whether the window below is blocked. The wizard owns it and
    // frees it.
    wizard_control = new TNelvo2DControl(wizard);
    SetControlParent(wizard_control, wizard);
    wizard->show();
    // The manager finds its box through this global; with a null here it refuses to ask.
    InfoBoxForm = new TInfoBoxForm();
  }
  void TearDown() override {
    delete InfoBoxForm;
    // The destructor has to clear the global itself, or the manager would be left with a dangling
    // pointer.
    EXPECT_EQ(InfoBoxForm, nullptr);
    delete wizard;
    // Removed only after the windows are gone, so a sound call made while they are being freed
    // still finds its callback.
    KitSounds = {};
    KitTest::TearDown();
  }

  TNelvo2DForm* wizard = nullptr;
  TNelvo2DControl* wizard_control = nullptr;
};

// One way to end a question and what Ask must then return: the zero-based index of the button, or
// -1 when the box ends without one.
struct AnswerCase {
  const char* what;
  std::function<void()> answer;
  int result;
};

// The same box is opened once per row, so each row also proves that the one before left the box,
// the window and the manager ready for use again.
TEST_F(InfoBox, AQuestionAnswersWithItsButtonOrMinusOne) {
  const AnswerCase cases[] = {
      {"Yes", [] { click_button(0); }, 0},
      {"No", [] { click_button(1); }, 1},
      {"title close button", [] { t::click(*InfoBoxForm, *InfoBoxForm->TitleCloseButton->Image); }, -1},
      {"left title button (closes every box)",
       [] { t::click(*InfoBoxForm, *InfoBoxForm->TitleMinimizeButton->Image); }, -1},
      {"the system's close command", [] { InfoBoxForm->widget()->close(); }, -1},
      {"Escape", [] { QTest::keyClick(InfoBoxForm->widget(), Qt::Key_Escape); }, -1},
      {"Return on the default button", [] { QTest::keyClick(InfoBoxForm->widget(), Qt::Key_Return); }, 0},
      {"Space on the default button", [] { QTest::keyClick(InfoBoxForm->widget(), Qt::Key_Space); }, 0},
      {"Return on the button given the focus",
       [] {
         // With the focus moved, the key must give 1; the default button would give 0. This row
         // sends the keypad's Enter, the rows above the main Return key.
         FocusManager->SetFocusedControl(button(1));
         QTest::keyClick(InfoBoxForm->widget(), Qt::Key_Enter);
       },
       1},
      {"a release whose press came before the box answers nothing",
       [] {
         // If this stray release counted, the default button would answer 0. The click that
         // follows gives 1, which shows that the release was ignored.
         QTest::keyRelease(InfoBoxForm->widget(), Qt::Key_Return);
         click_button(1);
       },
       1},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    bool disabled_meanwhile = false;
    queue([&] {
      // Has to be sampled before the answer, because afterwards the box is hidden and the window
      // enabled again.
      disabled_meanwhile = !wizard_control->enabled() && InfoBoxForm->visible();
      c.answer();
    });
    EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Are you sure you wish to cancel installation process?",
                                  u"Yes,No", 1),
              c.result);
    EXPECT_TRUE(disabled_meanwhile) << "the window below is disabled while the box waits";
    EXPECT_TRUE(wizard_control->enabled()) << "and enabled again after";
    EXPECT_FALSE(InfoBoxForm->visible());
    EXPECT_FALSE(InfoBoxManager->Busy);
    // The same for all rows, whether they answer 0, 1 or -1, so ModalResult does not carry the
    // answer; only the return value does.
    EXPECT_EQ(InfoBoxForm->ModalResult, 1);
    // Qt deletes child widgets with their parent, so a box still parented to the window would be
    // destroyed along with it.
    EXPECT_EQ(InfoBoxForm->widget()->parentWidget(), nullptr);
  }
}

TEST_F(InfoBox, AQuestionIsLaidOutWithItsIconLeftAndButtonsAtBothEnds) {
  // Must be in place before the box opens, because the icon frames are loaded from it.
  ScopedPack pack(box_pack());
  queue([] { click_button(0); });
  InfoBoxManager->Ask(wizard, kConfirmationBox, u"Are you sure you wish to cancel installation process?", u"Yes,No", 1);
  const TInfoBoxForm& box = *InfoBoxForm;
  const gui::Rectangle& panel = *box.ContentPanel;
  EXPECT_EQ(box.caption(), u"Confirmation");
  EXPECT_EQ(box.CaptionText->text(), u"Confirmation");
  EXPECT_EQ(box.IconSprites->Folder(), u"question128");
  EXPECT_EQ(QRectF(box.IconImage->position(), QSizeF(box.IconImage->width(), box.IconImage->height())),
            QRectF(8, 8, 64, 64));
  EXPECT_FALSE(box.IconImage->bitmap().isNull()) << "a frame of the sprites is shown";
  ASSERT_EQ(InfoBoxManager->Buttons.size(), 2u);
  EXPECT_EQ(button(0)->Caption, u"Yes");
  EXPECT_EQ(button(1)->Caption, u"No");
  EXPECT_EQ(button(0)->x(), 8);
  // The right button ends 2 short of the panel's edge: in a panel 250 wide it starts at 250 - 2 -
  // 70 = 178.
  EXPECT_EQ(button(1)->x(), gui::round_even(panel.width() - 2 - 70));
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(button(i)->width(), 70);
    EXPECT_EQ(button(i)->y(), gui::round_even(panel.height() - 32));
  }
  // The text starts after the icon and a margin on both sides of it: 8 + 64 + 8 = 80.
  EXPECT_EQ(box.MessageText->position(), QPointF(80, 8));
  // The taller of icon and text decides. With a text no higher than the icon this is 64 + 8 + 66 =
  // 138, which puts the buttons at 138 - 32 = 106.
  EXPECT_EQ(panel.height(), std::max(64.0f, box.MessageText->height()) + 8 + 2 * 33);
  EXPECT_GE(panel.width(), 250);
  // The frame adds 40 across and 80 down, so a panel of 250 by 138 makes a box of 290 by 218.
  EXPECT_EQ(box.width(), gui::round_even(panel.width()) + 40);
  EXPECT_EQ(box.height(), gui::round_even(panel.height()) + 80);
  // A box 290 wide would start at 550 - 145 = 405.
  EXPECT_EQ(box.left(), 200 + 700 / 2 - box.width() / 2) << "centred on the window";
  EXPECT_EQ(box.top(), 100 + 500 / 2 - box.height() / 2);
  // Every box's left title button closes it, and says so.
  EXPECT_EQ(box.TitleMinimizeButton->HintText, u"Close");
  EXPECT_EQ(box.TitleMinimizeButton->GetHoverImage(), u"app_hd_window_controls_red");
}

TEST_F(InfoBox, InformationShowsOneCentredOkUnderABigIcon) {
  ScopedPack pack(box_pack());
  queue([] { click_button(0); });
  EXPECT_EQ(InfoBoxManager->ShowKind(wizard, kInformationBox, u"The update has finished.", u"", u"Ok", 0, -1), 0);
  const TInfoBoxForm& box = *InfoBoxForm;
  const float pw = box.ContentPanel->width();
  EXPECT_EQ(box.IconSprites->Folder(), u"nelvo256");
  EXPECT_EQ(box.IconImage->y(), 4);
  EXPECT_EQ(box.IconImage->height(), 128);
  EXPECT_EQ(box.IconImage->width(), 128);
  // For a panel 250 wide: 125 - 64 + 1 = 62, one to the right of the exact centre.
  EXPECT_EQ(box.IconImage->x(), gui::round_even(pw / 2 - 64 + 1));
  EXPECT_EQ(button(0)->Caption, u"Ok");
  // The 2 is added after rounding. For a panel 250 wide: 125 - 35 = 90, then 92.
  EXPECT_EQ(button(0)->x(), gui::round_even(pw / 2 - 35) + 2);
  // The icon's height, its margin of 4 above and below, and a gap of 6 give 142.
  EXPECT_EQ(box.MessageText->y(), 128 + 8 + 6);

  // The one-button calls answer with their single button too.
  queue([] { click_button(0); });
  InfoBoxManager->Warning(wizard, u"Unable to delete registry key");
  // The manager reuses the one form, so `box` still refers to the right object and now shows the
  // second box.
  EXPECT_EQ(box.caption(), u"Warning");
  EXPECT_EQ(InfoBoxManager->Buttons.size(), 1u);
}

// What a kind must bring with it. Empty strings stand for nothing shown or played, and the test
// tells them by their first character being zero.
struct KindCase {
  TInfoBoxKind kind;
  const char16_t* caption;
  const char16_t* icon;  // the folder played, empty for none
  const char* sound;     // the sound played, empty for none
  const char* setting;   // the profile switch that allows it, empty for none
  float icon_height;
};

TEST_F(InfoBox, EachKindBringsItsCaptionIconAndSound) {
  ScopedPack pack(box_pack());
  // The first and last rows are the odd ones: kind 0 has a caption but a flat icon area, while
  // kind 5 has neither caption nor icon and still keeps the 128 high space.
  const KindCase cases[] = {
      {0, u"Information", u"", "", "", 0},
      {1, u"Information", u"nelvo256", "", "", 128},  // no sound is named for it
      {2, u"Confirmation", u"question128", "question", "audio_infobox_question", 128},
      {3, u"Warning", u"warning128", "warning", "audio_infobox_warning", 128},
      {4, u"Error", u"error128", "error", "audio_infobox_error", 128},
      {5, u"", u"", "", "", 128},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The previous box leaves its own calls behind, and the checks below need this box's play to
    // be the first entry.
    sounds.asked.clear();
    sounds.calls.clear();
    queue([] { click_button(0); });
    EXPECT_EQ(InfoBoxManager->ShowKind(wizard, c.kind, u"Message", u"", u"Ok", 0, -1), 0);
    EXPECT_EQ(CurrentBoxKind, c.kind);
    EXPECT_EQ(InfoBoxForm->caption(), c.caption);
    // Read after the box has closed, so the icon's playing state must outlast the closing.
    EXPECT_EQ(InfoBoxForm->IconSprites->IsPlaying(), *c.icon != 0);
    if (*c.icon != 0) {
      EXPECT_EQ(InfoBoxForm->IconSprites->Folder(), c.icon);
    }
    EXPECT_EQ(InfoBoxForm->IconImage->height(), c.icon_height);
    // With the icon 4 down and 128 high this is 128 + 8 + 6 = 142. Kind 0 loses the 128 and keeps
    // the margins and the gap.
    EXPECT_EQ(InfoBoxForm->MessageText->y(), gui::round_even(c.icon_height + 2 * InfoBoxForm->IconImage->y()) + 6);
    if (*c.sound != 0) {
      // Comparing the whole list shows that the kind's own switch was asked exactly once and no
      // other was.
      EXPECT_EQ(sounds.asked, std::vector<std::string>{c.setting});
      ASSERT_FALSE(sounds.calls.empty());
      EXPECT_EQ(sounds.calls.front(), std::string("play ") + c.sound) << "played once, not looped";
      EXPECT_EQ(std::count(sounds.calls.begin(), sounds.calls.end(), sounds.calls.front()), 1);
    } else {
      // Counts plays only, since a box without a sound may still call stop.
      EXPECT_EQ(std::count_if(sounds.calls.begin(), sounds.calls.end(),
                              [](const std::string& call) { return call.starts_with("play"); }),
                0);
    }
  }

  // A sound switched off in the settings stays silent.
  sounds.switches["audio_infobox_warning"] = false;
  sounds.calls.clear();
  queue([] { click_button(0); });
  InfoBoxManager->ShowKind(wizard, kWarningBox, u"Message", u"", u"Ok", 0, -1);
  EXPECT_EQ(std::count(sounds.calls.begin(), sounds.calls.end(), "play warning"), 0);

  // Closing the box stops its sound.
  sounds.calls.clear();
  // Ends the box by the system's close command instead of a button, so the stop cannot depend on a
  // button press.
  queue([] { InfoBoxForm->widget()->close(); });
  InfoBoxManager->ShowKind(wizard, kErrorBox, u"Message", u"", u"Ok", 0, -1);
  ASSERT_FALSE(sounds.calls.empty());
  EXPECT_EQ(sounds.calls.front(), "play error");
  EXPECT_EQ(sounds.calls.back(), "stop") << "the last call stops the box's sound";
}

TEST_F(InfoBox, ARefusedBoxReadsMinusOneNeverTheFirstButton) {
  // A second box while one waits: refused, the visible box unchanged.
  int second = 99;
  // Runs inside the first box's wait. The nested Ask must return at once, as no answer is queued
  // for it. `second` starts at 99, which is neither a button index nor -1, so a nested call that
  // never ran would show.
  queue([&] {
    second = InfoBoxManager->Ask(wizard, kErrorBox, u"Another", u"Ok", 0);
    EXPECT_EQ(InfoBoxForm->caption(), u"Confirmation");
    EXPECT_EQ(InfoBoxManager->Buttons.size(), 2u);
    EXPECT_TRUE(InfoBoxForm->visible());
    // Answers with 1, so the outer result can be confused neither with the refusal's -1 nor with
    // the first button.
    click_button(1);
  });
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Cancel installation?", u"Yes,No", 1), 1);
  EXPECT_EQ(second, -1);

  // No window to centre on: nothing shown, after a 1 ms pause.
  const std::uint64_t before = clock.manual().slept_ms();
  // No answer is queued, so this returns only because the box is refused before any wait.
  EXPECT_EQ(InfoBoxManager->Ask(nullptr, kConfirmationBox, u"Cancel installation?", u"Yes,No", 1), -1);
  // The pause is counted on the test's driven clock, so the check is exact.
  EXPECT_EQ(clock.manual().slept_ms() - before, 1u);
  EXPECT_FALSE(InfoBoxForm->visible());
  EXPECT_FALSE(InfoBoxManager->Busy);

  // No box window at all.
  TInfoBoxForm* box = std::exchange(InfoBoxForm, nullptr);
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Cancel installation?", u"Yes,No", 1), -1);
  // TearDown deletes the box through this global. Left null, the box would leak and the count of
  // live nodes would fail.
  InfoBoxForm = box;
}

TEST_F(InfoBox, ABoxCutShortByTheProgramsEndReadsMinusOne) {
  // Ends the wait from inside without touching any button or window.
  queue([] { gui::Application::instance().terminate(); });
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Cancel installation?", u"Yes,No", 1), -1);
  EXPECT_FALSE(InfoBoxForm->visible());
  EXPECT_FALSE(InfoBoxManager->Busy);
  EXPECT_TRUE(wizard_control->enabled());
  // The application object is shared beyond this test, so its ended state has to be undone before
  // another box can wait.
  gui::Application::instance().reset();
  // The next box waits again.
  queue([] { click_button(0); });
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Cancel installation?", u"Yes,No", 1), 0);
}

TEST_F(InfoBox, CheckedBoxesAreReportedWhenTheNextBoxBegins) {
  // Checks the boxes as they open, then changes one. With 2 as the last argument of the call
  // below, the first two start checked and the third does not.
  queue([] {
    EXPECT_TRUE(check_box(0)->Checked);
    EXPECT_TRUE(check_box(1)->Checked);
    EXPECT_FALSE(check_box(2)->Checked);
    t::press(*InfoBoxForm, *check_box(1)->EmptyImage);  // the user unchecks the second
    t::release(*InfoBoxForm, *check_box(1)->EmptyImage);
    click_button(0);
  });
  // The check box captions are separated by a vertical bar, the button captions by a comma.
  EXPECT_EQ(InfoBoxManager->ShowKind(wizard, kConfirmationBox, u"Remove the program?",
                                     u" Keep settings | Keep downloads |Keep logs", u"Yes,No", 0, 2),
            0);
  ASSERT_EQ(InfoBoxManager->CheckBoxes.size(), 3u);
  const TYOXHTMLText& message = *InfoBoxForm->MessageText;
  const gui::Layout& panel = *InfoBoxForm->CheckBoxPanel;
  EXPECT_EQ(panel.position(), QPointF(message.x(), message.y() + message.height() + 8));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(check_box(i)->parent(), &panel);
    // Rows are one box plus 4 apart. For boxes 16 high they start at 0, 20 and 40, and the panel
    // is 60 high, with a gap after the last row too.
    EXPECT_EQ(check_box(i)->y(), static_cast<float>(i) * (check_box(0)->height() + 4));
    EXPECT_EQ(check_box(i)->Theme, TNelvo2DTheme::Black);
    EXPECT_EQ(check_box(i)->tag(), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(panel.height(), 3 * (check_box(0)->height() + 4));
  EXPECT_FALSE(check_box(1)->Checked);
  EXPECT_TRUE(InfoBoxManager->CheckedBoxes.empty()) << "recorded only when the next box begins";

  queue([] { click_button(0); });
  InfoBoxManager->Information(wizard, u"Done");
  // Only the first box was still checked. Its tag is 0 and it is recorded as "1", so the list
  // counts from one.
  EXPECT_EQ(InfoBoxManager->CheckedBoxes, std::vector<WideString>{u"1"});
  EXPECT_TRUE(InfoBoxManager->CheckBoxes.empty());
}

TEST_F(InfoBox, ButtonCaptionsAreTrimmedAndMoreThanTwoAreNotLaidOut) {
  queue([] { click_button(1); });
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Go on?", u" Yes , No ", 0), 1);
  EXPECT_EQ(button(0)->Caption, u"Yes");
  EXPECT_EQ(button(1)->Caption, u"No");

  queue([] { t::click(*InfoBoxForm, *InfoBoxForm->TitleCloseButton->Image); });
  // The empty caption between the commas is kept as a button, so the indices of those after it do
  // not shift.
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Go on?", u"Yes,,No", 0), -1);
  ASSERT_EQ(InfoBoxManager->Buttons.size(), 3u);
  EXPECT_EQ(button(1)->Caption, u"");
  // All three lie on top of each other at the origin, which is why this box is ended by its title
  // button and not by click_button.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(button(i)->position(), QPointF(0, 0));

  queue([] { t::click(*InfoBoxForm, *InfoBoxForm->TitleCloseButton->Image); });
  // An empty caption list gives no button at all, not one with an empty caption.
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Nothing to press", u"", 0), -1);
  EXPECT_TRUE(InfoBoxManager->Buttons.empty());
}

TEST_F(InfoBox, ALongLineWrapsToHalfItsWidthAlignedLeftAndTop) {
  // Grows by seven characters a round and stops at 161, or 23 words. It holds no line breaks, so
  // any wrapping comes from the layout.
  WideString text;
  while (text.size() < 160) text += u"update ";
  queue([] { click_button(0); });
  InfoBoxManager->Ask(wizard, kConfirmationBox, text, u"Yes,No", 0);
  const TYOXHTMLText& message = *InfoBoxForm->MessageText;
  EXPECT_GT(message.text_width(), 800) << "a one-line width of about 900";
  // text_width() is still the width on one line: 900 there allows at most 451 here.
  EXPECT_LE(message.width(), message.text_width() / 2 + 1);
  EXPECT_GT(message.height(), 2 * message.text_height()) << "several lines";
  EXPECT_EQ(message.h_align(), Qt::AlignLeft);
  EXPECT_EQ(message.v_align(), Qt::AlignTop);
  // The wrapping is done when laying out; no break is written into the text itself.
  EXPECT_EQ(message.text().find(u'\n'), WideString::npos);

  // Line breaks of the text go; markup breaks lines.
  queue([] { click_button(0); });
  InfoBoxManager->Ask(wizard, kConfirmationBox, u"one\r\ntwo<br>three", u"Yes,No", 0);
  // The carriage return and line feed are removed without a space in their place, so the words on
  // either side join.
  EXPECT_EQ(InfoBoxForm->MessageText->text(), u"onetwo<br>three");
}

TEST_F(InfoBox, TheFrameFollowsTheBoxSize) {
  TInfoBoxForm& box = *InfoBoxForm;
  // Sized directly, without opening a box, so only the frame's own arithmetic is tested.
  box.set_size(410, 218);
  struct Piece {
    const char* name;
    const gui::Control* node;
    QRectF rect;
  };
  // Worked from 410 by 218: the middle pieces are 410 - 2 * 26 = 358 wide, the right column starts
  // at 410 - 26 = 384, the bottom row at 218 - 59 = 159, and the sides are 218 - 61 - 59 = 98
  // high. The content panel stays at 128 by 128, as it does not follow the box's size.
  const Piece pieces[] = {
      {"top left", box.TopLeft, {0, 0, 26, 61}},
      {"top middle", box.TopMiddle, {26, 0, 358, 61}},
      {"top right", box.TopRight, {384, 0, 26, 61}},
      {"bottom left", box.BottomLeft, {0, 159, 26, 59}},
      {"bottom middle", box.BottomMiddle, {26, 159, 358, 59}},
      {"bottom right", box.BottomRight, {384, 159, 26, 59}},
      {"centre left", box.CentreLeft, {0, 61, 26, 98}},
      {"centre right", box.CentreRight, {384, 61, 26, 98}},
      {"header left", box.HeaderLeft, {36, 13, 268, 29}},
      {"header middle", box.HeaderMiddle, {62, 13, 102 + 268 - 26 - 62, 29}},
      {"header right", box.HeaderRight, {102, 13, 268, 29}},
      {"minimize", box.TitleMinimizeButton, {11, 18, 20, 20}},
      {"close", box.TitleCloseButton, {376, 18, 20, 20}},
      {"caption", box.CaptionText, {2, 0, 102 + 268 - 36 - 2, 29}},
      {"content", box.ContentPanel, {16, 55, 128, 128}},
  };
  for (const Piece& p : pieces) {
    EXPECT_EQ(QRectF(p.node->position(), QSizeF(p.node->width(), p.node->height())), p.rect) << p.name;
  }
  EXPECT_EQ(box.TitleCloseButton->HintText, u"Close");
  EXPECT_EQ(box.TitleCloseButton->HintPlacement, 0);
  EXPECT_EQ(box.TitleMinimizeButton->HintText, u"Minimize") << "until a box says it closes";
  EXPECT_EQ(box.TitleMinimizeButton->HintPlacement, 2);
  // A title button holding the focus could take the Return or Space meant for an answer button.
  EXPECT_FALSE(box.TitleCloseButton->TakesFocus);
  EXPECT_EQ(box.name(), u"InfoBoxForm");
}

// The window a box waits over, pressed or shown again meanwhile (from
// another window, or by a timer): the box stays on top with the input and
// its buttons, the window stays faded under it, and the answer hands the
// input back to it.
TEST_F(InfoBox, AWindowShownAgainUnderItsBoxLeavesTheBoxOnTop) {
  wizard->ShowForm();
  const int wizard_index = FocusManager->FormIndexOf(wizard);
  // Both start true and are combined with each round, so one bad round is enough to fail the test.
  bool box_on_top = true, wizard_faded = true;
  queue([&] {
    for (const auto& disturb : std::vector<std::function<void()>>{[&] { t::click(*wizard, *wizard_control); },
                                                                  [&] { wizard->ShowForm(); }}) {
      disturb();
      // Activation changes arrive as events, so they must be delivered before the focus is looked
      // at.
      QCoreApplication::processEvents();
      box_on_top = box_on_top && FocusManager->ActiveIndex == FocusManager->FormIndexOf(InfoBoxForm) &&
                   button(0)->enabled() && QGuiApplication::focusWindow() == InfoBoxForm->widget()->windowHandle();
      wizard_faded = wizard_faded && !wizard_control->enabled();
    }
    // The system's close command ends a box whatever its buttons are.
    if (button(0)->enabled()) {
      click_button(0);
    } else {
      InfoBoxForm->widget()->close();
    }
  });
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kConfirmationBox, u"Go on?", u"Yes,No", 1), 0);
  EXPECT_TRUE(box_on_top);
  EXPECT_TRUE(wizard_faded);
  EXPECT_EQ(FocusManager->ActiveIndex, wizard_index);
  EXPECT_TRUE(wizard_control->enabled());
  // The input returns to the window through the event loop as well, so the focus window is only
  // settled after this.
  QCoreApplication::processEvents();
  EXPECT_EQ(QGuiApplication::focusWindow(), wizard->widget()->windowHandle());
}

// The window is freed after its box has closed. Had the box stayed its child, Qt would have
// deleted the box too, and the second question would use a dead form.
TEST_F(InfoBox, FreeingTheWindowBelowLeavesTheBoxWhole) {
  auto* owner = new TNelvo2DForm();
  owner->set_bounds(0, 0, 400, 300);
  owner->show();
  queue([] { click_button(0); });
  EXPECT_EQ(InfoBoxManager->Ask(owner, kWarningBox, u"Careful", u"Yes,No", 0), 0);
  delete owner;
  queue([] { click_button(1); });
  // Answers with the other button than the first question, so a leftover result of 0 would show.
  EXPECT_EQ(InfoBoxManager->Ask(wizard, kWarningBox, u"Again", u"Yes,No", 0), 1);
}

}  // namespace
}  // namespace nelvo::ui
