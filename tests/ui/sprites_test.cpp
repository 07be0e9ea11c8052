/*
 * Checks the frame player and the three-piece bar. The animation tests put numbered pictures into
 * a resource pack, start a player on one image and move the fixture's clock tick by tick. The
 * colour of the picture names its frame, so the expected results read as lists of frame numbers.
 * Some tests set global hooks or flags, which outlive the test and have to be put back.
 */
#include <QColor>
#include <string>
#include <vector>

#include "kit_fixture.h"
#include "platform/gui/resources.h"
#include "sprite_pack.h"
#include "ui/sprites.h"

namespace nelvo::ui {
namespace {

using testing::png_of;
using testing::ScopedPack;

// Frame k of every folder is drawn in colour k (1-based), so the picture on
// screen names the frame shown.
QColor colour_of(int frame) { return QColor(frame * 20, 255 - frame * 20, 7); }

ScopedPack::File frame(const char* folder, int number) {
  return {folder, "sprite" + std::to_string(number) + ".png", png_of(colour_of(number))};
}

std::vector<ScopedPack::File> folder_of(const char* folder, int frames) {
  std::vector<ScopedPack::File> files;
  for (int k = 1; k <= frames; ++k) files.push_back(frame(folder, k));
  return files;
}

// The frame number the image shows; 0 for none.
int shown(const gui::Image& image) {
  if (image.bitmap().isNull()) return 0;
  const QColor c = image.bitmap().pixelColor(0, 0);
  // Undoes colour_of, which puts 20 times the frame number into red: frame 3 is red 60. Numbers up
  // to 12 fit, as 13 would pass 255.
  return c.red() / 20;
}

class Sprites : public KitTest {
 protected:
  // Advances one 20 ms tick at a time and records the frame after each.
  std::vector<int> run(int ticks) {
    std::vector<int> seen;
    // One long jump of the clock would hide the frames in between, so it goes 20 ms at a time, the
    // interval the players are given.
    for (int i = 0; i < ticks; ++i) {
      clock.advance(20);
      seen.push_back(shown(image));
    }
    return seen;
  }
  gui::Image image;
};

// The tick past the last frame leaves its picture up, which is why 3 comes twice in a loop.
// Ping-pong holds 3 for four ticks and 1 for two where it turns.
TEST_F(Sprites, FrameOrderByMode) {
  ScopedPack pack([] {
    auto files = folder_of("three", 3);
    return files;
  }());
  struct Case {
    const char* name;
    bool loop, ping_pong;
    std::vector<int> frames;
    bool playing_after;
  };
  const Case cases[] = {
      // One past the last frame changes nothing, then the cycle starts again.
      {"loop", true, false, {2, 3, 3, 1, 2, 3, 3, 1}, true},
      {"once", false, false, {2, 3, 3, 3}, false},
      {"ping-pong", true, true, {2, 3, 3, 3, 3, 2, 1, 1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TYOX3DIcons icons(20);
    icons.Loop = c.loop;
    icons.PingPong = c.ping_pong;
    icons.Play(&image, u"three");
    EXPECT_EQ(icons.FrameCount(), 3);
    EXPECT_EQ(shown(image), 1) << "the first frame at once";
    EXPECT_TRUE(icons.IsPlaying());
    EXPECT_EQ(run(static_cast<int>(c.frames.size())), c.frames);
    EXPECT_EQ(icons.IsPlaying(), c.playing_after);
    icons.Stop();
    EXPECT_FALSE(icons.IsPlaying());
    EXPECT_EQ(shown(image), 1) << "Stop shows the first frame again";
  }
}

// 512 ms at 20 ms a tick is 25.6, so the first frame is held for 26 whole ticks. Index 26 shows
// frame 2, index 30 the return to 1, and index 57 frame 2 again: 31 ticks later, 26 of delay and 5
// of the cycle.
TEST_F(Sprites, CycleDelayHoldsTheFirstFrameFor26Ticks) {
  ScopedPack pack(folder_of("welcome", 4));
  TYOX3DIcons icons(20);
  icons.CycleDelay = 512;
  icons.Play(&image, u"welcome");
  const std::vector<int> seen = run(26 + 5 + 26 + 1);
  for (int i = 0; i < 26; ++i) ASSERT_EQ(seen[i], 1) << "tick " << i + 1;
  EXPECT_EQ(std::vector<int>(seen.begin() + 26, seen.begin() + 31), (std::vector<int>{2, 3, 4, 4, 1}));
  for (int i = 31; i < 31 + 25; ++i) ASSERT_EQ(seen[i], 1) << "second cycle, tick " << i + 1;
  EXPECT_EQ(seen.back(), 2);
}

TEST_F(Sprites, HalfStopsPastTheMiddle) {
  ScopedPack pack(folder_of("six", 6));
  TYOX3DIcons icons(20);
  icons.Half = true;
  icons.Play(&image, u"six");
  EXPECT_EQ(run(5), (std::vector<int>{2, 3, 4, 5, 5}));
  EXPECT_FALSE(icons.IsPlaying());
  // Counted from 0, so index 4 is frame 5, the last one shown.
  EXPECT_EQ(icons.FrameIndex(), 4);
}

TEST_F(Sprites, ChainedFolderTakesOverAtTheFirstEnd) {
  ScopedPack pack([] {
    auto files = folder_of("update", 2);
    auto idle = folder_of("idle", 3);
    files.insert(files.end(), idle.begin(), idle.end());
    return files;
  }());
  TYOX3DIcons icons(20);
  icons.PlayThen(&image, u"update", u"idle");
  // The second 2 is the tick past the end of the first folder; the next one already shows frame 1
  // of the second.
  EXPECT_EQ(run(3), (std::vector<int>{2, 2, 1}));
  EXPECT_EQ(icons.Folder(), u"idle");
  EXPECT_EQ(icons.FrameCount(), 3);
  EXPECT_EQ(run(4), (std::vector<int>{2, 3, 3, 1})) << "the second folder loops";
}

TEST_F(Sprites, NoCanvasAnimationsShowFirstFramesOnly) {
  ScopedPack pack([] {
    auto files = folder_of("update", 2);
    // Colour 9 tells this picture from frame 1 of the first folder, so seeing 9 proves that the
    // player went straight to the second.
    files.push_back({"idle", "sprite1.png", png_of(colour_of(9))});
    files.push_back({"idle", "sprite2.png", png_of(colour_of(3))});
    return files;
  }());
  GdiPlusCanvasActive = true;
  TYOX3DIcons icons(20);
  icons.PlayThen(&image, u"update", u"idle");
  EXPECT_EQ(icons.Folder(), u"idle");
  EXPECT_EQ(shown(image), 9);
  EXPECT_FALSE(icons.IsPlaying());
  icons.Restart();
  EXPECT_FALSE(icons.IsPlaying());
  icons.Tick();
  EXPECT_EQ(shown(image), 9) << "a tick does nothing";
  // The flag is global; left on, it would keep the players of later tests from animating.
  GdiPlusCanvasActive = false;
}

TEST_F(Sprites, MissingPiecesLeaveThePictureAlone) {
  ScopedPack pack({frame("gap", 1), {"gap", "sprite2.png", ByteString(32, 'x')}, frame("gap", 3)});
  std::vector<WideString> errors;
  // The hook refers to the local list. The player dies with the inner block, and the hook is
  // cleared before the list goes away.
  SpriteErrorBox = [&](const WideString& t) { errors.push_back(t); };
  {
    TYOX3DIcons icons(20);
    icons.Play(&image, u"gap");
    EXPECT_EQ(run(2), (std::vector<int>{1, 3})) << "32 bytes are not a frame";

    icons.Play(&image, u"nothing");
    EXPECT_EQ(icons.FrameCount(), 0);
    EXPECT_EQ(run(3), (std::vector<int>{3, 3, 3}));
    EXPECT_TRUE(icons.IsPlaying());
  }
  EXPECT_TRUE(errors.empty());
  SpriteErrorBox = nullptr;
}

TEST_F(Sprites, UndecodableFrameShowsTheErrorAndGoesOn) {
  // Unlike the 32 bytes in the test before, 64 bytes are long enough to be tried as a picture, so
  // the failure is reported.
  ScopedPack pack({frame("bad", 1), {"bad", "sprite2.png", ByteString(64, 'x')}, frame("bad", 3)});
  std::vector<WideString> errors;
  SpriteErrorBox = [&](const WideString& t) { errors.push_back(t); };
  {
    TYOX3DIcons icons(20);
    icons.Play(&image, u"bad");
    EXPECT_EQ(run(2), (std::vector<int>{1, 3}));
    EXPECT_TRUE(icons.IsPlaying());
  }
  EXPECT_EQ(errors, std::vector<WideString>{u"Missing \"sprite2.png\" from resource \"bad\""});
  SpriteErrorBox = nullptr;
}

TEST_F(Sprites, FramesAreDecodedOncePerFolder) {
  ScopedPack pack(folder_of("loop", 3));
  TYOX3DIcons icons(20);
  icons.Play(&image, u"loop");
  // Forty ticks are ten rounds of four, and the cache must not grow with the rounds.
  run(40);
  // Three frames and the missing fourth.
  EXPECT_EQ(icons.cached_frames(), 4u);
}

TEST_F(Sprites, UidFolderFollowsTheLoginWindowsFlag) {
  ScopedPack pack(folder_of("uid", 3));
  bool animations_on = false;
  // Points at a local, so it is set back to null before the test returns, once the player is gone.
  UidAnimationFlag = &animations_on;
  {
    TYOX3DIcons icons(20);
    icons.Play(&image, u"uid");
    run(1);
    EXPECT_FALSE(icons.IsPlaying());
    animations_on = true;
    icons.Restart();
    run(3);
    EXPECT_TRUE(icons.IsPlaying());
  }
  UidAnimationFlag = nullptr;
}

TEST_F(Sprites, KitComponentsHoldListedPlayers) {
  {
    ScopedPack pack(folder_of("a", 2));
    // Constructing a player lists it and destroying it takes it off, so the inner block ends
    // before the list is checked for being empty. StopAllAnimations reaches listed players only.
    TYOX3DIcons listed(20), unlisted(20);
    unlisted.Unlist();
    EXPECT_EQ(KitComponents, std::vector<KitAnimatedSeam*>{&listed});
    listed.Play(&image, u"a");
    unlisted.Play(&image, u"a");
    StopAllAnimations();
    EXPECT_FALSE(listed.IsPlaying());
    EXPECT_TRUE(unlisted.IsPlaying());
  }
  EXPECT_TRUE(KitComponents.empty());
}

class Bleak : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Stand-ins until the skin generator draws the bar's pieces.
    for (const char16_t* name : {u"left_bleak", u"middle_bleak", u"right_bleak"}) {
      // Pictures already registered stay as they are, and only those added here are noted, so
      // TearDown removes nothing else.
      if (!gui::Resources::instance().contains(name)) {
        const ByteString png = png_of(Qt::yellow, 8);
        gui::Resources::instance().add(name, QByteArray(png.data(), static_cast<int>(png.size())));
        m_added.push_back(name);
      }
    }
  }
  void TearDown() override {
    for (const char16_t* name : m_added) gui::Resources::instance().remove(name);
    KitTest::TearDown();
  }
  std::vector<const char16_t*> m_added;
};

// A cap is half the width less 1, rounded and held to at most 186, and the middle takes the rest:
// 400 gives 199, cut to 186, which leaves 28; 98 gives 48, which leaves 2.
TEST_F(Bleak, ArrangeCapsAndRounding) {
  struct Case {
    float width, cap, middle;
  };
  // 99: 48.5 goes to the even 48.
  for (const Case c : {Case{400, 186, 28}, Case{99, 48, 3}, Case{100, 49, 2}, Case{98, 48, 2}}) {
    SCOPED_TRACE(c.width);
    TYOXBleak bar;
    EXPECT_EQ(bar.height(), 8);
    EXPECT_FALSE(bar.hit_test());
    bar.set_bounds(30, 5, c.width, 8);
    EXPECT_EQ(bar.x(), 0) << "the bar sits at x 0";
    EXPECT_EQ(bar.LeftImage->x(), 0);
    EXPECT_EQ(bar.LeftImage->width(), c.cap);
    EXPECT_EQ(bar.RightImage->width(), c.cap);
    EXPECT_EQ(bar.RightImage->x(), c.width - c.cap);
    EXPECT_EQ(bar.MiddleImage->x(), c.cap);
    EXPECT_EQ(bar.MiddleImage->width(), c.middle);
    EXPECT_EQ(bar.MiddleImage->wrap_mode(), gui::WrapMode::stretch);
    EXPECT_FALSE(bar.MiddleImage->smooth());
  }
}

}  // namespace
}  // namespace nelvo::ui
