/*
 * Shows the kit's modal message boxes with one reused form and a manager that refills it for each
 * request. ShowKind stores the kind in CurrentBoxKind and ShowBox does the rest: it drops the
 * previous box's controls, measures the message, creates check boxes and buttons, lays them out,
 * then blocks until the form is closed. The form's handlers leave the answer in the form's tag, a
 * button's index or -1, and set Closed; ShowBox reads both after the blocking run. LayoutBox reads
 * the global kind and form, so these must be set before it runs.
 */
#include "ui/infobox.h"

#include <QFontMetricsF>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <variant>

#include "core/clock.h"
#include "core/util.h"
#include "platform/gui/application.h"
#include "ui/focus.h"
#include "ui/glass.h"
#include "ui/seams.h"

namespace nelvo::ui {

// Set by ShowKind and read later by ShowBox, LayoutBox and FormClose, so a direct ShowBox call
// takes the look, sound and icon of the kind set last.
TInfoBoxKind CurrentBoxKind = kPlainBox;
// The form's destructor sets this back to null, so code that reaches the form through it tests for
// null first.
TInfoBoxForm* InfoBoxForm = nullptr;
TInfoBoxManager* InfoBoxManager = nullptr;

namespace {

// The bitmap is loaded before the bounds are set because its pixel size becomes the control's
// size. Stretched pieces get their final length in FormResize. The form owns the picture.
gui::Image* MakePicture(TInfoBoxForm& form, const WideString& name, float x, float y, bool stretched) {
  auto* img = new gui::Image(&form);
  img->set_parent(&form);
  img->set_hit_test(false);
  img->set_smooth(false);
  LoadResourceImage(*img, name);
  img->set_bounds(x, y, img->bitmap_size().width(), img->bitmap_size().height());
  if (stretched) img->set_wrap_mode(gui::WrapMode::stretch);
  return img;
}

// The button takes no focus, so a click on it leaves the default box button focused. The handler
// may hold the form by reference because the form owns the button.
TYOXAdvancedButton* MakeTitleButton(TInfoBoxForm& form, float x, float y) {
  auto* b = new TYOXAdvancedButton(&form);
  SetControlParent(b, &form);
  b->set_cursor(Qt::PointingHandCursor);
  b->TakesFocus = false;
  b->SetImage(u"app_hd_window_controls_blank");
  b->set_bounds(x, y, 20, 20);
  b->OnClick = [&form](gui::Object* s) { form.HandleTitleButton(s); };
  return b;
}

// Blanks and control characters around a caption go, as the platform's trim
// does.
WideString Trim(std::u16string_view s) {
  // a and b bound the part that is kept: for " Ok " they end at 1 and 3, which gives "Ok". The a <
  // b test stops both loops on a text of blanks only, and the result is then empty.
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] <= u' ') ++a;
  while (b > a && s[b - 1] <= u' ') --b;
  return WideString(s.substr(a, b - a));
}

// Captions up to each separator until the text is used up: "a,,b" gives
// three, "a," one, "" none.
std::vector<WideString> SplitCaptions(const WideString& text, char16_t separator) {
  std::vector<WideString> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(separator, pos);
    if (end == WideString::npos) end = text.size();
    out.push_back(Trim(std::u16string_view(text).substr(pos, end - pos)));
    // Steps over the separator. For "a," this makes pos 2, the text's length, so the loop ends
    // without an empty last entry; for "a,,b" the second piece starts and ends at 2 and comes out
    // empty.
    pos = end + 1;
  }
  return out;
}

// Nothing is put in place of a removed break: "one\r\ntwo" becomes "onetwo". A message that needs
// a line break has to carry a <BR> tag.
WideString WithoutLineBreaks(const WideString& text) {
  WideString out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c != u'\r' && c != u'\n') out += c;
  }
  return out;
}

