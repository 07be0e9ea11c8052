#include "media/mme.h"

namespace nelvo::media {

tmme* g_mme = nullptr;

tmme::tmme(std::uint8_t running_app_id) : m_running_app_id(running_app_id) {}

tmme::~tmme() = default;

}  // namespace nelvo::media
