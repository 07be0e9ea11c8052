/*
 * Builds the glass frame out of separately owned image nodes and keeps it in step with the window.
 * The constructor enlarges the window, moves its frames and kit controls into Body, makes the
 * parts, connects the callbacks, and only then loads the pictures through SetTheme and places
 * everything through LayoutFrame. From then on resizes go to LayoutFrame, native presses and
 * activation come in through a WindowWatcher, and clicks on arrows and title buttons reach the
 * Handle methods. SetTheme and LayoutFrame use the part pointers without checks, so neither may
 * run before every part exists.
 */
#include "ui/glass.h"

#include <QEvent>
#include <QMouseEvent>
#include <QObject>
#include <QWidget>
#include <stdexcept>
#include <typeinfo>

#include "ui/control.h"
#include "ui/label.h"
#include "ui/progress.h"
#include "ui/seams.h"

namespace nelvo::ui {

namespace {

// Event filter that is also a child of the widget it watches, so Qt deletes it with the widget.
// The form is held weakly because events can still arrive while the window is being torn down.
class WindowWatcher : public QObject {
 public:
  WindowWatcher(gui::Form& form, std::function<void()> on_free_press, std::function<void()> on_activate)
      : QObject(form.widget()),
        m_form(&form),
        m_on_free_press(std::move(on_free_press)),
        m_on_activate(std::move(on_activate)) {}

 protected:
  // Acts only on events of the form's own widget, and only while the form is alive. A press counts
  // as free when it is the left button and hit() finds no node under it; glass pieces have hit
  // testing off, so a press on bare frame passes this test while one on an arrow does not.
  bool eventFilter(QObject* watched, QEvent* event) override {
    gui::Form* form = m_form.get();
    if (form == nullptr || watched != form->widget()) return false;
    if (event->type() == QEvent::MouseButtonPress && m_on_free_press) {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton && form->hit(e->position()) == nullptr) {
        gui::guarded(m_on_free_press);
      }
    } else if (event->type() == QEvent::WindowActivate && m_on_activate) {
      gui::guarded(m_on_activate);
    }
    return false;  // the form still dispatches the event as usual
  }

 private:
  gui::Weak<gui::Form> m_form;
  std::function<void()> m_on_free_press;
  std::function<void()> m_on_activate;
};

// Hit testing is off by default so that presses fall through to the window drag; the two arrow
// images turn it back on for themselves. The node starts unstretched, which is what LoadPiece
// relies on for pieces loaded with stretched false.
gui::Image* MakePiece(gui::Object* owner, gui::Object* parent, float w, float h) {
  auto* img = new gui::Image(owner);
  img->set_parent(parent);
  img->set_size(w, h);
  img->set_hit_test(false);
  img->set_smooth(false);
  img->set_wrap_mode(gui::WrapMode::original);
  return img;
}

// LoadResourceImage draws a picture at its own size; the stretched pieces
// must fill their node again afterwards.
void LoadPiece(gui::Image* img, const WideString& name, bool stretched) {
  LoadResourceImage(*img, name);
  if (stretched) img->set_wrap_mode(gui::WrapMode::stretch);
}

// Prepares a 0.2 s opacity fade with no parent yet. ShowArrow and HideArrow attach it to an arrow
// base and set its start and stop values before each run.
gui::FloatAnimation* MakeFade(gui::Object* owner) {
  auto* a = new gui::FloatAnimation(owner);
  a->set_property_name(u"Opacity");
  a->set_duration(0.2f);
  a->set_delay(0);
  return a;
}

// The theme the kit controls on glass of theme `t` take: light glass needs
// the dark control images and the other way round.
std::uint8_t ControlTheme(TNelvo2DTheme t) { return t == TNelvo2DTheme::White ? 1 : 0; }

}  // namespace

// The watcher is parented to the form's widget, so the caller does not have to delete it. A caller
// whose callbacks refer to something shorter-lived than the widget must delete it first, as the
// styler's destructor does.
QObject* WatchWindow(gui::Form& form, std::function<void()> on_free_press, std::function<void()> on_activate) {
  auto* watcher = new WindowWatcher(form, std::move(on_free_press), std::move(on_activate));
  form.widget()->installEventFilter(watcher);
  return watcher;
}

