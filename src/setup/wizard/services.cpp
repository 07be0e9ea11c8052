#include "setup/wizard/services.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/shell.h"

#include "platform/firewall.h"

namespace nelvo::setup {

namespace {

std::filesystem::path g_own_path;

FirewallCalls platform_calls() {
  FirewallCalls calls;
  calls.open_port = [](const std::string& name, int port) -> std::expected<void, platform::Error> {
    return platform::open_firewall_port(name, port);
  };
  calls.authorize_application = [](const std::string& name,
                                   const std::filesystem::path& exe) -> std::expected<void, platform::Error> {
    return platform::authorize_firewall_application(name, exe);
  };
  calls.take_back = [] { return platform::take_back_firewall_rules(); };
  return calls;
}

[[nodiscard]] std::expected<void, platform::Error> launch(const std::filesystem::path& program) {
  std::vector<std::string> argv;
  platform::SpawnOptions options;
  options.working_folder = program.parent_path();
  // Under pkexec the program runs as root; the application it starts must
  // not. runuser drops to the invoking user for it.
  const char* invoker = std::getenv("PKEXEC_UID");
  if (::geteuid() == 0 && invoker != nullptr && *invoker != '\0') {
    char* end = nullptr;
    const unsigned long uid = std::strtoul(invoker, &end, 10);
    const passwd* pw = (end != nullptr && *end == '\0') ? ::getpwuid(static_cast<uid_t>(uid)) : nullptr;
    if (pw == nullptr || uid == 0) return std::unexpected(std::string("PKEXEC_UID names no ordinary user"));
    argv = {"runuser", "-u", pw->pw_name, "--"};
    options.search_path = true;
  }
  // Nor does it inherit the installer's standing in any other form: with
  // the administrator marker it would keep its profile in the machine's
  // folder, where a start from its menu entry never looks.
  options.unset_environment = {"NELVO_AS_ADMIN", "PKEXEC_UID"};
  argv.push_back(program.string());
  return platform::spawn_detached(argv, options);
}

}  // namespace

LaunchCall& Launcher() {
  static LaunchCall call = launch;
  return call;
}

void ResetLauncher() { Launcher() = launch; }

std::filesystem::path OwnProgramPath() {
  if (!g_own_path.empty()) return g_own_path;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("/proc/self/exe") : self;
}

void SetOwnProgramPath(std::filesystem::path path) { g_own_path = std::move(path); }

FirewallCalls& Firewall() {
  static FirewallCalls calls = platform_calls();
  return calls;
}

void ResetFirewall() { Firewall() = platform_calls(); }

}  // namespace nelvo::setup
