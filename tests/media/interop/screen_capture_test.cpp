// The "gdi2" screen capture (x11grab) against a real X server: Xvfb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "media/inputs.h"
#include "media/player.h"
#include "support/scoped_env.h"

namespace nelvo::media {
namespace {

// An Xvfb of 320x240 on a display number it picks itself. It must not reset
// when its last client leaves: a reset refuses the next connection for a while.
class Xvfb {
 public:
  Xvfb() {
    // Both ends close on exec, so no other child of this process holds the
    // pipe; Xvfb gets its end as a copy without that flag.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    char log_name[] = "/tmp/nelvo-xvfb-XXXXXX";
    int log = mkstemp(log_name);
    if (log >= 0) {
      unlink(log_name);
      fcntl(log, F_SETFD, FD_CLOEXEC);
    }
    m_pid = fork();
    if (m_pid == 0) {
      int out = dup(fds[1]);  // a new descriptor carries no close-on-exec flag
      if (log >= 0) dup2(log, 2);
      std::string fd = std::to_string(out);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes its number and a newline when it is ready. A signal may
    // interrupt the wait; closing the pipe early would make Xvfb give up.
    std::string number;
    char c;
    for (;;) {
      ssize_t n = read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) m_display = ":" + number;
    if (!m_display.empty()) {
      wait_until_accepting();
    } else if (log >= 0) {
      char buf[2048] = {};
      ssize_t n = pread(log, buf, sizeof buf - 1, 0);
      if (n > 0) m_log.assign(buf, static_cast<std::size_t>(n));
    }
    if (log >= 0) close(log);
  }
  ~Xvfb() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  const std::string& display() const { return m_display; }
  const std::string& log() const { return m_log; }

 private:
  // An outside server's readiness, not a timing under test: up to 10 s of
  // short waits until its socket takes a connection.
  void wait_until_accepting() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%s", m_display.c_str() + 1);
    for (int i = 0; i < 500; ++i) {
      int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool up = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (s >= 0) close(s);
      if (up) return;
      usleep(20000);
    }
  }

  pid_t m_pid = -1;
  std::string m_display;
  std::string m_log;
};

struct Region : TCaptureRegion {
  int w, h, l, t;
  Region(int w_, int h_, int l_, int t_) : w(w_), h(h_), l(l_), t(t_) {}
  int Width() override { return w; }
  int Height() override { return h; }
  int Left() override { return l; }
  int Top() override { return t; }
};

TEST(ScreenCapture, RegionFramesAndTheDesktopSizeCheck) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start: " << x.log();
  nelvo::testing::ScopedEnv env;
  env.set("DISPLAY", x.display());
  core::ScopedManualClock clock;

  Region inside(64, 32, 10, 20), past(320, 16, 1, 0);
  std::uint64_t ok = RegisterCaptureRegion(&inside), bad = RegisterCaptureRegion(&past);
  TMemorySurface shown;
  int displays = 0;
  TAVPlayer p;
  p.InputFormat = "gdi2";
  p.RegisterBitmap(&shown);
  p.OnVideoDisplay = [&](TAVPlayer*) { ++displays; };
  // A connection the busy X server refuses now and then is tried again, for
  // up to 10 s on a loaded machine; any other failure fails the test.
  for (int attempt = 1;; ++attempt) {
    try {
      p.OpenMovie(std::to_string(ok), true, true);
      break;
    } catch (const std::exception& e) {
      if (attempt == 50 || std::string(e.what()).find("Cannot open display") == std::string::npos) throw;
      usleep(200000);
    }
  }
  for (int i = 0; i < 3000 && !(displays >= 1 && p.Paused()); ++i) {
    core::MainDispatcher::instance().run_pending();
    clock->advance(10);
    core::MainDispatcher::instance().wait_for_work(1);
  }
  EXPECT_GE(displays, 1);
  EXPECT_EQ(p.VideoWidth(), 64);
  EXPECT_EQ(p.VideoHeight(), 32);
  EXPECT_EQ(shown.Width(), 64);
  EXPECT_EQ(shown.Height(), 32);
  p.CloseMovie();

  try {
    p.OpenMovie(std::to_string(bad), false, true);
    ADD_FAILURE() << "a region past the screen opens";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open the file:Can not open file " + std::to_string(bad) +
                                         " with error! Specified size greater than Desktop size.");
  }
  UnregisterCaptureRegion(ok);
  UnregisterCaptureRegion(bad);
  avplayer_unit_finalize();
}

}  // namespace
}  // namespace nelvo::media
