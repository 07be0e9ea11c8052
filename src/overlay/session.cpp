#include "overlay/session.h"

#include "core/util.h"

namespace nelvo::overlay {

TYOXNetworkSession::TYOXNetworkSession() {
  WideString guid = core::tutil::new_guid_text(false);
  if (guid.size() >= 2 && guid.front() == u'{' && guid.back() == u'}') guid = guid.substr(1, guid.size() - 2);
  id = wide_to_utf8(guid);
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
