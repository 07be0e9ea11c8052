/*
 * Builds the clickable entries of a side panel and keeps at most one highlighted per window. A
 * press runs ClearHighlight on the form's GlobalLink; the release makes the pressed link the new
 * GlobalLink and exchanges its look. AllLinks and LinkClickTick are shared across windows, while
 * the highlight itself is held by the form. Files dropped on either kind of link become items for
 * StartFileProcess. SetText does the layout as well as the text, so a change of weight or check
 * box calls it again.
 */
#include "panels/links.h"

#include <algorithm>

#include "core/clock.h"
#include "fs/file_process.h"
#include "fs/file_view.h"
#include "core/suite.h"
#include "panels/contact_tile.h"
#include "ui/label.h"
#include "ui/window.h"
#include "uid/uid.h"

namespace nelvo::ui {

namespace {

// Works on a copy of the style and writes it back only when the weight differs, so repeated enter
// and leave events do not set the style anew.
void set_bold(gui::Label& label, bool bold) {
  gui::TextStyle style = label.style();
  if (style.bold == bold) return;
  style.bold = bold;
  label.set_style(style);
}

// The right edge of the caption is rounded before the margin is added: width 52.5 at x 20 gives
// 72.5, rounded to 72, plus 1 is 73.
float link_width(const gui::Label& caption, float extra) {
  return gui::round_even(caption.width() + caption.x()) + extra;
}

}  // namespace

gui::Label* MakeLinkCaption(TNelvo2DControl& link) {
  auto* label = new gui::Label(&link);
  label->set_parent(&link);
  label->set_hit_test(false);
  gui::TextStyle style = label->style();
  style.color = QColor::fromRgba(0xFFA5A5A5);
  label->set_style(style);
  label->set_h_align(Qt::AlignLeft);
  label->set_v_align(Qt::AlignTop);
  label->set_word_wrap(false);
  // With wrapping off, the label's width follows its text; both SetText methods read that width
  // back to size the link.
  label->set_auto_size(true);
  return label;
}

// ---- T2DLink

T2DLink::T2DLink(gui::Object* AOwner, TNelvo2DForm* AOwnerForm) : TYOXAdvancedButton(AOwner) {
  // Held weakly, so the handlers test for a form that is already gone.
  OwnerForm.reset(AOwnerForm);
  Image->set_hit_test(false);
  Image->set_align(gui::Align::none);
  CaptionLabel = MakeLinkCaption(*this);
  set_hit_test(true);
  set_cursor(Qt::PointingHandCursor);
  // The whole link takes the clicks, not only its icon.
  on_mouse_down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleImageMouseDown(&s, b, k, x, y);
  };
  on_mouse_up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleImageMouseUp(&s, b, k, x, y);
  };
  on_drag_over = [this](gui::Control& s, const std::vector<WideString>& files, bool& accept) {
    TYOXAdvancedButton::HandleDragOver(s, files, accept);
  };
  on_drag_drop = [this](gui::Control& s, const std::vector<WideString>& files) { HandleDragDrop(s, files); };
  // ClearHighlight only touches controls found in this list, so a link must be entered here to
  // lose its highlight again.
  AllLinks.push_back(this);
}

T2DLink::~T2DLink() { std::erase(AllLinks, static_cast<TNelvo2DControl*>(this)); }

WideString T2DLink::GetText() const { return CaptionLabel->text(); }

// The order matters: the caption's text and the link's height are set first, because the caption's
// position and the link's width are computed from them. A caption 16 high gets y = 14 / 2 - 16 / 2
// = -1.
void T2DLink::SetText(const WideString& caption) {
  CaptionLabel->set_text(caption);
  Image->set_bounds(-8, -6, 28, 28);
  set_height(14);
  CaptionLabel->set_position(Image->width() - 8, height() / 2 - CaptionLabel->height() / 2);
  set_width(link_width(*CaptionLabel, 1));
}

void T2DLink::SetCaptionBold(bool bold) { set_bold(*CaptionLabel, bold); }

bool T2DLink::IsHighlighted() const {
  TNelvo2DForm* form = OwnerForm.get();
  return form != nullptr && form->GlobalLink.get() == this;
}

