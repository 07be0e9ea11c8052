// The welcome, profile, sound and display, update and product pages: their
// construction and entry actions, and the window's wiring of their controls.
#include <QBuffer>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <cstdio>
#include "core/resources.h"
#include "core/suite.h"
#include "core/util.h"
#include "fs/cache.h"
#include "fs/fs.h"
#include "media/mme.h"
#include "panels/avatar.h"
#include "panels/contact_tile.h"
#include "platform/pgp.h"
#include "settings/dialogs.h"
#include "settings/storage.h"
#include "settings/window.h"
#include "setup/program.h"
#include "setup/updater.h"
#include "uid/secrets.h"
#include "uid/uid.h"

namespace nelvo::settings {

namespace {

// The log is standard error; no secret ever reaches it.
void Log(const std::string& line) { std::fprintf(stderr, "settings: %s\n", line.c_str()); }

bool ConfigOn(const std::string& key) { return uid::config_switch(key); }

// Returns an empty string when there is no profile object or when the stored value is not text, so
// callers can use the result without a check.
WideString ProfileText(std::string_view key) {
  if (uid::g_uid == nullptr) return {};
  const uid::Variant v = uid::g_uid->profile_value(key);
  if (const auto* s = std::get_if<WideString>(&v)) return *s;
  return {};
}

bool ProfileBool(std::string_view key) {
  if (uid::g_uid == nullptr) return false;
  return uid::variant_to_bool(uid::g_uid->profile_value(key));
}

// Read from the uid object at the time of the call and empty without one. A tile built earlier
// therefore has to be given the name again, as ProfileEditFrameEnter does.
WideString SignedInUid() { return uid::g_uid != nullptr ? uid::g_uid->alias : WideString(); }

// Does nothing when the player or the picture is missing, so an entry action can call it without
// checking either.
void Play(ui::TYOX3DIcons* animator, gui::Image* image, const WideString& folder) {
  if (animator != nullptr && image != nullptr) animator->Play(image, folder);
}

// Qt detects the format from the bytes themselves. Empty or undecodable data gives a null image,
// which the callers test with isNull or hand to a picture as it is.
QImage ImageFromBytes(const QByteArray& bytes) {
  QImage image;
  image.loadFromData(bytes);
  return image;
}

// Copies the entries out of the updater, so the returned list does not depend on what the updater
// does later. A null entry is skipped, so positions here may differ from the updater's own
// indexes. Without an updater the list is empty.
std::vector<setup::TRemoteApplicationInfo> UpdaterApplications() {
  std::vector<setup::TRemoteApplicationInfo> out;
  if (setup::Updater == nullptr) return out;
  const int count = setup::Updater->GetInstalledCount();
  for (int i = 0; i < count; ++i) {
    if (const setup::TRemoteApplicationInfo* a = setup::Updater->GetInstalledApplication(i)) out.push_back(*a);
  }
  return out;
}

}  // namespace

// Both hover handlers capture the text they are stored in, so the captured pointer does not
// outlast its target. The resting grey is given twice, in the MakeText call and in the leave
// handler; change both together, or a link keeps a different colour after its first hover.
ui::TYOXHTMLText* MakeLink(gui::Control* parent, float x, float y, const WideString& text, float w) {
  auto* t = MakeText(parent, x, y, w, 16, text, 0xFF808080);
  // The text has to take part in hit testing, or the pointer events behind the colour change and
  // the click would not reach it.
  t->set_hit_test(true);
  t->set_cursor(Qt::PointingHandCursor);
  t->on_mouse_enter = [t](gui::Control&) { t->SetFill({0xFF2F6FDE}); };
  t->on_mouse_leave = [t](gui::Control&) { t->SetFill({0xFF808080}); };
  return t;
}

// Returns a reference to the one stored callable: assigning to the result replaces the source of
// the installed list, while a second pair of parentheses runs it, as in UpdateUninstallFrameEnter.
// It starts out as UpdaterApplications.
InstalledListCall& InstalledApplications() {
  static InstalledListCall call = UpdaterApplications;
  return call;
}

void ResetInstalledApplications() { InstalledApplications() = UpdaterApplications; }

// The position in this list ties three places together: the page's constructor makes one check box
// for each entry, WirePages binds box i to key i, and GraphicsRenderingFrameEnter loads box i from
// key i. Reordering the entries moves the boxes but leaves the stored settings valid, since those
// go by key.
const std::vector<VideoSwitch> kVideoKeys = {
    {"video_driver_set", u"Use my own driver settings"},
    {"video_use_gpu", u"Use the graphics card"},
    {"video_use_gpu_effects", u"Graphics card effects"},
    {"video_use_dx10", u"Hardware canvas"},
    {"video_use_dx10_software", u"Software canvas"},
    {"video_use_direct2d", u"Accelerated 2D drawing"},
    {"video_use_gdiplus_cleartype", u"Smooth text"},
    {"video_use_opengl", u"OpenGL"},
    {"video_disable_interpolation", u"No picture interpolation"},
};

WideString AboutUsHtml() {
  return u"<h3>Nelvo Software</h3>"
         u"<p>Nelvo is a suite of desktop applications for talking with the people you know, sharing files with "
         u"them and reaching your own computers and storage from wherever you are.</p>"
         u"<p>This program installs, updates, repairs and removes the suite's applications and carries the runtime "
         u"they share: your profile, the peer-to-peer network, storage locations and media tools.</p>"
         u"<p>Your profile and your files stay on your computers. Other computers see only what you share with "
         u"them.</p>";
}

WideString PrivacyPolicyHtml() {
  return u"<h3>Privacy Policy</h3>"
         u"<p><b>What we keep.</b> Your profile (user name, nickname, status text, avatar and settings) is kept on "
         u"your computers, in your profile store. Stored passwords are kept protected, never as plain text.</p>"
         u"<p><b>What is sent.</b> To look for updates the program asks the update server for its catalogue; the "
         u"request carries no personal data. The peer-to-peer network carries what you send to your contacts and "
         u"to your own computers.</p>"
         u"<p><b>Your choices.</b> You can switch updates off, delete storage locations and remove any application "
         u"on the settings pages at any time.</p>";
}

// --- construction ----------------------------------------------------------------------

TWelcomeFrame::TWelcomeFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"WelcomeFrame", u"<b>Settings</b>", 596, 412) {
  // One player serves the five tiles; the hover handlers in WirePages start it only while it is
  // idle.
  Animator = MakeAnimator();
  struct Spec {
    const char16_t* caption;
    const char16_t* sprite;
    const char16_t* page;
    float x, y;
  };
  // The coordinates are those of the 80 by 80 pictures. The page key is what WirePages passes to
  // PushFrame, so it must equal the name the target page gives to TSettingsFrame.
  const Spec specs[] = {
      {u"Profile", u"profile80", u"ProfileEditFrame", 60, 40},
      {u"Update", u"update80", u"UpdateConfigureFrame", 258, 40},
      {u"Sound and display", u"sound_display80", u"AudioSettingsFrame", 456, 40},
      {u"Storage", u"location80", u"StorageFrame", 160, 200},
      {u"Nelvo", u"nelvo80", u"NelvoFrame", 358, 200},
  };
  // Matched to specs by position: a new tile needs a name here too, or names[i++] reads past the
  // end of the array.
  const char16_t* names[] = {u"MainProfileLayout", u"MainUpdateLayout", u"MainDisplayLayout", u"MainStorageLayout",
                             u"MainNelvoLayout"};
  int i = 0;
  for (const Spec& s : specs) {
    Tile t;
    t.layout = new gui::Layout(this);
    t.layout->set_parent(this);
    t.layout->set_name(names[i++]);
    // The layout is 40 wider than the picture, so it starts 20 further left and the picture sits
    // at offset 20. Profile, with x = 60, gets a layout from 40 to 160 and a picture from 60 to
    // 140.
    t.layout->set_bounds(s.x - 20, s.y, 120, 120);
    t.image = MakePicture(t.layout, 20, 0, 80, 80);
    t.image->set_hit_test(true);
    t.image->set_cursor(Qt::PointingHandCursor);
    t.image->set_name(s.sprite);
    t.caption = MakeText(t.layout, 0, 88, 120, 20, s.caption);
    t.caption->set_h_align(Qt::AlignHCenter);
    t.sprite = s.sprite;
    t.page = s.page;
    Tiles.push_back(t);
  }
  HintText = MakeText(this, 0, 360, 596, 20, u"Choose an area to change its settings.");
  HintText->set_h_align(Qt::AlignHCenter);
}