// The message's size as laid out within its current width (it wraps).
void FitMessage(TYOXHTMLText& text) {
  // The current width is the input of the measurement and is overwritten by its result, so callers
  // set the width they want to wrap at first. The height is never read.
  const float wrap_width = text.width();
  float w = 0;
  float h = 0;
  if (text.IsMarkup()) {
    // The canvas gets no painter, which measuring does not need. The rectangle is 1e6 high so that
    // height does not limit the layout.
    THtmlCanvas canvas;
    canvas.Font = gui::make_font(text.style());
    canvas.FillColor = text.Fill().Color;
    THtmlRenderOptions options;
    options.WordWrap = text.word_wrap();
    const THtmlRenderResult r = RenderHtml(canvas, text.text(), QRectF(0, 0, wrap_width, 1e6), THtmlRenderMode::Measure,
                                           -1, -1, options);
    w = r.Width;
    h = r.Height;
  } else {
    const QFontMetricsF metrics(gui::make_font(text.style()));
    const QString s = gui::to_qstring(text.text());
    if (text.word_wrap()) {
      const QRectF r = metrics.boundingRect(QRectF(0, 0, wrap_width, 1e6), Qt::TextWordWrap, s);
      w = static_cast<float>(r.width());
      h = static_cast<float>(r.height());
    } else {
      w = static_cast<float>(metrics.horizontalAdvance(s));
      h = static_cast<float>(metrics.height());
    }
  }
  // Rounded up, since a control a fraction narrower than its text could wrap once more or cut off
  // the last line.
  text.set_size(std::ceil(w), std::ceil(h));
}

float Round(float v) { return gui::round_even(v); }

}  // namespace

// The fields are caption, icon folder, sound setting and sound. An empty folder means no icon, and
// an empty setting or sound means silence, so an unknown kind gives a silent box without caption
// or icon.
TInfoBoxKindLook InfoBoxKindLook(TInfoBoxKind Kind) {
  switch (Kind) {
    case kPlainBox:
      return {u"Information", u"", "", u""};
    case kInformationBox:
      // An information box reads its setting, but no sound is named for it.
      return {u"Information", u"nelvo128", "audio_infobox_information", u""};
    case kConfirmationBox:
      return {u"Confirmation", u"question128", "audio_infobox_question", u"question"};
    case kWarningBox:
      return {u"Warning", u"warning128", "audio_infobox_warning", u"warning"};
    case kErrorBox:
      return {u"Error", u"error128", "audio_infobox_error", u"error"};
    default:
      return {};
  }
}

// ---- TInfoBoxForm

