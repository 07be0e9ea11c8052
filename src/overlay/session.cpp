#include "overlay/session.h"

#include "core/util.h"

namespace nelvo::overlay {

TYOXNetworkSession::TYOXNetworkSession() {
  // 32 upper-case hexadecimal digits: a new GUID without braces and dashes.
  id = wide_to_utf8(core::tutil::new_guid_text(true));
  for (char& c : id)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
}

ByteString TYOXNetworkSession::AsText() const {
  ByteString out = id;
  auto side = [&](const std::array<bool, 4>& flags, const ByteString& uid) {
    for (bool f : flags) out += f ? "|1" : "|0";
    out += "|" + uid;
  };
  side(a, uid_a);
  side(b, uid_b);
  return out;
}

}  // namespace nelvo::overlay