TProfilePasswordFrame::TProfilePasswordFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"ProfilePasswordFrame", u"<b>Profile</b> credentials", 536, 276) {
  UACImage = MakePicture(this, 0, 10, 256, 256);
  Animator = MakeAnimator();
  CredentialsLabel = MakeText(this, 266, 0, 270, 52,
                              u"Note: changing your username or password will change your PIN and temporary might "
                              u"not be visible to your contacts.");
  CredentialsLabel->set_word_wrap(true);
  const char16_t* captions[] = {u"New username:", u"Current password:", u"New password:", u"Confirm password:"};
  // Addresses of the members, so the loop can store each new field in its own member. The order
  // must follow captions, and the user name must stay first because the loop masks the input of
  // the fields after it.
  ui::TYOXTransformer** edits[] = {&LoginEdit, &CurrentPasswordEdit, &NewPasswordEdit, &RepeatPasswordEdit};
  for (int i = 0; i < 4; ++i) {
    // Rows are 46 apart, with the field 18 below its caption: for i = 3 the caption is at 200 and
    // the field at 218, above the Save button at 248.
    MakeText(this, 266, 62 + i * 46, 270, 16, captions[i]);
    *edits[i] = MakeField(this, 266, 80 + i * 46, 270, u"");
    if (i > 0) (*edits[i])->SetPassword(true);
  }
  SaveButton = MakeButton(this, 436, 248, 100, u"Save", u"blue");
}

TProfileEditFrame::TProfileEditFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"ProfileEditFrame", u"<b>Profile</b>", 420, 380) {
  // The name is the one known when the page is built; ProfileEditFrameEnter sets it afresh.
  AvatarTile = new ui::T2DNotification(this, SignedInUid());
  ui::SetControlParent(AvatarTile, this);
  AvatarTile->set_position(0, 0);
  AvatarTile->SetSize(4);
  ProfileExpandLabel = MakeText(this, 144, 0, 276, 20, u"Please select the source for your avatar");
  WebcamButton = MakeButton(this, 144, 28, 120, u"Webcam", u"gray");
  PictureButton = MakeButton(this, 274, 28, 120, u"Picture file", u"gray");
  WebcamPreview = MakePicture(this, 144, 68, 160, 120);
  // Stays hidden until the webcam button's handler has obtained a video converter.
  WebcamPreview->set_visible(false);
  NameLabel = MakeText(this, 0, 200, 420, 16, u"Nickname");
  NameEdit = MakeField(this, 0, 218, 420, u"Nickname");
  AboutLabel = MakeText(this, 0, 258, 420, 16, u"Your status");
  AboutEdit = MakeField(this, 0, 276, 420, u"Your status");
  SaveButton = MakeButton(this, 320, 340, 100, u"Save", u"blue");
  CredentialsLink = MakeLink(this, 0, 348, u"Change your username or password", 240);
}

