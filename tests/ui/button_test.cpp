/*
 * Checks push buttons, picture buttons and the bevel on a 500x300 window, using skins whose
 * colours can be looked up by name. The tests place a control on the form, change it through its
 * setters or simulated mouse input, then read its pieces, its composed faces or a shot of the
 * whole window. Fades run on the fixture's clock, so time passes when a test calls clock.advance.
 * The skins must exist for as long as the form does, which fixes the order of set-up and
 * tear-down.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "kit_fixture.h"
#include "skin_placeholders.h"
#include "ui/bevel.h"
#include "ui/button.h"
#include "ui/window.h"

namespace nelvo::ui {
namespace {

using testing::SkinPlaceholders;

// Each row is a name, a width and a height, and these sizes decide the numbers expected below.
// Push-button caps are 9 wide, so a button of width 120 keeps 120 - 9 - 9 = 102 for its middle;
// bevel caps are 80 wide, so a bevel of width 200 keeps 40.
const std::vector<SkinPlaceholders::Skin> kButtonSkins = {
    {u"btn_shadow_left", 9, 33},     {u"btn_shadow", 1, 33},        {u"btn_shadow_right", 9, 33},
    {u"btn_gray_left_light", 9, 33}, {u"btn_gray_light", 1, 33},    {u"btn_gray_right_light", 9, 33},
    {u"btn_gray_left_dark", 9, 33},  {u"btn_gray_dark", 1, 33},     {u"btn_gray_right_dark", 9, 33},
    {u"btn_blue_left_light", 9, 33}, {u"btn_blue_light", 1, 33},    {u"btn_blue_right_light", 9, 33},
    {u"btn_blue_left_dark", 9, 33},  {u"btn_blue_dark", 1, 33},     {u"btn_blue_right_dark", 9, 33},
    {u"app_bevel_left", 80, 2},      {u"app_bevel_middle", 1, 2},   {u"app_bevel_right", 80, 2},
    {u"nav_next", 16, 16},           {u"nav_next_over", 16, 16},
};

class Buttons : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // The skins come first because controls load their pictures by name. TearDown goes the other
    // way: the form with its controls, then the skins, then the kit.
    skins = std::make_unique<SkinPlaceholders>(kButtonSkins);
    form = std::make_unique<TNelvo2DForm>();
    form->set_bounds(0, 0, 500, 300);
    form->show();
  }
  void TearDown() override {
    form.reset();
    skins.reset();
    KitTest::TearDown();
  }
  template <class T>
  T* place(float x, float y) {
    auto* c = new T(form.get());
    SetControlParent(c, form.get());
    c->set_position(x, y);
    return c;
  }
  // The colour of a face at (x, y) of the button, in form units.
  static QRgb at(const QImage& face, float x, float y) {
    // A face is stored in device pixels: at ratio 2 the form point (60, 16) is read at pixel (120,
    // 32).
    const qreal r = face.devicePixelRatio();
    return face.pixel(static_cast<int>(x * r), static_cast<int>(y * r));
  }

  std::unique_ptr<SkinPlaceholders> skins;
  std::unique_ptr<TNelvo2DForm> form;
};

TEST_F(Buttons, FacesHoldTheShadowAndTheColouredPiecesOfTheirWidth) {
  auto* b = place<TYOXButton>(10, 10);
  EXPECT_FLOAT_EQ(b->width(), 50);
  EXPECT_FLOAT_EQ(b->height(), 33);
  b->SetText(u"OK");
  EXPECT_EQ(b->RenderedWidth, 0) << "no colour word: nothing renders";
  EXPECT_TRUE(b->LightFace.isNull());
  EXPECT_FALSE(b->Face->visible());

  b->set_width(120);
  b->SetColor(u"gray");
  EXPECT_EQ(b->RenderedWidth, 120);
  EXPECT_FLOAT_EQ(b->Face->width(), 120);
  EXPECT_TRUE(b->Face->visible());
  // QImage equality takes the format into account, so the light face is converted to the format of
  // the picture on show before the two are compared.
  EXPECT_EQ(b->Face->bitmap(), b->LightFace.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  EXPECT_FLOAT_EQ(b->ShadowRight->x(), 111);
  EXPECT_FLOAT_EQ(b->PieceRight->x(), 111);
  EXPECT_FLOAT_EQ(b->PieceMiddle->width(), 102);
  for (gui::Image* piece : {b->ShadowLeft, b->ShadowMiddle, b->ShadowRight, b->PieceLeft, b->PieceMiddle,
                            b->PieceRight}) {
    EXPECT_FALSE(piece->visible());
  }
  // The coloured pieces lie over the shadow, each at its place.
  struct Sample {
    float x;
    const char16_t* light;
    const char16_t* dark;
  };
  // x 4 falls in the left cap (0 to 9), 60 in the middle (9 to 111) and 115 in the right cap (111
  // to 120). Finding the coloured skin there, not the shadow, proves the order of painting.
  for (const Sample& s : {Sample{4, u"btn_gray_left_light", u"btn_gray_left_dark"},
                          Sample{60, u"btn_gray_light", u"btn_gray_dark"},
                          Sample{115, u"btn_gray_right_light", u"btn_gray_right_dark"}}) {
    EXPECT_EQ(at(b->LightFace, s.x, 16), skins->colour(s.light)) << "x " << s.x;
    EXPECT_EQ(at(b->DarkFace, s.x, 16), skins->colour(s.dark)) << "x " << s.x;
  }
  // The caption lies on top, centred, the dark copy a pixel higher.
  EXPECT_TRUE(b->CaptionLabel->visible());
  EXPECT_FLOAT_EQ(b->ShadowLabel->x(), 60 - b->ShadowLabel->width() / 2);
  EXPECT_FLOAT_EQ(b->CaptionLabel->x(), b->ShadowLabel->x());
  EXPECT_FLOAT_EQ(b->ShadowLabel->y(), 6);
  EXPECT_FLOAT_EQ(b->CaptionLabel->y(), 7);
  // Children are drawn in list order, so the caption has to come after its dark copy to lie over
  // it.
  const auto& kids = b->children();
  EXPECT_GT(std::find(kids.begin(), kids.end(), b->CaptionLabel), std::find(kids.begin(), kids.end(), b->ShadowLabel));
}

TEST_F(Buttons, WideCaptionWidensTheButtonAndRendersOncePerWidth) {
  auto* b = place<TYOXButton>(10, 10);
  b->SetColor(u"blue");
  EXPECT_EQ(b->RenderedWidth, 50);
  // QImage gives new or changed contents a new cache key, so an equal key means that nothing was
  // rendered and a different one that something was.
  const qint64 first = b->LightFace.cacheKey();

  // The same rounded width renders nothing again.
  b->set_width(50.3f);
  EXPECT_EQ(b->LightFace.cacheKey(), first);
  // SetText and SetColor always render when the caption fits.
  b->SetText(u"OK");
  EXPECT_NE(b->LightFace.cacheKey(), first);
  EXPECT_FLOAT_EQ(b->width(), 50.3f) << "a narrow caption keeps the width given";
  const qint64 second = b->LightFace.cacheKey();
  b->SetColor(u"blue");
  EXPECT_NE(b->LightFace.cacheKey(), second);

  b->SetText(u"Install the selected updates now");
  const float caption = b->CaptionLabel->width();
  EXPECT_GT(caption, 50 - 18);
  // The new width is the caption plus 27, rounded to a whole number: a caption of 180.2 gives
  // 207.2 and so 207.
  EXPECT_FLOAT_EQ(b->width(), gui::round_even(27 + caption));
  EXPECT_EQ(b->RenderedWidth, static_cast<int>(b->width()));
  EXPECT_FLOAT_EQ(b->ShadowRight->x(), b->width() - 9);
  EXPECT_EQ(at(b->LightFace, b->width() - 4, 16), skins->colour(u"btn_blue_right_light"));

  // A width too narrow for the caption does not render.
  const int rendered = b->RenderedWidth;
  // 40 leaves 22 between the caps, while the caption is known to exceed 32. RenderedWidth
  // therefore keeps the last width that fitted.
  b->set_width(40);
  EXPECT_EQ(b->RenderedWidth, rendered);
}

TEST_F(Buttons, HoverFadesToTheDarkFaceAndBack) {
  auto* b = place<TYOXButton>(10, 10);
  b->SetColor(u"gray");
  const QImage light = b->Face->bitmap();
  gui::testing::hover(*form, *b);
  clock.advance(150);
  EXPECT_NE(b->Face->bitmap(), light);
  EXPECT_NE(at(b->Face->bitmap(), 25, 16), skins->colour(u"btn_gray_dark")) << "halfway through 0.3 s";
  clock.advance(150);
  EXPECT_EQ(at(b->Face->bitmap(), 25, 16), skins->colour(u"btn_gray_dark"));
  gui::testing::move_to(*form, {400, 250});
  clock.advance(300);
  EXPECT_EQ(at(b->Face->bitmap(), 25, 16), skins->colour(u"btn_gray_light"));

  // Without a colour word hover only swaps between two empty faces.
  auto* plain = place<TYOXButton>(10, 100);
  gui::testing::hover(*form, *plain);
  clock.advance(300);
  gui::testing::move_to(*form, {400, 250});
  clock.advance(300);
  EXPECT_TRUE(plain->Face->bitmap().isNull());
  EXPECT_EQ(plain->RenderedWidth, 0);
}

TEST_F(Buttons, FocusShowsTheDarkFaceWithoutFocusEvents) {
  auto* b = place<TYOXButton>(10, 10);
  b->SetColor(u"gray");
  int entered = 0;
  // The count must stay 0: this button answers focus with its dark face and raises no
  // OnFocusEnter, unlike a plain TNelvo2DControl.
  b->OnFocusEnter = [&](gui::Object*) { ++entered; };
  FocusManager->SetFocusedControl(b);
  EXPECT_EQ(b->Face->bitmap(), b->DarkFace.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  EXPECT_EQ(entered, 0);
  EXPECT_FALSE(b->Focused);
  // Focus moving on hands the button its leave: back to light.
  auto* other = place<TNelvo2DControl>(200, 10);
  FocusManager->SetFocusedControl(other);
  EXPECT_EQ(b->Face->bitmap(), b->LightFace.convertToFormat(QImage::Format_ARGB32_Premultiplied));
  FocusManager->ClearFocus();
}

// A disabled push button never looks pressable: disabled by the program or
// by a window shown over its own, it is drawn faded, and enabled again it
// is drawn as before.
TEST_F(Buttons, ADisabledButtonIsDrawnFaded) {
  auto* b = place<TYOXButton>(20, 20);
  b->SetColor(u"blue");
  b->SetText(u"Sign out");
  // (32, 36) is 12 in from the button's left edge, past the 9-wide cap, and about half-way down
  // its height of 33. The window shot is read straight in form units, without the scaling at()
  // does for a face.
  const QPoint face(20 + 12, 20 + 16);
  const QImage enabled = gui::testing::render_to_image(*form);
  const int shown = qAlpha(enabled.pixel(face));
  // The fade is judged as a share of this alpha, so the comparison in the loop means little unless
  // the button is nearly opaque to begin with.
  ASSERT_GT(shown, 200);
  const struct {
    const char* what;
    std::function<void()> disable, enable;
  } cases[] = {
      {"by the program", [&] { b->set_enabled(false); }, [&] { b->set_enabled(true); }},
      {"by a window over its own", [&] { b->SaveAndDisable(); }, [&] { b->RestoreEnabled(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.disable();
    ASSERT_FALSE(b->enabled());
    // Faded means below 60 percent of the enabled alpha: from 255 the limit is 255 * 6 / 10 = 153.
    EXPECT_LT(qAlpha(gui::testing::render_to_image(*form).pixel(face)), shown * 6 / 10);
    c.enable();
    EXPECT_EQ(gui::testing::render_to_image(*form), enabled);
  }
}

TEST_F(Buttons, ImageButtonClicksOnLeftReleaseOnly) {
  auto* b = place<TYOXAdvancedButton>(10, 10);
  EXPECT_FLOAT_EQ(b->width(), 16);
  b->SetImage(u"nav_next");
  b->SetHoverImage(u"nav_next_over");
  EXPECT_EQ(b->GetImage(), u"nav_next");
  EXPECT_EQ(b->GetHoverImage(), u"nav_next_over");
  EXPECT_TRUE(skins->shows(*b->Image, u"nav_next"));

  std::vector<gui::Object*> clicks;
  int enters = 0, leaves = 0;
  b->OnClick = [&](gui::Object* s) { clicks.push_back(s); };
  b->OnEnter = [&](gui::Object* s) { enters += s == b; };
  b->OnLeave = [&](gui::Object* s) { leaves += s == b; };
  const QPoint p = gui::testing::center_of(*b);
  gui::testing::move_to(*form, p);
  EXPECT_EQ(enters, 1);
  gui::testing::press_at(*form, p, Qt::RightButton);
  gui::testing::release_at(*form, p, Qt::RightButton);
  EXPECT_TRUE(clicks.empty());
  gui::testing::click(*form, *b);
  EXPECT_EQ(clicks, std::vector<gui::Object*>{b});

  // The hover began with the move_to above and the clicks did not end it, so 200 ms complete the
  // fade.
  clock.advance(200);
  EXPECT_TRUE(skins->shows(*b->Image, u"nav_next_over")) << "hover fade 0.2 s";
  gui::testing::move_to(*form, {400, 250});
  EXPECT_EQ(leaves, 1);
  clock.advance(200);
  EXPECT_TRUE(skins->shows(*b->Image, u"nav_next"));
  b->SetImage(u"");
  EXPECT_TRUE(skins->shows(*b->Image, u"nav_next")) << "an empty name loads nothing";
}

TEST_F(Buttons, ImageButtonMirrorsAfterEachHoverFadeAndRotatesHalfATurn) {
  // A picture with a marked left half, to see the mirror.
  auto* b = place<TYOXAdvancedButton>(10, 10);
  b->SetImage(u"nav_next");
  b->SetHoverImage(u"nav_next_over");
  b->MirrorOnHover = true;
  QImage marked(16, 16, QImage::Format_ARGB32_Premultiplied);
  marked.fill(Qt::white);
  for (int y = 0; y < 16; ++y) marked.setPixel(0, y, qRgb(255, 0, 0));
  // Puts the marked picture in place of the hover skin as the end of the fade. Column 0 alone is
  // red, so after mirroring a 16-wide picture the red is at x 15 and x 0 is white.
  b->HoverAnimation->set_stop_value(marked);
  gui::testing::hover(*form, *b);
  clock.advance(200);
  EXPECT_EQ(b->Image->bitmap().pixel(15, 8), qRgb(255, 0, 0)) << "mirrored left to right";
  EXPECT_EQ(b->Image->bitmap().pixel(0, 8), qRgb(255, 255, 255));

  b->RotateForward();
  clock.advance(150);
  EXPECT_GT(b->Image->rotation(), 0);
  EXPECT_LT(b->Image->rotation(), 180);
  clock.advance(150);
  EXPECT_FLOAT_EQ(b->Image->rotation(), 180);
  b->RotateBack();
  clock.advance(300);
  EXPECT_FLOAT_EQ(b->Image->rotation(), 0);

  // accept starts true so that the handler has to write the refusal itself; the second call starts
  // from false and has to write the consent.
  bool accept = true;
  b->HandleDragOver(*b, {u"/tmp/a.txt"}, accept);
  EXPECT_FALSE(accept) << "no key text: no drop";
  b->KeyText = u"downloads";
  b->HandleDragOver(*b, {u"/tmp/a.txt"}, accept);
  EXPECT_TRUE(accept);
}

TEST_F(Buttons, BevelStretchesItsMiddleBetweenTwoCaps) {
  struct Case {
    float width, middle, right_x;
  };
  auto* bevel = place<TYOXBevel>(10, 10);
  EXPECT_FLOAT_EQ(bevel->height(), 2);
  EXPECT_FALSE(bevel->hit_test());
  // The middle gets what the two 80-wide caps leave, but not less than 0, and the right cap starts
  // at 80 plus that: 200 gives 40 and 120. At 100 the right cap still starts at 80 and runs past
  // the width. 480.4 leaves 320.4, which becomes 320.
  for (const Case& c : {Case{200, 40, 120}, Case{160, 0, 80}, Case{100, 0, 80}, Case{480.4f, 320, 400}}) {
    bevel->set_width(c.width);
    EXPECT_FLOAT_EQ(bevel->MiddleImage->width(), c.middle) << "width " << c.width;
    EXPECT_FLOAT_EQ(bevel->RightImage->x(), c.right_x) << "width " << c.width;
    EXPECT_FLOAT_EQ(bevel->MiddleImage->x(), 80);
    EXPECT_FLOAT_EQ(bevel->LeftImage->x(), 0);
  }
  bevel->set_width(200);
  const QImage shot = gui::testing::render_to_image(*form);
  // The bevel covers x 10 to 210 in rows 10 and 11. Its left cap ends at 90 and its right cap
  // starts at 130, so x 50, 110 and 170 each fall in a different piece.
  EXPECT_EQ(shot.pixel(10 + 40, 11), skins->colour(u"app_bevel_left"));
  EXPECT_EQ(shot.pixel(10 + 100, 11), skins->colour(u"app_bevel_middle"));
  EXPECT_EQ(shot.pixel(10 + 160, 11), skins->colour(u"app_bevel_right"));
}

}  // namespace
}  // namespace nelvo::ui
