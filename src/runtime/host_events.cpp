#include "runtime/host_events.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "core/util.h"
#include "overlay/tprotocol.h"
#include "uid/uid.h"

namespace nelvo::runtime {

namespace {

// The presence names in the order of their codes.
constexpr std::array<std::string_view, 5> kPresence = {"Offline", "Online", "Away", "Busy", "Invisible"};

}  // namespace

void wire_host_events(overlay::tprotocol& protocol, uid::tuid& store, std::function<void()> after) {
  protocol.on_instant_message = [&store, after](overlay::TYOXNetworkSession* s, const ByteString& text,
                                                const ByteString& id, std::uint32_t) {
    if (s == nullptr) return;
    store.add_message(0, utf8_to_wide(s->uid_b), id, 0, 0, utf8_to_wide(text), store.alias);
    if (after) after();
  };
  protocol.on_status = [&store, after](overlay::TYOXNetworkSession* s, const ByteString& name) {
    if (s == nullptr) return;
    const WideString pin = utf8_to_wide(s->uid_b);
    if (pin == store.alias || !store.contact_exists(pin)) return;
    for (std::size_t code = 0; code < kPresence.size(); ++code) {
      if (name != kPresence[code]) continue;
      store.set_contact_value(pin, "status", static_cast<std::int64_t>(code));
      if (after) after();
      return;
    }
  };
  protocol.store().on_off = [&store, after](const ByteString& text) {
    const WideString pin = utf8_to_wide(text.substr(0, text.find('|')));
    if (pin == store.alias || !store.contact_exists(pin)) return;
    store.set_contact_value(pin, "status", std::int64_t{0});
    if (after) after();
  };
}

void unwire_host_events(overlay::tprotocol& protocol) {
  protocol.on_instant_message = nullptr;
  protocol.on_status = nullptr;
  protocol.store().on_off = nullptr;
}

}  // namespace nelvo::runtime