TAudioSettingsFrame::TAudioSettingsFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"AudioSettingsFrame", u"<b>Sound</b> settings", 400, 160) {
  AudioSettingsImage = MakePicture(this, 8, 8, 80, 80);
  Animator = MakeAnimator();
  MakeText(this, 104, 8, 280, 16, u"Select microphone");
  MicrophoneList = new ui::TYOXTransformer(this);
  ui::SetControlParent(MicrophoneList, this);
  MicrophoneList->SetKind(ui::transformer_kind::DropDown);
  // The control's own height is kept when it reports one; 26 replaces a height of 0.
  MicrophoneList->set_bounds(104, 28, 280, MicrophoneList->height() > 0 ? MicrophoneList->height() : 26);
  MicrophoneList->SetTheme(1);
  MakeText(this, 104, 64, 280, 16, u"Audio notification for");
  const char16_t* kinds[] = {u"Information", u"Questions", u"Warnings", u"Errors"};
  // Two columns by remainder and integer division: i = 3 gives x = 104 + 140 = 244 and y = 88 + 24
  // = 112. The order must match the key arrays in WirePages and AudioSettingsFrameEnter, which
  // address these boxes by index.
  for (int i = 0; i < 4; ++i) Notifications.push_back(MakeCheckBox(this, 104 + (i % 2) * 140, 88 + (i / 2) * 24, kinds[i]));
  BackgroundLink = MakeLink(this, 104, 140, u"Background pictures", 130);
  GraphicsLink = MakeLink(this, 244, 140, u"Graphics rendering", 130);
}

TBackgroundSettingsFrame::TBackgroundSettingsFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"BackgroundSettingsFrame", u"<b>Background</b> pictures", 378, 154) {
  BackgroundProgramImage = MakePicture(this, 16, 12, 128, 128);
  Animator = MakeAnimator();
  const float xs[] = {160, 232, 304};
  for (int i = 0; i < 6; ++i) {
    auto* r = new gui::Rectangle(this);
    r->set_parent(this);
    r->set_name(u"Rectangle" + utf8_to_wide(std::to_string(i + 1)));
    // Three tiles to a row: i = 4 takes xs[1] = 232 and the second row at 80.
    r->set_bounds(xs[i % 3], i < 3 ? 8 : 80, 66, 66);
    r->set_corner_radius(3);
    r->set_fill(QColor(0xF5, 0xF5, 0xF5));
    // The leave handler in WirePages restores this same colour and width, so the two places must
    // agree.
    r->set_stroke(QColor(0xA5, 0xA5, 0xA5), 0.6f);
    r->set_clip_children(true);
    r->set_cursor(Qt::PointingHandCursor);
    // Tags run from 1 to 6, one above the index, and BackgroundMouseClick turns them into picture
    // names: the tile at index 4 has tag 5 and stands for sprite5.png.
    r->set_tag(i + 1);
    auto* img = MakePicture(r, 4, 4, 58, 58);
    img->set_wrap_mode(gui::WrapMode::stretch);
    img->set_name(u"sprite" + utf8_to_wide(std::to_string(i + 1)));
    Tiles.push_back(r);
    Pictures.push_back(img);
  }
}

TGraphicsRenderingFrame::TGraphicsRenderingFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"GraphicsRenderingFrame", u"<b>Graphics</b> rendering", 451, 214) {
  DisplayVideoImage = MakePicture(this, 8, 8, 100, 100);
  Animator = MakeAnimator();
  // The division is done on integers before the cast, so two neighbours share a row: i = 4 and i =
  // 5 both get y = 8 + 2 * 24 = 56, at x = 120 and x = 290.
  for (std::size_t i = 0; i < kVideoKeys.size(); ++i) {
    Switches.push_back(MakeCheckBox(this, 120 + static_cast<float>(i % 2) * 170, 8 + static_cast<float>(i / 2) * 24,
                                    kVideoKeys[i].caption));
  }
  MakeText(this, 8, 196, 40, 16, u"<b>Note:</b>");
  MakeText(this, 44, 196, 400, 16, u"These settings require application restart to take effect.");
}

TVideoSettingsFrame::TVideoSettingsFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"VideoSettingsFrame", u"<b>Video</b> settings", 332, 180) {
  MakeText(this, 0, 80, 332, 20, u"There are no video settings yet.")->set_h_align(Qt::AlignHCenter);
}

TUpdateConfigureFrame::TUpdateConfigureFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"UpdateConfigureFrame", u"<b>Update</b> options", 410, 174) {
  UpdateImage = MakePicture(this, 16, 0, 128, 128);
  Animator = MakeAnimator();
  SystemUpdateBox = MakeCheckBox(this, 168, 20, u"Update the runtime automatically");
  AppUpdateBox = MakeCheckBox(this, 168, 50, u"Update applications automatically");
  BetaTesterBox = MakeCheckBox(this, 168, 80, u"Take part in beta testing");
  Label1 = MakeText(this, 22, 158, 388, 16,
                    u"You will receive all intermediate updates with not always complete and polished functionality.");
  // The style is changed on a copy and has to be set back for the label to take the smaller size.
  gui::TextStyle s = Label1->style();
  s.pixel_size = 9;
  Label1->set_style(s);
  UninstallLink = MakeLink(this, 168, 112, u"Uninstall or repair an application", 230);
}

TUpdateUninstallFrame::TUpdateUninstallFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"UpdateUninstallFrame", u"<b>Uninstall</b> or repair", 494, 244) {
  UpdateSettingsInfoLabel = MakeText(this, 0, 0, 494, 41, u"Please select a program you want to uninstall or repair.");
  UpdateStepAvailableNew = new gui::Rectangle(this);
  UpdateStepAvailableNew->set_parent(this);
  UpdateStepAvailableNew->set_bounds(0, 48, 494, 130);
  UpdateStepAvailableNew->set_corner_radius(4);
  UpdateStepAvailableNew->set_fill(Qt::white);
  UpdateStepAvailableNew->set_stroke(QColor(0, 0, 0, 60), 0.1f);
  UpdateStepAvailableNew->set_clip_children(true);
  // Right-aligned in a width of 73, so the captions end on one line, 7 before the values at x =
  // 80.
  auto caption = [this](float y, const WideString& text) {
    auto* t = MakeText(this, 0, y, 73, 16, text);
    t->set_h_align(Qt::AlignRight);
    return t;
  };
  UninstallAppLabel = caption(192, u"Application:");
  UninstallVersionLabel = caption(208, u"Version:");
  UninstallSizeLabel = caption(224, u"Size:");
  UninstallApp = MakeText(this, 80, 192, 300, 16, u"...");
  UninstallVersion = MakeText(this, 80, 208, 300, 16, u"...");
  UninstallSize = MakeText(this, 80, 224, 300, 16, u"...");
  RepairButton = MakeButton(this, 284, 200, 100, u"Repair", u"gray");
  UninstallButton = MakeButton(this, 394, 200, 100, u"Uninstall", u"red");
  // Both buttons stay disabled until UninstallRowClick selects a row; UpdateUninstallFrameEnter
  // disables them again when it rebuilds the list.
  RepairButton->set_enabled(false);
  UninstallButton->set_enabled(false);
}

