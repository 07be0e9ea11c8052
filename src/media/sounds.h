// TNelvoAudio: the kit's short interface sounds ("question", "warning",
// "error"), MP3 files in the resource pack's "audio" folder, played one at a
// time (optionally looping) by the media player, which is handed the sound
// in memory.
//
// The one instance, UISounds, belongs to the media-engine facade and exists
// only in the suite's applications. Every operation first tests the running
// application id it was made for: with id 0 (the updater itself) nothing is
// made, read or played. PlayUISound / StopUISound are the calls for code that
// may run without an instance (the empty global does nothing).
//
// The player reads the address "stream:<decimal address of SoundStream>.mp3":
// the number is the address of the ByteString that holds the sound; it stays
// unchanged while the player reads it, because only Play refills it and
// Play closes the player first. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/types.h"
#include "media/player.h"

namespace nelvo::media {

class TNelvoAudio {
 public:
  // `has_audio_output` answers whether an output device exists; unset, the
  // media-engine facade is asked.
  explicit TNelvoAudio(std::uint8_t running_app_id, std::function<bool()> has_audio_output = {});
  TNelvoAudio(const TNelvoAudio&) = delete;
  TNelvoAudio& operator=(const TNelvoAudio&) = delete;
  ~TNelvoAudio();

  // Replaces the current sound with audio\<Name>.mp3 and plays it; an unknown
  // name hands the player an empty stream.
  void Play(const WideString& Name, bool Loop);
  void Stop();
  // The player's finish event: a looping sound starts again from 0.
  void HandlePlaybackFinished(TAVPlayer* Sender);

  // The address the player is given for SoundStream.
  std::string StreamAddress() const;

  ByteString SoundStream;
  std::unique_ptr<TAVPlayer> Player;
  bool Looping = false;

 private:
  bool inert() const { return m_running_app_id == 0; }
  bool has_output() const;
  void make_player();

  std::uint8_t m_running_app_id;
  std::function<bool()> m_has_audio_output;
};

// Made and freed by the media-engine facade; nullptr in this program.
extern TNelvoAudio* UISounds;

// UISounds->Play / Stop when the instance exists.
void PlayUISound(const WideString& Name, bool Loop = false);
void StopUISound();

// The kit-global audio stream, written by the call-audio receiver.
extern ByteString SharedAudioStream;

}  // namespace nelvo::media
