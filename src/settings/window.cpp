/*
 * Holds the settings window's navigation and the control factories that its pages and the login
 * window share. The window creates its pages once and then moves through them by name: PageHistory
 * lists the names visited and PageIndex marks the current one. ShowFrame starts a fresh history,
 * PushFrame appends to it, and NextFrame and PreviousFrame step along it. Each step shows the
 * page, resizes the window around it, restarts the fade and ends in EnterFrame, which runs the
 * page's own entry code. The picture chooser and the relaunch go through replaceable calls.
 */
#include "settings/window.h"

#include <QFileDialog>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/suite.h"
#include "media/mme.h"
#include "platform/gui/screens.h"
#include "fs/fs.h"
#include "fs/remote.h"
#include "platform/shell.h"
#include "ui/kit.h"

namespace nelvo::settings {

TYOXSettingsForm* SettingsForm = nullptr;

namespace {

// Starts another copy of the running program with the given arguments. The link is resolved to the
// real path first; the error code overload keeps a failure from throwing, and the link itself then
// serves as the program path.
void DefaultRelaunch(const std::vector<std::string>& args) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::vector<std::string> argv{ec ? std::string("/proc/self/exe") : self.string()};
  // The program path stays first, as argv expects, with the caller's arguments after it in their
  // order.
  argv.insert(argv.end(), args.begin(), args.end());
  (void)platform::spawn_detached(argv);
}

WideString DefaultPictureChooser() {
  // Blocks until the dialog closes. Cancelling yields an empty path, so callers must treat empty
  // as "no choice".
  const QString file = QFileDialog::getOpenFileName(nullptr, QStringLiteral("Choose your avatar"), QString(),
                                                    QStringLiteral("Pictures (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"));
  return file.toStdU16String();
}

}  // namespace

// Returns a reference to the one stored call, so assigning to the result replaces the chooser for
// later callers until ResetAvatarPictureChooser. The default is set on first use.
PictureChooserCall& AvatarPictureChooser() {
  static PictureChooserCall call = DefaultPictureChooser;
  return call;
}

void ResetAvatarPictureChooser() { AvatarPictureChooser() = DefaultPictureChooser; }

// Works like AvatarPictureChooser: assign to the result to replace the relaunch, and call
// ResetRelauncher to restore it.
RelaunchCall& Relauncher() {
  static RelaunchCall call = DefaultRelaunch;
  return call;
}

void ResetRelauncher() { Relauncher() = DefaultRelaunch; }

// May be nullptr when that main window does not exist, so callers check before using its position.
gui::Form* RunningMainForm() { return core::RunningAppId == 2 ? PlimetMainForm : SharedMainForm; }

// --- page helpers ------------------------------------------------------------------

TSettingsFrame::TSettingsFrame(gui::Object* owner, std::u16string_view name, std::u16string_view caption, float w,
                               float h)
    : gui::Frame(owner) {
  // The name is the page's identity: the history stores it, and FindFrame and EnterFrame compare
  // against it.
  set_name(WideString(name));
  // The caption waits in the tag string until ShowPage puts it in the window's title.
  set_tag_string(WideString(caption));
  set_size(w, h);
  set_visible(false);
  if (auto* parent = dynamic_cast<gui::Form*>(owner)) set_parent(parent);
}

ui::TYOX3DIcons* TSettingsFrame::MakeAnimator() {
  auto* a = new ui::TYOX3DIcons(20);
  a->set_owner(this);
  // Animations made here play through once instead of repeating.
  a->Loop = false;
  return a;
}

// Makes fixed-size, single-line text aligned to the top that ignores the mouse. A caller that
// wants a clickable link has to turn hit testing back on.
ui::TYOXHTMLText* MakeText(gui::Control* parent, float x, float y, float w, float h, const WideString& text,
                           std::uint32_t colour) {
  auto* t = new ui::TYOXHTMLText(parent);
  t->set_parent(parent);
  // Automatic sizing is turned off so that the width and height given below hold whatever the text
  // is.
  t->set_auto_size(false);
  t->SetFill({colour});
  t->SetURLColor(0xFF808080);
  t->set_hit_test(false);
  t->set_bounds(x, y, w, h);
  t->set_word_wrap(false);
  t->set_v_align(Qt::AlignTop);
  t->set_text(text);
  return t;
}

