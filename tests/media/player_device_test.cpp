// The player where no audio device can be opened: an audio-only file fails
// to open with the reason, on both the blocking and the background open.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/dispatcher.h"
#include "media/player.h"
#include "media_fixture.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace nelvo::media {
namespace {

TEST(PlayerWithoutAudioDevice, AnAudioOnlyFileFailsToOpenWithTheReason) {
  nelvo::testing::TempDir dir;
  nelvo::testing::ScopedEnv env;
  env.set("SDL_AUDIODRIVER", "nelvo-no-such-driver");
  const std::string path = (dir.path() / "tone.wav").string();
  ASSERT_TRUE(testing::run_ffmpeg("-f lavfi -i sine=frequency=440:duration=1 " + path));
  {
    TAVPlayer p;
    std::string error;
    try {
      p.OpenMovie(path, false, true);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("No audio output"), std::string::npos) << error;
    EXPECT_FALSE(p.GetPlaying());
  }
  {
    TAVPlayer p;
    std::string error;
    p.OnConnectionError = [&](TAVPlayer*, const std::string& text) { error = text; };
    p.OpenMovie(path, false, false);
    // Bounded: the background open reports within a few turns of work.
    for (int turn = 0; turn < 3000 && error.empty(); ++turn) {
      core::MainDispatcher::instance().run_pending();
      core::MainDispatcher::instance().wait_for_work(10);
    }
    EXPECT_NE(error.find("No audio output"), std::string::npos) << error;
  }
  avplayer_unit_finalize();
}

}  // namespace
}  // namespace nelvo::media
