// Animations on the core clock, and the Animator that starts them by trigger.
//
// An animation is a child of the control it animates (its target) and runs
// from `start()` for `delay` + `duration` seconds of the core clock:
//  - nothing changes during the delay; the first frame (time 0) comes when
//    the delay ends, then one frame every `kFrameMs`, and the last frame
//    exactly at delay + duration, which sets the final value and raises
//    OnFinish once. OnProcess follows every frame.
//  - `inverse` runs from the stop value back to the start value.
//  - enabling starts, disabling stops; `stop()` jumps to the final value and
//    still raises OnFinish; `stop_at_current()` freezes where it is, without
//    OnFinish. Both do nothing when the animation is not running.
//  - start() while running restarts from the beginning.
// Triggers: "Name=true" or "Name=false", several joined by ";", names without
// case. When a property of the target changes, each child animation whose
// inverse trigger names it and holds starts inverse; else one whose trigger
// names it and holds starts forward.
//
// Never Qt's property animations: they run on wall time and stop differently.
#pragma once

#include <QColor>
#include <QImage>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/dispatcher.h"
#include "platform/gui/control.h"

namespace nelvo::platform::gui {

class Animation : public Object {
 public:
  static constexpr std::uint32_t kFrameMs = 16;

  explicit Animation(Object* owner = nullptr);
  ~Animation() override;

  // The control animated: the parent.
  Control* target() const { return parent_control_of(this); }

  float delay() const { return m_delay; }
  void set_delay(float seconds) { m_delay = seconds; }
  float duration() const { return m_duration; }
  void set_duration(float seconds) { m_duration = seconds; }
  bool inverse() const { return m_inverse; }
  void set_inverse(bool on) { m_inverse = on; }
  const WideString& trigger() const { return m_trigger; }
  void set_trigger(WideString t) { m_trigger = std::move(t); }
  const WideString& trigger_inverse() const { return m_trigger_inverse; }
  void set_trigger_inverse(WideString t) { m_trigger_inverse = std::move(t); }

  bool enabled() const { return m_enabled; }
  void set_enabled(bool on);
  bool running() const { return m_running; }
  // Normalised progress of the last frame, 0..1 (before `inverse`).
  float progress() const { return m_progress; }

  void start();
  void stop();
  void stop_at_current();

  std::function<void(Animation&)> on_process;
  std::function<void(Animation&)> on_finish;

 protected:
  // Applies the value at `t` in 0..1 (already turned round when inverse).
  virtual void process(float t) = 0;

 private:
  static Control* parent_control_of(const Animation* a);
  void frame();
  void schedule(std::uint64_t due);
  void cancel();
  void apply(float progress);

  float m_delay = 0;
  float m_duration = 0.2f;
  bool m_inverse = false;
  bool m_enabled = false;
  bool m_running = false;
  float m_progress = 0;
  WideString m_trigger;
  WideString m_trigger_inverse;
  std::uint64_t m_start = 0;
  core::TimerId m_timer = 0;
};

// A float property: "Opacity", "Position.X", "Position.Y", "RotationAngle",
// "Width", "Height" (names without case).
class FloatAnimation : public Animation {
 public:
  explicit FloatAnimation(Object* owner = nullptr) : Animation(owner) {}
  const WideString& property_name() const { return m_property; }
  // Throws std::invalid_argument for a property no control has.
  void set_property_name(WideString name);
  float start_value() const { return m_start_value; }
  void set_start_value(float v) { m_start_value = v; }
  float stop_value() const { return m_stop_value; }
  void set_stop_value(float v) { m_stop_value = v; }

 protected:
  void process(float t) override;

 private:
  WideString m_property = u"Opacity";
  float m_start_value = 0;
  float m_stop_value = 1;
};

// A colour property: "Fill.Color" of a Rectangle.
class ColorAnimation : public Animation {
 public:
  explicit ColorAnimation(Object* owner = nullptr) : Animation(owner) {}
  void set_property_name(WideString name);
  QColor start_value() const { return m_start_value; }
  void set_start_value(QColor c) { m_start_value = c; }
  QColor stop_value() const { return m_stop_value; }
  void set_stop_value(QColor c) { m_stop_value = c; }
  static QColor interpolate(QColor a, QColor b, float t);

 protected:
  void process(float t) override;

 private:
  QColor m_start_value = Qt::white;
  QColor m_stop_value = Qt::black;
};

// The "Bitmap" of an Image: cross-fades from the start picture into the stop
// picture (time 0 shows exactly the start picture, time 1 the stop picture).
class BitmapAnimation : public Animation {
 public:
  explicit BitmapAnimation(Object* owner = nullptr) : Animation(owner) {}
  const QImage& start_value() const { return m_start_value; }
  void set_start_value(const QImage& i) { m_start_value = i; }
  const QImage& stop_value() const { return m_stop_value; }
  void set_stop_value(const QImage& i) { m_stop_value = i; }
  static QImage blend(const QImage& a, const QImage& b, float t);

 protected:
  void process(float t) override;

 private:
  QImage m_start_value;
  QImage m_stop_value;
};

class Animator {
 public:
  // A property of `target` changed: start its child animations by trigger.
  static void property_changed(Control& target, std::u16string_view property);
  // Whether `trigger` names `property` and all its conditions hold on `c`.
  static bool trigger_fires(const Control& c, std::u16string_view trigger, std::u16string_view property);
};

}  // namespace nelvo::platform::gui
