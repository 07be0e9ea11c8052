// File sharing's hooks into the BitTorrent engine above it: who fills each
// and who calls it. The rules are core/seams.h's.
#pragma once

#include "core/seams.h"

namespace nelvo::share::seams {

bool torrent_handler_filled();
bool bittorrent_resume_scan_filled();
bool bittorrent_hand_over_filled();
bool dht_source_sink_filled();

inline constexpr core::Seam kShare[] = {
    {"tcatalog::set_torrent_handler", "runtime start-up: bt::ttorrent::add_torrent_file",
     "tcatalog, when a finished download is a torrent", &torrent_handler_filled, {}},
    {"set_bittorrent_resume_scan", "runtime start-up: bt::ttorrent::scan_resume_files",
     "the download thread's start, which resumes the torrents", &bittorrent_resume_scan_filled, {}},
    {"set_bittorrent_hand_over", "bt::install_engine (runtime start-up)",
     "the upload server, with a BitTorrent handshake", &bittorrent_hand_over_filled, {}},
    {"DhtThread::set_source_sink", "install_share_threads (runtime start-up): the download thread",
     "the DHT thread, with each new source it finds", &dht_source_sink_filled, {}},
};

}  // namespace nelvo::share::seams
