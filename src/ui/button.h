// The kit's skinned buttons.
//
// TYOXButton: the push button. Three coloured pieces ("btn_<colour>_left_*",
// "btn_<colour>_*", "btn_<colour>_right_*"; caps 9 x 33, middle 1 x 33
// stretched) over three shadow pieces ("btn_shadow_left", "btn_shadow",
// "btn_shadow_right"), with the caption twice on top (a dark copy one pixel
// above a white one). Rather than redraw on hover, the button renders its
// pieces once per whole-pixel width into a light and a dark face and
// cross-fades between them (0.3 s). Nothing renders until a colour word is
// set or while the caption is wider than the room between the caps; a caption
// too wide for the button widens it to 3 cap widths + the caption.
// Focus gained shows the dark face without marking the control focused.
//
// TYOXAdvancedButton: an image button with a normal and a hover image (0.2 s
// fade), a left-click event, enter/leave events, an optional left-right
// mirror at the end of each hover fade and a half-turn rotation.
#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <vector>

#include "ui/control.h"
#include "ui/seams.h"

namespace nelvo::ui {

// The opacity of a disabled push button.
inline constexpr float kDisabledButtonOpacity = 0.45f;

class TYOXButton : public TNelvo2DControl, public KitButtonSeam {
 public:
  explicit TYOXButton(gui::Object* AOwner = nullptr);

  void SetText(const WideString& caption);
  void SetColor(const WideString& colour);
  // Renders the two faces for the current width (also the resize event).
  void Render();
  // A disabled button is drawn faded, so that it never looks pressable.
  void set_enabled(bool on) override;

  void HandleMouseEnter(gui::Object* Sender) override;
  void HandleMouseLeave(gui::Object* Sender) override;
  void HandleFocusLeave(gui::Object* Sender) override;
  void HandleFocusEnter(gui::Object* Sender) override;

  std::int32_t RenderedWidth = 0;
  WideString Caption;
  WideString ColorName;
  gui::Image* Face = nullptr;
  gui::Image* ShadowLeft = nullptr;
  gui::Image* ShadowMiddle = nullptr;
  gui::Image* ShadowRight = nullptr;
  gui::Image* PieceLeft = nullptr;
  gui::Image* PieceMiddle = nullptr;
  gui::Image* PieceRight = nullptr;
  QImage DarkFace;
  QImage LightFace;
  gui::BitmapAnimation* FaceAnimation = nullptr;
  gui::Label* ShadowLabel = nullptr;
  gui::Label* CaptionLabel = nullptr;

 private:
  // The visible pieces drawn into one face bitmap at the screen's ratio.
  QImage Snapshot() const;
  void FadeTo(const QImage& from, const QImage& to);
};

class TYOXAdvancedButton : public TNelvo2DControl {
 public:
  explicit TYOXAdvancedButton(gui::Object* AOwner = nullptr);

  void SetImage(const WideString& name);
  void SetHoverImage(const WideString& name);
  const WideString& GetImage() const { return ImageName; }
  const WideString& GetHoverImage() const { return HoverImageName; }
  void ReloadImage();
  void RotateForward();
  void RotateBack();

  virtual void HandleImageMouseDown(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                    float X, float Y);
  virtual void HandleImageMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, float X,
                                  float Y);
  void HandleMouseEnter(gui::Object* Sender) override;
  void HandleMouseLeave(gui::Object* Sender) override;
  // Drag-over of link-style buttons: a copy is accepted only when the button
  // has a key text.
  void HandleDragOver(gui::Control& Sender, const std::vector<WideString>& files, bool& accept);

  bool MirrorOnHover = false;
  gui::Image* Image = nullptr;
  gui::BitmapAnimation* HoverAnimation = nullptr;
  WideString ImageName;
  WideString HoverImageName;
  std::function<void(gui::Object* Sender)> OnClick;
  std::function<void(gui::Object* Sender)> OnEnter;
  std::function<void(gui::Object* Sender)> OnLeave;
  gui::FloatAnimation* Rotation = nullptr;
};

}  // namespace nelvo::ui