TNelvoFrame::TNelvoFrame(gui::Object* owner) : TSettingsFrame(owner, u"NelvoFrame", u"<b>Nelvo</b>", 444, 144) {
  NelvoLogo = MakePicture(this, 8, 8, 128, 128);
  Animator = MakeAnimator();
  auto label = [this](float x, float y, float w, const WideString& text) {
    auto* t = MakeText(this, x, y, w, 18, text);
    gui::TextStyle s = t->style();
    s.pixel_size = 11;
    t->set_style(s);
    return t;
  };
  Label1 = label(144, 7, 289, u"Please login to access settings");
  // Created empty, like the label below it; NelvoFrameEnter fills in both version texts.
  ProductVersionLabel = label(144, 55, 289, u"");
  ProductVersionLabel->set_h_align(Qt::AlignHCenter);
  NelvoVersionLabel = label(144, 71, 289, u"");
  NelvoVersionLabel->set_h_align(Qt::AlignHCenter);
  AboutUsLabel = MakeLink(this, 192, 95, u"About us");
  ContactUsLabel = MakeLink(this, 256, 95, u"Contact us");
  PrivacyPolicyLabel = MakeLink(this, 328, 95, u"Privacy Policy");
  LegalLabel = label(144, 118, 289, WideString(kLegalNotice));
  LegalLabel->set_h_align(Qt::AlignHCenter);
}

TNelvoAboutFrame::TNelvoAboutFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"NelvoAboutFrame", u"<b>About</b> us", 690, 580) {
  NelvoSettingsImage = MakePicture(this, 0, 0, 80, 80);
  Animator = MakeAnimator();
  // kWebSite is a string view, so it is made into a WideString before it is joined with the
  // literals. It appears twice, as the link's target and as its visible text.
  AboutInfoLabel = MakeText(this, 88, 0, 600, 18,
                            u"Please also visit us online at <a href=\"" + WideString(kWebSite) + u"\">" +
                                WideString(kWebSite) + u"</a>");
  TextView = MakeTextView(this, 0, 96, 690, 484);
  // The document is loaded once, here; NelvoAboutFrameEnter scrolls it back to the top but does
  // not load it again.
  SetViewHtml(*TextView, AboutUsHtml());
}

TNelvoContactFrame::TNelvoContactFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"NelvoContactFrame", u"<b>Contact</b> us", 380, 300) {
  NameEdit = MakeField(this, 12, 8, 356, u"Your name");
  ContactDepartmentLabel = MakeText(this, 12, 48, 356, 16, u"Contact Department");
  CustomerErrorLabel = MakeText(this, 16, 88, 348, 49,
                                u"The customer support service is currently offline. Please contact us from our "
                                u"website or send us an email at " + WideString(kSupportAddress),
                                0xFFFF0000);
  CustomerErrorLabel->set_word_wrap(true);
  const char16_t* departments[] = {u"Support", u"Sales", u"Accounts", u"Other"};
  // The buttons stand 90 apart, at 12, 102, 192 and 282. NelvoContactFrameEnter selects index 0,
  // which makes the first department the default.
  for (int i = 0; i < 4; ++i) Departments.push_back(MakeRadio(this, 12 + i * 90, 66, departments[i]));
  MessageEdit = new ui::TYOXTransformer(this);
  ui::SetControlParent(MessageEdit, this);
  MessageEdit->SetKind(ui::transformer_kind::Memo);
  MessageEdit->set_bounds(12, 146, 356, 140);
  MessageEdit->SetTheme(1);
  MessageEdit->SetPlaceholder(u"Your message");
}

TNelvoPrivacyPolicyFrame::TNelvoPrivacyPolicyFrame(gui::Object* owner)
    : TSettingsFrame(owner, u"NelvoPrivacyPolicyFrame", u"<b>Privacy</b> policy", 700, 476) {
  TextView = MakeTextView(this, 0, 0, 700, 476);
  SetViewHtml(*TextView, PrivacyPolicyHtml());
}

// --- wiring ------------------------------------------------------------------------------

