// What the wizard asks of the machine beyond the service singletons: the
// program's own file (which the Install frame copies and relaunches) and the
// firewall calls of the finishing frame. Both are settings of the process,
// so tests point them elsewhere.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include "platform/error.h"

namespace nelvo::setup {

// The running program's file: "/proc/self/exe" resolved, unless set.
std::filesystem::path OwnProgramPath();
// Sets the program's file (empty: back to "/proc/self/exe").
void SetOwnProgramPath(std::filesystem::path path);

// The firewall registration of an installed application: one open TCP port
// and one authorized executable, both named with the application's plain
// title; and, once the last application is gone, taking back every rule the
// registrations added (a rule that was there before stays).
struct FirewallCalls {
  std::function<std::expected<void, platform::Error>(const std::string& name, int port)> open_port;
  std::function<std::expected<void, platform::Error>(const std::string& name,
                                                 const std::filesystem::path& executable)>
      authorize_application;
  std::function<std::expected<void, platform::Error>()> take_back;
};

// Starts an installed application and leaves it running. An elevated run
// starts it as the user who asked for the elevation, never as root.
using LaunchCall = std::function<std::expected<void, platform::Error>(const std::filesystem::path& program)>;
LaunchCall& Launcher();
void ResetLauncher();

// The calls in use (the platform's firewall layer by default).
FirewallCalls& Firewall();
// Puts the platform's calls back.
void ResetFirewall();

}  // namespace nelvo::setup
