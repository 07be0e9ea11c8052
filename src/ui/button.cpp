/*
 * Draws a push button by painting its skin pieces into two bitmaps and fading between them, and an
 * image button whose hover and turning are left to animations. In the push button, caption, colour
 * and size changes lead to Render, which fills LightFace and DarkFace; the mouse and focus
 * handlers then only choose between those two. The image button gets its mouse events through the
 * child picture that covers it, and passes them on to its own handlers and events.
 */
#include "ui/button.h"

#include <QGuiApplication>
#include <QPainter>
#include <cmath>

namespace nelvo::ui {

namespace {

gui::Image* MakePiece(TYOXButton& button, float x) {
  auto* img = new gui::Image(&button);
  img->set_parent(&button);
  img->set_bounds(x, 0, 9, 33);
  img->set_hit_test(false);
  img->set_smooth(false);
  img->set_wrap_mode(gui::WrapMode::original);
  return img;
}

void MakeMiddle(gui::Image& img) {
  img.set_width(1);
  img.set_wrap_mode(gui::WrapMode::stretch);
}

// LoadResourceImage draws a picture at its own size; the middles stretch.
void LoadPiece(gui::Image& img, const WideString& name, bool middle) {
  LoadResourceImage(img, name);
  if (middle) img.set_wrap_mode(gui::WrapMode::stretch);
}

gui::Label* MakeCaptionLabel(TYOXButton& button, QColor colour, float y) {
  auto* l = new gui::Label(&button);
  l->set_parent(&button);
  gui::TextStyle style = l->style();
  style.color = colour;
  l->set_style(style);
  l->set_hit_test(false);
  l->set_h_align(Qt::AlignLeft);
  l->set_v_align(Qt::AlignTop);
  l->set_word_wrap(false);
  l->set_auto_size(true);
  l->set_y(y);
  return l;
}

}  // namespace

// ---- TYOXButton

TYOXButton::TYOXButton(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  set_size(50, 33);
  set_cursor(Qt::PointingHandCursor);
  set_hit_test(true);
  // The children are made from back to front: shadows, coloured pieces, face, dark caption, white
  // caption. Snapshot paints the six pieces in the same order.
  ShadowLeft = MakePiece(*this, 0);
  ShadowMiddle = MakePiece(*this, 9);
  MakeMiddle(*ShadowMiddle);
  ShadowRight = MakePiece(*this, 0);
  PieceLeft = MakePiece(*this, 0);
  PieceMiddle = MakePiece(*this, 9);
  MakeMiddle(*PieceMiddle);
  PieceRight = MakePiece(*this, 0);
  LoadPiece(*ShadowLeft, u"btn_shadow_left", false);
  LoadPiece(*ShadowMiddle, u"btn_shadow", true);
  LoadPiece(*ShadowRight, u"btn_shadow_right", false);
  Face = new gui::Image(this);
  Face->set_parent(this);
  Face->set_bounds(0, 0, width(), height());
  Face->set_hit_test(false);
  Face->set_smooth(false);
  Face->set_wrap_mode(gui::WrapMode::original);
  // Hidden until Render has a bitmap to show in it.
  Face->set_visible(false);
  FaceAnimation = new gui::BitmapAnimation(Face);
  FaceAnimation->set_parent(Face);
  FaceAnimation->set_duration(0.3f);
  FaceAnimation->set_delay(0);
  FaceAnimation->set_trigger(u"IsMouseOver=true");
  FaceAnimation->set_trigger_inverse(u"IsMouseOver=false");
  ShadowLabel = MakeCaptionLabel(*this, QColor::fromRgba(0xFF363636), 6);
  CaptionLabel = MakeCaptionLabel(*this, QColor::fromRgba(0xFFFFFFFF), 7);
  // Until the first render the shadow's right cap sits at the right end.
  ShadowRight->set_x(width() - ShadowRight->width());
  // The coloured cap lies right over the shadow cap. At the starting width of 50 with caps of 9,
  // both sit at 41 and the middles get 50 - 18 = 32.
  PieceRight->set_x(ShadowRight->x());
  ShadowMiddle->set_width(width() - 2 * ShadowLeft->width());
  PieceMiddle->set_width(ShadowMiddle->width());
  // Set after everything is built, because Render uses the labels, the pieces and the animation
  // without testing them for null.
  on_resize = [this](gui::Control&) { Render(); };
}

void TYOXButton::set_enabled(bool on) {
  TNelvo2DControl::set_enabled(on);
  // SaveAndDisable and RestoreEnabled also come through here, so a button in a covered window
  // fades with the rest, and returns to full opacity when the state given back is enabled.
  set_opacity(on ? 1.0f : kDisabledButtonOpacity);
}

void TYOXButton::SetText(const WideString& caption) {
  Caption = caption;
  ShadowLabel->set_text(caption);
  CaptionLabel->set_text(caption);
  // Forgetting the width makes Render work again although the button may be as wide as before.
  RenderedWidth = 0;
  if (CaptionLabel->width() <= width() - 2 * PieceLeft->width()) {
    Render();
  } else {
    // The resize event does the rendering in this case. A caption of 40 in a button of 50 has only
    // 50 - 18 = 32 to fit in, so the width becomes 27 + 40 = 67, which leaves room for 49. A
    // shorter caption later does not narrow the button again.
    set_width(gui::round_even(3 * PieceRight->width() + CaptionLabel->width()));
  }
}

void TYOXButton::SetColor(const WideString& colour) {
  ColorName = colour;
  RenderedWidth = 0;
  Render();
}

// Does not test whether a piece is visible: Render hides the pieces at its end, and later renders
// paint from them again.
QImage TYOXButton::Snapshot() const {
  const qreal dpr = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  // Rounded up so that no partly covered pixel is cut off: 67 x 33 at a ratio of 1.5 gives 101 x
  // 50.
  QImage face(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)),
              QImage::Format_ARGB32_Premultiplied);
  // With the ratio set, the painter works in the control's own units, so the piece positions need
  // no scaling.
  face.setDevicePixelRatio(dpr);
  // A new QImage starts with undefined pixels, which would show wherever no piece paints.
  face.fill(Qt::transparent);
  QPainter p(&face);
  for (gui::Image* piece : {ShadowLeft, ShadowMiddle, ShadowRight, PieceLeft, PieceMiddle, PieceRight}) {
    p.save();
    p.translate(piece->x(), piece->y());
    piece->paint(p);
    p.restore();
  }
  return face;
}