TInfoBoxForm::TInfoBoxForm(gui::Object* AOwner) : TNelvo2DForm(AOwner) {
  set_name(u"InfoBoxForm");
  set_caption(u"InfoBox");
  set_fill(Qt::transparent);
  // A key counts only when it went down and came up in this form. The release of a Return that was
  // pressed in the window below therefore does not answer a box that has just opened.
  on_key_down = [this](gui::Form&, int key, QChar, Qt::KeyboardModifiers) { PressedKey = key; };
  on_key_up = [this](gui::Form&, int key, QChar, Qt::KeyboardModifiers) {
    if (key != PressedKey) return;
    PressedKey = 0;
    HandleKey(key);
  };

  TopLeft = MakePicture(*this, u"ib_top_left", 0, 0, false);
  TopMiddle = MakePicture(*this, u"ib_top_middle", 26, 0, true);
  TopRight = MakePicture(*this, u"ib_top_right", 0, 0, false);
  BottomLeft = MakePicture(*this, u"ib_botom_left", 0, 0, false);
  BottomMiddle = MakePicture(*this, u"ib_botom_middle", 26, 0, true);
  BottomRight = MakePicture(*this, u"ib_botom_right", 0, 0, false);
  CentreLeft = MakePicture(*this, u"ib_center_left", 0, 61, true);
  CentreRight = MakePicture(*this, u"ib_center_right", 0, 61, true);
  HeaderLeft = MakePicture(*this, u"ib_header_left", 36, 13, false);
  HeaderMiddle = MakePicture(*this, u"ib_header_middle", 0, 0, true);
  HeaderRight = MakePicture(*this, u"ib_header_right", 0, 0, false);
  // The caption is a child of HeaderLeft but runs across the whole header, so HeaderLeft must lie
  // above the middle and right pieces or they would cover the text.
  HeaderLeft->bring_to_front();

  TitleMinimizeButton = MakeTitleButton(*this, 11, 18);
  TitleCloseButton = MakeTitleButton(*this, 0, 18);
  TitleCloseButton->SetHoverImage(u"app_hd_window_controls_red");
  TitleCloseButton->SetHint(0, u"Close");
  ApplyTitleLook();

  CaptionText = new TYOXHTMLText(this);
  CaptionText->set_parent(HeaderLeft);
  CaptionText->set_position(2, 0);
  CaptionText->set_word_wrap(false);
  CaptionText->set_h_align(Qt::AlignLeft);
  CaptionText->set_v_align(Qt::AlignVCenter);
  CaptionText->set_hit_test(false);
  gui::TextStyle caption_style = CaptionText->style();
  caption_style.family = QStringLiteral("Arial");
  caption_style.pixel_size = 15;
  CaptionText->set_style(caption_style);
  CaptionText->SetFill(TYOXFill{0xFF6B90B6});

  ContentPanel = new gui::Rectangle(this);
  ContentPanel->set_parent(this);
  ContentPanel->set_bounds(16, 55, 128, 128);
  ContentPanel->set_fill(QColor::fromRgba(0xFFFFFFFF));
  ContentPanel->set_stroke(Qt::transparent, 0);
  ContentPanel->set_hit_test(false);

  IconImage = new gui::Image(this);
  IconImage->set_parent(ContentPanel);
  IconImage->set_size(128, 128);
  IconImage->set_hit_test(false);
  IconSprites = new TYOX3DIcons(20);
  IconSprites->set_owner(this);

  MessageText = new TYOXHTMLText(this);
  MessageText->set_parent(ContentPanel);
  MessageText->set_word_wrap(true);
  MessageText->set_hit_test(false);
  MessageText->SetFill(TYOXFill{0xFFA5A5A5});

  CheckBoxPanel = new gui::Layout(this);
  CheckBoxPanel->set_parent(ContentPanel);
  ContentPanel->bring_to_front();

  on_resize = [this](gui::Form&) { FormResize(); };
  on_close = [this](gui::Form&) { FormClose(); };
  WatchWindow(*this, [this] { StartWindowDrag(); }, {});
  // The size for a panel 250 wide and 128 high with the margins of 40 and 80 that ShowBox adds.
  set_size(290, 208);
}

// The global is cleared so that the manager finds null and not a deleted form. The handlers go
// too, so that a resize or close during teardown cannot reach members that are being destroyed.
TInfoBoxForm::~TInfoBoxForm() {
  if (InfoBoxForm == this) InfoBoxForm = nullptr;
  on_resize = nullptr;
  on_close = nullptr;
  // The sprite player goes before the picture it plays into.
  delete IconSprites;
  IconSprites = nullptr;
}

// Run again for each box, because the form is reused and MinimizeCloses can differ from one box to
// the next.
void TInfoBoxForm::ApplyTitleLook() {
  if (MinimizeCloses) {
    TitleMinimizeButton->SetHoverImage(u"app_hd_window_controls_red");
    TitleMinimizeButton->SetHint(2, u"Close");
  } else {
    TitleMinimizeButton->SetHoverImage(u"app_hd_window_controls_yellow");
    TitleMinimizeButton->SetHint(2, u"Minimize");
  }
}

