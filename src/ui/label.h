// The kit's small text controls: TYOXLabel, TYOXCheckBox, TYOXRadioButton.
//
// Each draws its text through a mini-HTML text node (KitHtmlTextSeam) that
// it owns and parents to itself. Widths follow the measured text: a label is
// as wide as its text, a check box or radio button as its caption + 20 (the
// 16-pixel mark and a gap).
//
// Events come from the user only: SetChecked and the other setters never
// raise OnChange or OnUncheck; a click (check box: left press; radio button:
// any release) does.
//
// Themes: 0 white images, 1 black (any value but 1 counts as white). A check
// box is made showing the black images although its Theme is 0, until
// SetTheme runs or it is first checked.
//
// Radio groups rest on ownership: a radio button's group is the other radio
// buttons owned by its parent, or, when there are none, by the nearest
// ancestor that owns another one.
#pragma once

#include <cstdint>
#include <functional>

#include "ui/control.h"
#include "ui/seams.h"

namespace nelvo::ui {

// Makes the text node of a small text control: the mini-HTML control when
// its maker is installed, else a plain-text node that shows the markup's
// text without its tags. The node is owned by
// and parented to `owner`.
gui::Text* MakeKitHtmlText(gui::Control* owner);
// The seam of a node made by MakeKitHtmlText.
KitHtmlTextSeam& HtmlOf(gui::Text& node);

class TYOXLabel : public TNelvo2DControl {
 public:
  explicit TYOXLabel(gui::Object* AOwner = nullptr);

  void SetText(const WideString& text);
  WideString GetPlainText();
  void SetTextHitTest(bool on);
  void SetColor(const WideString& colour);
  void HandleAnchorClick(gui::Object* Sender, const WideString& anchor);

  bool ColorWrap = true;
  gui::Text* TextControl = nullptr;
  std::function<void(gui::Object* Sender)> OnLinkClick;
  WideString PlainText;
  WideString TextColor = u"#A5A5A5";
};

class TYOXCheckBox : public TNelvo2DControl {
 public:
  explicit TYOXCheckBox(gui::Object* AOwner = nullptr);

  void SetTheme(TNelvo2DTheme theme);
  void SetText(const WideString& caption);
  void SetChecked(bool on);
  void HandleBoxMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                          float Y);

  TNelvo2DTheme Theme = TNelvo2DTheme::White;
  bool Checked = false;
  gui::Image* EmptyImage = nullptr;
  gui::Image* CheckedImage = nullptr;
  gui::Text* Caption = nullptr;
  std::function<void(gui::Object* Sender)> OnChange;

 private:
  void LoadImages();
};

class TYOXRadioButton : public TNelvo2DControl {
 public:
  explicit TYOXRadioButton(gui::Object* AOwner = nullptr);

  void SetTheme(TNelvo2DTheme theme);
  void SetText(const WideString& caption);
  void SetChecked(bool on);
  void HandleBoxMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                          float Y);
  void SelectInGroup(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X, float Y);

  TNelvo2DTheme Theme = TNelvo2DTheme::Black;
  bool Checked = false;
  gui::Image* EmptyImage = nullptr;
  gui::Image* CheckedImage = nullptr;
  gui::BitmapAnimation* EmptyHover = nullptr;
  gui::BitmapAnimation* CheckedHover = nullptr;
  gui::Text* Caption = nullptr;
  std::function<void(gui::Object* Sender)> OnChange;
  std::function<void(gui::Object* Sender)> OnUncheck;

 private:
  void LoadImages(TNelvo2DTheme theme);
  // Unchecks without an event.
  void ClearMark();
  bool IsPart(const gui::Object* node) const;
};

}  // namespace nelvo::ui
