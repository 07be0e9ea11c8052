#include "runtime/host_events.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/util.h"
#include "overlay/tprotocol.h"
#include "panels/avatar.h"
#include "platform/locked_file.h"
#include "ui/kit.h"
#include "uid/secrets.h"
#include "uid/uid.h"

namespace nelvo::runtime {

namespace {

// The presence names in the order of their codes.
constexpr std::array<std::string_view, 5> kPresence = {"Offline", "Online", "Away", "Busy", "Invisible"};
// The contact row's "avatar_key" and "alias" columns.
constexpr std::size_t kMaxAvatarKey = 20;
constexpr std::size_t kMaxAlias = 32;
// The contact row's "text" column: the contact's status message.
constexpr std::size_t kMaxStatusText = 128;

bool fits(const WideString& text, std::size_t most) {
  return text.size() <= most && std::none_of(text.begin(), text.end(), [](char16_t c) { return c < 0x20; });
}

// A contact the user accepted (auth 2): what anyone else says of itself is
// not kept, an asker's presence included.
bool accepted(uid::tuid& store, const WideString& pin) {
  return pin != store.alias && store.contact_exists(pin) &&
         uid::variant_to_int(store.contact_value(pin, "auth")) == 2;
}

// A key the store's column holds and a passphrase can be: no control
// characters (a zero byte cannot reach the OpenPGP reader).
bool is_avatar_key(const WideString& key) { return fits(key, kMaxAvatarKey); }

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
    if (!accepted(store, pin)) return;
    for (std::size_t code = 0; code < kPresence.size(); ++code) {
      if (name != kPresence[code]) continue;
      store.set_contact_value(pin, "status", static_cast<std::int64_t>(code));
      if (after) after();
      return;
    }
  };
  protocol.on_alias = [&store, after](overlay::TYOXNetworkSession* s, const ByteString& alias) {
    if (s == nullptr) return;
    const WideString pin = utf8_to_wide(s->uid_b);
    if (!accepted(store, pin)) return;
    const WideString name = utf8_to_wide(alias);
    if (!fits(name, kMaxAlias) || store.contact_value(pin, "alias") == uid::Variant(name)) return;
    if (store.set_contact_value(pin, "alias", name) && after) after();
  };
  protocol.on_status_text = [&store, after](overlay::TYOXNetworkSession* s, const ByteString& text) {
    if (s == nullptr) return;
    const WideString pin = utf8_to_wide(s->uid_b);
    if (!accepted(store, pin)) return;
    const WideString next = utf8_to_wide(text);
    if (!fits(next, kMaxStatusText) || store.contact_value(pin, "text") == uid::Variant(next)) return;
    if (store.set_contact_value(pin, "text", next) && after) after();
  };
  protocol.on_avatar_key = [&store, after](overlay::TYOXNetworkSession* s, const ByteString& key) {
    if (s == nullptr) return;
    const WideString pin = utf8_to_wide(s->uid_b);
    if (!accepted(store, pin)) return;
    WideString next = utf8_to_wide(key);
    if (!is_avatar_key(next)) {
      uid::secrets::wipe(next);
      return;
    }
    const uid::Variant held = store.contact_value(pin, "avatar_key");
    const auto* before = std::get_if<WideString>(&held);
    const bool same = before != nullptr ? *before == next : next.empty();
    if (same || !store.set_contact_value(pin, "avatar_key", next)) {
      uid::secrets::wipe(next);
      return;
    }
    uid::secrets::wipe(next);
    // The file in hand was made for the old key: it goes, and the contact's
    // tile asks the routers for the new one, even if it asked this run.
    if (const WideString path = ui::AvatarFilePath(pin); !path.empty()) {
      const std::filesystem::path file(wide_to_utf8(path));
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) (void)platform::remove_file(file);
    }
    std::erase(ui::RequestedAvatars, pin);
    if (after) after();
  };
  // A file the routers sent is whole (a contact's avatar among them): the
  // windows show it.
  store.on_profile_file_received = [after](void*) {
    if (after) after();
  };
  protocol.store().on_off = [&store, after](const ByteString& text) {
    const WideString pin = utf8_to_wide(text.substr(0, text.find('|')));
    if (!accepted(store, pin)) return;
    store.set_contact_value(pin, "status", std::int64_t{0});
    if (after) after();
  };
}

void unwire_host_events(overlay::tprotocol& protocol, uid::tuid* store) {
  if (store != nullptr) store->on_profile_file_received = nullptr;
  protocol.on_instant_message = nullptr;
  protocol.on_status = nullptr;
  protocol.on_alias = nullptr;
  protocol.on_status_text = nullptr;
  protocol.on_avatar_key = nullptr;
  protocol.store().on_off = nullptr;
}

}  // namespace nelvo::runtime