void TYOXSettingsForm::WirePages() {
  // This method dereferences the pages at once and its handlers use them again later, so the pages
  // must be built before the call and must outlive the controls' events.
  for (auto& tile : WelcomeFrame->Tiles) {
    // The click handler keeps its own copy of the key, so it does not depend on the Tiles vector
    // keeping its storage.
    const WideString page = tile.page;
    tile.image->on_click = [this, page](gui::Control&) { PushFrame(page); };
    tile.image->on_mouse_enter = [this, img = tile.image, sprite = tile.sprite](gui::Control&) {
      // The player is shared, so entering another tile while it runs starts nothing, and an
      // animation under way is not cut off.
      if (WelcomeFrame->Animator != nullptr && !WelcomeFrame->Animator->IsPlaying()) WelcomeFrame->Animator->Play(img, sprite);
    };
  }
  // A change on this page is stored at once; there is no Save button. Without a profile object it
  // is dropped, and the next entry reads the boxes from the configuration again.
  UpdateConfigureFrame->SystemUpdateBox->OnChange = [this](gui::Object*) {
    if (uid::g_uid != nullptr) uid::g_uid->set_config_value("system_update", UpdateConfigureFrame->SystemUpdateBox->Checked);
  };
  UpdateConfigureFrame->AppUpdateBox->OnChange = [this](gui::Object*) {
    if (uid::g_uid != nullptr) uid::g_uid->set_config_value("app_update", UpdateConfigureFrame->AppUpdateBox->Checked);
  };
  UpdateConfigureFrame->BetaTesterBox->OnChange = [this](gui::Object*) {
    if (uid::g_uid != nullptr) uid::g_uid->set_config_value("beta_tester", UpdateConfigureFrame->BetaTesterBox->Checked);
  };
  const char* audio_keys[] = {"audio_infobox_information", "audio_infobox_question", "audio_infobox_warning",
                              "audio_infobox_error"};
  // Box i belongs to audio_keys[i]. The handler holds the key as its own string and the box as a
  // pointer, so it needs neither i nor the local array when it runs.
  for (int i = 0; i < 4; ++i) {
    ui::TYOXCheckBox* box = AudioSettingsFrame->Notifications[static_cast<std::size_t>(i)];
    box->OnChange = [box, key = std::string(audio_keys[i])](gui::Object*) {
      if (uid::g_uid != nullptr) uid::g_uid->set_config_value(key, box->Checked);
    };
  }
  // Switches has an entry for each key because the page's constructor ran over the same list, so
  // the index stays in range as long as both loops go by kVideoKeys.
  for (std::size_t i = 0; i < kVideoKeys.size(); ++i) {
    ui::TYOXCheckBox* box = GraphicsRenderingFrame->Switches[i];
    box->OnChange = [box, key = std::string(kVideoKeys[i].key)](gui::Object*) {
      if (uid::g_uid != nullptr) uid::g_uid->set_config_value(key, box->Checked);
    };
  }
  for (gui::Rectangle* r : BackgroundSettingsFrame->Tiles) {
    r->on_click = [this](gui::Control& c) { BackgroundMouseClick(&c); };
    r->on_mouse_enter = [r](gui::Control&) { r->set_stroke(QColor(0x2F, 0x6F, 0xDE), 1.2f); };
    r->on_mouse_leave = [r](gui::Control&) { r->set_stroke(QColor(0xA5, 0xA5, 0xA5), 0.6f); };
  }
  UpdateUninstallFrame->RepairButton->on_click = [this](gui::Control&) { UninstallButtonClick(true); };
  UpdateUninstallFrame->UninstallButton->on_click = [this](gui::Control&) { UninstallButtonClick(false); };
  NelvoFrame->AboutUsLabel->on_click = [this](gui::Control&) { PushFrame(u"NelvoAboutFrame"); };
  NelvoFrame->ContactUsLabel->on_click = [this](gui::Control&) { PushFrame(u"NelvoContactFrame"); };
  NelvoFrame->PrivacyPolicyLabel->on_click = [this](gui::Control&) { PushFrame(u"NelvoPrivacyPolicyFrame"); };
  // Every page of a tile's area is reached from the page the tile opens.
  const std::pair<ui::TYOXHTMLText*, const char16_t*> area_links[] = {
      {ProfileEditFrame->CredentialsLink, u"ProfilePasswordFrame"},
      {UpdateConfigureFrame->UninstallLink, u"UpdateUninstallFrame"},
      {AudioSettingsFrame->BackgroundLink, u"BackgroundSettingsFrame"},
      {AudioSettingsFrame->GraphicsLink, u"GraphicsRenderingFrame"},
      {StorageFrame->RemoteServicesLink, u"RemoteServicesFrame"},
  };
  for (const auto& [link, page] : area_links) {
    // The handler owns a WideString made from the name; the area_links array ends with this
    // method, while the clicks come later.
    link->on_click = [this, page = WideString(page)](gui::Control&) { PushFrame(page); };
  }
  // An edit of either field enables Save; SaveProfile and entering the page disable it again.
  auto enable_save = [this](gui::Object*) { ProfileEditFrame->SaveButton->set_enabled(true); };
  ProfileEditFrame->NameEdit->OnChange = enable_save;
  ProfileEditFrame->AboutEdit->OnChange = enable_save;
  ProfileEditFrame->SaveButton->on_click = [this](gui::Control&) { SaveProfile(); };
  ProfileEditFrame->PictureButton->on_click = [this](gui::Control&) { ChooseAvatarPicture(); };
  ProfileEditFrame->WebcamButton->on_click = [this](gui::Control&) {
    // The converter is asked for again at the click, although entering the page has already set
    // the button by it. If it is missing now, the preview is left as it was and no capture starts.
    if (media::g_mme == nullptr || !media::g_mme->ensure_video_converter()) return;
    ProfileEditFrame->WebcamPreview->set_visible(true);
    media::g_mme->start_video_capture();
  };
  ProfilePasswordFrame->SaveButton->on_click = [this](gui::Control&) {
    auto* f = ProfilePasswordFrame;
    // Compared before anything is emptied, so after a mistyped repetition the fields keep their
    // contents for correction.
    if (f->NewPasswordEdit->GetText() != f->RepeatPasswordEdit->GetText()) {
      Dialogs().Error(this, u"The new passwords do not match.");
      return;
    }
    // The typed passwords leave the page as soon as the store has them.
    WideString current = f->CurrentPasswordEdit->GetText();
    WideString next = f->NewPasswordEdit->GetText();
    // The fields are emptied whether or not the change succeeds, so after an error the passwords
    // have to be typed again. The two copies above must be taken first.
    for (auto* e : {f->CurrentPasswordEdit, f->NewPasswordEdit, f->RepeatPasswordEdit}) e->SetText(u"");
    // An empty result means success. A missing profile is turned into an error text of the same
    // kind, so one test below covers both failures.
    const WideString error = uid::g_uid != nullptr
                                 ? uid::g_uid->change_credentials(current, f->LoginEdit->GetText(), next)
                                 : WideString(u"No profile is signed in.");
    // Done before the result is tested, so that the early return on an error does not skip it.
    uid::secrets::wipe(current);
    uid::secrets::wipe(next);
    if (!error.empty()) {
      Dialogs().Error(this, error);
      return;
    }
    Dialogs().Ask(this, ui::kInformationBox, u"Your credentials were changed.", u"Ok");
  };
  BuildRemoteServiceTiles();
}

// --- entry actions ------------------------------------------------------------------------

