/*
 * Builds the controls of the wizard's pages and the scrolling panel they share. Each frame
 * constructor creates its controls as children of the frame, which TSetupFrame sizes and leaves
 * hidden. Many positions are computed from controls placed just before, so the order of statements
 * in a constructor matters. Panels take their scroll range from SetPanelContentHeight once the
 * content has been measured, and both that function and the wheel handler move the content through
 * ScrollPanelTo.
 */
#include "setup/wizard/frames.h"

#include <algorithm>
#include <cmath>

#include "core/os.h"
#include "platform/gui/resources.h"
#include "ui/kit.h"
#include "core/suite.h"

namespace nelvo::setup {

namespace {

constexpr std::uint32_t kLinkGrey = 0xFF808080;
constexpr std::uint32_t kTextGrey = 0xFFA5A5A5;

// Returns the control with its own type, so that creating and parenting fit in one expression.
template <class T>
T* place(gui::Control* parent, T* control) {
  ui::SetControlParent(control, parent);
  return control;
}

ui::TYOXButton* MakeButton(gui::Control* parent, float x, float y, const WideString& caption) {
  auto* b = place(parent, new ui::TYOXButton(parent));
  b->set_position(x, y);
  b->SetText(caption);
  return b;
}

}  // namespace

WideString TargetTitle() {
  const core::TSuiteApplication* row = core::find_suite_application(core::TargetAppId);
  return row != nullptr ? utf8_to_wide(row->title) : WideString();
}

// Hit testing is off, so a frame whose text holds links has to turn it on again, as the
// authorisation frame does.
ui::TYOXHTMLText* MakeFrameText(gui::Control* parent, float x, float y, float w, float h,
                                const WideString& text) {
  auto* t = new ui::TYOXHTMLText(parent);
  t->set_parent(parent);
  t->set_auto_size(false);
  t->SetURLColor(kLinkGrey);
  t->SetFill({kTextGrey});
  t->set_hit_test(false);
  t->set_bounds(x, y, w, h);
  t->set_word_wrap(true);
  t->set_text(text);
  return t;
}

gui::Image* MakeFramePicture(gui::Control* parent, float x, float y, float w, float h) {
  return ui::MakeFitPicture(parent, x, y, w, h);
}

ui::TYOXTransformer* MakePanel(gui::Control* parent, float x, float y, float w, float h, int fade_depth,
                               std::uint32_t surface_colour) {
  auto* panel = place(parent, new ui::TYOXTransformer(parent));
  panel->SetKind(ui::transformer_kind::Panel);
  panel->set_bounds(x, y, w, h);
  panel->FadeDepth = fade_depth;
  panel->SurfaceColour = surface_colour;
  if (panel->Surface != nullptr) panel->Surface->set_fill(QColor::fromRgba(surface_colour));
  // The content's height is not known yet; SetPanelContentHeight sets the bar's maximum later.
  if (panel->ScrollBar != nullptr) panel->ScrollBar->SetParams(0, 0, 0, 64, kWheelStep);
  // The panel's surface leaves the wheel to the panel; the wizard's panels
  // scroll by it.
  panel->on_mouse_wheel = [panel](gui::Control&, Qt::KeyboardModifiers, int delta, bool& handled) {
    if (panel->ScrollBar == nullptr) return;
    // Only the sign of delta counts, not its size. From position 16, a negative delta asks for 24
    // and a positive one for 8; ScrollPanelTo deals with requests beyond either end.
    ScrollPanelTo(*panel, panel->ScrollBar->Position + (delta < 0 ? kWheelStep : -kWheelStep));
    handled = true;
  };
  return panel;
}

void ScrollPanelTo(ui::TYOXTransformer& panel, std::int32_t position) {
  if (panel.ScrollBar == nullptr) return;
  panel.ScrollBar->SetPosition(position);
  // The position is read back because the bar may have limited it. Passing on the requested value
  // instead could move the content away from where the bar stands.
  std::int32_t clamped = panel.ScrollBar->Position;
  panel.ScrollContent(&panel, clamped);
}

void SetPanelContentHeight(ui::TYOXTransformer& panel, float height) {
  if (panel.ScrollBar == nullptr) return;
  // Under the default rounding mode nearbyint takes halves to the even number: 250.5 gives 250 and
  // 251.5 gives 252.
  panel.ScrollBar->SetMax(static_cast<std::int32_t>(std::nearbyint(height)));
  ScrollPanelTo(panel, 0);
}

// The panel must have its Surface; only the scroll bar may be absent, and then the full surface
// width is returned.
float PanelTextWidth(const ui::TYOXTransformer& panel) {
  constexpr float kGap = 4;
  const float surface = panel.Surface->width();
  if (panel.ScrollBar == nullptr) return surface;
  // The bar lies over the surface's right edge (panel coordinates).
  return std::clamp(panel.ScrollBar->x() - panel.Surface->x() - kGap, 0.0f, surface);
}

TSetupFrame::TSetupFrame(gui::Object* owner, std::u16string_view name) : gui::Frame(owner) {
  set_name(WideString(name));
  set_size(kFrameWidth, kFrameHeight);
  set_visible(false);
}

TWelcomeFrame::TWelcomeFrame(gui::Object* owner) : TSetupFrame(owner, u"WelcomeFrame") {
  WelcomeImage3D = MakeFramePicture(this, 120, 32, 256, 256);
  CopyrightLabel = place(this, new ui::TYOXLabel(this));
  CopyrightLabel->SetText(WideString(kCopyrightNotice));
  // Centres the label on x 248, the middle of the picture above it (120 + 256 / 2). The text is
  // set first because the label's width enters the sum: a width of 200 gives x 148.
  CopyrightLabel->set_position(248 - CopyrightLabel->width() / 2, 340);
  WelcomeUninstallCheckBox = place(this, new ui::TYOXCheckBox(this));
  WelcomeUninstallCheckBox->SetText(u"I would like to remove " + TargetTitle() + u" from my computer");
  WelcomeUninstallCheckBox->set_y(310);
}

TLicenseFrame::TLicenseFrame(gui::Object* owner) : TSetupFrame(owner, u"LicenseFrame") {
  whitebox = MakePanel(this, 0, 8, width(), height(), 20, 0xFFFFFFFF);
  HTMLLayout = new HtmlView(whitebox->Surface);
  HTMLLayout->set_parent(whitebox->Surface);
  HTMLLayout->set_hit_test(false);
  // The width is fixed first, since the text wraps to it, and the height starts at 0. Style sheet
  // and HTML must both be in place before Recalculate, and the height is read for the scroll range
  // only after that.
  HTMLLayout->set_bounds(0, 0, PanelTextWidth(*whitebox), 0);
  HTMLLayout->SetStyleSheet(gui::to_qstring(WideString(kHtmlViewStyle)));
  auto& res = gui::Resources::instance();
  // The licence is registered only if the name is still free, so a second frame reuses the entry,
  // and a text already registered under this name is the one shown.
  if (!res.contains(kLicenceResource)) {
    res.add(kLicenceResource, gui::to_qstring(LicenceText()).toUtf8());
  }
  HTMLLayout->SetHtml(res.text(kLicenceResource));
  HTMLLayout->SetVerticalOffset(0);
  HTMLLayout->Recalculate();
  SetPanelContentHeight(*whitebox, HTMLLayout->height());
  LicenseStepCheckBox = place(this, new ui::TYOXCheckBox(this));
  LicenseStepCheckBox->SetText(u"I agree to terms and conditions in this license");
  LicenseStepCheckBox->set_position(-2, 378);
}

TUACFrame::TUACFrame(gui::Object* owner) : TSetupFrame(owner, u"UACFrame") {
  UACImage3D = MakeFramePicture(this, 120, 16, 256, 256);
  TopUACDescription =
      MakeFrameText(this, 0, -56, width(), 100,
                    u"<b>Nelvo requires</b> that you authorize <b>installer program</b> to modify your system!");
  TopUACDescription->set_h_align(Qt::AlignHCenter);
  TopUACDescription->set_v_align(Qt::AlignVCenter);
  // The step is polkit's administrator authorisation through pkexec: the
  // texts say so rather than naming another system's prompt.
  UACDescription = MakeFrameText(
      this, 0, 280, width(), 100,
      u"<b>Administrator authorisation</b> comes from polkit: the installer asks <b>pkexec</b> to run it "
      u"as the administrator, so that it can install into the system's folders.<br><br>"
      u"For more information please visit <a href=\"" +
          WideString(kAuthorisationHelpAddress) + u"\">the polkit manual page</a>.");
  UACDescription->set_h_align(Qt::AlignHCenter);
  UACDescription->set_v_align(Qt::AlignVCenter);
  // Undoes the setting from MakeFrameText, so that the link in this text can receive clicks.
  UACDescription->set_hit_test(true);
  OpenLink = [](const WideString& target) {
    // Whether the desktop could open it is the desktop's concern.
    if (core::g_os != nullptr) core::g_os->shell_open(target);
  };
  // OpenLink is looked up at the moment of the click, so a function assigned after construction
  // takes effect, and an empty one makes the click do nothing.
  UACDescription->OnAnchorClick = [this](gui::Object*, const WideString& anchor) {
    if (OpenLink) OpenLink(anchor);
  };
}

TInstallFrame::TInstallFrame(gui::Object* owner) : TSetupFrame(owner, u"InstallFrame") {
  UpdateImage3D = MakeFramePicture(this, 120, 10, 256, 256);
  InstallerStepStatus = new gui::Label(this);
  InstallerStepStatus->set_parent(this);
  InstallerStepStatus->set_bounds(0, 304, 494, 17);
  InstallerStepStatus->set_h_align(Qt::AlignHCenter);
  InstallerStepStatus->set_v_align(Qt::AlignBottom);
  gui::TextStyle s;
  s.color = QColor::fromRgba(kTextGrey);
  InstallerStepStatus->set_style(s);
  InstallerStepStatus->set_text(u"Please wait...");
  InstallProgress = place(this, new ui::TYOXProgressSlider(this));
  // The bar runs from 82 to 412, which centres it on 247, half of the status label's width of 494.
  InstallProgress->set_bounds(82, 330, 330, InstallProgress->height());
  InstallProgress->SetMode(ui::kProgressBarMode);
  InstallProgress->SetMax(100);
  InstallProgress->SetValue(0);
}

TUpToDateFrame::TUpToDateFrame(gui::Object* owner) : TSetupFrame(owner, u"UpToDateFrame") {
  UpToDateImage3D = MakeFramePicture(this, 152, 10, 198, 256);
  UpToDateDescription = place(this, new ui::TYOXLabel(this));
  UpToDateDescription->SetText(u"This software is already installed on your computer.");
  // Rounds down to a whole coordinate: in a frame 494 wide, a label 301 wide would start at 96.5
  // and is put at 96.
  UpToDateDescription->set_position(std::floor(width() / 2 - UpToDateDescription->width() / 2), 290);
  UpToDateDescription->SetTextHitTest(false);
  UpToDateButton = MakeButton(this, 208, 331, u"Finish");
  UpToDateButton->set_width(80);
}

TNetworkErrorFrame::TNetworkErrorFrame(gui::Object* owner, const WideString& mode_title)
    : TSetupFrame(owner, u"NetworkErrorFrame") {
  ErrorImage3D = MakeFramePicture(this, 120, -8, 256, 256);
  // The column is chained downwards from the picture: the text starts at -8 + 256 - 4 = 244, and
  // being 100 high it puts the first button at 244 + 100 + 2 = 346. Moving the picture moves
  // everything below it.
  NetworkProblemDescription = MakeFrameText(
      this, ErrorImage3D->x(), ErrorImage3D->y() + ErrorImage3D->height() - 4, 280, 100,
      mode_title +
          u" was unable to connect to server!<br><br>Please make sure you are connected to the Internet and try again.");
  NetworkTryAgainButton =
      MakeButton(this, NetworkProblemDescription->x(),
                 NetworkProblemDescription->y() + NetworkProblemDescription->height() + 2, u"Try Again");
  NetworkTryAgainButton->SetColor(u"red");
  // Placed from the first button's actual width, 56 beyond its right edge; if that button is 80
  // wide, this one starts at 120 + 80 + 56 = 256.
  NetworkCloseButton = MakeButton(this, NetworkTryAgainButton->x() + NetworkTryAgainButton->width() + 56,
                                  NetworkTryAgainButton->y(), u"Cancel Process");
  NetworkCloseButton->SetColor(u"red");
}

TNoInternetFrame::TNoInternetFrame(gui::Object* owner) : TSetupFrame(owner, u"NoInternetFrame") {
  ErrorImage3D = MakeFramePicture(this, 120, -8, 256, 256);
  // Placed like the NetworkError frame's description (its picture sits at
  // the same place); the text comes on entry.
  NetworkProblemDescription = MakeFrameText(this, 120, -8 + 256 - 4, 280, 100, u"");
  NetworkCloseButton = MakeButton(this, 0, 0, u"Cancel Process");
  NetworkCloseButton->SetColor(u"red");
}

TNelvoRunningFrame::TNelvoRunningFrame(gui::Object* owner) : TSetupFrame(owner, u"NelvoRunningFrame") {
  RunningImage3D = MakeFramePicture(this, 120, 10, 256, 256);
  NelvoRunningDescription = MakeFrameText(
      this, 0, 250, width(), 100,
      u"Nelvo applications are currently running!<br>Please close <b>all open</b> programs to continue!");
  NelvoRunningDescription->set_h_align(Qt::AlignHCenter);
  NelvoRunningButton = MakeButton(this, 194, 330, u"Force Update");
}

// An empty result means either that no application was found running or that there is no g_os to
// ask, and the caller cannot tell the two apart.
std::vector<std::uint8_t> AskSuiteApplicationsToQuit() {
  std::vector<std::uint8_t> running;
  if (core::g_os == nullptr) return running;
  // Every suite application, not only the first five: one left out would
  // keep the wizard waiting for ever. Never the updater itself (id 0). The
  // requests are written to the table at once, so nothing here waits: a
  // pause on the main thread would only hold the window.
  for (std::uint8_t id = 1; id <= 8; ++id) {
    if (core::g_os->check_app_running(id, false, false, true)) running.push_back(id);
  }
  return running;
}

}  // namespace nelvo::setup
