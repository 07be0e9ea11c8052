/*
 * Keeps only the number it is given; the other operations change nothing, labels read 0.
 */
#include "core/i18n.h"

namespace nelvo::core {

ti18n* g_i18n = nullptr;

ti18n::ti18n(const WideString&, std::int32_t number) : m_number(number) {}

void ti18n::language_changed(std::uint16_t) {}

std::uint32_t ti18n::get_label() { return 0; }

void ti18n::set_label(std::uint32_t) {}

}  // namespace nelvo::core
