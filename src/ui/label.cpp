#include "ui/label.h"

namespace nelvo::ui {

namespace {

// Stands in for the mini-HTML control where its maker is not installed:
// markup (a closing tag, "/>" or "<BR>") is shown with every "<...>" run
// left out; links are never reported.
class PlainHtmlText : public gui::Text, public KitHtmlTextSeam {
 public:
  explicit PlainHtmlText(gui::Object* owner) : gui::Text(owner) {}

  void SetHtmlText(const WideString& text) override { set_text(text); }
  WideString GetHtmlText() const override { return text(); }
  // Markup reports 2 more than the measured text, so a control sized by it is slightly wider.
  float GetTextWidth() override { return IsMarkup() ? text_width() + 2 : text_width(); }
  WideString GetPlainText() override { return IsMarkup() ? Stripped() : text(); }
  void SetURLColor(std::uint32_t) override {}
  void SetAnchorClick(std::function<void(gui::Object*, const WideString&)>) override {}

 protected:
  QString display_text() const override { return gui::to_qstring(IsMarkup() ? Stripped() : text()); }

 private:
  // A lone "<" is not enough: "a < b" and even "<b>x" count as plain text and are shown whole.
  bool IsMarkup() const {
    const WideString& t = text();
    if (t.find(u"</") != WideString::npos || t.find(u"/>") != WideString::npos) return true;
    WideString upper = t;
    for (auto& c : upper) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return upper.find(u"<BR>") != WideString::npos;
  }
  // Every run from a "<" to the next ">" removed; an unclosed "<" and what
  // follows it stay.
  WideString Stripped() const {
    // "<b>Hi</b>" loses "<b>" in the first pass; the second moves "Hi" to `out` and drops "</b>",
    // which leaves `rest` empty.
    WideString rest = text();
    WideString out;
    for (;;) {
      const std::size_t a = rest.find(u'<');
      const std::size_t b = rest.find(u'>');
      if (a == WideString::npos || b == WideString::npos || b <= a) break;
      out += rest.substr(0, a);
      rest.erase(0, b + 1);
    }
    return out + rest;
  }
};

const WideString kFontOpen = u"<font color=\"";
const WideString kFontClose = u"</font>";

WideString GreyWrapped(const WideString& caption) { return kFontOpen + u"#A5A5A5\">" + caption + kFontClose; }

// Caption node of a check box or radio button: leading, vertically centred
// at (20, -1), 16 high, no word wrap, no hits.
gui::Text* MakeCaption(gui::Control* box) {
  // The left 20 hold the 16 wide mark and a gap of 4. With hits off, a click on the caption goes
  // to the box, which has the same handlers as the marks.
  gui::Text* c = MakeKitHtmlText(box);
  c->set_h_align(Qt::AlignLeft);
  c->set_v_align(Qt::AlignVCenter);
  c->set_bounds(20, -1, c->width(), 16);
  c->set_auto_size(false);
  c->set_word_wrap(false);
  c->set_hit_test(false);
  return c;
}

// Lays out a box control after its caption changed: caption as wide as its
// text, the box as high as the caption and 20 wider.
void FitCaption(gui::Control& box, gui::Text& caption, const WideString& text) {
  // The text has to be set before the width is read. A caption 80 wide and 16 high makes a box of
  // 100 x 16.
  KitHtmlTextSeam& html = HtmlOf(caption);
  html.SetHtmlText(GreyWrapped(text));
  const float w = html.GetTextWidth();
  caption.set_width(w);
  box.set_size(w + 20, caption.height());
}

gui::Image* MakeMark(TNelvo2DControl& box) {
  auto* img = new gui::Image(&box);
  img->set_parent(&box);
  img->set_bounds(0, 0, 16, 16);
  img->set_cursor(Qt::PointingHandCursor);
  return img;
}

}  // namespace

gui::Text* MakeKitHtmlText(gui::Control* owner) {
  // The maker is null until InitializeNelvo2D installs it.
  gui::Text* node = KitHtmlTextMaker != nullptr ? KitHtmlTextMaker(owner) : new PlainHtmlText(owner);
  node->set_parent(owner);
  return node;
}

// The node must come from MakeKitHtmlText or otherwise implement the seam; for another node the
// reference cast throws std::bad_cast.
KitHtmlTextSeam& HtmlOf(gui::Text& node) { return dynamic_cast<KitHtmlTextSeam&>(node); }

// ---- TYOXLabel

TYOXLabel::TYOXLabel(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  TakesFocus = false;
  TextControl = MakeKitHtmlText(this);
  TextControl->set_h_align(Qt::AlignLeft);
  TextControl->set_v_align(Qt::AlignVCenter);
  TextControl->set_bounds(0, 0, TextControl->width(), 14);
  TextControl->set_auto_size(false);
  TextControl->set_word_wrap(false);
  HtmlOf(*TextControl).SetURLColor(0xFFF0FFFF);
  HtmlOf(*TextControl).SetAnchorClick(
      [this](gui::Object* Sender, const WideString& anchor) { HandleAnchorClick(Sender, anchor); });
  // The pointer passes through the text at first, so a host that wants OnLinkClick from a click
  // has to turn this on.
  SetTextHitTest(false);
}

void TYOXLabel::SetText(const WideString& text) {
  KitHtmlTextSeam& html = HtmlOf(*TextControl);
  html.SetHtmlText(ColorWrap ? kFontOpen + TextColor + u"\">" + text + kFontClose : text);
  // The text is kept without the colour wrapper; otherwise each SetColor would wrap it in one more
  // font tag.
  PlainText = text;
  const float w = html.GetTextWidth();
  TextControl->set_width(w);
  set_size(w, TextControl->height());
}

WideString TYOXLabel::GetPlainText() { return HtmlOf(*TextControl).GetPlainText(); }

void TYOXLabel::SetTextHitTest(bool on) { TextControl->set_hit_test(on); }

// The colour is part of the markup, so the text is set again, which also measures it again. While
// ColorWrap is off the colour is only remembered.
void TYOXLabel::SetColor(const WideString& colour) {
  TextColor = colour;
  SetText(PlainText);
}

void TYOXLabel::HandleAnchorClick(gui::Object* Sender, const WideString&) {
  // The target is not passed on: the host knows what its one link means.
  if (OnLinkClick) OnLinkClick(Sender);
}

// ---- TYOXCheckBox

TYOXCheckBox::TYOXCheckBox(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  set_height(14);
  set_hit_test(true);
  set_cursor(Qt::PointingHandCursor);
  // Shared by the box and both marks, because a press on a mark is reported by the mark. `Sender`
  // is then that picture and not the check box.
  auto down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleBoxMouseDown(&s, b, k, x, y);
  };
  auto up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleMouseUp(&s, b, k, x, y);
  };
  on_mouse_down = down;
  on_mouse_up = up;
  Caption = MakeCaption(this);
  EmptyImage = MakeMark(*this);
  EmptyImage->on_mouse_down = down;
  EmptyImage->on_mouse_up = up;
  LoadResourceImage(*EmptyImage, u"app_checkbox_empty_black");
  CheckedImage = MakeMark(*this);
  CheckedImage->on_mouse_down = down;
  CheckedImage->on_mouse_up = up;
  CheckedImage->set_visible(false);
  LoadResourceImage(*CheckedImage, u"app_checkbox_checked_black");
}

