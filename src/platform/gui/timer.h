// Timer: the platform's timer component on the core clock.
//
// Interval (ms) and enabled; enabling, or switching off and on, arms it from
// now; equal due times fire in arming order; an interval of 0 never fires.
// In tests the ManualClock's advance() fires it; in the program the Qt event
// loop does, through the one bridge in application.cpp. The handler runs
// inside the dispatcher's exception boundary and may free the timer.
#pragma once

#include <functional>

#include "core/timer.h"
#include "platform/gui/object.h"

namespace nelvo::platform::gui {

class Timer : public Object {
 public:
  explicit Timer(Object* owner = nullptr);
  std::uint32_t interval() const { return m_timer.interval(); }
  void set_interval(std::uint32_t ms) { m_timer.set_interval(ms); }
  bool enabled() const { return m_timer.enabled(); }
  void set_enabled(bool on) { m_timer.set_enabled(on); }

  std::function<void(Timer&)> on_timer;

 private:
  core::Timer m_timer;
};

}  // namespace nelvo::platform::gui
