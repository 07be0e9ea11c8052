// Test media made by ffmpeg from lavfi sources, and a pump for the main
// thread's work and the player's state timer on a ManualClock.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/dispatcher.h"
#include "core/types.h"

namespace nelvo::media::testing {

inline bool run_ffmpeg(const std::string& args) {
  std::string cmd = "ffmpeg -hide_banner -nostdin -loglevel error -y " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline ByteString read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ByteString(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path& p, const ByteString& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Moves the manual clock in 10 ms steps (firing the main thread's timers)
// and runs posted work until `done` holds; false after `max_ms` of the
// manual clock. Each step waits at most 1 ms of real time for posted work.
inline bool pump_until(core::ManualClock& clock, const std::function<bool()>& done, std::uint64_t max_ms = 60000) {
  for (std::uint64_t t = 0; t < max_ms; t += 10) {
    core::MainDispatcher::instance().run_pending();
    if (done()) return true;
    clock.advance(10);
    core::MainDispatcher::instance().wait_for_work(1);
  }
  core::MainDispatcher::instance().run_pending();
  return done();
}

}  // namespace nelvo::media::testing