ui::TYOXLabel* MakeLabel(gui::Control* parent, float x, float y, const WideString& text) {
  auto* l = new ui::TYOXLabel(parent);
  ui::SetControlParent(l, parent);
  l->set_position(x, y);
  l->SetText(text);
  return l;
}

gui::Image* MakePicture(gui::Control* parent, float x, float y, float w, float h) {
  return ui::MakeFitPicture(parent, x, y, w, h);
}

ui::TYOXTransformer* MakeField(gui::Control* parent, float x, float y, float w, const WideString& placeholder) {
  auto* f = new ui::TYOXTransformer(parent);
  ui::SetControlParent(f, parent);
  f->SetKind(ui::transformer_kind::Edit);
  f->set_bounds(x, y, w, f->height() > 0 ? f->height() : 26);
  f->SetTheme(1);
  // With an empty placeholder the field keeps whatever it had by default.
  if (!placeholder.empty()) f->SetPlaceholder(placeholder);
  return f;
}

namespace {

// A check box or radio button with its caption, in the black theme.
template <class Toggle>
Toggle* make_toggle(gui::Control* parent, float x, float y, const WideString& caption) {
  auto* t = new Toggle(parent);
  ui::SetControlParent(t, parent);
  t->set_position(x, y);
  t->SetText(caption);
  // A starting theme only; ApplyControlTheme replaces it when the window's theme is applied.
  t->SetTheme(ui::TNelvo2DTheme::Black);
  return t;
}

}  // namespace

ui::TYOXCheckBox* MakeCheckBox(gui::Control* parent, float x, float y, const WideString& caption) {
  return make_toggle<ui::TYOXCheckBox>(parent, x, y, caption);
}

ui::TYOXRadioButton* MakeRadio(gui::Control* parent, float x, float y, const WideString& caption) {
  return make_toggle<ui::TYOXRadioButton>(parent, x, y, caption);
}

// Prepares a fade from 0 to 1 but gives it no parent. The caller must place it under the page to
// be faded, and can reuse the one object for each page.
gui::FloatAnimation* MakeOpenFade(gui::Object* window) {
  auto* fade = new gui::FloatAnimation(window);
  fade->set_property_name(u"Opacity");
  fade->set_start_value(0);
  fade->set_stop_value(1);
  fade->set_delay(0.1f);
  fade->set_duration(0.3f);
  fade->set_trigger(u"IsOpen=true");
  fade->set_trigger_inverse(u"IsOpen=false");
  return fade;
}

ui::TYOXButton* MakeButton(gui::Control* parent, float x, float y, float w, const WideString& caption,
                           const WideString& colour) {
  auto* b = new ui::TYOXButton(parent);
  ui::SetControlParent(b, parent);
  // The height is fixed at 33; only the width is the caller's choice.
  b->set_bounds(x, y, w, 33);
  b->SetText(caption);
  b->SetColor(colour);
  return b;
}

// Walks the control tree below root and gives each themed control the value that suits the glass:
// 1 on white glass, 0 otherwise. The root itself is not changed, only what lies under it.
void ApplyControlTheme(gui::Control& root, ui::TNelvo2DTheme glass) {
  const std::uint8_t t = glass == ui::TNelvo2DTheme::White ? 1 : 0;
  for (gui::Object* o : root.children()) {
    if (auto* slider = dynamic_cast<ui::TYOXProgressSlider*>(o)) {
      slider->SetTheme(t);
    } else if (auto* box = dynamic_cast<ui::TYOXCheckBox*>(o)) {
      box->SetTheme(static_cast<ui::TNelvo2DTheme>(t));
    } else if (auto* radio = dynamic_cast<ui::TYOXRadioButton*>(o)) {
      radio->SetTheme(static_cast<ui::TNelvo2DTheme>(t));
    } else if (auto* field = dynamic_cast<ui::TYOXTransformer*>(o)) {
      // Documents stay dark on white in both schemes.
      field->SetTheme(field->Kind == ui::transformer_kind::Panel ? 1 : t);
      // A field's inner parts are its own business, so the walk does not descend into it and
      // cannot override what its SetTheme chose.
      continue;
    }
    // Sliders, check boxes and radio buttons are descended into as well, as are plain containers,
    // so nested controls are reached at any depth.
    if (auto* c = dynamic_cast<gui::Control*>(o)) ApplyControlTheme(*c, glass);
  }
}