// The window's own frames and controls must already exist, since the loop below adopts only what
// it finds now. A null window is rejected before anything is built.
TYOXDialogStyler::TYOXDialogStyler(TNelvo2DForm* AForm, bool AHasMinimizeButton)
    : gui::Object(AForm), HasMinimizeButton(AHasMinimizeButton), Form(AForm), m_form(AForm) {
  if (Form == nullptr) throw std::invalid_argument("TYOXDialogStyler needs a window");
  TNelvo2DForm& f = *Form;
  // Set before the loop because ApplyFrameTheme reads it; the full SetTheme has to wait until all
  // parts exist.
  Theme = TNelvo2DTheme::White;

  f.set_fill(Qt::transparent);
  // The resize handler is not connected yet, so this resize cannot reach LayoutFrame while the
  // parts are still null. A 400x300 window becomes 480x385, the size used in the examples below.
  f.set_size(f.width() + 80, f.height() + 85);

  // Made first because it is the new parent for the content moved below. Its size of 0 by 0 is
  // provisional; LayoutFrame sets the real one.
  Body = MakePiece(&f, &f, 0, 0);

  // The window's frames and kit controls move into the glass. Taking over a
  // control's ownership removes it from the window's components, so the same
  // index is looked at again.
  for (std::size_t i = 0; i < f.components().size();) {
    gui::Object* o = f.components()[i];
    if (auto* frame = dynamic_cast<gui::Frame*>(o)) {
      // Bare areas of a frame must let presses through, so that they drag the window like the
      // glass around them.
      frame->set_hit_test(false);
      frame->set_position(frame->x() + 20, frame->y() + 47);
      ApplyFrameTheme(*frame);
      // Only the parent changes. The window still owns the frame, so it stays in components() and
      // the index has to advance.
      frame->set_parent(Body);
      ++i;
      continue;
    }
    auto* control = dynamic_cast<TNelvo2DControl*>(o);
    // Only controls lying directly on the window are moved; one nested in another parent keeps its
    // place there. A control at (10,10) gets (32,58) inside Body, and with Body at (28,26) it ends
    // up at (60,84) in the window.
    if (control != nullptr && control->parent() == &f) {
      control->set_position(control->x() + 22, control->y() + 48);
      SetControlParent(control, Body);
      // Ownership by Body is what lets SetTheme find the control later, as it walks Body's
      // components.
      control->set_owner(Body);
      continue;
    }
    ++i;
  }

  const float arrow_y = static_cast<float>(f.height() / 2) - 47.0f / 2;
  LeftArrowBase = MakePiece(&f, &f, 28, 47);
  LeftArrowBase->set_smooth(true);
  LeftArrowBase->set_position(26, arrow_y);
  LeftArrow = MakePiece(&f, LeftArrowBase, 20, 20);
  LeftArrow->set_position(3, 13);
  LeftArrow->set_hit_test(true);
  LeftArrow->set_cursor(Qt::PointingHandCursor);
  LeftArrow->on_click = [this](gui::Control& s) { HandleArrowClick(&s); };
  LeftArrowHover = new gui::BitmapAnimation(&f);
  LeftArrowHover->set_parent(LeftArrow);
  RightArrowBase = MakePiece(&f, &f, 28, 47);
  RightArrowBase->set_smooth(true);
  // This x is provisional: LayoutFrame moves the base to 26 from the right edge. The left base's x
  // of 26 is final, because LayoutFrame changes only its y.
  RightArrowBase->set_position(static_cast<float>(f.width()) - 28 - 2, arrow_y);
  RightArrow = MakePiece(&f, RightArrowBase, 20, 20);
  RightArrow->set_position(5, 13);
  RightArrow->set_hit_test(true);
  RightArrow->set_cursor(Qt::PointingHandCursor);
  RightArrow->on_click = [this](gui::Control& s) { HandleArrowClick(&s); };
  RightArrowHover = new gui::BitmapAnimation(&f);
  RightArrowHover->set_parent(RightArrow);

  // Both title buttons share one click handler, which tells them apart by sender. The y of 33 is
  // final; the close button's x of 0 is replaced in LayoutFrame.
  auto make_title_button = [&](float x, const WideString& hover, const WideString& hint) {
    auto* b = new TYOXAdvancedButton(&f);
    SetControlParent(b, &f);
    b->set_hit_test(false);
    b->set_cursor(Qt::PointingHandCursor);
    b->OnClick = [this](gui::Object* s) { HandleWindowButton(s); };
    b->SetImage(u"app_hd_window_controls_blank");
    b->SetHoverImage(hover);
    b->SetHint(1, hint);
    b->set_bounds(x, 33, 20, 20);
    return b;
  };
  CloseButton = make_title_button(0, u"app_hd_window_controls_red", u"Close");
  // MinimizeButton is never null. Without a minimize function the same slot holds a second close
  // button, and HandleWindowButton treats it as one.
  MinimizeButton = HasMinimizeButton ? make_title_button(36, u"app_hd_window_controls_yellow", u"Minimize")
                                     : make_title_button(36, u"app_hd_window_controls_red", u"Close");

  GlossBig = MakePiece(&f, &f, 300, 300);
  GlossBig->set_y(24);
  GlossBig2 = MakePiece(&f, &f, 300, 300);
  GlossBig2->set_y(24);
  TopLeft = MakePiece(&f, &f, 79, 77);
  Top = MakePiece(&f, &f, 1, 26);
  TopRight = MakePiece(&f, &f, 80, 77);
  Left = MakePiece(&f, &f, 28, 1);
  Right = MakePiece(&f, &f, 28, 1);
  BottomLeft = MakePiece(&f, &f, 79, 83);
  BottomRight = MakePiece(&f, &f, 80, 83);
  Bottom = MakePiece(&f, &f, 1, 32);
  HeaderLeft = MakePiece(&f, &f, 8, 28);
  HeaderCentre = MakePiece(&f, &f, 1, 28);
  HeaderRight = MakePiece(&f, &f, 8, 28);
  GlossSmall = MakePiece(&f, HeaderCentre, 178, 26);

  CaptionText = new TYOXHTMLText(&f);
  CaptionText->set_parent(HeaderCentre);
  CaptionText->set_word_wrap(false);
  CaptionText->set_h_align(Qt::AlignHCenter);
  CaptionText->set_v_align(Qt::AlignVCenter);
  // The header is where a user drags the window from, caption included.
  CaptionText->set_hit_test(false);
  CaptionText->SetFill(TYOXFill{0xFFF7F7F7});
  CaptionText->set_text(f.caption());
  CloseButton->bring_to_front();

  // Weak copies for the destructor, which may run after the window has already freed these parts;
  // the plain member pointers would not show that.
  m_arrows = {LeftArrow, RightArrow};
  m_buttons = {CloseButton, MinimizeButton};
  // Connected only now that every part LayoutFrame touches has been made. This callback and the
  // watcher's both capture the styler, so the destructor has to cut them.
  f.on_resize = [this](gui::Form& form) { LayoutFrame(form); };
  m_watcher = WatchWindow(f, [this] { HandleFormMouseDown(); }, [this] { HandleActivate(); });

  LeftFadeOut = MakeFade(&f);
  RightFadeOut = MakeFade(&f);
  LeftFadeIn = MakeFade(&f);
  RightFadeIn = MakeFade(&f);
  // The two finish handlers capture nothing and work on the animation's current target. They
  // therefore stay valid if the window's parts outlive the styler, and the destructor need not
  // clear them.
  auto fade_in_done = [](gui::Animation& a) {
    if (gui::Control* base = a.target()) base->set_visible(true);
    a.set_enabled(false);
  };
  // This is where a hidden arrow really becomes invisible; HideArrow itself only starts the fade.
  auto fade_out_done = [](gui::Animation& a) {
    if (gui::Control* base = a.target()) {
      base->set_opacity(0);
      base->set_visible(false);
    }
    a.set_enabled(false);
  };
  LeftFadeIn->on_finish = fade_in_done;
  RightFadeIn->on_finish = fade_in_done;
  LeftFadeOut->on_finish = fade_out_done;
  RightFadeOut->on_finish = fade_out_done;

  SetTheme(TNelvo2DTheme::White);
  // Hidden directly, without a fade, so the first ShowArrow finds an invisible base and fades it
  // in from 0.
  LeftArrowBase->set_visible(false);
  RightArrowBase->set_visible(false);
  // The parts have their places from the first moment, not only after the
  // window's next resize.
  LayoutFrame(f);
}

