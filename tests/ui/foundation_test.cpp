/*
 * Checks the helpers the controls are built on: loading skins by name, the version text, bitmap
 * scaling, text search, the hover fade and stopping all animations. Pictures made by a test are
 * encoded as PNG and registered under a name, then loaded back as a skin would be. The resource
 * table, the suite versions and the component list are shared by the whole program, so a test that
 * fills one empties it again.
 */
#include <QBuffer>
#include <QPainter>
#include <vector>

#include "kit_fixture.h"
#include "platform/gui/form.h"
#include "platform/gui/resources.h"
#include "ui/kit.h"

namespace nelvo::ui {
namespace {

QByteArray png_of(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

QImage filled(QSize size, QColor c) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(c);
  return img;
}

using Foundation = KitTest;

TEST_F(Foundation, LoadResourceImageIgnoresCase) {
  gui::Resources::instance().add(u"GLASS_WHITE_TL", png_of(filled({7, 5}, QColor(10, 20, 30))));
  gui::Image upper, lower;
  // Set to stretch beforehand so that the later check can tell that loading a picture puts the
  // wrap mode back to original.
  upper.set_wrap_mode(gui::WrapMode::stretch);
  LoadResourceImage(upper, u"GLASS_WHITE_TL");
  LoadResourceImage(lower, u"glass_white_tl");
  EXPECT_EQ(upper.bitmap(), lower.bitmap());
  EXPECT_EQ(upper.bitmap().size(), QSize(7, 5));
  EXPECT_EQ(upper.wrap_mode(), gui::WrapMode::original);
  EXPECT_THROW(LoadResourceImage(upper, u"glass_purple_tl"), gui::ResourceNotFound);
  gui::Resources::instance().remove(u"GLASS_WHITE_TL");
}

TEST_F(Foundation, HintSkinsAreEmbeddedAtBothScales) {
  gui::Image left;
  LoadResourceImage(left, u"app_hint_left");
  // The test screens include one at pixel ratio 2: the double-size picture,
  // covering the same area.
  EXPECT_EQ(left.bitmap().size(), QSize(24, 38));
  EXPECT_EQ(left.bitmap_size(), QSizeF(12, 19));
  struct Case {
    const char16_t* name;
    QSize size;
  } cases[] = {{u"app_hint_left", {12, 19}},     {u"app_hint_middle", {1, 19}},    {u"app_hint_right", {12, 19}},
               {u"app_hint_arrow_left", {12, 12}}, {u"app_hint_arrow_right", {12, 12}},
               {u"app_hint_arrow_up", {12, 12}},   {u"app_hint_arrow_down", {12, 12}}};
  for (const auto& c : cases) {
    const QImage one = gui::Resources::instance().image(c.name, 1);
    const QImage two = gui::Resources::instance().image(c.name, 2);
    EXPECT_EQ(one.size(), c.size) << wide_to_utf8(c.name);
    EXPECT_EQ(two.size(), c.size * 2) << wide_to_utf8(c.name);
    // The device-independent size is the pixel size divided by the ratio: 24x38 at ratio 2 is
    // again 12x19.
    EXPECT_EQ(two.deviceIndependentSize(), QSizeF(c.size)) << wide_to_utf8(c.name);
  }
}

TEST_F(Foundation, GetPlatformVersion) {
  // The parts are summed by column: the firsts give 6, the seconds 17 and the thirds 180. The
  // first three numbers of the result are these sums divided by 10 without the remainder, 0, 1 and
  // 18; the last is the undivided total, 6 + 17 + 180 = 203. In the short table below, 20, 0 and
  // 30 give 2.0.3 and the total 50.
  const std::vector<WideString> table = {u"1.6.10", u"0.9.120", u"1.0.31", u"0.0.2", u"0.0.1",
                                         u"1.0.8",  u"0.0.1",   u"0.0.1",  u"0.0.1", u"3.2.5"};
  EXPECT_EQ(GetPlatformVersion(table), u"0.1.18.203");
  EXPECT_EQ(GetPlatformVersion(std::vector<WideString>{}), u"0.0.0.0");
  // A part that is no number counts 0; the third part is the rest of the text.
  EXPECT_EQ(GetPlatformVersion(std::vector<WideString>{u"12.x.30", u"8..5.1"}), u"2.0.3.50");
  SetSuiteVersions(table);
  EXPECT_EQ(GetPlatformVersion(), u"0.1.18.203");
  SetSuiteVersions({});
}

TEST_F(Foundation, ResizeBitmapScalesTheWholePicture) {
  QImage img(300, 200, QImage::Format_ARGB32_Premultiplied);
  {
    // The block ends the painter before the image is copied and scaled.
    QPainter p(&img);
    p.fillRect(0, 0, 150, 200, Qt::red);
    p.fillRect(150, 0, 150, 200, Qt::blue);
  }
  QImage same = img;
  ResizeBitmap(img, 150, 100);
  EXPECT_EQ(img.size(), QSize(150, 100));
  // The colours meet at x 75 after scaling, where they may blend, so the samples keep at least 5
  // pixels away. Rows 5 and 95 show that the full height was kept.
  EXPECT_EQ(img.pixelColor(5, 50), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(145, 50), QColor(Qt::blue));
  EXPECT_EQ(img.pixelColor(70, 5), QColor(Qt::red));
  EXPECT_EQ(img.pixelColor(80, 95), QColor(Qt::blue));
  const QImage before = same;
  ResizeBitmap(same, 300, 200);
  EXPECT_EQ(same.size(), QSize(300, 200));
  EXPECT_EQ(same.pixelColor(10, 10), before.pixelColor(10, 10));
  EXPECT_EQ(same.pixelColor(290, 190), before.pixelColor(290, 190));
}

// Positions count from 1 and 0 means not found, which is also the answer for an empty search text.
// Of several matches the first counts: bc in abcbc is at 2.
TEST_F(Foundation, PosOf) {
  struct Case {
    std::u16string_view sub, text;
    int expected;
  } cases[] = {{u"b", u"abc", 2}, {u"x", u"abc", 0}, {u"a", u"abc", 1}, {u"bc", u"abcbc", 2},
               {u"", u"abc", 0},  {u"abcd", u"abc", 0}, {u"c", u"", 0}};
  for (const auto& c : cases) {
    // -1 is not among the expected results, so a call that forgets to write the position is
    // caught.
    int stored = -1;
    EXPECT_EQ(PosOf(c.sub, c.text, stored), c.expected);
    EXPECT_EQ(stored, c.expected);
  }
}

TEST_F(Foundation, HoverAnimationFadesToTheHoverLookAndBack) {
  gui::Resources::instance().add(u"TEST_NAV", png_of(filled({10, 10}, QColor(0, 0, 0))));
  gui::Resources::instance().add(u"TEST_NAV_OVER", png_of(filled({10, 10}, QColor(200, 200, 200))));
  {
    // The form lives in its own block so that its picture and fade are gone before the skins they
    // use are removed.
    gui::Form form;
    form.set_bounds(0, 0, 50, 50);
    auto* img = new gui::Image(&form);
    img->set_parent(&form);
    img->set_bounds(0, 0, 10, 10);
    LoadResourceImage(*img, u"test_nav");
    auto* fade = new gui::BitmapAnimation(&form);
    fade->set_parent(img);
    SetHoverAnimation(*fade, u"test_nav", u"test_nav_over", 0, 0.2f, u"IsMouseOver");
    EXPECT_EQ(fade->trigger(), u"IsMouseOver=true");
    EXPECT_EQ(fade->trigger_inverse(), u"IsMouseOver=false");
    form.show();
    gui::testing::move_to(form, {5, 5});
    clock.advance(199);
    EXPECT_LT(qRed(img->bitmap().pixel(5, 5)), 200);
    clock.advance(1);
    EXPECT_EQ(qRed(img->bitmap().pixel(5, 5)), 200);
    gui::testing::move_to(form, {40, 40});
    clock.advance(200);
    EXPECT_EQ(qRed(img->bitmap().pixel(5, 5)), 0);
  }
  gui::Resources::instance().remove(u"TEST_NAV");
  gui::Resources::instance().remove(u"TEST_NAV_OVER");
}

struct FakeSprite : KitAnimatedSeam {
  bool playing = true;
  bool IsPlaying() const override { return playing; }
  void StopPlaying() override { playing = false; }
};

TEST_F(Foundation, StopAllAnimationsBeforeAnyWindowStopsOnlySprites) {
  FakeSprite a, b;
  b.playing = false;
  // The list holds the addresses of two local sprites, so it has to be emptied before they go out
  // of scope.
  KitComponents = {&a, &b};
  StopAllAnimations();
  EXPECT_FALSE(a.playing);
  KitComponents.clear();
  EXPECT_FALSE(GdiPlusCanvasActive);
  EXPECT_EQ(ThemeWord(TNelvo2DTheme::Black), u"black");
}

}  // namespace
}  // namespace nelvo::ui
