/*
 * Plays one interface sound at a time from a memory stream owned by the sound object. Play closes
 * the running sound, refills SoundStream from the resource pack and opens the player on its
 * address. When the player reports the end, the Looping flag of the last Play decides between
 * rewinding and stopping.
 */
#include "media/sounds.h"

#include <fmt/format.h>

#include "core/resources.h"


namespace nelvo::media {

TNelvoAudio* UISounds = nullptr;
ByteString SharedAudioStream;

TNelvoAudio::TNelvoAudio(std::uint8_t running_app_id, std::function<bool()> has_audio_output)
    : m_running_app_id(running_app_id), m_has_audio_output(std::move(has_audio_output)) {
  if (!inert()) make_player();
}

TNelvoAudio::~TNelvoAudio() {
  if (!inert()) Player.reset();
}

bool TNelvoAudio::has_output() const {
  if (m_has_audio_output) return m_has_audio_output();
  return KitHasAudioOutput != nullptr && KitHasAudioOutput();
}

void TNelvoAudio::make_player() {
  if (Player) return;
  // The choice is made once and the player is then kept, so a maker installed after construction
  // with a nonzero id does not replace it.
  Player = KitSoundPlayerMaker != nullptr ? KitSoundPlayerMaker() : std::make_unique<KitSoundPlayer>();
  Player->OnPlaybackFinished = [this](KitSoundPlayer* sender) { HandlePlaybackFinished(sender); };
}

std::string TNelvoAudio::StreamAddress() {
  return Player != nullptr ? Player->StreamAddress(SoundStream, ".mp3") : std::string();
}

void TNelvoAudio::Play(const WideString& Name, bool Loop) {
  if (inert() || !has_output()) return;
  make_player();
  // Must come before SoundStream is cleared, as an open player may still be reading those bytes.
  Stop();
  Looping = Loop;
  SoundStream.clear();
  if (core::ResourcePack != nullptr) core::ResourcePack->ExtractStream(SoundStream, "audio", wide_to_ansi(Name + u".mp3"));
  Player->OpenMovie(StreamAddress(), false, true);
}

void TNelvoAudio::Stop() {
  if (inert()) return;
  make_player();
  if (Player->GetPlaying()) Player->CloseMovie();
}

void TNelvoAudio::HandlePlaybackFinished(KitSoundPlayer* /*Sender*/) {
  if (inert() || !has_output()) return;
  make_player();
  if (Looping) {
    Player->SetPosition(0);
  } else {
    Stop();
  }
}

void PlayUISound(const WideString& Name, bool Loop) {
  if (UISounds != nullptr) UISounds->Play(Name, Loop);
}

void StopUISound() {
  if (UISounds != nullptr) UISounds->Stop();
}

}  // namespace nelvo::media
