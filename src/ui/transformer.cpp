// TYOXTransformer: construction, kinds and their parts, the skinned frames
// and their theme, the shared height animation, reset and destruction.
#include "ui/transformer.h"

#include <algorithm>
#include <cmath>

#include "ui/bevel.h"
#include "ui/button.h"
#include "ui/scrollbar.h"
#include "ui/sprites.h"

namespace nelvo::ui {

namespace tk = transformer_kind;

namespace {

constexpr std::uint32_t kHeightStepMs = 38;

// Takes the pointer by reference so that the owner's field is cleared too. A part that was not
// built is null and passes through harmlessly, which lets the freeing code run for any kind and
// more than once.
template <class T>
void free_part(T*& part) {
  delete part;
  part = nullptr;
}

template <std::size_t N>
void free_pieces(std::array<gui::Image*, N>& pieces) {
  for (auto*& p : pieces) free_part(p);
}

gui::Image* make_piece(TYOXTransformer* owner, const WideString& name) {
  auto* image = new gui::Image(owner);
  image->set_parent(owner);
  LoadResourceImage(*image, name);
  image->set_wrap_mode(gui::WrapMode::stretch);
  image->set_smooth(false);
  image->set_hit_test(false);
  return image;
}

// Changes the picture inside the existing image, so pointers to the piece stay valid across a
// change of theme.
void reload_piece(gui::Image* image, const WideString& name) {
  if (image == nullptr) return;
  LoadResourceImage(*image, name);
  image->set_wrap_mode(gui::WrapMode::stretch);
}

// Any theme other than 0 counts as white.
WideString theme_word(std::uint8_t theme) { return theme == 0 ? u"black" : u"white"; }

// Shadow image names by piece, for the theme word T.
WideString shadow_name(int piece, const WideString& t) {
  switch (piece) {
    case TYOXTransformer::ShTopLeft: return u"top_" + t + u"_shadow_left";
    case TYOXTransformer::ShTopRight: return u"top_" + t + u"_shadow_right";
    case TYOXTransformer::ShTopLeftHalf: return u"top_" + t + u"_shadow_left_part";
    case TYOXTransformer::ShTopRightHalf: return u"top_" + t + u"_shadow_right_part";
    case TYOXTransformer::ShTopMiddle: return u"top_" + t + u"_shadow_middle";
    case TYOXTransformer::ShLeft: return u"left_" + t + u"_shadow";
    case TYOXTransformer::ShRight: return u"right_" + t + u"_shadow";
    case TYOXTransformer::ShBottomLeft: return u"bottom_" + t + u"_shadow_left";
    case TYOXTransformer::ShBottomRight: return u"bottom_" + t + u"_shadow_right";
    default: return u"bottom_" + t + u"_shadow_middle";
  }
}

WideString slider_name(int piece, const WideString& t) {
  // The order must match SliderPiece, since the piece number is the index: piece 2 with "white"
  // gives "slider_white_bottom_left". The index is not checked and has to be below SlCount.
  static const char16_t* const kSuffix[TYOXTransformer::SlCount] = {
      u"top_left", u"top_right", u"bottom_left", u"bottom_right", u"top", u"bottom", u"left", u"right", u"middle"};
  return u"slider_" + t + u"_" + kSuffix[piece];
}

}  // namespace

TYOXTransformer::TYOXTransformer(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  set_hit_test(true);
  // Resizes can arrive before any kind is set or halfway through SetKind, so layout code has to
  // accept parts that are still null.
  on_resize = [this](gui::Control&) { LayoutParts(this); };
  // Nobody owns it but this control, which frees it last.
  NavigateTimer = new gui::Timer(nullptr);
  NavigateTimer->set_interval(10);
  NavigateTimer->set_enabled(false);
  NavigateTimer->on_timer = [this](gui::Timer&) { NavigateTimerTick(this); };
}

TYOXTransformer::~TYOXTransformer() {
  // Raised before anything is freed, so the handler still finds the parts in place.
  if (OnReset) OnReset(this);
  FreeHeightTimer();
  FreeRows();
  FreeParts();
  free_part(NavigateTimer);
}

// Returns the control to a state without parts. Theme is left alone, which is how SetKind can
// apply the same skin to the new parts.
void TYOXTransformer::ResetParts() {
  if (OnReset) OnReset(this);
  FadeDepth = 0;
  SurfaceColour = 0xFF000000;
  Parts.Clear();
  FreeHeightTimer();
  FreeRows();
  ScrollOffset = 0;
  Open = false;
  Pressed = false;
  FreeParts();
}

void TYOXTransformer::FreeParts() {
  // The path bar's pieces live inside the path strip and the menus: they go
  // first, so nothing below is freed through a parent a second time.
  ResetPathParts();
  free_part(PathStrip);
  free_part(ArrowButton);
  free_part(ReloadButton);
  free_part(LeadingButton);
  free_part(EyeButton);
  FreeEditParts();
  Items.reset();
  // Rows lie within the surface, so they go before it.
  FreeRows();
  free_part(Surface);
  free_pieces(FramePieces);
  free_pieces(ShadowPieces);
  free_pieces(SliderPieces);
  free_part(BottomGlow);
  free_part(ListGlow);
  free_part(ScrollBar);
  free_part(Bevel);
}

// Works in two passes: the first records in Parts what the kind needs, the second builds it.
// Setting the same kind again rebuilds everything, and a value outside 1 to 8 leaves the control
// without parts.
void TYOXTransformer::SetKind(TTransformerKind kind) {
  ResetParts();
  // Must be set before BuildEditButtons runs further down.
  if (kind == tk::DropDown) WithArrowButton = true;
  Kind = kind;
  set_clip_children(false);

  using P = TTransformerPart;
  // Relies on the kinds from Edit to Memo being numbered without gaps; Collapsible lies outside
  // the range because it has a slider frame in place of the white frame and shadow.
  if (kind >= tk::Edit && kind <= tk::Memo) {
    Parts.Include(P::Frame);
    Parts.Include(P::BottomGlow);
    Parts.Include(P::Shadow);
    switch (kind) {
      case tk::Edit: Parts.Include(P::EditBox); break;
      // A path bar is a list kind with a strip added, so it falls through to collect the list
      // parts as well.
      case tk::PathBar: Parts.Include(P::PathStrip); [[fallthrough]];
      case tk::DropDown:
      case tk::Search:
      case tk::LargeSearch:
        Parts.Include(P::ListGlow);
        Parts.Include(P::Surface);
        Parts.Include(P::EditBox);
        Parts.Include(P::ScrollBar);
        break;
      case tk::Panel:
        Parts.Include(P::Surface);
        Parts.Include(P::ScrollBar);
        Parts.Include(P::NoHandCursor);
        break;
      case tk::Memo:
        Parts.Include(P::EditBox);
        Parts.Include(P::ScrollBar);
        break;
      default: break;
    }
  } else if (kind == tk::Collapsible) {
    Parts.Include(P::SliderFrame);
    Parts.Include(P::Surface);
  }

  switch (kind) {
    case tk::Edit:
      BuildEditBox();
      set_height(19);
      BuildEditButtons();
      break;
    case tk::DropDown:
    case tk::Search:
      BuildEditBox();
      BuildSurface();
      set_height(19);
      if (kind == tk::DropDown) Items = std::make_unique<TStringList>();
      BuildEditButtons();
      break;
    case tk::LargeSearch:
    case tk::PathBar:
      BuildEditBox();
      BuildSurface();
      if (kind == tk::PathBar) BuildPathStrip();
      BuildEditButtons();
      if (kind == tk::PathBar) BuildPathButtons();
      set_height(23);
      break;
    case tk::Panel: BuildSurface(); break;
    case tk::Memo: BuildEditBox(); break;
    case tk::Collapsible:
      BuildSurface();
      set_clip_children(true);
      break;
    default: break;
  }

  if (Parts.Has(P::Frame)) BuildFrame();
  if (Parts.Has(P::ListGlow)) {
    ListGlow = new TYOXBleak(this);
    SetControlParent(ListGlow, this);
    ListGlow->set_visible(false);
  }
  if (Parts.Has(P::Shadow)) {
    BuildShadow();
    // The new pieces carry white pictures and ResetParts has put SurfaceColour back to black, so
    // the remembered theme is applied again. This has to follow BuildSurface, or the surface would
    // miss its fill.
    SetTheme(Theme);
  }
  if (Parts.Has(P::SliderFrame)) {
    BuildSliderFrame();
    SetTheme(Theme);
    // ResetParts has cleared Open, so a new panel starts with its collapsed look.
    ShowCollapsedLook();
  }
  if (Parts.Has(P::ScrollBar)) BuildScrollBar();
  // SetTheme has laid the parts out already, but the scroll bar was built after that and still
  // needs its place.
  LayoutParts(this);
}

void TYOXTransformer::BuildFrame() {
  // Listed in FramePiece order. These pictures are white under both themes, because SetTheme
  // reloads only the slider and shadow pieces.
  static const char16_t* const kNames[FrCount] = {
      u"trans_white_top_left",     u"trans_white_top_right",     u"trans_white_bottom_left",
      u"trans_white_bottom_right", u"trans_white_middle_top",    u"trans_white_middle_bottom",
      u"trans_white_middle"};
  for (int i = 0; i < FrCount; ++i) FramePieces[static_cast<std::size_t>(i)] = make_piece(this, kNames[i]);
}

void TYOXTransformer::BuildShadow() {
  // The pieces take their pictures from SetTheme; the white ones stand in
  // until then.
  for (int i = 0; i < ShCount; ++i) ShadowPieces[static_cast<std::size_t>(i)] = make_piece(this, shadow_name(i, u"white"));
  // The bottom glow is made together with the shadow; its own bit in Parts is not consulted here.
  BottomGlow = new TYOXBleak(this);
  SetControlParent(BottomGlow, this);
}

void TYOXTransformer::BuildSliderFrame() {
  for (int i = 0; i < SlCount; ++i) SliderPieces[static_cast<std::size_t>(i)] = make_piece(this, slider_name(i, u"white"));
  Bevel = new TYOXBevel(this);
  SetControlParent(Bevel, this);
}

void TYOXTransformer::BuildScrollBar() {
  ScrollBar = new TYOXScrollBar(this);
  SetControlParent(ScrollBar, this);
  ScrollBar->SetVertical(true);
  ScrollBar->SetParams(0, 0, 0, 12, 5);
  // The position is passed on by reference, so ScrollContent can change the value the scroll bar
  // handed over.
  ScrollBar->OnChange = [this](gui::Object* Sender, std::int32_t& position) { ScrollContent(Sender, position); };
}

void TYOXTransformer::SetTheme(std::uint8_t theme) {
  const WideString t = theme_word(theme);
  // The first piece speaks for the whole array: the build functions fill every slot and
  // free_pieces clears every slot.
  if (SliderPieces[0] != nullptr) {
    for (int i = 0; i < SlCount; ++i) reload_piece(SliderPieces[static_cast<std::size_t>(i)], slider_name(i, t));
  }
  if (ShadowPieces[0] != nullptr) {
    for (int i = 0; i < ShCount; ++i) reload_piece(ShadowPieces[static_cast<std::size_t>(i)], shadow_name(i, t));
  }
  if (Surface != nullptr) {
    if (theme != 0) {
      SurfaceColour = 0xFFFFFFFF;
      Surface->set_fill(QColor::fromRgba(0xFFFFFFFF));
      Surface->set_opacity(1);
    } else {
      SurfaceColour = 0xFF000000;
      Surface->set_fill(QColor::fromRgba(0xFF000000));
      Surface->repaint();
    }
  }
  // Stored even when there are no parts yet, so a theme chosen before SetKind takes effect once
  // the parts are built.
  Theme = theme;
  LayoutParts(this);
}

// Runs on each resize and after rebuilds. The shadow comes after the content parts because
// LayoutShadow also raises its pieces to the front.
void TYOXTransformer::LayoutParts(gui::Object*) {
  LayoutFrame();
  const float w = width();
  if (ListGlow != nullptr) ListGlow->set_bounds(0, ListGlow->y(), w, ListGlow->height());
  LayoutSliderFrame();
  LayoutEditBox();
  LayoutSurface();
  if (Parts.Has(TTransformerPart::PathStrip)) LayoutPathStrip();
  LayoutScrollBar();
  LayoutShadow();
  if (ListGlow != nullptr) {
    const bool large = Kind == tk::LargeSearch || Kind == tk::PathBar;
    // Puts the 8 high glow on the bottom edge of the closed field: 15 + 8 = 23 for the large kinds
    // and 11 + 8 = 19 for the others. It does not depend on the current height, so it stays there
    // while the list is open.
    ListGlow->set_y(large ? 15 : 11);
  }
  if (Bevel != nullptr) Bevel->set_bounds(0, 0, w, Bevel->height());
}

void TYOXTransformer::LayoutFrame() {
  if (FramePieces[0] == nullptr) return;
  const float w = width(), h = height();
  FramePieces[FrTopLeft]->set_bounds(0, 0, 8, 8);
  FramePieces[FrTopRight]->set_bounds(w - 8, 0, 8, 8);
  FramePieces[FrBottomLeft]->set_bounds(0, h - 8, 8, 8);
  FramePieces[FrBottomRight]->set_bounds(w - 8, h - 8, 8, 8);
  // The edges start at 7 and so overlap the 8 wide corners by 1. At width 200 the top edge covers
  // 7 to 193, while the right corner starts at 192.
  FramePieces[FrTop]->set_bounds(7, 0, w - 14, 8);
  FramePieces[FrBottom]->set_bounds(7, h - 8, w - 14, 8);
  FramePieces[FrMiddle]->set_bounds(0, 7, w, h - 14);
}

void TYOXTransformer::LayoutShadow() {
  if (ShadowPieces[0] == nullptr) return;
  const float w = width(), h = height();
  // Splits the top edge into two long halves with a narrow joint. At width 200 each half is 91:
  // the left one covers 8 to 99, the right one 101 to 192, and the middle piece fills the 2
  // between.
  const float half = gui::round_even(w / 2 - 9);
  ShadowPieces[ShTopLeft]->set_bounds(0, 0, 8, 8);
  ShadowPieces[ShTopRight]->set_bounds(w - 8, 0, 8, 8);
  ShadowPieces[ShTopLeftHalf]->set_bounds(8, 0, half, 8);
  ShadowPieces[ShTopRightHalf]->set_bounds(w - 8 - half, 0, half, 8);
  ShadowPieces[ShTopMiddle]->set_bounds(8 + half, 0, (w - 8 - half) - (8 + half), 8);
  ShadowPieces[ShLeft]->set_bounds(0, 8, 8, h - 16);
  ShadowPieces[ShRight]->set_bounds(w - 8, 8, 8, h - 16);
  ShadowPieces[ShBottomLeft]->set_bounds(0, h - 8, 8, 8);
  ShadowPieces[ShBottomRight]->set_bounds(w - 8, h - 8, 8, 8);
  ShadowPieces[ShBottomMiddle]->set_bounds(8, h - 8, w - 16, 8);
  if (BottomGlow != nullptr) BottomGlow->set_bounds(0, h - 8, w, BottomGlow->height());
  // Repeated on every layout so that parts added or raised since the last one do not cover the
  // shadow; the glow is raised last and ends up above it.
  for (gui::Image* p : ShadowPieces) p->bring_to_front();
  if (BottomGlow != nullptr) BottomGlow->bring_to_front();
}

void TYOXTransformer::LayoutSliderFrame() {
  if (SliderPieces[0] == nullptr) return;
  const float w = width(), h = height();
  // Corners are at most 85 wide and leave at least 2 for the middle: width 300 gives 85 and a
  // middle of 130, width 100 gives 49 and a middle of 2.
  const float cw = std::min(w / 2 - 1, 85.0f);
  SliderPieces[SlTopLeft]->set_bounds(0, 0, cw, 18);
  SliderPieces[SlTopRight]->set_bounds(w - cw, 0, cw, 18);
  SliderPieces[SlBottomLeft]->set_bounds(0, h - 18, cw, 18);
  SliderPieces[SlBottomRight]->set_bounds(w - cw, h - 18, cw, 18);
  SliderPieces[SlTop]->set_bounds(cw, 0, w - 2 * cw, 18);
  SliderPieces[SlBottom]->set_bounds(cw, h - 18, w - 2 * cw, 18);
  SliderPieces[SlLeft]->set_bounds(0, 18, 18, h - 36);
  SliderPieces[SlRight]->set_bounds(w - 18, 18, 18, h - 36);
  SliderPieces[SlMiddle]->set_bounds(18, 18, w - 36, h - 36);
}

// ---- Height animation

void TYOXTransformer::AnimateHeight(std::int32_t height) {
  TargetHeight = static_cast<float>(height);
  ExpandedHeight = height;
  // While closed, the new height is only remembered and nothing moves.
  if (!Open) return;
  StartHeightAnimation();
}

void TYOXTransformer::StartHeightAnimation() {
  // A control is never less than 0 high: a target below that could never be
  // reached, and the timer would tick for ever.
  if (TargetHeight < 0) TargetHeight = 0;
  if (HeightTimer == nullptr) {
    HeightTimer = new gui::Timer(this);
    HeightTimer->on_timer = [this](gui::Timer&) { HeightTick(); };
  } else {
    // A second call during an animation keeps the same timer, and with it the place in the queue;
    // only the target changes.
    HeightTimer->set_enabled(false);
  }
  HeightTimer->set_interval(kHeightStepMs);
  if (UseAnimationQueue &&
      std::find(HeightAnimationQueue.begin(), HeightAnimationQueue.end(), HeightTimer) == HeightAnimationQueue.end()) {
    HeightAnimationQueue.push_back(HeightTimer);
  }
  HeightTimer->set_enabled(true);
}

void TYOXTransformer::FreeHeightTimer() {
  if (HeightTimer == nullptr) return;
  HeightTimer->set_enabled(false);
  // The queue holds plain pointers, so the entry must go before the timer is deleted. If this
  // timer was at the head, the next one in the queue can now move its control.
  std::erase(HeightAnimationQueue, static_cast<gui::Object*>(HeightTimer));
  free_part(HeightTimer);
}

void TYOXTransformer::HeightTick() {
  // Each tick is a single shot: the timer is started again only on the paths that still have
  // something to wait for or a way to go.
  HeightTimer->set_enabled(false);
  bring_to_front();
  const auto queued = std::find(HeightAnimationQueue.begin(), HeightAnimationQueue.end(), HeightTimer);
  // A timer that is not in the queue (the queue was switched on during the
  // animation) steps rather than waiting for a turn that never comes.
  if (UseAnimationQueue && queued != HeightAnimationQueue.end() && queued != HeightAnimationQueue.begin()) {
    // A waiting timer keeps ticking to see whether its turn has come. If its control already has
    // the target height it leaves the queue early and does not hold up those behind it.
    HeightTimer->set_enabled(true);
    if (height() == TargetHeight) FreeHeightTimer();
    return;
  }
  const float h = height();
  if (h == TargetHeight) {
    FreeHeightTimer();
    return;
  }
  // Each step covers about half the remaining distance, so the movement slows towards the end.
  // From 0 to 64 the heights are 32, 48, 56, 60, 62 and then 64, because the next step would land
  // within 1 of the target and the target is set instead. That final jump also ends the run where
  // half the distance rounds to 0.
  const float step = gui::round_even(std::fabs(h - TargetHeight) / 2);
  const float next = h > TargetHeight ? h - step : h + step;
  if (std::fabs(next - TargetHeight) > 1) {
    set_height(next);
    HeightTimer->set_enabled(true);
  } else {
    set_height(TargetHeight);
    FreeHeightTimer();
  }
  // A closing panel changes to its collapsed look only when it has arrived at its target height,
  // not while it is still shrinking.
  if (height() == TargetHeight && Kind == tk::Collapsible && !Open) ShowCollapsedLook();
  LayoutParts(this);
}

}  // namespace nelvo::ui