// Fits the frame to the window; right-hand pieces are placed first because the stretched middles
// are sized from them. At 290 by 208 the right corners start at x 264 and the bottom row at y 149.
// The header ends at 290 - 36 - 4 = 250, so its middle runs from 62 for 250 - 26 - 62 = 162.
void TInfoBoxForm::FormResize() {
  const float cw = static_cast<float>(width());
  const float ch = static_cast<float>(height());
  TopRight->set_position(cw - 26, 0);
  TopMiddle->set_width(TopRight->x() - TopLeft->width());
  BottomLeft->set_y(ch - 59);
  BottomRight->set_position(cw - 26, ch - 59);
  BottomMiddle->set_y(ch - 59);
  BottomMiddle->set_width(BottomRight->x() - BottomLeft->width());
  CentreLeft->set_height(ch - (TopMiddle->height() + BottomMiddle->height()));
  CentreRight->set_bounds(cw - 26, CentreLeft->y(), CentreLeft->width(), CentreLeft->height());
  HeaderMiddle->set_position(HeaderLeft->x() + 26, HeaderLeft->y());
  HeaderRight->set_position(cw - HeaderRight->width() - HeaderLeft->x() - 4, HeaderLeft->y());
  HeaderMiddle->set_width(HeaderRight->x() + HeaderRight->width() - 26 - (HeaderLeft->x() + 26));
  TitleCloseButton->set_position(cw - 34, TitleMinimizeButton->y());
  CaptionText->set_size(HeaderRight->x() + HeaderRight->width() - HeaderLeft->x() - CaptionText->x(),
                        HeaderLeft->height());
}

// The button's tag is its index in the caption list, so the second button answers 1. The tag is
// stored before hiding because ShowBox takes its result from it once the blocking run ends.
void TInfoBoxForm::HandleButtonClick(gui::Object* Sender) {
  set_tag(Sender->tag());
  ClearKitFocus();
  HideForm();
  Closed = true;
}

// The close button always answers -1. The minimize button does the same when MinimizeCloses is
// set, as it is for each box from ShowKind; otherwise it only minimizes the window.
void TInfoBoxForm::HandleTitleButton(gui::Object* Sender) {
  if (Sender == TitleCloseButton || (Sender == TitleMinimizeButton && MinimizeCloses)) {
    set_tag(-1);
    HideForm();
    Closed = true;
  } else if (Sender == TitleMinimizeButton) {
    widget()->showMinimized();
  }
}

void TInfoBoxForm::HandleKey(int key) {
  if (!visible() || Closed) return;
  if (key == Qt::Key_Escape) {
    HandleTitleButton(TitleCloseButton);
  } else if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
    // The focus manager may point at a control of another kind or in another window, so only an
    // enabled button of this form is pressed. With a check box focused, these keys do nothing
    // here.
    auto* button = FocusManager != nullptr ? dynamic_cast<TYOXButton*>(FocusManager->FocusedControl()) : nullptr;
    if (button != nullptr && button->form() == this && button->enabled()) HandleButtonClick(button);
  }
}

// Closed tells whether a box button or title button has already settled the answer; in that case
// the tag is left alone and the focus is not handed back here.
void TInfoBoxForm::FormClose() {
  if (CurrentBoxKind != kPlainBox && IconSprites != nullptr && IconSprites->IsPlaying()) IconSprites->Stop();
  if (KitSounds.stop != nullptr) KitSounds.stop();
  // Closed another way than by a box button: like the title close button.
  if (!Closed) {
    set_tag(-1);
    ReturnFocusState();
    Closed = true;
  }
}

// ---- TInfoBoxManager

TInfoBoxManager::TInfoBoxManager() {
  // Sprite frames that cannot be read are reported in an error box over the
  // program's main window.
  SpriteErrorBox = [this](const WideString& text) { Error(gui::Application::instance().main_form(), text); };
}

// The hook captures this manager, so it has to be cleared before the manager goes.
TInfoBoxManager::~TInfoBoxManager() {
  SpriteErrorBox = nullptr;
  FreeControls();
}

// Check boxes and buttons are created without an owner, so they are freed here. An entry may
// already be null, which delete accepts.
void TInfoBoxManager::FreeControls() {
  for (auto& c : CheckBoxes) delete c.get();
  for (auto& b : Buttons) delete b.get();
  CheckBoxes.clear();
  Buttons.clear();
}