TYOXDialogStyler::~TYOXDialogStyler() {
  // The parts belong to the window and may outlive the styler: nothing of
  // theirs may call back into it.
  // When the window itself is being freed, its parts may be gone already.
  delete m_watcher.data();
  // The weak reference is tested rather than Form, which would dangle if the window went first.
  if (m_form) m_form->on_resize = nullptr;
  for (auto& arrow : m_arrows) {
    if (gui::Image* a = arrow.get()) a->on_click = nullptr;
  }
  for (auto& button : m_buttons) {
    if (TYOXAdvancedButton* b = button.get()) b->OnClick = nullptr;
  }
}

// Later steps read positions set by earlier ones: the corners place the edges and Body, Body's
// width places the right header piece and the gloss, and TopRight places the close button. Moving
// a step ahead of its source would use values from the previous size. At 480x385 the top strip is
// 480 - (80 + 79) = 321 wide.
void TYOXDialogStyler::LayoutFrame(gui::Form& AForm) {
  auto& f = dynamic_cast<TNelvo2DForm&>(AForm);
  const float cw = static_cast<float>(f.width());
  const float ch = static_cast<float>(f.height());

  TopLeft->set_position(0, 0);
  TopRight->set_y(0);
  Body->set_position(28, 26);
  TopRight->set_x(cw - TopRight->width());
  Top->set_bounds(TopLeft->width(), 0, cw - (TopRight->width() + TopLeft->width()), Top->height());
  Left->set_position(0, TopLeft->height());
  Right->set_position(cw - Right->width(), TopRight->height());
  BottomLeft->set_position(0, ch - BottomLeft->height());
  // BottomLeft's y is 385 - 83 = 302, so Body is 327 high. Its width below comes the same way from
  // BottomRight: 400 + 24 = 424.
  Body->set_height(BottomLeft->y() + 25);
  Left->set_height(ch - TopLeft->height() - BottomLeft->height());
  BottomRight->set_position(cw - BottomRight->width(), ch - BottomRight->height());
  Right->set_height(ch - TopRight->height() - BottomRight->height());
  Bottom->set_bounds(BottomLeft->width(), ch - Bottom->height(), cw - BottomRight->width() - BottomLeft->width(),
                     Bottom->height());
  Body->set_width(BottomRight->x() + 24);

  HeaderLeft->set_position(64, 30);
  // With Body 424 wide this is x 409. The centre strip then runs from 64 + 8 = 72 to there, 337
  // wide, and the caption takes that full width.
  HeaderRight->set_position(Body->width() - 15, 30);
  HeaderCentre->set_position(HeaderLeft->x() + HeaderLeft->width(), 30);
  HeaderCentre->set_width(HeaderRight->x() - HeaderCentre->x());

  CloseButton->set_x(TopRight->x() + 26);

  // For a Body 424 wide gx is 62 and gw is 424 - 62 + 28 = 390. Each big gloss keeps the y of 24
  // it got in the constructor.
  const float gx = (Body->width() - 300) / 2;
  const float gw = Body->width() - gx + 28;
  for (gui::Image* g : {GlossBig, GlossBig2}) g->set_bounds(gx, g->y(), gw, gw);
  CaptionText->set_bounds(0, 1, HeaderCentre->width(), 24);
  // GlossSmall is a child of HeaderCentre, so this x is relative to the strip's left edge at 72,
  // not to the window.
  GlossSmall->set_x(gx - 64);
  // Body is 56 narrower than the window, so the gloss appears from a window width of 420 on. Below
  // that all three highlights go together.
  const bool gloss = gx >= 32;
  for (gui::Image* g : {GlossBig, GlossBig2, GlossSmall}) g->set_visible(gloss);
  CaptionText->bring_to_front();

  // The halving happens before the conversion to float: 385 gives 192, and a 47 high base lands at
  // y 168.5.
  const float mid = static_cast<float>(f.height() / 2);
  LeftArrowBase->set_y(mid - LeftArrowBase->height() / 2);
  RightArrowBase->set_y(mid - RightArrowBase->height() / 2);
  RightArrowBase->set_x(cw - RightArrowBase->width() - 26);
}

