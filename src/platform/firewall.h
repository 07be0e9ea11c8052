// firewall: the system firewall's two requests the suite makes after an
// installation: one globally open TCP port and one authorized application.
//
//   where                      what a request does
//   a NELVO_ROOT sandbox       appends one line to <root>/var/lib/Nelvo/firewall.log
//   ufw active                 "ufw allow <port>/tcp comment <name>"
//   firewalld running          "firewall-cmd --permanent --add-port=<port>/tcp",
//                              then the same without --permanent (the running rules)
//   no firewall active         nothing: the port counts as open
//
// Neither ufw nor firewalld filters by program, so on a real system an
// authorized application needs no rule of its own: its traffic passes
// through the port the suite opens. The request is still checked.
//
// Record file lines (a sandbox), fields separated by one tab:
//
//   open-port               <name>  tcp  <port>
//   authorize-application   <name>  <absolute executable path>
//
// What must stay true:
//   - Firewall tools are started by argument arrays (never a shell), found
//     in PATH, with LC_ALL=C so their answers read the same everywhere.
//   - A request whose name is empty, longer than 255 bytes or holds a
//     control character, whose port is outside 1..65535, or whose
//     executable is not an absolute path, is refused with an Error and
//     nothing is recorded or run.
//   - A tool that fails (not root, say) gives an Error with its output; a
//     success is reported only when every command succeeded.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/paths.h"

namespace nelvo::platform {

[[nodiscard]] std::expected<void, Error> open_firewall_port(const std::string& name, int port);

[[nodiscard]] std::expected<void, Error> authorize_firewall_application(const std::string& name,
                                                          const std::filesystem::path& executable);

// Where a sandbox records the requests.
std::filesystem::path firewall_record_file();

}  // namespace nelvo::platform