// The kind has to be stored before ShowBox runs, which reads it for the sound and, through
// LayoutBox, for the icon and placement.
int TInfoBoxManager::ShowKind(gui::Form* Form, TInfoBoxKind Kind, const WideString& Message,
                              const WideString& CheckBoxCaptions, const WideString& ButtonCaptions, int ModalResult,
                              int CheckedCount) {
  CurrentBoxKind = Kind;
  return ShowBox(Form, InfoBoxKindLook(Kind).Caption, Message, CheckBoxCaptions, ButtonCaptions, ModalResult,
                 CheckedCount, true);
}

// A box without check boxes; the result is the 0-based index of the pressed button, or -1. With
// "Yes,No", No answers 1.
int TInfoBoxManager::Ask(gui::Form* Form, TInfoBoxKind Kind, const WideString& Message,
                         const WideString& ButtonCaptions, int ModalResult) {
  return ShowKind(Form, Kind, Message, u"", ButtonCaptions, ModalResult, -1);
}

void TInfoBoxManager::Information(gui::Form* Form, const WideString& Message) {
  ShowKind(Form, kInformationBox, Message, u"", u"Ok", 0, -1);
}

void TInfoBoxManager::Warning(gui::Form* Form, const WideString& Message) {
  ShowKind(Form, kWarningBox, Message, u"", u"Ok", 0, -1);
}

void TInfoBoxManager::Error(gui::Form* Form, const WideString& Message) {
  ShowKind(Form, kErrorBox, Message, u"", u"Ok", 0, -1);
}

