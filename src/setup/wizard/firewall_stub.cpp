/*
 * Both functions ignore their arguments and report success at once, so a caller continues as
 * though its request was granted.
 */
#include "setup/wizard/firewall_stub.h"

namespace nelvo::setup::firewall_stub {

std::expected<void, std::string> open_firewall_port(const std::string&, int) { return {}; }

std::expected<void, std::string> authorize_firewall_application(const std::string&,
                                                                const std::filesystem::path&) {
  return {};
}

}  // namespace nelvo::setup::firewall_stub
