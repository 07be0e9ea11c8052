// Stand-in for the platform's firewall layer until it is on this branch:
// with no firewall to talk to, a port counts as open and an application as
// authorized.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace nelvo::setup::firewall_stub {

std::expected<void, std::string> open_firewall_port(const std::string& name, int port);
std::expected<void, std::string> authorize_firewall_application(const std::string& name,
                                                                const std::filesystem::path& executable);

}  // namespace nelvo::setup::firewall_stub