void TYOXButton::Render() {
  const float w = gui::round_even(width());
  // Whole pixels are compared, so going from 100.2 to 100.4 renders nothing. The returns below
  // leave RenderedWidth alone, so a later caption, colour or resize tries again.
  if (static_cast<std::int32_t>(w) == RenderedWidth) return;
  if (CaptionLabel->width() > width() - 2 * PieceLeft->width()) return;
  if (ColorName.empty()) return;
  // The animation is stopped before the bitmap is replaced, so that a running fade does not go on
  // changing the face during the render.
  FaceAnimation->set_enabled(false);
  FaceAnimation->stop_at_current();
  Face->set_visible(false);
  Face->set_bitmap(QImage());
  Face->set_size(width(), height());
  RenderedWidth = static_cast<std::int32_t>(w);

  ShadowRight->set_x(width() - ShadowRight->width());
  ShadowMiddle->set_width(width() - 2 * ShadowLeft->width());
  PieceRight->set_x(ShadowRight->x());
  PieceMiddle->set_width(ShadowMiddle->width());

  const WideString c = u"btn_" + ColorName;
  LoadPiece(*PieceLeft, c + u"_left_light", false);
  LoadPiece(*PieceMiddle, c + u"_light", true);
  LoadPiece(*PieceRight, c + u"_right_light", false);
  // Has to be taken before the dark pictures are loaded, since both faces are painted from the
  // same pieces. The shadows stay as the constructor loaded them.
  LightFace = Snapshot();
  LoadPiece(*PieceLeft, c + u"_left_dark", false);
  LoadPiece(*PieceMiddle, c + u"_dark", true);
  LoadPiece(*PieceRight, c + u"_right_dark", false);
  DarkFace = Snapshot();

  // The faces now carry every piece; only the face and the caption draw.
  for (gui::Image* piece : {ShadowLeft, ShadowMiddle, ShadowRight, PieceLeft, PieceMiddle, PieceRight}) {
    piece->set_visible(false);
  }
  Face->set_bitmap(LightFace);
  Face->set_visible(true);
  ShadowLabel->set_visible(true);
  CaptionLabel->set_visible(true);
  // A button of 67 with a caption of 40 gives 33.5 - 20 = 13.5. Both copies share this x, so they
  // differ only by their one pixel in y.
  ShadowLabel->set_x(width() / 2 - ShadowLabel->width() / 2);
  CaptionLabel->set_x(ShadowLabel->x());
}

void TYOXButton::FadeTo(const QImage& from, const QImage& to) {
  // Off first in every case: an animation left enabled after its last fade
  // would otherwise not start again, and the face would stay where it was.
  FaceAnimation->set_enabled(false);
  FaceAnimation->set_start_value(from);
  FaceAnimation->set_stop_value(to);
  // Enabling is what starts the fade, so both end pictures must be set by now.
  FaceAnimation->set_enabled(true);
}

void TYOXButton::HandleMouseEnter(gui::Object* Sender) {
  TNelvo2DControl::HandleMouseEnter(Sender);
  FadeTo(LightFace, DarkFace);
}

void TYOXButton::HandleMouseLeave(gui::Object* Sender) {
  FadeTo(DarkFace, LightFace);
  TNelvo2DControl::HandleMouseLeave(Sender);
}

