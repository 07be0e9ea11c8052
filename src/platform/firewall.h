// firewall: the system firewall's two requests the suite makes after an
// installation (one globally open TCP port and one authorized application),
// and taking back, after the last application's removal, every rule those
// requests added.
//
//   where                  opening                                  taking back
//   a NELVO_ROOT sandbox   a line in <root>/var/lib/Nelvo/          the line goes
//                          firewall.log (the sandbox's rules),
//                          unless the same rule is there
//   ufw active             "ufw allow <port>/tcp comment <name>"    "ufw delete allow <port>/tcp"
//   firewalld running      "firewall-cmd --permanent                "firewall-cmd --permanent
//                          --query-port=<port>/tcp"; unless yes,    --remove-port=<port>/tcp", then
//                          "--permanent --add-port=<port>/tcp",     the same without --permanent
//                          then the same without --permanent
//   no firewall active     nothing: the port counts as open         nothing
//
// Neither ufw nor firewalld filters by program, so on a real system an
// authorized application needs no rule of its own: its traffic passes
// through the port the suite opens. The request is still checked.
//
// Sandbox rule lines, fields separated by one tab:
//
//   open-port               <name>  tcp  <port>
//   authorize-application   <name>  <absolute executable path>
//
// A port is there when a line opens the same port, whatever its name; an
// application when a line names the same executable.
//
// The rules this layer added, and only those, are noted in
// <root>/var/lib/Nelvo/firewall.added, one a line: "sandbox", "ufw" or
// "firewalld", a tab, and the rule in the sandbox's form. A rule that was
// there before (ufw answered "Skipping adding existing rule" or "Rule
// updated", firewalld's query said yes, the sandbox held the line) is never
// noted, so taking back leaves it.
//
// What must stay true:
//   - Firewall tools are started by argument arrays (never a shell), found
//     in PATH, with LC_ALL=C so their answers read the same everywhere.
//     Inside a sandbox no tool is ever started, whatever the notes say.
//   - A request whose name is empty, longer than 255 bytes or holds a
//     control character, whose port is outside 1..65535, or whose
//     executable is not an absolute path, is refused with an Error and
//     nothing is recorded or run. The notes are read back under the same
//     checks (and a size limit); a line that fails them is reported and
//     kept, never acted on.
//   - A tool that fails (not root, say) gives an Error with its output; a
//     success is reported only when every command succeeded. A rule that
//     could not be taken back stays noted, so a later removal tries again.
//   - One installer runs at a time (the updater's heartbeat sees to it):
//     the files here have one writer.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace nelvo::platform {

[[nodiscard]] std::expected<void, Error> open_firewall_port(const std::string& name, int port);

[[nodiscard]] std::expected<void, Error> authorize_firewall_application(const std::string& name,
                                                          const std::filesystem::path& executable);

// Takes back every rule the two requests above added; the notes then hold
// only what failed. Nothing noted is nothing to do.
[[nodiscard]] std::expected<void, Error> take_back_firewall_rules();

// Where a sandbox keeps its rules.
std::filesystem::path firewall_record_file();
// Where the rules this layer added are noted.
std::filesystem::path firewall_added_file();
// Tests of a system firewall (tools stood in for on PATH) keep the notes
// out of the machine's folder; std::nullopt puts the real place back.
void set_firewall_added_file_for_tests(std::optional<std::filesystem::path> file);

}  // namespace nelvo::platform
