/*
 * Call audio opens no device here: a start appends its two ports to m_call_audio, and a stop
 * appends an entry with zero ports.
 */
#include "media/mme.h"

namespace nelvo::media {

tmme* g_mme = nullptr;

tmme::tmme(std::uint8_t running_app_id, int audio_outputs)
    : m_running_app_id(running_app_id), m_audio_outputs(audio_outputs) {}

tmme::~tmme() = default;

void tmme::start_call_audio(std::uint16_t send_port, std::uint16_t receive_port) {
  m_call_audio.push_back({true, send_port, receive_port});
}

void tmme::stop_call_audio() { m_call_audio.push_back({false, 0, 0}); }

}  // namespace nelvo::media
