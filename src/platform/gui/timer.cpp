#include "platform/gui/timer.h"

namespace nelvo::platform::gui {

Timer::Timer(Object* owner) : Object(owner) {
  m_timer.set_on_timer([this] {
    // A copy: the handler may free this timer.
    auto fn = on_timer;
    if (fn) fn(*this);
  });
}

}  // namespace nelvo::platform::gui
