// The pages of the settings window, each a platform frame whose name is its
// page key and whose tag string is the caption the window shows while it is
// current. A page's constructor builds its controls at their places; the
// window runs the entry actions (window.cpp and the page units).
//
// Places are (x, y) inside the page. Grey texts are #A5A5A5.
#pragma once

#include <cstdint>
#include <vector>

#include "core/types.h"
#include "platform/gui/animation.h"
#include "platform/gui/control.h"
#include "platform/gui/timer.h"
#include "ui/button.h"
#include "ui/html_text.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/scrollbar.h"
#include "ui/sprites.h"
#include "ui/transformer.h"

namespace nelvo::ui {
class T2DNotification;
}

namespace nelvo::settings {

namespace gui = platform::gui;

inline constexpr std::uint32_t kGrey = 0xFFA5A5A5;

class TSettingsFrame : public gui::Frame {
 public:
  TSettingsFrame(gui::Object* owner, std::u16string_view name, std::u16string_view caption, float w, float h);
  // A sprite player owned by the page (20 ms frames).
  ui::TYOX3DIcons* MakeAnimator();
};

// Helpers of the pages' construction; every node is owned by and placed in
// `parent`.
ui::TYOXHTMLText* MakeText(gui::Control* parent, float x, float y, float w, float h, const WideString& text,
                           std::uint32_t colour = kGrey);
ui::TYOXLabel* MakeLabel(gui::Control* parent, float x, float y, const WideString& text);
gui::Image* MakePicture(gui::Control* parent, float x, float y, float w, float h);
ui::TYOXTransformer* MakeField(gui::Control* parent, float x, float y, float w, const WideString& placeholder);
ui::TYOXCheckBox* MakeCheckBox(gui::Control* parent, float x, float y, const WideString& caption);
ui::TYOXRadioButton* MakeRadio(gui::Control* parent, float x, float y, const WideString& caption);
ui::TYOXButton* MakeButton(gui::Control* parent, float x, float y, float w, const WideString& caption,
                           const WideString& colour);
// A grey text link that turns blue under the pointer; its click is wired by
// the window.
ui::TYOXHTMLText* MakeLink(gui::Control* parent, float x, float y, const WideString& text, float w = 80);
// The fade-in of a settings window (the window and the identity form):
// opacity 0 to 1 over 0.3 s after 0.1 s, whenever the window opens.
gui::FloatAnimation* MakeOpenFade(gui::Object* window);
// Gives every check box, radio button, slider and field inside `root` the
// theme that controls on glass of `glass` take (the opposite one).
void ApplyControlTheme(gui::Control& root, ui::TNelvo2DTheme glass);
// Sets a field's text and shows it as the field does out of edit mode.
void SetFieldText(ui::TYOXTransformer* field, const WideString& text);
// A scrollable rich-text view (an offline document) with its scroll bar.
ui::TYOXTransformer* MakeTextView(gui::Control* parent, float x, float y, float w, float h);
// Puts a document into a view made by MakeTextView and scrolls it to the top.
void SetViewHtml(ui::TYOXTransformer& view, const WideString& html);
void ScrollViewTop(ui::TYOXTransformer& view);

// --- Welcome and profile -----------------------------------------------------------

class TWelcomeFrame : public TSettingsFrame {
 public:
  explicit TWelcomeFrame(gui::Object* owner);
  struct Tile {
    gui::Layout* layout = nullptr;
    gui::Image* image = nullptr;
    ui::TYOXHTMLText* caption = nullptr;
    WideString sprite;
    WideString page;
  };
  // profile, update, display, storage, product
  std::vector<Tile> Tiles;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXHTMLText* HintText = nullptr;
};

class TProfilePasswordFrame : public TSettingsFrame {
 public:
  explicit TProfilePasswordFrame(gui::Object* owner);
  gui::Image* UACImage = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXHTMLText* CredentialsLabel = nullptr;
  ui::TYOXTransformer* LoginEdit = nullptr;
  ui::TYOXTransformer* CurrentPasswordEdit = nullptr;
  ui::TYOXTransformer* NewPasswordEdit = nullptr;
  ui::TYOXTransformer* RepeatPasswordEdit = nullptr;
  ui::TYOXButton* SaveButton = nullptr;
};

class TProfileEditFrame : public TSettingsFrame {
 public:
  explicit TProfileEditFrame(gui::Object* owner);
  ui::TYOXHTMLText* ProfileExpandLabel = nullptr;
  ui::T2DNotification* AvatarTile = nullptr;
  ui::TYOXButton* WebcamButton = nullptr;
  // Takes the avatar from a picture file.
  ui::TYOXButton* PictureButton = nullptr;
  gui::Image* WebcamPreview = nullptr;
  ui::TYOXHTMLText* NameLabel = nullptr;
  ui::TYOXHTMLText* AboutLabel = nullptr;
  ui::TYOXTransformer* NameEdit = nullptr;
  ui::TYOXTransformer* AboutEdit = nullptr;
  ui::TYOXButton* SaveButton = nullptr;
  // Opens the credentials page, the other page of the profile's area.
  ui::TYOXHTMLText* CredentialsLink = nullptr;
};

// --- Sound and display ---------------------------------------------------------------

class TAudioSettingsFrame : public TSettingsFrame {
 public:
  explicit TAudioSettingsFrame(gui::Object* owner);
  gui::Image* AudioSettingsImage = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXTransformer* MicrophoneList = nullptr;
  // information, question, warning, error
  std::vector<ui::TYOXCheckBox*> Notifications;
  // The other pages of the sound and display area.
  ui::TYOXHTMLText* BackgroundLink = nullptr;
  ui::TYOXHTMLText* GraphicsLink = nullptr;
};

class TBackgroundSettingsFrame : public TSettingsFrame {
 public:
  explicit TBackgroundSettingsFrame(gui::Object* owner);
  gui::Image* BackgroundProgramImage = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  std::vector<gui::Rectangle*> Tiles;  // Rectangle1..6
  std::vector<gui::Image*> Pictures;   // sprite1..6
};

class TGraphicsRenderingFrame : public TSettingsFrame {
 public:
  explicit TGraphicsRenderingFrame(gui::Object* owner);
  gui::Image* DisplayVideoImage = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  std::vector<ui::TYOXCheckBox*> Switches;  // one per "video_" key, in kVideoKeys order
};

class TVideoSettingsFrame : public TSettingsFrame {
 public:
  explicit TVideoSettingsFrame(gui::Object* owner);
};

// --- Storage and remote services ----------------------------------------------------

class TStorageFrame;

struct TRemoteServiceElement {
  std::uint8_t Type = 0;
  gui::Rectangle* Tile = nullptr;
};

class TRemoteServicesFrame : public TSettingsFrame {
 public:
  explicit TRemoteServicesFrame(gui::Object* owner);
  gui::Rectangle* AvailableRemoteServices = nullptr;
  ui::TYOXHTMLText* ServicesAvailableCount = nullptr;
  ui::TYOXHTMLText* CloudInfoLabel = nullptr;
  ui::TYOXHTMLText* ProtocolsInfoLabel = nullptr;
  ui::TYOXHTMLText* AvailableServicesInfoLabel = nullptr;
  // Tiles of the configured services inside AvailableRemoteServices.
  std::vector<gui::Rectangle*> ConfiguredTiles;
  std::vector<TRemoteServiceElement> ServiceTiles;
  std::uint8_t SelectedServiceType = 0;
  WideString SelectedLocationId;
};

class TTwoKeyCredentialsFrame : public TSettingsFrame {
 public:
  explicit TTwoKeyCredentialsFrame(gui::Object* owner);
};

class TThreeKeysCredentialsFrame : public TSettingsFrame {
 public:
  explicit TThreeKeysCredentialsFrame(gui::Object* owner);
};

class TRemoteServicesConfigurationFrame : public TSettingsFrame {
 public:
  explicit TRemoteServicesConfigurationFrame(gui::Object* owner);
  gui::Layout* LogionLayout = nullptr;
  gui::Image* loginImage = nullptr;
  ui::TYOXLabel* AliasCaption = nullptr;
  ui::TYOXLabel* AddressCaption = nullptr;
  ui::TYOXLabel* PortCaption = nullptr;
  ui::TYOXLabel* UsernameCaption = nullptr;
  ui::TYOXLabel* PasswordCaption = nullptr;
  ui::TYOXTransformer* AliasEdit = nullptr;
  ui::TYOXTransformer* AddressEdit = nullptr;
  ui::TYOXTransformer* PortEdit = nullptr;
  ui::TYOXTransformer* UserEdit = nullptr;
  ui::TYOXTransformer* PasswordEdit = nullptr;
  // FTP and WebDAV only: whether the password may travel in the clear.
  ui::TYOXCheckBox* PlainTransportBox = nullptr;
  ui::TYOXHTMLText* StatusLabel = nullptr;
  ui::TYOXButton* ToggleButton = nullptr;
  ui::TYOXButton* SaveButton = nullptr;
};

// --- Update, uninstall and product --------------------------------------------------

class TUpdateConfigureFrame : public TSettingsFrame {
 public:
  explicit TUpdateConfigureFrame(gui::Object* owner);
  gui::Image* UpdateImage = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXCheckBox* SystemUpdateBox = nullptr;
  ui::TYOXCheckBox* AppUpdateBox = nullptr;
  ui::TYOXCheckBox* BetaTesterBox = nullptr;
  ui::TYOXHTMLText* Label1 = nullptr;
  // Opens the uninstall and repair page, the other page of the update area.
  ui::TYOXHTMLText* UninstallLink = nullptr;
};

struct TUpdateElement {
  std::uint8_t ID = 0;
  gui::Rectangle* UpdateFrame = nullptr;
  gui::ColorAnimation* UpdateSelectAnimation = nullptr;
  gui::Image* UpdateIcon = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXHTMLText* UpdateNameLabel = nullptr;
  ui::TYOXHTMLText* UpdateVersionLabel = nullptr;
  ui::TYOXHTMLText* UpdateSizeLabel = nullptr;
  ui::TYOXHTMLText* UpdateStatusLabel = nullptr;
  gui::Control* UpdateCheckBox = nullptr;
};

class TUpdateUninstallFrame : public TSettingsFrame {
 public:
  explicit TUpdateUninstallFrame(gui::Object* owner);
  ui::TYOXHTMLText* UpdateSettingsInfoLabel = nullptr;
  gui::Rectangle* UpdateStepAvailableNew = nullptr;
  ui::TYOXHTMLText* UninstallAppLabel = nullptr;
  ui::TYOXHTMLText* UninstallVersionLabel = nullptr;
  ui::TYOXHTMLText* UninstallSizeLabel = nullptr;
  ui::TYOXHTMLText* UninstallApp = nullptr;
  ui::TYOXHTMLText* UninstallVersion = nullptr;
  ui::TYOXHTMLText* UninstallSize = nullptr;
  ui::TYOXButton* RepairButton = nullptr;
  ui::TYOXButton* UninstallButton = nullptr;
};

class TNelvoFrame : public TSettingsFrame {
 public:
  explicit TNelvoFrame(gui::Object* owner);
  gui::Image* NelvoLogo = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXHTMLText* Label1 = nullptr;
  ui::TYOXHTMLText* ProductVersionLabel = nullptr;
  ui::TYOXHTMLText* NelvoVersionLabel = nullptr;
  ui::TYOXHTMLText* AboutUsLabel = nullptr;
  ui::TYOXHTMLText* ContactUsLabel = nullptr;
  ui::TYOXHTMLText* PrivacyPolicyLabel = nullptr;
  ui::TYOXHTMLText* LegalLabel = nullptr;
};

class TNelvoAboutFrame : public TSettingsFrame {
 public:
  explicit TNelvoAboutFrame(gui::Object* owner);
  gui::Image* NelvoSettingsImage = nullptr;
  ui::TYOX3DIcons* Animator = nullptr;
  ui::TYOXHTMLText* AboutInfoLabel = nullptr;
  ui::TYOXTransformer* TextView = nullptr;
};

class TNelvoContactFrame : public TSettingsFrame {
 public:
  explicit TNelvoContactFrame(gui::Object* owner);
  ui::TYOXHTMLText* ContactDepartmentLabel = nullptr;
  std::vector<ui::TYOXRadioButton*> Departments;
  ui::TYOXTransformer* NameEdit = nullptr;
  ui::TYOXTransformer* MessageEdit = nullptr;
  ui::TYOXHTMLText* CustomerErrorLabel = nullptr;
};

class TNelvoPrivacyPolicyFrame : public TSettingsFrame {
 public:
  explicit TNelvoPrivacyPolicyFrame(gui::Object* owner);
  ui::TYOXTransformer* TextView = nullptr;
};

// The texts of the product pages.
inline constexpr std::u16string_view kLegalNotice = u"Copyright \u00A9 Nelvo Software. All rights reserved.";
inline constexpr std::u16string_view kSupportAddress = u"support@nelvo.example";
inline constexpr std::u16string_view kWebSite = u"https://www.nelvo.example/";
// The embedded documents of the about and privacy-policy pages.
WideString AboutUsHtml();
WideString PrivacyPolicyHtml();

// The "video_" settings of the graphics page, in the order of its switches,
// with their captions.
struct VideoSwitch {
  const char* key;
  const char16_t* caption;
};
extern const std::vector<VideoSwitch> kVideoKeys;

}  // namespace nelvo::settings