// Both names are copied first, since the first setter overwrites one of them. Pictures a (normal)
// and b (hover) become b and a, so calls must come in pairs to get back to the start.
void T2DLink::ExchangeLook(bool bold) {
  const WideString normal = TYOXAdvancedButton::ImageName;
  const WideString hover = TYOXAdvancedButton::HoverImageName;
  TYOXAdvancedButton::SetHoverImage(normal);
  TYOXAdvancedButton::SetImage(hover);
  SetCaptionBold(bold);
  // The weight can change the caption's measured width, so the same text is laid out again after
  // it.
  SetText(GetText());
}

namespace {

// Takes the highlight away from the window's link, restoring its look.
void ClearHighlight(TNelvo2DForm& form) {
  TNelvo2DControl* current = form.GlobalLink.get();
  // A control that is not in AllLinks is left as it is, and then GlobalLink and LinkClickTick stay
  // unchanged too.
  if (current == nullptr || std::find(AllLinks.begin(), AllLinks.end(), current) == AllLinks.end()) return;
  if (auto* link = dynamic_cast<T2DLink*>(current)) link->ExchangeLook(false);
  form.GlobalLink.reset();
  LinkClickTick = 0;
}

}  // namespace

void T2DLink::HandleImageMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                                   float Y) {
  if (TNelvo2DForm* form = OwnerForm.get()) ClearHighlight(*form);
  TYOXAdvancedButton::HandleImageMouseDown(Sender, Button, Shift, X, Y);
}

void T2DLink::HandleImageMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                                 float Y) {
  if (TNelvo2DForm* form = OwnerForm.get()) {
    // A path report between the press and the release may have highlighted
    // a link again: one link keeps the highlight, and a link highlighted
    // twice would exchange its pictures back.
    if (form->GlobalLink.get() != this) {
      // When A is highlighted and B is released, A gets its pictures back, B becomes GlobalLink
      // and then B's pictures are exchanged.
      ClearHighlight(*form);
      form->GlobalLink.reset(this);
      ExchangeLook(true);
    }
  }
  // Stamped after ClearHighlight, which sets the tick to 0, and also when this link already had
  // the highlight.
  LinkClickTick = core::ticks();
  TYOXAdvancedButton::HandleImageMouseUp(Sender, Button, Shift, X, Y);
}

// One animation serves both directions, so a fade still running is stopped before it gets its new
// pair of pictures.
void T2DLink::FadeHover(const WideString& from, const WideString& to) {
  HoverAnimation->stop();
  HoverAnimation->set_enabled(false);
  SetHoverAnimation(*HoverAnimation, from, to, 0, 0.2f, u"IsActive");
  HoverAnimation->start();
}

void T2DLink::HandleMouseEnter(gui::Object*) {
  SetCaptionBold(true);
  // A highlighted link already shows its hover picture as ImageName, so it gets no fade.
  if (!TYOXAdvancedButton::ImageName.empty() && !IsHighlighted()) {
    FadeHover(TYOXAdvancedButton::ImageName, TYOXAdvancedButton::HoverImageName);
  }
}

void T2DLink::HandleMouseLeave(gui::Object*) {
  if (!IsHighlighted()) SetCaptionBold(false);
  if (!TYOXAdvancedButton::HoverImageName.empty()) {
    FadeHover(TYOXAdvancedButton::HoverImageName, TYOXAdvancedButton::ImageName);
  }
}

// The destination comes from the link that received the drop, while the adapter and the drag
// source are this object's own.
void T2DLink::HandleDragDrop(gui::Control& Sender, const std::vector<WideString>& files) {
  auto* target = dynamic_cast<T2DLink*>(&Sender);
  if (target == nullptr) return;
  const auto items = DropItems(files, SourceAdapter, DragSource);
  if (items.empty()) return;
  fs::StartFileProcess(fs::TransferWindow, fs::TYOXProcessType::ptCopy, items, 0, 0, target->KeyText);
}

// ---- T2DContactLink

