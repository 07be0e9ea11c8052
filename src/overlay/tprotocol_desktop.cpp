#include "overlay/tprotocol_desktop.h"

#include "core/clock.h"

namespace nelvo::overlay {

tdesktop_photographer::tdesktop_photographer(tprotocol& protocol) : m_protocol(protocol) {}

tdesktop_photographer::~tdesktop_photographer() {
  Terminate();
  WaitFor();
}

void tdesktop_photographer::resume() {
  if (!Started()) Start();
}

void tdesktop_photographer::Execute() {
  while (!Terminated()) {
    // A failed round (no picture, an error while encoding) ends nothing but
    // that round; the dispatcher skips rounds without a picture.
    Synchronize([this] { m_protocol.desktop_step(); });
    core::sleep_ms(1);
  }
}

}  // namespace nelvo::overlay