// A null field is ignored. LeaveField runs after SetText so that it works on the new text.
void SetFieldText(ui::TYOXTransformer* field, const WideString& text) {
  if (field == nullptr) return;
  field->SetText(text);
  field->LeaveField(field);
}

// Builds a scrolling document: a Panel field supplies the surface and scroll bar, and a content
// view placed on the surface draws the text. SetViewHtml and ScrollViewTop later find that view
// among the surface's children.
ui::TYOXTransformer* MakeTextView(gui::Control* parent, float x, float y, float w, float h) {
  auto* panel = new ui::TYOXTransformer(parent);
  ui::SetControlParent(panel, parent);
  panel->SetKind(ui::transformer_kind::Panel);
  panel->set_bounds(x, y, w, h);
  panel->SurfaceColour = 0xFFFFFFFF;
  if (panel->Surface != nullptr) panel->Surface->set_fill(Qt::white);
  if (panel->ScrollBar != nullptr) panel->ScrollBar->SetParams(0, 0, 0, 64, 16);
  panel->on_mouse_wheel = [panel](gui::Control&, Qt::KeyboardModifiers, int delta, bool& handled) {
    if (panel->ScrollBar == nullptr) return;
    // A negative delta moves 16 down the document, and anything else 16 up. The position is read
    // back afterwards, so the content follows what the bar accepted rather than what was asked
    // for.
    panel->ScrollBar->SetPosition(panel->ScrollBar->Position + (delta < 0 ? 16 : -16));
    std::int32_t p = panel->ScrollBar->Position;
    panel->ScrollContent(panel, p);
    handled = true;
  };
  auto* view = new ui::TContentView(panel->Surface);
  view->set_parent(panel->Surface);
  // The view is 12 narrower than the panel: a width of 400 leaves 388 for the text.
  view->set_bounds(0, 0, w - 12, h);
  return panel;
}

void SetViewHtml(ui::TYOXTransformer& panel, const WideString& html) {
  if (panel.Surface == nullptr) return;
  for (gui::Object* c : panel.Surface->children()) {
    if (auto* view = dynamic_cast<ui::TContentView*>(c)) {
      view->SetHtml(html);
      // The height is measured only after the new HTML is in, since it depends on that text.
      const float h = view->DocumentHeight();
      // The view is never shorter than the panel: a document 120 high in a panel 300 high gets a
      // view of 300, while one 900 high gets 900.
      view->set_height(std::max(h, panel.height()));
      if (panel.ScrollBar != nullptr) panel.ScrollBar->SetMax(static_cast<std::int32_t>(std::nearbyint(h)));
    }
  }
}

// Resets three places that each hold a scroll position: the bar, the panel's content and the
// view's own offset. Leaving one out would let them disagree.
void ScrollViewTop(ui::TYOXTransformer& panel) {
  if (panel.ScrollBar == nullptr) return;
  panel.ScrollBar->SetPosition(0);
  std::int32_t p = 0;
  panel.ScrollContent(&panel, p);
  if (panel.Surface != nullptr) {
    for (gui::Object* c : panel.Surface->children()) {
      if (auto* view = dynamic_cast<ui::TContentView*>(c)) view->SetVerticalOffset(0);
    }
  }
}

// --- the window --------------------------------------------------------------------

TYOXSettingsForm::TYOXSettingsForm() : ui::TNelvo2DForm(nullptr) {
  ui::InitializeNelvo2D();
  set_caption(u"Settings");
  set_size(596, 412);
  // The pages are built before the styler so that the glass can take them into its body;
  // navigation later searches for them there.
  BuildFrames();
  DialogStyler = new ui::TYOXDialogStyler(this, true);
  DialogStyler->OnLeftArrowClick = [this](gui::Object*) {
    // Checks the flag kept by SetBackArrow, so a click counts only while the arrow is meant to be
    // shown.
    if (m_back_shown) PreviousFrame();
  };
  InOpacityFloatAnimation = MakeOpenFade(this);
  WindowTimer = new gui::Timer(this);
  WindowTimer->set_interval(3);
  // Both timers are created stopped, so opening the window alone starts no periodic work.
  WindowTimer->set_enabled(false);
  RemoteServicesTimer = new gui::Timer(this);
  RemoteServicesTimer->set_interval(1000);
  RemoteServicesTimer->set_enabled(false);
  RemoteServicesTimer->on_timer = [this](gui::Timer&) { RemoteServicesTimerTick(); };
  WirePages();
  // The first window keeps the global; a second one created meanwhile does not replace it.
  if (SettingsForm == nullptr) SettingsForm = this;
}

