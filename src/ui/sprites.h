// Sprite icons and the highlight bar.
//
// TYOX3DIcons is a flip-book player: a folder of the resource pack holds
// frames "sprite1.png" .. "spriteN.png"; the player shows them one after
// another in an image control it is handed (never placed on a form itself),
// one step per tick of its own timer on the core clock. The frame index runs
// one past the last frame, so the last picture stays for one extra tick while
// the missing file after it is asked for; a frame whose bytes are 32 or fewer
// (or missing) leaves the picture as it is. Each frame is decoded once per
// folder played and kept, so an idle window showing a loop decodes nothing.
//
// While GdiPlusCanvasActive is set (never on this platform) only first
// frames are shown and the timer never runs.
//
// TYOXBleak is a highlight bar of three stretched skin pictures
// ("left_bleak", "middle_bleak", "right_bleak"), 8 high, caps at most 186.
//
// Main thread only.
#pragma once

#include <QImage>
#include <cstdint>
#include <functional>
#include <map>

#include "core/types.h"
#include "platform/gui/control.h"
#include "platform/gui/timer.h"
#include "ui/control.h"
#include "ui/seams.h"

namespace nelvo::ui {

// The text of the error box for a frame that could not be read or decoded:
// Missing "spriteN.png" from resource "folder".
WideString MissingSpriteText(std::int32_t frame_number, const WideString& folder);

// Shows an error box; the message-box unit sets it. Unset, errors are
// dropped and the animation goes on.
extern std::function<void(const WideString& text)> SpriteErrorBox;

// The login window's "frame animations are on" flag, set by that window while
// it exists. The "uid" folder re-arms only while it is true; without the
// window (nullptr) the "uid" folder plays like any other.
extern const bool* UidAnimationFlag;

class TYOX3DIcons : public TNelvo2DControl, public KitAnimatedSeam {
 public:
  explicit TYOX3DIcons(std::int32_t interval_ms);
  ~TYOX3DIcons() override;

  // Leaves KitComponents, so StopAllAnimations leaves this player running.
  void Unlist();
  void Play(gui::Image* image, const WideString& folder);
  // Plays `first` once, then goes on with `second`.
  void PlayThen(gui::Image* image, const WideString& first, const WideString& second);
  void Restart();
  void Stop();
  bool IsPlaying() const override;
  void StopPlaying() override { Stop(); }
  void Tick();

  bool PingPong = false;
  bool Loop = true;
  bool AutoStart = true;
  bool Half = false;
  std::int32_t CycleDelay = 0;

  std::int32_t FrameIndex() const { return m_frame_index; }
  std::int32_t FrameCount() const { return m_frame_count; }
  const WideString& Folder() const { return m_folder; }
  bool Forward() const { return m_forward; }
  gui::Timer* timer() const { return m_timer; }
  // Frames decoded since the folder changed (the cache's size).
  std::size_t cached_frames() const { return m_frames.size(); }

 private:
  // Loads frame `index` (0-based) into the image; `checked` applies the
  // 32-byte rule and reports errors as a tick does.
  void show_frame(std::int32_t index, bool checked);

  gui::Weak<gui::Image> m_image;
  std::int32_t m_frame_index = 0;
  std::int32_t m_frame_count = 0;
  std::int32_t m_tick_count = 0;
  WideString m_folder;
  WideString m_next_folder;
  bool m_forward = true;
  bool m_chained = false;
  bool m_listed = true;
  gui::Timer* m_timer = nullptr;
  // Decoded frames of m_folder by index; a null image marks a frame that
  // the pack does not hold (or holds 32 bytes or fewer of).
  WideString m_cached_folder;
  std::map<std::int32_t, QImage> m_frames;
};

class TYOXBleak : public TNelvo2DControl {
 public:
  explicit TYOXBleak(gui::Object* AOwner = nullptr);
  void Arrange();

  gui::Image* LeftImage = nullptr;
  gui::Image* MiddleImage = nullptr;
  gui::Image* RightImage = nullptr;

 protected:
  void resized() override { Arrange(); }
};

}  // namespace nelvo::ui
