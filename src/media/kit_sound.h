// The UI kit's sound player over TAVPlayer: installed into the kit's seam by
// the AVPlayer unit, so the kit plays through the real player without
// linking the media tools.
//
// Threads: the kit calls it on the main thread only; the player's own
// threads and locks are the player's (player.h). No lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "media/inputs.h"
#include "media/player.h"
#include "media/sounds.h"

namespace nelvo::media {

class TKitSoundPlayer final : public KitSoundPlayer {
 public:
  TKitSoundPlayer();
  ~TKitSoundPlayer() override;

  // A blocking open that fails leaves the sound silent: the failure goes to
  // the player's log (OnLog), never into the kit's caller.
  void OpenMovie(const std::string& movie, bool paused, bool block) override;
  void CloseMovie() override;
  bool GetPlaying() const override;
  void SetPosition(double seconds) override;
  // Registers `stream` once, for this player's lifetime.
  std::string StreamAddress(ByteString& stream, const std::string& ext) override;

  TAVPlayer& player() { return *m_player; }

 private:
  struct Registered {
    ByteString* bytes;
    std::unique_ptr<TByteStringStream> stream;
    std::uint64_t handle;
  };
  std::vector<Registered> m_streams;
  std::unique_ptr<TAVPlayer> m_player;  // closed before the streams go
};

// Puts the maker and the audio-output question into the kit's seam; the
// output question asks the media-engine facade.
void install_kit_sound_player();
void uninstall_kit_sound_player();

}  // namespace nelvo::media