WideString TYOXDialogStyler::GetCaption() const { return CaptionText->text(); }

void TYOXDialogStyler::SetCaption(const WideString& Text) {
  CaptionText->set_text(Text);
  if (m_form) LayoutFrame(*m_form.get());
}

// Does nothing for an arrow that is shown or already fading in, so repeated calls do not restart
// the fade. If a fade-out has reached 0.4, it is stopped there and the fade-in runs from 0.4 to 1,
// which avoids a jump in brightness.
void TYOXDialogStyler::ShowArrow(gui::Image* base, gui::Image* arrow, gui::FloatAnimation* fade_in,
                                 gui::FloatAnimation* fade_out) {
  // A base still fading out counts as hidden: a show that comes while the
  // arrow is on its way out must bring it back, or the user is left without
  // the arrow the window asked for.
  const bool leaving = fade_out->running() && fade_out->target() == base;
  // HideArrow leaves the base visible while it fades, so visibility alone cannot tell a shown
  // arrow from a leaving one.
  if (base->visible() && !leaving) return;
  float from = 0;
  if (leaving) {
    fade_out->stop_at_current();
    fade_out->set_enabled(false);
    from = base->opacity();
  }
  // The starting opacity is set before the base becomes visible; otherwise it could flash at its
  // old opacity.
  base->set_opacity(from);
  base->set_visible(true);
  arrow->set_cursor(Qt::PointingHandCursor);
  // The animation is switched off while its target and values change and switched on last, so the
  // run starts with the new settings.
  fade_in->set_enabled(false);
  fade_in->set_parent(base);
  fade_in->set_start_value(from);
  fade_in->set_stop_value(1);
  fade_in->set_enabled(true);
  base->bring_to_front();
}