void TYOXCheckBox::LoadImages() {
  const WideString word = ThemeWord(Theme);
  LoadResourceImage(*EmptyImage, u"app_checkbox_empty_" + word);
  LoadResourceImage(*CheckedImage, u"app_checkbox_checked_" + word);
}

void TYOXCheckBox::SetTheme(TNelvo2DTheme theme) {
  Theme = theme;
  LoadImages();
}

void TYOXCheckBox::SetText(const WideString& caption) { FitCaption(*this, *Caption, caption); }

// Does not call OnChange; only a press by the user does.
void TYOXCheckBox::SetChecked(bool on) {
  Checked = on;
  if (on) LoadImages();
  CheckedImage->set_visible(on);
}

// The base handler sees every button, but only the left one flips the mark. OnChange comes last,
// so it finds the new state in Checked; its argument may be one of the pictures.
void TYOXCheckBox::HandleBoxMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                      float X, float Y) {
  HandleMouseDown(Sender, Button, Shift, X, Y);
  if (Button != Qt::LeftButton) return;
  Checked = !Checked;
  if (Checked) LoadImages();
  CheckedImage->set_visible(Checked);
  if (OnChange) OnChange(Sender);
}

// ---- TYOXRadioButton

TYOXRadioButton::TYOXRadioButton(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  set_hit_test(true);
  set_cursor(Qt::PointingHandCursor);
  set_height(16);
  auto down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleBoxMouseDown(&s, b, k, x, y);
  };
  auto up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    SelectInGroup(&s, b, k, x, y);
  };
  on_mouse_down = down;
  on_mouse_up = up;
  Caption = MakeCaption(this);
  EmptyImage = MakeMark(*this);
  EmptyHover = new gui::BitmapAnimation(EmptyImage);
  EmptyHover->set_parent(EmptyImage);
  CheckedImage = MakeMark(*this);
  CheckedHover = new gui::BitmapAnimation(CheckedImage);
  CheckedHover->set_parent(CheckedImage);
  CheckedImage->set_visible(false);
  for (gui::Image* img : {EmptyImage, CheckedImage}) {
    img->on_mouse_down = down;
    img->on_mouse_up = up;
  }
  // Has to follow the creation of both marks and both animations, since it fills all four.
  LoadImages(TNelvo2DTheme::Black);
}

