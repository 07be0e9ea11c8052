// tmme: the media-engine facade singleton, created eleventh by the process
// start-up. In this program (running application id 0) it makes none of its
// audio, voice or capture objects and no UI sounds.
//
// Stand-in until the media tools land: it lists no audio devices, so
// has_audio_output() is false; the UI sounds join with the kit's sound player.
#pragma once

#include <cstdint>

namespace nelvo::media {

class tmme {
 public:
  explicit tmme(std::uint8_t running_app_id = 0);
  tmme(const tmme&) = delete;
  tmme& operator=(const tmme&) = delete;
  ~tmme();

  // At least one audio output device was listed at construction.
  bool has_audio_output() const { return m_audio_outputs > 0; }

 private:
  std::uint8_t m_running_app_id;
  int m_audio_outputs = 0;
};

extern tmme* g_mme;

}  // namespace nelvo::media