// Has no early exit: each call runs a full fade from 1 to 0, and the finish handler then hides the
// base. The pointing-hand cursor is dropped at once, as the arrow stays visible during the fade.
void TYOXDialogStyler::HideArrow(gui::Image* base, gui::Image* arrow, gui::FloatAnimation* fade_in,
                                 gui::FloatAnimation* fade_out) {
  arrow->set_cursor(Qt::ArrowCursor);
  // Both fades drive the opacity of the same base, so a fade-in still running would work against
  // the fade-out.
  fade_in->stop();
  fade_out->stop();
  fade_out->set_enabled(false);
  fade_out->set_parent(base);
  fade_out->set_start_value(1);
  fade_out->set_stop_value(0);
  fade_out->set_enabled(true);
}

void TYOXDialogStyler::ShowLeftArrow() { ShowArrow(LeftArrowBase, LeftArrow, LeftFadeIn, LeftFadeOut); }
void TYOXDialogStyler::HideLeftArrow() { HideArrow(LeftArrowBase, LeftArrow, LeftFadeIn, LeftFadeOut); }
void TYOXDialogStyler::ShowRightArrow() { ShowArrow(RightArrowBase, RightArrow, RightFadeIn, RightFadeOut); }
void TYOXDialogStyler::HideRightArrow() { HideArrow(RightArrowBase, RightArrow, RightFadeIn, RightFadeOut); }

// The senders are the inner arrow images, the only arrow parts that take hits, not their bases. An
// arrow without a callback ignores the click.
void TYOXDialogStyler::HandleArrowClick(gui::Object* Sender) {
  if (Sender == LeftArrow) {
    if (OnLeftArrowClick) OnLeftArrowClick(Sender);
  } else if (Sender == RightArrow) {
    if (OnRightArrowClick) OnRightArrowClick(Sender);
  }
}

void TYOXDialogStyler::HandleWindowButton(gui::Object* Sender) {
  if (!m_form) return;
  // The second condition covers the window without a minimize function, where both buttons close.
  if (Sender == CloseButton || !HasMinimizeButton) {
    m_form->close();
    return;
  }
  // No window drag after the minimize: here it would be left waiting for a
  // release that already happened, and the restored window would follow the
  // pointer.
  m_form->widget()->showMinimized();
}

void TYOXDialogStyler::HandleActivate() {
  // The minimize button must not keep its hover look after the window comes
  // back.
  if (HasMinimizeButton) MinimizeButton->ReloadImage();
}

void TYOXDialogStyler::HandleFormMouseDown() {
  if (m_form) m_form->StartWindowDrag();
}

