// ContactSteps: what a suite program's contact list and chat window do with
// the profile store and the text protocol, and what a headless node calls
// in their place.
//
//   ask      a new contact by pin: the row (auth 0, not yet accepted by the
//            other side) and "request" to the pin; asking again while no
//            answer came sends the request again
//   accept   an incoming request: auth 2, the routers told (message 182),
//            "accepted" to the pin; then the pin is asked for its presence
//            (the bare "Offline" status, which it answers with its own)
//            and this user's presence is sent again, so each side shows
//            the other's at once instead of at its next change
//   decline  an incoming request: the store's unlink (the row deleted,
//            "unlink" to the pin, message 183)
//   send     an instant message to an accepted contact: stored unread as
//            sent, then "instant_pm"; the contact's receipt
//            ("instant_read") marks it read
//   read     every message from the pin to the user not read yet is
//            marked read (the user has seen them)
//
// What must stay true:
//   - Nothing is sent unless a user is signed in; a pin must be a valid
//     pin other than the user's own; a refused step changes nothing and
//     says why.
//   - A message goes only to an accepted contact (auth 2); its text is not
//     empty and fits the store's message column (kMaxMessage characters).
//   - The sessions of the text protocol used here are held for the
//     object's life and released with it. Main thread only.
#pragma once

#include <expected>
#include <map>

#include "core/types.h"
#include "platform/error.h"

namespace nelvo::uid {
class tuid;
}
namespace nelvo::overlay {
class tprotocol;
class TYOXNetworkSession;
}  // namespace nelvo::overlay

namespace nelvo::runtime {

class ContactSteps {
 public:
  ContactSteps(uid::tuid& store, overlay::tprotocol& protocol);
  ~ContactSteps();
  ContactSteps(const ContactSteps&) = delete;
  ContactSteps& operator=(const ContactSteps&) = delete;

  static constexpr std::size_t kMaxMessage = 256;

  [[nodiscard]] std::expected<void, platform::Error> ask(const WideString& pin);
  [[nodiscard]] std::expected<void, platform::Error> accept(const WideString& pin);
  [[nodiscard]] std::expected<void, platform::Error> decline(const WideString& pin);
  // The new message's unique id.
  [[nodiscard]] std::expected<ByteString, platform::Error> send(const WideString& pin, const WideString& text);
  // How many messages became read.
  int read(const WideString& pin);

  // A live contact that asked this user and has had no answer yet.
  bool asks_us(const WideString& pin);
  // A live contact this user asked that has not accepted yet.
  bool waits_for(const WideString& pin);

 private:
  [[nodiscard]] std::expected<void, platform::Error> signed_in() const;
  [[nodiscard]] std::expected<void, platform::Error> other_pin(const WideString& pin) const;
  overlay::TYOXNetworkSession& session_with(const ByteString& pin);

  uid::tuid& m_store;
  overlay::tprotocol& m_protocol;
  std::map<ByteString, overlay::TYOXNetworkSession*> m_sessions;
};

}  // namespace nelvo::runtime
