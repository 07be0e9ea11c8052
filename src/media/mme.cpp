#include "media/mme.h"

namespace nelvo::media {

tmme* g_mme = nullptr;

tmme::tmme(std::uint8_t running_app_id, int audio_outputs)
    : m_running_app_id(running_app_id), m_audio_outputs(audio_outputs) {}

tmme::~tmme() = default;

}  // namespace nelvo::media
