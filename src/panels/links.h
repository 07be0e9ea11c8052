// The entries of the suite's side panels: navigation links and contact links.
//
// T2DLink: a 28-pixel icon and a grey caption, 14 high. The link's own mouse
// events drive it (the icon takes no hits). One link per window is
// highlighted: the window's GlobalLink, drawn with a bold caption and its
// hover picture as its normal picture (the two picture names are exchanged;
// exchanging them again restores them). A press on any link takes the
// highlight away from the window's link and clears LinkClickTick; the
// release highlights the pressed link and stamps LinkClickTick, which holds
// the window's path-driven ResetLink off for 500 ms. Files dropped on a link
// are copied to the place its KeyText names.
//
// T2DContactLink: a contact tile shown 16 pixels square, the contact's name
// and a selection check box shown only while Checkable. Files dropped on it
// are shared with the contact (its KeyText, the pin).
//
// Layout (the caption's measured width w, rounded halves to even):
//   navigation link: caption at x 20, width = round(w + 20) + 1
//   contact link:    caption at x 20 without the box (tile at -2, 0),
//                    box at (-2, -1), tile beside it, caption 20 after the
//                    tile with it; width = round(w + caption x) + 2
//
// Invariants:
//  - a live T2DLink is in AllLinks exactly once (it leaves when destroyed);
//  - a window's GlobalLink is one of its links or null (a weak reference);
//  - the setters (SetText, SetCheckable) raise no event; OnClick and OnCheck
//    come from the user only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ui/button.h"
#include "ui/seams.h"

namespace nelvo::fs {
class TFileView;
class tfs_nelvo_adapter;
}  // namespace nelvo::fs

namespace nelvo::ui {

class TNelvo2DForm;
class T2DNotification;
class TYOXCheckBox;

class T2DLink : public TYOXAdvancedButton, public KitLinkSeam {
 public:
  T2DLink(gui::Object* AOwner, TNelvo2DForm* AOwnerForm);
  ~T2DLink() override;

  WideString GetText() const;
  void SetText(const WideString& caption) override;

  void HandleImageMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                            float Y) override;
  void HandleImageMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                          float Y) override;
  void HandleMouseEnter(gui::Object* Sender) override;
  void HandleMouseLeave(gui::Object* Sender) override;
  void HandleDragDrop(gui::Control& Sender, const std::vector<WideString>& files);

  // The highlight of this link (the window's GlobalLink).
  bool IsHighlighted() const;

  // KitLinkSeam: what the window's ResetLink changes.
  WideString ImageName() const override { return TYOXAdvancedButton::ImageName; }
  WideString HoverImageName() const override { return TYOXAdvancedButton::HoverImageName; }
  void SetImage(const WideString& name) override { TYOXAdvancedButton::SetImage(name); }
  void SetHoverImage(const WideString& name) override { TYOXAdvancedButton::SetHoverImage(name); }
  void SetCaptionBold(bool bold) override;
  WideString Caption() const override { return GetText(); }

  // Exchanges the normal and hover pictures, sets the caption's weight and
  // lays the link out again (the highlight and its removal).
  void ExchangeLook(bool bold);

  gui::Weak<TNelvo2DForm> OwnerForm;
  fs::tfs_nelvo_adapter* SourceAdapter = nullptr;
  gui::Label* CaptionLabel = nullptr;
  fs::TFileView* DragSource = nullptr;

 private:
  void FadeHover(const WideString& from, const WideString& to);
};

class T2DContactLink : public TNelvo2DControl {
 public:
  T2DContactLink(gui::Object* AOwner, const WideString& AUid);
  ~T2DContactLink() override;

  void SetText(const WideString& caption);
  WideString GetText() const;
  void Refresh();
  void SetCheckable(bool on);
  bool IsChecked() const;
  void HandleBoxChange(gui::Object* Sender);

  void HandleMouseEnter(gui::Object* Sender) override;
  void HandleMouseLeave(gui::Object* Sender) override;
  void HandleDragOver(gui::Control& Sender, const std::vector<WideString>& files, bool& accept);
  void HandleDragDrop(gui::Control& Sender, const std::vector<WideString>& files);

  T2DNotification* Tile = nullptr;
  gui::Label* CaptionLabel = nullptr;
  WideString Uid;
  TYOXCheckBox* SelectBox = nullptr;
  bool Checkable = false;
  fs::TFileView* DragSource = nullptr;
  std::function<void(gui::Object* Sender)> OnCheck;
  // Drag mode: automatic while the pointer is off the link.
  bool DragAutomatic = true;
};

// The caption label of both links: grey, no hits, sized to its text.
gui::Label* MakeLinkCaption(TNelvo2DControl& link);

}  // namespace nelvo::ui
