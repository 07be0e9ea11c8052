// Kept apart from profiles.cpp so that the profiles' fuzz target needs the
// option tree only, not the converter.
#include "media/converter.h"
#include "media/profiles.h"

namespace nelvo::media {

bool TAVProfile::ApplyProfile(TAVConverter& converter) { return apply(converter.ConvertOptions()); }

}  // namespace nelvo::media
