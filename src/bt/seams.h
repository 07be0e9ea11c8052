// The BitTorrent engine's own hook: who fills it and who calls it. The
// rules are core/seams.h's.
#pragma once

#include "core/seams.h"

namespace nelvo::bt::seams {

bool engine_starter_filled();

inline constexpr core::Seam kBt[] = {
    {"ttorrent::set_engine_starter", "install_engine (runtime start-up)",
     "the torrent creators, handing a new transfer over to a running engine", &engine_starter_filled, {}},
};

}  // namespace nelvo::bt::seams
