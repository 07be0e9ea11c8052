// The media library's hooks: the message boxes its converter shows through
// the kit above it, and the sound player its own player unit puts in place
// of the silent one. Who fills each and who calls it; the rules are
// core/seams.h's.
#pragma once

#include "core/seams.h"
#include "media/convert_options.h"
#include "media/sounds.h"

namespace nelvo::media::seams {

inline constexpr core::Seam kMedia[] = {
    {"KitSoundPlayerMaker", "the player's unit step (avplayer_unit_initialize)",
     "TNelvoAudio, for every sound it plays (unset: the silent player)", [] { return KitSoundPlayerMaker != nullptr; },
     {}, core::SeamFill::unit_step},
    {"KitHasAudioOutput", "the player's unit step (avplayer_unit_initialize)",
     "TNelvoAudio, whether an output device exists", [] { return KitHasAudioOutput != nullptr; }, {},
     core::SeamFill::unit_step},
    {"SetConverterMessageBox", "the kit's unit step (runtime: an information box)",
     "the converter, for the messages it shows the user", &HasConverterMessageBox, {}, core::SeamFill::unit_step},
};

}  // namespace nelvo::media::seams
