// The overlay hub's hooks into the libraries above it (share, bt, the
// profile store's settings, the media engine): who fills each and who calls
// it. The rules are core/seams.h's.
#pragma once

#include "core/seams.h"
#include "overlay/kzar.h"
#include "overlay/tprotocol.h"

namespace nelvo::overlay::seams {

// These four are declared here so that kOverlay below can hold their addresses; a row's check asks
// one of them whether its hook is set.
bool setting_reader_filled();
bool share_threads_filled();
bool download_sources_filled();
bool bittorrent_stop_filled();

// The hub's text protocol's call hooks, on the running hub's object.
inline bool protocol_filled(bool (*member)(const tprotocol&)) {
  // The null test must come first: while no hub object exists, each protocol hook counts as not
  // filled, and protocol() is not called on a null pointer.
  return g_kzar != nullptr && member(g_kzar->protocol());
}

// A row holds the hook's name, who fills it, who calls it, a check, and a text that is empty
// except in the last row, where it tells what follows when the hook refuses. The checks of the
// tprotocol rows turn the hook into a bool and never call it, so asking starts no audio and grabs
// no picture. Their inner lambdas must capture nothing, since protocol_filled takes a plain
// function pointer.
inline constexpr core::Seam kOverlay[] = {
    {"tkzar::set_setting_reader", "runtime start-up: this machine's location values in the profile store",
     "tkzar, for every per-machine setting", &setting_reader_filled, {}},
    {"tkzar::set_share_threads", "share::install_share_threads (runtime start-up)",
     "tkzar's network start and stop: the upload server, indexer and DHT threads", &share_threads_filled, {}},
    {"tkzar::set_download_sources", "share::install_share_threads (runtime start-up)",
     "tkzar, with download sources named by hash (DHT, search results)", &download_sources_filled, {}},
    {"tkzar::set_bittorrent_stop", "bt::install_engine (runtime start-up)", "tkzar's network stop",
     &bittorrent_stop_filled, {}},
    {"tprotocol::start_call_audio", "runtime start-up: the media engine's call audio",
     "tprotocol's call signalling", [] { return protocol_filled([](const tprotocol& p) { return bool(p.start_call_audio); }); },
     {}},
    {"tprotocol::stop_call_audio", "runtime start-up: the media engine's call audio",
     "tprotocol's call signalling", [] { return protocol_filled([](const tprotocol& p) { return bool(p.stop_call_audio); }); },
     {}},
    {"tprotocol::apply_call_media", "runtime start-up: the shared-content window's call switches",
     "tprotocol, when a session's call flags change",
     [] { return protocol_filled([](const tprotocol& p) { return bool(p.apply_call_media); }); }, {}},
    {"tprotocol::desktop_picture", "runtime start-up: the screen grab", "tprotocol's desktop sharing (\"init\")",
     [] { return protocol_filled([](const tprotocol& p) { return bool(p.desktop_picture); }); },
     "a desktop that refuses screen grabs offers no desktop sharing"},
};

}  // namespace nelvo::overlay::seams