void TYOXButton::HandleFocusLeave(gui::Object* Sender) {
  // Switches at once, without a fade; the inherited handler then clears Focused.
  Face->set_bitmap(LightFace);
  TNelvo2DControl::HandleFocusLeave(Sender);
}

// The inherited handler is not called, so OnFocusEnter does not fire for a push button here.
void TYOXButton::HandleFocusEnter(gui::Object*) { Face->set_bitmap(DarkFace); }

// ---- TYOXAdvancedButton

TYOXAdvancedButton::TYOXAdvancedButton(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  set_size(16, 16);
  Image = new gui::Image(this);
  Image->set_parent(this);
  Image->set_align(gui::Align::client);
  Image->set_cursor(Qt::PointingHandCursor);
  Image->set_smooth(true);
  // Wired by hand instead of through RouteMouseEvents, because press and release must pass through
  // the HandleImage methods; the release is where OnClick is raised.
  Image->on_mouse_enter = [this](gui::Control& s) { HandleMouseEnter(&s); };
  Image->on_mouse_leave = [this](gui::Control& s) { HandleMouseLeave(&s); };
  Image->on_mouse_down = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleImageMouseDown(&s, b, k, x, y);
  };
  Image->on_mouse_up = [this](gui::Control& s, Qt::MouseButton b, Qt::KeyboardModifiers k, float x, float y) {
    HandleImageMouseUp(&s, b, k, x, y);
  };
  HoverAnimation = new gui::BitmapAnimation(Image);
  HoverAnimation->set_parent(Image);
  HoverAnimation->on_finish = [this](gui::Animation&) {
    // The flag is read when a fade ends, so it can be set at any time after construction.
    if (MirrorOnHover) Image->set_bitmap(Image->bitmap().mirrored(true, false));
  };
  Rotation = new gui::FloatAnimation(Image);
  Rotation->set_parent(Image);
  Rotation->set_property_name(u"RotationAngle");
  Rotation->set_start_value(0);
  Rotation->set_stop_value(180);
  Rotation->set_duration(0.3f);
  Rotation->set_delay(0);
  Rotation->set_inverse(false);
  Rotation->set_trigger(u"IsActive=true");
  Rotation->set_trigger_inverse(u"IsActive=false");
}

void TYOXAdvancedButton::SetImage(const WideString& name) {
  ImageName = name;
  // An empty name is remembered, but the picture on show stays.
  if (name.empty()) return;
  LoadResourceImage(*Image, name);
  Image->set_width(16);
}

void TYOXAdvancedButton::SetHoverImage(const WideString& name) {
  HoverImageName = name;
  // The fade is set up with ImageName as it is now, so SetImage has to come first. An empty hover
  // name leaves the earlier animation in place.
  if (!name.empty()) SetHoverAnimation(*HoverAnimation, ImageName, name, 0, 0.2f, u"IsMouseOver");
}

void TYOXAdvancedButton::ReloadImage() { LoadResourceImage(*Image, ImageName); }

void TYOXAdvancedButton::RotateForward() {
  // Switched off first so that enabling starts a new run even if the last one was left enabled.
  Rotation->set_enabled(false);
  Rotation->set_inverse(false);
  Rotation->set_enabled(true);
}

void TYOXAdvancedButton::RotateBack() {
  Rotation->set_enabled(false);
  // The end values stay 0 and 180; played inversely, the picture turns from 180 back to 0.
  Rotation->set_inverse(true);
  Rotation->set_enabled(true);
}

void TYOXAdvancedButton::HandleImageMouseDown(gui::Object* Sender, Qt::MouseButton Button,
                                              Qt::KeyboardModifiers Shift, float X, float Y) {
  HandleMouseDown(Sender, Button, Shift, X, Y);
}

void TYOXAdvancedButton::HandleImageMouseUp(gui::Object* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                            float X, float Y) {
  // Made before the event, while the button surely exists. Other mouse buttons raise no click but
  // still reach HandleMouseUp.
  gui::Weak<TYOXAdvancedButton> self(this);
  if (Button == Qt::LeftButton && OnClick) OnClick(this);
  // The click may have freed the button (a window closing).
  if (self) HandleMouseUp(Sender, Button, Shift, X, Y);
}

void TYOXAdvancedButton::HandleMouseEnter(gui::Object* Sender) {
  // Sender is the child picture here, and the inherited handler finds the button through its
  // parent. OnEnter is given the button itself.
  TNelvo2DControl::HandleMouseEnter(Sender);
  if (OnEnter) OnEnter(this);
}

void TYOXAdvancedButton::HandleMouseLeave(gui::Object* Sender) {
  if (OnLeave) OnLeave(this);
  TNelvo2DControl::HandleMouseLeave(Sender);
}

void TYOXAdvancedButton::HandleDragOver(gui::Control&, const std::vector<WideString>&, bool& accept) {
  // Only the key text decides; the dragged files are not looked at.
  accept = !KeyText.empty();
}

}  // namespace nelvo::ui