// Returns the index of the pressed button, or -1 when the box was refused, could not be shown or
// was closed in another way. The controls stay alive after the return, until the next call or the
// manager's end, so their state can still be read.
int TInfoBoxManager::ShowBox(gui::Form* Form, const WideString& Caption, const WideString& Message,
                             const WideString& CheckBoxCaptions, const WideString& ButtonCaptions, int ModalResult,
                             int CheckedCount, bool MinimizeCloses) {
  // A box requested while another waits is refused, never shown over it.
  if (Busy) return -1;

  // Collects the ticks of the previous box as 1-based numbers in text form, so a tick on its
  // second check box gives "2". This must come before FreeControls, which deletes those boxes.
  CheckedBoxes.clear();
  for (std::size_t i = 0; i < CheckBoxes.size(); ++i) {
    if (TYOXCheckBox* c = CheckBoxes[i].get(); c != nullptr && c->Checked) {
      CheckedBoxes.push_back(utf8_to_wide(std::to_string(i + 1)));
    }
  }
  FreeControls();

  TInfoBoxForm* box = InfoBoxForm;
  if (box == nullptr) {
    core::sleep_ms(1);
    return -1;
  }

  const TInfoBoxKindLook look = InfoBoxKindLook(CurrentBoxKind);
  // The sound plays only if the kind names both a setting and a sound, both hooks are installed
  // and the setting is on.
  if (!look.SoundSetting.empty() && !look.Sound.empty() && KitSounds.play != nullptr &&
      KitSounds.setting_on != nullptr && KitSounds.setting_on(look.SoundSetting)) {
    KitSounds.play(look.Sound, false);
  }

  TYOXHTMLText& message = *box->MessageText;
  // Undoes the sizes of the previous box. LayoutBox only ever widens the panel, and FitMessage
  // wraps at the current width, so leftovers would make this box too wide or wrap its message too
  // early.
  box->ContentPanel->set_size(128, 128);
  message.set_size(1024, 16);

  box->ModalResult = ModalResult;
  box->set_caption(Caption);
  box->CaptionText->set_text(Caption);
  box->MinimizeCloses = MinimizeCloses;
  box->ApplyTitleLook();

  message.set_text(WithoutLineBreaks(Message));
  FitMessage(message);

  // A long line wraps to about half its one-line width.
  const float one_line = message.GetTextWidth();
  // Narrows the control to half the one-line width, then measures again: a message 600 wide ends
  // at 300. The height added on the way is replaced by FitMessage. A message 3000 wide was already
  // wrapped at 1024, below 1500, so the loop does not run.
  if (one_line > 400) {
    float w = message.width();
    float h = message.height();
    while (w > one_line / 2) {
      w -= 1;
      h += 1;
    }
    message.set_size(w, h);
    message.set_h_align(Qt::AlignLeft);
    message.set_v_align(Qt::AlignTop);
    FitMessage(message);
  }

  box->CheckBoxPanel->set_size(message.GetTextWidth(), 0);
  const std::vector<WideString> boxes = SplitCaptions(CheckBoxCaptions, u'|');
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    auto* c = new TYOXCheckBox();
    SetControlParent(c, box->CheckBoxPanel);
    c->SetTheme(TNelvo2DTheme::Black);
    c->SetText(boxes[i]);
    c->set_tag(static_cast<std::int64_t>(i));
    c->TakesFocus = true;
    // The panel's height so far is the next box's top. With boxes 20 high the first sits at 0, the
    // second at 24, and the panel ends at 48.
    c->set_y(box->CheckBoxPanel->height());
    // Ticks the first CheckedCount boxes: 2 ticks the first two, 0 or -1 none.
    if (static_cast<int>(i) < CheckedCount) c->SetChecked(true);
    box->CheckBoxPanel->set_height(box->CheckBoxPanel->height() + c->height() + 4);
    CheckBoxes.emplace_back(c);
  }
  const std::vector<WideString> captions = SplitCaptions(ButtonCaptions, u',');
  for (std::size_t i = 0; i < captions.size(); ++i) {
    auto* b = new TYOXButton();
    SetControlParent(b, box->ContentPanel);
    b->SetColor(u"gray");
    b->SetText(captions[i]);
    b->set_tag(static_cast<std::int64_t>(i));
    b->on_click = [box](gui::Control& s) { box->HandleButtonClick(&s); };
    b->set_width(70);
    Buttons.emplace_back(b);
  }

  // The first pass finds the panel's size. The panel is then widened to at least 250 and the form
  // sized around it, and the second pass places everything by the final measures; with one pass
  // the buttons would sit where the 128 by 128 panel put them.
  LayoutBox();
  box->ContentPanel->set_width(std::max(box->ContentPanel->width(), 250.0f));
  box->set_size(static_cast<int>(Round(box->ContentPanel->width())) + 40,
                static_cast<int>(Round(box->ContentPanel->height())) + 80);
  LayoutBox();

  // Without a form to lie over, the box is prepared but not shown.
  if (Form == nullptr) {
    core::sleep_ms(1);
    return -1;
  }

  box->Closed = false;
  Busy = true;
  box->set_tag(-1);  // anything but a box button answers -1
  // Paired with ReturnFocusState, which FormClose or the code after the blocking run calls if
  // nothing else has marked the box Closed.
  box->TakeFocusState();
  // The first button is the default: Return and Space press it until the
  // focus moves.
  if (!Buttons.empty() && FocusManager != nullptr) FocusManager->SetFocusedControl(Buttons.front().get());
  // Centres the box over Form: with Form at 100 and 800 wide, a box 290 wide starts at 100 + 400 -
  // 145 = 355.
  box->set_position(Form->left() + Form->width() / 2 - box->width() / 2,
                    Form->top() + Form->height() / 2 - box->height() / 2);
  // The form can be deleted while the blocking run handles events. Then it is not touched again
  // and the answer stays -1.
  gui::Weak<TInfoBoxForm> alive(box);
  int result = -1;
  try {
    const int code = box->run_blocking(Form);
    if (alive) {
      // The box window was shown as a child of Form's native window; it must
      // not stay one, or freeing Form would free the box's window with it.
      QWidget* w = box->widget();
      if (w->parentWidget() != nullptr) w->setParent(nullptr, w->windowFlags());
      if (!box->Closed) {
        // Ended by the program's end or hidden from outside: the window
        // below gets its controls back all the same.
        box->ReturnFocusState();
        box->Closed = true;
      }
      result = code == -1 ? -1 : static_cast<int>(box->tag());
    }
  } catch (...) {
    // Without this reset a failure in the run would leave Busy set, and each later box would be
    // refused.
    Busy = false;
    throw;
  }
  Busy = false;
  return result;
}

