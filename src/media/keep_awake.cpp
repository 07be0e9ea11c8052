/*
 * Asks logind over the system bus for an inhibitor and keeps its descriptor; the bus connection is
 * needed only during the call.
 */
#include "media/keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace nelvo::media {

bool TKeepAwake::Hold() {
  if (m_fd >= 0) return true;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "idle:sleep",
                             "Nelvo", "Playing media", "block");
  int fd = -1;
  // The descriptor belongs to the reply: keep a duplicate of it.
  if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) m_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return m_fd >= 0;
}

// Closing our duplicate drops the last descriptor held here. Resetting to -1 lets the destructor
// follow an explicit Release without closing a number since reused.
void TKeepAwake::Release() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

}  // namespace nelvo::media
