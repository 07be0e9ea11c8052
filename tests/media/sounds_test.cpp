/*
 * Plays sounds out of a small resource pack through TNelvoAudio, directly or through PlayUISound
 * and StopUISound, and checks what reaches SoundStream and Player. A sound's bytes land in
 * SoundStream, and Player opens that stream by name. The free functions act on the object UISounds
 * points to, so a test that sets this shared pointer must clear it again.
 */
#include <gtest/gtest.h>

#include "media/sounds.h"
#include "support/resource_pack.h"

namespace nelvo::media {
namespace {

using nelvo::testing::ScopedPack;

TEST(Sounds, RunningIdZeroIsInert) {
  ScopedPack pack({{"audio", "warning.mp3", ByteString(100, 'w')}});
  TNelvoAudio audio(0, [] { return true; });
  EXPECT_EQ(audio.Player, nullptr) << "no player is made";
  audio.Play(u"warning", true);
  audio.Stop();
  audio.HandlePlaybackFinished(nullptr);
  EXPECT_EQ(audio.Player, nullptr);
  EXPECT_TRUE(audio.SoundStream.empty());
  EXPECT_FALSE(audio.Looping);
}

TEST(Sounds, NoInstanceOrNoOutputPlaysNothing) {
  ScopedPack pack({{"audio", "warning.mp3", ByteString(100, 'w')}});
  ASSERT_EQ(UISounds, nullptr);
  PlayUISound(u"warning");
  StopUISound();

  // The id 3 does make a player, so only the callback's false answer keeps the stream empty and
  // the player still.
  TNelvoAudio audio(3, [] { return false; });
  audio.Play(u"warning", false);
  ASSERT_NE(audio.Player, nullptr);
  EXPECT_FALSE(audio.Player->GetPlaying());
  EXPECT_TRUE(audio.SoundStream.empty());
}

TEST(Sounds, PlayReplacesTheCurrentSound) {
  ScopedPack pack({{"audio", "warning.mp3", ByteString(100, 'w')}, {"audio", "error.mp3", ByteString(70, 'e')}});
  TNelvoAudio audio(3, [] { return true; });
  UISounds = &audio;
  PlayUISound(u"warning");
  EXPECT_TRUE(audio.Player->GetPlaying());
  EXPECT_EQ(audio.SoundStream, ByteString(100, 'w'));
  // The name carries the decimal address of SoundStream, so it holds only while audio stays where
  // it is.
  EXPECT_EQ(audio.Player->movie(),
            "stream:" + std::to_string(reinterpret_cast<std::uintptr_t>(&audio.SoundStream)) + ".mp3");
  audio.Play(u"error", false);
  EXPECT_EQ(audio.SoundStream, ByteString(70, 'e'));
  EXPECT_TRUE(audio.Player->GetPlaying());
  audio.Play(u"question", false);
  EXPECT_TRUE(audio.SoundStream.empty()) << "an unknown name gives an empty stream";
  StopUISound();
  EXPECT_FALSE(audio.Player->GetPlaying());
  EXPECT_TRUE(audio.Player->movie().empty()) << "Stop closes the sound";
  // audio dies with this scope, and NoInstanceOrNoOutputPlaysNothing asserts that the pointer is
  // null.
  UISounds = nullptr;
}

TEST(Sounds, LoopingSoundRewindsAtItsEnd) {
  ScopedPack pack({{"audio", "warning.mp3", ByteString(100, 'w')}});
  TNelvoAudio audio(3, [] { return true; });
  audio.Play(u"warning", true);
  EXPECT_TRUE(audio.Looping);
  // Moved off 0 first, so that position 0 below proves a rewind and not an untouched player.
  audio.Player->SetPosition(1.5);
  audio.Player->finish_playback();
  EXPECT_EQ(audio.Player->position(), 0) << "rewound to its start";
  EXPECT_FALSE(audio.Player->movie().empty()) << "still open";
  EXPECT_EQ(audio.SoundStream, ByteString(100, 'w'));

  audio.Play(u"warning", true);
  audio.Stop();
  EXPECT_FALSE(audio.Player->GetPlaying());
  EXPECT_TRUE(audio.Player->movie().empty());
}

}  // namespace
}  // namespace nelvo::media