void TYOXSettingsForm::WelcomeFrameEnter() {
  SetBackArrow(false);
  // Each tile shows its picture's first frame; hovering plays it.
  for (auto& tile : WelcomeFrame->Tiles) WelcomeFrame->Animator->Play(tile.image, tile.sprite);
  // Has to follow the loop: the last Play could otherwise go on animating the Nelvo tile, and
  // while the player is busy the hover handlers start nothing.
  WelcomeFrame->Animator->Stop();
}

void TYOXSettingsForm::ProfilePasswordFrameEnter() {
  // The field starts with the present user name, so saving without touching it passes that same
  // name to change_credentials.
  SetFieldText(ProfilePasswordFrame->LoginEdit, uid::g_uid != nullptr ? uid::g_uid->user_name : WideString());
  ProfilePasswordFrame->Animator->PlayThen(ProfilePasswordFrame->UACImage, u"uac256_37", u"uac256_148");
}

WideString TYOXSettingsForm::AvatarFilePath() {
  // The ui:: prefix is needed: the bare name would be looked up in this class first and find this
  // member, which takes no argument.
  return ui::AvatarFilePath(SignedInUid());
}

// Shows the user's own avatar in steps that can each fail: find the file, decrypt it with the key
// kept in the profile, decode the picture. No such failure ends the method, so the name, the
// fields and the Save button are set up in any case.
void TYOXSettingsForm::ProfileEditFrameEnter() {
  TProfileEditFrame* f = ProfileEditFrame;
  const bool webcam = media::g_mme != nullptr && media::g_mme->ensure_video_converter();
  f->WebcamButton->set_enabled(webcam);
  if (ProfileBool("avatar_available")) {
    const std::filesystem::path path(wide_to_utf8(AvatarFilePath()));
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no regular file
    // instead of throwing.
    if (std::filesystem::is_regular_file(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string key = wide_to_utf8(ProfileText("avatar_key"));
      auto plain = platform::decrypt_with_passphrase(bytes, key);
      std::fill(bytes.begin(), bytes.end(), '\0');
      if (plain) {
        // The image holds decoded pixels of its own, so overwriting the decrypted buffer on the
        // next line does not affect the avatar.
        const QImage avatar =
            ImageFromBytes(QByteArray(plain->data.data(), static_cast<qsizetype>(plain->data.size())));
        std::fill(plain->data.begin(), plain->data.end(), '\0');
        if (!avatar.isNull()) f->AvatarTile->SetAvatar(avatar);
        else Log("the avatar file holds no picture");
      } else {
        // The user's own file stays as it is; the page shows no avatar.
        Log("the avatar file could not be read: " + plain.error().message);
      }
    } else if (uid::g_uid != nullptr) {
      // The profile claims an avatar but no file was found, so the claim is withdrawn and the next
      // entry skips the search.
      uid::g_uid->set_profile_value("avatar_available", false);
    }
  }
  f->AvatarTile->SetUID(SignedInUid());
  f->AvatarTile->Refresh();
  SetFieldText(f->NameEdit, ProfileText("alias"));
  SetFieldText(f->AboutEdit, ProfileText("text"));
  // Must come after the two fields are filled: a change handler that ran while they were being set
  // would leave Save enabled although the user had edited nothing.
  f->SaveButton->set_enabled(false);
}

void TYOXSettingsForm::SaveProfile() {
  if (uid::g_uid == nullptr) return;
  WideString alias = ProfileEditFrame->NameEdit->GetText();
  WideString text = ProfileEditFrame->AboutEdit->GetText();
  // The limits count WideString elements, not visible characters: a nickname of 40 is stored as
  // its first 32, a status of 130 as its first 128.
  if (alias.size() > 32) alias.resize(32);
  if (text.size() > 128) text.resize(128);
  uid::g_uid->set_profile_value("alias", alias);
  uid::g_uid->set_profile_value("text", text);
  // The status carries both: the contacts learn them now, not at the next
  // change of presence.
  uid::g_uid->resend_status();
  ProfileEditFrame->SaveButton->set_enabled(false);
}

void TYOXSettingsForm::ChooseAvatarPicture() {
  if (uid::g_uid == nullptr) return;
  // The first call returns the chooser and the second runs it. An empty path ends the method
  // without a message.
  const WideString path = AvatarPictureChooser()();
  if (path.empty()) return;
  auto picture = ui::LoadAvatarPicture(path);
  // A picture that could not be loaded passes its error on into set, and SetOwnAvatar runs only
  // for a loaded one. The test below then reports either failure, and past it picture is known to
  // hold a value.
  std::expected<ui::AvatarSet, platform::Error> set =
      picture ? ui::SetOwnAvatar(*uid::g_uid, *picture) : std::unexpected(picture.error());
  if (!set) {
    Dialogs().Error(this, u"The avatar was not changed: " + utf8_to_wide(set.error().message) + u".");
    return;
  }
  // The page shows what the contacts will see.
  ProfileEditFrame->AvatarTile->SetAvatar(*picture);
  ProfileEditFrame->AvatarTile->Refresh();
}

void TYOXSettingsForm::AudioSettingsFrameEnter() {
  TAudioSettingsFrame* f = AudioSettingsFrame;
  Play(f->Animator, f->AudioSettingsImage, u"audio80");
  // Must keep the order of the key array in WirePages and of the boxes made by the constructor; a
  // mismatch would show one setting and store another.
  const char* keys[] = {"audio_infobox_information", "audio_infobox_question", "audio_infobox_warning",
                        "audio_infobox_error"};
  for (int i = 0; i < 4; ++i) f->Notifications[static_cast<std::size_t>(i)]->SetChecked(ConfigOn(keys[i]));
  // front() needs a non-empty list, hence the second test. The field shows the first input device;
  // a missing media object is reported in the same way as an empty list.
  if (media::g_mme != nullptr && !media::g_mme->input_devices().empty()) {
    SetFieldText(f->MicrophoneList, utf8_to_wide(media::g_mme->input_devices().front()));
  } else {
    SetFieldText(f->MicrophoneList, u"No microphone");
  }
}

void TYOXSettingsForm::BackgroundSettingsFrameEnter() {
  TBackgroundSettingsFrame* f = BackgroundSettingsFrame;
  // An id without a case clears the image instead of leaving a former one in place.
  switch (core::TargetAppId) {
    case 1: Play(f->Animator, f->BackgroundProgramImage, u"skorra128"); break;
    case 2: Play(f->Animator, f->BackgroundProgramImage, u"plimet128"); break;
    case 5: Play(f->Animator, f->BackgroundProgramImage, u"sennio128"); break;
    default: f->BackgroundProgramImage->set_bitmap(QImage()); break;
  }
  // Index i loads the sprite numbered i + 1, the same name BackgroundMouseClick builds from the
  // tile's tag. Without a resource pack the picture stays null and the tile is emptied.
  for (std::size_t i = 0; i < f->Pictures.size(); ++i) {
    QImage picture;
    if (ui::ResourcePack != nullptr) {
      ByteString bytes;
      ui::ResourcePack->ExtractStream(bytes, "backgrounds512", "sprite" + std::to_string(i + 1) + ".png");
      picture = ImageFromBytes(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    // A picture the pack lacks leaves its tile empty.
    f->Pictures[i]->set_bitmap(picture);
  }
}

// Stores the clicked picture in the first free slot of background_1 to background_5; a value that
// is empty or not text counts as free. With background_1 set and background_2 empty, a click on
// the third tile puts sprite3.png into background_2. With the five slots filled, a click changes
// nothing.
void TYOXSettingsForm::BackgroundMouseClick(gui::Object* sender) {
  if (sender == nullptr || uid::g_uid == nullptr) return;
  const WideString picture = u"sprite" + utf8_to_wide(std::to_string(sender->tag())) + u".png";
  for (int n = 1; n <= 5; ++n) {
    const std::string key = "background_" + std::to_string(n);
    const uid::Variant v = uid::g_uid->config_value(key);
    const auto* s = std::get_if<WideString>(&v);
    if (s == nullptr || s->empty()) {
      uid::g_uid->set_config_value(key, picture);
      return;
    }
  }
}

void TYOXSettingsForm::GraphicsRenderingFrameEnter() {
  TGraphicsRenderingFrame* f = GraphicsRenderingFrame;
  Play(f->Animator, f->DisplayVideoImage, u"display80");
  for (std::size_t i = 0; i < kVideoKeys.size(); ++i) f->Switches[i]->SetChecked(ConfigOn(kVideoKeys[i].key));
}

void TYOXSettingsForm::UpdateConfigureFrameEnter() {
  TUpdateConfigureFrame* f = UpdateConfigureFrame;
  f->Animator->PlayThen(f->UpdateImage, u"update128_35", u"update128_56");
  f->SystemUpdateBox->SetChecked(ConfigOn("system_update"));
  f->AppUpdateBox->SetChecked(ConfigOn("app_update"));
  f->BetaTesterBox->SetChecked(ConfigOn("beta_tester"));
}

void TYOXSettingsForm::FreeUninstallRows() {
  // A row owns its sprite player.
  for (TUpdateElement& e : UninstallElements) delete e.UpdateFrame;
  // The elements hold bare pointers into the deleted rows, so the list has to be emptied with
  // them. The index tests in UninstallRowClick and UninstallRowHoverEnd then turn away a late
  // event.
  UninstallElements.clear();
}

// Rebuilds the list from scratch on entry. A row and its hover animation carry as tag their index
// in UninstallElements, which is how the event handlers find the element; each row must therefore
// add one element, in the same order.
void TYOXSettingsForm::UpdateUninstallFrameEnter() {
  TUpdateUninstallFrame* f = UpdateUninstallFrame;
  FreeUninstallRows();
  float y = 1;
  // Held for the whole method, so the pointer taken into it stays valid throughout the loop.
  const std::vector<setup::TRemoteApplicationInfo> installed = InstalledApplications()();
  for (std::size_t n = 0; n < installed.size(); ++n) {
    const setup::TRemoteApplicationInfo* a = &installed[n];
    const int i = static_cast<int>(n);
    TUpdateElement e;
    e.ID = a->id;
    const std::uint32_t fill = (i % 2 == 1) ? kTileWhite : kTileGrey;
    e.UpdateFrame = new gui::Rectangle(f->UpdateStepAvailableNew);
    e.UpdateFrame->set_parent(f->UpdateStepAvailableNew);
    e.UpdateFrame->set_clip_children(true);
    e.UpdateFrame->set_cursor(Qt::PointingHandCursor);
    e.UpdateFrame->set_bounds(1, y, f->UpdateStepAvailableNew->width() - 2, 32);
    e.UpdateFrame->set_tag(i);
    e.UpdateFrame->set_stroke(Qt::transparent, 0);
    e.UpdateFrame->set_corner_radius(2);
    e.UpdateFrame->set_fill(QColor::fromRgba(fill));
    e.UpdateFrame->on_click = [this](gui::Control& c) { UninstallRowClick(&c); };
    // Rows are 32 high and touch, so their tops lie at 1, 33, 65 and so on.
    y += e.UpdateFrame->height();
    e.UpdateSelectAnimation = MakeTileHover(e.UpdateFrame, fill);
    e.UpdateSelectAnimation->set_tag(i);
    e.UpdateSelectAnimation->on_finish = [this](gui::Animation& a) { UninstallRowHoverEnd(&a); };
    e.UpdateIcon = MakePicture(e.UpdateFrame, 3, 3, 26, 26);
    // Not made with MakeAnimator, whose players belong to the page: this one is owned by its row,
    // so deleting the row in FreeUninstallRows removes it as well.
    e.Animator = new ui::TYOX3DIcons(20);
    e.Animator->set_owner(e.UpdateFrame);
    e.Animator->AutoStart = false;
    e.Animator->Loop = false;
    const char16_t* sprite = nullptr;
    // An id without a case leaves the icon empty; the row is listed all the same.
    switch (e.ID) {
      case 0: sprite = u"update26"; break;
      case 1: sprite = u"skorra26"; break;
      case 2: sprite = u"plimet26"; break;
      case 5: sprite = u"sennio26"; break;
      case 100: sprite = u"nelvo26"; break;
      default: break;
    }
    if (sprite != nullptr) e.Animator->Play(e.UpdateIcon, sprite);
    // Captures by reference, which holds because the lambda is used up within the same pass of the
    // loop that declares e.
    auto text = [&](float x, const WideString& s) {
      auto* t = MakeText(e.UpdateFrame, x, 0, 200, 32, s);
      t->set_v_align(Qt::AlignVCenter);
      return t;
    };
    // The columns after the name are measured from the right edge: a row of 494 - 2 = 492 puts the
    // version at 242, the size at 312 and the status at 392. The name starts at 3 + 26 + 8 = 37.
    const float w = e.UpdateFrame->width();
    e.UpdateNameLabel = text(e.UpdateIcon->x() + e.UpdateIcon->width() + 8, a->fullname);
    e.UpdateVersionLabel = text(w - 250, a->version);
    e.UpdateSizeLabel = text(w - 180, core::tutil::format_size(a->winsize > 0 ? a->winsize : a->size));
    e.UpdateStatusLabel = text(w - 100, u"Application");
    // Copies pointers, not controls. The handlers look elements up by index and keep no reference
    // into the vector, so its growth does not disturb them.
    UninstallElements.push_back(e);
  }
  // The old index could now mean another application, so the selection is dropped together with
  // the texts that described it.
  SelectedUninstallIndex = -1;
  f->RepairButton->set_enabled(false);
  f->UninstallButton->set_enabled(false);
  f->UninstallApp->set_text(u"...");
  f->UninstallSize->set_text(u"...");
  f->UninstallVersion->set_text(u"...");
}

void TYOXSettingsForm::UninstallRowClick(gui::Object* sender) {
  auto* row = dynamic_cast<gui::Rectangle*>(sender);
  if (row == nullptr) return;
  // A negative tag becomes a very large unsigned number, so the single comparison below rejects it
  // as well.
  const auto index = static_cast<std::size_t>(row->tag());
  if (index >= UninstallElements.size()) return;
  const TUpdateElement& e = UninstallElements[index];
  // The details are read back from the row's own labels, so they match what the row shows, the
  // formatted size included.
  UpdateUninstallFrame->UninstallApp->set_text(e.UpdateNameLabel->GetText());
  UpdateUninstallFrame->UninstallVersion->set_text(e.UpdateVersionLabel->GetText());
  UpdateUninstallFrame->UninstallSize->set_text(e.UpdateSizeLabel->GetText());
  SelectedUninstallIndex = static_cast<std::int32_t>(index);
  UpdateUninstallFrame->RepairButton->set_enabled(true);
  UpdateUninstallFrame->UninstallButton->set_enabled(true);
}

void TYOXSettingsForm::UninstallRowHoverEnd(gui::Object* sender) {
  auto* anim = dynamic_cast<gui::ColorAnimation*>(sender);
  if (anim == nullptr) return;
  const auto index = static_cast<std::size_t>(anim->tag());
  if (index >= UninstallElements.size()) return;
  const TUpdateElement& e = UninstallElements[index];
  // Runs when the row's colour animation has ended. The icon plays if it is idle and the pointer
  // is still over the row, so a pointer that merely passed across does not start it.
  if (!e.Animator->IsPlaying() && e.UpdateFrame->is_mouse_over()) e.Animator->Restart();
}

void TYOXSettingsForm::UninstallButtonClick(bool repair) {
  // The index is -1 until a row is clicked, and the range test also covers a list that has become
  // shorter since.
  if (SelectedUninstallIndex < 0 || SelectedUninstallIndex >= static_cast<std::int32_t>(UninstallElements.size())) return;
  const int id = UninstallElements[static_cast<std::size_t>(SelectedUninstallIndex)].ID;
  // Action and id travel in one argument: repairing application 5 gives +repair:5, uninstalling
  // application 100 gives +uninstall:100.
  Relauncher()({std::string(repair ? "+repair:" : "+uninstall:") + std::to_string(id)});
}

void TYOXSettingsForm::NelvoFrameEnter() {
  TNelvoFrame* f = NelvoFrame;
  f->NelvoVersionLabel->set_text(u"YOX v" + ui::GetPlatformVersion());
  // An id that is not found leaves the product label with the text it had, which is empty at
  // first.
  if (const core::TSuiteApplication* app = core::find_suite_application(core::RunningAppId)) {
    f->ProductVersionLabel->set_text(core::tutil::strip_tags(utf8_to_wide(std::string(app->title))) + u" v" +
                                     utf8_to_wide(std::string(app->version)));
  }
  Play(f->Animator, f->NelvoLogo, u"nelvo128");
  // A profile object can exist without being signed in, so both conditions are tested; the request
  // to log in is hidden when both hold.
  const bool signed_in = uid::g_uid != nullptr && uid::g_uid->profile_signed_in();
  f->Label1->set_visible(!signed_in);
}

void TYOXSettingsForm::NelvoAboutFrameEnter() {
  Play(NelvoAboutFrame->Animator, NelvoAboutFrame->NelvoSettingsImage, u"nelvo80");
  ScrollViewTop(*NelvoAboutFrame->TextView);
}

void TYOXSettingsForm::NelvoContactFrameEnter() {
  TNelvoContactFrame* f = NelvoContactFrame;
  // Entering the page starts the form afresh: name and message are emptied and the first
  // department is selected, so text typed on an earlier visit is lost.
  SetFieldText(f->NameEdit, u"");
  f->NameEdit->ShowTimedMessage(u"Enter your name here", 2000, 0xFF0000FF);
  SetFieldText(f->MessageEdit, u"");
  for (std::size_t i = 0; i < f->Departments.size(); ++i) f->Departments[i]->SetChecked(i == 0);
}

void TYOXSettingsForm::NelvoPrivacyPolicyFrameEnter() { ScrollViewTop(*NelvoPrivacyPolicyFrame->TextView); }

}  // namespace nelvo::settings
