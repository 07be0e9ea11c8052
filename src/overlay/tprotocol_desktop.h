// tdesktop_photographer: the desktop-sharing thread. Made suspended with the
// hub; the first accepted "init" starts it. While viewers are registered it
// has the dispatcher take, encode and send one picture per round on the main
// thread (the subscriber list and the screen belong there), then sleeps 1 ms
// on the core clock. Destruction ends the thread and waits for it.
//
// No lock: the thread keeps no state of its own; each round's work runs in a
// synchronized call on the main thread, and resume() is called there too.
#pragma once

#include "core/thread.h"
#include "overlay/tprotocol.h"

namespace nelvo::overlay {

class tdesktop_photographer : public core::Thread {
 public:
  explicit tdesktop_photographer(tprotocol& protocol);
  ~tdesktop_photographer() override;
  // Starts the thread once (a suspended thread is resumed).
  void resume();

 protected:
  void Execute() override;

 private:
  tprotocol& m_protocol;
};

}  // namespace nelvo::overlay
