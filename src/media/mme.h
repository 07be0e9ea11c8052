// tmme: the media-engine facade singleton, created eleventh by the process
// start-up. In this program (running application id 0) it makes none of its
// audio, voice or capture objects and no UI sounds.
//
// Stand-in until the facade lands: it lists the number of audio output
// devices it is given (none by default), so has_audio_output() answers what
// the caller made it say; the UI sounds ask it through the kit's seam.
#pragma once

#include <cstdint>
#include <vector>

namespace nelvo::media {

class tmme {
 public:
  explicit tmme(std::uint8_t running_app_id = 0, int audio_outputs = 0);
  tmme(const tmme&) = delete;
  tmme& operator=(const tmme&) = delete;
  ~tmme();

  // At least one audio output device was listed at construction.
  bool has_audio_output() const { return m_audio_outputs > 0; }

  // Call audio of the call signalling. Stand-in: it opens no device and only
  // records each start with its ports and each stop, in order.
  struct CallAudioEvent {
    bool start = false;
    std::uint16_t send_port = 0;
    std::uint16_t receive_port = 0;
  };
  void start_call_audio(std::uint16_t send_port, std::uint16_t receive_port);
  void stop_call_audio();
  const std::vector<CallAudioEvent>& call_audio_events() const { return m_call_audio; }

 private:
  std::uint8_t m_running_app_id;
  int m_audio_outputs = 0;
  std::vector<CallAudioEvent> m_call_audio;
};

extern tmme* g_mme;

}  // namespace nelvo::media
