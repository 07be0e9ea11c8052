// The glass window frame around a few kit controls, with both arrows shown,
// in one theme; and a message box of each kind (plus one with check boxes),
// rendered from inside the box's own wait as a user would see it. 1x and 2x.
#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <cstdio>
#include <exception>
#include <functional>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/resources.h"
#include "ui/button.h"
#include "ui/glass.h"
#include "ui/infobox.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/window.h"

#include "review.h"

namespace {

using namespace nelvo;
namespace gui = platform::gui;

}  // namespace

// Builds the scene on a hand-driven clock, saves it and returns whether the save worked. The form
// lives in an inner block so that it and its controls are destroyed while the manual clock is
// still installed and before the dispatcher is reset. The clock is a local variable, so the global
// pointer to it must go back to null before the return, or it would dangle.
bool render_glass(const QDir& out, ui::TNelvo2DTheme theme) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    ui::TNelvo2DForm form;
    form.set_caption(u"Nelvo Setup");
    form.set_bounds(0, 0, 700, 450);
    auto place = [&](ui::TNelvo2DControl* c, float x, float y) {
      ui::SetControlParent(c, &form);
      c->set_position(x, y);
    };
    auto* title = new ui::TYOXLabel(&form);
    place(title, 40, 30);
    // The title's colour is written into its markup, so it is picked here by hand: dark ink for
    // White, light ink for any other theme.
    const WideString ink = theme == ui::TNelvo2DTheme::White ? u"#2E3540" : u"#E0E6EE";
    title->SetText(u"<font size=\"16\" color=\"" + ink + u"\"><b>Welcome to the Nelvo Setup Wizard</b></font>");
    auto* box = new ui::TYOXCheckBox(&form);
    place(box, 40, 80);
    box->SetText(u"Create a desktop shortcut");
    box->SetChecked(true);
    auto* radio = new ui::TYOXRadioButton(&form);
    place(radio, 40, 110);
    radio->SetText(u"Install for everyone");
    radio->SetChecked(true);
    auto* slider = new ui::TYOXProgressSlider(&form);
    place(slider, 40, 150);
    slider->set_size(400, 9);
    slider->SetMode(0);
    slider->SetValue(62);
    auto* next = new ui::TYOXButton(&form);
    place(next, 40, 190);
    next->SetColor(theme == ui::TNelvo2DTheme::White ? u"gray" : u"blue");
    next->SetText(u"Install");
    next->set_width(90);

    auto* styler = new ui::TYOXDialogStyler(&form, true);
    styler->SetTheme(theme);
    styler->ShowLeftArrow();
    styler->ShowRightArrow();
    // Time stands still on a manual clock, so without this step anything animated would be
    // pictured at its very first moment.
    clock.advance(300);
    // The save stands left of the && so that it runs even if ok were already false.
    ok = review::save_png(form, out, QStringLiteral("glass_%1").arg(QString::fromStdU16String(ui::ThemeWord(theme)))) && ok;
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}

bool render_infoboxes(const QDir& out) {
  core::ManualClock clock;
  core::set_clock(&clock);
  bool ok = true;
  {
    review::ReviewPack pack;
    // A pack that fails to open does not end the function: the boxes are still shown and saved,
    // but the result stays false.
    ok = pack.open();
    ui::TNelvo2DForm owner;
    owner.set_bounds(0, 0, 700, 500);
    ui::InfoBoxForm = new ui::TInfoBoxForm();
    struct Box {
      const char* stem;
      ui::TInfoBoxKind kind;
      const char16_t* message;
      const char16_t* check_boxes;
      // Button captions are separated by commas and check box captions by a bar; an empty string
      // means no check boxes.
      const char16_t* buttons;
    };
    const Box boxes[] = {
        {"infobox_0_plain", 0, u"Your settings have been saved.", u"", u"Ok"},
        {"infobox_1_information", 1, u"The update has finished.<br>Every application is up to date.", u"", u"Ok"},
        {"infobox_2_confirmation", 2, u"Are you sure you wish to cancel installation process?", u"", u"Yes,No"},
        {"infobox_3_warning", 3, u"Unable to delete system store key \"\\Software\\Nelvo\\\"", u"", u"Ok"},
        {"infobox_4_error", 4,
         u"Exception message = The package could not be extracted because the program folder is not writable "
         u"by this user account.",
         u"", u"Ok"},
        {"infobox_2_check_boxes", 2, u"Remove Nelvo from this computer?", u"Keep my settings|Keep downloaded files",
         u"Yes,No"},
    };
    for (const Box& b : boxes) {
      // Runs inside the box's wait: let the icon play a little, take the
      // picture, then answer.
      QMetaObject::invokeMethod(
          qApp,
          [&] {
            // The call captures b, ok and clock by reference. That holds because it is queued just
            // before ShowKind and runs while ShowKind is still waiting, so the loop variable is
            // alive.
            clock.advance(400);
            ok = review::save_png(*ui::InfoBoxForm, out, QString::fromLatin1(b.stem)) && ok;
            // Answering with the first button in the list lets the wait end; otherwise ShowKind
            // would hold up the loop and the next box would not come up.
            if (!ui::InfoBoxManager->Buttons.empty()) {
              ui::InfoBoxForm->HandleButtonClick(ui::InfoBoxManager->Buttons.front().get());
            }
          },
          Qt::QueuedConnection);
      // ShowKind blocks until the box is answered, so the picture has to be queued before this
      // call and not made after it.
      ui::InfoBoxManager->ShowKind(&owner, b.kind, b.message, b.check_boxes, b.buttons, 0, 1);
    }
    delete ui::InfoBoxForm;
  }
  core::dispatcher().reset();
  core::set_clock(nullptr);
  return ok;
}