T2DContactLink::T2DContactLink(gui::Object* AOwner, const WideString& AUid) : TNelvo2DControl(AOwner) {
  Uid = AUid;
  Checkable = false;
  Tile = new T2DNotification(this, AUid);
  SetControlParent(Tile, this);
  Tile->SetSize(0);
  CaptionLabel = MakeLinkCaption(*this);
  set_hit_test(true);
  set_cursor(Qt::PointingHandCursor);
  on_drag_over = [this](gui::Control& s, const std::vector<WideString>& files, bool& accept) {
    HandleDragOver(s, files, accept);
  };
  on_drag_drop = [this](gui::Control& s, const std::vector<WideString>& files) { HandleDragDrop(s, files); };
  SelectBox = new TYOXCheckBox(this);
  SetControlParent(SelectBox, this);
  SelectBox->set_y(0);
  SelectBox->set_visible(false);
  SelectBox->set_width(20);
  const std::uint8_t target = core::TargetAppId;
  // Target ids 1 to 3 take the white theme; 0, 4 and above take the black one.
  SelectBox->SetTheme(target >= 1 && target <= 3 ? TNelvo2DTheme::White : TNelvo2DTheme::Black);
  SelectBox->OnChange = [this](gui::Object* s) { HandleBoxChange(s); };
}

// The children are deleted here, before the base class destructor runs.
T2DContactLink::~T2DContactLink() {
  delete SelectBox;
  SelectBox = nullptr;
  delete Tile;
  Tile = nullptr;
}

WideString T2DContactLink::GetText() const { return CaptionLabel->text(); }

// With the box (20 wide at -2) the tile starts at 18 and the caption at 38; without it the caption
// starts at 16 + 4 = 20. A caption 60.4 wide makes the link 98 + 2 = 100 or 80 + 2 = 82 wide.
void T2DContactLink::SetText(const WideString& caption) {
  CaptionLabel->set_text(caption);
  Tile->set_size(16, 16);
  set_height(14);
  if (Checkable) {
    SelectBox->set_position(-2, -1);
    Tile->set_x(SelectBox->width() + SelectBox->x());
    CaptionLabel->set_x(Tile->x() + 20);
    Tile->set_y(height() / 2 - Tile->height() / 2);
  } else {
    Tile->set_position(-2, 0);
    CaptionLabel->set_position(Tile->width() + 4, height() / 2 - CaptionLabel->height() / 2);
  }
  set_width(link_width(*CaptionLabel, 2));
  Tile->Refresh();
}

void T2DContactLink::Refresh() { Tile->Refresh(); }

// Turning the box on starts it unchecked. The layout is redone because the caption moves by 18.
void T2DContactLink::SetCheckable(bool on) {
  if (on == Checkable) return;
  Checkable = on;
  if (on) SelectBox->SetChecked(false);
  SelectBox->set_visible(on);
  SetText(GetText());
}

// Reads the box even while it is hidden: after SetCheckable(false) the last state is still
// reported.
bool T2DContactLink::IsChecked() const { return SelectBox->Checked; }

void T2DContactLink::HandleBoxChange(gui::Object* Sender) {
  if (OnCheck) OnCheck(Sender);
}

void T2DContactLink::HandleMouseEnter(gui::Object* Sender) {
  DragAutomatic = false;
  set_bold(*CaptionLabel, true);
  TNelvo2DControl::HandleMouseEnter(Sender);
}

void T2DContactLink::HandleMouseLeave(gui::Object* Sender) {
  DragAutomatic = true;
  set_bold(*CaptionLabel, false);
  TNelvo2DControl::HandleMouseLeave(Sender);
}

void T2DContactLink::HandleDragOver(gui::Control&, const std::vector<WideString>&, bool& accept) {
  // Overwrites whatever accept held. The null test must stay ahead of the profile_open read.
  accept = !KeyText.empty() && uid::g_uid != nullptr && uid::g_uid->profile_open;
}

void T2DContactLink::HandleDragDrop(gui::Control&, const std::vector<WideString>& files) {
  // Every item takes the drag source's adapter: without a source there is
  // nothing to share from.
  if (DragSource == nullptr) return;
  const auto items = DropItems(files, DragSource->Adapter(), DragSource);
  if (items.empty()) return;
  fs::StartFileProcess(fs::TransferWindow, fs::TYOXProcessType::ptShare, items, 0, 0, KeyText);
}

}  // namespace nelvo::ui
