/*
 * Wraps a TAVPlayer as the sound player that KitSoundPlayerMaker creates, and lets it play byte
 * strings held in memory. StreamAddress turns such a string into an address that OpenMovie
 * accepts.
 */
#include "media/kit_sound.h"

#include "media/mme.h"

namespace nelvo::media {

TKitSoundPlayer::TKitSoundPlayer() : m_player(std::make_unique<TAVPlayer>(nullptr)) {
  m_player->OnPlaybackFinished = [this](TAVPlayer*) {
    if (OnPlaybackFinished) OnPlaybackFinished(this);
  };
}

TKitSoundPlayer::~TKitSoundPlayer() {
  // The player goes first, as it may still be reading from the streams unregistered next.
  m_player.reset();
  for (const Registered& r : m_streams) UnregisterMediaStream(r.handle);
}

void TKitSoundPlayer::OpenMovie(const std::string& movie, bool paused, bool block) {
  try {
    m_player->OpenMovie(movie, paused, block);
  } catch (const std::exception& e) {
    m_player->Log(AV_LOG_ERROR, e.what());
  }
}

void TKitSoundPlayer::CloseMovie() { m_player->CloseMovie(); }
bool TKitSoundPlayer::GetPlaying() const { return m_player->GetPlaying(); }
void TKitSoundPlayer::SetPosition(double seconds) { m_player->SetPosition(seconds); }

// Matches by the string's address, not its content, so asking again reuses the handle. The string
// must outlive its use by the player.
std::string TKitSoundPlayer::StreamAddress(ByteString& stream, const std::string& ext) {
  for (const Registered& r : m_streams)
    if (r.bytes == &stream) return MediaStreamAddress(r.handle, ext);
  auto s = std::make_unique<TByteStringStream>(stream);
  std::uint64_t handle = RegisterMediaStream(s.get());
  m_streams.push_back({&stream, std::move(s), handle});
  return MediaStreamAddress(handle, ext);
}

void install_kit_sound_player() {
  KitSoundPlayerMaker = []() -> std::unique_ptr<KitSoundPlayer> { return std::make_unique<TKitSoundPlayer>(); };
  // Looks at g_mme at each call, so a null one simply means no output.
  KitHasAudioOutput = [] { return g_mme != nullptr && g_mme->has_audio_output(); };
}

void uninstall_kit_sound_player() {
  KitSoundPlayerMaker = nullptr;
  KitHasAudioOutput = nullptr;
}

}  // namespace nelvo::media