TYOXSettingsForm::~TYOXSettingsForm() {
  // The hooks into the file layer are cleared before anything is torn down, so a connection event
  // cannot arrive halfway through.
  fs::set_host_key_confirm(nullptr);
  if (fs::g_fs != nullptr) fs::g_fs->on_connect_state = nullptr;
  // The pending adapter and the uninstall rows are released while the pages still exist; the loop
  // below then deletes the pages along with the other components.
  DropConfiguredAdapter();
  FreeUninstallRows();
  while (!components().empty()) delete components().back();
  if (SettingsForm == this) SettingsForm = nullptr;
}

// The window owns each page and keeps it for its whole life. Navigation only changes which one is
// visible, so the state in a page's controls survives leaving it.
void TYOXSettingsForm::BuildFrames() {
  WelcomeFrame = new TWelcomeFrame(this);
  ProfilePasswordFrame = new TProfilePasswordFrame(this);
  ProfileEditFrame = new TProfileEditFrame(this);
  AudioSettingsFrame = new TAudioSettingsFrame(this);
  BackgroundSettingsFrame = new TBackgroundSettingsFrame(this);
  GraphicsRenderingFrame = new TGraphicsRenderingFrame(this);
  VideoSettingsFrame = new TVideoSettingsFrame(this);
  StorageFrame = new TStorageFrame(this);
  RemoteServicesFrame = new TRemoteServicesFrame(this);
  TwoKeyCredentialsFrame = new TTwoKeyCredentialsFrame(this);
  ThreeKeysCredentialsFrame = new TThreeKeysCredentialsFrame(this);
  RemoteServicesConfigurationFrame = new TRemoteServicesConfigurationFrame(this);
  UpdateConfigureFrame = new TUpdateConfigureFrame(this);
  UpdateUninstallFrame = new TUpdateUninstallFrame(this);
  NelvoFrame = new TNelvoFrame(this);
  NelvoAboutFrame = new TNelvoAboutFrame(this);
  NelvoContactFrame = new TNelvoContactFrame(this);
  NelvoPrivacyPolicyFrame = new TNelvoPrivacyPolicyFrame(this);
}

// Looks through the window's own components first and then through the glass body. Before the
// styler exists, only the first search runs. An unknown name gives nullptr.
TSettingsFrame* TYOXSettingsForm::FindFrame(const WideString& name) const {
  for (gui::Object* c : components()) {
    if (auto* f = dynamic_cast<TSettingsFrame*>(c); f != nullptr && f->name() == name) return f;
  }
  // The glass took the frames into its body; they stay components of the window.
  if (DialogStyler != nullptr && DialogStyler->Body != nullptr) {
    for (gui::Object* c : DialogStyler->Body->children()) {
      if (auto* f = dynamic_cast<TSettingsFrame*>(c); f != nullptr && f->name() == name) return f;
    }
  }
  return nullptr;
}

// Gives nullptr while PageIndex lies outside the history, which ShowFrame brings about briefly
// during its switch.
TSettingsFrame* TYOXSettingsForm::CurrentFrame() const {
  if (PageIndex < 0 || PageIndex >= static_cast<std::int32_t>(PageHistory.size())) return nullptr;
  return FindFrame(PageHistory[static_cast<std::size_t>(PageIndex)]);
}

void TYOXSettingsForm::SetBackArrow(bool shown) {
  // The flag and the arrow change together here; the click handler trusts the flag.
  m_back_shown = shown;
  if (shown) DialogStyler->ShowLeftArrow();
  else DialogStyler->HideLeftArrow();
}

// Leaves the page visible but fully transparent, with the fade disabled. The caller must enable
// the fade afterwards or the page stays unseen, and must also hide the other pages.
void TYOXSettingsForm::ShowPage(TSettingsFrame* frame) {
  DialogStyler->SetCaption(frame->tag_string());
  InOpacityFloatAnimation->set_enabled(false);
  frame->set_opacity(0);
  frame->set_visible(true);
  frame->set_x(20);
  // The fade acts on its parent, so it has to move to the new page before it is enabled again.
  InOpacityFloatAnimation->set_parent(frame);
}