// Places icon, message, check boxes and buttons for one or two buttons; other counts get no
// positions here. One button puts the icon above the message, two put it at the left. It can run
// repeatedly, since the panel's height is computed afresh and its width only grows.
void TInfoBoxManager::LayoutBox() {
  TInfoBoxForm* box = InfoBoxForm;
  if (box == nullptr) return;
  gui::Rectangle& panel = *box->ContentPanel;
  gui::Image& icon = *box->IconImage;
  TYOXHTMLText& message = *box->MessageText;
  gui::Layout& checks = *box->CheckBoxPanel;
  const std::size_t n = Buttons.size();
  const TInfoBoxKind kind = CurrentBoxKind;

  for (std::size_t i = 0; i < n; ++i) {
    TYOXButton* b = Buttons[i].get();
    if (b == nullptr) continue;
    if (n == 1) {
      if (kind != kPlainBox) {
        icon.set_bounds(icon.x(), 4, 128, 128);
        icon.set_x(Round(panel.width() / 2 - icon.width() / 2 + 1));
      } else {
        icon.set_height(0);
      }
      // In a panel 250 wide, a button 70 wide lands at 125 - 35 + 2 = 92.
      b->set_x(Round(panel.width() / 2 - b->width() / 2) + 2);
    } else if (n == 2) {
      if (kind != kPlainBox) {
        icon.set_bounds(8, 8, icon.width(), 64);
      } else {
        icon.set_height(0);
      }
      // The first button goes to the left edge and the second to the right: 250 - 2 - 70 = 178.
      b->set_x(i == 0 ? 8 : Round(panel.width() - 2 - b->width()));
    }
    if (n == 1 || n == 2) b->set_y(Round(panel.height() - 32));
  }

  TYOXButton* first = n > 0 ? Buttons[0].get() : nullptr;
  const float button_h = first != nullptr ? first->height() : 0;
  if (n == 1) {
    // Stacks the parts: an icon 128 high at y 4, a message of 16 and a button of 24 give 128 + 4 +
    // 16 + 48 = 196. The second button height leaves room around the button.
    panel.set_height(icon.height() + icon.y() + message.height() + 2 * button_h + checks.height());
    if (panel.width() < message.width() + 32) panel.set_width(message.width() + 32);
  } else if (n == 2) {
    icon.set_width(icon.height());
    // Icon and text stand side by side, so only the taller of the two counts. A message 300 wide
    // beside the 64-pixel icon needs 16 + 300 + 64 = 380.
    panel.set_height(std::max(icon.height(), message.height() + checks.height()) + icon.y() + 2 * button_h);
    const float need = 2 * icon.x() + message.width() + icon.width();
    if (panel.width() < need) panel.set_width(need);
  }

  WideString folder = InfoBoxKindLook(kind).IconFolder;
  if (n == 1 && kind == kInformationBox) folder = u"nelvo256";
  if (folder.empty()) {
    // Stopping the player is not enough: the last frame of an earlier box would stay in the reused
    // picture, so it is emptied as well.
    box->IconSprites->Stop();
    icon.set_bitmap(QImage());
  } else {
    box->IconSprites->Play(&icon, folder);
  }

  if (n == 1) {
    // With the 128-pixel icon at y 4 the message starts at 128 + 8 + 6 = 142.
    message.set_position(Round(panel.width() / 2 - message.width() / 2), Round(icon.height() + 2 * icon.y()) + 6);
    if (message.height() < 20) message.set_h_align(Qt::AlignHCenter);
    message.set_v_align(Qt::AlignVCenter);
  } else if (n == 2) {
    message.set_position(Round(icon.width() + 2 * icon.x()), Round(icon.y()));
    message.set_h_align(Qt::AlignLeft);
    message.set_v_align(Qt::AlignTop);
  }
  // Has to follow the placing of the message, whose position and height it uses.
  if (n == 1 || n == 2) checks.set_position(message.x(), message.y() + message.height() + 8);
}

}  // namespace nelvo::ui
