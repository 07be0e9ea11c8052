/*
 * Steps an image control through the numbered pictures of a resource folder on a timer, and
 * stretches a three-part bar to its width. Play sets up a run and shows its first picture; after
 * that a tick stops the timer, moves the frame index, draws through show_frame and starts the
 * timer again only if the run goes on. show_frame does the reading and decoding and keeps the
 * results until the folder changes. A player sits in KitComponents from construction until Unlist
 * or its destructor takes it out.
 */
#include "ui/sprites.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/resources.h"
#include "ui/kit.h"

namespace nelvo::ui {

std::function<void(const WideString& text)> SpriteErrorBox;
const bool* UidAnimationFlag = nullptr;

namespace {

ByteString sprite_file(std::int32_t number) { return fmt::format("sprite{}.png", number); }

// The bytes of folder\file in the opened pack; empty without a pack.
ByteString extract(const WideString& folder, const ByteString& file) {
  ByteString bytes;
  if (ResourcePack != nullptr) ResourcePack->ExtractStream(bytes, wide_to_ansi(folder), file);
  return bytes;
}

}  // namespace

WideString MissingSpriteText(std::int32_t frame_number, const WideString& folder) {
  return W(fmt::format("Missing \"sprite{}.png\" from resource \"", frame_number)) + folder + u"\"";
}

TYOX3DIcons::TYOX3DIcons(std::int32_t interval_ms) : TNelvo2DControl(nullptr) {
  KitComponents.push_back(this);
  m_timer = new gui::Timer(this);
  m_timer->set_enabled(false);
  // A negative interval becomes 0 before the cast; unsigned, -1 would turn into a wait of
  // 4294967295 ms.
  m_timer->set_interval(static_cast<std::uint32_t>(std::max(interval_ms, 0)));
  m_timer->on_timer = [this](gui::Timer&) { Tick(); };
}

TYOX3DIcons::~TYOX3DIcons() {
  delete m_timer;
  m_timer = nullptr;
  Unlist();
}

void TYOX3DIcons::Unlist() {
  if (!m_listed) return;
  m_listed = false;
  std::erase(KitComponents, static_cast<KitAnimatedSeam*>(this));
}

void TYOX3DIcons::Play(gui::Image* image, const WideString& folder) {
  m_chained = false;
  m_next_folder.clear();
  m_timer->set_enabled(false);
  m_frame_index = 0;
  m_folder = folder;
  m_frame_count = ResourcePack != nullptr
                      ? static_cast<std::int32_t>(ResourcePack->FilesInFolder(wide_to_ansi(folder)))
                      : 0;
  m_image.reset(image);
  m_forward = true;
  m_tick_count = 0;
  if (AutoStart && !GdiPlusCanvasActive) m_timer->set_enabled(true);
  show_frame(0, false);
}

void TYOX3DIcons::PlayThen(gui::Image* image, const WideString& first, const WideString& second) {
  if (GdiPlusCanvasActive) {
    // The change to the second folder happens in Tick, which does nothing in this mode, so the
    // second folder is shown at once.
    Play(image, second);
    return;
  }
  Play(image, first);
  // Set after Play, which clears both chain fields; set earlier, the second folder would be lost.
  m_chained = true;
  m_next_folder = second;
}

void TYOX3DIcons::Restart() {
  m_timer->set_enabled(false);
  m_frame_index = 0;
  m_tick_count = 0;
  if (!GdiPlusCanvasActive) m_timer->set_enabled(true);
}

void TYOX3DIcons::Stop() {
  m_timer->set_enabled(false);
  // Only the picture goes back to the first frame. The frame index stays where it was until
  // Restart or Play clears it.
  if (!m_folder.empty()) show_frame(0, false);
}

bool TYOX3DIcons::IsPlaying() const { return m_timer != nullptr && m_timer->enabled(); }

void TYOX3DIcons::Tick() {
  if (GdiPlusCanvasActive) return;
  m_timer->set_enabled(false);
  bool rearm = true;
  // CycleDelay turned into a number of ticks: 1000 with an interval of 40 gives 25, so 25 ticks
  // redraw the first frame and the 26th moves on. Loop clears the count and so waits before each
  // round; a PingPong turn leaves it, so that run waits only at its start. An interval of 0 means
  // no wait.
  const double hold = m_timer->interval() != 0 ? static_cast<double>(CycleDelay) / m_timer->interval() : 0.0;
  if (m_tick_count < hold) {
    ++m_tick_count;
  } else if (m_frame_index != 0 || m_forward) {
    // With 3 frames the index runs 0, 1, 2, 3 and the end is handled on the tick that finds 3.
    // PingPong only flips the direction on that tick, so the index stays at 3 for one more tick
    // before it falls.
    if (m_frame_index == m_frame_count && m_forward) {
      if (m_chained) {
        const WideString next = m_next_folder;  // Play clears it
        Play(m_image.get(), next);
        // Play has already set the timer and shown the new first frame; going on would start the
        // timer even where AutoStart is off.
        return;
      }
      if (PingPong) {
        m_forward = !m_forward;
      } else if (Loop) {
        m_frame_index = 0;
        m_tick_count = 0;
      } else {
        rearm = false;
      }
    } else {
      if (Half && m_frame_index > m_frame_count / 2.0) return;  // the timer stays off
      m_frame_index += m_forward ? 1 : -1;
    }
  } else {
    if (PingPong) {
      m_forward = !m_forward;
    } else if (Loop) {
      m_frame_index = m_frame_count - 1;
    } else {
      rearm = false;
    }
  }
  show_frame(m_frame_index, true);
  if (!rearm) return;
  if (m_folder == u"uid" && UidAnimationFlag != nullptr && !*UidAnimationFlag) return;
  m_timer->set_enabled(true);
}

void TYOX3DIcons::show_frame(std::int32_t index, bool checked) {
  if (m_cached_folder != m_folder) {
    m_frames.clear();
    m_cached_folder = m_folder;
  }
  gui::Image* image = m_image.get();
  auto it = m_frames.find(index);
  if (it == m_frames.end()) {
    QImage decoded;
    try {
      const ByteString bytes = extract(m_folder, sprite_file(index + 1));
      // A first frame shown by Play or Stop is decoded whatever its size, and the result is kept,
      // so later ticks use it without applying the size rule.
      if (bytes.size() > 32 || (!checked && !bytes.empty())) {
        if (!decoded.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()))) {
          throw std::runtime_error("undecodable frame");
        }
      }
    } catch (const std::exception&) {
      // Not kept: a frame that fails is reported on every tick that asks.
      if (checked && SpriteErrorBox) SpriteErrorBox(MissingSpriteText(index + 1, m_folder));
      return;
    }
    it = m_frames.emplace(index, std::move(decoded)).first;
  }
  // A frame the pack does not hold leaves the picture as it is.
  if (image != nullptr && !it->second.isNull()) image->set_bitmap(it->second);
}

