// The profile store's hooks into the hub, its text protocol, the file
// services, the media engine and the screen, all of which link the store:
// who fills each and who calls it. The rules are core/seams.h's.
#pragma once

#include "core/seams.h"
#include "uid/uid.h"

namespace nelvo::uid::seams {

// Answers whether one neighbour hook is set. The store pointer is tested first, so before the
// store exists each such row reports unfilled instead of reading through null. The parameter is a
// plain function pointer, which means the lambda passed in may not capture anything; it gets the
// neighbours as its argument instead. Being inline, the function can stand in a header that
// several sources include.
inline bool neighbour_filled(bool (*member)(const tuid::Neighbours&)) {
  return g_uid != nullptr && member(g_uid->neighbours);
}

// One row for each hook: its name, who fills it, who calls it and a test whether it is filled. The
// test is a function and not a stored answer, because the table is a compile-time constant while
// the hooks are filled at start-up; each call looks at g_uid anew. The bool conversion only asks
// whether a hook is set and does not call it. Rows outside neighbours cannot use neighbour_filled
// and so have to test g_uid themselves before reading the member. A new row must keep that order,
// or asking before the store exists would read through a null pointer.
inline constexpr core::Seam kUid[] = {
    {"tuid::neighbours.on_line", "runtime start-up: whether the hub is on line", "the sign-in machine",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.on_line); }); }, {}},
    {"tuid::neighbours.connecting", "runtime start-up: whether the hub is connecting", "the sign-in machine",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.connecting); }); }, {}},
    {"tuid::neighbours.router_in_reach", "runtime start-up: whether the hub may reach a router", "the sign-in machine",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.router_in_reach); }); }, {}},
    {"tuid::neighbours.start_network", "runtime start-up: the hub's network start (tkzar::start_network)", "network_start",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.start_network); }); }, {}},
    {"tuid::neighbours.stop_network", "runtime start-up: the hub's network stop", "the sign-out and the machine's stops",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.stop_network); }); }, {}},
    {"tuid::neighbours.on_network_down", "runtime start-up: the hub's network-down step", "the sign-in machine",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.on_network_down); }); }, {}},
    {"tuid::neighbours.broadcast_status", "runtime start-up: the hub's status broadcast", "presence changes",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.broadcast_status); }); }, {}},
    {"tuid::neighbours.reset_network_counters", "runtime start-up: the process object's network counters", "network_start",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.reset_network_counters); }); }, {}},
    {"tuid::neighbours.set_network_start_tick", "runtime start-up: tfs's network start tick", "network_start",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.set_network_start_tick); }); }, {}},
    {"tuid::neighbours.location_adapters_refresh", "runtime start-up: tfs's location adapters", "the sign-in",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.location_adapters_refresh); }); }, {}},
    {"tuid::neighbours.disk_free_space", "runtime start-up: tfs's free space of the system drive", "the machine summary",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.disk_free_space); }); }, {}},
    {"tuid::neighbours.avatar_file_name", "runtime start-up: tcache's avatar file names", "the avatar requests",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.avatar_file_name); }); }, {}},
    {"tuid::neighbours.profile_file_name", "runtime start-up: tcache's profile file names", "the profile requests",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.profile_file_name); }); }, {}},
    {"tuid::neighbours.has_status_callback", "runtime start-up: tprotocol's status callback", "presence changes",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.has_status_callback); }); }, {}},
    {"tuid::neighbours.status_callback", "runtime start-up: tprotocol's status callback", "presence changes",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.status_callback); }); }, {}},
    {"tuid::neighbours.session_text", "runtime start-up: tprotocol's own session as text", "the location row",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.session_text); }); }, {}},
    {"tuid::neighbours.video_card_name", "runtime start-up: the media engine's video card name", "the machine summary",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.video_card_name); }); }, {}},
    {"tuid::neighbours.screen_size", "runtime start-up: the primary screen's size", "the machine summary",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.screen_size); }); }, {}},
    {"tuid::neighbours.close_location_adapters", "runtime start-up: tfs::close_location_adapters", "backup_profile",
     [] { return neighbour_filled([](const tuid::Neighbours& n) { return bool(n.close_location_adapters); }); }, {}},
    {"tuid::message_sender", "runtime start-up: every logged-in router link", "the record sync",
     [] { return g_uid != nullptr && bool(g_uid->message_sender); }, {}},
    {"tuid::stored_file_requests.fetch", "runtime start-up: the leaf's stored-file client (message 189)",
     "the sign-in's profile request, the own avatar, a contact's profile",
     [] { return g_uid != nullptr && bool(g_uid->stored_file_requests.fetch); }, {}},
    {"tuid::stored_file_requests.upload_backup", "runtime start-up: the leaf's stored-file client (messages 194, 196)",
     "the sign-out's backup upload",
     [] { return g_uid != nullptr && bool(g_uid->stored_file_requests.upload_backup); }, {}},
    {"tuid::contact_sender", "runtime start-up: the routers' text to a uid (message 184)", "contact commands",
     [] { return g_uid != nullptr && bool(g_uid->contact_sender); }, {}},
    {"tuid::terminate_application", "runtime start-up: the application's normal end", "another suite application's end request",
     [] { return g_uid != nullptr && bool(g_uid->terminate_application); }, {}},
    {"tuid::process_flag", "runtime start-up: the process object's byte flag", "the store's destructor",
     [] { return g_uid != nullptr && g_uid->process_flag != nullptr; }, {}},
};

}  // namespace nelvo::uid::seams
