/*
 * Builds the login window and its six pages, and moves between them without creating or destroying
 * a page after construction. SwitchFrame makes one page visible, carries the shared board picture
 * and fade into it, and then calls PrepareFrame to reset its fields, arrows and animation.
 * ShowStateFrame picks the first page from the global profile store and centres the window. The
 * buttons do no sign-in work themselves: they hand the typed text to the OnSignIn, OnRegister and
 * OnUnlock callbacks. The page names tie it together, because lookup, preparation and the returned
 * index compare the same strings.
 */
#include "settings/uid_form.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/suite.h"
#include "platform/gui/screens.h"
#include "settings/window.h"
#include "ui/kit.h"
#include "ui/sprites.h"
#include "uid/uid.h"

namespace nelvo::settings {

TUIDForm* g_uid_form = nullptr;

namespace {

// A user's own text inside the kit's markup: "<" and ">" show as
// themselves and open no tag.
WideString AsMarkupText(const WideString& text) {
  // Replaces one UTF-16 unit at a time, so "a<b" comes out as "a&lt;b". Surrogate pairs pass
  // through whole, since neither half can equal an angle bracket.
  WideString out;
  for (const char16_t c : text) {
    if (c == u'<') {
      out += u"&lt;";
    } else if (c == u'>') {
      out += u"&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Inside the glass body: the page from x 28 (its own place) to the body's
// right edge less the same margin, and from the glass's frame top to above
// its bottom edge.
constexpr float kPageWidth = 768;
constexpr float kPageHeight = 440;
constexpr std::uint32_t kHintColour = 0xFF008080;

// Answers false when no profile store exists, so the login page can be prepared without one and
// its fields then start masked.
bool ConfigBool(const char* key) {
  if (uid::g_uid == nullptr) return false;
  return uid::variant_to_bool(uid::g_uid->config_value(key));
}

ui::TYOXTransformer* MakeEyeField(gui::Control* parent, float x, float y, const WideString& placeholder) {
  auto* f = new ui::TYOXTransformer(parent);
  ui::SetControlParent(f, parent);
  f->WithEyeButton = true;
  f->SetKind(ui::transformer_kind::Edit);
  // The field keeps the height it already has; 26 stands in only while that height is still 0.
  f->set_bounds(x, y, 260, f->height() > 0 ? f->height() : 26);
  f->SetTheme(1);
  f->SetPlaceholder(placeholder);
  return f;
}

}  // namespace

TUIDPage::TUIDPage(gui::Object* owner, std::u16string_view name) : gui::Frame(owner) {
  set_name(WideString(name));
  set_size(kPageWidth, kPageHeight);
  // Pages start hidden, so the first SwitchFrame to one takes the full path that places it, moves
  // the board and starts the fade.
  set_visible(false);
  // The owner frees the page, while the parent displays it. Under an owner that is not a form the
  // page gets no parent here.
  if (auto* f = dynamic_cast<gui::Form*>(owner)) set_parent(f);
}

TUIDForm::TUIDForm() : ui::TNelvo2DForm(nullptr) {
  ui::InitializeNelvo2D();
  set_caption(u"Rizadezez UZ");
  set_size(800, 500);
  // The pages must exist before the styler is made, because the glass takes the window's frames
  // into its body.
  BuildPages();
  DialogStyler = new ui::TYOXDialogStyler(this, true);
  DialogStyler->SetCaption(u"<b>Rizadezez</b> UZ");
  // The handler checks the visible page itself: the back arrow leads from RegisterFrame to
  // LoginFrame and does nothing elsewhere.
  DialogStyler->OnLeftArrowClick = [this](gui::Object*) {
    if (RegisterFrame->visible()) SwitchFrame(u"LoginFrame");
  };
  // The fade has no parent yet. SwitchFrame puts it under the page being shown, and that page is
  // what it then fades.
  InOpacityFloatAnimation = MakeOpenFade(this);
  Animator = new ui::TYOX3DIcons(20);
  // Ownership by the window puts the animator among the components that the destructor deletes.
  Animator->set_owner(this);
  LoadingAnimator = new ui::TYOX3DIcons(20);
  LoadingAnimator->set_owner(this);
  LoadingAnimator->Unlist();
  // The order gives the index that SwitchFrame reports: LoginFrame is 0, inFrame is 3 and
  // UnlockFrame is 5. A new page must be added here as well as to the page lists in the loops
  // below.
  PageNames = {u"LoginFrame", u"RegisterFrame", u"WelcomeFrame", u"inFrame", u"LogoutFrame", u"UnlockFrame"};
  g_uid_form = this;
  // The kit now holds the address of a member of this window, so the destructor has to take it
  // back.
  ui::UidAnimationFlag = &m_frame_animations;
}

// Both globals are released before the components go, and each only if it still points here, so a
// window registered later keeps its own entry. The deletion loop relies on a component leaving the
// list when it is deleted.
TUIDForm::~TUIDForm() {
  if (ui::UidAnimationFlag == &m_frame_animations) ui::UidAnimationFlag = nullptr;
  if (g_uid_form == this) g_uid_form = nullptr;
  while (!components().empty()) delete components().back();
}

void TUIDForm::BuildPages() {
  LoginFrame = new TUIDPage(this, u"LoginFrame");
  RegisterFrame = new TUIDPage(this, u"RegisterFrame");
  WelcomeFrame = new TUIDPage(this, u"WelcomeFrame");
  inFrame = new TUIDPage(this, u"inFrame");
  LogoutFrame = new TUIDPage(this, u"LogoutFrame");
  UnlockFrame = new TUIDPage(this, u"UnlockFrame");

  // The pictures are nested: board, animation, chip, then the two chip layers. Moving BoardImage
  // to another page therefore carries the whole stack along.
  BoardImage = MakePicture(LoginFrame, 0, 0, kPageWidth, kPageHeight);
  AnimationImage = MakePicture(BoardImage, 40, 96, 256, 256);
  ChipImage = MakePicture(AnimationImage, 0, 0, 256, 256);
  ChipUIDImage = MakePicture(ChipImage, 0, 0, 256, 256);
  ChipNelvoImage = MakePicture(ChipImage, 0, 0, 256, 256);
  StatusLabel = MakeText(LoginFrame, 0, 330, kPageWidth, 20, u"...", 0xFFFFFFFF);
  StatusLabel->set_h_align(Qt::AlignHCenter);
  StatusLabel->SetShadowOffset(1);
  StatusLabel->SetShadowColor(0xFF303030);
  StatusLabel->set_visible(false);

  // Inputs sit right of the board's picture.
  const float x = 360;
  // Captions are recorded in InputControls so that HideInputControls and ShowInputControls reach
  // them. Text made with plain MakeText and not added there keeps its visibility.
  auto caption = [&](gui::Control* page, float y, const WideString& text) {
    auto* t = MakeText(page, x, y, 300, 18, text);
    InputControls.push_back(t);
    return t;
  };
  caption(LoginFrame, 120, u"<b>Sign in</b> to your profile");
  LoginUserEdit = MakeEyeField(LoginFrame, x, 150, u"Username");
  LoginPasswordEdit = MakeEyeField(LoginFrame, x, 190, u"Password");
  LoginButton = MakeButton(LoginFrame, x, 236, 120, u"Login", u"blue");
  InputControls.push_back(LoginButton);
  RegisterLink = MakeText(LoginFrame, x, 282, 260, 18, u"No profile yet? <u>Create one</u>", 0xFF808080);
  // MakeText turns hit testing off, so without this the link would never receive its click.
  RegisterLink->set_hit_test(true);
  RegisterLink->set_cursor(Qt::PointingHandCursor);
  RegisterLink->on_click = [this](gui::Control&) { SwitchFrame(u"RegisterFrame"); };
  InputControls.push_back(RegisterLink);

  caption(RegisterFrame, 100, u"<b>Create</b> a profile");
  const char16_t* register_hints[] = {u"Username", u"Password", u"Confirm password"};
  // Rows land at y 130, 170 and 210, above the button at 256. The position in RegisterEdits
  // carries meaning: 0 is the user name, 1 the password, 2 its confirmation. The button handler
  // and the hints rely on that.
  for (int i = 0; i < 3; ++i) {
    auto* e = MakeEyeField(RegisterFrame, x, 130 + i * 40, register_hints[i]);
    if (i > 0) e->SetPassword(true);
    RegisterEdits.push_back(e);
  }
  RegisterButton = MakeButton(RegisterFrame, x, 256, 120, u"Register", u"green");
  InputControls.push_back(RegisterButton);

  caption(WelcomeFrame, 150, u"<b>Welcome!</b> Your profile is ready.");

  InAuthLabel = MakeText(inFrame, x, 150, 300, 18, u"Current login credentials");
  LoggedInInfo = MakeText(inFrame, x, 174, 300, 20, u"<b>...</b>");

  // Deliberately absent from InputControls: the text has to stay readable on LogoutFrame while
  // HideInputControls hides the rest.
  LogoutAuthLabel = MakeText(LogoutFrame, x, 150, 300, 18, u"Please wait, logging out...");

  caption(UnlockFrame, 120, u"<b>Unlock</b> your profile");
  for (int i = 0; i < 2; ++i) {
    auto* e = MakeEyeField(UnlockFrame, x, 150 + i * 40, i == 0 ? u"Username" : u"Password");
    if (i > 0) e->SetPassword(true);
    UnlockEdits.push_back(e);
  }
  UnlockButton = MakeButton(UnlockFrame, x, 236, 120, u"Unlock", u"blue");
  InputControls.push_back(UnlockButton);

  LoadingIndicator = new gui::Image(this);
  // Parented to the window rather than to a page, so hiding one page for another does not hide the
  // indicator with it.
  LoadingIndicator->set_parent(this);
  LoadingIndicator->set_hit_test(false);
  LoadingIndicator->set_size(32, 32);
  LoadingIndicator->set_visible(false);

  // A timed message takes a field's placeholder; when it ends the field's
  // hint comes back.
  std::vector<std::pair<ui::TYOXTransformer*, WideString>> hints = {{LoginUserEdit, u"Username"},
                                                                    {LoginPasswordEdit, u"Password"}};
  // Hints pair with fields by index, so register_hints needs an entry for each register field.
  for (std::size_t i = 0; i < RegisterEdits.size(); ++i) hints.emplace_back(RegisterEdits[i], register_hints[i]);
  for (std::size_t i = 0; i < UnlockEdits.size(); ++i) hints.emplace_back(UnlockEdits[i], i == 0 ? u"Username" : u"Password");
  for (const auto& [field, hint] : hints) {
    // The field and hint are captured by value because the hints list is local and gone by the
    // time a message ends.
    field->OnMessageEnd = [field, hint](gui::Object*) { field->SetPlaceholder(hint); };
  }

  for (ui::TYOXTransformer* e : {LoginUserEdit, LoginPasswordEdit}) {
    // Passing the current PasswordMode as "shown" makes the click a toggle: a masked field gives
    // true, and SetEye then unmasks it. The field must already have its eye button here.
    e->EyeButton->OnClick = [this, e](gui::Object*) { SetEye(e, e->PasswordMode); };
  }
  LoginButton->on_click = [this](gui::Control&) {
    // The callback is tested at click time, so it can be assigned or replaced after the window is
    // built.
    if (OnSignIn) OnSignIn(LoginUserEdit->GetText(), LoginPasswordEdit->GetText());
  };
  RegisterButton->on_click = [this](gui::Control&) {
    // A mismatch is reported in the confirmation field and ends the step, so OnRegister receives a
    // single password the user typed twice.
    if (RegisterEdits[1]->GetText() != RegisterEdits[2]->GetText()) {
      RegisterEdits[2]->ShowTimedMessage(u"The passwords differ", 2500, 0xFFFF0000);
      return;
    }
    if (OnRegister) OnRegister(RegisterEdits[0]->GetText(), RegisterEdits[1]->GetText());
  };
  UnlockButton->on_click = [this](gui::Control&) {
    if (OnUnlock) OnUnlock(UnlockEdits[0]->GetText(), UnlockEdits[1]->GetText());
  };
}

void TUIDForm::SetTheme(ui::TNelvo2DTheme theme) {
  DialogStyler->SetTheme(theme);
  // Hidden pages are themed too, so switching to one later needs no further theme pass.
  for (TUIDPage* p : {LoginFrame, RegisterFrame, WelcomeFrame, inFrame, LogoutFrame, UnlockFrame}) {
    ApplyControlTheme(*p, theme);
  }
}

// The match is exact, including case: "inFrame" begins with a small letter, unlike the other five.
TUIDPage* TUIDForm::FindPage(const WideString& name) const {
  for (TUIDPage* p : {LoginFrame, RegisterFrame, WelcomeFrame, inFrame, LogoutFrame, UnlockFrame}) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

// Returns nullptr until the first SwitchFrame, since pages are created hidden.
TUIDPage* TUIDForm::VisiblePage() const {
  for (TUIDPage* p : {LoginFrame, RegisterFrame, WelcomeFrame, inFrame, LogoutFrame, UnlockFrame}) {
    if (p->visible()) return p;
  }
  return nullptr;
}

void TUIDForm::ShowStateFrame() {
  LoginUserEdit->SetText(u"");
  LoginPasswordEdit->SetText(u"");
  gui::Form* m = core::TargetAppId == 2 ? PlimetMainForm : SharedMainForm;
  if (m != nullptr) {
    // Matches the two centres: an 800 wide window over a main window at left 100 and width 1200
    // gets left 100 + 600 - 400 = 300.
    set_position(m->left() + m->width() / 2 - width() / 2, m->top() + m->height() / 2 - height() / 2);
  } else {
    const QRect area = gui::Screens::current().primary().available;
    set_position(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
  // Centred on a main window near a screen edge, it would run past it.
  ui::KeepInsideScreen(*this);
  DialogStyler->LayoutFrame(*this);
  const bool open = uid::g_uid != nullptr && uid::g_uid->profile_signed_in();
  if (!open) CurrentPageIndex = SwitchFrame(u"LoginFrame");
  else CurrentPageIndex = SwitchFrame(uid::g_uid->unlocked ? u"UnlockFrame" : u"inFrame");
  ShowForm();
}

void TUIDForm::ShowIfLocked() {
  if (uid::g_uid != nullptr && uid::g_uid->profile_signed_in() && uid::g_uid->unlocked) ShowStateFrame();
}

// The running fade is stopped before anything else, even when the name turns out to be unknown. In
// that case the current page stays and the answer is -1.
std::int32_t TUIDForm::SwitchFrame(const WideString& name) {
  InOpacityFloatAnimation->stop();
  // The two chip animations are created once, on the first switch, and reused afterwards.
  if (ChipUIDAnimation == nullptr) {
    ChipUIDAnimation = new gui::BitmapAnimation(ChipUIDImage);
    ChipUIDAnimation->set_parent(ChipUIDImage);
    ChipNelvoAnimation = new gui::BitmapAnimation(ChipNelvoImage);
    ChipNelvoAnimation->set_parent(ChipNelvoImage);
    ChipUIDKeepRunning = false;
    ChipNelvoKeepRunning = false;
    ChipUIDAnimation->on_finish = [this](gui::Animation& a) {
      // The flag is read each time the animation finishes, so setting it later decides whether
      // that run is the last.
      if (!ChipUIDKeepRunning) a.set_enabled(false);
    };
    ChipNelvoAnimation->on_finish = [this](gui::Animation& a) {
      if (!ChipNelvoKeepRunning) a.set_enabled(false);
    };
  }
  TUIDPage* target = FindPage(name);
  if (target == nullptr) return -1;
  // A page already on screen is prepared again, clearing its fields where it has any, but is
  // neither moved nor faded in.
  if (target->visible()) {
    PrepareFrame(target);
    const auto& c = components();
    // Here the answer is the page's position among the window's components, whereas a real switch
    // below answers with its position in PageNames. Compare the two with care.
    return static_cast<std::int32_t>(std::find(c.begin(), c.end(), target) - c.begin());
  }
  std::int32_t answer = -1;
  for (TUIDPage* p : {LoginFrame, RegisterFrame, WelcomeFrame, inFrame, LogoutFrame, UnlockFrame}) {
    if (p == target) {
      p->set_visible(true);
      // Opacity 0 depends on the fade being started after the loop; with FadeSwitch off the page
      // must be opaque at once.
      p->set_opacity(FadeSwitch ? 0.0f : 1.0f);
      p->set_x(28);
      // The single board picture follows the visible page and goes behind that page's other
      // controls, which it would otherwise cover.
      BoardImage->set_parent(p);
      BoardImage->send_to_back();
      InOpacityFloatAnimation->set_parent(p);
      answer = static_cast<std::int32_t>(std::find(PageNames.begin(), PageNames.end(), name) - PageNames.begin());
    } else if (p->visible()) {
      p->set_visible(false);
    }
  }
  if (FadeSwitch) InOpacityFloatAnimation->start();
  PrepareFrame(target);
  return answer;
}

void TUIDForm::PlayUid() {
  Animator->Stop();
  Animator->Play(AnimationImage, u"uid");
}

// Masking is applied first, so a field without an eye button is still switched. The hover picture
// is the opposite state, previewing what a click would do.
void TUIDForm::SetEye(ui::TYOXTransformer* edit, bool shown) {
  edit->SetPassword(!shown);
  if (edit->EyeButton == nullptr) return;
  edit->EyeButton->SetImage(shown ? u"uid_eye_on" : u"uid_eye_off");
  edit->EyeButton->SetHoverImage(shown ? u"uid_eye_off" : u"uid_eye_on");
}

// Runs on each successful switch, including one to the page already shown. Each branch sets both
// arrows explicitly, because they belong to the window and would otherwise keep the previous
// page's state.
void TUIDForm::PrepareFrame(TUIDPage* page) {
  ui::StopAllAnimations();
  const WideString& n = page->name();
  if (n == u"LoginFrame") {
    if (uid::g_uid != nullptr) uid::g_uid->state = uid::TUIDState::ready;
    PlayUid();
    // The saved preference is applied again on each preparation, so a click on the eye lasts until
    // the page is next prepared.
    SetEye(LoginUserEdit, ConfigBool("show_username"));
    SetEye(LoginPasswordEdit, ConfigBool("show_password"));
    LoginUserEdit->SetText(u"");
    LoginPasswordEdit->SetText(u"");
    // The message borrows the placeholder; OnMessageEnd then puts "Username" back.
    LoginUserEdit->ShowTimedMessage(u"Enter your username to login", 2500, kHintColour);
    DialogStyler->HideLeftArrow();
    DialogStyler->HideRightArrow();
    ShowInputControls();
  } else if (n == u"LogoutFrame") {
    DialogStyler->HideLeftArrow();
    DialogStyler->HideRightArrow();
    PlayUid();
    // The inputs stay hidden until another page is prepared, since the other five branches end in
    // ShowInputControls.
    HideInputControls();
  } else if (n == u"RegisterFrame") {
    RegisterStep = 0;
    if (uid::g_uid != nullptr) uid::g_uid->state = uid::TUIDState::reconnecting;
    // The one page with a back arrow, matching the check in OnLeftArrowClick.
    DialogStyler->ShowLeftArrow();
    DialogStyler->HideRightArrow();
    PlayUid();
    for (auto* e : RegisterEdits) e->SetText(u"");
    RegisterEdits[0]->ShowTimedMessage(u"Choose username", 2500, kHintColour);
    ShowInputControls();
  } else if (n == u"WelcomeFrame") {
    DialogStyler->HideLeftArrow();
    DialogStyler->HideRightArrow();
    ShowInputControls();
  } else if (n == u"inFrame") {
    // The page names the credentials signed in: the user name they were
    // checked under (the nickname stays "Anonymous" until the user picks
    // one); a profile signed in without a user name shows its nickname.
    WideString who = uid::g_uid != nullptr ? uid::g_uid->user_name : WideString();
    if (who.empty() && uid::g_uid != nullptr) {
      const uid::Variant alias = uid::g_uid->profile_value("alias");
      // An alias that holds no text leaves the name empty rather than failing.
      if (const auto* text = std::get_if<WideString>(&alias)) who = *text;
    }
    // Only the name is escaped; the bold tags around it must stay markup.
    LoggedInInfo->set_text(u"<b>" + AsMarkupText(who) + u"</b>");
    InAuthLabel->bring_to_front();
    LoggedInInfo->bring_to_front();
    DialogStyler->HideLeftArrow();
    DialogStyler->HideRightArrow();
    PlayUid();
    ShowInputControls();
  } else if (n == u"UnlockFrame") {
    DialogStyler->HideLeftArrow();
    DialogStyler->HideRightArrow();
    PlayUid();
    for (auto* e : UnlockEdits) e->SetText(u"");
    UnlockEdits[0]->ShowTimedMessage(u"Correct username", 2500, kHintColour);
    ShowInputControls();
  }
}

// Works on the inputs of all pages at once, not just the visible one, so a later page has to call
// ShowInputControls to get its fields back.
void TUIDForm::HideInputControls() {
  // Centres the indicator and then shifts it by 18 right and 16 up: a 32 by 32 indicator in an 800
  // by 500 window lands at 402, 218.
  LoadingIndicator->set_position(static_cast<float>(width()) / 2 - LoadingIndicator->width() / 2 + 18,
                                 static_cast<float>(height()) / 2 - LoadingIndicator->height() / 2 - 16);
  for (auto* e : {LoginUserEdit, LoginPasswordEdit}) e->set_visible(false);
  for (auto* e : RegisterEdits) e->set_visible(false);
  for (auto* e : UnlockEdits) e->set_visible(false);
  for (auto* c : InputControls) c->set_visible(false);
  LoadingIndicator->set_visible(true);
  LoadingIndicator->bring_to_front();
  StatusLabel->set_visible(true);
  LoadingAnimator->Play(LoadingIndicator, u"loading_blue");
}

// Undoes HideInputControls over the same lists, so a control added to one of the two must be added
// to the other.
void TUIDForm::ShowInputControls() {
  LoadingIndicator->set_visible(false);
  StatusLabel->set_visible(false);
  LoadingAnimator->Stop();
  for (auto* e : {LoginUserEdit, LoginPasswordEdit}) e->set_visible(true);
  for (auto* e : RegisterEdits) e->set_visible(true);
  for (auto* e : UnlockEdits) e->set_visible(true);
  for (auto* c : InputControls) c->set_visible(true);
}

}  // namespace nelvo::settings
