/*
 * Checks that a tmme with id 0 has no audio output, and how media records and the loaded state of
 * the libraries change.
 */
#include "media/player.h"

#include <gtest/gtest.h>

#include "media/mme.h"

namespace nelvo::media {
namespace {

TEST(MediaEngine, MakesNoAudioInTheUpdater) {
  tmme mme(0);
  EXPECT_FALSE(mme.has_audio_output());
}

// The records outlive a test, so they are cleared first and last.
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
