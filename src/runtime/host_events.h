// The text protocol's host-application events that every suite program
// answers the same way: what reaches the signed-in user is kept in the
// profile store, where the program's windows read it.
//
//   on_instant_message  the message is stored unread (from the contact,
//                       to the user) until the user reads it
//   on_status           a contact's presence ("Offline", "Online", "Away",
//                       "Busy", "Invisible") goes to its row's "status"
//   on_off              a router's notice that a contact's computer left:
//                       its row's "status" goes to 0 (Offline), as no
//                       status of its own can come from it any more
//
// What must stay true:
//   - A status from the user's own pin, from a stranger or from a deleted
//     contact changes no row and adds none; an unknown presence name is
//     ignored.
//   - `after` (optional) runs on the same thread once the store has
//     changed, so a window can show it at once.
//   - Main thread only (the protocol raises its events there).
#pragma once

#include <functional>

namespace nelvo::overlay {
class tprotocol;
}
namespace nelvo::uid {
class tuid;
}

namespace nelvo::runtime {

void wire_host_events(overlay::tprotocol& protocol, uid::tuid& store, std::function<void()> after = {});
// Takes the events out again (before the store or the window goes).
void unwire_host_events(overlay::tprotocol& protocol);

}  // namespace nelvo::runtime