void TYOXRadioButton::LoadImages(TNelvo2DTheme theme) {
  const WideString word = ThemeWord(theme);
  const WideString empty = u"app_radiobutton_empty_" + word;
  const WideString checked = u"app_radiobutton_checked_" + word;
  LoadResourceImage(*EmptyImage, empty);
  LoadResourceImage(*CheckedImage, checked);
  // The fades hold pictures of their own, so they change with the theme too; otherwise hovering
  // would bring back the old theme's look.
  SetHoverAnimation(*EmptyHover, empty, u"app_radiobutton_empty_hover_" + word, 0, 0.2f, u"IsMouseOver");
  SetHoverAnimation(*CheckedHover, checked, u"app_radiobutton_checked_hover_" + word, 0, 0.2f, u"IsMouseOver");
}

void TYOXRadioButton::SetTheme(TNelvo2DTheme theme) {
  Theme = theme;
  LoadImages(theme);
}

void TYOXRadioButton::SetText(const WideString& caption) { FitCaption(*this, *Caption, caption); }

// Touches this button only: the others of the group keep their marks, and neither OnChange nor
// OnUncheck is called. A caller that moves the selection has to clear the old one itself.
void TYOXRadioButton::SetChecked(bool on) {
  if (!on) {
    ClearMark();
    return;
  }
  LoadImages(Theme);
  CheckedImage->set_visible(true);
  Checked = true;
}

void TYOXRadioButton::ClearMark() {
  CheckedImage->set_visible(false);
  Checked = false;
}

// A press selects nothing yet; the choice is made in SelectInGroup on the release.
void TYOXRadioButton::HandleBoxMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                         float X, float Y) {
  HandleMouseDown(Sender, Button, Shift, X, Y);
}

bool TYOXRadioButton::IsPart(const gui::Object* node) const {
  return node == this || node == EmptyImage || node == CheckedImage;
}

// The group is found by climbing from the parent to the nearest level that owns another radio
// button. With A checked and B and C beside it, a release on B clears A and calls its OnUncheck,
// finds C already clear, then marks B and calls OnChange. A button that meets no other on the way
// up is still marked.
void TYOXRadioButton::SelectInGroup(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                    float X, float Y) {
  // Weak references, because the handlers called below may free this button or others in the list.
  gui::Weak<TYOXRadioButton> self(this);
  gui::Weak<TYOXRadioButton> candidate;
  for (gui::Object* level = parent(); level != nullptr; level = level->parent()) {
    bool seen_member = false;
    // A snapshot: an OnUncheck handler may add or free components.
    const std::vector<gui::Object*> owned = level->components();
    std::vector<gui::Weak<TYOXRadioButton>> radios;
    for (gui::Object* o : owned) {
      if (auto* r = dynamic_cast<TYOXRadioButton*>(o)) radios.emplace_back(r);
    }
    for (const auto& w : radios) {
      TYOXRadioButton* r = w.get();
      if (r == nullptr) continue;
      if (r->IsPart(Sender)) {
        // A button that is already checked gives no candidate, so releasing on it again calls no
        // OnChange.
        if (!r->Checked) candidate.reset(r);
        continue;
      }
      seen_member = true;
      if (r->Checked) {
        r->ClearMark();
        if (r->OnUncheck) r->OnUncheck(Sender);
      }
    }
    if (!self) return;
    // Stopping here leaves radio buttons owned by levels further up untouched.
    if (seen_member) break;
  }
  if (TYOXRadioButton* c = candidate.get()) {
    LoadImages(Theme);
    CheckedImage->set_visible(true);
    Checked = true;
    // The candidate owns `Sender`, so it is this button; the handler gets the button itself, even
    // when a picture was hit.
    if (OnChange) OnChange(c);
  }
  // OnChange may have freed this button, so it is checked once more before the base handler runs.
  if (self) HandleMouseUp(Sender, Button, Shift, X, Y);
}

}  // namespace nelvo::ui
