#include "media/player.h"

#include <gtest/gtest.h>

#include "media/mme.h"

namespace nelvo::media {
namespace {

TEST(Player, OpenPlayCloseAndFinish) {
  TAVPlayer player;
  int finished = 0;
  player.OnPlaybackFinished = [&](TAVPlayer* sender) {
    EXPECT_EQ(sender, &player);
    ++finished;
  };
  player.OpenMovie("stream:1234.mp3", true, true);
  EXPECT_FALSE(player.GetPlaying());
  player.OpenMovie("stream:1234.mp3", false, true);
  EXPECT_TRUE(player.GetPlaying());
  player.SetPosition(0);
  player.finish_playback();
  EXPECT_FALSE(player.GetPlaying());
  EXPECT_EQ(finished, 1);
  player.OpenMovie("stream:99.mp3", false, true);
  player.CloseMovie();
  EXPECT_FALSE(player.GetPlaying());
  player.finish_playback();  // nothing open: no event
  EXPECT_EQ(finished, 1);
}

TEST(MediaEngine, MakesNoAudioInTheUpdater) {
  tmme mme(0);
  EXPECT_FALSE(mme.has_audio_output());
}

TEST(MediaRecords, FilledOnceByNameAndUnloadIsHarmless) {
  clear_media_records();
  add_media_record({"bmpcap", 1, 8, false});
  add_media_record({"bmpcap", 1, 8, false});
  add_media_record({"stream", 0, 0, true});
  EXPECT_EQ(media_records().size(), 2u);
  unload_media_libraries();  // nothing loaded
  load_media_libraries();
  EXPECT_TRUE(media_libraries_loaded());
  avconverter_unit_finalize();
  EXPECT_FALSE(media_libraries_loaded());
  clear_media_records();
}

}  // namespace
}  // namespace nelvo::media