// Resizes the window to the page plus 96 across and 124 down, keeping its centre. A page of 500 by
// 288 in a window of 256 by 256 gives 596 by 412, so the left edge moves by -170 and the top by
// -78.
void TYOXSettingsForm::FitTo(TSettingsFrame* frame) {
  const float w = gui::round_even(frame->width() + 96);
  const float h = gui::round_even(frame->height() + 124);
  const int dl = static_cast<int>(gui::round_even((static_cast<float>(width()) - w) / 2));
  const int dt = static_cast<int>(gui::round_even((static_cast<float>(height()) - h) / 2));
  set_bounds(left() + dl, top() + dt, static_cast<int>(w), static_cast<int>(h));
  // A larger page grows the window around its centre: it stays on screen.
  ui::KeepInsideScreen(*this);
}

// Opens the window on one page with a new history, so there is nothing to go back to. An unknown
// name still opens the window, without running any entry code.
void TYOXSettingsForm::ShowFrame(const WideString& name, std::uint8_t theme) {
  PageHistory.assign(1, name);
  // Points past the single entry until the page is in place, so CurrentFrame answers nullptr
  // meanwhile; both branches below set it to 0.
  PageIndex = 1;
  ui::StopAllAnimations();
  InOpacityFloatAnimation->set_enabled(false);
  TSettingsFrame* found = FindFrame(PageHistory[0]);
  if (found != nullptr) {
    ShowPage(found);
    set_size(256, 256);
    PageIndex = 0;
    FitTo(found);
    // One page shows at a time, whatever was visible before.
    for (gui::Object* c : DialogStyler->Body->children()) {
      if (auto* f = dynamic_cast<TSettingsFrame*>(c); f != nullptr && f != found) f->set_visible(false);
    }
  } else {
    PageIndex = 0;
  }
  // Enabled only once the page is its parent and has opacity 0.
  InOpacityFloatAnimation->set_enabled(true);
  if (found != nullptr) EnterFrame(found);
  if (gui::Form* m = RunningMainForm()) {
    // Centring comes after FitTo because it needs the final width and height; the position FitTo
    // left is overwritten.
    set_position(m->left() + m->width() / 2 - width() / 2, m->top() + m->height() / 2 - height() / 2);
  } else {
    const QRect area = gui::Screens::current().primary().available;
    set_position(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
  ui::KeepInsideScreen(*this);
  // Theme 1 gives black glass and any other value white.
  DialogStyler->SetTheme(theme == 1 ? ui::TNelvo2DTheme::Black : ui::TNelvo2DTheme::White);
  // Runs after EnterFrame, so controls that the entry code adds to a page are themed as well.
  for (gui::Object* c : DialogStyler->Body->children()) {
    if (auto* f = dynamic_cast<TSettingsFrame*>(c)) ApplyControlTheme(*f, DialogStyler->Theme);
  }
  ShowForm();
  ResetLink(u"");
}

// Called when stepping forward or back, so the camera does not go on running behind another page.
// The preview is hidden first, and so is gone even if stopping the capture throws.
void TYOXSettingsForm::StopWebcam() {
  try {
    if (ProfileEditFrame->WebcamPreview != nullptr) ProfileEditFrame->WebcamPreview->set_visible(false);
    if (media::g_mme != nullptr && media::g_mme->video_converter() != nullptr) media::g_mme->stop_video_capture();
  } catch (...) {
    // Navigation goes on whatever the capture device says.
  }
}

// At the end of the history no page changes and no entry code runs, but animations and the webcam
// are stopped all the same.
void TYOXSettingsForm::NextFrame() {
  ui::StopAllAnimations();
  StopWebcam();
  InOpacityFloatAnimation->set_enabled(false);
  TSettingsFrame* found = nullptr;
  if (PageIndex < static_cast<std::int32_t>(PageHistory.size()) - 1) {
    // Bound before the loop, so raising PageIndex inside it does not change the name being looked
    // for.
    const WideString& next = PageHistory[static_cast<std::size_t>(PageIndex + 1)];
    for (gui::Object* c : DialogStyler->Body->children()) {
      auto* f = dynamic_cast<TSettingsFrame*>(c);
      if (f == nullptr) continue;
      // One pass both shows the wanted page and hides the visible others, wherever they stand in
      // the body's list.
      if (found == nullptr && f->name() == next) {
        found = f;
        ShowPage(f);
        ++PageIndex;
        FitTo(f);
      } else if (f->visible()) {
        f->set_visible(false);
      }
    }
    InOpacityFloatAnimation->set_enabled(true);
  }
  if (found != nullptr) EnterFrame(found);
}

void TYOXSettingsForm::PreviousFrame() {
  // On the first page nothing happens at all, not even the webcam stop.
  if (PageIndex <= 0) return;
  ui::StopAllAnimations();
  StopWebcam();
  InOpacityFloatAnimation->set_enabled(false);
  const WideString& previous = PageHistory[static_cast<std::size_t>(PageIndex - 1)];
  TSettingsFrame* found = nullptr;
  for (gui::Object* c : DialogStyler->Body->children()) {
    auto* f = dynamic_cast<TSettingsFrame*>(c);
    if (f == nullptr) continue;
    if (found == nullptr && f->name() == previous) {
      found = f;
      ShowPage(f);
      // The history keeps its later entries, so NextFrame can return to the page just left until
      // PushFrame cuts them off.
      --PageIndex;
      FitTo(f);
    } else if (f->visible()) {
      f->set_visible(false);
    }
  }
  InOpacityFloatAnimation->set_enabled(true);
  if (found != nullptr) EnterFrame(found);
}

void TYOXSettingsForm::PushFrame(const WideString& name) {
  // The entries after the current one are left behind: the history goes on
  // from here.
  PageHistory.resize(static_cast<std::size_t>(PageIndex) + 1);
  PageHistory.push_back(name);
  // Set one before the new entry because NextFrame does the last step. With A, B, C and index 1,
  // pushing D cuts the list to A, B, makes it A, B, D, leaves the index at 1, and NextFrame raises
  // it to 2.
  PageIndex = static_cast<std::int32_t>(PageHistory.size()) - 2;
  NextFrame();
}

// Needs PageIndex already updated, since the back arrow depends on it: hidden at 0, shown
// otherwise. A page without a branch, such as VideoSettingsFrame, just gets its arrows set.
void TYOXSettingsForm::EnterFrame(TSettingsFrame* frame) {
  SetBackArrow(PageIndex != 0);
  // Hidden before the page's entry code runs, so an entry method that wants the right arrow can
  // still show it.
  DialogStyler->HideRightArrow();
  const WideString& n = frame->name();
  if (n == u"WelcomeFrame") WelcomeFrameEnter();
  else if (n == u"ProfilePasswordFrame") ProfilePasswordFrameEnter();
  else if (n == u"ProfileEditFrame") ProfileEditFrameEnter();
  else if (n == u"AudioSettingsFrame") AudioSettingsFrameEnter();
  else if (n == u"BackgroundSettingsFrame") BackgroundSettingsFrameEnter();
  else if (n == u"GraphicsRenderingFrame") GraphicsRenderingFrameEnter();
  else if (n == u"StorageFrame") StorageFrameEnter();
  else if (n == u"RemoteServicesFrame") RemoteServicesFrameEnter();
  else if (n == u"TwoKeyCredentialsFrame" || n == u"ThreeKeysCredentialsFrame") {
  } else if (n == u"RemoteServicesConfigurationFrame") RemoteServicesConfigurationFrameEnter();
  // Only the configuration page lays the service form out: entering another
  // page while a service is pending leaves the adapter as the form left it.
  if (ConfiguredAdapter != nullptr && n == u"RemoteServicesConfigurationFrame") {
    // Comes after the configuration page's own entry code, so the form is laid out on a page that
    // is already prepared.
    LayoutServiceForm();
    return;
  }
  if (n == u"UpdateConfigureFrame") UpdateConfigureFrameEnter();
  else if (n == u"UpdateUninstallFrame") UpdateUninstallFrameEnter();
  else if (n == u"NelvoFrame") NelvoFrameEnter();
  else if (n == u"NelvoAboutFrame") NelvoAboutFrameEnter();
  else if (n == u"NelvoContactFrame") NelvoContactFrameEnter();
  else if (n == u"NelvoPrivacyPolicyFrame") NelvoPrivacyPolicyFrameEnter();
}

}  // namespace nelvo::settings
