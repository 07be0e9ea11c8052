// The file services' hooks into the overlay and the GUI above them: who
// fills each and who calls it. The rules are core/seams.h's.
#pragma once

#include "core/seams.h"
#include "fs/fs.h"

namespace nelvo::fs::seams {

// The table below stores the addresses of these checks, so a hook's state is read when a check is
// called, not when the table is built.
bool peer_request_channel_filled();
bool file_process_starter_filled();
bool host_key_confirm_filled();
bool location_online_filled();

// An entry gives the hook's name, who fills it, who calls it and the check that tells whether it
// is filled. The three hooks filled by the transfer window are marked unit_step; the two filled at
// runtime start-up leave that field at its default. g_shell_images is a plain pointer, so a small
// lambda is check enough.
inline constexpr core::Seam kFs[] = {
    {"set_peer_request_channel", "runtime start-up: the hub's text command protocol",
     "the storage locations' peer adapters (the user's other computers)", &peer_request_channel_filled, {}},
    {"g_shell_images", "runtime start-up: the desktop's file icons", "the file views' icons",
     [] { return g_shell_images != nullptr; }, {}},
    {"set_file_process_starter", "the transfer window's unit step (progress_unit_initialize)",
     "start_file_process, which shows a file operation in the transfer window", &file_process_starter_filled, {},
     core::SeamFill::unit_step},
    {"set_host_key_confirm", "the transfer window's unit step (progress_unit_initialize): a yes/no box",
     "the SFTP adapter, when a server's host key is seen for the first time", &host_key_confirm_filled, {},
     core::SeamFill::unit_step},
    {"tfs_remote_adapter::on_location_online", "the transfer window's unit step (progress_unit_initialize)",
     "the peer adapter, when one of the user's other computers answers", &location_online_filled, {},
     core::SeamFill::unit_step},
};

}  // namespace nelvo::fs::seams
