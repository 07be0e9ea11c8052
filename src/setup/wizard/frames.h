// The wizard's frames and their controls. Each frame is 494 x 364; its
// constructor builds its controls with their places, sizes and texts, the
// ones that depend on the run (the target's title, the mode) read at that
// moment. Places are (X, Y) inside the frame. The frames' entry actions live
// with the window (window.cpp); the update list (update_list.h) and the
// finishing frame (thank_you.h) have units of their own.
//
// Texts: "title" below is the HTML title of the core::TargetAppId row of the
// application table. An "HTML text" is a TYOXHTMLText made with auto-size
// off, link colour $FF808080, text colour $FFA5A5A5 and no hit testing
// unless a frame says otherwise.
#pragma once

#include <cstdint>
#include <functional>

#include "core/types.h"
#include "setup/wizard/html_view.h"
#include "setup/wizard/window.h"
#include "ui/button.h"
#include "ui/html_text.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/scrollbar.h"
#include "ui/transformer.h"

namespace nelvo::setup {

// The target's HTML title, "" when the table has no such row.
WideString TargetTitle();
// An HTML text of the frames' common style, owned by and placed in `parent`.
ui::TYOXHTMLText* MakeFrameText(gui::Control* parent, float x, float y, float w, float h,
                                const WideString& text);
// A frame's large picture for the sprites.
gui::Image* MakeFramePicture(gui::Control* parent, float x, float y, float w, float h);
// A panel transformer (kind 6) of the frames, owned by and placed in
// `parent`, with the wheel scrolling its content by kWheelStep.
ui::TYOXTransformer* MakePanel(gui::Control* parent, float x, float y, float w, float h, int fade_depth,
                               std::uint32_t surface_colour);
// Scrolls a panel's content to `position` (clamped by its scroll bar).
void ScrollPanelTo(ui::TYOXTransformer& panel, std::int32_t position);
// A panel's content is `height` high: the scroll range; back to the top.
void SetPanelContentHeight(ui::TYOXTransformer& panel, float height);
// The width a text on a panel's surface wraps at: the surface less the
// scroll bar's column on its right, so no line runs under the bar.
float PanelTextWidth(const ui::TYOXTransformer& panel);
inline constexpr std::int32_t kWheelStep = 8;
// The link of the authorisation frame's explanation: polkit's manual page
// (the elevation goes through pkexec, which polkit authorises).
inline constexpr std::u16string_view kAuthorisationHelpAddress =
    u"https://www.freedesktop.org/software/polkit/docs/latest/polkit.8.html";
// The style-sheet line of the wizard's HTML views.
inline constexpr std::u16string_view kHtmlViewStyle =
    u"* { padding:2px 2px 2px 2px; font-family:verdana; font-size:12px; }";
// The one-line legal notice of the Welcome frame.
inline constexpr std::u16string_view kCopyrightNotice =
    u"Copyright \u00A9 Nelvo Software. All rights reserved.";
// The licence resource's name.
inline constexpr std::u16string_view kLicenceResource = u"terms_conditions_html";
// The licence text of the suite (HTML); registered as kLicenceResource.
WideString LicenceText();

class TWelcomeFrame : public TSetupFrame {
 public:
  explicit TWelcomeFrame(gui::Object* owner);
  gui::Image* WelcomeImage3D = nullptr;
  ui::TYOXLabel* CopyrightLabel = nullptr;
  ui::TYOXCheckBox* WelcomeUninstallCheckBox = nullptr;
};

class TLicenseFrame : public TSetupFrame {
 public:
  explicit TLicenseFrame(gui::Object* owner);
  ui::TYOXTransformer* whitebox = nullptr;
  HtmlView* HTMLLayout = nullptr;
  ui::TYOXCheckBox* LicenseStepCheckBox = nullptr;
};

class TUACFrame : public TSetupFrame {
 public:
  explicit TUACFrame(gui::Object* owner);
  gui::Image* UACImage3D = nullptr;
  ui::TYOXHTMLText* TopUACDescription = nullptr;
  ui::TYOXHTMLText* UACDescription = nullptr;
  // Opens a link of the explanation (the desktop's "open" by default).
  std::function<void(const WideString& target)> OpenLink;
};

class TInstallFrame : public TSetupFrame {
 public:
  explicit TInstallFrame(gui::Object* owner);
  gui::Image* UpdateImage3D = nullptr;
  gui::Label* InstallerStepStatus = nullptr;
  ui::TYOXProgressSlider* InstallProgress = nullptr;
};

class TUpToDateFrame : public TSetupFrame {
 public:
  explicit TUpToDateFrame(gui::Object* owner);
  gui::Image* UpToDateImage3D = nullptr;
  ui::TYOXLabel* UpToDateDescription = nullptr;
  ui::TYOXButton* UpToDateButton = nullptr;
};

class TNetworkErrorFrame : public TSetupFrame {
 public:
  TNetworkErrorFrame(gui::Object* owner, const WideString& mode_title);
  gui::Image* ErrorImage3D = nullptr;
  ui::TYOXHTMLText* NetworkProblemDescription = nullptr;
  ui::TYOXButton* NetworkTryAgainButton = nullptr;
  ui::TYOXButton* NetworkCloseButton = nullptr;
};

class TNoInternetFrame : public TSetupFrame {
 public:
  explicit TNoInternetFrame(gui::Object* owner);
  gui::Image* ErrorImage3D = nullptr;
  ui::TYOXHTMLText* NetworkProblemDescription = nullptr;
  ui::TYOXButton* NetworkCloseButton = nullptr;
};

class TNelvoRunningFrame : public TSetupFrame {
 public:
  explicit TNelvoRunningFrame(gui::Object* owner);
  gui::Image* RunningImage3D = nullptr;
  ui::TYOXHTMLText* NelvoRunningDescription = nullptr;
  ui::TYOXButton* NelvoRunningButton = nullptr;
};

// Asks every running suite application (ids 1 to 8) to quit, through the
// applications table; the ids found running, in order.
std::vector<std::uint8_t> AskSuiteApplicationsToQuit();

}  // namespace nelvo::setup
