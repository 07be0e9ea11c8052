// The file services' hooks into the overlay and the GUI above them: who
// fills each and who calls it. The rules are core/seams.h's.
#pragma once

#include "core/seams.h"
#include "fs/fs.h"

namespace nelvo::fs::seams {

bool peer_request_channel_filled();

inline constexpr core::Seam kFs[] = {
    {"set_peer_request_channel", "runtime start-up: the hub's text command protocol",
     "the storage locations' peer adapters (the user's other computers)", &peer_request_channel_filled, {}},
    {"g_shell_images", "runtime start-up: the desktop's file icons", "the file views' icons",
     [] { return g_shell_images != nullptr; }, {}},
};

}  // namespace nelvo::fs::seams
