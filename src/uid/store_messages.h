// The overlay messages of the identity store: the profile rows, the uid,
// contacts, texts to users and the stored files (profiles, avatars, backups)
// that travel through the routers. The store sends them through the hook
// the runtime fills (tuid::message_sender) and the hub receives them, so
// they are named here, below both; the overlay's link (overlay/link.h)
// brings these names into its own table of message ids. The values are the
// id bytes of the wire and must never change.
#pragma once

#include <cstdint>

namespace nelvo::uid {

enum store_message_id : std::uint8_t {
  msg_profile_row = 180,
  msg_set_uid = 181,
  msg_contact_auth = 182,
  msg_contact_remove = 183,
  msg_text_to_uid = 184,
  msg_text_delivery_b = 185,
  msg_text_to_contacts = 186,
  msg_text_delivery = 187,
  msg_fetch_file_add = 188,
  msg_fetch_file = 189,
  msg_fetch_profile_next = 190,
  msg_fetch_file_next = 191,
  msg_file_piece = 192,
  msg_write_next = 193,
  msg_backup_upload = 194,
  msg_write_done = 195,
  msg_file_write = 196,
};

}  // namespace nelvo::uid
