/*
 * Checks that a default-made tmme logs call audio starts, with both ports, and stops as events in
 * call order, and goes on logging after a stop.
 */
#include <gtest/gtest.h>

#include "media/mme.h"

namespace nelvo::media {
namespace {

TEST(CallAudio, StandInRecordsStartsAndStopsInOrder) {
  tmme mme;
  mme.start_call_audio(1000, 2000);
  mme.stop_call_audio();
  mme.start_call_audio(3, 4);
  const auto& e = mme.call_audio_events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(e[0].start && e[0].send_port == 1000 && e[0].receive_port == 2000);
  EXPECT_FALSE(e[1].start);
  EXPECT_TRUE(e[2].start && e[2].send_port == 3 && e[2].receive_port == 4);
}

}  // namespace
}  // namespace nelvo::media