TYOXBleak::TYOXBleak(gui::Object* AOwner) : TNelvo2DControl(AOwner) {
  auto make = [this](const char16_t* name, float width) {
    auto* image = new gui::Image(this);
    image->set_parent(this);
    image->set_bounds(0, 0, width, 8);
    LoadResourceImage(*image, name);
    image->set_wrap_mode(gui::WrapMode::stretch);
    image->set_smooth(false);
    image->set_hit_test(false);
    return image;
  };
  LeftImage = make(u"left_bleak", 8);
  MiddleImage = make(u"middle_bleak", 0);
  RightImage = make(u"right_bleak", 0);
  set_hit_test(false);
  set_height(8);
}

void TYOXBleak::Arrange() {
  if (LeftImage == nullptr || MiddleImage == nullptr || RightImage == nullptr) return;
  set_x(0);
  // Halves go to the even neighbour (the default rounding mode).
  const float raw_cap = std::min(static_cast<float>(std::nearbyint(width() / 2.0 - 1)), 186.0f);
  // Widths below 2 would give a negative cap. At width 300 the caps are 149 and the middle 2; at
  // 500 they stop at 186 and the middle takes 128.
  const float cap = std::max(raw_cap, 0.0f);
  LeftImage->set_width(cap);
  RightImage->set_bounds(width() - cap, RightImage->y(), cap, RightImage->height());
  // Uses the right cap's new x, so the right cap has to be placed first.
  MiddleImage->set_bounds(cap, MiddleImage->y(), RightImage->x() - cap, MiddleImage->height());
}

}  // namespace nelvo::ui
