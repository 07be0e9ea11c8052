// The text protocol's host-application events that every suite program
// answers the same way: what reaches the signed-in user is kept in the
// profile store, where the program's windows read it.
//
//   on_instant_message  the message is stored unread (from the contact,
//                       to the user) until the user reads it
//   on_status           a contact's presence ("Offline", "Online", "Away",
//                       "Busy", "Invisible") goes to its row's "status"
//   on_alias            a contact's nickname (from its status) goes to its
//                       row's "alias" when it changed; the windows name the
//                       contact by it (tuid::contact_name)
//   on_status_text      a contact's status message (from its status) goes
//                       to its row's "text" when it changed; the
//                       shared-content panel's contact details show it
//   on_avatar_key       a contact's avatar key (from its status) goes to
//                       its row's "avatar_key" when it changed; the
//                       contact's avatar file, made for the old key, is
//                       removed and the contact leaves RequestedAvatars, so
//                       its tile asks the routers for the new file
//   on_profile_file_received (the store's)  a file from the routers is
//                       whole, a contact's avatar among them: `after` runs
//   on_off              a router's notice that a contact's computer left:
//                       its row's "status" goes to 0 (Offline), as no
//                       status of its own can come from it any more
//
// What must stay true:
//   - Only an accepted contact's (auth 2) words are kept: a status from the
//     user's own pin, from a stranger, from someone who asked and was not
//     accepted yet or from a deleted contact changes no row and adds none;
//     an unknown presence name is ignored. The same holds for a nickname,
//     a status message and an avatar key; one longer than its column or
//     with a control character is ignored, and a key is never logged. A
//     window shows the nickname and the status message as written: markup
//     in them is no markup there.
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
// Takes the events out again (before the store or the window goes); the
// store's own event too when it is given.
void unwire_host_events(overlay::tprotocol& protocol, uid::tuid* store = nullptr);

}  // namespace nelvo::runtime
