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
// The player is reached through KitSoundPlayer, whose maker the AVPlayer
// unit installs; until it runs, the silent base player below. It reads the address
// that its StreamAddress gives for SoundStream; the bytes stay unchanged
// while the player reads them, because only Play refills them and Play
// closes the player first. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/types.h"

namespace nelvo::media {

// The sound player as the kit's sounds see it. The base is the silent player
// of a process with no media side (the updater, before the AVPlayer unit
// runs): it plays nothing and only keeps what it was told, and a playback
// ends only when finish_playback is called.
class KitSoundPlayer {
 public:
  virtual ~KitSoundPlayer() = default;
  // Raised on the main thread when a playback has played to its end.
  std::function<void(KitSoundPlayer*)> OnPlaybackFinished;

  virtual void OpenMovie(const std::string& movie, bool /*paused*/, bool /*block*/) {
    m_movie = movie;
    m_position = 0;
    m_playing = true;
  }
  virtual void CloseMovie() {
    m_movie.clear();
    m_playing = false;
  }
  virtual bool GetPlaying() const { return m_playing; }
  virtual void SetPosition(double seconds) { m_position = seconds; }
  // The address under which this player reads `stream` + `ext`; the stream
  // stays readable under it for the player's lifetime.
  virtual std::string StreamAddress(ByteString& stream, const std::string& ext) {
    return "stream:" + std::to_string(reinterpret_cast<std::uintptr_t>(&stream)) + ext;
  }

  const std::string& movie() const { return m_movie; }
  double position() const { return m_position; }
  void finish_playback() {
    if (!m_playing) return;
    m_playing = false;
    if (OnPlaybackFinished) OnPlaybackFinished(this);
  }

 private:
  std::string m_movie;
  bool m_playing = false;
  double m_position = 0;
};

// Installed by the media side: makes the real player, and tells whether an
// audio output device was listed. Unset: the silent base player, and no output.
using KitSoundPlayerMakerFn = std::unique_ptr<KitSoundPlayer> (*)();
inline KitSoundPlayerMakerFn KitSoundPlayerMaker = nullptr;
using KitHasAudioOutputFn = bool (*)();
inline KitHasAudioOutputFn KitHasAudioOutput = nullptr;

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
  void HandlePlaybackFinished(KitSoundPlayer* Sender);

  // The address the player is given for SoundStream.
  std::string StreamAddress();

  ByteString SoundStream;
  std::unique_ptr<KitSoundPlayer> Player;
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