// Reaches only controls owned by the frame itself. SetTheme does not call it, so a later theme
// change leaves these controls as they are.
void TYOXDialogStyler::ApplyFrameTheme(gui::Frame& Frame) {
  const std::uint8_t t = ControlTheme(Theme);
  for (gui::Object* o : Frame.components()) {
    if (auto* slider = dynamic_cast<TYOXProgressSlider*>(o)) {
      slider->SetTheme(t);
    } else if (auto* box = dynamic_cast<TYOXCheckBox*>(o)) {
      box->SetTheme(static_cast<TNelvo2DTheme>(t));
    }
  }
}

// Reloads pictures, hover animations and gloss strength, then hands the opposite theme to Body's
// controls. Needs CaptionText and all image parts, so the constructor calls it only after making
// them.
void TYOXDialogStyler::SetTheme(TNelvo2DTheme NewTheme) {
  gui::TextStyle style = CaptionText->style();
  style.family = QStringLiteral("Arial");
  style.pixel_size = 15;
  CaptionText->set_style(style);
  CaptionText->SetFill(TYOXFill{0xFFF7F7F7});
  // Any other value skips the pictures, so the previous glass stays on screen while Theme still
  // takes the new value.
  if (NewTheme == TNelvo2DTheme::White || NewTheme == TNelvo2DTheme::Black) {
    const WideString w = ThemeWord(NewTheme);
    const WideString g = u"glass_" + w + u"_";
    LoadPiece(TopLeft, g + u"tl", false);
    LoadPiece(Top, g + u"t", true);
    LoadPiece(TopRight, g + u"tr", false);
    LoadPiece(Left, g + u"l", true);
    LoadPiece(Right, g + u"r", true);
    LoadPiece(BottomLeft, g + u"bl", false);
    LoadPiece(Bottom, g + u"b", true);
    LoadPiece(BottomRight, g + u"br", false);
    LoadPiece(Body, g + u"pxl", true);
    LoadPiece(HeaderLeft, g + u"hd_l", false);
    LoadPiece(HeaderCentre, g + u"hd_c", true);
    LoadPiece(HeaderRight, g + u"hd_r", false);
    LoadPiece(GlossBig, u"glass_blick_big", true);
    LoadPiece(GlossBig2, u"glass_blick_big", true);
    LoadPiece(GlossSmall, u"glass_blick_small", false);
    const WideString nav = w + u"_navigation_";
    LoadPiece(LeftArrowBase, nav + u"left_base", false);
    LoadPiece(LeftArrow, nav + u"left", false);
    SetHoverAnimation(*LeftArrowHover, nav + u"left", nav + u"left_over", 0, 0.2f, u"IsMouseOver");
    LoadPiece(RightArrowBase, nav + u"right_base", false);
    LoadPiece(RightArrow, nav + u"right", false);
    SetHoverAnimation(*RightArrowHover, nav + u"right", nav + u"right_over", 0, 0.2f, u"IsMouseOver");
    const bool white = NewTheme == TNelvo2DTheme::White;
    GlossBig->set_opacity(0.11f);
    GlossBig2->set_opacity(white ? 0.001f : 0.1f);
    GlossSmall->set_opacity(white ? 0.75f : 0.21f);
  }
  // Stored outside the picture branch and before the loop, since ControlTheme works from it: White
  // gives the controls 1, anything else gives 0.
  Theme = NewTheme;
  const std::uint8_t t = ControlTheme(Theme);
  // Body's components are the controls the constructor took over. Frames are only Body's children,
  // so neither they nor their contents turn up here.
  for (gui::Object* o : Body->components()) {
    if (auto* slider = dynamic_cast<TYOXProgressSlider*>(o)) {
      slider->SetTheme(t);
    } else if (auto* box = dynamic_cast<TYOXCheckBox*>(o)) {
      box->SetTheme(static_cast<TNelvo2DTheme>(t));
    } else if (auto* radio = dynamic_cast<TYOXRadioButton*>(o)) {
      radio->SetTheme(static_cast<TNelvo2DTheme>(t));
    } else if (auto* transformer = dynamic_cast<KitTransformerSeam*>(o)) {
      transformer->SetTheme(t);
    }
  }
}

}  // namespace nelvo::ui
